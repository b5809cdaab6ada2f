#pragma once

// A PulseAudio server that belongs to one test program: its own mode-700 runtime folder,
// the null.pa beside this header, started with -n so nothing of the user's setup loads,
// and stopped by its process id. The test process talks to it through PULSE_SERVER.

#include <signal.h>
#include <spawn.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

extern char** environ;

namespace testsupport {

class PrivatePulseServer {
 public:
  PrivatePulseServer() {
    char pattern[] = "/tmp/tarvio-pulse-XXXXXX";
    if (mkdtemp(pattern) == nullptr) {
      why_ = "cannot create a private runtime folder";
      return;
    }
    dir_ = pattern;
    chmod(dir_.c_str(), 0700);
    Start();
  }

  ~PrivatePulseServer() {
    Stop();
    std::error_code ignored;
    if (!dir_.empty()) std::filesystem::remove_all(dir_, ignored);
  }

  PrivatePulseServer(const PrivatePulseServer&) = delete;
  PrivatePulseServer& operator=(const PrivatePulseServer&) = delete;

  bool Running() const { return pid_ > 0; }
  // Why the server is not running ("" while it is).
  const std::string& Why() const { return why_; }
  std::string Address() const { return "unix:" + dir_ + "/pulse/native"; }
  const std::string& RuntimeDir() const { return dir_; }

  // Starts the server (again) and waits until it answers; false with Why() set otherwise.
  bool Start() {
    if (Running()) return true;
    if (dir_.empty()) return false;
    const std::string config = std::filesystem::path(__FILE__).parent_path() / "null.pa";
    const std::string log = dir_ + "/server.log";
    std::vector<std::string> args = {"pulseaudio",
                                     "-n",
                                     "-F",
                                     config,
                                     "--daemonize=no",
                                     "--exit-idle-time=-1",
                                     "--use-pid-file=false",
                                     "--log-target=file:" + log};
    std::vector<char*> argv;
    for (auto& a : args) argv.push_back(a.data());
    argv.push_back(nullptr);
    std::vector<std::string> env = Environment();
    std::vector<char*> envp;
    for (auto& e : env) envp.push_back(e.data());
    envp.push_back(nullptr);
    pid_t pid = 0;
    if (posix_spawnp(&pid, "pulseaudio", nullptr, nullptr, argv.data(), envp.data()) != 0) {
      why_ = "pulseaudio could not be started (is the Debian package pulseaudio installed?)";
      return false;
    }
    pid_ = pid;
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(15);
    while (std::chrono::steady_clock::now() < deadline) {
      int status = 0;
      if (waitpid(pid_, &status, WNOHANG) == pid_) {
        pid_ = 0;
        why_ = "pulseaudio exited at start: " + ReadFile(log);
        return false;
      }
      if (std::system((Prefix() + "pactl info >/dev/null 2>&1").c_str()) == 0) {
        // A null sink that has just started renders about half a second ahead; a stream
        // opened at once gets no write requests until that has passed.
        std::this_thread::sleep_for(std::chrono::milliseconds(kSettleMs));
        why_.clear();
        return true;
      }
      std::this_thread::sleep_for(std::chrono::milliseconds(100));
    }
    Stop();
    why_ = "pulseaudio did not answer pactl info within 15 s (is pulseaudio-utils installed?)";
    return false;
  }

  // Ends the server by its process id and reaps it.
  void Stop() {
    if (pid_ <= 0) return;
    kill(pid_, SIGTERM);
    int status = 0;
    for (int i = 0; i < 50 && waitpid(pid_, &status, WNOHANG) == 0; ++i) {
      std::this_thread::sleep_for(std::chrono::milliseconds(100));
    }
    if (waitpid(pid_, &status, WNOHANG) == 0) {
      kill(pid_, SIGKILL);
      waitpid(pid_, &status, 0);
    }
    pid_ = 0;
  }

  // Runs pactl against this server; returns its standard output (trailing newline cut).
  std::string Pactl(const std::string& args) const {
    std::string out;
    FILE* pipe = popen((Prefix() + "pactl " + args + " 2>/dev/null").c_str(), "r");
    if (pipe == nullptr) return out;
    char buffer[512];
    while (std::fgets(buffer, sizeof buffer, pipe) != nullptr) out += buffer;
    pclose(pipe);
    while (!out.empty() && out.back() == '\n') out.pop_back();
    return out;
  }

 private:
  std::string Prefix() const {
    return "env XDG_RUNTIME_DIR='" + dir_ + "' HOME='" + dir_ + "' PULSE_SERVER='" + Address() + "' ";
  }

  // The test's environment, with the runtime folder and a home of the server's own so
  // no user configuration or cookie is read or written.
  std::vector<std::string> Environment() const {
    std::vector<std::string> env;
    for (char** e = environ; *e != nullptr; ++e) {
      const std::string entry = *e;
      if (entry.rfind("XDG_RUNTIME_DIR=", 0) == 0 || entry.rfind("HOME=", 0) == 0 || entry.rfind("PULSE_", 0) == 0) {
        continue;
      }
      env.push_back(entry);
    }
    env.push_back("XDG_RUNTIME_DIR=" + dir_);
    env.push_back("HOME=" + dir_);
    return env;
  }

  static std::string ReadFile(const std::string& path) {
    std::ifstream in(path);
    std::stringstream text;
    text << in.rdbuf();
    return text.str();
  }

  static constexpr int kSettleMs = 600;

  std::string dir_;
  std::string why_;
  pid_t pid_ = 0;
};

}  // namespace testsupport
