#!/usr/bin/python3
"""What one stream costs on the "pulse" backend, beside a native client pair in the same run.

Usage: bench/pulse_stream_cost.py [--seconds S] [--warmup S] [--repeat N] [--only f32,opus,native,idle]
                                  [--before BIN]
Needs a built tarvio-bridge (TARVIO_BRIDGE_BIN, else build/default/tarvio-bridge) and the
Debian packages pulseaudio and pulseaudio-utils (pacat, parec).

Everything runs on a private PulseAudio server (tests/support/pulse: a null sink
"nullsink" at 44.1 kHz and its monitor), never the user's.

- f32:    a page at 48 kHz sends a 1 kHz tone in 10 ms messages (mono f32) to /audio.ws after
          open_audio on backend "pulse" (playback "nullsink", capture "nullsink.monitor",
          mono, jitterBufferMs 10, as bench/pulse_round_trip.py opens it) and reads the
          captured audio back. The backend asks for 3 ms periods and a 12 ms playback target
          (4 periods); the server resamples nothing (the stream runs at the sink's rate),
          the bridge resamples 48 <-> 44.1 kHz both ways.
- opus:   the same with the Opus codec (one 10 ms packet per message).
- native: `pacat` playing a tone file and `parec` recording the monitor to /dev/null with
          the same buffer sizes (float32 stereo at 44.1 kHz like the bridge's device
          streams; --latency-msec=12 --process-time-msec=3 for pacat, --latency-msec=3
          for parec), the yardstick for a client's cost.
- idle:   the bridge on "pulse" with two control connections, one subscribed to levels,
          and no stream.

Per thread of the measured processes, over the window after the warm-up: CPU as % of one
core from /proc/PID/task/TID/stat (utime+stime, clock ticks) and, in brackets, from
schedstat (nanoseconds on the CPU, finer); wake-ups per second as voluntary plus
involuntary context switches (/proc/PID/task/TID/status). With --repeat N every figure is
the median of N runs; the machine's load (`uptime`) is printed before and after.
`--before BIN` also measures another build of the bridge (an older one, say) in the same
run, each of its scenarios right beside the same scenario of this build, so both meet the
same machine load; its tables come first.
"""
import argparse
import array
import asyncio
import math
import os
import statistics
import struct
import subprocess
import sys
import tempfile
import time

HERE = os.path.dirname(os.path.abspath(__file__))
sys.path.insert(0, os.path.join(HERE, "..", "tests", "e2e"))
sys.path.insert(0, os.path.join(HERE, "..", "tests", "support", "pulse"))
sys.path.insert(0, HERE)
from bridge import Bridge, Control, connect_ws, run  # noqa: E402
from private_pulse import PrivatePulse  # noqa: E402
from stream_profile import paced, task_sample  # noqa: E402

PAGE_RATE = 48000
CHUNK = PAGE_RATE // 100  # 10 ms
NATIVE_RATE = 44100


def tone(freq, amp, frames, rate, channels=1, start=0):
    out = array.array("f")
    for i in range(frames):
        v = amp * math.sin(2 * math.pi * freq * (start + i) / rate)
        out.extend([v] * channels)
    return out.tobytes()


def window(pids, seconds):
    """{(process, thread name): [cpu % (stat), cpu % (schedstat), wake-ups/s, voluntary/s]} over `seconds`."""
    before = {pid: task_sample_stat(pid) for pid in pids}
    t0 = time.monotonic()
    time.sleep(seconds)
    after = {pid: task_sample_stat(pid) for pid in pids}
    return diff(pids, before, after, time.monotonic() - t0)


async def window_async(pids, seconds):
    before = {pid: task_sample_stat(pid) for pid in pids}
    t0 = time.monotonic()
    await asyncio.sleep(seconds)
    after = {pid: task_sample_stat(pid) for pid in pids}
    return diff(pids, before, after, time.monotonic() - t0)


def task_sample_stat(pid):
    """{tid: (name, ticks, sched ns, switches, voluntary)}: stream_profile's sample plus stat's ticks."""
    base = task_sample(pid)
    out = {}
    tick_ns = 1_000_000_000 // os.sysconf("SC_CLK_TCK")
    for tid, (name, cpu_ns, vol, invol) in base.items():
        try:
            with open(f"/proc/{pid}/task/{tid}/stat") as f:
                fields = f.read().rsplit(")", 1)[1].split()
        except OSError:
            continue
        ticks_ns = (int(fields[11]) + int(fields[12])) * tick_ns
        out[tid] = (name, ticks_ns, cpu_ns, vol + invol, vol)
    return out


def diff(pids, before, after, seconds):
    rows = {}
    for pid in pids:
        proc = process_name(pid)
        for tid, (name, ticks, sched, sw, vol) in after[pid].items():
            t0, s0, w0, v0 = before[pid][tid][1:] if tid in before[pid] else (0, 0, 0, 0)
            row = rows.setdefault((proc, name), [0.0, 0.0, 0.0, 0.0])
            row[0] += (ticks - t0) / 1e9 / seconds * 100.0
            row[1] += (sched - s0) / 1e9 / seconds * 100.0
            row[2] += (sw - w0) / seconds
            row[3] += (vol - v0) / seconds
    return rows


_names = {}


def process_name(pid):
    if pid not in _names:
        with open(f"/proc/{pid}/comm") as f:
            _names[pid] = f.read().strip()
    return _names[pid]


def total(rows, keep=lambda key: True):
    t = [0.0, 0.0, 0.0, 0.0]
    for key, row in rows.items():
        if keep(key):
            for i in range(4):
                t[i] += row[i]
    return t


# ---- the bridge's scenarios -----------------------------------------------------------

async def drain(ws, stop, counter):
    while not stop.is_set():
        try:
            msg = await asyncio.wait_for(ws.recv(), 0.2)
        except asyncio.TimeoutError:
            continue
        if isinstance(msg, bytes):
            counter[0] += 1
            counter[1] += len(msg)


async def bridge_stream(bridge, codec, warmup, seconds):
    session = f"cost-{codec}"
    c = await Control.connect(bridge, session)
    a = await connect_ws(bridge.url("/audio.ws", session))
    r = await c.cmd("select_backend", backend="pulse")
    assert r["status"] == "ok", r
    playback = {"deviceId": "nullsink", "channels": 1}
    if codec == "opus":
        playback["codec"] = "opus"
    r = await c.cmd("open_audio", sampleRate=PAGE_RATE, jitterBufferMs=10, playback=playback,
                    capture={"deviceId": "nullsink.monitor", "channels": 1})
    assert r["status"] == "ok", r
    pcm = [tone(1000, 0.5, CHUNK, PAGE_RATE, start=i * CHUNK) for i in range(10)]  # 1 kHz repeats every 10 ms
    if codec == "opus":
        from opus import Encoder
        enc = Encoder(1)
        packets = [enc.encode(pcm[i % 10], CHUNK) for i in range(10)]

        def message(i):
            return struct.pack("<HI", i & 0xFFFF, (i * CHUNK) & 0xFFFFFFFF) + packets[i % 10]
    else:
        def message(i):
            return pcm[i % 10]
    stop = asyncio.Event()
    got = [0, 0]
    feeder = asyncio.create_task(paced(a, message, 0.01, stop))
    reader = asyncio.create_task(drain(a, stop, got))
    await asyncio.sleep(warmup)
    got0, t0 = list(got), time.monotonic()
    rows = await window_async([bridge.proc.pid], seconds)
    elapsed = time.monotonic() - t0
    stop.set()
    await feeder
    await reader
    stats = await c.cmd("get_playback_stats")
    await c.cmd("close_audio")
    messages = (got[0] - got0[0]) / elapsed
    note = (f"period {r['playback']['devicePeriodMs']:.2f} ms, 100 messages/s in, {messages:.0f} messages/s out "
            f"({(got[1] - got0[1]) / max(1, got[0] - got0[0]):.0f} bytes each), underruns {stats.get('underruns')}")
    return rows, note


async def bridge_idle(bridge, warmup, seconds):
    c1 = await Control.connect(bridge, "idle-1")
    c2 = await Control.connect(bridge, "idle-2")
    r = await c1.cmd("select_backend", backend="pulse")
    assert r["status"] == "ok", r
    r = await c1.cmd("monitor", topic="levels", enable=True)
    assert r["status"] == "ok", r
    await c2.cmd("get_state")
    stop = asyncio.Event()
    events = [0, 0]
    reader = asyncio.create_task(drain_text(c1.ws, stop, events))
    await asyncio.sleep(warmup)
    e0 = events[0]
    rows = await window_async([bridge.proc.pid], seconds)
    stop.set()
    await reader
    return rows, f"{(events[0] - e0) / seconds:.1f} levels events/s"


async def drain_text(ws, stop, counter):
    while not stop.is_set():
        try:
            msg = await asyncio.wait_for(ws.recv(), 0.2)
        except asyncio.TimeoutError:
            continue
        if isinstance(msg, str):
            counter[0] += 1


# ---- the native pair -----------------------------------------------------------------

def native(server, tmp, warmup, seconds):
    path = os.path.join(tmp, "tone.f32")
    if not os.path.exists(path):
        # 441 Hz repeats every 100 frames at 44.1 kHz; long enough for warm-up and window.
        cycle = tone(441, 0.5, 100, NATIVE_RATE, channels=2)
        frames = int((warmup + seconds + 10) * NATIVE_RATE)
        with open(path, "wb") as f:
            f.write(cycle * (frames // 100 + 1))
    env = dict(os.environ, **server.env())
    fmt = ["--format=float32le", f"--rate={NATIVE_RATE}", "--channels=2"]
    play = subprocess.Popen(["pacat", "--playback", "--device=nullsink", *fmt, "--latency-msec=12",
                             "--process-time-msec=3", path], env=env, stdout=subprocess.DEVNULL,
                            stderr=subprocess.PIPE)
    rec = subprocess.Popen(["parec", "--device=nullsink.monitor", *fmt, "--latency-msec=3"], env=env,
                           stdout=subprocess.DEVNULL, stderr=subprocess.PIPE)
    try:
        time.sleep(warmup)
        for p in (play, rec):
            if p.poll() is not None:
                raise RuntimeError(f"{p.args[0]} ended: {p.stderr.read().decode(errors='replace')}")
        rows = window([play.pid, rec.pid], seconds)
    finally:
        for p in (play, rec):
            p.terminate()
            p.wait()
    _names.pop(play.pid, None)
    _names.pop(rec.pid, None)
    return rows, "pacat --latency-msec=12 --process-time-msec=3, parec --latency-msec=3, float32 stereo 44.1 kHz"


# ---- report ---------------------------------------------------------------------------

def median_rows(runs):
    keys = sorted({k for rows in runs for k in rows})
    out = {}
    for k in keys:
        out[k] = [statistics.median(rows.get(k, [0.0, 0.0, 0.0, 0.0])[i] for rows in runs) for i in range(4)]
    return out


def median_totals(runs, keep=lambda key: True):
    totals = [total(rows, keep) for rows in runs]
    return [statistics.median(t[i] for t in totals) for i in range(4)]


def print_rows(title, runs, notes):
    rows = median_rows(runs)
    print(f"\n{title} (median of {len(runs)})" + (f" -- {notes[-1]}" if notes else ""))
    print(f"  {'process/thread':<28} {'cpu % core':>10} {'(sched)':>9} {'wake-ups/s':>11} {'(voluntary)':>12}")
    for (proc, name), (cpu, sched, wake, vol) in sorted(rows.items(), key=lambda kv: (-kv[1][2], kv[0])):
        if cpu == 0 and sched == 0 and wake == 0:
            continue
        print(f"  {proc + '/' + name:<28} {cpu:>10.2f} {sched:>9.2f} {wake:>11.1f} {vol:>12.1f}")
    t = median_totals(runs)
    print(f"  {'= total':<28} {t[0]:>10.2f} {t[1]:>9.2f} {t[2]:>11.1f} {t[3]:>12.1f}")
    return t


def uptime():
    return subprocess.run(["uptime"], capture_output=True, text=True).stdout.strip()


def main():
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    parser.add_argument("--seconds", type=float, default=12.0, help="measuring window per scenario")
    parser.add_argument("--warmup", type=float, default=4.0, help="seconds from the start to the window")
    parser.add_argument("--repeat", type=int, default=3)
    parser.add_argument("--only", default="f32,opus,native,idle")
    parser.add_argument("--before", help="another tarvio-bridge binary measured beside this build")
    args = parser.parse_args()
    wanted = args.only.split(",")
    server = PrivatePulse()
    if not server.running():
        print("no private PulseAudio server: " + server.why)
        server.close()
        return 2
    builds = ([("before", [args.before])] if args.before else []) + [("this build", None)]
    runs = {(b, name): [] for b, _ in builds for name in wanted}
    notes = {(b, name): [] for b, _ in builds for name in wanted}
    print("load before: " + uptime())
    tmp = tempfile.mkdtemp(prefix="tarvio-cost-")
    try:
        for i in range(args.repeat):
            for name in wanted:
                for label, program in builds:
                    if name == "native":
                        if label != builds[-1][0]:
                            continue  # measured once per round, shared by both builds
                        rows, note = native(server, tmp, args.warmup, args.seconds)
                    else:
                        # A fresh bridge for every scenario, so one scenario's threads and
                        # queues cannot colour the next.
                        bridge = Bridge(env=server.env(), program=program).wait_ready()
                        try:
                            if name == "idle":
                                rows, note = run(bridge_idle(bridge, args.warmup, args.seconds))
                            else:
                                rows, note = run(bridge_stream(bridge, name, args.warmup, args.seconds))
                        finally:
                            bridge.close()
                    for b, _ in (builds if name == "native" else [(label, None)]):
                        runs[(b, name)].append(rows)
                        notes[(b, name)].append(note)
                    t = total(rows)
                    who = "" if name == "native" or len(builds) == 1 else f" ({label})"
                    print(f"  run {i + 1} {name:<6}{who}: cpu {t[0]:.2f} % ({t[1]:.2f}), {t[2]:.0f} wake-ups/s -- {note}",
                          flush=True)
    finally:
        server.close()
        for f in os.listdir(tmp):
            os.unlink(os.path.join(tmp, f))
        os.rmdir(tmp)
    print("load after: " + uptime())
    for label, _ in builds:
        if len(builds) > 1:
            print(f"\n======== {label}" + (f": {args.before}" if label == "before" else ""))
        totals = {}
        for name in wanted:
            if name == "native" and label != builds[-1][0]:
                totals[name] = median_totals(runs[(label, name)])
                continue
            totals[name] = print_rows(f"{name}: {args.seconds:.0f} s window after {args.warmup:.0f} s",
                                      runs[(label, name)], notes[(label, name)])
        if "native" in totals:
            n = totals["native"]
            print("\nratio bridge / (pacat + parec), medians:")
            for name in ("f32", "opus"):
                if name in totals:
                    b = totals[name]
                    print(f"  {name:<5} cpu {b[0]:.2f} / {n[0]:.2f} = {b[0] / max(n[0], 1e-9):.2f}x "
                          f"(sched {b[1]:.2f} / {n[1]:.2f} = {b[1] / max(n[1], 1e-9):.2f}x)   "
                          f"wake-ups {b[2]:.0f} / {n[2]:.0f} = {b[2] / max(n[2], 1e-9):.2f}x")
        if "idle" in totals:
            worst = max(median_rows(runs[(label, "idle")]).items(), key=lambda kv: kv[1][2])
            print(f"\nidle: busiest thread {worst[0][1]} at {worst[1][2]:.1f} wake-ups/s, {worst[1][3]:.1f} of them "
              f"voluntary (limit 20)")
    return 0


if __name__ == "__main__":
    sys.exit(main())
