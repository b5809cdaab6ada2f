#include "engine/EventQueue.h"

#include <exception>
#include <utility>

#include "base/Log.h"
#include "base/ThreadName.h"

namespace {
// Enough for far more events than a healthy sink ever lags behind.
constexpr std::size_t kInitialSlots = 256;
}  // namespace

EventQueue::EventQueue() : slots_(kInitialSlots) {}

EventQueue::~EventQueue() { Stop(); }

void EventQueue::SetSink(EventSink sink) {
  std::lock_guard<std::mutex> lock(sinkMutex_);
  sink_ = std::move(sink);
}

void EventQueue::Emit(const std::string& name, nlohmann::json payload) {
  if (!payload.is_object()) payload = nlohmann::json::object();
  payload["event"] = name;
  Record record;
  record.kind = Kind::Json;
  record.body = std::move(payload);
  Push(std::move(record));
}

void EventQueue::EmitPlaying() {
  Record record;
  record.kind = Kind::Playing;
  Push(std::move(record));
}

void EventQueue::EmitUnderrun(std::uint64_t count, std::uint64_t atMs) {
  Record record;
  record.kind = Kind::Underrun;
  record.count = count;
  record.atMs = atMs;
  Push(std::move(record));
}

void EventQueue::EmitBufferingResync() {
  Record record;
  record.kind = Kind::BufferingResync;
  Push(std::move(record));
}

void EventQueue::Push(Record&& record) {
  {
    std::lock_guard<std::mutex> lock(mutex_);
    if (count_ == slots_.size()) {
      // Only reached when the sink has fallen hundreds of events behind.
      std::vector<Record> grown(slots_.size() * 2);
      for (std::size_t i = 0; i < count_; ++i) grown[i] = std::move(slots_[(head_ + i) % slots_.size()]);
      slots_ = std::move(grown);
      head_ = 0;
    }
    slots_[(head_ + count_) % slots_.size()] = std::move(record);
    ++count_;
  }
  cv_.notify_one();
}

void EventQueue::Start() {
  {
    std::lock_guard<std::mutex> lock(mutex_);
    running_ = true;
  }
  thread_ = std::thread([this] { Run(); });
}

void EventQueue::Stop() {
  {
    std::lock_guard<std::mutex> lock(mutex_);
    running_ = false;
  }
  cv_.notify_all();
  if (thread_.joinable()) thread_.join();
}

nlohmann::json EventQueue::ToJson(Record& record) {
  switch (record.kind) {
    case Kind::Playing:
      return nlohmann::json{{"event", "playing"}};
    case Kind::Underrun:
      return nlohmann::json{{"event", "underrun"}, {"count", record.count}, {"atMs", record.atMs}};
    case Kind::BufferingResync:
      return nlohmann::json{{"event", "buffering"}, {"reason", "underrun_resync"}};
    case Kind::Json:
      break;
  }
  return std::move(record.body);
}

void EventQueue::Run() {
  SetCurrentThreadName("engine-events");
  std::vector<Record> batch;
  for (;;) {
    batch.clear();
    {
      std::unique_lock<std::mutex> lock(mutex_);
      cv_.wait(lock, [this] { return count_ > 0 || !running_; });
      if (count_ == 0) break;  // stopped and drained
      for (std::size_t i = 0; i < count_; ++i) batch.push_back(std::move(slots_[(head_ + i) % slots_.size()]));
      head_ = 0;
      count_ = 0;
    }
    EventSink sink;
    {
      std::lock_guard<std::mutex> lock(sinkMutex_);
      sink = sink_;
    }
    for (Record& record : batch) {
      nlohmann::json event = ToJson(record);
      if (!sink) continue;
      try {
        sink(event);
      } catch (const std::exception& e) {
        Log(LogLevel::Error, std::string("AudioEngine: event sink failed: ") + e.what());
      }
    }
  }
}
