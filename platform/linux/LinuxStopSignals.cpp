#include "platform/process/StopSignals.h"

#include <csignal>
#include <pthread.h>

#include "base/ThreadName.h"

namespace platform::process {
namespace {

sigset_t StopSet() {
  sigset_t set;
  sigemptyset(&set);
  sigaddset(&set, SIGINT);
  sigaddset(&set, SIGTERM);
  sigaddset(&set, SIGHUP);
  sigaddset(&set, SIGUSR2);  // private wake-up used to end the watcher
  return set;
}

}  // namespace

void BlockStopSignals() {
  sigset_t set = StopSet();
  pthread_sigmask(SIG_BLOCK, &set, nullptr);
  // A peer closing a socket must not kill the process; writes report EPIPE instead.
  std::signal(SIGPIPE, SIG_IGN);
}

StopSignalWatcher::StopSignalWatcher(std::function<void()> onStop) : onStop_(std::move(onStop)) {
  thread_ = std::thread([this] {
    SetCurrentThreadName("signals");
    sigset_t set = StopSet();
    for (;;) {
      int sig = 0;
      if (sigwait(&set, &sig) != 0) continue;
      if (sig == SIGUSR2) {
        // Only our own destructor ends the watcher; anyone can send SIGUSR2 to the process.
        if (ending_.load()) return;
        continue;
      }
      onStop_();
    }
  });
}

StopSignalWatcher::~StopSignalWatcher() {
  ending_.store(true);
  pthread_kill(thread_.native_handle(), SIGUSR2);
  thread_.join();
}

}  // namespace platform::process
