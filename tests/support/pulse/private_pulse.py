"""A PulseAudio server that belongs to one test or measurement: its own mode-700 runtime
folder, null.pa beside this file, started with -n so nothing of the user's setup loads,
and stopped by its process id."""
import os
import shutil
import subprocess
import tempfile
import time

CONFIG = os.path.join(os.path.dirname(os.path.abspath(__file__)), "null.pa")


class PrivatePulse:
    def __init__(self):
        self.dir = tempfile.mkdtemp(prefix="tarvio-pulse-")
        os.chmod(self.dir, 0o700)
        self.proc = None
        self.why = ""
        self.start()

    @property
    def address(self):
        return f"unix:{self.dir}/pulse/native"

    def env(self):
        """What a client needs in its environment to use this server and no other."""
        return {"XDG_RUNTIME_DIR": self.dir, "PULSE_SERVER": self.address}

    def _server_env(self):
        env = {k: v for k, v in os.environ.items() if not k.startswith("PULSE_")}
        env.update(XDG_RUNTIME_DIR=self.dir, HOME=self.dir)
        return env

    def start(self, timeout=15.0):
        """Starts the server (again); False with `why` set when it cannot."""
        if self.running():
            return True
        if shutil.which("pulseaudio") is None or shutil.which("pactl") is None:
            self.why = "pulseaudio or pactl is not installed (Debian packages pulseaudio, pulseaudio-utils)"
            return False
        log = open(os.path.join(self.dir, "server.log"), "ab")
        self.proc = subprocess.Popen(["pulseaudio", "-n", "-F", CONFIG, "--daemonize=no", "--exit-idle-time=-1",
                                      "--use-pid-file=false"], env=self._server_env(), stdout=log, stderr=log)
        log.close()
        deadline = time.monotonic() + timeout
        while time.monotonic() < deadline:
            if self.proc.poll() is not None:
                self.proc = None
                with open(os.path.join(self.dir, "server.log"), errors="replace") as f:
                    self.why = "pulseaudio exited at start: " + f.read()[-2000:]
                return False
            if subprocess.run(["pactl", "info"], env=dict(self._server_env(), PULSE_SERVER=self.address),
                              stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL).returncode == 0:
                # A null sink that has just started renders about half a second ahead; a
                # stream opened at once gets no write requests until that has passed.
                time.sleep(0.6)
                self.why = ""
                return True
            time.sleep(0.1)
        self.stop()
        self.why = f"pulseaudio did not answer pactl info within {timeout:.0f} s"
        return False

    def running(self):
        return self.proc is not None and self.proc.poll() is None

    def pactl(self, *args):
        """Runs pactl against this server; returns its output, raising on failure."""
        out = subprocess.run(["pactl", *args], env=dict(self._server_env(), PULSE_SERVER=self.address),
                             check=True, capture_output=True, text=True)
        return out.stdout.strip()

    def module_of_sink(self, sink_name):
        """The index of the module that made the sink (from `pactl list short modules`)."""
        for line in self.pactl("list", "short", "modules").splitlines():
            fields = line.split("\t")
            if len(fields) >= 3 and fields[1] == "module-null-sink" and f"sink_name={sink_name}" in fields[2].split():
                return fields[0]
        raise AssertionError(f"no module for sink {sink_name}")

    def sink_inputs(self):
        """(index, sink index) of every playback stream."""
        return [tuple(line.split("\t")[:2]) for line in self.pactl("list", "short", "sink-inputs").splitlines()]

    def sink_index(self, name):
        for line in self.pactl("list", "short", "sinks").splitlines():
            fields = line.split("\t")
            if fields[1] == name:
                return fields[0]
        raise AssertionError(f"no sink {name}")

    def stop(self):
        if self.proc is None:
            return
        if self.proc.poll() is None:
            self.proc.terminate()
            try:
                self.proc.wait(5)
            except subprocess.TimeoutExpired:
                self.proc.kill()
                self.proc.wait()
        self.proc = None

    def close(self):
        self.stop()
        shutil.rmtree(self.dir, ignore_errors=True)
