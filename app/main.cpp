// Process entry: command line, run mode, the long-lived objects in start-up order, the
// wait for a stop request, and shutdown in reverse order.
#include <atomic>
#include <cstdio>
#include <mutex>
#include <memory>
#include <string>

#include <boost/asio/io_context.hpp>

#include "app/CommandLine.h"
#include "app/Log.h"
#include "app/ManualResetEvent.h"
#include "app/devices/DeviceChangeNotifier.h"
#include "app/tray/AudioEngineTrayEngine.h"
#include "app/tray/TrayApp.h"
#include "backends/BackendFactory.h"
#include "engine/AudioEngine.h"
#include "platform/process/FatalMessage.h"
#include "platform/process/LocalFolders.h"
#include "platform/process/RunningMarker.h"
#include "platform/process/StopSignals.h"
#include "server/WsServer.h"
#include "state/StateManager.h"

namespace {

constexpr const char* kVersion = "1.0.1";

// Set by Ctrl+C, SIGTERM or SIGHUP. It stays set, so a request that arrives while the
// program is still starting ends the run as soon as the main thread begins to wait,
// instead of being lost.
ManualResetEvent g_stopRequested;

// The tray whose message loop is running; written by the main thread only.
std::atomic<TrayApp*> g_trayApp{nullptr};
std::mutex g_trayMutex;  // keeps the tray alive while the signal thread asks it to quit

void OnStopRequest() {
  g_stopRequested.Set();
  std::lock_guard<std::mutex> lock(g_trayMutex);
  if (TrayApp* tray = g_trayApp.load()) tray->RequestQuit();
}

// Tray mode keeps its log in bridge.log beside state.json, rewritten at every start. A
// second copy (which will fail on the taken port) appends instead, so the running
// copy's log stays whole.
void RedirectOutputToLog(const std::string& statePath, bool append) {
  const auto slash = statePath.find_last_of("\\/");
  const std::string folder = slash == std::string::npos ? std::string() : statePath.substr(0, slash);
  const std::string logPath = folder.empty() ? std::string("bridge.log") : folder + "/bridge.log";
  platform::process::EnsureDirectory(folder);
  if (std::freopen(logPath.c_str(), append ? "a" : "w", stdout) == nullptr) {
    (void)std::freopen("/dev/null", "w", stdout);
  }
}

}  // namespace

int main(int argc, char** argv) {
  // Before any thread exists, so every thread inherits the blocked stop signals.
  platform::process::BlockStopSignals();
  platform::process::EnsureDirectory(platform::process::LocalStateFolder());
  platform::process::RunningMarker runningMarker(platform::process::LocalStateFolder());

  const bool console = HasNoDaemonFlag(argc, argv);
  platform::process::StopSignalWatcher stopWatcher(OnStopRequest);
  const std::uint16_t port = ParsePort(argc, argv);

  int exitCode = 0;
  try {
    boost::asio::io_context io;
    StateManager state(StateManager::GetStatePath());
    if (!console) RedirectOutputToLog(state.Path(), runningMarker.HeldByAnotherCopy());

    std::vector<BackendDescriptor> registry = BuildBackendRegistry();
    BackendFactory factory = MakeBackendFactory();
    auto engine = std::make_unique<AudioEngine>(&state, factory, std::move(registry));
    auto server = std::make_unique<WsServer>(io, port, *engine);
    engine->SetEventSink([srv = server.get()](const nlohmann::json& event) { srv->Broadcast(event); });
    engine->Start();
    server->Start();
    // Device arrivals, removals and default changes make the engine re-resolve its devices.
    auto notifier = std::make_unique<DeviceChangeNotifier>([e = engine.get()] { e->NotifyDevicesChanged(); });

    Log("INFO", std::string("TarvioBridge ") + kVersion + " running -- ws://127.0.0.1:" + std::to_string(port) +
                    "{/control.ws,/audio.ws,/sidetone.ws}.");

    if (console) {
      Log("INFO", "Running with --no-daemon (console, no tray icon); press Ctrl+C to exit.");
      g_stopRequested.Wait();
    } else {
      AudioEngineTrayEngine trayEngine(*engine);
      auto tray = std::make_unique<TrayApp>(trayEngine);
      {
        std::lock_guard<std::mutex> lock(g_trayMutex);
        g_trayApp = tray.get();
      }
      // A stop request that came while starting ends the loop at once.
      if (g_stopRequested.IsSet()) tray->RequestQuit();
      tray->Run();
      {
        std::lock_guard<std::mutex> lock(g_trayMutex);
        g_trayApp = nullptr;
      }
      tray.reset();
    }

    Log("INFO", "Shutting down...");
    server->Stop();
    engine->Stop();
    notifier.reset();
    server.reset();
    engine.reset();
  } catch (const std::exception& e) {
    Log("ERROR", std::string("Fatal startup error: ") + e.what());
    platform::process::ShowFatalMessage("Tarvio Bridge", e.what());
    exitCode = 1;
  }
  Log("INFO", "Shutdown complete.");
  return exitCode;
}
