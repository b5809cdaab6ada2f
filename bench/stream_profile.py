#!/usr/bin/python3
"""Whole-process figures for the bridge running on the virtual device world.

Usage: bench/stream_profile.py [--seconds S] [--clicks N] [--only idle,f32,opus,rtt] [--backend ID] [--repeat N]
Needs a built tarvio-bridge (TARVIO_BRIDGE_BIN, else build/default/tarvio-bridge).

Streams run on the shared low-latency WASAPI backend (--backend), where both directions
run at the virtual speakers' shortest period (3 ms).

- rtt:  click round trip page -> playback -> loopback capture -> page, 48 kHz stereo,
        jitterBufferMs 0; the page answers every captured message with one of as many
        frames (it runs on the device clock) and a click about every 0.25 s. Median, p95
        and the floor (two device periods: one to play, one to capture).
- idle: two control connections, one of them subscribed to levels, no stream.
- f32:  one stream at 44.1 kHz (resampled to the speakers' 48 kHz) with loopback capture;
        10 ms chunks in, capture read back.
- opus: one Opus stream (20 ms packets) to the speakers, with loopback capture as f32.

For every scenario: CPU per thread name over the window (from /proc/PID/task/*/schedstat,
nanoseconds on the CPU) as % of one core, and wake-ups per second per thread name
(voluntary context switches from /proc/PID/task/*/status: each is a sleep that ended in a
wake-up; involuntary ones, preemptions, are shown apart). The virtual
world's own threads (names starting "sim") are the stand-in for the sound system and
are totalled apart from the bridge's own threads. With --repeat N each scenario runs N times
and every figure is the median; the machine's load (`uptime`) is printed with each run.
"""
import argparse
import array
import asyncio
import collections
import math
import os
import statistics
import struct
import subprocess
import sys
import time

HERE = os.path.dirname(os.path.abspath(__file__))
sys.path.insert(0, os.path.join(HERE, "..", "tests", "e2e"))
from bridge import Bridge, Control, connect_ws, run  # noqa: E402
from devices import LOOPBACK, SPEAKERS  # noqa: E402


def sine(freq, amp, frames, rate, channels=2, start=0):
    out = array.array("f")
    for i in range(frames):
        v = amp * math.sin(2 * math.pi * freq * (start + i) / rate)
        out.extend([v] * channels)
    return out.tobytes()


# ---- /proc sampling -------------------------------------------------------------------

def _read(path):
    try:
        with open(path) as f:
            return f.read()
    except OSError:
        return None


def task_sample(pid):
    """{tid: (name, cpu_ns, voluntary, involuntary)} for every thread of pid."""
    out = {}
    for tid in os.listdir(f"/proc/{pid}/task"):
        base = f"/proc/{pid}/task/{tid}"
        comm = _read(base + "/comm")
        sched = _read(base + "/schedstat")
        status = _read(base + "/status")
        if comm is None or status is None:
            continue
        if sched is not None:
            cpu_ns = int(sched.split()[0])
        else:  # no schedstat: clock ticks from stat
            stat = _read(base + "/stat").rsplit(")", 1)[1].split()
            cpu_ns = (int(stat[11]) + int(stat[12])) * 1_000_000_000 // os.sysconf("SC_CLK_TCK")
        voluntary = involuntary = 0
        for line in status.splitlines():
            if line.startswith("voluntary_ctxt_switches:"):
                voluntary = int(line.split()[1])
            elif line.startswith("nonvoluntary_ctxt_switches:"):
                involuntary = int(line.split()[1])
        out[tid] = (comm.strip(), cpu_ns, voluntary, involuntary)
    return out


def per_name(before, after, seconds):
    """{name: [cpu % of a core, wake-ups/s, preemptions/s, threads]} over the window."""
    rows = collections.defaultdict(lambda: [0.0, 0.0, 0.0, 0])
    for tid, (name, cpu, vol, invol) in after.items():
        cpu0, vol0, invol0 = before[tid][1:] if tid in before else (0, 0, 0)
        row = rows[name]
        row[0] += (cpu - cpu0) / 1e9 / seconds * 100.0
        row[1] += (vol - vol0) / seconds
        row[2] += (invol - invol0) / seconds
        row[3] += 1
    return dict(rows)


def median_rows(runs):
    """Per thread name, the median of each figure over the runs (0 where a run lacks it)."""
    names = {name for rows in runs for name in rows}
    out = {}
    for name in names:
        cols = [rows.get(name, [0.0, 0.0, 0.0, 0]) for rows in runs]
        out[name] = [statistics.median(c[i] for c in cols) for i in range(3)] + [max(c[3] for c in cols)]
    return out


def print_threads(title, rows, extra=""):
    print(f"\n{title}{extra}")
    print(f"  {'thread':<16} {'n':>2} {'cpu % core':>10} {'wake-ups/s':>11} {'preempted/s':>12}")
    own = [0.0, 0.0, 0.0]
    sim = [0.0, 0.0, 0.0]
    for name, (cpu, wake, preempt, n) in sorted(rows.items(), key=lambda kv: -kv[1][0]):
        if cpu == 0 and wake == 0 and preempt == 0:
            continue
        print(f"  {name:<16} {n:>2} {cpu:>10.3f} {wake:>11.1f} {preempt:>12.1f}")
        total = sim if name.startswith("sim") else own
        total[0] += cpu
        total[1] += wake
        total[2] += preempt
    print(f"  {'= bridge (own)':<19} {own[0]:>10.3f} {own[1]:>11.1f} {own[2]:>12.1f}")
    print(f"  {'= sim* (device)':<19} {sim[0]:>10.3f} {sim[1]:>11.1f} {sim[2]:>12.1f}")
    return own, sim


async def measure_window(pid, seconds):
    before = task_sample(pid)
    t0 = time.monotonic()
    await asyncio.sleep(seconds)
    after = task_sample(pid)
    return per_name(before, after, time.monotonic() - t0)


# ---- scenarios ------------------------------------------------------------------------

BACKEND = "wasapi_shared_lowlatency"


async def control(bridge, session):
    c = await Control.connect(bridge, session)
    r = await c.cmd("select_backend", backend=BACKEND)
    assert r["status"] == "ok", r
    return c


async def idle(bridge, seconds):
    c = await control(bridge, "idle")
    other = await Control.connect(bridge, "idle-2")
    r = await c.cmd("monitor", topic="levels", enable=True)
    assert r["status"] == "ok", r
    await other.cmd("get_state")
    stop = asyncio.Event()
    counter = [0]
    reader = asyncio.create_task(drain(c.ws, stop, counter))
    await asyncio.sleep(1.0)
    rows = await measure_window(bridge.proc.pid, seconds)
    stop.set()
    await reader
    return rows, " -- levels subscribed"


async def paced(ws, messages, period_s, stop):
    start = time.monotonic()
    i = 0
    while not stop.is_set():
        await ws.send(messages(i))
        i += 1
        delay = start + i * period_s - time.monotonic()
        if delay > 0:
            await asyncio.sleep(delay)
    return i


async def drain(ws, stop, counter):
    while not stop.is_set():
        try:
            msg = await asyncio.wait_for(ws.recv(), 0.2)
        except asyncio.TimeoutError:
            continue
        if isinstance(msg, bytes):
            counter[0] += 1


async def f32_stream(bridge, seconds):
    c = await control(bridge, "f32")
    a = await connect_ws(bridge.url("/audio.ws", "f32"))
    rate = 44100
    r = await c.cmd("open_audio", sampleRate=rate, jitterBufferMs=40,
                    playback={"deviceId": SPEAKERS, "channels": 2}, capture={"deviceId": LOOPBACK, "channels": 2})
    assert r["status"] == "ok", r
    chunk = rate // 100
    tone = [sine(1000, 0.5, chunk, rate, start=i * chunk) for i in range(10)]  # 1 kHz repeats every 10 ms
    stop = asyncio.Event()
    received = [0]
    feeder = asyncio.create_task(paced(a, lambda i: tone[i % 10], 0.01, stop))
    reader = asyncio.create_task(drain(a, stop, received))
    await asyncio.sleep(2.0)
    got0, t0 = received[0], time.monotonic()
    rows = await measure_window(bridge.proc.pid, seconds)
    got = received[0] - got0
    elapsed = time.monotonic() - t0
    stop.set()
    await feeder
    await reader
    stats = await c.cmd("get_playback_stats")
    await c.cmd("close_audio")
    period = r["playback"]["devicePeriodMs"]
    extra = (f" -- device period {period:.2f} ms, 100 messages/s in, {got / elapsed:.0f} messages/s out, "
             f"underruns {stats.get('underruns')}")
    return rows, extra


async def opus_stream(bridge, seconds):
    from opus import Encoder
    c = await control(bridge, "opus")
    a = await connect_ws(bridge.url("/audio.ws", "opus"))
    r = await c.cmd("open_audio", sampleRate=48000, jitterBufferMs=40,
                    playback={"deviceId": SPEAKERS, "channels": 2, "codec": "opus"},
                    capture={"deviceId": LOOPBACK, "channels": 2})
    assert r["status"] == "ok", r
    enc = Encoder(2)
    # 1 s of packets encoded ahead, sent in a loop with running sequence numbers.
    packets = [enc.encode(sine(700, 0.5, 960, 48000, start=i * 960), 960) for i in range(50)]

    def message(i):
        return struct.pack("<HI", i & 0xFFFF, (i * 960) & 0xFFFFFFFF) + packets[i % 50]

    stop = asyncio.Event()
    received = [0]
    feeder = asyncio.create_task(paced(a, message, 0.02, stop))
    reader = asyncio.create_task(drain(a, stop, received))
    await asyncio.sleep(2.0)
    got0, t0 = received[0], time.monotonic()
    rows = await measure_window(bridge.proc.pid, seconds)
    got = received[0] - got0
    elapsed = time.monotonic() - t0
    stop.set()
    await feeder
    await reader
    await c.cmd("close_audio")
    return rows, (f" -- device period {r['playback']['devicePeriodMs']:.2f} ms, 50 messages/s in, "
                  f"{got / elapsed:.0f} messages/s out")


async def round_trip(bridge, clicks):
    c = await control(bridge, "rtt")
    a = await connect_ws(bridge.url("/audio.ws", "rtt"))
    r = await c.cmd("open_audio", sampleRate=48000, jitterBufferMs=0,
                    playback={"deviceId": SPEAKERS, "channels": 2}, capture={"deviceId": LOOPBACK, "channels": 2})
    assert r["status"] == "ok", r
    period_ms = r["playback"]["devicePeriodMs"]
    frames = r["playback"]["bufferFrameCount"]
    # The page runs on the device's clock, as a low-latency page does: for every captured
    # message it sends one message of as many frames. When it falls behind (several
    # messages waiting) it answers only the newest, so no backlog builds in the ring and
    # the figure is the path's own latency, not the page's scheduling.
    every = max(2, int(0.25 / (period_ms / 1000)))  # a click about every 0.25 s
    sent, received = [], []
    loud = False
    replies = 0
    deadline = time.monotonic() + 30 + clicks * 0.5
    await a.send(array.array("f", [0.0] * (frames * 2)).tobytes())
    while len(sent) < clicks + 1 and time.monotonic() < deadline:
        try:
            msg = await asyncio.wait_for(a.recv(), 1.0)
        except asyncio.TimeoutError:
            await a.send(array.array("f", [0.0] * (frames * 2)).tobytes())
            continue
        now = time.monotonic()
        if not isinstance(msg, bytes):
            continue
        samples = array.array("f", msg)
        peak = max((abs(x) for x in samples), default=0.0)
        if peak > 0.4:
            if not loud:
                received.append(now)
            loud = True
        elif peak < 0.05:
            loud = False
        if len(getattr(a, "messages", ())) > 0:
            continue  # behind: answer the newest only
        n = len(samples) // 2
        replies += 1
        if replies > 2 * every and replies % every == 0:
            sent.append(time.monotonic())
            click = min(n, 48)  # 1 ms
            out = array.array("f", [0.8] * (click * 2) + [0.0] * ((n - click) * 2))
        else:
            out = array.array("f", [0.0] * (n * 2))
        await a.send(out.tobytes())
    stats = await c.cmd("get_playback_stats")
    await c.cmd("close_audio")
    trips = []
    for t in sent:
        later = [x - t for x in received if x > t]
        if later and later[0] < 0.2:
            trips.append(later[0] * 1000.0)
    return period_ms, frames, trips, stats.get("underruns")


def main():
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    parser.add_argument("--seconds", type=float, default=20.0, help="measuring window per scenario")
    parser.add_argument("--clicks", type=int, default=100)
    parser.add_argument("--only", default="rtt,idle,f32,opus")
    parser.add_argument("--backend", default=BACKEND)
    parser.add_argument("--repeat", type=int, default=1, help="runs per scenario; figures are medians")
    parser.add_argument("--cpp-rtt", action="store_true",
                        help="also run the C++ page (build/default/click_round_trip), streaming and sparse")
    args = parser.parse_args()
    globals()["BACKEND"] = args.backend
    wanted = args.only.split(",")
    bridge = Bridge().wait_ready()
    try:
        if "rtt" in wanted:
            period, frames, trips, underruns = run(round_trip(bridge, args.clicks))
            if trips:
                trips.sort()
                p95 = trips[min(len(trips) - 1, math.ceil(0.95 * len(trips)) - 1)]
                print(f"click round trip, {len(trips)}/{args.clicks} clicks, jitterBufferMs 0, device period "
                      f"{period:.2f} ms ({frames} frames): median {statistics.median(trips):.2f} ms, "
                      f"p95 {p95:.2f} ms, min {trips[0]:.2f} ms, floor {2 * period:.2f} ms, underruns {underruns}")
            else:
                print("click round trip: no click came back")
        if args.cpp_rtt:
            client = os.environ.get("TARVIO_RTT_BIN", os.path.join(HERE, "..", "build", "default", "click_round_trip"))
            for mode in ([], ["sparse"]):
                result = subprocess.run([client, str(bridge.port), str(args.clicks), BACKEND] + mode,
                                        capture_output=True, text=True, timeout=300)
                print((result.stdout + result.stderr).strip() + (" (sparse)" if mode else " (streaming)"))
        for name, fn in (("idle", idle), ("f32", f32_stream), ("opus", opus_stream)):
            if name in wanted:
                runs = []
                for i in range(args.repeat):
                    load = subprocess.run(["uptime"], capture_output=True, text=True).stdout.strip()
                    rows, extra = run(fn(bridge, args.seconds))
                    runs.append(rows)
                    if args.repeat > 1:
                        own = sum(r[0] for n, r in rows.items() if not n.startswith("sim"))
                        print(f"  {name} run {i + 1}: bridge (own) {own:.3f} % of a core -- {load}", flush=True)
                print_threads(f"{name}: {args.seconds:.0f} s window" + (f", median of {args.repeat}" if args.repeat > 1
                                                                         else ""), median_rows(runs), extra)
    finally:
        bridge.close()
    return 0


if __name__ == "__main__":
    sys.exit(main())
