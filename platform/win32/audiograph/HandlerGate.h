#pragma once

#include <atomic>
#include <chrono>
#include <thread>

namespace platform::win32 {

// Lets event handlers run only while open, and lets the owner wait until none runs: the
// runtime may still be inside a handler when Stop or a revocation returns, and may even call
// one afterwards, so every handler call passes through a gate its owner can close.
// Entering and leaving are two atomic operations (no lock, no allocation), fit for the
// graph's real-time thread. Platform-neutral, so it is tested on Linux as well.
class HandlerGate {
 public:
  // A handler call may proceed only when this returns true; it then calls Leave when done.
  bool TryEnter() noexcept {
    inside_.fetch_add(1, std::memory_order_seq_cst);
    if (closed_.load(std::memory_order_seq_cst)) {
      inside_.fetch_sub(1, std::memory_order_seq_cst);
      return false;
    }
    return true;
  }
  void Leave() noexcept { inside_.fetch_sub(1, std::memory_order_release); }

  // Refuses new calls and returns once no call is inside. Never call it from inside a
  // handler passing this gate: it would wait for itself.
  void Close() noexcept {
    closed_.store(true, std::memory_order_seq_cst);
    while (inside_.load(std::memory_order_seq_cst) != 0) {
      std::this_thread::sleep_for(std::chrono::microseconds(50));
    }
  }
  void Open() noexcept { closed_.store(false, std::memory_order_seq_cst); }
  bool IsClosed() const noexcept { return closed_.load(std::memory_order_seq_cst); }

 private:
  std::atomic<bool> closed_{false};
  std::atomic<int> inside_{0};
};

// Enters a gate for one scope when it is open.
class GatePass {
 public:
  explicit GatePass(HandlerGate& gate) noexcept : gate_(gate), entered_(gate.TryEnter()) {}
  ~GatePass() {
    if (entered_) gate_.Leave();
  }
  GatePass(const GatePass&) = delete;
  GatePass& operator=(const GatePass&) = delete;
  explicit operator bool() const noexcept { return entered_; }

 private:
  HandlerGate& gate_;
  bool entered_;
};

}  // namespace platform::win32
