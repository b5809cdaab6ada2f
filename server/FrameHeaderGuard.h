#pragma once

#include <cstddef>
#include <cstdint>

// Watches the WebSocket frame headers of the bytes a client sends, ahead of the
// WebSocket layer. A 64-bit payload length must have its top bit clear; the layer
// itself only checks the length against the message limit, which would answer such a
// frame with "too big" instead of a protocol error. The guard rewrites that length to
// a non-canonical zero so the layer fails the connection with 1002.
//
// Bytes are admitted in order. A frame header is only ever admitted whole, so a
// rewrite happens before any of its bytes reach the layer.
class FrameHeaderGuard {
 public:
  // data points at the first byte not admitted yet, size bytes from there are
  // available. Returns how many of them may be passed on now; the rest must be offered
  // again (with more bytes after them) later. May rewrite bytes in place.
  std::size_t Admit(std::uint8_t* data, std::size_t size);

  // True once a frame with a top-bit length was seen; every later byte passes as is.
  bool Faulted() const { return faulted_; }

  // The longest frame header: 2 bytes, an 8-byte length and a 4-byte mask key.
  static constexpr std::size_t kMaxHeaderBytes = 14;

 private:
  std::uint64_t passRemaining_ = 0;  // bytes of the current frame still to pass
  bool faulted_ = false;
};
