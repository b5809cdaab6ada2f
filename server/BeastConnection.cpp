#include "server/BeastConnection.h"

#include <algorithm>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstring>
#include <deque>
#include <mutex>
#include <optional>

#include <boost/asio/compose.hpp>
#include <boost/asio/post.hpp>
#include <boost/beast/core/buffers_to_string.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/websocket.hpp>

#include "base/Log.h"
#include "server/FrameHeaderGuard.h"

namespace net = boost::asio;
namespace beast = boost::beast;
namespace http = beast::http;
namespace websocket = beast::websocket;
using tcp = net::ip::tcp;

namespace tarvio_ws {

// The socket as the WebSocket layer reads it: every byte passes the frame header guard
// first. Bytes that arrived with the HTTP request are served before the socket's.
template <class Next>
class GuardedSocket {
 public:
  using executor_type = typename Next::executor_type;
  using next_layer_type = Next;

  GuardedSocket(Next next, const std::string& leftover) : next_(std::move(next)), buffer_(kBufferBytes) {
    if (leftover.size() > buffer_.size()) buffer_.resize(leftover.size());
    std::memcpy(buffer_.data(), leftover.data(), leftover.size());
    Received(leftover.size());
  }

  executor_type get_executor() noexcept { return next_.get_executor(); }
  Next& next_layer() noexcept { return next_; }
  bool Faulted() const { return guard_.Faulted(); }
  const Next& next_layer() const noexcept { return next_; }

  template <class MutableBuffers, class Handler>
  auto async_read_some(const MutableBuffers& buffers, Handler&& handler) {
    return net::async_compose<Handler, void(beast::error_code, std::size_t)>(ReadOp<MutableBuffers>{this, buffers},
                                                                             handler, next_);
  }

  template <class ConstBuffers, class Handler>
  auto async_write_some(const ConstBuffers& buffers, Handler&& handler) {
    return next_.async_write_some(buffers, std::forward<Handler>(handler));
  }

 private:
  static constexpr std::size_t kBufferBytes = 16 * 1024;

  template <class MutableBuffers>
  struct ReadOp {
    GuardedSocket* socket;
    MutableBuffers buffers;
    bool started = false;

    template <class Self>
    void operator()(Self& self, beast::error_code ec = {}, std::size_t n = 0) {
      if (!started) {
        started = true;
        if (socket->Ready() || net::buffer_size(buffers) == 0) {
          // Completing from inside the initiating call is not allowed.
          net::post(socket->get_executor(), std::move(self));
          return;
        }
        socket->ReadMore(std::move(self));
        return;
      }
      if (n > 0) socket->Received(n);
      if (socket->Ready() || net::buffer_size(buffers) == 0) {
        self.complete({}, socket->Deliver(buffers));
        return;
      }
      if (ec) {
        self.complete(ec, 0);
        return;
      }
      socket->ReadMore(std::move(self));  // only part of a frame header so far
    }
  };

  bool Ready() const { return admitted_ > begin_; }

  template <class Self>
  void ReadMore(Self&& self) {
    // Nothing admitted is left, so what remains is at most a partial header.
    std::memmove(buffer_.data(), buffer_.data() + begin_, end_ - begin_);
    end_ -= begin_;
    admitted_ -= begin_;
    begin_ = 0;
    if (buffer_.size() < kBufferBytes) buffer_.resize(kBufferBytes);
    next_.async_read_some(net::buffer(buffer_.data() + end_, buffer_.size() - end_), std::forward<Self>(self));
  }

  void Received(std::size_t n) {
    end_ += n;
    admitted_ += guard_.Admit(buffer_.data() + admitted_, end_ - admitted_);
  }

  template <class MutableBuffers>
  std::size_t Deliver(const MutableBuffers& buffers) {
    const std::size_t n = net::buffer_copy(buffers, net::buffer(buffer_.data() + begin_, admitted_ - begin_));
    begin_ += n;
    return n;
  }

  Next next_;
  FrameHeaderGuard guard_;
  std::vector<std::uint8_t> buffer_;
  std::size_t begin_ = 0;     // next byte to hand out
  std::size_t admitted_ = 0;  // end of the bytes the guard has passed
  std::size_t end_ = 0;       // end of the bytes read
};

// The WebSocket layer closes a connection through these, found by argument lookup.
template <class Next>
void teardown(beast::role_type role, GuardedSocket<Next>& socket, beast::error_code& ec) {
  using websocket::teardown;
  teardown(role, socket.next_layer(), ec);
}

template <class Next, class TeardownHandler>
void async_teardown(beast::role_type role, GuardedSocket<Next>& socket, TeardownHandler&& handler) {
  using websocket::async_teardown;
  async_teardown(role, socket.next_layer(), std::forward<TeardownHandler>(handler));
}

}  // namespace tarvio_ws

namespace {

constexpr std::size_t kMaxMessageBytes = 16 * 1024 * 1024;
// Captured audio waiting for a peer that is not reading: about a third of a second of
// 48 kHz stereo in 4096-byte messages. Older audio is worth less than newer.
constexpr std::size_t kCaptureQueueDepth = 32;
// A control peer this far behind, or not draining at all for this long, is gone.
constexpr std::size_t kMaxQueuedTextBytes = 4 * 1024 * 1024;
constexpr auto kMaxDrainStall = std::chrono::seconds(10);

class BeastConnection;
// The connection whose message is being handled on this thread's strand right now, if any.
thread_local const BeastConnection* tHandlingNow = nullptr;

class BeastConnection final : public WsConnection,
                              public Closable,
                              public std::enable_shared_from_this<BeastConnection> {
 public:
  BeastConnection(tcp::socket socket, WsConnectionSetup setup, WsConnectionShared shared)
      : executor_(socket.get_executor()),
        ws_(std::move(socket), setup.leftover),
        setup_(std::move(setup)),
        shared_(std::move(shared)) {
    setup_.leftover.clear();
  }

  // The place under the connection limit was taken for this connection by the listener.
  ~BeastConnection() override { shared_.tracker->ReleaseConnection(); }

  void Start(http::request<http::string_body> request, ChannelFactory makeChannel) {
    makeChannel_ = std::move(makeChannel);
    trackId_ = shared_.tracker->Add(shared_from_this());
    ws_.read_message_max(kMaxMessageBytes);
    auto fields = setup_.upgradeFields;
    ws_.set_option(websocket::stream_base::decorator([fields](websocket::response_type& res) {
      for (const auto& [name, value] : fields) res.set(name, value);
    }));
    request_ = std::move(request);
    ws_.async_accept(request_, [self = shared_from_this()](beast::error_code ec) { self->OnAccept(ec); });
  }

  void SendText(std::shared_ptr<const std::string> text) override { Enqueue(Outgoing{std::move(text), true, false}); }

  void SendCapture(const std::uint8_t* data, std::size_t size) override {
    auto bytes = std::make_shared<const std::string>(reinterpret_cast<const char*>(data), size);
    Enqueue(Outgoing{std::move(bytes), false, true});
  }

  void Close() override {
    MarkEnded();
    net::post(executor_, [self = shared_from_this()] { self->CloseNow(); });
  }

  std::uint64_t DroppedCaptureMessages() const override { return droppedCapture_.load(); }

 private:
  struct Inbound {
    std::string payload;
    bool text = false;
  };

  struct Outgoing {
    std::shared_ptr<const std::string> data;
    bool text = false;
    bool capture = false;
  };

  void OnAccept(beast::error_code ec) {
    request_ = {};
    if (ec) {
      Log(LogLevel::Warn, "WsServer: handshake upgrade failed: " + ec.message());
      CloseNow();
      shared_.tracker->Remove(trackId_);
      return;
    }
    {
      std::lock_guard<std::mutex> lock(inboxMutex_);
      if (!ended_) {
        // The channel is made and opened by the first step on a worker; reading starts
        // after that, so the greeting goes out before anything the page sends is handled.
        running_ = true;
        accepted_ = true;
      }
    }
    if (!accepted_ || !PostStep()) {
      CloseNow();
      shared_.tracker->Remove(trackId_);
    }
  }

  bool PostStep() {
    try {
      return shared_.workers->Post([self = shared_from_this()] { self->Step(); });
    } catch (const std::exception& e) {
      Log(LogLevel::Warn, std::string("WsServer: closing connection (session=") + setup_.session +
                              "): could not queue its work: " + e.what());
      return false;
    }
  }

  // One step of the channel on a worker: open it, handle one message, or close it. A step
  // queues the next one itself, so a connection's steps never overlap and other
  // connections get their turn in between.
  void Step() {
    if (!opened_) {
      opened_ = true;
      OpenChannel();
    } else if (std::optional<Inbound> message = TakeMessage()) {
      try {
        channel_->OnMessage(message->payload, message->text);
      } catch (const std::exception& e) {
        Log(LogLevel::Warn, "WsServer: channel failed (session=" + setup_.session + "): " + e.what());
        Close();
      }
    }
    bool closeNow = false;
    {
      std::unique_lock<std::mutex> lock(inboxMutex_);
      if (shared_.tracker->Stopping()) DropInboxLocked();  // nothing queued reaches the engine now
      ResumeReadingLocked();
      if (!inbox_.empty()) {
        lock.unlock();
        if (!PostStep()) Close();
        return;
      }
      if (ended_) {
        closeNow = !closed_channel_;
        closed_channel_ = true;
      } else {
        running_ = false;
      }
    }
    if (closeNow) CloseChannel();
  }

  void OpenChannel() {
    if (shared_.tracker->Stopping()) {
      Close();
      return;
    }
    try {
      channel_ = makeChannel_(shared_from_this());
      makeChannel_ = nullptr;
      channel_->OnOpen();
    } catch (const std::exception& e) {
      // A channel that could not be made or opened refuses only this connection.
      Log(LogLevel::Warn, "WsServer: channel open failed (session=" + setup_.session + "): " + e.what());
      Close();
      return;
    }
    std::lock_guard<std::mutex> lock(inboxMutex_);
    channelOpen_ = true;
    readPaused_ = true;  // resumed when this step finds nothing queued
  }

  void CloseChannel() {
    if (channel_ && channelOpen_) {
      try {
        channel_->OnClose();
      } catch (const std::exception& e) {
        Log(LogLevel::Warn, "WsServer: channel close failed (session=" + setup_.session + "): " + e.what());
      }
    }
    channel_.reset();
    shared_.tracker->Remove(trackId_);
  }

  std::optional<Inbound> TakeMessage() {
    std::lock_guard<std::mutex> lock(inboxMutex_);
    if (inbox_.empty() || shared_.tracker->Stopping()) return std::nullopt;
    Inbound message = std::move(inbox_.front());
    inbox_.pop_front();
    inboxBytes_ -= message.payload.size();
    return message;
  }

  // Inbox lock held.
  void DropInboxLocked() {
    inbox_.clear();
    inboxBytes_ = 0;
  }

  // Inbox lock held: reading goes on once the inbox has room again.
  void ResumeReadingLocked() {
    if (readPaused_ && !InboxFullLocked() && !ended_) {
      readPaused_ = false;
      net::post(executor_, [self = shared_from_this()] { self->StartRead(); });
    }
  }

  void StartRead() {
    if (Ended()) return;
    ws_.async_read(readBuffer_, [self = shared_from_this()](beast::error_code ec, std::size_t) { self->OnRead(ec); });
  }

  // On the strand. A message that needs no waiting is handled right here when nothing of
  // this connection is queued or running (so replies stay in order); any other goes to
  // the inbox and a worker. Reading runs ahead of the worker by a bounded inbox, so a
  // worker that stays busy (a full playback buffer, a slow engine command) fills the
  // inbox and then holds the peer back through TCP.
  void OnRead(beast::error_code ec) {
    if (ec) {
      LogReadFailure(ec);
      MarkEnded();
      CloseNow();
      return;
    }
    std::string payload = beast::buffers_to_string(readBuffer_.data());
    const bool isText = ws_.got_text();
    readBuffer_.clear();
    if (readBuffer_.capacity() > 64 * 1024) readBuffer_.shrink_to_fit();  // one huge message must not pin memory

    bool inlineTurn = false;
    {
      std::lock_guard<std::mutex> lock(inboxMutex_);
      if (ended_ || shared_.tracker->Stopping()) return;
      inlineTurn = !running_ && inbox_.empty() && channelOpen_;
      if (inlineTurn) running_ = true;  // the channel is this strand's until it hands back
    }
    bool handled = false;
    if (inlineTurn) {
      try {
        tHandlingNow = this;
        handled = channel_->HandleNow(payload, isText);
        tHandlingNow = nullptr;
      } catch (const std::exception& e) {
        tHandlingNow = nullptr;
        Log(LogLevel::Warn, "WsServer: channel failed (session=" + setup_.session + "): " + e.what());
        MarkEnded();
        CloseNow();
        handled = true;
      }
    }
    bool post = false;
    bool readOn = false;
    {
      std::lock_guard<std::mutex> lock(inboxMutex_);
      if (!handled) {
        inboxBytes_ += payload.size();
        inbox_.push_back(Inbound{std::move(payload), isText});
      }
      if (inlineTurn) running_ = false;
      if (!running_ && (!inbox_.empty() || ended_)) {
        running_ = true;
        post = true;
      }
      readPaused_ = InboxFullLocked();
      readOn = !readPaused_ && !ended_;
    }
    if (post && !PostStep()) {
      MarkEnded();
      CloseNow();
      return;
    }
    if (readOn) StartRead();
  }

  // Inbox lock held. Counted in messages and bytes, so neither many small messages nor
  // a few large ones queue up without bound.
  bool InboxFullLocked() const { return inbox_.size() >= kInboxMessages || inboxBytes_ >= kInboxBytes; }

  void LogReadFailure(const beast::error_code& ec) {
    const std::string who = "WsServer: closing connection (session=" + setup_.session + "): ";
    if (ws_.next_layer().Faulted()) {
      Log(LogLevel::Warn, who + "frame length with its top bit set (1002)");
    } else if (ec == websocket::error::message_too_big) {
      Log(LogLevel::Warn, who + "message exceeds 16 MiB (1009)");
    } else if (ec == websocket::error::bad_frame_payload) {
      Log(LogLevel::Warn, who + "invalid UTF-8 in a text message (1007)");
    } else if (ec == websocket::condition::protocol_violation) {
      Log(LogLevel::Warn, who + "protocol error: " + ec.message() + " (1002)");
    }
  }

  void Enqueue(Outgoing item) {
    if (Ended()) return;
    // A reply made on this connection's strand (a message handled at once) is queued
    // without another trip through the scheduler, unless sends posted earlier (the reply
    // of the step before, made on a worker) are still on their way: it must not pass them.
    if (tHandlingNow == this && postedSends_.load() == 0) {
      EnqueueOnStrand(std::move(item));
      return;
    }
    postedSends_.fetch_add(1);
    net::post(executor_, [self = shared_from_this(), item = std::move(item)]() mutable {
      self->postedSends_.fetch_sub(1);
      self->EnqueueOnStrand(std::move(item));
    });
  }

  void EnqueueOnStrand(Outgoing item) {
    if (closed_) return;
    const auto now = std::chrono::steady_clock::now();
    if (item.capture) {
      if (queuedCapture_ >= kCaptureQueueDepth) DropOldestCapture();
      ++queuedCapture_;
    } else {
      queuedTextBytes_ += item.data->size();
      if (queuedTextBytes_ > kMaxQueuedTextBytes || (writing_ && now - writeStarted_ > kMaxDrainStall)) {
        Log(LogLevel::Warn, "WsServer: closing connection (session=" + setup_.session +
                                "): the peer stopped reading (" + std::to_string(queuedTextBytes_) + " bytes queued)");
        MarkEnded();
        CloseNow();
        return;
      }
    }
    queue_.push_back(std::move(item));
    if (!writing_) WriteNext();
  }

  void DropOldestCapture() {
    // The message being written (the front, while writing) must stay.
    auto it =
        std::find_if(queue_.begin() + (writing_ ? 1 : 0), queue_.end(), [](const Outgoing& o) { return o.capture; });
    if (it == queue_.end()) return;
    queue_.erase(it);
    --queuedCapture_;
    droppedCapture_.fetch_add(1);
    if (!dropping_) {
      dropping_ = true;
      Log(LogLevel::Warn,
          "WsServer: audio connection is not reading; dropping captured audio (session=" + setup_.session + ")");
    }
  }

  void WriteNext() {
    if (queue_.empty() || closed_) return;
    writing_ = true;
    writeStarted_ = std::chrono::steady_clock::now();
    const Outgoing& front = queue_.front();
    ws_.text(front.text);
    ws_.async_write(net::buffer(*front.data),
                    [self = shared_from_this()](beast::error_code ec, std::size_t) { self->OnWrite(ec); });
  }

  void OnWrite(beast::error_code ec) {
    writing_ = false;
    if (!queue_.empty()) {
      const Outgoing& done = queue_.front();
      if (done.capture) {
        --queuedCapture_;
      } else {
        queuedTextBytes_ -= done.data->size();
      }
      queue_.pop_front();
    }
    if (ec) {
      MarkEnded();
      CloseNow();
      return;
    }
    if (queue_.empty() && dropping_) {
      dropping_ = false;
      Log(LogLevel::Info, "WsServer: audio connection caught up after dropping " +
                              std::to_string(droppedCapture_.load()) + " captured messages (session=" + setup_.session +
                              ")");
    }
    WriteNext();
  }

  // On the strand: the socket goes, and with it every pending operation.
  void CloseNow() {
    if (closed_) return;
    closed_ = true;
    // A write in flight still refers to its message until it completes as aborted.
    queue_.erase(queue_.begin() + (writing_ && !queue_.empty() ? 1 : 0), queue_.end());
    beast::error_code ignored;
    auto& socket = beast::get_lowest_layer(ws_);
    socket.shutdown(tcp::socket::shutdown_both, ignored);
    socket.close(ignored);
  }

  // The connection is over: what is queued is dropped once the server stops, and the
  // channel's close runs as its last step.
  void MarkEnded() {
    bool post = false;
    {
      std::lock_guard<std::mutex> lock(inboxMutex_);
      if (ended_) return;
      ended_ = true;
      if (accepted_ && !running_) {
        running_ = true;
        post = true;
      }
    }
    if (post && !PostStep()) {
      // No worker will ever run it (the server is gone): the channel cannot be closed
      // through one, so only the registration goes.
      shared_.tracker->Remove(trackId_);
    }
  }

  bool Ended() {
    std::lock_guard<std::mutex> lock(inboxMutex_);
    return ended_;
  }

  // The connection's strand, kept aside so other threads never touch the stream to post.
  tcp::socket::executor_type executor_;
  websocket::stream<tarvio_ws::GuardedSocket<tcp::socket>> ws_;
  WsConnectionSetup setup_;
  WsConnectionShared shared_;
  std::uint64_t trackId_ = 0;
  ChannelFactory makeChannel_;
  http::request<http::string_body> request_;

  // Strand only.
  beast::flat_buffer readBuffer_;
  std::deque<Outgoing> queue_;
  std::size_t queuedTextBytes_ = 0;
  std::size_t queuedCapture_ = 0;
  bool writing_ = false;
  bool closed_ = false;
  bool dropping_ = false;
  std::chrono::steady_clock::time_point writeStarted_;
  std::atomic<std::uint64_t> droppedCapture_{0};
  std::atomic<std::uint64_t> postedSends_{0};  // sends posted to the strand and not yet queued

  // Whoever holds the turn (running_): the worker step in flight, or the strand handling
  // a message at once. Handed over under the inbox lock.
  std::unique_ptr<ChannelHandler> channel_;
  bool opened_ = false;          // the first step ran
  bool closed_channel_ = false;  // the last step ran

  // Between the strand and the workers: messages read and not yet handled. Reading pauses
  // while the inbox is full; the worker resumes it.
  static constexpr std::size_t kInboxMessages = 64;
  static constexpr std::size_t kInboxBytes = 1024 * 1024;
  std::mutex inboxMutex_;
  std::deque<Inbound> inbox_;
  std::size_t inboxBytes_ = 0;
  bool readPaused_ = false;
  bool ended_ = false;
  bool accepted_ = false;     // the upgrade succeeded and the first step was queued
  bool running_ = false;      // a step is queued or running, or the strand holds the turn
  bool channelOpen_ = false;  // OnOpen succeeded: messages may be handled
};

}  // namespace

void StartWsConnection(tcp::socket socket, http::request<http::string_body> request, WsConnectionSetup setup,
                       ChannelFactory makeChannel, WsConnectionShared shared) {
  auto connection = std::make_shared<BeastConnection>(std::move(socket), std::move(setup), std::move(shared));
  connection->Start(std::move(request), std::move(makeChannel));
}
