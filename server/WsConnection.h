#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <string>

// One upgraded WebSocket connection as the channels see it. Sending only queues: the
// I/O thread writes the queue out in order, one message at a time, so no caller ever
// waits on a peer and pong and close frames never interleave with a data frame.
class WsConnection {
 public:
  virtual ~WsConnection() = default;

  // A reply or event. Never dropped; a peer that lets too much pile up, or stops
  // draining for long, is disconnected instead.
  virtual void SendText(std::shared_ptr<const std::string> text) = 0;
  void SendText(std::string text) { SendText(std::make_shared<const std::string>(std::move(text))); }

  // Captured audio as one binary message. When the peer is not reading, the oldest
  // audio still waiting is dropped so the queue stays bounded.
  virtual void SendCapture(const std::uint8_t* data, std::size_t size) = 0;

  // Ends the connection from any thread; pending and later sends are discarded.
  virtual void Close() = 0;

  // Captured messages dropped so far because the peer was not reading.
  virtual std::uint64_t DroppedCaptureMessages() const = 0;
};

// What a channel does with its connection. OnOpen, OnMessage and OnClose run on the
// server's worker threads, one at a time and in order: OnOpen first, then one OnMessage
// per message read, then OnClose once the connection has ended. HandleNow runs on the
// connection's I/O strand, only while nothing of this connection is queued or running.
class ChannelHandler {
 public:
  virtual ~ChannelHandler() = default;
  virtual void OnOpen() = 0;
  // Handles a message that needs no waiting (no engine reply, no playback room) at once
  // and returns true; false sends it on to OnMessage. Must never block.
  virtual bool HandleNow(std::string& payload, bool isText) = 0;
  virtual void OnMessage(std::string& payload, bool isText) = 0;
  virtual void OnClose() = 0;
};
