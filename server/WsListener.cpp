#include "server/WsListener.h"

#include <chrono>
#include <condition_variable>
#include <mutex>
#include <optional>
#include <thread>

#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/address_v4.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/strand.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/http.hpp>

#include "base/Log.h"
#include "base/ThreadName.h"
#include "server/ConnectionTracker.h"
#include "server/HandshakeFieldsOf.h"
#include "server/HandshakePolicy.h"
#include "server/WsSession.h"

namespace net = boost::asio;
namespace beast = boost::beast;
namespace http = beast::http;
using tcp = net::ip::tcp;

namespace {

// Stop gives pending socket work this long to finish before the I/O thread is stopped.
constexpr auto kIoDrainTime = std::chrono::milliseconds(1000);

void ThrowIfFailed(const boost::system::error_code& ec, const char* step) {
  if (ec) throw boost::system::system_error(ec, step);
}

const char* ThreadNameFor(const std::string& path) {
  if (path == "/control.ws") return "ws-control";
  if (path == "/audio.ws") return "ws-audio";
  return "ws-sidetone";
}

// One accepted socket until its HTTP request is answered or handed to the WebSocket layer.
class HttpHandshake final : public Closable, public std::enable_shared_from_this<HttpHandshake> {
 public:
  HttpHandshake(tcp::socket socket, std::shared_ptr<ConnectionTracker> tracker,
                const WsListener::ChannelMaker& makeChannel)
      : executor_(socket.get_executor()),
        socket_(std::move(socket)),
        tracker_(std::move(tracker)),
        makeChannel_(makeChannel) {}

  void Start() {
    trackId_ = tracker_->Add(shared_from_this());
    http::async_read(socket_, buffer_, request_,
                     [self = shared_from_this()](beast::error_code ec, std::size_t) { self->OnRead(ec); });
  }

  // May race with the hand-over of the socket to the WebSocket layer, so it goes through
  // the executor kept aside and finds a moved-from (closed) socket then.
  void Close() override {
    net::post(executor_, [self = shared_from_this()] {
      self->closing_ = true;
      beast::error_code ignored;
      self->socket_.shutdown(tcp::socket::shutdown_both, ignored);
      self->socket_.close(ignored);
    });
  }

 private:
  void OnRead(beast::error_code ec) {
    if (ec) {
      if (!closing_) Log(LogLevel::Warn, "WsServer: handshake read failed: " + ec.message());
      Finish();
      return;
    }
    HandshakeDecision decision = DecideHandshake(HandshakeFieldsOf(request_));
    if (decision.warning) Log(LogLevel::Warn, *decision.warning);

    if (decision.action == HandshakeDecision::Action::Respond) {
      response_.emplace(static_cast<http::status>(decision.status),
                        decision.useRequestVersion ? request_.version() : 11);
      for (const auto& [name, value] : decision.fields) response_->set(name, value);
      response_->body() = std::move(decision.body);
      response_->prepare_payload();
      http::async_write(socket_, *response_,
                        [self = shared_from_this()](beast::error_code, std::size_t) { self->Finish(); });
      return;
    }

    tracker_->Remove(trackId_);
    if (closing_) {
      Finish();
      return;
    }
    WsSessionSetup setup;
    setup.session = decision.session;
    setup.upgradeFields = std::move(decision.upgradeFields);
    const auto pending = buffer_.data();
    setup.leftover.assign(static_cast<const char*>(pending.data()), pending.size());
    setup.threadName = ThreadNameFor(decision.path);
    auto makeChannel = makeChannel_;
    ChannelFactory factory = [makeChannel, path = decision.path, session = decision.session](
                                 std::shared_ptr<WsConnection> connection) {
      return makeChannel(path, session, std::move(connection));
    };
    StartWsSession(std::move(socket_), std::move(request_), std::move(setup), std::move(factory), tracker_);
  }

  void Finish() {
    beast::error_code ignored;
    socket_.shutdown(tcp::socket::shutdown_both, ignored);
    socket_.close(ignored);
    tracker_->Remove(trackId_);
  }

  tcp::socket::executor_type executor_;
  tcp::socket socket_;
  std::shared_ptr<ConnectionTracker> tracker_;
  WsListener::ChannelMaker makeChannel_;
  std::uint64_t trackId_ = 0;
  beast::flat_buffer buffer_;
  http::request<http::string_body> request_;
  std::optional<http::response<http::string_body>> response_;
  bool closing_ = false;  // I/O thread only
};

}  // namespace

struct WsListener::Impl {
  explicit Impl(ChannelMaker maker) : acceptor(io), makeChannel(std::move(maker)) {}

  void Accept() {
    acceptor.async_accept(net::make_strand(io), [this](beast::error_code ec, tcp::socket socket) {
      // An accept error means the acceptor was closed by Stop.
      if (ec) return;
      beast::error_code ignored;
      socket.set_option(tcp::no_delay(true), ignored);
      std::make_shared<HttpHandshake>(std::move(socket), tracker, makeChannel)->Start();
      Accept();
    });
  }

  void RunIo() {
    SetCurrentThreadName("ws-io");
    io.run();
    std::lock_guard<std::mutex> lock(ioMutex);
    ioDone = true;
    ioDoneCv.notify_all();
  }

  net::io_context io;
  tcp::acceptor acceptor;
  ChannelMaker makeChannel;
  std::shared_ptr<ConnectionTracker> tracker = std::make_shared<ConnectionTracker>();
  std::optional<net::executor_work_guard<net::io_context::executor_type>> work;
  std::thread ioThread;
  std::mutex ioMutex;
  std::condition_variable ioDoneCv;
  bool ioDone = false;
  bool stopped = false;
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
  WaitForConnectionThreads();
}

int WsListener::BoundPort() const {
  boost::system::error_code ec;
  return impl_->acceptor.local_endpoint(ec).port();
}

void WsListener::Start() {
  impl_->work.emplace(impl_->io.get_executor());
  impl_->Accept();
  impl_->ioThread = std::thread([impl = impl_.get()] { impl->RunIo(); });
}

void WsListener::Stop() {
  Impl& impl = *impl_;
  if (impl.stopped) return;
  impl.stopped = true;
  if (!impl.ioThread.joinable()) {
    boost::system::error_code ignored;
    impl.acceptor.close(ignored);
    impl.tracker->CloseAll();
    return;
  }
  net::post(impl.io, [&impl] {
    boost::system::error_code ignored;
    impl.acceptor.close(ignored);
  });
  impl.tracker->CloseAll();
  impl.work.reset();
  {
    // Closed sockets finish their pending operations at once; a peer cannot hold this up.
    std::unique_lock<std::mutex> lock(impl.ioMutex);
    if (!impl.ioDoneCv.wait_for(lock, kIoDrainTime, [&impl] { return impl.ioDone; })) impl.io.stop();
  }
  impl.ioThread.join();
}

void WsListener::WaitForConnectionThreads() { impl_->tracker->WaitForWorkers(); }
