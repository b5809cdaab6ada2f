/*
 * Holds the failures and forced values that a test sets up and the simulated audio graph picks up
 * at its call points. Setters store them under mutex_ and raise any_, and Check and the Take
 * methods consume them, so forced creation statuses and injected bytes work once while thrown
 * faults and sample requests follow a count. any_ lets the frequent checks return without locking
 * when nothing was ever set. A separate gate, built on gateCv_, parks callers of PassFindAllGate
 * until a test releases them.
 */
#include "platform/sim/audiograph/SimAudioGraphFaults.h"

#include "platform/audiograph/RuntimeError.h"

namespace platform::sim {

void SimAudioGraphFaults::Throw(SimGraphOp op, std::int32_t code, std::string message, int times) {
  std::lock_guard<std::mutex> lock(mutex_);
  // A new fault for the same operation replaces the old one along with its remaining count.
  faults_[op] = Fault{code, std::move(message), times};
  any_ = true;
}

void SimAudioGraphFaults::ForceGraphStatus(audiograph::AudioGraphCreationStatus status, std::int32_t extendedError) {
  std::lock_guard<std::mutex> lock(mutex_);
  graphStatus_ = Status{static_cast<std::int32_t>(status), extendedError};
  any_ = true;
}

void SimAudioGraphFaults::ForceOutputNodeStatus(audiograph::AudioDeviceNodeCreationStatus status,
                                                std::int32_t extendedError) {
  std::lock_guard<std::mutex> lock(mutex_);
  outputNodeStatus_ = Status{static_cast<std::int32_t>(status), extendedError};
  any_ = true;
}

void SimAudioGraphFaults::ForceInputNodeStatus(audiograph::AudioDeviceNodeCreationStatus status,
                                               std::int32_t extendedError) {
  std::lock_guard<std::mutex> lock(mutex_);
  inputNodeStatus_ = Status{static_cast<std::int32_t>(status), extendedError};
  any_ = true;
}

// A positive count is used up one request at a time, zero turns the override off, and a negative
// count lasts until Clear or another call replaces it.
void SimAudioGraphFaults::ForceRequiredSamples(std::uint32_t requiredSamples, int quanta) {
  std::lock_guard<std::mutex> lock(mutex_);
  requiredSamples_ = requiredSamples;
  requiredQuanta_ = quanta;
  any_ = true;
}

void SimAudioGraphFaults::InjectCaptureBytes(std::vector<std::uint8_t> bytes) {
  std::lock_guard<std::mutex> lock(mutex_);
  captureBytes_ = std::move(bytes);
  hasCaptureBytes_ = true;
  any_ = true;
}

void SimAudioGraphFaults::HoldFindAll() {
  std::lock_guard<std::mutex> lock(mutex_);
  // any_ stays untouched, since PassFindAllGate checks this flag under the mutex instead.
  findAllHeld_ = true;
}

// Returns true once a caller is parked at the gate, or false if the timeout passes first.
bool SimAudioGraphFaults::WaitUntilFindAllHeld(std::chrono::milliseconds timeout) {
  std::unique_lock<std::mutex> lock(mutex_);
  return gateCv_.wait_for(lock, timeout, [this] { return findAllWaiting_ > 0; });
}

void SimAudioGraphFaults::ReleaseFindAll() {
  {
    std::lock_guard<std::mutex> lock(mutex_);
    findAllHeld_ = false;
  }
  gateCv_.notify_all();
}

void SimAudioGraphFaults::PassFindAllGate() {
  std::unique_lock<std::mutex> lock(mutex_);
  if (!findAllHeld_) return;
  ++findAllWaiting_;
  // Wakes WaitUntilFindAllHeld. Both kinds of waiter share one condition variable, hence
  // notify_all throughout.
  gateCv_.notify_all();
  gateCv_.wait(lock, [this] { return !findAllHeld_; });
  --findAllWaiting_;
}

void SimAudioGraphFaults::Clear() {
  std::lock_guard<std::mutex> lock(mutex_);
  faults_.clear();
  graphStatus_.reset();
  outputNodeStatus_.reset();
  inputNodeStatus_.reset();
  requiredQuanta_ = 0;
  hasCaptureBytes_ = false;
  captureBytes_.clear();
  any_ = false;
  // Opens the gate as well. findAllWaiting_ is left alone because each parked thread lowers it on
  // its own way out.
  findAllHeld_ = false;
  gateCv_.notify_all();
}

void SimAudioGraphFaults::Check(SimGraphOp op) {
  std::int32_t code = 0;
  std::string message;
  {
    if (!any_.load(std::memory_order_acquire)) return;
    std::lock_guard<std::mutex> lock(mutex_);
    auto it = faults_.find(op);
    if (it == faults_.end()) return;
    code = it->second.code;
    message = it->second.message;
    // With a count of 2, two calls throw and the third passes. A count of zero or less never
    // reaches the erase, so it throws until Clear. Code and message are copied beforehand because
    // erasing destroys the entry.
    if (it->second.remaining > 0 && --it->second.remaining == 0) faults_.erase(it);
  }
  throw audiograph::RuntimeError(code, message);
}

std::optional<SimAudioGraphFaults::Status> SimAudioGraphFaults::TakeGraphStatus() {
  std::lock_guard<std::mutex> lock(mutex_);
  auto status = graphStatus_;
  graphStatus_.reset();
  return status;
}

std::optional<SimAudioGraphFaults::Status> SimAudioGraphFaults::TakeOutputNodeStatus() {
  std::lock_guard<std::mutex> lock(mutex_);
  auto status = outputNodeStatus_;
  outputNodeStatus_.reset();
  return status;
}

std::optional<SimAudioGraphFaults::Status> SimAudioGraphFaults::TakeInputNodeStatus() {
  std::lock_guard<std::mutex> lock(mutex_);
  auto status = inputNodeStatus_;
  inputNodeStatus_.reset();
  return status;
}

std::optional<std::uint32_t> SimAudioGraphFaults::TakeRequiredSamples() {
  if (!any_.load(std::memory_order_acquire)) return std::nullopt;
  std::lock_guard<std::mutex> lock(mutex_);
  if (requiredQuanta_ == 0) return std::nullopt;
  if (requiredQuanta_ > 0) --requiredQuanta_;
  return requiredSamples_;
}

bool SimAudioGraphFaults::TakeCaptureBytes(std::vector<std::uint8_t>& out) {
  if (!any_.load(std::memory_order_acquire)) return false;
  std::lock_guard<std::mutex> lock(mutex_);
  if (!hasCaptureBytes_) return false;
  // The swap hands over the bytes without copying, and the clear drops whatever the caller's
  // vector held. The separate flag lets an empty vector count as injected data.
  out.swap(captureBytes_);
  captureBytes_.clear();
  hasCaptureBytes_ = false;
  return true;
}

}  // namespace platform::sim
