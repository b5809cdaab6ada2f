#pragma once

#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include <nlohmann/json.hpp>

// Receives every engine event, in order, on the engine's event thread.
using EventSink = std::function<void(const nlohmann::json&)>;

// The engine's outgoing event queue and the thread that delivers it to the sink.
// Any thread may emit. The audio threads use the dedicated Emit* calls, which
// store a small record in preallocated slots instead of building JSON, so a
// render period that raises an event still allocates nothing; the event thread
// turns those records into JSON objects when it delivers them.
class EventQueue {
 public:
  EventQueue();
  ~EventQueue();
  EventQueue(const EventQueue&) = delete;
  EventQueue& operator=(const EventQueue&) = delete;

  void SetSink(EventSink sink);

  // Payload is an object or null; "event" is set to the name.
  void Emit(const std::string& name, nlohmann::json payload);

  // Real-time safe forms of the render path's events.
  void EmitPlaying();
  void EmitUnderrun(std::uint64_t count, std::uint64_t atMs);
  void EmitBufferingResync();

  // Start sets running and launches the thread; Stop clears running, lets the
  // thread deliver what is queued, and joins it.
  void Start();
  void Stop();

 private:
  enum class Kind : std::uint8_t { Json, Playing, Underrun, BufferingResync };
  struct Record {
    Kind kind = Kind::Json;
    std::uint64_t count = 0;
    std::uint64_t atMs = 0;
    nlohmann::json body;
  };

  void Push(Record&& record);
  void Run();
  static nlohmann::json ToJson(Record& record);

  std::mutex mutex_;
  std::condition_variable cv_;
  std::vector<Record> slots_;  // ring storage; grows only when full
  std::size_t head_ = 0;
  std::size_t count_ = 0;
  bool running_ = false;

  std::mutex sinkMutex_;
  EventSink sink_;

  std::thread thread_;
};
