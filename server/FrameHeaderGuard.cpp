/*
 * Walks a client's byte stream frame by frame, carrying the count of bytes still to pass from call
 * to call, so a payload may span many reads and is skipped without being inspected.
 */
#include "server/FrameHeaderGuard.h"

#include <algorithm>
#include <cstring>

std::size_t FrameHeaderGuard::Admit(std::uint8_t* data, std::size_t size) {
  if (faulted_) return size;
  std::size_t admitted = 0;
  while (admitted < size) {
    if (passRemaining_ > 0) {
      const std::size_t take = static_cast<std::size_t>(std::min<std::uint64_t>(passRemaining_, size - admitted));
      admitted += take;
      passRemaining_ -= take;
      continue;
    }
    // At a frame boundary: admit the header only once it is complete.
    std::uint8_t* head = data + admitted;
    const std::size_t available = size - admitted;
    if (available < 2) break;
    const std::uint8_t shortLength = head[1] & 0x7F;
    const std::size_t lengthBytes = shortLength == 126 ? 2 : shortLength == 127 ? 8 : 0;
    const std::size_t headerBytes = 2 + lengthBytes + ((head[1] & 0x80) ? 4 : 0);
    if (available < headerBytes) break;
    std::uint64_t length = shortLength;
    if (lengthBytes > 0) {
      length = 0;
      for (std::size_t i = 0; i < lengthBytes; ++i) length = (length << 8) | head[2 + i];
    }
    if (lengthBytes == 8 && (length >> 63) != 0) {
      std::memset(head + 2, 0, 8);
      faulted_ = true;
      return size;
    }
    // Header and payload are counted together and admitted by the next turn of the loop. A masked
    // frame with short length 126 and length bytes 01 00 gives 8 + 256 = 264. The top bit is clear
    // here, so the sum cannot wrap.
    passRemaining_ = headerBytes + length;
  }
  return admitted;
}
