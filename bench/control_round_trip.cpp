// Control round trip against a raw Beast echo, measured in the same run.
//
// Usage: control_round_trip [ROUND_TRIPS]
//
// Starts the server (WsServer over an AudioEngine on the virtual world) and, beside it, a
// bare Beast WebSocket echo server on one I/O thread: the least any WebSocket server can
// do per message. One blocking client then sends {"cmd":"get_version"} to /control.ws and
// waits for the reply, and sends the same text to the echo server and waits for it to come
// back, alternating so both see the same machine load. Prints the median and p99 of each
// and the ratio of the medians; exits 1 when the control median is over twice the echo's.

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <memory>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include <boost/asio/connect.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/strand.hpp>
#include <boost/beast/core/buffers_to_string.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/websocket.hpp>

#include "backends/BackendFactory.h"
#include "base/Log.h"
#include "engine/AudioEngine.h"
#include "server/WsServer.h"

namespace net = boost::asio;
namespace beast = boost::beast;
namespace websocket = beast::websocket;
using tcp = net::ip::tcp;
using Clock = std::chrono::steady_clock;

namespace {

// The echo: read a message, write it back, read the next.
class EchoConnection : public std::enable_shared_from_this<EchoConnection> {
 public:
  explicit EchoConnection(tcp::socket socket) : ws_(std::move(socket)) {}
  void Start() {
    ws_.async_accept([self = shared_from_this()](beast::error_code ec) {
      if (!ec) self->Read();
    });
  }

 private:
  void Read() {
    ws_.async_read(buffer_, [self = shared_from_this()](beast::error_code ec, std::size_t) {
      if (ec) return;
      self->ws_.text(self->ws_.got_text());
      self->ws_.async_write(self->buffer_.data(), [self](beast::error_code writeEc, std::size_t) {
        if (writeEc) return;
        self->buffer_.consume(self->buffer_.size());
        self->Read();
      });
    });
  }

  websocket::stream<tcp::socket> ws_;
  beast::flat_buffer buffer_;
};

class EchoServer {
 public:
  EchoServer() : acceptor_(io_, tcp::endpoint(net::ip::make_address_v4("127.0.0.1"), 0)) {
    Accept();
    thread_ = std::thread([this] { io_.run(); });
  }
  ~EchoServer() {
    io_.stop();
    thread_.join();
  }
  int Port() const { return acceptor_.local_endpoint().port(); }

 private:
  void Accept() {
    acceptor_.async_accept(net::make_strand(io_), [this](beast::error_code ec, tcp::socket socket) {
      if (ec) return;
      socket.set_option(tcp::no_delay(true));
      std::make_shared<EchoConnection>(std::move(socket))->Start();
      Accept();
    });
  }

  net::io_context io_;
  tcp::acceptor acceptor_;
  std::thread thread_;
};

class Client {
 public:
  Client(int port, const std::string& target) : ws_(io_) {
    tcp::resolver resolver(io_);
    net::connect(ws_.next_layer(), resolver.resolve("127.0.0.1", std::to_string(port)));
    ws_.next_layer().set_option(tcp::no_delay(true));
    ws_.handshake("127.0.0.1", target);
  }
  std::string Read() {
    buffer_.consume(buffer_.size());
    ws_.read(buffer_);
    return beast::buffers_to_string(buffer_.data());
  }
  // One message out, the next message in; the time between them.
  Clock::duration RoundTrip(const std::string& text) {
    const auto start = Clock::now();
    ws_.write(net::buffer(text));
    Read();
    return Clock::now() - start;
  }

 private:
  net::io_context io_;
  websocket::stream<tcp::socket> ws_;
  beast::flat_buffer buffer_;
};

double Micros(Clock::duration d) { return std::chrono::duration<double, std::micro>(d).count(); }

double Percentile(std::vector<double> values, double p) {
  std::sort(values.begin(), values.end());
  return values[static_cast<std::size_t>(p * static_cast<double>(values.size() - 1))];
}

}  // namespace

int main(int argc, char** argv) {
  const int rounds = argc > 1 ? std::atoi(argv[1]) : 5000;
  // The server's INFO lines would be the only thing printed per connection; keep the
  // output to the figures.
  struct Quiet final : LogSink {
    void Write(LogLevel level, std::string_view line) override {
      if (level != LogLevel::Info) std::fprintf(stderr, "%.*s\n", static_cast<int>(line.size()), line.data());
    }
  };
  SetLogSink(std::make_shared<Quiet>());

  AudioEngine engine(nullptr, MakeBackendFactory(), BuildBackendRegistry());
  WsServer server(0, engine);
  engine.Start();
  server.Start();
  EchoServer echo;

  Client control(server.BoundPort(), "/control.ws?session=bench");
  control.Read();  // state_changed
  control.Read();  // audio_claim
  Client echoClient(echo.Port(), "/");

  const std::string request = R"({"cmd":"get_version","id":1})";
  std::vector<double> controlTimes, echoTimes;
  for (int i = 0; i < rounds + 200; ++i) {
    const auto c = control.RoundTrip(request);
    const auto e = echoClient.RoundTrip(request);
    if (i < 200) continue;  // warm-up
    controlTimes.push_back(Micros(c));
    echoTimes.push_back(Micros(e));
  }
  server.Stop();
  engine.Stop();

  const double controlMedian = Percentile(controlTimes, 0.5);
  const double echoMedian = Percentile(echoTimes, 0.5);
  std::printf("control get_version round trip: median %.1f us, p99 %.1f us (%d round trips)\n", controlMedian,
              Percentile(controlTimes, 0.99), rounds);
  std::printf("raw Beast echo round trip:      median %.1f us, p99 %.1f us\n", echoMedian, Percentile(echoTimes, 0.99));
  std::printf("control / echo: %.2f\n", controlMedian / echoMedian);
  return controlMedian <= 2 * echoMedian ? 0 : 1;
}
