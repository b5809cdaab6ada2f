"""Starts the real tarvio-bridge binary and talks to it like a browser page would."""
import asyncio
import json
import os
import re
import signal
import socket
import subprocess
import tempfile
import threading
import time

import websockets

# The program's version, from project(VERSION) in CMakeLists.txt, its only home.
with open(os.path.join(os.path.dirname(os.path.abspath(__file__)), "../../CMakeLists.txt"), encoding="utf-8") as _f:
    VERSION = re.search(r"project\(TarvioBridge VERSION ([0-9.]+)", _f.read()).group(1)

BIN = os.environ.get("TARVIO_BRIDGE_BIN", os.path.join(os.path.dirname(__file__), "../../build/default/tarvio-bridge"))


def free_port():
    with socket.socket(socket.AF_INET, socket.SOCK_STREAM) as s:
        s.bind(("127.0.0.1", 0))
        return s.getsockname()[1]


class Bridge:
    """One running bridge with a private state folder; its output is collected line by line."""

    def __init__(self, args=None, console=True, state_home=None, port=None, raw_args=None, env=None, program=None,
                 preexec_fn=None, virtual_devices=None):
        self.port = port or free_port()
        self._tmp = None
        if state_home is None:
            self._tmp = tempfile.TemporaryDirectory(prefix="tarvio-e2e-")
            state_home = self._tmp.name
        self.state_home = state_home
        self.state_dir = os.path.join(state_home, "TarvioBridge")
        port_args = raw_args if raw_args is not None else ["--port", str(self.port)]
        # program: the command that starts the bridge (e.g. ["wine", "tarvio-bridge.exe"]);
        # preexec_fn runs in the child before it starts (resource limits, another user).
        # virtual_devices: start on the virtual device world (--virtual-devices, Linux only), as
        # the tests that rely on it do; by default whenever the Linux program is started.
        if virtual_devices is None:
            virtual_devices = program is None
        argv = ((program or [BIN]) + (["--no-daemon"] if console else []) + port_args + (args or [])
                + (["--virtual-devices"] if virtual_devices else []))
        env = dict(os.environ, XDG_STATE_HOME=state_home, **(env or {}))
        self.proc = subprocess.Popen(argv, stdout=subprocess.PIPE, stderr=subprocess.PIPE, env=env,
                                     preexec_fn=preexec_fn)
        self.lines = []
        self.stderr = []
        self._cv = threading.Condition()
        self._pumps = [threading.Thread(target=self._pump, args=(self.proc.stdout, self.lines), daemon=True),
                       threading.Thread(target=self._pump, args=(self.proc.stderr, self.stderr), daemon=True)]
        for pump in self._pumps:
            pump.start()

    def _pump(self, pipe, sink):
        for raw in pipe:
            with self._cv:
                sink.append(raw.decode("utf-8", "replace").rstrip("\r\n"))  # a Windows console ends lines with CR LF
                self._cv.notify_all()

    def wait_for_log(self, pattern, timeout=10.0, start=0):
        """Returns the first output line from index start matching the regex."""
        rx = re.compile(pattern)
        deadline = time.monotonic() + timeout
        with self._cv:
            while True:
                for line in self.lines[start:]:
                    if rx.search(line):
                        return line
                left = deadline - time.monotonic()
                if left <= 0 or self.proc.poll() is not None and not self._more_pending():
                    raise AssertionError(f"no log line matching {pattern!r}; output:\n" + "\n".join(self.lines))
                self._cv.wait(min(left, 0.05))

    def log_file_text(self):
        """Tray mode's bridge.log beside state.json ("" until it exists)."""
        path = os.path.join(self.state_dir, "bridge.log")
        if not os.path.exists(path):
            return ""
        with open(path, encoding="utf-8") as f:
            return f.read()

    def wait_for_log_file(self, text, timeout=10.0):
        """Waits until bridge.log contains text; returns the whole log then."""
        deadline = time.monotonic() + timeout
        while time.monotonic() < deadline:
            log = self.log_file_text()
            if text in log:
                return log
            time.sleep(0.05)
        raise AssertionError(f"{text!r} not in bridge.log:\n{self.log_file_text()}")

    def _more_pending(self):
        return False

    def wait_ready(self):
        self.wait_for_log(r"Running with --no-daemon")
        return self

    def log_messages(self):
        """Output lines without their time stamps: 'LEVEL message'."""
        with self._cv:
            return [l[15:] if re.match(r"^\[\d\d:\d\d:\d\d\.\d\d\d\] ", l) else l for l in self.lines]

    def wait_exit(self, timeout=20):
        """Waits for the process to end and for its last output lines to be collected."""
        code = self.proc.wait(timeout=timeout)
        for pump in self._pumps:
            pump.join(timeout)
        return code

    def stop(self, sig=signal.SIGINT, timeout=20):
        if self.proc.poll() is None:
            self.proc.send_signal(sig)
        return self.wait_exit(timeout)

    def close(self):
        if self.proc.poll() is None:
            self.proc.kill()
            self.proc.wait()
        if self._tmp:
            self._tmp.cleanup()

    def thread_names(self):
        """The name of every thread of the running bridge, as the kernel reports them."""
        names = []
        for task in os.listdir(f"/proc/{self.proc.pid}/task"):
            try:
                with open(f"/proc/{self.proc.pid}/task/{task}/comm") as f:
                    names.append(f.read().strip())
            except OSError:
                pass  # the thread ended between the listing and the read
        return names

    def status_value(self, field):
        """A /proc/PID/status value in its unit (VmRSS in KiB, Threads as a count)."""
        with open(f"/proc/{self.proc.pid}/status") as f:
            for line in f:
                if line.startswith(field + ":"):
                    return int(line.split()[1])
        raise KeyError(field)

    def url(self, path, session="s1"):
        return f"ws://127.0.0.1:{self.port}{path}" + (f"?session={session}" if session is not None else "")


def raw_http(port, request_bytes, timeout=5.0):
    """Sends raw bytes and returns (status, headers dict with lower-case names, body)."""
    with socket.create_connection(("127.0.0.1", port), timeout=timeout) as s:
        s.sendall(request_bytes)
        data = b""
        while True:
            try:
                chunk = s.recv(65536)
            except socket.timeout:
                break
            if not chunk:
                break
            data += chunk
            head, sep, rest = data.partition(b"\r\n\r\n")
            if sep:
                m = re.search(rb"(?i)content-length:\s*(\d+)", head)
                if m and len(rest) >= int(m.group(1)):
                    break
                if head.startswith(b"HTTP/1.1 101") or head.split(b" ")[1:2] == [b"204"]:
                    break
    head, _, body = data.partition(b"\r\n\r\n")
    lines = head.decode("latin-1").split("\r\n")
    status = int(lines[0].split(" ")[1])
    headers = {}
    for l in lines[1:]:
        k, _, v = l.partition(":")
        headers[k.strip().lower()] = v.strip()
    return status, headers, body


class Control:
    """A /control.ws client: commands get their replies, events are kept in order."""

    def __init__(self, ws):
        self.ws = ws
        self.events = []
        self._next_id = 1

    @classmethod
    async def connect(cls, bridge, session="s1", origin=None):
        ws = await connect_ws(bridge.url("/control.ws", session), origin=origin)
        return cls(ws)

    async def recv_json(self, timeout=10.0):
        raw = await asyncio.wait_for(self.ws.recv(), timeout)
        return raw, json.loads(raw)

    async def next_event(self, name=None, timeout=10.0):
        for i, e in enumerate(self.events):
            if name is None or e.get("event") == name:
                return self.events.pop(i)
        deadline = time.monotonic() + timeout
        while True:
            _, msg = await self.recv_json(max(0.01, deadline - time.monotonic()))
            if "event" in msg and (name is None or msg["event"] == name):
                return msg
            if "event" in msg:
                self.events.append(msg)

    async def send_raw(self, text, timeout=10.0):
        """Sends text and returns (raw reply text, reply) of the next non-event message."""
        await self.ws.send(text)
        while True:
            raw, msg = await self.recv_json(timeout)
            if isinstance(msg, dict) and "event" in msg and "status" not in msg:
                self.events.append(msg)
                continue
            return raw, msg

    async def cmd(self, name, timeout=10.0, **args):
        body = {"cmd": name, "id": self._next_id}
        self._next_id += 1
        body.update(args)
        _, reply = await self.send_raw(json.dumps(body), timeout)
        return reply

    async def close(self):
        await self.ws.close()


_open_sockets = []


async def connect_ws(url, **kwargs):
    """Opens a WebSocket that run() closes at the end of the test body."""
    kwargs.setdefault("compression", None)
    kwargs.setdefault("max_size", None)
    kwargs.setdefault("ping_interval", None)
    kwargs.setdefault("close_timeout", 2)
    ws = await websockets.connect(url, **kwargs)
    _open_sockets.append(ws)
    return ws


def run(coro):
    """Runs a test body, then closes every socket it opened (left open, the client
    library would wait out its close time-out when the loop ends)."""
    async def wrapper():
        try:
            return await coro
        finally:
            while _open_sockets:
                ws = _open_sockets.pop()
                try:
                    await ws.close()
                except Exception:
                    pass
    return asyncio.run(wrapper())
