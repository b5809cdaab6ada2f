#pragma once

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "platform/coreaudio/Status.h"
#include "platform/coreaudio/Types.h"
#include "platform/coreaudio/WaveFormat.h"
#include "platform/sim/SimEndpointConfig.h"
#include "platform/sim/SimEndpointState.h"
#include "platform/sim/SimEvent.h"
#include "platform/sim/SimFault.h"
#include "platform/sim/SimLoopbackTap.h"
#include "platform/sim/SimObservations.h"

namespace platform::sim {

struct SimStreamParams {
  std::string endpointId;
  Direction direction = Direction::Render;
  coreaudio::ShareMode mode = coreaudio::ShareMode::Shared;
  bool lowLatency = false;
  WaveFormat format;
  std::uint32_t bufferFrames = 0;
  std::uint32_t periodFrames = 0;  // frames the device moves per period
  std::int64_t bufferDuration = 0;
  std::int64_t periodicity = 0;
  std::int64_t latency = 0;  // past the buffer: the period plus the endpoint's device latency
  bool raw = false;
  SimSignal signal;
  SimEventTiming timing;
};

// The device side of one initialised client: its buffer, the audio it moves each
// period and the buffer event it signals. The client's services call the first group
// of operations; the world's clock calls the second.
class SimStream {
 public:
  SimStream(SimStreamParams params, std::shared_ptr<SimEndpointState> endpoint, std::shared_ptr<SimFaults> faults);
  ~SimStream();

  const SimStreamParams& Params() const { return params_; }
  const std::shared_ptr<SimEndpointState>& Endpoint() const { return endpoint_; }

  // Client side.
  void SetEvent(std::shared_ptr<SimEvent> event);
  bool HasEvent() const;
  coreaudio::Status GetPadding(std::uint32_t* frames);
  coreaudio::Status RenderGetBuffer(std::uint32_t frames, std::uint8_t** data);
  coreaudio::Status RenderReleaseBuffer(std::uint32_t frames, std::uint32_t flags);
  coreaudio::Status CaptureNextPacketSize(std::uint32_t* frames);
  coreaudio::Status CaptureGetBuffer(std::uint8_t** data, std::uint32_t* frames, std::uint32_t* flags);
  coreaudio::Status CaptureReleaseBuffer(std::uint32_t frames);

  // Clock side. Start/Stop switch the device clock; the world drives the schedule.
  void MarkStarted(std::int64_t nowNs, std::shared_ptr<SimEndpointState> loopbackSource);
  void MarkStopped();
  bool IsRunning() const { return running_.load(std::memory_order_acquire); }
  // Time of the next device period group, or INT64_MAX when stopped.
  std::int64_t NextDueNs() const;
  // Runs every group due at or before `nowNs`: each moves one period of audio and then
  // signals the buffer event (`eventBurst` of them back to back for a bursting device).
  // `afterSignal` runs after each signal.
  template <class AfterSignal>
  void RunDue(std::int64_t nowNs, AfterSignal&& afterSignal);
  // Skips groups that are far in the past (a starved clock thread).
  void Resync(std::int64_t nowNs);
  // Real-time clock, after a render period's event: waits until the client has written,
  // at most one group interval from the event (from the start of its work item when the
  // world's work queue serves the event). A device's clock is never late and a real
  // audio work queue starts its items at once, so the client always has a whole period
  // before the next one; when this world's normal-priority clock or queue threads run
  // late on a busy machine, the device must not take the next period before the client
  // had that time. An idle client is not waited for, and the period grid never moves.
  void AwaitClientAfterSignal();
  static constexpr int kMaxQueueDelayGroups = 8;
  // Real-time clock of a loopback stream, before its period due at `due`: waits for the
  // speakers' clock when that runs late, as long as AwaitClientAfterSignal may hold it.
  void AwaitLoopbackSource(std::chrono::steady_clock::time_point due);
  // A spurious wake-up: signals the event without a device period.
  void SignalExtra();

  void Invalidate() { invalidated_.store(true, std::memory_order_release); }
  bool IsInvalidated() const { return invalidated_.load(std::memory_order_acquire); }

  SimStreamInfo Info() const;

  // Real-time clock thread (used by the world in real-time mode).
  std::thread clockThread;
  std::mutex clockMutex;
  std::condition_variable clockCv;
  bool clockStop = false;

 private:
  bool NextGroupLocked(std::int64_t* when) const;
  std::int64_t GroupTimeLocked(std::uint64_t index) const;
  double GroupIntervalNs() const;
  void DataPeriodLocked();
  void RenderPeriodLocked();
  void CapturePeriodLocked();
  void FillSignalLocked(std::uint8_t* out);
  void NoteSignalLocked(std::uint32_t burst);
  // The client took longer than its period to answer the latest render event (measured
  // from the start of its work item when the world's queue serves it).
  bool AnswerIsLateLocked() const;
  coreaudio::Status CheckFault(SimOp op) const;

  const SimStreamParams params_;
  const std::shared_ptr<SimEndpointState> endpoint_;
  const std::shared_ptr<SimFaults> faults_;
  const std::uint32_t blockAlign_;
  std::atomic<bool> running_{false};
  std::atomic<bool> invalidated_{false};

  mutable std::mutex mutex_;
  std::shared_ptr<SimEvent> event_;
  std::int64_t startNs_ = 0;
  std::uint64_t dataPeriods_ = 0;  // device periods done since start
  std::uint64_t groups_ = 0;       // event groups done since start
  std::uint64_t eventsSignalled_ = 0;
  std::uint64_t underrunFrames_ = 0;
  std::uint64_t overwrittenFrames_ = 0;

  // Render client's answers to the events, for AwaitClientAfterSignal.
  std::condition_variable clientCv_;
  std::uint64_t releases_ = 0;          // RenderReleaseBuffer calls
  std::uint64_t releasesAtSignal_ = 0;  // ... when the latest event was set
  bool clientAnswers_ = false;          // the client wrote after the event before it
  bool signalled_ = false;              // a render event has been set since start
  std::uint64_t lateClientPeriods_ = 0;
  std::chrono::steady_clock::time_point signalledAt_;

  // Render: ring of written frames, and the region handed out by GetBuffer.
  std::vector<std::uint8_t> ring_;
  std::size_t ringHead_ = 0;  // frames
  std::uint32_t padding_ = 0;
  std::vector<std::uint8_t> staging_;
  std::int64_t outstanding_ = -1;  // frames handed out, -1 when none
  std::vector<std::uint8_t> periodBytes_;
  std::vector<float> periodFloats_;

  // Capture: ring of packets of periodFrames each.
  std::vector<std::uint8_t> packets_;
  std::vector<std::uint32_t> packetFlags_;
  std::size_t packetSlots_ = 0;
  std::size_t packetHead_ = 0;
  std::size_t packetCount_ = 0;
  bool packetOut_ = false;
  bool pendingDiscontinuity_ = false;
  double phase_ = 0.0;
  std::unique_ptr<SimLoopbackTap> tap_;
  std::shared_ptr<SimEndpointState> loopbackSource_;
};

template <class AfterSignal>
void SimStream::RunDue(std::int64_t nowNs, AfterSignal&& afterSignal) {
  const std::uint32_t burst = params_.timing.eventBurst == 0 ? 1 : params_.timing.eventBurst;
  for (;;) {
    {
      std::lock_guard<std::mutex> lock(mutex_);
      if (!running_.load(std::memory_order_relaxed)) return;
      std::int64_t when = 0;
      if (!NextGroupLocked(&when) || when > nowNs) return;
      ++groups_;
    }
    // Each event of the group follows its device period; signal outside the lock, since
    // the work item that wakes calls back into this stream.
    for (std::uint32_t i = 0; i < burst; ++i) {
      std::shared_ptr<SimEvent> event;
      {
        std::lock_guard<std::mutex> lock(mutex_);
        if (!running_.load(std::memory_order_relaxed)) return;
        DataPeriodLocked();
        ++dataPeriods_;
        event = event_;
        if (event) {
          ++eventsSignalled_;
          NoteSignalLocked(burst);
        }
      }
      if (event) event->Set();
      afterSignal();
    }
  }
}

}  // namespace platform::sim
