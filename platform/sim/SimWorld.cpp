/*
 * Holds a set of virtual audio endpoints and moves the streams opened on them through time.
 * Endpoint changes are made under mutex_ and post notifications, and losing an endpoint also
 * invalidates its streams. A stream is registered by AttachStream, then StartStream gives it a
 * clock: its own thread in real time, or a place in scheduled_ that Advance steps through in
 * Manual mode. Both clocks run due periods through the stream's RunDue, and StopStream ends
 * either. In real time StopStream must come before the stream is destroyed, as the clock thread
 * holds only a raw pointer.
 */
#include "platform/sim/SimWorld.h"

#include <algorithm>
#include <climits>
#include <stdexcept>

#include "base/ThreadName.h"
#include "platform/sim/SimCoreAudioSystem.h"

namespace platform::sim {

using namespace coreaudio;

namespace {
// Row and column of defaults_[2][3]; a Role value must therefore stay within 0 to 2.
int DirIndex(Direction direction) { return direction == Direction::Render ? 0 : 1; }
int RoleIndex(Role role) { return static_cast<int>(role); }
constexpr Role kRoles[] = {Role::Console, Role::Multimedia, Role::Communications};

SimNotification Note(SimNotification::Kind kind, const std::string& id, std::uint32_t state = 0) {
  SimNotification n;
  n.kind = kind;
  n.deviceId = id;
  n.state = state;
  return n;
}

// An empty id tells listeners that the role has no default left.
SimNotification DefaultNote(const std::string& id, Direction flow, Role role) {
  SimNotification n = Note(SimNotification::Kind::DefaultChanged, id);
  n.flow = flow;
  n.role = role;
  return n;
}
}  // namespace

// std::make_shared can't reach the private constructor, and CoreAudio needs a world owned by a
// shared_ptr.
std::shared_ptr<SimWorld> SimWorld::Create(ClockMode mode) { return std::shared_ptr<SimWorld>(new SimWorld(mode)); }

SimWorld::SimWorld(ClockMode mode)
    : mode_(mode), epoch_(std::chrono::steady_clock::now()), faults_(std::make_shared<SimFaults>()) {
  workQueue_ = std::make_unique<SimWorkQueue>(faults_);
}

SimWorld::~SimWorld() {
  // Streams still scheduled belong to clients that are gone by now; drop them before
  // the work queue and the notifier stop their threads.
  std::lock_guard<std::mutex> lock(scheduleMutex_);
  scheduled_.clear();
}

// ---------------------------------------------------------------- endpoints

std::shared_ptr<SimEndpointState> SimWorld::FindLocked(const std::string& id) const {
  // The caller holds mutex_. An unplugged endpoint is still present and is found; a removed one is
  // not.
  for (const auto& endpoint : endpoints_) {
    if (endpoint->present && endpoint->config.id == id) return endpoint;
  }
  return nullptr;
}

std::shared_ptr<SimEndpointState> SimWorld::FindEndpoint(const std::string& id) const {
  std::lock_guard<std::mutex> lock(mutex_);
  return FindLocked(id);
}

void SimWorld::AddEndpoint(SimEndpointConfig config) {
  const std::string id = config.id;
  const Direction direction = config.direction;
  bool becameDefault = false;
  {
    std::lock_guard<std::mutex> lock(mutex_);
    if (FindLocked(id)) throw std::invalid_argument("duplicate endpoint id: " + id);
    // A removed endpoint of the same id is replaced by the new one.
    endpoints_.erase(std::remove_if(endpoints_.begin(), endpoints_.end(),
                                    [&](const auto& e) { return e->config.id == id; }),
                     endpoints_.end());
    endpoints_.push_back(std::make_shared<SimEndpointState>(std::move(config)));
    // The Console slot stands for the whole direction: if it is empty, all three roles go to the
    // new endpoint.
    if (defaults_[DirIndex(direction)][RoleIndex(Role::Console)].empty()) {
      for (Role role : kRoles) defaults_[DirIndex(direction)][RoleIndex(role)] = id;
      becameDefault = true;
    }
  }
  notifier_.Post(Note(SimNotification::Kind::Added, id));
  notifier_.Post(Note(SimNotification::Kind::StateChanged, id, kDeviceStateActive));
  if (becameDefault) {
    for (Role role : kRoles) notifier_.Post(DefaultNote(id, direction, role));
  }
}

void SimWorld::InvalidateStreamsLocked(SimEndpointState& endpoint) {
  for (auto& weak : endpoint.streams) {
    if (auto stream = weak.lock()) stream->Invalidate();
  }
}

// Called with the world lock held, after the endpoint left the active list: each role
// it was default for moves to the first remaining active endpoint (or none).
void SimWorld::MoveDefaultAwayLocked(SimEndpointState& endpoint) {
  const Direction direction = endpoint.config.direction;
  // Stays empty if no other active endpoint has this direction, which clears the role.
  std::string next;
  for (const auto& e : endpoints_) {
    if (e.get() != &endpoint && e->present && e->state == kDeviceStateActive && e->config.direction == direction) {
      next = e->config.id;
      break;
    }
  }
  for (Role role : kRoles) {
    std::string& current = defaults_[DirIndex(direction)][RoleIndex(role)];
    // Roles held by another endpoint stay put: if A has Console and Multimedia and B has
    // Communications, removing A moves two roles and posts two changes.
    if (current != endpoint.config.id) continue;
    current = next;
    notifier_.Post(DefaultNote(next, direction, role));
  }
}

bool SimWorld::RemoveEndpoint(const std::string& id) {
  std::lock_guard<std::mutex> lock(mutex_);
  auto endpoint = FindLocked(id);
  if (!endpoint) return false;
  // The entry stays in endpoints_, only marked absent, until AddEndpoint replaces it under the
  // same id.
  endpoint->present = false;
  endpoint->state = kDeviceStateNotPresent;
  InvalidateStreamsLocked(*endpoint);
  notifier_.Post(Note(SimNotification::Kind::StateChanged, id, kDeviceStateNotPresent));
  notifier_.Post(Note(SimNotification::Kind::Removed, id));
  MoveDefaultAwayLocked(*endpoint);
  return true;
}

bool SimWorld::InvalidateEndpoint(const std::string& id) {
  std::lock_guard<std::mutex> lock(mutex_);
  auto endpoint = FindLocked(id);
  if (!endpoint) return false;
  // present stays true, so lookups still find the endpoint and RestoreEndpoint can bring it back.
  endpoint->state = kDeviceStateUnplugged;
  InvalidateStreamsLocked(*endpoint);
  notifier_.Post(Note(SimNotification::Kind::StateChanged, id, kDeviceStateUnplugged));
  MoveDefaultAwayLocked(*endpoint);
  return true;
}

bool SimWorld::RestoreEndpoint(const std::string& id) {
  std::lock_guard<std::mutex> lock(mutex_);
  auto endpoint = FindLocked(id);
  if (!endpoint || endpoint->state == kDeviceStateActive) return false;
  endpoint->state = kDeviceStateActive;
  notifier_.Post(Note(SimNotification::Kind::StateChanged, id, kDeviceStateActive));
  const Direction direction = endpoint->config.direction;
  // An old default isn't taken back from the endpoint that inherited it; this one becomes default
  // only if the Console role has none.
  if (defaults_[DirIndex(direction)][RoleIndex(Role::Console)].empty())
    SetDefaultLocked(direction, id, {kRoles[0], kRoles[1], kRoles[2]});
  return true;
}

bool SimWorld::UpdateEndpoint(const std::string& id, const std::function<void(SimEndpointConfig&)>& edit) {
  std::lock_guard<std::mutex> lock(mutex_);
  auto endpoint = FindLocked(id);
  if (!endpoint) return false;
  const std::string oldName = endpoint->config.name;
  // edit runs with mutex_ held, so calling back into a SimWorld method that locks it would
  // deadlock.
  edit(endpoint->config);
  if (endpoint->config.id != id) endpoint->config.id = id;  // the id is the endpoint's identity
  if (endpoint->config.name != oldName) {
    SimNotification n = Note(SimNotification::Kind::PropertyChanged, id);
    n.key = FriendlyNameKey();
    notifier_.Post(std::move(n));
  }
  return true;
}

void SimWorld::SetDefaultLocked(Direction direction, const std::string& id, const std::vector<Role>& roles) {
  // The id is stored as given, without a lookup, and each role posts a change even if it already
  // had this id.
  for (Role role : roles) {
    defaults_[DirIndex(direction)][RoleIndex(role)] = id;
    notifier_.Post(DefaultNote(id, direction, role));
  }
}

void SimWorld::SetDefaultEndpoint(Direction direction, const std::string& id, std::vector<Role> roles) {
  std::lock_guard<std::mutex> lock(mutex_);
  SetDefaultLocked(direction, id, roles);
}

std::string SimWorld::DefaultEndpointId(Direction direction, Role role) const {
  std::lock_guard<std::mutex> lock(mutex_);
  return defaults_[DirIndex(direction)][RoleIndex(role)];
}

std::optional<SimEndpointConfig> SimWorld::EndpointConfig(const std::string& id) const {
  std::lock_guard<std::mutex> lock(mutex_);
  auto endpoint = FindLocked(id);
  if (!endpoint) return std::nullopt;
  return endpoint->config;
}

std::vector<std::string> SimWorld::EndpointIds() const {
  std::lock_guard<std::mutex> lock(mutex_);
  std::vector<std::string> ids;
  for (const auto& e : endpoints_) {
    if (e->present) ids.push_back(e->config.id);
  }
  return ids;
}

std::vector<std::shared_ptr<SimEndpointState>> SimWorld::ActiveEndpoints(Direction direction) const {
  std::lock_guard<std::mutex> lock(mutex_);
  std::vector<std::shared_ptr<SimEndpointState>> out;
  for (const auto& e : endpoints_) {
    if (e->present && e->state == kDeviceStateActive && e->config.direction == direction) out.push_back(e);
  }
  return out;
}

SimEndpointConfig SimWorld::ConfigOf(const SimEndpointState& endpoint) const {
  // Returns a copy made under the lock, since UpdateEndpoint may edit the configuration on another
  // thread.
  std::lock_guard<std::mutex> lock(mutex_);
  return endpoint.config;
}

std::uint32_t SimWorld::StateOf(const SimEndpointState& endpoint) const {
  std::lock_guard<std::mutex> lock(mutex_);
  return endpoint.present ? endpoint.state : kDeviceStateNotPresent;
}

// ---------------------------------------------------------------- streams

Status SimWorld::AttachStream(SimEndpointState& endpoint, const std::shared_ptr<SimStream>& stream,
                              bool heldByOtherProgram) {
  std::lock_guard<std::mutex> lock(mutex_);
  // Checked under the lock that unplugging and removal take, so a stream is either refused here or
  // already listed when they invalidate the list.
  if (!endpoint.present || endpoint.state != kDeviceStateActive) return kAudClntDeviceInvalidated;
  auto& streams = endpoint.streams;
  streams.erase(std::remove_if(streams.begin(), streams.end(), [](const auto& w) { return w.expired(); }),
                streams.end());
  if (heldByOtherProgram) return kAudClntDeviceInUse;
  const bool wantsExclusive = stream->Params().mode == ShareMode::Exclusive;
  for (const auto& weak : streams) {
    auto other = weak.lock();
    if (!other) continue;
    // Shared streams can sit side by side, but an exclusive one tolerates no other: a second
    // stream is refused if either side is exclusive, started or not.
    if (wantsExclusive || other->Params().mode == ShareMode::Exclusive) return kAudClntDeviceInUse;
  }
  streams.push_back(stream);
  return kOk;
}

void SimWorld::StartStream(const std::shared_ptr<SimStream>& stream) {
  std::shared_ptr<SimEndpointState> source;
  if (stream->Params().signal.kind == SimSignal::Kind::Loopback) {
    source = FindEndpoint(stream->Params().signal.sourceEndpointId);
  }
  // Marked before a clock can see the stream. The loopback source is null if that endpoint isn't
  // present.
  stream->MarkStarted(NowNs(), std::move(source));
  if (mode_ == ClockMode::Manual) {
    std::lock_guard<std::mutex> lock(scheduleMutex_);
    // A strong reference, so a scheduled stream lives at least until StopStream or the world's
    // end.
    scheduled_.push_back(stream);
    return;
  }
  {
    std::lock_guard<std::mutex> lock(stream->clockMutex);
    stream->clockStop = false;
  }
  SimStream* raw = stream.get();
  // The previous thread must have been joined by StopStream, because assigning to a joinable
  // std::thread terminates the program.
  stream->clockThread = std::thread([this, raw] { ClockThread(raw); });
}

void SimWorld::StopStream(SimStream& stream) {
  stream.MarkStopped();
  if (mode_ == ClockMode::Manual) {
    std::lock_guard<std::mutex> lock(scheduleMutex_);
    scheduled_.erase(std::remove_if(scheduled_.begin(), scheduled_.end(),
                                    [&](const auto& s) { return s.get() == &stream; }),
                     scheduled_.end());
    return;
  }
  {
    std::lock_guard<std::mutex> lock(stream.clockMutex);
    // Set under clockMutex so the clock thread can't test the flag and then sleep through the
    // notify.
    stream.clockStop = true;
  }
  stream.clockCv.notify_all();
  // Waits for periods in progress to finish, since the clock thread reads the flag only between
  // batches.
  if (stream.clockThread.joinable()) stream.clockThread.join();
}

void SimWorld::ClockThread(SimStream* stream) {
  SetCurrentThreadName("sim-clock");
  std::unique_lock<std::mutex> lock(stream->clockMutex);
  while (!stream->clockStop) {
    const std::int64_t due = stream->NextDueNs();
    if (due == INT64_MAX) {
      stream->clockCv.wait(lock, [&] { return stream->clockStop; });
      break;
    }
    // True means a stop was requested; false means the due time came. A due of 10,000,000 wakes 10
    // ms after epoch_.
    if (stream->clockCv.wait_until(lock, epoch_ + std::chrono::nanoseconds(due), [&] { return stream->clockStop; })) {
      break;
    }
    lock.unlock();
    faults_->Check(stream->Params().endpointId, SimOp::ClockTick);  // a test's late wake-up
    const std::int64_t now = NowNs();
    stream->Resync(now);
    // One period group at a time, so that a loopback stream waits for its speakers before each.
    for (std::int64_t next = stream->NextDueNs(); next <= now; next = stream->NextDueNs()) {
      stream->AwaitLoopbackSource(epoch_ + std::chrono::nanoseconds(next));
      stream->RunDue(next, [stream] { stream->AwaitClientAfterSignal(); });
    }
    lock.lock();
  }
}

// ---------------------------------------------------------------- clock, faults

std::int64_t SimWorld::NowNs() const {
  // Pairs with the release stores in Advance, so a reader that sees the new time also sees what
  // was done before it.
  if (mode_ == ClockMode::Manual) return manualNowNs_.load(std::memory_order_acquire);
  return std::chrono::duration_cast<std::chrono::nanoseconds>(std::chrono::steady_clock::now() - epoch_).count();
}

void SimWorld::Advance(std::chrono::nanoseconds duration) {
  if (mode_ != ClockMode::Manual) throw std::logic_error("Advance needs a manual clock");
  std::lock_guard<std::mutex> advanceLock(advanceMutex_);
  const std::int64_t target = manualNowNs_.load() + duration.count();
  for (;;) {
    std::shared_ptr<SimStream> next;
    std::int64_t when = INT64_MAX;
    {
      // Held only while choosing, so work woken by RunDue can start or stop streams.
      std::lock_guard<std::mutex> lock(scheduleMutex_);
      for (const auto& stream : scheduled_) {
        const std::int64_t due = stream->NextDueNs();
        if (due < when) {
          when = due;
          next = stream;
        }
      }
    }
    // A period due exactly at the target still runs. From 0 to 10 ms, streams with periods of 3
    // and 10 ms run at 3, 6, 9 and then 10.
    if (!next || when > target) break;
    // Moved before RunDue so callbacks read the period's own time; an overdue stream doesn't turn
    // the clock back.
    if (when > manualNowNs_.load()) manualNowNs_.store(when, std::memory_order_release);
    next->RunDue(when, [this] { workQueue_->WaitUntilIdle(); });
  }
  manualNowNs_.store(target, std::memory_order_release);
}

void SimWorld::WaitUntilIdle() { workQueue_->WaitUntilIdle(); }

void SimWorld::FireExtraEvent(const std::string& id) {
  std::vector<std::shared_ptr<SimStream>> streams;
  {
    std::lock_guard<std::mutex> lock(mutex_);
    auto endpoint = FindLocked(id);
    if (!endpoint) return;
    for (const auto& weak : endpoint->streams) {
      // Collected under the lock but signalled after it is released, so the woken work can call
      // into the world; the shared pointers keep the streams alive meanwhile.
      if (auto s = weak.lock(); s && s->IsRunning()) streams.push_back(std::move(s));
    }
  }
  for (const auto& stream : streams) {
    stream->SignalExtra();
    if (mode_ == ClockMode::Manual) workQueue_->WaitUntilIdle();
  }
}

void SimWorld::FlushNotifications() { notifier_.Flush(); }

void SimWorld::InjectFault(const std::string& endpointId, SimOp op, Status status, int times, int skip) {
  faults_->Inject(endpointId, op, status, times, skip);
}

void SimWorld::InjectDelay(const std::string& endpointId, SimOp op, std::chrono::milliseconds delay, int times) {
  // kOk with a delay lets the call go on normally once the time has passed.
  faults_->Inject(endpointId, op, kOk, times, 0, delay);
}

void SimWorld::ClearFaults() { faults_->Clear(); }

void SimWorld::SetCounterFrequency(std::int64_t ticksPerSecond) { counterFrequency_.store(ticksPerSecond); }

// ---------------------------------------------------------------- observation

SimPlayedAudio SimWorld::PlayedAudio(const std::string& id) const {
  // Unplugged endpoints can still be read; removed or unknown ones give an empty result.
  auto endpoint = FindEndpoint(id);
  return endpoint ? endpoint->ReadPlayed() : SimPlayedAudio{};
}

void SimWorld::ClearPlayedAudio(const std::string& id) {
  if (auto endpoint = FindEndpoint(id)) endpoint->ClearPlayed();
}

std::vector<SimStreamInfo> SimWorld::Streams(const std::string& id) const {
  std::vector<std::shared_ptr<SimStream>> streams;
  {
    std::lock_guard<std::mutex> lock(mutex_);
    auto endpoint = FindLocked(id);
    if (!endpoint) return {};
    for (const auto& weak : endpoint->streams) {
      if (auto s = weak.lock()) streams.push_back(std::move(s));
    }
  }
  std::vector<SimStreamInfo> out;
  // Info is called without mutex_, on streams the local list keeps alive.
  for (const auto& s : streams) out.push_back(s->Info());
  return out;
}

std::vector<WaveFormat> SimWorld::ExclusiveFormatQueries(const std::string& id) const {
  auto endpoint = FindEndpoint(id);
  return endpoint ? endpoint->ExclusiveQueries() : std::vector<WaveFormat>{};
}

std::shared_ptr<CoreAudioSystem> SimWorld::CoreAudio() {
  // Each call makes a new view, handed shared ownership of this same world.
  return std::make_shared<SimCoreAudioSystem>(shared_from_this());
}

}  // namespace platform::sim
