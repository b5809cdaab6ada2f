#pragma once

// One WsServer over one real AudioEngine, shared by every input of a fuzzing run of
// the control and sidetone targets, and the checks their replies must pass. Kept
// behind plain functions so the targets' own files compile in a moment.

#include <cstdint>
#include <string>
#include <vector>

namespace fuzzsupport {

// Aborts, naming the broken invariant and the input, so libFuzzer records a crash.
void Check(bool condition, const char* what, const std::string& detail = {});

// The server's channel handlers (the server and engine are built on first use).
std::string HandleControlText(const std::string& text, std::uint64_t connectionId, const std::string& session);
std::string HandleSidetoneText(const std::string& text, const std::string& session);

// One render period of the open stream, as the device thread would run it; empty
// when no stream is open. The scripted devices are 32-bit float, so are the samples.
std::vector<float> RenderPeriod(std::uint32_t frames = 480);

// The reply envelope both channels promise for every message: a JSON object whose
// "status" is "ok" or "error"; an error has a string code and message; an unexpected
// exception (INTERNAL_ERROR) is a finding; when the request was a JSON object that was
// understood, its "cmd" and "id" come back unchanged. Returns the status.
std::string CheckReply(const std::string& request, const std::string& reply);

void CheckSamplesFinite(const std::vector<float>& samples);

}  // namespace fuzzsupport
