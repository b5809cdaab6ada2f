/*
 * Lets a test drive a WebSocket server synchronously on one loopback socket. The constructor
 * connects and upgrades; after that, each send turns into one complete masked frame, and Receive
 * reads frames until a message, a pong, a close or a failure ends the call. ReceiveJson filters
 * those messages and parks events that arrive ahead of a reply in a queue, which later plain
 * ReceiveJson calls empty before touching the socket. There is no background reader and no
 * locking, so nothing is read from the socket between calls.
 */
#pragma once

// A minimal blocking WebSocket client for tests: raw handshake, masked frames out,
// whole messages in.
#ifdef _WIN32
#include <winsock2.h>
#include <ws2tcpip.h>
#else
#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>
#endif

#include <chrono>
#include <cstdint>
#include <deque>
#include <optional>
#include <string>

#include <nlohmann/json.hpp>

// The few socket calls that differ between Winsock and POSIX.
namespace test_socket {
#ifdef _WIN32
using Handle = SOCKET;
constexpr Handle kInvalid = INVALID_SOCKET;
constexpr int kShutdownBoth = SD_BOTH;
// Winsock raises no signal on a broken connection, so send needs no flag here.
constexpr int kNoSignal = 0;
using PollFd = WSAPOLLFD;
inline int Poll(PollFd* fds, int count, int timeoutMs) { return ::WSAPoll(fds, static_cast<ULONG>(count), timeoutMs); }
inline void Close(Handle s) { ::closesocket(s); }
// The server under test has usually started Winsock already; this holds it for the client too.
inline void Startup() {
  // The function-local static runs WSAStartup once, however many clients are constructed.
  static const bool started = [] {
    WSADATA data;
    return ::WSAStartup(MAKEWORD(2, 2), &data) == 0;
  }();
  (void)started;
}
#else
using Handle = int;
constexpr Handle kInvalid = -1;
constexpr int kShutdownBoth = SHUT_RDWR;
// Without this flag, sending to a peer that has closed would raise SIGPIPE and end the whole test
// process; with it, send just returns an error.
constexpr int kNoSignal = MSG_NOSIGNAL;
using PollFd = pollfd;
inline int Poll(PollFd* fds, int count, int timeoutMs) { return ::poll(fds, static_cast<nfds_t>(count), timeoutMs); }
inline void Close(Handle s) { ::close(s); }
inline void Startup() {}
#endif
}  // namespace test_socket

class TestWsClient {
 public:
  // Connects and upgrades; ok() tells whether the server answered 101.
  TestWsClient(int port, const std::string& target, const std::string& origin = "") {
    test_socket::Startup();
    fd_ = ::socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_port = htons(static_cast<std::uint16_t>(port));
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    // A refused connection leaves ok_ false and response_ empty; the destructor still closes the
    // socket.
    if (::connect(fd_, reinterpret_cast<sockaddr*>(&addr), sizeof(addr)) != 0) return;
    std::string req = "GET " + target +
                      " HTTP/1.1\r\nHost: 127.0.0.1\r\nUpgrade: websocket\r\n"
                      "Connection: Upgrade\r\nSec-WebSocket-Key: dGhlIHNhbXBsZSBub25jZQ==\r\n"
                      "Sec-WebSocket-Version: 13\r\n";
    if (!origin.empty()) req += "Origin: " + origin + "\r\n";
    req += "\r\n";
    SendAll(req);
    std::string head;
    // Reading one byte at a time stops exactly after the blank line. A larger read could swallow
    // the first frames the server sends right behind its 101 answer, and Receive would never see
    // them.
    char c;
    while (head.find("\r\n\r\n") == std::string::npos && ::recv(fd_, &c, 1, 0) == 1) head.push_back(c);
    response_ = head;
    ok_ = head.rfind("HTTP/1.1 101", 0) == 0;
  }
  ~TestWsClient() {
    if (fd_ != test_socket::kInvalid) test_socket::Close(fd_);
  }

  bool ok() const { return ok_; }
  const std::string& response() const { return response_; }

  void SendText(const std::string& text) { SendFrame(0x1, text); }
  void SendBinary(const std::string& data) { SendFrame(0x2, data); }
  void SendJson(const nlohmann::json& j) { SendText(j.dump()); }
  // Bytes exactly as given, for frames a well-behaved client would never send.
  void SendRaw(const std::string& bytes) { SendAll(bytes); }
  // The status code of the close frame Receive last saw; -1 before any.
  int closeCode() const { return closeCode_; }
  // Only shuts the connection down, so the peer sees it end while fd_ stays a valid descriptor
  // until the destructor closes it.
  void CloseSocket() { ::shutdown(fd_, test_socket::kShutdownBoth); }

  // Next message of any kind, or nullopt on close / time-out.
  std::optional<std::pair<int, std::string>> Receive(
      std::chrono::milliseconds timeout = std::chrono::milliseconds(5000)) {
    std::string payload;
    int opcode = -1;
    for (;;) {
      std::uint8_t head[2];
      if (!ReadExact(head, 2, timeout)) return std::nullopt;
      // The low seven bits hold the length or an escape: 126 announces two more length bytes, 127
      // eight, both big-endian. Bytes 0x01 0x00 after a 126 give 256. No mask key is read, because
      // servers send unmasked frames.
      std::uint64_t len = head[1] & 0x7F;
      if (len == 126) {
        std::uint8_t e[2];
        if (!ReadExact(e, 2, timeout)) return std::nullopt;
        len = (e[0] << 8) | e[1];
      } else if (len == 127) {
        std::uint8_t e[8];
        if (!ReadExact(e, 8, timeout)) return std::nullopt;
        len = 0;
        for (auto b : e) len = (len << 8) | b;
      }
      std::string part(len, '\0');
      if (len && !ReadExact(part.data(), len, timeout)) return std::nullopt;
      const int op = head[0] & 0x0F;
      if (op == 0x8) {
        // The first two payload bytes are the status, high byte first: 0x03 0xEA gives 1002. A
        // close frame without them yields 0, which stays distinct from the initial -1.
        closeCode_ =
            part.size() >= 2 ? (static_cast<std::uint8_t>(part[0]) << 8) | static_cast<std::uint8_t>(part[1]) : 0;
        return std::nullopt;
      }
      // Pings are skipped without sending a pong, so a test that needs one must write it itself.
      if (op == 0x9) continue;
      if (op == 0xA) return std::make_pair(op, part);
      // Continuation frames carry opcode 0, so the type set by the first fragment is kept for the
      // joined message.
      if (op != 0) opcode = op;
      payload += part;
      if (head[0] & 0x80) return std::make_pair(opcode, payload);
    }
  }

  // Next text message parsed as JSON; skips events when wantReply.
  std::optional<nlohmann::json> ReceiveJson(bool wantReply = false,
                                            std::chrono::milliseconds timeout = std::chrono::milliseconds(5000)) {
    // Events set aside by an earlier wait for a reply arrived before anything still in the socket,
    // so they go out first to keep arrival order.
    if (!wantReply && !pending_.empty()) {
      auto j = pending_.front();
      pending_.pop_front();
      return j;
    }
    for (;;) {
      auto m = Receive(timeout);
      if (!m) return std::nullopt;
      if (m->first != 0x1) continue;
      auto j = nlohmann::json::parse(m->second);
      // An object with "event" but no "status" counts as an event; anything else ends the wait as
      // the reply.
      if (wantReply && j.is_object() && j.contains("event") && !j.contains("status")) {
        pending_.push_back(j);  // kept for later ReceiveJson calls
        continue;
      }
      return j;
    }
  }

  // Takes the next reply to arrive without comparing ids, so replies to earlier requests must have
  // been read first.
  std::optional<nlohmann::json> Command(const nlohmann::json& request) {
    SendJson(request);
    return ReceiveJson(true);
  }

 private:
  void SendAll(const std::string& bytes) {
    size_t off = 0;
    while (off < bytes.size()) {
      // send may accept only part of the buffer, hence the loop. A failure is not reported here;
      // callers notice it when a later receive yields nothing.
      const auto n = ::send(fd_, bytes.data() + off, static_cast<int>(bytes.size() - off), test_socket::kNoSignal);
      if (n <= 0) return;
      off += static_cast<size_t>(n);
    }
  }
  void SendFrame(int opcode, const std::string& payload) {
    std::string f;
    f.push_back(static_cast<char>(0x80 | opcode));
    if (payload.size() < 126) {
      f.push_back(static_cast<char>(0x80 | payload.size()));
    } else if (payload.size() <= 0xFFFF) {
      f.push_back(static_cast<char>(0x80 | 126));
      f.push_back(static_cast<char>(payload.size() >> 8));
      f.push_back(static_cast<char>(payload.size() & 0xFF));
    } else {
      f.push_back(static_cast<char>(0x80 | 127));
      // Eight bytes, highest first: 70000 is 0x11170, sent as five zero bytes, then 0x01 0x11
      // 0x70.
      for (int i = 7; i >= 0; --i) f.push_back(static_cast<char>((std::uint64_t{payload.size()} >> (8 * i)) & 0xFF));
    }
    // Client frames must be masked, but any key will do; a fixed one keeps the bytes repeatable.
    const char mask[4] = {0x5a, 0x13, 0x7c, 0x21};
    f.append(mask, 4);
    for (size_t i = 0; i < payload.size(); ++i) f.push_back(payload[i] ^ mask[i % 4]);
    SendAll(f);
  }
  bool ReadExact(void* out, size_t n, std::chrono::milliseconds timeout) {
    auto* p = static_cast<char*>(out);
    while (n > 0) {
      test_socket::PollFd pfd{fd_, POLLIN, 0};
      // The time-out starts afresh for each wait, so it limits silence on the socket and not the
      // total time for a message.
      if (test_socket::Poll(&pfd, 1, static_cast<int>(timeout.count())) <= 0) return false;
      const auto r = ::recv(fd_, p, static_cast<int>(n), 0);
      if (r <= 0) return false;
      p += r;
      n -= static_cast<size_t>(r);
    }
    return true;
  }

  std::deque<nlohmann::json> pending_;
  int closeCode_ = -1;
  test_socket::Handle fd_ = test_socket::kInvalid;
  bool ok_ = false;
  std::string response_;
};
