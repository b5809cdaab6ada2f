#include "server/CaptureRouter.h"

#include <array>
#include <cstddef>
#include <new>

#include <boost/asio/io_context.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/strand.hpp>

#include "engine/AudioEngine.h"

namespace net = boost::asio;

namespace {

// Messages stay whole frames: 4096 bytes hold 1024 mono or 512 stereo frames.
constexpr std::size_t kCaptureMessageBytes = 4096;

// Memory for the read that the capture thread queues, so queueing it allocates nothing.
// At most one read is queued at a time, and its strand and I/O operations are freed before
// it runs, so a few blocks are plenty; should they ever run out, the heap serves.
class ReadArena {
 public:
  void* Allocate(std::size_t bytes) {
    if (bytes <= kBlockBytes) {
      for (std::size_t i = 0; i < kBlocks; ++i) {
        if (!used_[i].exchange(true, std::memory_order_acquire)) return blocks_[i].bytes;
      }
    }
    return ::operator new(bytes);
  }

  void Deallocate(void* p) {
    for (std::size_t i = 0; i < kBlocks; ++i) {
      if (p == blocks_[i].bytes) {
        used_[i].store(false, std::memory_order_release);
        return;
      }
    }
    ::operator delete(p);
  }

 private:
  static constexpr std::size_t kBlocks = 16;
  static constexpr std::size_t kBlockBytes = 512;
  struct alignas(64) Block {
    unsigned char bytes[kBlockBytes];
  };
  std::array<Block, kBlocks> blocks_{};
  std::array<std::atomic<bool>, kBlocks> used_{};
};

// Process-wide: a queued read may outlive its router until the I/O context that holds it
// is destroyed.
constinit ReadArena gReadArena;

template <class T>
struct ReadAllocator {
  using value_type = T;
  ReadAllocator() noexcept = default;
  template <class U>
  ReadAllocator(const ReadAllocator<U>&) noexcept {}
  T* allocate(std::size_t n) { return static_cast<T*>(gReadArena.Allocate(n * sizeof(T))); }
  void deallocate(T* p, std::size_t) noexcept { gReadArena.Deallocate(p); }
  template <class U>
  bool operator==(const ReadAllocator<U>&) const noexcept {
    return true;
  }
};

}  // namespace

struct CaptureRouter::Reader {
  explicit Reader(net::io_context& io) : strand(net::make_strand(io)) {}
  net::strand<net::io_context::executor_type> strand;  // one read at a time: the ring has one reader
  std::array<std::uint8_t, kCaptureMessageBytes> buffer{};
};

namespace {

struct ReadQueued {
  CaptureRouter* router;
  void (CaptureRouter::*read)();
  using allocator_type = ReadAllocator<void>;
  allocator_type get_allocator() const noexcept { return {}; }
  void operator()() const { (router->*read)(); }
};

}  // namespace

CaptureRouter::CaptureRouter(AudioEngine& engine) : engine_(engine) {}

CaptureRouter::~CaptureRouter() { Stop(); }

void CaptureRouter::Start(net::io_context& io) {
  {
    std::lock_guard<std::mutex> lock(mutex_);
    if (!stop_) return;
    reader_ = std::make_unique<Reader>(io);
    readQueued_.store(false);  // a read queued before a Stop never ran
    stop_ = false;
  }
  engine_.SetCaptureListener(this);
}

void CaptureRouter::Stop() {
  {
    std::lock_guard<std::mutex> lock(mutex_);
    if (stop_ && !reader_) return;
    stop_ = true;
    active_.reset();
  }
  engine_.SetCaptureForwarding(false);
  // After this no capture thread calls in; a read already queued finds the stop.
  engine_.SetCaptureListener(nullptr);
}

void CaptureRouter::SetActiveAudio(std::shared_ptr<AudioConnection> connection) {
  std::lock_guard<std::mutex> lock(mutex_);
  if (connection == active_) return;
  active_ = std::move(connection);
  // Under the lock, so two changes in a row leave the engine as the route is.
  engine_.SetCaptureForwarding(active_ != nullptr);
}

void CaptureRouter::ClearActiveAudioIf(const std::shared_ptr<AudioConnection>& connection) {
  std::lock_guard<std::mutex> lock(mutex_);
  if (active_ != connection || !active_) return;
  active_.reset();
  engine_.SetCaptureForwarding(false);
}

std::shared_ptr<AudioConnection> CaptureRouter::ActiveAudio() {
  std::lock_guard<std::mutex> lock(mutex_);
  return active_;
}

void CaptureRouter::CaptureQueued() noexcept {
  // A read already queued has not begun, so it takes this block too.
  if (readQueued_.exchange(true, std::memory_order_acq_rel)) return;
  try {
    net::post(reader_->strand, ReadQueued{this, &CaptureRouter::SendQueued});
  } catch (...) {
    readQueued_.store(false);  // the next block tries again
  }
}

void CaptureRouter::SendQueued() {
  // Cleared before reading: a block stored after the read below queues the next one.
  readQueued_.exchange(false, std::memory_order_acq_rel);
  std::shared_ptr<AudioConnection> target;
  {
    std::lock_guard<std::mutex> lock(mutex_);
    if (stop_) return;
    target = active_;
  }
  if (!target) return;  // nothing is queued without a consumer
  for (;;) {
    const std::size_t n = engine_.ReadCaptureData(reader_->buffer.data(), reader_->buffer.size());
    if (n == 0) return;
    // Sending only queues (on this thread, as the write is started here too). Audio read
    // for a connection that lost the route meanwhile is dropped rather than sent to it late.
    std::lock_guard<std::mutex> lock(mutex_);
    if (stop_) return;
    if (active_ == target) target->ws->SendCapture(reader_->buffer.data(), n);
  }
}
