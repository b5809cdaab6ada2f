#include "server/WsListener.h"

#include <chrono>
#include <condition_variable>
#include <mutex>
#include <optional>
#include <thread>
#include <utility>
#include <vector>

#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/address_v4.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/strand.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/http.hpp>

#include "base/Log.h"
#include "base/ThreadName.h"
#include "server/BeastConnection.h"
#include "server/ConnectionTracker.h"
#include "server/HandshakeFieldsOf.h"
#include "server/HandshakePolicy.h"
#include "server/WorkerPool.h"

namespace net = boost::asio;
namespace beast = boost::beast;
namespace http = beast::http;
using tcp = net::ip::tcp;

namespace {

// Stop gives pending socket work this long to finish before the I/O threads are stopped.
constexpr auto kIoDrainTime = std::chrono::milliseconds(1000);
// Socket I/O and the messages that need no waiting run here; each connection is a strand.
constexpr int kIoThreads = 2;
// Handed to the I/O context as its concurrency hint. Both threads run it, and every queue
// stays locked; what the hint changes is that the work a handler starts (a write's
// completion, a post to another strand) stays on the thread that ran the handler instead
// of waking the other one, and a thread that takes events from the socket set does not
// wake the other to wait on the sockets meanwhile. Without it every message cost the
// other I/O thread two or three wake-ups that carried nothing. The second thread still
// runs what other threads post (replies, events, captured audio) while the first waits.
// Windows' completion port has no such hand-over between its threads, and there the hint
// would cap how many of them run at once, so it stays the thread count.
#ifdef _WIN32
constexpr int kIoConcurrencyHint = kIoThreads;
#else
constexpr int kIoConcurrencyHint = 1;
#endif
// Channel steps that may wait (engine commands, playback back-pressure) run here.
constexpr std::size_t kWorkerThreads = 4;
// Upgraded connections at once; a page needs three, so this is far beyond any real use.
constexpr std::size_t kMaxConnections = 512;
// A connection that has not sent its whole request by then is closed.
constexpr auto kHandshakeTimeLimit = std::chrono::seconds(10);
constexpr const char* kHandshakeTimeText = "no complete request within 10 s";
// Request header limit, and what an upgrade request may carry as a body (read, dropped).
constexpr std::uint32_t kMaxHeaderBytes = 8 * 1024;
constexpr std::uint64_t kMaxBodyBytes = 4 * 1024;
// After a failed accept (out of descriptors, buffers or memory) the next try waits this long.
constexpr auto kAcceptRetryDelay = std::chrono::milliseconds(100);

void ThrowIfFailed(const boost::system::error_code& ec, const char* step) {
  if (ec) throw boost::system::system_error(ec, step);
}

// One accepted socket until its HTTP request is answered or handed to the WebSocket layer.
class HttpHandshake final : public Closable, public std::enable_shared_from_this<HttpHandshake> {
 public:
  HttpHandshake(tcp::socket socket, WsConnectionShared shared, const WsListener::ChannelMaker& makeChannel)
      : executor_(socket.get_executor()),
        socket_(std::move(socket)),
        timer_(executor_),
        shared_(std::move(shared)),
        makeChannel_(makeChannel),
        buffer_(kMaxHeaderBytes + kMaxBodyBytes) {
    parser_.header_limit(kMaxHeaderBytes);
    parser_.body_limit(kMaxBodyBytes);
  }

  void Start() {
    trackId_ = shared_.tracker->Add(shared_from_this());
    timer_.expires_after(kHandshakeTimeLimit);
    timer_.async_wait([self = shared_from_this()](beast::error_code ec) {
      if (ec || self->done_) return;
      self->timedOut_ = true;
      beast::error_code ignored;
      self->socket_.close(ignored);  // the pending read completes with an error
    });
    http::async_read(socket_, buffer_, parser_,
                     [self = shared_from_this()](beast::error_code ec, std::size_t) { self->OnRead(ec); });
  }

  // May race with the hand-over of the socket to the WebSocket layer, so it goes through
  // the executor kept aside and finds a moved-from (closed) socket then.
  void Close() override {
    net::post(executor_, [self = shared_from_this()] {
      self->closing_ = true;
      self->timer_.cancel();
      beast::error_code ignored;
      self->socket_.shutdown(tcp::socket::shutdown_both, ignored);
      self->socket_.close(ignored);
    });
  }

 private:
  void OnRead(beast::error_code ec) {
    done_ = true;
    timer_.cancel();
    if (ec) {
      if (timedOut_) {
        Log(LogLevel::Warn, std::string("WsServer: handshake read failed: ") + kHandshakeTimeText);
      } else if (!closing_) {
        Log(LogLevel::Warn, "WsServer: handshake read failed: " + ec.message());
      }
      Finish();
      return;
    }
    http::request<http::string_body> request = parser_.release();
    request.body().clear();  // an upgrade carries no body; what little came is dropped
    HandshakeDecision decision = DecideHandshake(HandshakeFieldsOf(request));
    if (decision.warning) Log(LogLevel::Warn, *decision.warning);

    if (decision.action == HandshakeDecision::Action::Respond) {
      Respond(static_cast<http::status>(decision.status), decision.useRequestVersion ? request.version() : 11,
              decision.fields, std::move(decision.body));
      return;
    }
    if (closing_) {
      Finish();
      return;
    }
    if (!shared_.tracker->TryReserveConnection()) {
      Respond(http::status::service_unavailable, 11, {{"Content-Type", "text/plain"}}, "Too many connections");
      return;
    }

    shared_.tracker->Remove(trackId_);
    WsConnectionSetup setup;
    setup.session = decision.session;
    setup.upgradeFields = std::move(decision.upgradeFields);
    const auto pending = buffer_.data();
    setup.leftover.assign(static_cast<const char*>(pending.data()), pending.size());
    auto makeChannel = makeChannel_;
    ChannelFactory factory = [makeChannel, path = decision.path,
                              session = decision.session](std::shared_ptr<WsConnection> connection) {
      return makeChannel(path, session, std::move(connection));
    };
    try {
      StartWsConnection(std::move(socket_), std::move(request), std::move(setup), std::move(factory), shared_);
    } catch (const std::exception& e) {
      // Out of memory for the connection: this one upgrade is refused, the server goes on.
      // A connection that was made gives its place back itself; one that never took the
      // socket was never made.
      Log(LogLevel::Warn, std::string("WsServer: websocket accept failed: ") + e.what());
      if (socket_.is_open()) {
        shared_.tracker->ReleaseConnection();
        Respond(http::status::service_unavailable, 11, {{"Content-Type", "text/plain"}}, "Too many connections");
      }
    }
  }

  void Respond(http::status status, unsigned version, const std::vector<std::pair<std::string, std::string>>& fields,
               std::string body) {
    response_.emplace(status, version);
    for (const auto& [name, value] : fields) response_->set(name, value);
    response_->body() = std::move(body);
    response_->prepare_payload();
    http::async_write(socket_, *response_,
                      [self = shared_from_this()](beast::error_code, std::size_t) { self->Finish(); });
  }

  void Finish() {
    beast::error_code ignored;
    socket_.shutdown(tcp::socket::shutdown_both, ignored);
    socket_.close(ignored);
    shared_.tracker->Remove(trackId_);
  }

  tcp::socket::executor_type executor_;
  tcp::socket socket_;
  net::steady_timer timer_;
  WsConnectionShared shared_;
  WsListener::ChannelMaker makeChannel_;
  std::uint64_t trackId_ = 0;
  beast::flat_buffer buffer_;
  http::request_parser<http::string_body> parser_;
  std::optional<http::response<http::string_body>> response_;
  // The connection's strand only.
  bool closing_ = false;
  bool timedOut_ = false;
  bool done_ = false;
};

}  // namespace

struct WsListener::Impl {
  explicit Impl(ChannelMaker maker)
      : io(kIoConcurrencyHint),
        acceptStrand(net::make_strand(io)),
        acceptor(acceptStrand),
        retryTimer(acceptStrand),
        makeChannel(std::move(maker)) {}

  // On the accept strand. Only Stop ends the loop: a failed accept (EMFILE, ENFILE,
  // ENOBUFS, ENOMEM: the process or the system ran out of something for a moment) is
  // tried again after a short pause, so a flood that exhausts descriptors cannot take the
  // listener offline once it is over.
  void Accept() {
    if (acceptorClosed) return;
    acceptor.async_accept(net::make_strand(io),
                          [this](beast::error_code ec, tcp::socket socket) { OnAccept(ec, std::move(socket)); });
  }

  void OnAccept(beast::error_code ec, tcp::socket socket) {
    if (acceptorClosed || ec == net::error::operation_aborted) return;
    if (ec == net::error::connection_aborted) {  // the peer gave up before we got to it
      Accept();
      return;
    }
    if (ec) {
      if (failedAccepts++ == 0) {
        Log(LogLevel::Warn, "WsServer: accept failed: " + ec.message() + "; trying again every " +
                                std::to_string(kAcceptRetryDelay.count()) + " ms");
      }
      retryTimer.expires_after(kAcceptRetryDelay);
      retryTimer.async_wait([this](beast::error_code waitEc) {
        if (!waitEc) Accept();
      });
      return;
    }
    if (failedAccepts > 0) {
      Log(LogLevel::Info, "WsServer: accepting again after " + std::to_string(failedAccepts) + " failed attempts");
      failedAccepts = 0;
    }
    beast::error_code ignored;
    socket.set_option(tcp::no_delay(true), ignored);
    try {
      std::make_shared<HttpHandshake>(std::move(socket), shared, makeChannel)->Start();
    } catch (const std::exception& e) {
      Log(LogLevel::Warn, std::string("WsServer: accept failed: ") + e.what());  // refuses only this connection
    }
    Accept();
  }

  void RunIo() {
    SetCurrentThreadName("ws-io");
    // A handler that throws (out of memory, say) costs only its own connection.
    for (;;) {
      try {
        io.run();
        break;
      } catch (const std::exception& e) {
        Log(LogLevel::Warn, std::string("WsServer: I/O handler failed: ") + e.what());
      }
    }
    std::lock_guard<std::mutex> lock(ioMutex);
    ++ioDone;
    ioDoneCv.notify_all();
  }

  net::io_context io;
  net::strand<net::io_context::executor_type> acceptStrand;
  tcp::acceptor acceptor;
  net::steady_timer retryTimer;
  ChannelMaker makeChannel;
  WsConnectionShared shared{std::make_shared<ConnectionTracker>(kMaxConnections), std::make_shared<WorkerPool>()};
  std::optional<net::executor_work_guard<net::io_context::executor_type>> work;
  std::vector<std::thread> ioThreads;
  std::mutex ioMutex;
  std::condition_variable ioDoneCv;
  std::size_t ioDone = 0;
  bool stopped = false;
  // The accept strand only.
  bool acceptorClosed = false;
  std::uint64_t failedAccepts = 0;
};

WsListener::WsListener(int port, ChannelMaker makeChannel) : impl_(std::make_unique<Impl>(std::move(makeChannel))) {
  const tcp::endpoint endpoint(net::ip::make_address_v4("127.0.0.1"), static_cast<unsigned short>(port));
  auto& acceptor = impl_->acceptor;
  boost::system::error_code ec;
  acceptor.open(endpoint.protocol(), ec);
  ThrowIfFailed(ec, "open");
  // On Linux a second listener on the same address and port is refused even with
  // SO_REUSEADDR; the option only lets a restart bind while old connections linger in
  // TIME_WAIT. That keeps the listener exclusive, as the Windows exclusive-use option does.
  acceptor.set_option(tcp::acceptor::reuse_address(true), ec);
  acceptor.bind(endpoint, ec);
  ThrowIfFailed(ec, "bind");
  acceptor.listen(net::socket_base::max_listen_connections, ec);
  ThrowIfFailed(ec, "listen");
}

WsListener::~WsListener() {
  Stop();
  JoinWorkers();
}

int WsListener::BoundPort() const {
  boost::system::error_code ec;
  return impl_->acceptor.local_endpoint(ec).port();
}

void WsListener::Start() {
  Impl& impl = *impl_;
  impl.shared.workers->Start(kWorkerThreads, "ws-work");
  impl.work.emplace(impl.io.get_executor());
  net::post(impl.acceptStrand, [&impl] { impl.Accept(); });
  for (int i = 0; i < kIoThreads; ++i) impl.ioThreads.emplace_back([&impl] { impl.RunIo(); });
}

void WsListener::Stop() {
  Impl& impl = *impl_;
  if (impl.stopped) return;
  impl.stopped = true;
  // From here on connections drop what they have queued and start nothing new.
  impl.shared.tracker->CloseAll();
  if (impl.ioThreads.empty()) {
    boost::system::error_code ignored;
    impl.acceptor.close(ignored);
    return;
  }
  net::post(impl.acceptStrand, [&impl] {
    impl.acceptorClosed = true;
    boost::system::error_code ignored;
    impl.acceptor.close(ignored);
    impl.retryTimer.cancel();
  });
  impl.work.reset();
  {
    // Closed sockets finish their pending operations at once; a peer cannot hold this up.
    std::unique_lock<std::mutex> lock(impl.ioMutex);
    if (!impl.ioDoneCv.wait_for(lock, kIoDrainTime, [&impl] { return impl.ioDone == impl.ioThreads.size(); })) {
      impl.io.stop();
    }
  }
  for (auto& thread : impl.ioThreads) thread.join();
}

boost::asio::io_context& WsListener::Io() { return impl_->io; }

bool WsListener::WaitForHandlers(std::chrono::milliseconds limit) { return impl_->shared.workers->WaitIdle(limit); }

void WsListener::JoinWorkers() { impl_->shared.workers->Join(); }
