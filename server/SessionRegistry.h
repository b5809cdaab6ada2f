#pragma once

#include <cstdint>
#include <memory>
#include <mutex>
#include <string>
#include <unordered_map>

struct AudioConnection;
struct SidetoneConnection;

// Which browser session holds the audio claim, and each session's connections.
// Every operation takes the one mutex for its own duration only.
class SessionRegistry {
 public:
  struct ClaimResult {
    std::string previousHolder;
    std::shared_ptr<AudioConnection> audio;  // the claiming session's audio connection, if any
  };

  void AddControl(const std::string& session);
  // True when the session has no open control connection left.
  bool RemoveControl(const std::string& session);
  bool HoldsClaim(const std::string& session) const;
  ClaimResult Claim(const std::string& session);
  bool ReleaseClaimIfHolder(const std::string& session);

  std::shared_ptr<AudioConnection> SwapAudio(const std::string& session, std::shared_ptr<AudioConnection> connection);
  void ClearAudioIfSame(const std::string& session, const std::shared_ptr<AudioConnection>& connection);
  std::shared_ptr<SidetoneConnection> SwapSidetone(const std::string& session,
                                                   std::shared_ptr<SidetoneConnection> connection);
  void ClearSidetoneIfSame(const std::string& session, const std::shared_ptr<SidetoneConnection>& connection);

 private:
  struct SessionEntry {
    std::shared_ptr<AudioConnection> audio;
    std::shared_ptr<SidetoneConnection> sidetone;
    std::int32_t controlCount = 0;
  };

  mutable std::mutex mutex_;
  std::unordered_map<std::string, SessionEntry> entries_;
  std::string claimHolder_;
};
