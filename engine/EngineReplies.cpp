/*
 * Builds the text for device formats: 44100 Hz, two channels, 16-bit integer samples read
 * "44100Hz/2ch/s16".
 */
#include "engine/EngineReplies.h"

std::string SampleFormatName(const DeviceFormat& format) {
  return (format.isFloat ? "f" : "s") + std::to_string(format.bitsPerSample);
}

std::string FormatText(const DeviceFormat& format) {
  return std::to_string(format.sampleRate) + "Hz/" + std::to_string(format.channels) + "ch/" + SampleFormatName(format);
}
