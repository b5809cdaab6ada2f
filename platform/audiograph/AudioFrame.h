#pragma once

#include <cstdint>

#include "platform/audiograph/Types.h"

namespace platform::audiograph {

class AudioFrame;

// The byte-access reference of a locked buffer: the raw pointer and its capacity.
class AudioBufferReference {
 public:
  AudioBufferReference(std::uint8_t* data, std::uint32_t capacity) : data_(data), capacity_(capacity) {}
  // The raw bytes and the capacity in bytes, valid until the reference or lock closes.
  void GetBuffer(std::uint8_t** data, std::uint32_t* capacity) const {
    *data = data_;
    *capacity = capacity_;
  }
  void Close() {
    data_ = nullptr;
    capacity_ = 0;
  }

 private:
  std::uint8_t* data_;
  std::uint32_t capacity_;
};

// A frame's buffer locked for access; the lock ends with Close or destruction.
// A small value: locking allocates nothing.
class AudioBuffer {
 public:
  AudioBuffer(AudioFrame* frame, std::uint8_t* data, std::uint32_t length, std::uint32_t capacity)
      : frame_(frame), data_(data), length_(length), capacity_(capacity) {}
  AudioBuffer(AudioBuffer&& other) noexcept
      : frame_(other.frame_), data_(other.data_), length_(other.length_), capacity_(other.capacity_) {
    other.frame_ = nullptr;
  }
  AudioBuffer(const AudioBuffer&) = delete;
  AudioBuffer& operator=(const AudioBuffer&) = delete;
  AudioBuffer& operator=(AudioBuffer&&) = delete;
  ~AudioBuffer() { Close(); }

  // Bytes of audio in the buffer.
  std::uint32_t Length() const { return length_; }
  AudioBufferReference CreateReference() const { return AudioBufferReference(data_, capacity_); }
  inline void Close();

 private:
  AudioFrame* frame_;
  std::uint8_t* data_;
  std::uint32_t length_;
  std::uint32_t capacity_;
};

// A block of audio exchanged with a frame node.
class AudioFrame {
 public:
  virtual ~AudioFrame() = default;
  // Locks the buffer; raises RuntimeError when it is already locked.
  virtual AudioBuffer LockBuffer(AudioBufferAccessMode mode) = 0;

 protected:
  friend class AudioBuffer;
  virtual void UnlockBuffer() = 0;
};

void AudioBuffer::Close() {
  if (frame_ != nullptr) {
    AudioFrame* frame = frame_;
    frame_ = nullptr;
    frame->UnlockBuffer();
  }
}

}  // namespace platform::audiograph
