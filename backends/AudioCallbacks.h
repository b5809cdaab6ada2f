#pragma once

#include <cstddef>
#include <cstdint>
#include <functional>
#include <string>

// Called once per device period on a real-time thread with the device buffer to fill:
// `frames` frames in the render format, `bytes` = frames x bytes per frame. The callee
// must write all `bytes` bytes (silence included).
using RenderCallback = std::function<void(std::uint8_t* buffer, std::uint32_t frames, std::size_t bytes)>;

// Called on a real-time thread with each captured block (never with zero frames), in the
// capture format. `data` is valid only during the call.
using CaptureCallback = std::function<void(const std::uint8_t* data, std::uint32_t frames)>;

// Called after the backend closed the stream by itself because the device failed
// (reason "device_invalidated"). Never called for closes the engine asked for.
using ErrorCallback = std::function<void(const std::string& reason)>;
