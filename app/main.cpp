// Process entry: command line, run mode, the long-lived objects in start-up order, the
// wait for a stop request, and shutdown in reverse order.
#include <atomic>
#include <chrono>
#include <cstdint>
#include <cstdio>
#include <memory>
#include <mutex>
#include <string>

#include <boost/system/system_error.hpp>

#include "app/CommandLine.h"
#include "app/RunLog.h"
#include "app/StartupErrors.h"
#include "app/devices/DeviceChangeNotifier.h"
#include "app/devices/DeviceChangeRelay.h"
#include "app/tray/AudioEngineTrayEngine.h"
#include "app/tray/TrayApp.h"
#include "backends/BackendFactory.h"
#include "base/AddressWait.h"
#include "base/Log.h"
#include "base/RealtimeLog.h"
#include "base/Version.h"
#include "engine/AudioEngine.h"
#include "platform/coreaudio/CoreAudioSystem.h"
#include "platform/process/ConsoleStreams.h"
#include "platform/process/FatalMessage.h"
#include "platform/process/LocalFolders.h"
#include "platform/process/RunningMarker.h"
#include "platform/process/StopSignals.h"
#include "server/Protocol.h"
#include "server/WsServer.h"
#include "state/StateManager.h"

namespace {

// Set by Ctrl+C, SIGTERM or SIGHUP. It stays set, so a request that arrives while the
// program is still starting ends the run as soon as the main thread begins to wait,
// instead of being lost.
std::atomic<std::uint32_t> g_stopRequested{0};

void WaitForStopRequest() {
  while (g_stopRequested.load() == 0) WaitOnAddressFor(g_stopRequested, 0, std::chrono::hours(1));
}

// The tray whose message loop is running; written by the main thread only.
std::atomic<TrayApp*> g_trayApp{nullptr};
std::mutex g_trayMutex;  // keeps the tray alive while the signal thread asks it to quit

void OnStopRequest() {
  g_stopRequested.store(1);
  WakeAddressWaiters(g_stopRequested);
  std::lock_guard<std::mutex> lock(g_trayMutex);
  if (TrayApp* tray = g_trayApp.load()) tray->RequestQuit();
}

// The engine, the server and the device-change notifier, taken down in one order on
// every way out of the run: the server stops, then the engine (its event thread is
// joined, so no event reaches the server after that, and the sink is dropped as well),
// then the notifier goes and the objects are destroyed. A start-up that fails part-way
// unwinds through the same steps, so a running engine never outlives the server its
// events go to.
struct RunningObjects {
  DeviceChangeRelay backendDeviceChanges;  // outlives the engine, whose backends call it
  std::unique_ptr<AudioEngine> engine;
  std::unique_ptr<WsServer> server;
  std::unique_ptr<DeviceChangeNotifier> notifier;

  RunningObjects() = default;
  RunningObjects(const RunningObjects&) = delete;
  RunningObjects& operator=(const RunningObjects&) = delete;
  ~RunningObjects() { Shutdown(); }

  // Safe to repeat and on a partial start-up (the server's Stop runs in its destructor
  // whatever state it is in, and an engine that never started stops as a no-op).
  void Shutdown() {
    if (server) server->Stop();
    if (engine) {
      engine->Stop();
      engine->SetEventSink(nullptr);
    }
    backendDeviceChanges.Disconnect();
    notifier.reset();
    server.reset();
    engine.reset();
  }
};

// Publishes the tray to the signal thread while its message loop runs, and withdraws it
// on every way out, so a stop request never reaches a tray that is gone.
class PublishedTray {
 public:
  explicit PublishedTray(TrayApp& tray) {
    std::lock_guard<std::mutex> lock(g_trayMutex);
    g_trayApp = &tray;
  }
  ~PublishedTray() {
    std::lock_guard<std::mutex> lock(g_trayMutex);
    g_trayApp = nullptr;
  }
  PublishedTray(const PublishedTray&) = delete;
  PublishedTray& operator=(const PublishedTray&) = delete;
};

// Without a backend stored in state.json, the bridge starts on the sound server's
// devices when a server answers in time; the virtual world is for tests and demos (and
// for a machine with no server). Windows starts on its own endpoints.
void ChooseStartupBackend(AudioEngine& engine, bool virtualDevices) {
  if (virtualDevices) {
    Log(LogLevel::Info, "Starting on the virtual devices (--virtual-devices).");
    engine.SetDefaultBackend(nullptr, SoundServerBackends());
    return;
  }
  engine.SetDefaultBackend([] {
    constexpr std::chrono::milliseconds kWait{1000};
    std::string id = AnsweringSoundServerBackend(kWait);
    if (!id.empty()) {
      Log(LogLevel::Info, "A sound server answers: starting on backend '" + id + "'.");
    } else if (!SoundServerBackends().empty()) {
      Log(LogLevel::Info,
          "No sound server answered within " + std::to_string(kWait.count()) + " ms: starting on the virtual devices.");
    }
    return id;
  });
}

}  // namespace

int main(int argc, char** argv) {
  const CommandLine commandLine = ReadCommandLine(argc, argv);
  // Answered before anything starts: no folder, no listener, no log.
  switch (commandLine.info) {
    case InfoRequest::Help: {
      const std::string folder = platform::process::LocalStateFolder();
      std::fputs(UsageText(kTarvioVersion, platform::process::PathInFolder(folder, "state.json"),
                           platform::process::PathInFolder(folder, kLogFileName))
                     .c_str(),
                 stdout);
      return 0;
    }
    case InfoRequest::Version:
      std::printf("Tarvio Bridge %s\n", kTarvioVersion);
      return 0;
    case InfoRequest::None:
      break;
  }

  // Before any thread exists, so every thread inherits the blocked stop signals.
  platform::process::BlockStopSignals();
  const std::string stateFolder = platform::process::LocalStateFolder();
  platform::process::EnsureDirectory(stateFolder);
  // Taken before anything else touches the folder: a second copy leaves the running
  // copy's settings and log alone.
  platform::process::RunningMarker runningMarker(stateFolder);

  const bool console = commandLine.noDaemon;
  if (console) platform::process::AttachConsoleStreams();
  platform::process::StopSignalWatcher stopWatcher(OnStopRequest);
  const auto startedAt =
      std::chrono::duration_cast<std::chrono::seconds>(std::chrono::system_clock::now().time_since_epoch()).count();
  if (console) Log(LogLevel::Info, RunStartMessage(kTarvioVersion, startedAt));
  LogInvalidPorts(commandLine);
  const std::uint16_t port = commandLine.port;
  // Writes what the audio threads post to the log; it goes before "Shutdown complete."
  auto realtimeLog = std::make_unique<RealtimeLogPump>();

  int exitCode = 0;
  try {
    if (runningMarker.HeldByAnotherCopy()) throw StartupError(AlreadyRunningMessage(stateFolder));
    // The log goes to its file before state.json is read, so what the read reports (a
    // file set aside) is in bridge.log too.
    if (!console) {
      StartLogFile(stateFolder);
      Log(LogLevel::Info, RunStartMessage(kTarvioVersion, startedAt));
    }
    StateManager state(StateManager::GetStatePath());
    for (const std::string& option : commandLine.unknownOptions) {
      Log(LogLevel::Warn, "Ignoring unknown command-line option: " + option);
    }

    std::vector<BackendDescriptor> registry = BuildBackendRegistry();
    RunningObjects running;
    DeviceChangeRelay& backendDeviceChanges = running.backendDeviceChanges;
    BackendFactory factory = MakeBackendFactory([&backendDeviceChanges] { backendDeviceChanges.Notify(); });
    running.engine = std::make_unique<AudioEngine>(&state, factory, std::move(registry));
    AudioEngine* engine = running.engine.get();
    ChooseStartupBackend(*engine, commandLine.virtualDevices);
    try {
      running.server = std::make_unique<WsServer>(port, *engine);
    } catch (const boost::system::system_error& e) {
      throw StartupError(ListenFailureMessage(port, e.code()));
    }
    WsServer* server = running.server.get();
    engine->SetEventSink([server](const EngineEvent& event) { server->Broadcast(event); });
    engine->Start(StateJsonText);
    server->Start();
    // The main thread joins a single-threaded apartment before it uses the audio services
    // (the notifier's enumerator here, the tray's shell calls later) and never leaves it.
    platform::coreaudio::DefaultCoreAudioSystem()->InitializeThread();
    // Device arrivals, removals and default changes make the engine re-resolve its devices.
    running.notifier = std::make_unique<DeviceChangeNotifier>([engine] { engine->NotifyDevicesChanged(); });
    backendDeviceChanges.Connect([engine] { engine->NotifyDevicesChanged(); });

    Log(LogLevel::Info, std::string("TarvioBridge ") + kTarvioVersion + " running -- ws://127.0.0.1:" +
                            std::to_string(port) + "{/control.ws,/audio.ws,/sidetone.ws}.");

    if (console) {
      Log(LogLevel::Info, "Running with --no-daemon (console, no tray icon); press Ctrl+C to exit.");
      WaitForStopRequest();
    } else {
      AudioEngineTrayEngine trayEngine(*engine);
      TrayApp tray(trayEngine);
      {
        PublishedTray published(tray);
        // A stop request that came while starting ends the loop at once.
        if (g_stopRequested.load() != 0) tray.RequestQuit();
        tray.Run();
      }
    }

    Log(LogLevel::Info, "Shutting down...");
    running.Shutdown();
  } catch (const std::exception& e) {
    Log(LogLevel::Error, std::string("Fatal startup error: ") + e.what());
    platform::process::ShowFatalMessage("Tarvio Bridge", e.what());
    exitCode = 1;
  }
  realtimeLog.reset();
  Log(LogLevel::Info, "Shutdown complete.");
  return exitCode;
}
