// Click round trip page -> playback -> loopback capture -> page, measured by a small C++
// page so that the figure is the bridge's path and not a scripting runtime's scheduling.
//
// Usage: click_round_trip PORT [CLICKS] [BACKEND] [sparse]   (a bridge on the virtual world must
// be listening on 127.0.0.1:PORT; bench/stream_profile.py starts one and runs this).
//
// The page opens 48 kHz stereo with jitterBufferMs 0 and loopback capture and runs on the
// device clock: every captured message is answered with one playback message of as many
// frames, silent except for a 1 ms click about every 0.25 s; when several captured messages
// are waiting, only the newest is answered. A click's round trip is the
// time from sending it to receiving the first captured message that holds it. Prints
// median, p95, min and the floor (two device periods: one to play, one to capture).

#include <algorithm>
#include <chrono>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include <boost/asio/connect.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/beast/core/buffers_to_string.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/websocket.hpp>
#include <nlohmann/json.hpp>

namespace net = boost::asio;
namespace beast = boost::beast;
using Socket = beast::websocket::stream<net::ip::tcp::socket>;
using Clock = std::chrono::steady_clock;

namespace {

constexpr const char* kSpeakers = "{0.0.0.00000000}.{a7f3c2d1-5b4e-4c8a-9d10-000000000001}";
constexpr const char* kLoopback = "{0.0.1.00000000}.{a7f3c2d1-5b4e-4c8a-9d10-000000000004}";

void Connect(Socket& ws, net::io_context& io, const std::string& port, const std::string& target) {
  net::ip::tcp::resolver resolver(io);
  net::connect(ws.next_layer(), resolver.resolve("127.0.0.1", port));
  ws.next_layer().set_option(net::ip::tcp::no_delay(true));
  ws.handshake("127.0.0.1:" + port, target);
}

// Sends a command and returns its reply, skipping events.
nlohmann::json Command(Socket& control, nlohmann::json command) {
  static int id = 0;
  command["id"] = ++id;
  control.text(true);
  control.write(net::buffer(command.dump()));
  for (;;) {
    beast::flat_buffer buffer;
    control.read(buffer);
    nlohmann::json reply = nlohmann::json::parse(beast::buffers_to_string(buffer.data()));
    if (reply.contains("id") && reply["id"] == id) return reply;
  }
}

}  // namespace

int main(int argc, char** argv) {
  if (argc < 2) {
    std::fprintf(stderr, "usage: %s PORT [CLICKS] [BACKEND]\n", argv[0]);
    return 2;
  }
  const std::string port = argv[1];
  const int clicks = argc > 2 ? std::atoi(argv[2]) : 100;
  const std::string backend = argc > 3 ? argv[3] : "wasapi_shared_lowlatency";
  // "sparse": the page sends nothing but one period holding the click every 0.25 s, so no
  // standing backlog can form and the figure is the path alone.
  const bool sparse = argc > 4 && std::string(argv[4]) == "sparse";

  net::io_context io;
  Socket control(io);
  Socket audio(io);
  Connect(control, io, port, "/control.ws?session=rtt");
  Connect(audio, io, port, "/audio.ws?session=rtt");
  nlohmann::json reply = Command(control, {{"cmd", "select_backend"}, {"backend", backend}});
  if (reply.value("status", "") != "ok") {
    std::fprintf(stderr, "select_backend: %s\n", reply.dump().c_str());
    return 1;
  }
  reply = Command(control, {{"cmd", "open_audio"},
                            {"sampleRate", 48000},
                            {"jitterBufferMs", 0},
                            {"playback", {{"deviceId", kSpeakers}, {"channels", 2}}},
                            {"capture", {{"deviceId", kLoopback}, {"channels", 2}}}});
  if (reply.value("status", "") != "ok") {
    std::fprintf(stderr, "open_audio: %s\n", reply.dump().c_str());
    return 1;
  }
  const double periodMs = reply["playback"]["devicePeriodMs"].get<double>();
  const int every = std::max(2, static_cast<int>(250.0 / periodMs));

  audio.binary(true);
  std::vector<float> out;
  std::vector<double> trips;
  Clock::time_point clickSent{};
  bool waiting = false;
  bool loud = false;
  long replies = 0;
  const auto deadline = Clock::now() + std::chrono::seconds(30 + clicks / 2);
  {
    const std::vector<float> first(144 * 2, 0.0f);
    audio.write(net::buffer(first.data(), first.size() * sizeof(float)));
  }
  beast::flat_buffer buffer;
  while (static_cast<int>(trips.size()) < clicks && Clock::now() < deadline) {
    buffer.clear();
    audio.read(buffer);
    const auto now = Clock::now();
    if (audio.got_text()) continue;
    const std::size_t floats = buffer.size() / sizeof(float);
    std::vector<float> in(floats);
    std::memcpy(in.data(), buffer.data().data(), floats * sizeof(float));
    float peak = 0.0f;
    for (float s : in) peak = std::max(peak, std::fabs(s));
    if (waiting && now - clickSent > std::chrono::milliseconds(200)) waiting = false;  // lost
    if (peak > 0.4f) {
      if (!loud && waiting) {
        trips.push_back(std::chrono::duration<double, std::milli>(now - clickSent).count());
        if (std::getenv("RTT_VERBOSE"))
          std::fprintf(stderr, "trip %.2f ms, message %zu bytes\n", trips.back(), buffer.size());
        waiting = false;
      }
      loud = true;
    } else if (peak < 0.05f) {
      loud = false;
    }
    if (sparse) {
      if (!waiting && now - clickSent > std::chrono::milliseconds(250)) {
        const std::size_t frames = static_cast<std::size_t>(std::lround(periodMs * 48));
        out.assign(frames * 2, 0.0f);
        for (std::size_t i = 0; i < std::min<std::size_t>(frames, 48) * 2; ++i) out[i] = 0.8f;
        clickSent = Clock::now();
        waiting = true;
        audio.write(net::buffer(out.data(), out.size() * sizeof(float)));
      }
      continue;
    }
    // Behind (more captured audio already waiting): answer the newest only, so no backlog
    // builds up in the playback ring and stays there as latency.
    if (audio.next_layer().available() > 0) continue;
    const std::size_t frames = floats / 2;
    out.assign(frames * 2, 0.0f);
    ++replies;
    if (replies > 2 * every && replies % every == 0 && !waiting) {
      for (std::size_t i = 0; i < std::min<std::size_t>(frames, 48) * 2; ++i) out[i] = 0.8f;
      clickSent = Clock::now();
      waiting = true;
    }
    audio.write(net::buffer(out.data(), out.size() * sizeof(float)));
  }
  reply = Command(control, {{"cmd", "get_playback_stats"}});
  Command(control, {{"cmd", "close_audio"}});
  if (trips.empty()) {
    std::printf("click round trip: no click came back\n");
    return 1;
  }
  std::sort(trips.begin(), trips.end());
  const double median = trips[trips.size() / 2];
  const double p95 = trips[std::min(trips.size() - 1, static_cast<std::size_t>(std::ceil(0.95 * trips.size())) - 1)];
  std::printf(
      "click round trip (C++ page), %zu clicks, jitterBufferMs 0, device period %.2f ms: median %.2f ms, p95 %.2f ms, "
      "min %.2f ms, floor %.2f ms, underruns %s\n",
      trips.size(), periodMs, median, p95, trips.front(), 2 * periodMs,
      reply.value("underruns", nlohmann::json()).dump().c_str());
  return 0;
}
