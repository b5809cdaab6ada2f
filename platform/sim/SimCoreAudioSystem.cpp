/*
 * Serves the coreaudio entry points from a shared simulated world. A thread enters its apartment,
 * gets an enumerator and works from there, while clock readings are computed from the world's
 * virtual time. The creating calls test the output pointer first and an injected fault last, and
 * write the pointer only on success, so a failed call leaves the caller's value as it was.
 */
#include "platform/sim/SimCoreAudioSystem.h"

#include "platform/sim/SimApartment.h"
#include "platform/sim/SimDeviceEnumerator.h"
#include "platform/sim/SimEvent.h"
#include "platform/sim/SimWorld.h"

namespace platform::sim {

using namespace coreaudio;

SimCoreAudioSystem::SimCoreAudioSystem(std::shared_ptr<SimWorld> world) : world_(std::move(world)) {}

// Nested calls succeed with kFalse and need their own UninitializeThread, as on Windows.
Status SimCoreAudioSystem::InitializeThread() {
  // A forced failure returns before Enter, so the caller must not balance it with
  // UninitializeThread.
  if (Status forced = world_->Faults()->Check("", SimOp::InitializeThread); Failed(forced)) return forced;
  // Has to be read before Enter, since afterwards a first call could not be told from a nested
  // one.
  const bool nested = SimApartment::Entered();
  SimApartment::Enter();
  return nested ? kFalse : kOk;
}

void SimCoreAudioSystem::UninitializeThread() { SimApartment::Leave(); }

Status SimCoreAudioSystem::CreateDeviceEnumerator(std::shared_ptr<DeviceEnumerator>* enumerator) {
  if (enumerator == nullptr) return kPointer;
  if (!SimApartment::Entered()) return kNotInitialized;
  if (Status forced = world_->Faults()->Check("", SimOp::CreateEnumerator); Failed(forced)) return forced;
  *enumerator = std::make_shared<SimDeviceEnumerator>(world_);
  return kOk;
}

Status SimCoreAudioSystem::CreateAutoResetEvent(std::shared_ptr<Event>* event) {
  if (event == nullptr) return kPointer;
  if (Status forced = world_->Faults()->Check("", SimOp::CreateEvent); Failed(forced)) return forced;
  *event = std::make_shared<SimEvent>();
  return kOk;
}

WorkQueue& SimCoreAudioSystem::GetWorkQueue() { return world_->WorkQueue(); }

std::int64_t SimCoreAudioSystem::PerformanceFrequency() { return world_->CounterFrequency(); }

std::int64_t SimCoreAudioSystem::PerformanceCounter() {
  const std::int64_t frequency = world_->CounterFrequency();
  // A world without a positive counter frequency gives a counter that stays at 0.
  if (frequency <= 0) return 0;
  // The product needs 128 bits: at 10,000,000 ticks per second it would overflow 64 bits after
  // about 922 virtual seconds. The division rounds down, so 1550 ns at that rate gives 15 ticks.
  return static_cast<std::int64_t>(static_cast<__int128>(world_->NowNs()) * frequency / 1000000000);
}

// Offset so the tick count looks like time since boot rather than starting at zero.
std::uint64_t SimCoreAudioSystem::TickCount64() {
  // Whole milliseconds, rounded down: 2,999,999 ns of virtual time gives 3600002.
  return 3600000u + static_cast<std::uint64_t>(world_->NowNs() / 1000000);
}

}  // namespace platform::sim
