#pragma once

#include <atomic>
#include <cstdint>

// Stream state flags shared between the engine thread, the connection threads and
// the real-time audio threads. The engine thread prepares a direction completely
// before setting its running flag and clears the running flag before touching it
// again, so audio threads use stream structures only while that flag is set.
struct StreamFlags {
  std::atomic<bool> playbackOpen{false};
  std::atomic<bool> captureOpen{false};
  std::atomic<bool> playbackRunning{false};
  std::atomic<bool> captureRunning{false};
  std::atomic<bool> captureForwarding{false};
  std::atomic<bool> playbackMuted{false};
  std::atomic<bool> captureMuted{false};
  std::atomic<std::uint32_t> bytesPerStreamFrame{0};

  // Close handshake: the engine asks for a fade, the render path reports it finished
  // (1) and wakes the engine, which sleeps on this word (base/AddressWait) meanwhile.
  std::atomic<bool> closeFadeRequested{false};
  std::atomic<std::uint32_t> closeFadeDone{0};
};
