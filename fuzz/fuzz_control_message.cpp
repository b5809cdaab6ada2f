// The control channel: one text message in, as a page sends it on /control.ws, and
// the serialised reply out, handled by the real command table in front of a real
// AudioEngine. After each message one render period runs when a stream is open, so
// a stream the message opened or reconfigured is actually played.

#include <cstddef>
#include <cstdint>
#include <string>

#include "ServerWorld.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string text(reinterpret_cast<const char*>(data), size);
  // Two pages take turns (by the input's length), so the audio claim moves between
  // sessions and the claim checks see both the holder and the other page.
  const bool first = size % 2 == 0;
  const std::string reply = fuzzsupport::HandleControlText(text, first ? 1 : 2, first ? "page-a" : "page-b");
  fuzzsupport::CheckReply(text, reply);
  fuzzsupport::CheckSamplesFinite(fuzzsupport::RenderPeriod());
  return 0;
}
