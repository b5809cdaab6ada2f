#include "engine/ByteRing.h"

#include <algorithm>
#include <chrono>
#include <cstring>

void ByteRing::Resize(std::size_t bytes) {
  std::lock_guard<std::mutex> lock(mutex_);
  if (storage_.size() < bytes) {
    storage_.resize(std::max(bytes, storage_.size() + storage_.size() / 2));
  }
  std::fill(storage_.begin(), storage_.end(), std::uint8_t{0});
  capacity_ = bytes;
  readPos_ = writePos_ = fill_ = 0;
  ++epoch_;
  // A writer waiting on the old ring re-checks against the new capacity.
  spaceFreed_.notify_all();
}

std::uint64_t ByteRing::Epoch() const {
  std::lock_guard<std::mutex> lock(mutex_);
  return epoch_;
}

std::size_t ByteRing::Write(const void* data, std::size_t length, std::uint32_t timeoutMs, std::uint64_t epoch) {
  std::unique_lock<std::mutex> lock(mutex_);
  const auto stale = [&] { return epoch != kAnyEpoch && epoch != epoch_; };
  if (length == 0 || capacity_ < length || stale()) return 0;  // never stored, however long we waited
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(timeoutMs);
  while (capacity_ - fill_ < length) {
    if (std::chrono::steady_clock::now() >= deadline) return 0;
    waitingWrite_.store(length, std::memory_order_relaxed);
    spaceFreed_.wait_until(lock, deadline);
    waitingWrite_.store(0, std::memory_order_relaxed);
    if (capacity_ < length || stale()) return 0;  // resized smaller, or cleared, while we waited
  }
  const auto* in = static_cast<const std::uint8_t*>(data);
  const std::size_t first = std::min(length, capacity_ - writePos_);
  std::memcpy(storage_.data() + writePos_, in, first);
  std::memcpy(storage_.data(), in + first, length - first);
  fill_ += length;
  writePos_ = (writePos_ + length) % capacity_;
  return length;  // readers poll; nobody to wake
}

std::size_t ByteRing::Read(void* destination, std::size_t maxBytes) {
  std::lock_guard<std::mutex> lock(mutex_);
  if (capacity_ == 0) return 0;
  const std::size_t n = std::min(fill_, maxBytes);
  if (n == 0) return 0;
  auto* out = static_cast<std::uint8_t*>(destination);
  const std::size_t first = std::min(n, capacity_ - readPos_);
  std::memcpy(out, storage_.data() + readPos_, first);
  std::memcpy(out + first, storage_.data(), n - first);
  fill_ -= n;
  readPos_ = (readPos_ + n) % capacity_;
  spaceFreed_.notify_one();
  return n;
}

std::size_t ByteRing::Available() const {
  std::lock_guard<std::mutex> lock(mutex_);
  return fill_;
}

std::size_t ByteRing::Capacity() const {
  std::lock_guard<std::mutex> lock(mutex_);
  return capacity_;
}

void ByteRing::Clear() {
  std::lock_guard<std::mutex> lock(mutex_);
  readPos_ = writePos_ = fill_ = 0;
  ++epoch_;
  spaceFreed_.notify_all();
}
