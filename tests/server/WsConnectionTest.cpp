/*
 * Exercises WsConnection on one end of a local socket pair while the test plays the client on the
 * other, byte by byte. ClientFrame builds what the client sends, including deliberately invalid
 * frames, and ReadServerFrame decodes what the connection writes back. Each test gets a fresh pair
 * from the fixture. Where both directions could block on a full socket buffer, a second thread
 * works the other end.
 */
#include "server/WsConnection.h"

#include <gtest/gtest.h>

#include <sys/socket.h>
#include <unistd.h>

#include <string>
#include <thread>
#include <vector>

namespace {

// Builds one masked client frame.
std::string ClientFrame(std::uint8_t opcode, const std::string& payload, bool fin = true, bool masked = true) {
  std::string f;
  f.push_back(static_cast<char>((fin ? 0x80 : 0) | opcode));
  // The mask bit shares a byte with the length, so it is combined into whichever of the three
  // length forms is chosen.
  const std::uint8_t maskBit = masked ? 0x80 : 0;
  if (payload.size() < 126) {
    f.push_back(static_cast<char>(maskBit | payload.size()));
  } else if (payload.size() <= 0xFFFF) {
    f.push_back(static_cast<char>(maskBit | 126));
    f.push_back(static_cast<char>(payload.size() >> 8));
    f.push_back(static_cast<char>(payload.size() & 0xFF));
  } else {
    f.push_back(static_cast<char>(maskBit | 127));
    for (int i = 7; i >= 0; --i) f.push_back(static_cast<char>((std::uint64_t{payload.size()} >> (8 * i)) & 0xFF));
  }
  const char mask[4] = {0x11, 0x22, 0x33, 0x44};
  if (masked) f.append(mask, 4);
  for (size_t i = 0; i < payload.size(); ++i) f.push_back(masked ? payload[i] ^ mask[i % 4] : payload[i]);
  return f;
}

class WsConnectionTest : public testing::Test {
 protected:
  void SetUp() override {
    int fds[2];
    ASSERT_EQ(::socketpair(AF_UNIX, SOCK_STREAM, 0, fds), 0);
    peer_ = fds[1];
    // The connection is handed this end of the pair; the fixture itself closes only peer_.
    conn_ = std::make_unique<WsConnection>(fds[0]);
  }
  void TearDown() override {
    conn_.reset();
    ::close(peer_);
  }
  void Send(const std::string& bytes) { ASSERT_EQ(::write(peer_, bytes.data(), bytes.size()), static_cast<ssize_t>(bytes.size())); }
  // Reads one unmasked server frame: opcode and payload.
  std::pair<int, std::string> ReadServerFrame() {
    auto readN = [&](size_t n) {
      std::string out(n, '\0');
      size_t got = 0;
      while (got < n) {
        ssize_t r = ::read(peer_, &out[got], n - got);
        // End of stream or an error gives an empty string, which the header check below turns into
        // opcode -1.
        if (r <= 0) return std::string();
        got += static_cast<size_t>(r);
      }
      return out;
    };
    std::string head = readN(2);
    if (head.size() != 2) return {-1, ""};
    EXPECT_EQ(static_cast<unsigned char>(head[0]) & 0x80, 0x80);  // servers send whole frames
    EXPECT_EQ(static_cast<unsigned char>(head[1]) & 0x80, 0);     // and never mask
    size_t len = static_cast<unsigned char>(head[1]) & 0x7F;
    if (len == 126) {
      std::string e = readN(2);
      len = (static_cast<unsigned char>(e[0]) << 8) | static_cast<unsigned char>(e[1]);
    } else if (len == 127) {
      std::string e = readN(8);
      len = 0;
      for (char c : e) len = (len << 8) | static_cast<unsigned char>(c);
    }
    return {static_cast<unsigned char>(head[0]) & 0x0F, readN(len)};
  }

  int peer_ = -1;
  std::unique_ptr<WsConnection> conn_;
};

TEST_F(WsConnectionTest, JoinsFragmentsAndAnswersPingsInBetween) {
  // The ping sits between two fragments of one text message. It has to be answered at once without
  // ending or altering the message being joined.
  Send(ClientFrame(0x1, "{\"cmd\":", false) + ClientFrame(0x9, "hb") + ClientFrame(0x0, "\"x\"}", true));
  std::string payload;
  bool isText = false;
  ASSERT_TRUE(conn_->ReadMessage(payload, isText));
  EXPECT_TRUE(isText);
  EXPECT_EQ(payload, "{\"cmd\":\"x\"}");
  auto pong = ReadServerFrame();
  EXPECT_EQ(pong.first, 0xA);
  EXPECT_EQ(pong.second, "hb");
}

TEST_F(WsConnectionTest, ReadsEveryLengthEncodingOfBinaryMessages) {
  // Sizes sit on the edges of the length forms: 125 is the last to fit the seven-bit field, 126
  // the first and 65535 the last to use two bytes, and 70000 needs eight.
  for (size_t size : {size_t{0}, size_t{125}, size_t{126}, size_t{65535}, size_t{70000}}) {
    std::string data(size, '\0');
    // A varying pattern exposes lost or shifted bytes that a constant fill would hide.
    for (size_t i = 0; i < size; ++i) data[i] = static_cast<char>(i * 7);
    // A large frame may not fit the socket buffer, so the write needs its own thread while
    // ReadMessage drains the other end.
    std::thread writer([&] { Send(ClientFrame(0x2, data)); });
    std::string payload;
    // Starts as the wrong answer, so the check below proves that ReadMessage set it.
    bool isText = true;
    ASSERT_TRUE(conn_->ReadMessage(payload, isText)) << size;
    writer.join();
    EXPECT_FALSE(isText);
    EXPECT_EQ(payload, data) << size;
  }
}

TEST_F(WsConnectionTest, WritesUnmaskedFramesWithMatchingLength) {
  std::string big(70000, 'z');
  // Reads alongside the writes; otherwise WriteBinary could block on a full buffer with nobody
  // emptying it.
  std::thread reader([&] {
    auto a = ReadServerFrame();
    EXPECT_EQ(a.first, 0x1);
    EXPECT_EQ(a.second, "hello");
    auto b = ReadServerFrame();
    EXPECT_EQ(b.first, 0x2);
    EXPECT_EQ(b.second, big);
  });
  EXPECT_TRUE(conn_->WriteText("hello"));
  EXPECT_TRUE(conn_->WriteBinary(big.data(), big.size()));
  reader.join();
}

TEST_F(WsConnectionTest, CloseFrameIsEchoedAndEndsTheConnection) {
  // 0x03 0xE8 is status 1000, followed by a reason text. The echo is expected to carry the two
  // status bytes alone, and later writes must fail.
  Send(ClientFrame(0x8, std::string("\x03\xE8", 2) + "bye"));
  std::string payload;
  bool isText = false;
  EXPECT_FALSE(conn_->ReadMessage(payload, isText));
  auto close = ReadServerFrame();
  EXPECT_EQ(close.first, 0x8);
  EXPECT_EQ(close.second, std::string("\x03\xE8", 2));
  EXPECT_FALSE(conn_->WriteText("after close"));
}

TEST_F(WsConnectionTest, ProtocolViolationsEndTheConnection) {
  struct Case { const char* what; std::string bytes; };
  // Each frame breaks one rule: clients must mask, a continuation needs an open message, opcode 3
  // is reserved, and control frames may not be fragmented.
  const Case cases[] = {
      {"unmasked client frame", ClientFrame(0x1, "x", true, false)},
      {"continuation without start", ClientFrame(0x0, "x")},
      {"reserved opcode", ClientFrame(0x3, "x")},
      {"fragmented ping", ClientFrame(0x9, "x", false)},
  };
  for (const auto& c : cases) {
    // A violation ends the connection, so every case needs a new socket pair; the first round
    // simply replaces the one the fixture made.
    TearDown();
    SetUp();
    Send(c.bytes);
    std::string payload;
    bool isText = false;
    EXPECT_FALSE(conn_->ReadMessage(payload, isText)) << c.what;
  }
}

TEST_F(WsConnectionTest, ShutdownFromAnotherThreadWakesABlockedRead) {
  std::thread reader([&] {
    std::string payload;
    bool isText = false;
    EXPECT_FALSE(conn_->ReadMessage(payload, isText));
  });
  // Gives the reader time to block inside ReadMessage, which is the state Shutdown has to break.
  // Without the wake-up, join would hang.
  std::this_thread::sleep_for(std::chrono::milliseconds(20));
  conn_->Shutdown();
  reader.join();
}

TEST_F(WsConnectionTest, BytesReadWithTheHandshakeComeFirst) {
  int fds[2];
  ASSERT_EQ(::socketpair(AF_UNIX, SOCK_STREAM, 0, fds), 0);
  const std::string frame = ClientFrame(0x1, "early");
  // The frame is 11 bytes: two of header, four of mask, five of payload. The first three go in
  // through the constructor and the other eight through the socket, so the split falls inside the
  // mask key and the parser must join both sources seamlessly.
  WsConnection conn(fds[0], frame.substr(0, 3));
  ASSERT_EQ(::write(fds[1], frame.data() + 3, frame.size() - 3), static_cast<ssize_t>(frame.size() - 3));
  std::string payload;
  bool isText = false;
  ASSERT_TRUE(conn.ReadMessage(payload, isText));
  EXPECT_EQ(payload, "early");
  ::close(fds[1]);
}

}  // namespace
