/*
 * Opens a PulseAudio context on a loop thread of its own and turns the library's asynchronous
 * calls into blocking ones with a time limit. The calling thread takes the loop lock, starts a
 * request and sleeps in WaitFor, which gives the lock up while it sleeps; callbacks on the loop
 * thread store their answer and call Signal, so that the waiter tests its condition again.
 * EnsureConnected discards a context that is no longer ready and builds a new one, so the same
 * object serves again after a loss. Requests on the context must come after it has succeeded,
 * under a Lock.
 */
#include "backends/pulse/PulseConnection.h"

#include <pulse/error.h>
#include <pulse/introspect.h>
#include <pulse/mainloop-api.h>
#include <pulse/timeval.h>

#include "base/Log.h"

namespace {

// Fires once at a deadline and wakes the waiter; freed when the wait ends.
class DeadlineTimer {
 public:
  // Creating and freeing the event both touch the loop's data, so this object must live and die
  // with the loop lock held, as it does inside WaitFor.
  DeadlineTimer(pa_threaded_mainloop* loop, std::chrono::milliseconds timeout)
      : loop_(loop), api_(pa_threaded_mainloop_get_api(loop)) {
    timeval when{};
    pa_gettimeofday(&when);
    pa_timeval_add(&when, static_cast<pa_usec_t>(timeout.count()) * PA_USEC_PER_MSEC);
    event_ = api_->time_new(api_, &when, &DeadlineTimer::OnTime, this);
  }
  ~DeadlineTimer() {
    if (event_ != nullptr) api_->time_free(event_);
  }
  DeadlineTimer(const DeadlineTimer&) = delete;
  DeadlineTimer& operator=(const DeadlineTimer&) = delete;
  bool Expired() const { return expired_; }

 private:
  static void OnTime(pa_mainloop_api*, pa_time_event*, const timeval*, void* self) {
    auto* timer = static_cast<DeadlineTimer*>(self);
    // Set before the signal, because the signal alone does not tell the waiter why it was woken.
    timer->expired_ = true;
    pa_threaded_mainloop_signal(timer->loop_, 0);
  }

  pa_threaded_mainloop* loop_;
  pa_mainloop_api* api_;
  pa_time_event* event_ = nullptr;
  bool expired_ = false;
};

bool IsGood(pa_context* context) { return context != nullptr && PA_CONTEXT_IS_GOOD(pa_context_get_state(context)); }

}  // namespace

PulseConnection::Lock::Lock(PulseConnection& connection) : loop_(connection.loop_) { pa_threaded_mainloop_lock(loop_); }

PulseConnection::Lock::~Lock() { pa_threaded_mainloop_unlock(loop_); }

// If the loop cannot be created or started, loop_ stays null: EnsureConnected reports that, the
// destructor returns early, and no Lock may be taken.
PulseConnection::PulseConnection(Events events) : events_(std::move(events)) {
  loop_ = pa_threaded_mainloop_new();
  if (loop_ == nullptr) return;
  pa_threaded_mainloop_set_name(loop_, "pulse-loop");
  if (pa_threaded_mainloop_start(loop_) < 0) {
    pa_threaded_mainloop_free(loop_);
    loop_ = nullptr;
  }
}

PulseConnection::~PulseConnection() {
  if (loop_ == nullptr) return;
  {
    Lock lock(*this);
    DropContext();
  }
  // The lock is released before this because stopping joins the loop thread, which needs the lock
  // to finish its turn.
  pa_threaded_mainloop_stop(loop_);
  pa_threaded_mainloop_free(loop_);
}

void PulseConnection::DropContext() {
  if (context_ == nullptr) return;
  // The callbacks come off before the disconnect, otherwise our own disconnect would arrive in
  // OnContextState as a loss and call onLost.
  pa_context_set_state_callback(context_, nullptr, nullptr);
  pa_context_set_subscribe_callback(context_, nullptr, nullptr);
  pa_context_disconnect(context_);
  pa_context_unref(context_);
  context_ = nullptr;
  wasReady_ = false;
}

bool PulseConnection::Ready() const {
  return context_ != nullptr && pa_context_get_state(context_) == PA_CONTEXT_READY;
}

void PulseConnection::Signal() { pa_threaded_mainloop_signal(loop_, 0); }

bool PulseConnection::EnsureConnected(std::string* error, std::chrono::milliseconds timeout) {
  if (loop_ == nullptr) {
    *error = "the PulseAudio main loop could not be started";
    return false;
  }
  Lock lock(*this);
  if (Ready()) return true;
  DropContext();
  pa_mainloop_api* api = pa_threaded_mainloop_get_api(loop_);
  context_ = pa_context_new(api, "Tarvio Bridge");
  if (context_ == nullptr) {
    *error = "pa_context_new failed";
    return false;
  }
  pa_context_set_state_callback(context_, &PulseConnection::OnContextState, this);
  if (pa_context_connect(context_, nullptr, PA_CONTEXT_NOAUTOSPAWN, nullptr) < 0) {
    *error = std::string("cannot reach the sound server: ") + pa_strerror(pa_context_errno(context_));
    DropContext();
    return false;
  }
  // The condition also ends on a failed context, so a refused connection returns at once rather
  // than after the whole timeout.
  WaitFor([this] { return !IsGood(context_) || Ready(); }, timeout);
  if (!Ready()) {
    const int code = pa_context_errno(context_);
    *error = std::string("cannot reach the sound server: ") +
             (code != 0 ? pa_strerror(code) : "no answer within " + std::to_string(timeout.count()) + " ms");
    DropContext();
    return false;
  }
  // From here on a failure counts as a loss and is told through onLost; until here it was told
  // through error.
  wasReady_ = true;

  struct Info {
    PulseConnection* self;
    std::string text;
  } info{this, {}};
  // The lambda writes into info on this stack frame, which holds because Complete waits for the
  // operation or cancels it. A failed query leaves the description empty and does not fail the
  // connection.
  Complete(pa_context_get_server_info(
      context_,
      [](pa_context*, const pa_server_info* server, void* data) {
        auto* out = static_cast<Info*>(data);
        if (server != nullptr) {
          out->text = std::string(server->server_name ? server->server_name : "?") + " " +
                      (server->server_version ? server->server_version : "?");
        }
        out->self->Signal();
      },
      &info));
  serverDescription_ = info.text;

  pa_context_set_subscribe_callback(context_, &PulseConnection::OnSubscription, this);
  const auto mask = static_cast<pa_subscription_mask_t>(PA_SUBSCRIPTION_MASK_SINK | PA_SUBSCRIPTION_MASK_SOURCE |
                                                        PA_SUBSCRIPTION_MASK_SERVER);
  auto signal = [](pa_context*, int, void* self) { static_cast<PulseConnection*>(self)->Signal(); };
  if (!Complete(pa_context_subscribe(context_, mask, signal, this))) {
    Log(LogLevel::Warn, "PulseBackend: device change subscription failed; device changes will not be followed");
  }
  return true;
}

bool PulseConnection::WaitFor(const std::function<bool()>& done, std::chrono::milliseconds timeout) {
  if (done()) return true;
  DeadlineTimer timer(loop_, timeout);
  while (!done()) {
    // The condition is tested once more on the way out, since the answer may have arrived together
    // with the deadline.
    if (timer.Expired() || (context_ != nullptr && !IsGood(context_))) return done();
    // Sleeping releases the loop lock so that callbacks can run. A wake-up proves nothing by
    // itself, hence the loop.
    pa_threaded_mainloop_wait(loop_);
  }
  return true;
}

bool PulseConnection::Complete(pa_operation* operation, std::chrono::milliseconds timeout) {
  if (operation == nullptr) return false;
  // Whatever the operation's own callback does, its end wakes the waiter.
  pa_operation_set_state_callback(
      operation, [](pa_operation*, void* self) { static_cast<PulseConnection*>(self)->Signal(); }, this);
  const bool finished =
      WaitFor([operation] { return pa_operation_get_state(operation) != PA_OPERATION_RUNNING; }, timeout);
  const bool done = finished && pa_operation_get_state(operation) == PA_OPERATION_DONE;
  // Cancelling keeps a late answer from reaching a callback whose data has already left the
  // caller's stack.
  if (!finished) pa_operation_cancel(operation);
  pa_operation_unref(operation);
  return done;
}

void PulseConnection::OnContextState(pa_context* context, void* self) {
  auto* connection = static_cast<PulseConnection*>(self);
  const pa_context_state_t state = pa_context_get_state(context);
  if ((state == PA_CONTEXT_FAILED || state == PA_CONTEXT_TERMINATED) && connection->wasReady_) {
    connection->wasReady_ = false;
    if (connection->events_.onLost) connection->events_.onLost();
  }
  connection->Signal();
}

void PulseConnection::OnSubscription(pa_context*, pa_subscription_event_type_t type, std::uint32_t index, void* self) {
  auto* connection = static_cast<PulseConnection*>(self);
  if (connection->events_.onSubscription) connection->events_.onSubscription(type, index);
}
