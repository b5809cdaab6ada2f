#!/usr/bin/python3
"""Load test for the running bridge, driven the way many browser pages would drive it.

Phase 1: many control clients subscribed to levels send commands now and then while one
page streams a 1 kHz sine to the virtual speakers and reads the loopback capture back.
Phase 2: thousands of connect/close cycles over the three endpoints, watching the
bridge's resident memory and thread count for leaks.
Finally the bridge is stopped with SIGTERM and must shut down cleanly.

Prints a summary table and exits 1 when a pass criterion fails (2 when the bridge could
not be started at all).
"""
import argparse
import array
import asyncio
import collections
import itertools
import json
import math
import os
import random
import re
import signal
import sys
import time

HERE = os.path.dirname(os.path.abspath(__file__))
ROOT = os.path.dirname(HERE)
sys.path.insert(0, os.path.join(ROOT, "tests", "e2e"))

import websockets  # noqa: E402

import bridge as e2e  # noqa: E402  (starts the binary with a private XDG_STATE_HOME)

RATE = 48000
CHANNELS = 2
CHUNK_FRAMES = RATE // 100  # 10 ms
LEVELS_PER_SECOND = 20.0  # the bridge meters every 50 ms
CAPTURE_BYTES_PER_SECOND = RATE * CHANNELS * 4
COMMANDS = ("get_version", "get_state", "list_audio_devices")
CYCLE_PATHS = ("/control.ws", "/audio.ws", "/sidetone.ws")
WARMUP_CYCLES = 500
RSS_GROWTH_LIMIT_KIB = 1024
LOG_PROBLEM = re.compile(r"^(\[[0-9:.]+\] )?(WARN|ERROR)\b")

_ids = itertools.count(1)


def ws_options():
    # No compression and no keep-alive pings: the page uses neither, and pings would
    # add traffic the bridge answers on its own.
    return dict(compression=None, max_size=None, ping_interval=None, close_timeout=5, open_timeout=15)


def proc_status(pid, field):
    with open(f"/proc/{pid}/status") as f:
        for line in f:
            if line.startswith(field + ":"):
                return int(line.split()[1])
    raise RuntimeError(f"{field} missing from /proc/{pid}/status")


def rss_kib(pid):
    return proc_status(pid, "VmRSS")


def cpu_seconds(pid):
    """User plus system CPU time the process has used so far."""
    with open(f"/proc/{pid}/stat") as f:
        fields = f.read().rsplit(")", 1)[1].split()
    return (int(fields[11]) + int(fields[12])) / os.sysconf("SC_CLK_TCK")


def thread_count(pid):
    return len(os.listdir(f"/proc/{pid}/task"))


async def settle_threads(pid, target, timeout=10.0):
    """Connection threads finish shortly after their socket closes; wait for that."""
    deadline = time.monotonic() + timeout
    while True:
        n = thread_count(pid)
        if n <= target or time.monotonic() > deadline:
            return n
        await asyncio.sleep(0.05)


_open_sockets = []


async def open_ws(url):
    """Opens a WebSocket that close_all() closes should a phase end early."""
    ws = await websockets.connect(url, **ws_options())
    _open_sockets.append(ws)
    return ws


async def close_all():
    sockets = list(_open_sockets)
    _open_sockets.clear()
    await asyncio.gather(*(ws.close() for ws in sockets), return_exceptions=True)


async def greeting(ws, timeout=15):
    """Reads until a new control connection's two greeting events have arrived and returns
    the names of every event read. Events the engine broadcasts may come in between,
    because a connection is listed for broadcasts before its greeting is sent."""
    names = []
    deadline = time.monotonic() + timeout
    while not ("state_changed" in names and "audio_claim" in names):
        left = deadline - time.monotonic()
        if left <= 0:
            raise RuntimeError(f"no greeting within {timeout} s (got {names})")
        msg = json.loads(await asyncio.wait_for(ws.recv(), left))
        names.append(msg.get("event"))
    return names


def percentile(sorted_values, p):
    if not sorted_values:
        return float("nan")
    rank = max(0, math.ceil(p / 100.0 * len(sorted_values)) - 1)
    return sorted_values[rank]


class Window:
    """The measuring interval of phase 1 on the event loop's clock."""

    def __init__(self):
        self.open = False
        self.start = None
        self.end = None

    def begin(self, now):
        self.open, self.start = True, now

    def finish(self, now):
        self.open, self.end = False, now

    @property
    def seconds(self):
        return (self.end or 0) - (self.start or 0)


class ControlClient:
    """One /control.ws connection: commands go out with unique ids, a reader task matches
    replies to them in order and counts events."""

    def __init__(self, ws, window, latencies):
        self.ws = ws
        self.window = window
        self.latencies = latencies
        self.pending = collections.deque()  # (id, cmd, sent time, future)
        self.sent = 0
        self.answered = 0
        self.error_replies = []
        self.out_of_order = 0
        self.unknown_replies = 0
        self.levels = 0
        self.events = collections.Counter()
        self.closing = False
        self.dropped = None
        self.reader = None

    @classmethod
    async def connect(cls, url, window, latencies):
        ws = await open_ws(url)
        client = cls(ws, window, latencies)
        for name in await greeting(ws):
            client.events[name] += 1
        client.reader = asyncio.create_task(client._read())
        return client

    def send_cmd(self, cmd, **args):
        """Sends one command; the returned future resolves with its reply."""
        cid = next(_ids)
        fut = asyncio.get_running_loop().create_future()
        self.pending.append((cid, cmd, time.monotonic(), fut))
        self.sent += 1
        body = dict(args, cmd=cmd, id=cid)
        return fut, self.ws.send(json.dumps(body))

    async def request(self, cmd, timeout=15, **args):
        fut, sending = self.send_cmd(cmd, **args)
        await sending
        return await asyncio.wait_for(asyncio.shield(fut), timeout)

    async def _read(self):
        try:
            async for raw in self.ws:
                if isinstance(raw, bytes):
                    continue
                # Replies and events come with sorted keys, so a levels event starts like
                # this; skipping its parse keeps the client from becoming the bottleneck.
                if raw.startswith('{"event":"levels"'):
                    self.events["levels"] += 1
                    if self.window.open:
                        self.levels += 1
                    continue
                msg = json.loads(raw)
                if "status" in msg:
                    self._on_reply(msg)
                else:
                    name = msg.get("event")
                    self.events[name] += 1
                    if name == "levels" and self.window.open:
                        self.levels += 1
        except websockets.ConnectionClosed as e:
            if not self.closing:
                self.dropped = f"control connection closed by the bridge ({e})"
        except Exception as e:  # a reply the reader cannot take apart is a finding too
            self.dropped = f"reader failed: {e!r}"
        else:  # the iteration ends quietly on a normal close, which the bridge never starts
            if not self.closing:
                self.dropped = f"control connection closed by the bridge (code {self.ws.close_code})"

    def _on_reply(self, msg):
        now = time.monotonic()
        rid = msg.get("id")
        if self.pending and self.pending[0][0] == rid:
            entry = self.pending.popleft()
        else:
            entry = next((p for p in self.pending if p[0] == rid), None)
            if entry is None:
                self.unknown_replies += 1
                return
            self.out_of_order += 1
            self.pending.remove(entry)
        cid, cmd, sent_at, fut = entry
        self.answered += 1
        self.latencies.append((cmd, now - sent_at))
        if msg.get("status") != "ok" or msg.get("cmd") != cmd:
            self.error_replies.append(msg)
        if not fut.done():
            fut.set_result(msg)

    async def close(self):
        self.closing = True
        await self.ws.close()
        if self.reader:
            await self.reader


async def gather_limited(coros, limit):
    """Runs the coroutines at most `limit` at a time; all of them finish before the first
    failure, if any, is raised."""
    sem = asyncio.Semaphore(limit)

    async def one(c):
        async with sem:
            return await c
    results = await asyncio.gather(*(one(c) for c in coros), return_exceptions=True)
    for r in results:
        if isinstance(r, BaseException):
            raise r
    return results


def sine_chunk():
    # 1 kHz at 48 kHz is exactly 48 samples a period, so a 10 ms chunk repeats seamlessly.
    out = array.array("f")
    for i in range(CHUNK_FRAMES):
        v = 0.5 * math.sin(2 * math.pi * 1000 * i / RATE)
        out.extend([v] * CHANNELS)
    return out.tobytes()


class Player:
    """The page that holds the audio claim: streams the sine, reads the capture back."""

    def __init__(self, control, audio, window):
        self.control = control
        self.audio = audio
        self.window = window
        self.stop = asyncio.Event()
        self.sent_bytes = 0
        self.send_start = None
        self.send_end = None
        self.capture_bytes = 0
        self.capture_messages = 0
        self.bad_capture_messages = 0
        self.tail = collections.deque(maxlen=120)
        self.closing = False
        self.dropped = None
        self.tasks = []

    def start(self):
        self.tasks = [asyncio.create_task(self._feed()), asyncio.create_task(self._capture())]

    async def _feed(self):
        chunk = sine_chunk()
        loop = asyncio.get_running_loop()
        # Two chunks ahead so a late wake-up of this loop does not starve the device.
        for _ in range(2):
            await self.audio.send(chunk)
            self.sent_bytes += len(chunk)
        self.send_start = loop.time()
        due = self.send_start
        while not self.stop.is_set():
            await self.audio.send(chunk)
            self.sent_bytes += len(chunk)
            due += CHUNK_FRAMES / RATE
            delay = due - loop.time()
            if delay > 0:
                await asyncio.sleep(delay)
        self.send_end = loop.time()

    async def _capture(self):
        try:
            async for msg in self.audio:
                if not isinstance(msg, bytes):
                    continue
                self.capture_messages += 1
                if not 0 < len(msg) <= 4096 or len(msg) % (CHANNELS * 4):
                    self.bad_capture_messages += 1
                if self.window.open:
                    self.capture_bytes += len(msg)
                    self.tail.append(msg)
        except websockets.ConnectionClosed as e:
            if not self.closing:
                self.dropped = f"audio connection closed by the bridge ({e})"
        else:
            if not self.closing:
                self.dropped = f"audio connection closed by the bridge (code {self.audio.close_code})"

    def capture_peak(self):
        data = b"".join(self.tail)
        data = data[: len(data) // 4 * 4]
        samples = array.array("f", data)
        return max((abs(x) for x in samples), default=0.0)

    async def finish(self):
        self.stop.set()
        await self.tasks[0]
        reply = await self.control.request("close_audio")
        self.closing = True
        await self.audio.close()
        await self.tasks[1]
        await self.control.close()
        return reply


async def loop_lag_probe(stop, lags):
    """How late this client's event loop wakes up from a 10 ms sleep. Command latency
    measured here includes this lag, so the two are reported side by side."""
    loop = asyncio.get_running_loop()
    while not stop.is_set():
        due = loop.time() + 0.01
        await asyncio.sleep(0.01)
        lags.append(loop.time() - due)


async def command_loop(client, stop, rng):
    """Every 0.2 to 2 s a burst of one to three commands, sent without waiting, so several
    replies of one connection are in flight at once and their order is tested."""
    while not stop.is_set():
        try:
            await asyncio.wait_for(stop.wait(), rng.uniform(0.2, 2.0))
            return
        except asyncio.TimeoutError:
            pass
        for _ in range(rng.choice((1, 1, 2, 3))):
            _, sending = client.send_cmd(rng.choice(COMMANDS))
            await sending


async def phase1(b, args, report):
    window = Window()
    latencies = []
    url = b.url

    # The player first, so the load runs against an open stream.
    pctl = await ControlClient.connect(url("/control.ws", "player"), window, latencies)
    devices = (await pctl.request("list_audio_devices")).get("devices", [])
    by_name = {d.get("name"): d.get("deviceId") for d in devices}
    speakers, loopback = by_name.get("Speakers (Virtual)"), by_name.get("Speakers Loopback (Virtual)")
    if not speakers or not loopback:
        raise RuntimeError(f"virtual speakers or their loopback not listed: {devices}")
    audio = await open_ws(url("/audio.ws", "player"))
    opened = await pctl.request("open_audio", sampleRate=RATE,
                                playback={"deviceId": speakers, "channels": CHANNELS},
                                capture={"deviceId": loopback, "channels": CHANNELS})
    if opened.get("status") != "ok":
        raise RuntimeError(f"open_audio failed: {opened}")
    player = Player(pctl, audio, window)
    player.start()

    clients = await gather_limited(
        [ControlClient.connect(url("/control.ws", f"load{i}"), window, latencies) for i in range(args.clients)], 32)
    acks = await asyncio.gather(*(c.request("monitor", topic="levels", enable=True) for c in clients))
    bad_acks = [a for a in acks if a.get("status") != "ok"]
    report["threads with load"] = thread_count(b.proc.pid)

    stop = asyncio.Event()
    rng = random.Random(1)
    loop = asyncio.get_running_loop()
    await asyncio.sleep(1.0)  # let the stream get past its start-up before measuring
    cpu_start = cpu_seconds(b.proc.pid), time.process_time()
    window.begin(loop.time())
    senders = [asyncio.create_task(command_loop(c, stop, random.Random(rng.random()))) for c in clients]
    lags = []
    senders.append(asyncio.create_task(loop_lag_probe(stop, lags)))
    await asyncio.sleep(args.seconds)
    stop.set()
    window.finish(loop.time())
    report["loadavg"] = os.getloadavg()[0]
    report["bridge cpu"] = (cpu_seconds(b.proc.pid) - cpu_start[0]) / window.seconds
    report["client cpu"] = (time.process_time() - cpu_start[1]) / window.seconds
    await asyncio.gather(*senders)
    report["rss with load"] = rss_kib(b.proc.pid)

    # Every command still in flight gets time to be answered before it counts as lost.
    deadline = time.monotonic() + 15
    while any(c.pending for c in clients) and time.monotonic() < deadline:
        await asyncio.sleep(0.05)

    everyone = clients + [pctl]
    sent = sum(c.sent for c in everyone)
    answered = sum(c.answered for c in everyone)
    errors = [m for c in everyone for m in c.error_replies]
    lat = sorted(t for _, t in latencies)
    by_cmd = {}
    for cmd, t in latencies:
        by_cmd.setdefault(cmd, []).append(t)
    per_cmd = {cmd: (len(ts), percentile(sorted(ts), 50) * 1000, percentile(sorted(ts), 99) * 1000)
               for cmd, ts in sorted(by_cmd.items())}
    rates = sorted(c.levels / window.seconds for c in clients)
    lags.sort()
    sending_seconds = (player.send_end or loop.time()) - player.send_start
    close_reply = await player.finish()
    await gather_limited([c.close() for c in clients], 32)

    return dict(
        sent=sent, answered=answered, lost=sum(len(c.pending) for c in everyone),
        out_of_order=sum(c.out_of_order for c in everyone),
        unknown=sum(c.unknown_replies for c in everyone),
        error_replies=errors + bad_acks + ([close_reply] if close_reply.get("status") != "ok" else []),
        dropped=[d for d in [c.dropped for c in clients] + [pctl.dropped, player.dropped] if d],
        lag_p50_ms=percentile(lags, 50) * 1000, lag_p99_ms=percentile(lags, 99) * 1000,
        per_cmd=per_cmd, p50_ms=percentile(lat, 50) * 1000, p99_ms=percentile(lat, 99) * 1000, max_ms=(lat[-1] * 1000 if lat else 0),
        levels_mean=sum(rates) / len(rates) if rates else 0.0,
        levels_min=rates[0] if rates else 0.0, levels_max=rates[-1] if rates else 0.0,
        capture_bps=player.capture_bytes / window.seconds,
        capture_messages=player.capture_messages, bad_capture=player.bad_capture_messages,
        capture_peak=player.capture_peak(),
        playback_bps=player.sent_bytes / sending_seconds if sending_seconds > 0 else 0.0,
        buffering_events=pctl.events.get("buffering", 0),
        seconds=window.seconds,
    )


async def one_cycle(url, path):
    """One full upgrade and a clean close; a control connection first gets its greeting.
    Returns None when all went well, else what went wrong."""
    ws = await websockets.connect(url, **ws_options())
    try:
        if path == "/control.ws":
            await greeting(ws)
    finally:
        await ws.close()
    if ws.close_code != 1000:
        return f"close code {ws.close_code} on {path}"
    return None


async def run_cycles(b, first, last, concurrency, failures):
    counter = iter(range(first, last))

    async def worker(w):
        # One session per worker: the bridge remembers every session name it has seen,
        # so fresh names per cycle would grow its memory by design.
        session = f"cycle{w}"
        for k in counter:
            path = CYCLE_PATHS[k % len(CYCLE_PATHS)]
            try:
                problem = await one_cycle(b.url(path, session), path)
            except Exception as e:
                problem = f"{path}: {e!r}"
            if problem:
                failures.append(problem)
    await asyncio.gather(*(worker(w) for w in range(concurrency)))


async def phase2(b, args, idle_threads):
    pid = b.proc.pid
    failures = []
    warm = min(WARMUP_CYCLES, args.cycles)
    t0 = time.monotonic()
    await run_cycles(b, 0, warm, args.concurrency, failures)
    warm_seconds = time.monotonic() - t0
    await settle_threads(pid, idle_threads)
    await asyncio.sleep(0.5)
    rss_before = rss_kib(pid)
    t1 = time.monotonic()
    await run_cycles(b, warm, args.cycles, args.concurrency, failures)
    main_seconds = time.monotonic() - t1
    await settle_threads(pid, idle_threads)
    await asyncio.sleep(0.5)
    threads_end = thread_count(pid)
    rss_after = rss_kib(pid)
    total_seconds = warm_seconds + main_seconds
    return dict(cycles=args.cycles, failures=failures, rss_before=rss_before, rss_after=rss_after,
                cycles_per_s=args.cycles / total_seconds if total_seconds > 0 else 0.0,
                threads_end=threads_end)


def log_problems(b, start=0, end=None):
    with b._cv:
        lines = b.lines[start:end]
    return [l for l in lines if LOG_PROBLEM.search(l)]


async def wait_idle_threads(pid, settle=1.0):
    """The thread count once it has stayed the same for `settle` seconds."""
    last, since = thread_count(pid), time.monotonic()
    while time.monotonic() - since < settle:
        await asyncio.sleep(0.1)
        n = thread_count(pid)
        if n != last:
            last, since = n, time.monotonic()
    return last


def run_phase(coro):
    """Runs one phase on a fresh event loop. Returns (result, None), or (None, reason) when
    the phase could not be carried through; its sockets are closed either way."""
    async def wrapper():
        try:
            return await coro
        finally:
            await close_all()
    try:
        return asyncio.run(wrapper()), None
    except Exception as e:
        return None, f"{type(e).__name__}: {e}"


def phase1_checks(p1, log_lines, report):
    tol = 0.10  # rates may stray this far from the expected figure
    return [
        ("phase 1 seconds measured", f"{p1['seconds']:.1f}", None),
        ("commands sent", str(p1["sent"]), None),
        ("commands answered", str(p1["answered"]), p1["answered"] == p1["sent"]),
        ("commands lost", str(p1["lost"]), p1["lost"] == 0),
        ("replies out of order", str(p1["out_of_order"]), p1["out_of_order"] == 0),
        ("replies to no command", str(p1["unknown"]), p1["unknown"] == 0),
        ("error replies", str(len(p1["error_replies"])), not p1["error_replies"]),
        ("connections dropped by the bridge", str(len(p1["dropped"])), not p1["dropped"]),
        ("command latency p50 / p99 / max",
         f"{p1['p50_ms']:.1f} / {p1['p99_ms']:.1f} / {p1['max_ms']:.1f} ms", None),
    ] + [
        (f"  {cmd}: n, p50 / p99", f"{n}, {p50:.1f} / {p99:.1f} ms", None) for cmd, (n, p50, p99) in p1["per_cmd"].items()
    ] + [
        ("levels/s per client mean (min-max)",
         f"{p1['levels_mean']:.2f} ({p1['levels_min']:.2f}-{p1['levels_max']:.2f}), expect {LEVELS_PER_SECOND:g}",
         all(abs(p1[k] - LEVELS_PER_SECOND) <= tol * LEVELS_PER_SECOND
             for k in ("levels_min", "levels_mean", "levels_max"))),
        ("capture bytes/s", f"{p1['capture_bps']:.0f}, expect {CAPTURE_BYTES_PER_SECOND}",
         abs(p1["capture_bps"] - CAPTURE_BYTES_PER_SECOND) <= tol * CAPTURE_BYTES_PER_SECOND),
        ("capture messages malformed", f"{p1['bad_capture']} of {p1['capture_messages']}", p1["bad_capture"] == 0),
        ("capture peak (sine sent at 0.5)", f"{p1['capture_peak']:.3f}", None),
        ("playback bytes/s sent", f"{p1['playback_bps']:.0f}", None),
        ("player 'buffering' events", str(p1["buffering_events"]), None),
        ("this client's event loop lag p50 / p99", f"{p1['lag_p50_ms']:.1f} / {p1['lag_p99_ms']:.1f} ms", None),
        ("CPU under load: bridge / this client",
         f"{report['bridge cpu'] * 100:.0f} % / {report['client cpu'] * 100:.0f} % of one core", None),
        ("system load average (1 min) at the end", f"{report['loadavg']:.2f} on {os.cpu_count()} CPUs", None),
        ("threads / RSS under load", f"{report.get('threads with load')} / {report.get('rss with load')} KiB", None),
        ("WARN/ERROR log lines, phase 1", str(len(log_lines)), not log_lines),
    ]


def phase2_checks(p2, log_lines, idle_threads):
    growth = p2["rss_after"] - p2["rss_before"]
    return [
        ("cycles (failed)", f"{p2['cycles']} ({len(p2['failures'])})", not p2["failures"]),
        ("cycles/s", f"{p2['cycles_per_s']:.0f}", None),
        ("RSS after warm-up / end / growth", f"{p2['rss_before']} / {p2['rss_after']} / {growth} KiB",
         growth < RSS_GROWTH_LIMIT_KIB),
        ("threads at end (idle)", f"{p2['threads_end']} ({idle_threads})", p2["threads_end"] == idle_threads),
        ("WARN/ERROR log lines, phase 2", str(len(log_lines)), not log_lines),
    ]


def print_list(title, items, limit=10):
    if items:
        print(f"\n{title} ({min(limit, len(items))} of {len(items)}):")
        for item in items[:limit]:
            print("  " + (item if isinstance(item, str) else json.dumps(item)))


def main():
    ap = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    ap.add_argument("--bin", default=os.path.join(ROOT, "build", "default", "tarvio-bridge"))
    ap.add_argument("--seconds", type=float, default=30.0, help="length of phase 1 (default 30)")
    ap.add_argument("--clients", type=int, default=256, help="control clients in phase 1 (default 256)")
    ap.add_argument("--cycles", type=int, default=10000, help="connect/close cycles in phase 2 (default 10000)")
    ap.add_argument("--concurrency", type=int, default=16, help="cycles run at once in phase 2 (default 16)")
    args = ap.parse_args()
    if args.seconds <= 0 or args.clients < 1 or args.cycles < 1 or args.concurrency < 1:
        ap.error("--seconds must be above 0; --clients, --cycles and --concurrency at least 1")
    if not (os.path.isfile(args.bin) and os.access(args.bin, os.X_OK)):
        print(f"load_test: no executable bridge at {args.bin}", file=sys.stderr)
        return 2

    e2e.BIN = os.path.abspath(args.bin)
    b = e2e.Bridge()
    checks = []  # (label, measured value, True/False, or None for information only)
    try:
        try:
            b.wait_ready()
        except AssertionError as e:
            print(f"load_test: the bridge did not start: {e}", file=sys.stderr)
            return 2
        pid = b.proc.pid
        idle_threads = asyncio.run(wait_idle_threads(pid))
        print(f"bridge {args.bin}\n  pid {pid}, port {b.port}: {idle_threads} threads, "
              f"{rss_kib(pid)} KiB resident when idle", flush=True)

        mark = len(b.lines)
        print(f"phase 1: {args.clients} control clients + 1 player for {args.seconds:g} s ...", flush=True)
        report = {}
        p1, p1_error = run_phase(phase1(b, args, report))
        p1_log = log_problems(b, mark)
        if p1:
            checks += phase1_checks(p1, p1_log, report)
        else:
            checks += [("phase 1 carried through", p1_error, False),
                       ("WARN/ERROR log lines, phase 1", str(len(p1_log)), not p1_log)]
        if b.proc.poll() is None:
            threads = asyncio.run(settle_threads(pid, idle_threads))
            checks.append(("threads after phase 1 (idle)", f"{threads} ({idle_threads})", None))

            mark = len(b.lines)
            print(f"phase 2: {args.cycles} connect/close cycles, {args.concurrency} at once ...", flush=True)
            p2, p2_error = run_phase(phase2(b, args, idle_threads))
            p2_log = log_problems(b, mark)
            if p2:
                checks += phase2_checks(p2, p2_log, idle_threads)
            else:
                checks += [("phase 2 carried through", p2_error, False),
                           ("WARN/ERROR log lines, phase 2", str(len(p2_log)), not p2_log)]
        else:
            p2 = None
            checks.append(("bridge still running after phase 1", f"exit code {b.proc.returncode}", False))

        code = None
        try:
            code = b.stop(signal.SIGTERM, timeout=30)
        except Exception as e:  # a hang on shutdown is a finding, not a crash of the test
            print(f"load_test: bridge did not exit after SIGTERM: {e!r}", file=sys.stderr)
        shutdown_logged = False
        deadline = time.monotonic() + 2
        while code is not None and not shutdown_logged and time.monotonic() < deadline:
            with b._cv:
                shutdown_logged = any(l.endswith("Shutdown complete.") for l in b.lines)
            time.sleep(0.05)
        all_log = log_problems(b)
        checks += [
            ("exit code after SIGTERM", str(code), code == 0),
            ("'Shutdown complete.' logged", "yes" if shutdown_logged else "no", shutdown_logged),
            ("WARN/ERROR log lines, whole run", str(len(all_log)), not all_log),
        ]
    finally:
        b.close()

    width = max(len(c[0]) for c in checks)
    print(f"\n{'measure'.ljust(width)}  {'value':<52} result")
    for label, value, ok in checks:
        verdict = "" if ok is None else ("PASS" if ok else "FAIL")
        print(f"{label.ljust(width)}  {value:<52} {verdict}")

    print_list("WARN/ERROR lines of the bridge", all_log, 200)
    if p1:
        print_list("error replies", p1["error_replies"])
        print_list("connections dropped by the bridge", p1["dropped"])
    if p2:
        print_list("failed cycles", p2["failures"])
    print_list("bridge stderr", b.stderr, 50)

    failed = [c[0] for c in checks if c[2] is False]
    print("\nRESULT: " + ("PASS" if not failed else "FAIL (" + "; ".join(failed) + ")"))
    return 1 if failed else 0


if __name__ == "__main__":
    sys.exit(main())
