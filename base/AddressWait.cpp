/*
 * Puts a thread to sleep on a 32-bit atomic and wakes all its sleepers through the kernel. The
 * waker must change the word before waking, since a waiter that still sees the expected value may
 * sleep again.
 */
#include "base/AddressWait.h"

#include <climits>

#ifdef _WIN32
#include <windows.h>
#else
#include <linux/futex.h>
#include <sys/syscall.h>
#include <time.h>
#include <unistd.h>
#endif

static_assert(sizeof(std::atomic<std::uint32_t>) == sizeof(std::uint32_t) &&
                  std::atomic<std::uint32_t>::is_always_lock_free,
              "the kernel waits on the atomic's own 32 bits");

void WaitOnAddressFor(const std::atomic<std::uint32_t>& word, std::uint32_t expected,
                      std::chrono::nanoseconds timeout) {
  if (timeout.count() <= 0) return;
  auto* address = const_cast<std::atomic<std::uint32_t>*>(&word);
#ifdef _WIN32
  // Rounding up keeps a wait of 0.2 ms from becoming zero; the cap keeps a huge one from meaning
  // INFINITE.
  const auto ms = std::chrono::ceil<std::chrono::milliseconds>(timeout).count();
  WaitOnAddress(address, &expected, sizeof expected,
                static_cast<DWORD>(ms >= static_cast<long long>(INFINITE) ? INFINITE - 1 : ms));
#else
  timespec relative{};
  // 1.5 s splits into 1 s and 500,000,000 ns.
  relative.tv_sec = static_cast<time_t>(timeout.count() / 1'000'000'000);
  relative.tv_nsec = static_cast<long>(timeout.count() % 1'000'000'000);
  syscall(SYS_futex, address, FUTEX_WAIT_PRIVATE, expected, &relative, nullptr, 0);
#endif
}

void WakeAddressWaiters(std::atomic<std::uint32_t>& word) {
#ifdef _WIN32
  WakeByAddressAll(&word);
#else
  syscall(SYS_futex, &word, FUTEX_WAKE_PRIVATE, INT_MAX, nullptr, nullptr, 0);
#endif
}
