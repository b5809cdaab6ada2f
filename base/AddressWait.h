#pragma once

#include <atomic>
#include <chrono>
#include <cstdint>

// A timed wait on a 32-bit word, straight on the kernel's address wait (futex on Linux,
// WaitOnAddress on Windows): std::atomic::wait has no time-out. The waker takes no lock,
// so a real-time thread may call WakeAddressWaiters.

// Sleeps while `word` still holds `expected`, at most `timeout`. May return early (a
// wake-up, a signal); the caller re-checks its condition.
void WaitOnAddressFor(const std::atomic<std::uint32_t>& word, std::uint32_t expected, std::chrono::nanoseconds timeout);

// Wakes every thread sleeping in WaitOnAddressFor on `word`. Never blocks.
void WakeAddressWaiters(std::atomic<std::uint32_t>& word);
