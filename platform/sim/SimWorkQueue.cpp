/*
 * Runs work items on a pool of threads, each item once the event it waits for is signalled.
 * PutWaitingWorkItem files an item in waiting_, or straight in the ready ring when arming its
 * event reports true. OnEventSignalled moves a waiting item to the ring, and WorkerLoop takes it
 * out and invokes its callback with the lock released. One mutex guards the lists and counters.
 * Items are accepted only between Startup and the matching last Shutdown, and WaitUntilIdle
 * watches the ring and the running count, not waiting_.
 */
#include "platform/sim/SimWorkQueue.h"

#include <algorithm>

#include "base/ThreadName.h"
#include "platform/sim/SimApartment.h"

namespace platform::sim {

using namespace coreaudio;

SimWorkQueue::SimWorkQueue(std::shared_ptr<SimFaults> faults, int workerCount) : faults_(std::move(faults)) {
  waiting_.reserve(64);
  // Resized, not just reserved: the ring indexes its slots modulo ready_.size(), which therefore
  // must never be zero.
  ready_.resize(64);
  for (int i = 0; i < workerCount; ++i) workers_.emplace_back([this] { WorkerLoop(); });
}

SimWorkQueue::~SimWorkQueue() {
  {
    std::lock_guard<std::mutex> lock(mutex_);
    // Set under the lock so that a worker between testing its predicate and going to sleep can't
    // miss the wake-up. Ready items not yet taken are left unrun.
    stopping_ = true;
    for (auto& item : waiting_) item.event->Disarm(this);
    waiting_.clear();
  }
  workCv_.notify_all();
  for (auto& worker : workers_) {
    if (worker.get_id() == std::this_thread::get_id()) {
      worker.detach();
    } else {
      worker.join();
    }
  }
}

Status SimWorkQueue::Startup() {
  if (Status forced = faults_->Check("", SimOp::WorkQueueStartup); Failed(forced)) return forced;
  std::lock_guard<std::mutex> lock(mutex_);
  ++startups_;
  return kOk;
}

Status SimWorkQueue::Shutdown() {
  std::lock_guard<std::mutex> lock(mutex_);
  if (startups_ == 0) return kWorkQueueShutdown;
  if (--startups_ == 0) {
    // The last user is gone: items still waiting or ready are dropped.
    for (auto& item : waiting_) item.event->Disarm(this);
    waiting_.clear();
    while (readyCount_ > 0) {
      // The slot itself lives on, so it is overwritten to release its event and result now.
      ready_[readyHead_] = Item{};
      readyHead_ = (readyHead_ + 1) % ready_.size();
      --readyCount_;
    }
    if (running_ == 0) idleCv_.notify_all();
  }
  return kOk;
}

Status SimWorkQueue::LockSharedWorkQueue(const std::string& usageClass, std::int32_t /*basePriority*/,
                                         std::uint32_t* taskId, std::uint32_t* queueId) {
  if (Status forced = faults_->Check("", SimOp::LockSharedWorkQueue); Failed(forced)) return forced;
  if (usageClass.empty() || taskId == nullptr || queueId == nullptr) return kInvalidArg;
  std::lock_guard<std::mutex> lock(mutex_);
  if (startups_ == 0) return kWorkQueueShutdown;
  if (*taskId == 0) *taskId = nextTaskId_++;
  *queueId = kProAudioQueueId;
  ++locks_;
  return kOk;
}

Status SimWorkQueue::UnlockWorkQueue(std::uint32_t queueId) {
  std::lock_guard<std::mutex> lock(mutex_);
  if (queueId != kProAudioQueueId || locks_ == 0) return kInvalidArg;
  --locks_;
  return kOk;
}

Status SimWorkQueue::CreateAsyncResult(std::shared_ptr<AsyncCallback> callback, std::shared_ptr<AsyncResult>* result) {
  if (Status forced = faults_->Check("", SimOp::CreateAsyncResult); Failed(forced)) return forced;
  if (!callback || result == nullptr) return kPointer;
  *result = std::make_shared<AsyncResult>(std::move(callback));
  return kOk;
}

void SimWorkQueue::PushReadyLocked(Item item) {
  if (readyCount_ == ready_.size()) {
    // Grow once in a blue moon; the ring keeps re-arming free of allocation otherwise.
    std::vector<Item> grown(ready_.size() * 2);
    // Unrolls the ring so the oldest item lands at index 0: with 64 slots and head 60, slot 60
    // goes to 0 and slot 0 goes to 4.
    for (std::size_t i = 0; i < readyCount_; ++i) grown[i] = std::move(ready_[(readyHead_ + i) % ready_.size()]);
    ready_ = std::move(grown);
    readyHead_ = 0;
  }
  ready_[(readyHead_ + readyCount_) % ready_.size()] = std::move(item);
  ++readyCount_;
  workCv_.notify_one();
}

Status SimWorkQueue::PutWaitingWorkItem(const std::shared_ptr<Event>& event, std::int32_t /*priority*/,
                                        const std::shared_ptr<AsyncResult>& result, std::uint64_t* key) {
  if (Status forced = faults_->Check("", SimOp::PutWaitingWorkItem); Failed(forced)) return forced;
  auto simEvent = std::dynamic_pointer_cast<SimEvent>(event);
  if (!simEvent || !result || key == nullptr) return kInvalidArg;
  std::lock_guard<std::mutex> lock(mutex_);
  if (startups_ == 0) return kWorkQueueShutdown;
  Item item{nextKey_++, simEvent, result};
  *key = item.key;
  // The lock is held from arming to filing, so a signal on another thread can't look for the item
  // before it is in waiting_.
  if (simEvent->Arm(this)) {
    PushReadyLocked(std::move(item));
  } else {
    waiting_.push_back(std::move(item));
  }
  return kOk;
}

void SimWorkQueue::OnEventSignalled(SimEvent* event) {
  std::lock_guard<std::mutex> lock(mutex_);
  auto it = std::find_if(waiting_.begin(), waiting_.end(), [event](const Item& i) { return i.event.get() == event; });
  if (it == waiting_.end()) {
    // Cancelled between the signal and now: leave the signal for the next waiter.
    event->Restore();
    return;
  }
  // One signal readies one item. The last entry then fills its place, which is quick but doesn't
  // keep waiting_ in order.
  Item item = std::move(*it);
  *it = std::move(waiting_.back());
  waiting_.pop_back();
  PushReadyLocked(std::move(item));
}

// Finds an item that is waiting or ready; one a worker has already taken is out of reach and gives
// kWorkItemNotFound, even while its callback runs.
Status SimWorkQueue::CancelWorkItem(std::uint64_t key) {
  std::lock_guard<std::mutex> lock(mutex_);
  auto it = std::find_if(waiting_.begin(), waiting_.end(), [key](const Item& i) { return i.key == key; });
  if (it != waiting_.end()) {
    it->event->Disarm(this);
    if (keepCancelled_) cancelled_.push_back(std::move(*it));
    *it = std::move(waiting_.back());
    waiting_.pop_back();
    return kOk;
  }
  for (std::size_t i = 0; i < readyCount_; ++i) {
    Item& item = ready_[(readyHead_ + i) % ready_.size()];
    if (item.key != key) continue;
    if (keepCancelled_) cancelled_.push_back(std::move(item));
    // Close the gap so the ring stays in order.
    for (std::size_t j = i; j + 1 < readyCount_; ++j) {
      // With four items and i = 1, items 2 and 3 move to places 1 and 2, and place 3 is cleared
      // below.
      ready_[(readyHead_ + j) % ready_.size()] = std::move(ready_[(readyHead_ + j + 1) % ready_.size()]);
    }
    ready_[(readyHead_ + readyCount_ - 1) % ready_.size()] = Item{};
    --readyCount_;
    if (running_ == 0 && readyCount_ == 0) idleCv_.notify_all();
    return kOk;
  }
  return kWorkItemNotFound;
}

void SimWorkQueue::KeepCancelledItems(bool keep) {
  std::lock_guard<std::mutex> lock(mutex_);
  keepCancelled_ = keep;
}

std::size_t SimWorkQueue::ReleaseCancelledItems() {
  std::lock_guard<std::mutex> lock(mutex_);
  const std::size_t count = cancelled_.size();
  for (auto& item : cancelled_) PushReadyLocked(std::move(item));
  cancelled_.clear();
  return count;
}

void SimWorkQueue::WorkerLoop() {
  SetCurrentThreadName("sim-workq");
  SimApartment::Enter();  // the platform's queue threads come prepared
  std::unique_lock<std::mutex> lock(mutex_);
  for (;;) {
    workCv_.wait(lock, [this] { return stopping_ || readyCount_ > 0; });
    if (stopping_) return;
    Item item = std::move(ready_[readyHead_]);
    readyHead_ = (readyHead_ + 1) % ready_.size();
    --readyCount_;
    // Raised under the same lock hold that lowered readyCount_, so WaitUntilIdle never sees the
    // item as neither ready nor running.
    ++running_;
    lock.unlock();
    faults_->Check("", SimOp::WorkItemStart);  // a test's late worker
    if (item.event) item.event->MarkDelivered();
    item.result->Callback().Invoke(*item.result);
    // Releases the references outside the lock and before the item stops counting as running, so
    // nobody woken by idleCv_ finds this worker still holding them.
    item = Item{};
    lock.lock();
    --running_;
    if (running_ == 0 && readyCount_ == 0) idleCv_.notify_all();
  }
}

void SimWorkQueue::WaitUntilIdle() {
  std::unique_lock<std::mutex> lock(mutex_);
  // Called from a callback this would block on itself, because that item counts in running_.
  idleCv_.wait(lock, [this] { return stopping_ || (running_ == 0 && readyCount_ == 0); });
}

bool SimWorkQueue::IsWorkerThread() const {
  // Read without the lock, as workers_ is filled in the constructor and changed only in the
  // destructor.
  for (const auto& worker : workers_) {
    if (worker.get_id() == std::this_thread::get_id()) return true;
  }
  return false;
}

int SimWorkQueue::StartupCount() const {
  std::lock_guard<std::mutex> lock(mutex_);
  return startups_;
}

int SimWorkQueue::LockCount() const {
  std::lock_guard<std::mutex> lock(mutex_);
  return locks_;
}

std::size_t SimWorkQueue::WaitingCount() const {
  std::lock_guard<std::mutex> lock(mutex_);
  return waiting_.size();
}

}  // namespace platform::sim
