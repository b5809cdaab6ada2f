#pragma once

namespace platform::sim {

// Which threads have prepared themselves for the audio services, as COM tracks its
// apartments per thread. The virtual world refuses enumerator and endpoint calls from
// any other thread, so a thread that forgot CoreAudioSystem::InitializeThread fails on
// Linux the way it would on Windows. The world's own threads (work queue, notifier)
// stand for the platform's, which always come prepared.
class SimApartment {
 public:
  static void Enter();
  static void Leave();
  static bool Entered();

  // Prepares the calling thread for one scope (the platform's own internal calls).
  class Scope {
   public:
    Scope() { Enter(); }
    ~Scope() { Leave(); }
    Scope(const Scope&) = delete;
    Scope& operator=(const Scope&) = delete;
  };
};

}  // namespace platform::sim
