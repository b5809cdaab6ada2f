/*
 * Asks the sound server about its sinks and sources and hands the answers back as plain values.
 * Each query puts its result object on the stack, starts the request with a pointer to it and
 * blocks in PulseConnection::Complete while the loop thread fills it in. The result is used after
 * Complete has returned true, so a failed query gives nothing rather than half a list.
 */
#include "backends/pulse/PulseDevices.h"

#include <pulse/introspect.h>

namespace {

struct Query {
  PulseConnection* connection;
  std::vector<PulseDevice> devices;
};

// The library calls this once per entry with eol 0, then once more with a nonzero eol and no
// entry. The strings are copied because the info is valid only during the call.
template <class Info>
void Collect(const Info* info, int eol, void* data) {
  auto* query = static_cast<Query*>(data);
  if (eol == 0 && info != nullptr) {
    PulseDevice device;
    device.name = info->name != nullptr ? info->name : "";
    device.description = info->description != nullptr ? info->description : "";
    device.index = info->index;
    device.spec = info->sample_spec;
    device.map = info->channel_map;
    query->devices.push_back(std::move(device));
  }
  // End of list, or an error (no such device): either way the answer is complete.
  if (eol != 0) query->connection->Signal();
}

void OnSink(pa_context*, const pa_sink_info* info, int eol, void* data) { Collect(info, eol, data); }
void OnSource(pa_context*, const pa_source_info* info, int eol, void* data) { Collect(info, eol, data); }

}  // namespace

std::vector<PulseDevice> ListPulseDevices(PulseConnection& connection, PulseDirection direction) {
  Query query{&connection, {}};
  pa_operation* operation = direction == PulseDirection::Sinks
                                ? pa_context_get_sink_info_list(connection.Context(), &OnSink, &query)
                                : pa_context_get_source_info_list(connection.Context(), &OnSource, &query);
  if (!connection.Complete(operation)) return {};
  return std::move(query.devices);
}

std::optional<PulseDevice> FindPulseDevice(PulseConnection& connection, PulseDirection direction,
                                           const std::string& name) {
  Query query{&connection, {}};
  pa_operation* operation =
      direction == PulseDirection::Sinks
          ? pa_context_get_sink_info_by_name(connection.Context(), name.c_str(), &OnSink, &query)
          : pa_context_get_source_info_by_name(connection.Context(), name.c_str(), &OnSource, &query);
  // An unknown name still completes the operation, with an error in place of an entry, so the
  // empty list has to be tested too.
  if (!connection.Complete(operation) || query.devices.empty()) return std::nullopt;
  return std::move(query.devices.front());
}

std::string DefaultPulseDevice(PulseConnection& connection, PulseDirection direction) {
  struct Answer {
    PulseConnection* connection;
    PulseDirection direction;
    std::string name;
  } answer{&connection, direction, {}};
  pa_operation* operation = pa_context_get_server_info(
      connection.Context(),
      [](pa_context*, const pa_server_info* info, void* data) {
        auto* out = static_cast<Answer*>(data);
        const char* name = nullptr;
        // A null info means the request failed; the name then stays empty, the same answer as for
        // a server without a default.
        if (info != nullptr) {
          name = out->direction == PulseDirection::Sinks ? info->default_sink_name : info->default_source_name;
        }
        if (name != nullptr) out->name = name;
        out->connection->Signal();
      },
      &answer);
  if (!connection.Complete(operation)) return {};
  return answer.name;
}
