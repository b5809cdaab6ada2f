/*
 * Speaks the server side of WebSocket framing over a connected socket. ReadMessage takes in masked
 * client frames, answers pings and closes on the way, and returns once a whole text or binary
 * message has been put together. Outgoing frames pass through WriteFrame, whose writeMutex_ keeps
 * frames from different threads from mixing. The object owns the descriptor, and -1 marks it
 * closed. Where both mutexes are needed, writeMutex_ is taken first.
 */
#include "server/WsConnection.h"

#include <cerrno>
#include <cstring>
#include <sys/socket.h>
#include <sys/uio.h>
#include <unistd.h>

namespace {

constexpr std::uint8_t kContinuation = 0x0;
constexpr std::uint8_t kText = 0x1;
constexpr std::uint8_t kBinary = 0x2;
constexpr std::uint8_t kClose = 0x8;
constexpr std::uint8_t kPing = 0x9;
constexpr std::uint8_t kPong = 0xA;

}  // namespace

WsConnection::WsConnection(int fd, std::string prefix) : fd_(fd), pending_(std::move(prefix)) {}

WsConnection::~WsConnection() { Close(); }

void WsConnection::Shutdown() {
  std::lock_guard<std::mutex> lock(fdMutex_);
  // Takes fdMutex_ alone, so it gets through while a writer is blocked in sendmsg with writeMutex_
  // held, and makes that send end. The descriptor stays open, so its number cannot be reused yet.
  if (fd_ >= 0) ::shutdown(fd_, SHUT_RDWR);
}

void WsConnection::Close() {
  // Waiting for the writer keeps the descriptor from being closed in the middle of a send.
  std::lock_guard<std::mutex> writeLock(writeMutex_);
  std::lock_guard<std::mutex> lock(fdMutex_);
  if (fd_ >= 0) {
    ::close(fd_);
    fd_ = -1;
  }
}

bool WsConnection::ReadExact(void* out, std::size_t size) {
  auto* dst = static_cast<std::uint8_t*>(out);
  // Bytes handed over in the constructor's prefix come before anything still in the socket, so
  // they are used up first.
  while (size > 0 && pendingPos_ < pending_.size()) {
    *dst++ = static_cast<std::uint8_t>(pending_[pendingPos_++]);
    --size;
  }
  while (size > 0) {
    const ssize_t n = ::recv(fd_, dst, size, 0);
    if (n == 0) return false;
    if (n < 0) {
      if (errno == EINTR) continue;
      return false;
    }
    dst += n;
    size -= static_cast<std::size_t>(n);
  }
  return true;
}

bool WsConnection::ReadMessage(std::string& payload, bool& isText) {
  payload.clear();
  bool inMessage = false;
  // Control frames may arrive between the fragments of a message, so their bytes go to a separate
  // buffer and leave payload as it was.
  std::string control;
  for (;;) {
    std::uint8_t head[2];
    if (!ReadExact(head, 2)) return false;
    const bool fin = (head[0] & 0x80) != 0;
    const std::uint8_t opcode = head[0] & 0x0F;
    // No extension is negotiated, so reserved bits must be clear; clients must mask.
    if ((head[0] & 0x70) != 0 || (head[1] & 0x80) == 0) {
      WriteFrame(kClose, "\x03\xEA", 2);  // 1002 protocol error
      return false;
    }
    std::uint64_t length = head[1] & 0x7F;
    if (length == 126) {
      std::uint8_t ext[2];
      if (!ReadExact(ext, 2)) return false;
      // Big-endian: the bytes 0x01 0x2C give 300.
      length = (std::uint64_t{ext[0]} << 8) | ext[1];
    } else if (length == 127) {
      std::uint8_t ext[8];
      if (!ReadExact(ext, 8)) return false;
      length = 0;
      for (std::uint8_t b : ext) length = (length << 8) | b;
    }
    std::uint8_t mask[4];
    if (!ReadExact(mask, 4)) return false;

    const bool isControl = (opcode & 0x8) != 0;
    if (isControl && (!fin || length > 125)) {
      WriteFrame(kClose, "\x03\xEA", 2);
      return false;
    }
    // The limit is on the whole message, so earlier fragments count too.
    if (!isControl && payload.size() + length > kMaxMessageBytes) {
      WriteFrame(kClose, "\x03\xF1", 2);  // 1009 message too big
      return false;
    }
    std::string& target = isControl ? control : payload;
    const std::size_t start = isControl ? 0 : payload.size();
    target.resize(start + static_cast<std::size_t>(length));
    if (length > 0 && !ReadExact(&target[start], static_cast<std::size_t>(length))) return false;
    // Masking is XOR with a four-byte key that starts again in each frame, so i counts from this
    // frame's first byte.
    for (std::size_t i = 0; i < length; ++i) target[start + i] ^= static_cast<char>(mask[i % 4]);

    switch (opcode) {
      case kPing:
        WriteFrame(kPong, control.data(), control.size());
        continue;
      case kPong:
        continue;
      case kClose: {
        // Echo the status code (if any) and end the connection.
        const std::size_t echo = control.size() >= 2 ? 2 : 0;
        WriteFrame(kClose, control.data(), echo);
        return false;
      }
      case kText:
      case kBinary:
        if (inMessage) {
          WriteFrame(kClose, "\x03\xEA", 2);
          return false;
        }
        isText = opcode == kText;
        inMessage = true;
        break;
      case kContinuation:
        if (!inMessage) {
          WriteFrame(kClose, "\x03\xEA", 2);
          return false;
        }
        break;
      default:
        WriteFrame(kClose, "\x03\xEA", 2);
        return false;
    }
    if (fin) return true;
  }
}

bool WsConnection::WriteText(const std::string& text) { return WriteFrame(kText, text.data(), text.size()); }

bool WsConnection::WriteBinary(const void* data, std::size_t size) { return WriteFrame(kBinary, data, size); }

bool WsConnection::WriteFrame(std::uint8_t opcode, const void* data, std::size_t size) {
  std::lock_guard<std::mutex> lock(writeMutex_);
  return WriteFrameLocked(opcode, data, size);
}

bool WsConnection::WriteFrameLocked(std::uint8_t opcode, const void* data, std::size_t size) {
  if (fd_ < 0 || closeSent_) return false;
  // Set before sending, so a second close frame or a later message is refused even if this send
  // fails.
  if (opcode == kClose) closeSent_ = true;
  std::uint8_t head[10];
  std::size_t headLen = 2;
  head[0] = static_cast<std::uint8_t>(0x80 | opcode);
  // Uses the shortest length form: 125 fits in the second byte, while 300 goes out as 126, 0x01,
  // 0x2C.
  if (size < 126) {
    head[1] = static_cast<std::uint8_t>(size);
  } else if (size <= 0xFFFF) {
    head[1] = 126;
    head[2] = static_cast<std::uint8_t>(size >> 8);
    head[3] = static_cast<std::uint8_t>(size);
    headLen = 4;
  } else {
    head[1] = 127;
    for (int i = 0; i < 8; ++i) head[2 + i] = static_cast<std::uint8_t>(std::uint64_t{size} >> (56 - 8 * i));
    headLen = 10;
  }
  iovec parts[2] = {{head, headLen}, {const_cast<void*>(data), size}};
  int count = size > 0 ? 2 : 1;
  iovec* iov = parts;
  while (count > 0) {
    msghdr msg{};
    msg.msg_iov = iov;
    msg.msg_iovlen = static_cast<decltype(msg.msg_iovlen)>(count);
    // MSG_NOSIGNAL turns a vanished peer into an error return instead of a SIGPIPE.
    ssize_t n = ::sendmsg(fd_, &msg, MSG_NOSIGNAL);
    if (n < 0) {
      if (errno == EINTR) continue;
      return false;
    }
    auto sent = static_cast<std::size_t>(n);
    // sendmsg may take just part of the data. With a 4-byte header and a 300-byte payload, a
    // return of 100 uses up the header and leaves 204 bytes from payload offset 96.
    while (count > 0 && sent >= iov->iov_len) {
      sent -= iov->iov_len;
      ++iov;
      --count;
    }
    if (count > 0) {
      iov->iov_base = static_cast<std::uint8_t*>(iov->iov_base) + sent;
      iov->iov_len -= sent;
    }
  }
  return true;
}
