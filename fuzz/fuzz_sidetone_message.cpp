// The sidetone channel: one text message in, as a page sends it on /sidetone.ws,
// and the serialised reply out. The fuzzing page holds the audio claim with an open
// stream, so valid keying reaches the tone generator, and one render period after
// each message mixes the tone as the device thread would.

#include <cstddef>
#include <cstdint>
#include <string>

#include "ServerWorld.h"

namespace {

const char* const kHolder = "page-a";

}  // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***) {
  // The claim and a stream to mix into, once per process.
  const std::string open =
      R"({"cmd":"open_audio","id":1,"sampleRate":48000,"playback":{"deviceId":"spk","channels":2}})";
  const std::string reply = fuzzsupport::HandleControlText(open, 1, kHolder);
  fuzzsupport::Check(fuzzsupport::CheckReply(open, reply) == "ok", "the fuzzing stream opens", reply);
  return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string text(reinterpret_cast<const char*>(data), size);
  fuzzsupport::CheckReply(text, fuzzsupport::HandleSidetoneText(text, kHolder));
  fuzzsupport::CheckSamplesFinite(fuzzsupport::RenderPeriod());
  // A page without the claim is always refused.
  const std::string other = fuzzsupport::HandleSidetoneText(text, "page-b");
  fuzzsupport::Check(fuzzsupport::CheckReply(text, other) == "error", "only the claim holder keys the tone",
                     text + "\n" + other);
  return 0;
}
