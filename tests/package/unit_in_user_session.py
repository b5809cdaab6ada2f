#!/usr/bin/python3
"""Runs the package's systemd user unit as installed, under a real user manager
(`systemd --user`) in a throw-away session, and checks that the sandboxed bridge still does
its work: it answers on 127.0.0.1, starts on the session's sound server (a private
PulseAudio on $XDG_RUNTIME_DIR/pulse/native, as a desktop has it) and plays into and records
from it, keeps its settings in ~/.local/state/TarvioBridge, lists the same serial ports as an unconfined copy,
and stops cleanly; and that the sandbox is really in force (no new privileges, a system-call
filter, its own user namespace, a read-only root).

The session is made for the test: the user "nobody", a cgroup for its manager, and a private
mount namespace with a /home, a /run/user and a /run/systemd of its own, so nothing of the
machine's own users or services is touched. That needs root and a machine whose PID 1 is not
systemd (a container or a CI machine); elsewhere the script says why it does not run.
Usage: unit_in_user_session.py UNIT_FILE BINARY"""
import array
import asyncio
import json
import math
import os
import pwd
import shutil
import signal
import subprocess
import sys
import tempfile
import time

HERE = os.path.dirname(os.path.abspath(__file__))
sys.path.insert(0, os.path.join(HERE, "..", "e2e"))
import bridge  # noqa: E402

NULL_PA = os.path.join(HERE, "..", "support", "pulse", "null.pa")
SINK, MONITOR = "nullsink", "nullsink.monitor"
HOME = "/home/tester"
JITTER_MS = 25  # the stream's setting, which the bridge then keeps in state.json


def skip(why):
    print(f"unit_in_user_session: not run: {why}")
    sys.exit(0)


def cgroup_roots():
    """The cgroup folders a user manager needs write access to: the named systemd hierarchy
    and the unified one on a hybrid set-up, the one hierarchy on a pure cgroup2 set-up."""
    if os.path.isdir("/sys/fs/cgroup/systemd") and os.path.isdir("/sys/fs/cgroup/unified"):
        return ["/sys/fs/cgroup/systemd", "/sys/fs/cgroup/unified"]
    if os.path.exists("/sys/fs/cgroup/cgroup.controllers"):
        return ["/sys/fs/cgroup"]
    return []


class Session:
    """A user manager for `nobody` in a private mount namespace."""

    def __init__(self, unit_file, binary, port):
        self.user = pwd.getpwnam("nobody")
        self.uid, self.gid = self.user.pw_uid, self.user.pw_gid
        self.runtime = f"/run/user/{self.uid}"
        self.base = tempfile.mkdtemp(prefix="tarvio-session-")
        os.chmod(self.base, 0o755)
        self.log = os.path.join(self.base, "bridge.log")
        self.cgroups = []
        self.manager = None
        self.port = port
        bindir = os.path.join(self.base, "bin")
        os.mkdir(bindir)
        shutil.copy2(binary, os.path.join(bindir, "tarvio-bridge"))
        shutil.copy(NULL_PA, os.path.join(self.base, "null.pa"))
        # The unit as the package installs it; only the program's place (the package's
        # binary, mounted on /usr/local/bin in the session) and a free port differ, and its
        # output goes to a file, there being no journal here.
        with open(unit_file, encoding="utf-8") as f:
            unit = f.read()
        assert "ExecStart=/usr/bin/tarvio-bridge --no-daemon\n" in unit, "the unit's ExecStart changed"
        unit = unit.replace("ExecStart=/usr/bin/tarvio-bridge --no-daemon\n",
                            f"ExecStart=/usr/local/bin/tarvio-bridge --no-daemon --port {port}\n")
        with open(os.path.join(self.base, "tarvio-bridge.service"), "w", encoding="utf-8") as f:
            f.write(unit)
        with open(self.log, "w"):
            pass
        for path in (self.base, bindir, self.log):
            os.chown(path, self.uid, self.gid)

    def start(self):
        for root in cgroup_roots():
            path = os.path.join(root, os.path.basename(self.base))
            os.mkdir(path)
            for name in [path] + [os.path.join(path, n) for n in os.listdir(path)]:
                os.chown(name, self.uid, self.gid)
            self.cgroups.append(path)
        if not self.cgroups:
            return "no cgroup hierarchy this script knows"
        unit_dir = f"{HOME}/.config/systemd/user"
        # Inside the namespace: /run as a booted system has it (its own tmpfs, which a
        # sandbox keeps, with /run/systemd/unit-root, where the manager builds a service's
        # root), the user's home and runtime folders, the session's own sound server instead
        # of the packaged one, then the manager itself.
        script = f"""set -e
mount -t tmpfs -o mode=755 tmpfs /run
mkdir -p /run/systemd/system /run/user; mkdir -m 700 /run/systemd/unit-root
mount -t tmpfs -o mode=755 tmpfs /home
install -d -o {self.uid} -g {self.gid} -m 700 {self.runtime}
install -d -o {self.uid} -g {self.gid} -m 755 {HOME} {HOME}/.config {HOME}/.config/systemd {unit_dir} \
  {unit_dir}/tarvio-bridge.service.d
install -o {self.uid} -g {self.gid} -m 644 {self.base}/tarvio-bridge.service {unit_dir}/
printf '[Service]\\nStandardOutput=append:{self.log}\\nStandardError=inherit\\n' > {unit_dir}/tarvio-bridge.service.d/log.conf
for u in pulseaudio.socket pulseaudio.service pipewire.socket pipewire.service pipewire-pulse.socket pipewire-pulse.service; do
  ln -s /dev/null {unit_dir}/$u
done
mount --bind {self.base}/bin /usr/local/bin
for g in {' '.join(self.cgroups)}; do echo $$ > $g/cgroup.procs; done
exec setpriv --reuid {self.uid} --regid {self.gid} --clear-groups env -i HOME={HOME} USER=nobody LOGNAME=nobody \
  XDG_RUNTIME_DIR={self.runtime} PATH=/usr/bin:/bin /lib/systemd/systemd --user
"""
        with open(os.path.join(self.base, "manager.log"), "wb") as out:
            self.manager = subprocess.Popen(["unshare", "-m", "--propagation", "private", "bash", "-c", script],
                                            stdout=out, stderr=subprocess.STDOUT, start_new_session=True)
        deadline = time.monotonic() + 15
        while time.monotonic() < deadline:
            if self.manager.poll() is not None:
                with open(os.path.join(self.base, "manager.log"), errors="replace") as f:
                    return "systemd --user exited: " + f.read()[-1500:]
            if self.run("systemctl", "--user", "is-system-running", check=False).stdout.strip() in ("running", "degraded"):
                return None
            time.sleep(0.2)
        return "systemd --user did not come up within 15 s"

    def run(self, *argv, check=True, timeout=30):
        """Runs a command as the session's user inside its namespace."""
        cmd = ["nsenter", "-t", str(self.manager.pid), "-m", "setpriv", "--reuid", str(self.uid), "--regid",
               str(self.gid), "--clear-groups", "env", "-i", "PATH=/usr/bin:/bin", f"HOME={HOME}",
               f"XDG_RUNTIME_DIR={self.runtime}", *argv]
        return subprocess.run(cmd, capture_output=True, text=True, check=check, timeout=timeout)

    def unit_property(self, unit, name):
        return self.run("systemctl", "--user", "show", "-p", name, "--value", unit).stdout.strip()

    def wait_log(self, text, timeout=15):
        deadline = time.monotonic() + timeout
        while time.monotonic() < deadline:
            with open(self.log, errors="replace") as f:
                if text in f.read():
                    return
            time.sleep(0.1)
        with open(self.log, errors="replace") as f:
            raise AssertionError(f"no {text!r} in the service's output:\n{f.read()[-3000:]}")

    def close(self):
        if self.manager is not None and self.manager.poll() is None:
            self.run("systemctl", "--user", "exit", check=False)
            try:
                self.manager.wait(15)
            except subprocess.TimeoutExpired:
                pass
        # Whatever is left in the session's cgroups (the manager if it did not exit, a
        # service it did not stop) ends by its process id, then the cgroups go.
        for _ in range(50):
            pids = set()
            for path in self.cgroups:
                for folder, _, files in os.walk(path):
                    if "cgroup.procs" in files:
                        with open(os.path.join(folder, "cgroup.procs")) as f:
                            pids.update(int(p) for p in f.read().split())
            if not pids:
                break
            for pid in pids:
                try:
                    os.kill(pid, signal.SIGKILL)
                except ProcessLookupError:
                    pass
            time.sleep(0.1)
        if self.manager is not None:
            self.manager.wait(5)
        for path in self.cgroups:
            for folder, _, _ in sorted(os.walk(path), key=lambda w: -w[0].count("/")):
                try:
                    os.rmdir(folder)
                except OSError as e:
                    print(f"unit_in_user_session: could not remove {folder}: {e}", file=sys.stderr)
        shutil.rmtree(self.base, ignore_errors=True)


class Remote:
    """What bridge.Control needs to reach a bridge it did not start."""

    def __init__(self, port):
        self.port = port

    def url(self, path, session="s1"):
        return f"ws://127.0.0.1:{self.port}{path}?session={session}"


def tone(frames, start):
    out = array.array("f")
    for i in range(start, start + frames):
        v = 0.5 * math.sin(2 * math.pi * 1000 * i / 48000)
        out.extend([v, v])
    return out.tobytes()


async def sound_works(port):
    """Checks that the bridge started on the session's sound server, plays a 1 kHz tone into
    the null sink, and returns the loudest sample that came back through its monitor after
    the stream's start-up, and the serial ports the bridge lists."""
    remote = Remote(port)
    c = await bridge.Control.connect(remote, "unit-check")
    # With no backend stored, a bridge that finds the session's server at start-up starts on it.
    r = await c.cmd("list_audio_backends")
    assert r["current"] == "pulse", r
    devices = (await c.cmd("list_audio_devices"))["devices"]
    ids = {(d["deviceId"], d["direction"]) for d in devices}
    assert {(SINK, "render"), (MONITOR, "capture")} <= ids, devices
    r = await c.cmd("open_audio", sampleRate=48000, jitterBufferMs=JITTER_MS,
                    playback={"deviceId": SINK, "channels": 2}, capture={"deviceId": MONITOR, "channels": 2})
    assert r["status"] == "ok", r
    audio = await bridge.connect_ws(remote.url("/audio.ws", "unit-check"))
    loudest, sent, start = 0.0, 0, time.monotonic()
    while time.monotonic() - start < 3.0:
        await audio.send(tone(960, sent))
        sent += 960
        try:
            while True:
                msg = await asyncio.wait_for(audio.recv(), 0.001)
                if isinstance(msg, bytes) and time.monotonic() - start > 1.0:
                    loudest = max([loudest] + [abs(x) for x in array.array("f", msg)])
        except asyncio.TimeoutError:
            pass
        await asyncio.sleep(max(0.0, start + sent / 48000 - 0.05 - time.monotonic()))
    assert (await c.cmd("close_audio"))["status"] == "ok"
    ports = (await c.cmd("scan_com_ports"))["ports"]
    return loudest, ports


async def ports_of(b):
    c = await bridge.Control.connect(b, "unit-check")
    return (await c.cmd("scan_com_ports"))["ports"]


def sandbox_of(pid):
    with open(f"/proc/{pid}/status") as f:
        status = dict(line.rstrip("\n").split(":\t", 1) for line in f if ":\t" in line)
    with open(f"/proc/{pid}/uid_map") as f:
        uid_map = f.read().split()
    with open(f"/proc/{pid}/mountinfo") as f:
        root = next(line.split() for line in f if line.split()[4] == "/")
    return status["NoNewPrivs"].strip(), status["Seccomp"].strip(), uid_map, root[5].split(",")


def main():
    unit_file, binary = os.path.abspath(sys.argv[1]), os.path.abspath(sys.argv[2])
    if os.geteuid() != 0:
        skip("making a throw-away user session needs root")
    with open("/proc/1/comm") as f:
        if f.read().strip() == "systemd":
            skip("PID 1 is systemd: run the unit in a real session instead (systemctl --user start tarvio-bridge)")
    for tool in ("unshare", "nsenter", "setpriv", "systemctl", "pulseaudio", "pactl"):
        if shutil.which(tool) is None:
            skip(f"{tool} is not installed")
    if not os.path.exists("/lib/systemd/systemd"):
        skip("no /lib/systemd/systemd")
    session = Session(unit_file, binary, bridge.free_port())
    try:
        why = session.start()
        if why:
            skip(why)
        session.run("systemd-run", "--user", "--unit=session-pulse", "pulseaudio", "-n", "-F",
                    f"{session.base}/null.pa", "--daemonize=no", "--exit-idle-time=-1", "--use-pid-file=false")
        deadline = time.monotonic() + 15
        while session.run("pactl", "info", check=False).returncode != 0:
            assert time.monotonic() < deadline, "the session's PulseAudio did not start"
            time.sleep(0.2)
        time.sleep(0.6)  # a fresh null sink renders ahead at first

        session.run("systemctl", "--user", "start", "tarvio-bridge")
        session.wait_log("Running with --no-daemon")
        pid = int(session.unit_property("tarvio-bridge", "MainPID"))
        no_new_privs, seccomp, uid_map, root_options = sandbox_of(pid)
        assert (no_new_privs, seccomp) == ("1", "2"), (no_new_privs, seccomp)
        assert uid_map == [str(session.uid), str(session.uid), "1"], f"user namespace map {uid_map}"
        assert "ro" in root_options, f"root mounted {root_options}"
        print(f"sandbox: NoNewPrivs {no_new_privs}, Seccomp {seccomp} (filter), uid map {' '.join(uid_map)}, "
              f"/ mounted {','.join(root_options)}")

        loudest, ports = bridge.run(sound_works(session.port))
        assert loudest > 0.3, f"the tone came back through the monitor at only {loudest:.3f}"
        print(f"sound: a 0.5 tone played on {SINK} came back on {MONITOR} at {loudest:.3f}")
        stored = json.loads(session.run("cat", f"{HOME}/.local/state/TarvioBridge/state.json").stdout)
        assert stored.get("lastJitterBufferMs") == JITTER_MS, stored
        print(f"settings: {HOME}/.local/state/TarvioBridge/state.json keeps the stream's jitter buffer, {JITTER_MS} ms")

        bridge.BIN = binary
        unconfined = bridge.Bridge()
        try:
            unconfined.wait_ready()
            expected = bridge.run(ports_of(unconfined))
        finally:
            unconfined.close()
        assert ports == expected, (ports, expected)
        print(f"serial ports: {[p['com'] for p in ports]}, as an unconfined copy lists them")

        session.run("systemctl", "--user", "stop", "tarvio-bridge")
        result = session.unit_property("tarvio-bridge", "Result")
        assert result == "success", result
        session.wait_log("Shutdown complete.")
        print("the unit ran the bridge under a user manager, sandboxed, and stopped it cleanly")
    except BaseException:
        with open(session.log, errors="replace") as f:
            print("the service's output:\n" + f.read()[-4000:], file=sys.stderr)
        raise
    finally:
        session.close()


if __name__ == "__main__":
    main()
