/*
 * Runs one real engine and server pair in-process for a whole fuzzing run and judges each reply it
 * produces. The free functions at the end forward to a single lazily built world, so engine state,
 * the audio claim and saved settings carry over from one input to the next. A message goes
 * straight to a server handler, which drives the engine; a later render call pulls a period from
 * whichever scripted backend is current. Failed checks end in an abort.
 */
#include "ServerWorld.h"

#include <unistd.h>

#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <mutex>

#include <nlohmann/json.hpp>

#include "TempDir.h"
#include "backends/BackendDescriptor.h"
#include "backends/ErrorCode.h"
#include "engine/AudioEngine.h"
#include "server/WsServer.h"
#include "state/StateManager.h"
#include "support/ScriptedBackend.h"

namespace fuzzsupport {

namespace {

// The engine's devices come from the scripted test backend, so no device threads run:
// periods are rendered on the fuzzing thread. The server is bound to a free port but
// never started, so no socket I/O runs either; its handlers are called directly.
class ServerWorld {
 public:
  ServerWorld()
      : state_(std::make_unique<StateManager>(StatePath())),
        engine_(state_.get(), testsupport::MakeScriptedFactory(scripted_), Registry()),
        server_(0, engine_) {
    // Installed before Start so that events raised while starting already reach the server.
    engine_.SetEventSink([this](const EngineEvent& event) { server_.Broadcast(event); });
    engine_.Start();
  }
  ~ServerWorld() {
    // Stopped while server_ still exists: members are destroyed in reverse order, so server_ goes
    // before engine_, yet the event sink uses it.
    engine_.Stop();
    std::remove(statePath_.c_str());
    std::remove((statePath_ + ".tmp").c_str());
    // rmdir removes only an empty folder, hence the two file removals first.
    rmdir(stateDir_.c_str());
  }

  // Created on first use, stopped at exit.
  static ServerWorld& Get() {
    static ServerWorld world;
    return world;
  }

  WsServer& Server() { return server_; }

  std::vector<float> RenderPeriod(std::uint32_t frames) {
    testsupport::ScriptedBackend* backend = nullptr;
    {
      // The lock covers only the pointer read; Render runs after it is released.
      std::lock_guard<std::mutex> lock(scripted_->mutex);
      backend = scripted_->current;
    }
    std::vector<std::uint8_t> bytes;
    if (backend == nullptr || !backend->Render(bytes, frames)) return {};
    // Whole samples only: 10 bytes would give 2 floats and copy 8 bytes.
    std::vector<float> samples(bytes.size() / sizeof(float));
    std::memcpy(samples.data(), bytes.data(), samples.size() * sizeof(float));
    return samples;
  }

 private:
  static std::vector<BackendDescriptor> Registry() {
    return {{"wasapi_exclusive", "WASAPI (Exclusive)"},
            {"wasapi_shared", "WASAPI (Shared)"},
            {"wasapi_shared_lowlatency", "WASAPI (Shared, Low Latency)"},
            {"audiograph", "Windows AudioGraph (Low Latency)"}};
  }

  // A private state.json: commands persist settings.
  std::string StatePath() {
    stateDir_ = MakeTempDir("tarvio-fuzz-server");
    statePath_ = stateDir_ + "/state.json";
    return statePath_;
  }

  // Declaration order matters: StatePath() assigns both strings while state_ is being initialised,
  // and engine_ takes state_ and scripted_, so each must be constructed before its user.
  std::string stateDir_;
  std::string statePath_;
  std::shared_ptr<testsupport::ScriptedWorld> scripted_ = std::make_shared<testsupport::ScriptedWorld>();
  std::unique_ptr<StateManager> state_;
  AudioEngine engine_;
  WsServer server_;
};

}  // namespace

void Check(bool condition, const char* what, const std::string& detail) {
  if (!condition) {
    std::fprintf(stderr, "invariant broken: %s\n%s\n", what, detail.c_str());
    // abort skips static destructors, so the private state folder stays behind after a failed
    // check.
    std::abort();
  }
}

std::string HandleControlText(const std::string& text, std::uint64_t connectionId, const std::string& session) {
  return ServerWorld::Get().Server().HandleControlText(text, connectionId, session);
}

std::string HandleSidetoneText(const std::string& text, const std::string& session) {
  return ServerWorld::Get().Server().HandleSidetoneText(text, session);
}

std::vector<float> RenderPeriod(std::uint32_t frames) { return ServerWorld::Get().RenderPeriod(frames); }

std::string CheckReply(const std::string& request, const std::string& replyText) {
  const std::string both = request + "\n" + replyText;
  nlohmann::json reply;
  try {
    reply = nlohmann::json::parse(replyText);
  } catch (const nlohmann::json::exception& e) {
    // Does not return, so the code below always sees a parsed reply.
    Check(false, "the reply is JSON", both + "\n" + e.what());
  }
  Check(reply.is_object(), "the reply is an object", both);
  auto status = reply.find("status");
  Check(status != reply.end() && (*status == "ok" || *status == "error"), "status is \"ok\" or \"error\"", both);
  if (*status == "error") {
    auto code = reply.find("code");
    auto message = reply.find("message");
    Check(code != reply.end() && code->is_string() && !code->get<std::string>().empty(), "an error has a code", both);
    Check(message != reply.end() && message->is_string(), "an error has a message", both);
    Check(*code != ErrorCodeName(ErrorCode::InternalError), "no unexpected exception while handling the message", both);
    // The request was not understood, so there is no cmd or id to compare.
    if (*code == ErrorCodeName(ErrorCode::BadJson)) return "error";
  }
  // Parsed as the channels parse: no comments, and no exception on bad text.
  const nlohmann::json parsed = nlohmann::json::parse(request, nullptr, false, false);
  if (parsed.is_object()) {
    for (const char* key : {"cmd", "id"}) {
      auto it = parsed.find(key);
      if (it == parsed.end()) continue;
      // contains comes first because operator[] would insert a null for a missing key, and a
      // request with "id": null would then match a reply that dropped its id.
      Check(reply.contains(key) && reply[key] == *it, "the request's cmd and id are echoed", both);
    }
  }
  return status->get<std::string>();
}

void CheckSamplesFinite(const std::vector<float>& samples) {
  // Rejects NaN and both infinities; an empty vector, as when no stream is open, passes.
  for (float s : samples) Check(std::isfinite(s), "rendered samples are finite");
}

}  // namespace fuzzsupport
