#pragma once

#include <cstddef>
#include <cstdint>
#include <mutex>
#include <string>

// One upgraded WebSocket connection over a blocking TCP socket (server side of RFC 6455).
//
// One thread reads (ReadMessage) while any thread may write; every write, including the
// pong and close frames the reader answers with, goes out whole under the write lock,
// so frames never interleave on the wire. Shutdown may be called from any thread to
// wake a blocked reader; the descriptor itself is only closed by Close (or the
// destructor) on the owning thread.
class WsConnection {
 public:
  // Takes ownership of a connected socket descriptor. prefix holds bytes already read
  // from the socket beyond the HTTP upgrade request.
  WsConnection(int fd, std::string prefix = std::string());
  ~WsConnection();
  WsConnection(const WsConnection&) = delete;
  WsConnection& operator=(const WsConnection&) = delete;

  static constexpr std::size_t kMaxMessageBytes = 16 * 1024 * 1024;

  // Reads one whole message (fragments joined, control frames answered). Returns false
  // when the connection ended: peer closed, protocol error, oversized message, shutdown.
  bool ReadMessage(std::string& payload, bool& isText);

  bool WriteText(const std::string& text);
  bool WriteBinary(const void* data, std::size_t size);

  // Wakes any blocked read and fails later writes; callable from any thread.
  void Shutdown();
  // Closes the descriptor.
  void Close();

 private:
  bool WriteFrame(std::uint8_t opcode, const void* data, std::size_t size);
  bool WriteFrameLocked(std::uint8_t opcode, const void* data, std::size_t size);
  bool ReadExact(void* out, std::size_t size);

  std::mutex fdMutex_;     // guards fd_ against close while Shutdown uses it
  std::mutex writeMutex_;  // one frame at a time on the wire
  int fd_;
  std::string pending_;    // bytes read with the handshake, consumed first
  std::size_t pendingPos_ = 0;
  bool closeSent_ = false;  // guarded by writeMutex_
};
