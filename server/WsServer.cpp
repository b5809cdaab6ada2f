#include "server/WsServer.h"

#include <sys/socket.h>

#include <boost/asio/ip/address_v4.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/http.hpp>
#include <boost/beast/websocket.hpp>

#include "app/Log.h"
#include "server/OriginPolicy.h"

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace http = beast::http;
using asio::ip::tcp;

struct WsServer::HandshakeRequest {
  http::request<http::string_body> request;
  std::string path;
  std::string session;
  std::string origin;
  bool originPresent = false;
  std::string leftover;  // bytes read past the request
};

namespace {

void ThrowIfFailed(const boost::system::error_code& ec, const char* step) {
  if (ec) throw boost::system::system_error(ec, step);
}

void RespondPlain(tcp::socket& socket, http::status status, const std::string& text) {
  http::response<http::string_body> res{status, 11};
  res.set(http::field::content_type, "text/plain");
  res.body() = text;
  res.prepare_payload();
  boost::system::error_code ec;
  http::write(socket, res, ec);
}

// Reads the one HTTP request of a connection and applies the Origin policy. Answers
// preflights and refused requests itself and then returns nothing.
template <typename Request>
std::optional<Request> ReadHandshake(tcp::socket& socket) {
  beast::flat_buffer buffer;
  http::request<http::string_body> req;
  http::read(socket, buffer, req);

  std::string origin;
  if (auto it = req.find(http::field::origin); it != req.end()) origin = std::string(it->value());
  const bool allowed = IsOriginAllowed(origin);
  const bool originPresent = !origin.empty() && origin != "null";

  if (req.method() == http::verb::options) {
    http::response<http::empty_body> res{allowed ? http::status::no_content : http::status::forbidden,
                                         req.version()};
    res.set(http::field::vary, "Origin");
    if (allowed && originPresent) {
      res.set(http::field::access_control_allow_origin, origin);
      res.set(http::field::access_control_allow_methods, "GET, OPTIONS");
      auto reqHeaders = req.find(http::field::access_control_request_headers);
      res.set(http::field::access_control_allow_headers,
              reqHeaders != req.end() ? std::string(reqHeaders->value()) : std::string("Content-Type"));
      res.set(http::field::access_control_max_age, "86400");
    }
    res.prepare_payload();
    http::write(socket, res);
    return std::nullopt;
  }

  if (!allowed) {
    Log("WARN", "WsServer: rejected WebSocket handshake, disallowed Origin: \"" + origin + "\"");
    http::response<http::string_body> res{http::status::forbidden, req.version()};
    res.set(http::field::content_type, "text/plain");
    res.set(http::field::vary, "Origin");
    res.body() = "Origin not allowed";
    res.prepare_payload();
    http::write(socket, res);
    return std::nullopt;
  }

  Request out;
  auto [path, session] = ParseTarget(std::string(req.target()));
  out.path = std::move(path);
  out.session = std::move(session);
  out.origin = origin;
  out.originPresent = originPresent;
  out.request = std::move(req);
  const auto data = buffer.data();
  out.leftover.assign(static_cast<const char*>(data.data()), data.size());
  return out;
}

}  // namespace

WsServer::WsServer(asio::io_context& io, int port, AudioEngine& engine)
    : io_(io), port_(port), engine_(engine), acceptor_(io) {
  const tcp::endpoint endpoint(asio::ip::make_address_v4("127.0.0.1"), static_cast<unsigned short>(port));
  boost::system::error_code ec;
  acceptor_.open(endpoint.protocol(), ec);
  ThrowIfFailed(ec, "open");
  // On Linux a second listener on the same address and port is refused even with
  // SO_REUSEADDR; the option only lets a restart bind while old connections linger in
  // TIME_WAIT. That keeps the listener exclusive, as the Windows exclusive-use option does.
  acceptor_.set_option(tcp::acceptor::reuse_address(true), ec);
  acceptor_.bind(endpoint, ec);
  ThrowIfFailed(ec, "bind");
  acceptor_.listen(asio::socket_base::max_listen_connections, ec);
  ThrowIfFailed(ec, "listen");
}

WsServer::~WsServer() {
  Stop();
  std::unique_lock<std::mutex> lock(liveMutex_);
  liveCv_.wait(lock, [this] { return liveConnectionThreads_ == 0; });
}

int WsServer::BoundPort() const {
  boost::system::error_code ec;
  return acceptor_.local_endpoint(ec).port();
}

void WsServer::Start() {
  Log("INFO", "WsServer: listening on 127.0.0.1:" + std::to_string(port_) +
                  " (/control.ws, /audio.ws, /sidetone.ws)");
  acceptThread_ = std::thread([this] { AcceptLoopThread(); });
  monitorThread_ = std::thread([this] { MonitorLoop(); });
}

void WsServer::Stop() {
  // Closing a listening socket does not wake a blocked accept on Linux; shutting it
  // down does. The descriptor is closed once the accept thread has left.
  if (acceptor_.is_open()) ::shutdown(acceptor_.native_handle(), SHUT_RDWR);
  SetActiveAudio(nullptr);
  {
    std::lock_guard<std::mutex> lock(subscriptionsMutex_);
    monitorStop_ = true;
  }
  subscriptionsCv_.notify_all();
  if (monitorThread_.joinable()) monitorThread_.join();
  {
    std::lock_guard<std::mutex> lock(connectionsMutex_);
    stopping_ = true;
    for (auto& c : controlConnections_) c->stream->Shutdown();
    for (auto& c : audioConnections_) c->stream->Shutdown();
    for (auto& c : sidetoneConnections_) c->stream->Shutdown();
    for (int fd : handshakeSockets_) ::shutdown(fd, SHUT_RDWR);
  }
  if (acceptThread_.joinable()) acceptThread_.join();
  boost::system::error_code ec;
  acceptor_.close(ec);
}

void WsServer::AcceptLoopThread() {
  for (;;) {
    tcp::socket socket(io_);
    boost::system::error_code ec;
    acceptor_.accept(socket, ec);
    if (ec) return;
    socket.set_option(tcp::no_delay(true), ec);
    {
      std::lock_guard<std::mutex> lock(connectionsMutex_);
      if (stopping_) return;
      handshakeSockets_.insert(socket.native_handle());
    }
    {
      std::lock_guard<std::mutex> lock(liveMutex_);
      ++liveConnectionThreads_;
    }
    std::thread([this, s = std::move(socket)]() mutable { HandleConnection(std::move(s)); }).detach();
  }
}

void WsServer::ConnectionThreadEnded() {
  std::lock_guard<std::mutex> lock(liveMutex_);
  --liveConnectionThreads_;
  liveCv_.notify_all();
}

void WsServer::HandleConnection(tcp::socket socket) {
  const int fd = socket.native_handle();
  bool inHandshake = true;
  auto leaveHandshake = [&] {
    if (!inHandshake) return;
    inHandshake = false;
    std::lock_guard<std::mutex> lock(connectionsMutex_);
    handshakeSockets_.erase(fd);
  };
  std::optional<HandshakeRequest> hs;
  try {
    hs = ReadHandshake<HandshakeRequest>(socket);
  } catch (const std::exception& e) {
    Log("WARN", std::string("WsServer: handshake read failed: ") + e.what());
  }
  if (!hs) {
    leaveHandshake();
    boost::system::error_code ec;
    socket.close(ec);
    ConnectionThreadEnded();
    return;
  }

  const std::string& path = hs->path;
  if (path == "/control.ws" || path == "/audio.ws" || path == "/sidetone.ws") {
    if (hs->session.empty()) {
      RespondPlain(socket, http::status::bad_request, "Missing required 'session' query parameter");
    } else {
      std::shared_ptr<WsConnection> stream;
      try {
        beast::websocket::stream<tcp::socket&> ws(socket);
        if (hs->originPresent) {
          const std::string origin = hs->origin;
          ws.set_option(beast::websocket::stream_base::decorator(
              [origin](beast::websocket::response_type& res) {
                res.set(http::field::access_control_allow_origin, origin);
                res.set(http::field::vary, "Origin");
              }));
        }
        ws.accept(hs->request);
        leaveHandshake();
        // From here on the socket belongs to the connection object; Stop reaches it
        // through the channel's connection list.
        stream = std::make_shared<WsConnection>(socket.release(), std::move(hs->leftover));
        if (path == "/control.ws") {
          RunControlSession(stream, hs->session);
        } else if (path == "/audio.ws") {
          RunAudioSession(stream, hs->session);
        } else {
          RunSidetoneSession(stream, hs->session);
        }
      } catch (const std::exception& e) {
        Log("WARN", std::string("WsServer: handshake upgrade failed: ") + e.what());
      }
      if (stream) stream->Close();
    }
  } else {
    RespondPlain(socket, http::status::not_found, "Unknown target: " + path);
  }
  leaveHandshake();
  boost::system::error_code ec;
  if (socket.is_open()) socket.close(ec);
  ConnectionThreadEnded();
}
