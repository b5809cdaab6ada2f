#!/usr/bin/python3
"""Click round trip on the "pulse" backend: page -> bridge -> null sink -> its monitor ->
bridge -> page, on a private PulseAudio server, at the shortest period the server grants.

Usage: bench/pulse_round_trip.py [--clicks N] [--jitter-ms MS] [--rate HZ] [--wait-s S] [--codec f32|opus]
                                 [--stall bridge|page|server --stall-ms MS] [--drift-ppm PPM]
Needs a built tarvio-bridge (TARVIO_BRIDGE_BIN, else build/default/tarvio-bridge).

A page streams silence in 5 ms chunks at real-time pace with a click every 1.5 s; each
click's round trip is the time from sending the chunk that starts with it to receiving
the captured message that holds its echo, as the page sees it. The median is printed
beside the period the server granted (the open reply's devicePeriodMs). The page starts
sending 2.5 s after the open: the null sink of the private server only takes up a new
stream once the block it rendered while idle has played (up to 2 s); `--wait-s 0` streams
from the open as a page does, and tells whether that start delay stays as latency.

`--stall` stops the bridge or the sound server (SIGSTOP/SIGCONT), or the page's sending, for
`--stall-ms` once the first half of the clicks is through, and prints the round trip before
and from 2 s after it. `--drift-ppm` runs the page's clock that much fast (or slow, negative)
and prints the playback queue over time from get_playback_stats. `--codec opus` sends the
page's audio as 10 ms Opus packets at 48 kHz (the jitter buffer is then WebRTC's NetEq)."""
import argparse
import array
import asyncio
import math
import os
import signal
import statistics
import struct
import sys
import time

HERE = os.path.dirname(os.path.abspath(__file__))
sys.path.insert(0, os.path.join(HERE, "..", "tests", "e2e"))
sys.path.insert(0, os.path.join(HERE, "..", "tests", "support", "pulse"))
from bridge import Bridge, Control, connect_ws, run  # noqa: E402
from private_pulse import PrivatePulse  # noqa: E402


async def measure(bridge, server, clicks, jitter_ms, rate, wait_s, stall, stall_ms, drift_ppm, codec):
    c = await Control.connect(bridge, "bench")
    a = await connect_ws(bridge.url("/audio.ws", "bench"))
    r = await c.cmd("select_backend", backend="pulse")
    assert r["status"] == "ok", r
    r = await c.cmd("open_audio", sampleRate=rate, jitterBufferMs=jitter_ms,
                    playback={"deviceId": "nullsink", "channels": 1, "codec": codec},
                    capture={"deviceId": "nullsink.monitor", "channels": 1})
    assert r["status"] == "ok", r
    granted = r["playback"]
    # An idle null sink has rendered up to its 2 s maximum latency ahead and plays nothing
    # new until real time catches up, so a page that started at once would keep that start
    # delay as a standing backlog for the whole run. Starting after it measures the path.
    await asyncio.sleep(wait_s)
    chunk = rate // 200 if codec == "f32" else rate // 100  # 5 ms raw, or one 10 ms Opus packet
    every = rate * 3 // 2 // chunk  # a click every 1.5 s: an echo up to 1.4 s late still pairs with its own click
    silence = array.array("f", [0.0] * chunk).tobytes()
    if codec == "f32":
        burst = rate // 1000
        click = array.array("f", [0.8] * burst + [0.0] * (chunk - burst)).tobytes()
    else:
        # Opus keeps little of a 1 ms step; a 5 ms burst of 1 kHz comes through near full level.
        burst = rate // 200
        click = array.array("f", [0.8 * math.sin(2 * math.pi * 1000 * n / rate) for n in range(burst)]
                            + [0.0] * (chunk - burst)).tobytes()
    if codec == "opus":
        from opus import Encoder
        enc = Encoder(1, rate)
        seq = [0]

        def packet(pcm):
            seq[0] += 1
            return struct.pack("<HI", seq[0] & 0xFFFF, (seq[0] * chunk) & 0xFFFFFFFF) + enc.encode(pcm, chunk)
    else:
        def packet(pcm):
            return pcm
    sent = []
    received = []
    queue = []  # (seconds since start, queueMs) once a second
    stall_at = [None]
    pace = 1.0 / (1.0 + drift_ppm * 1e-6)  # the page's seconds per device second

    paused = [0.0]  # the page sends nothing before this time

    def stall_start():
        stall_at[0] = time.monotonic()
        if stall == "page":
            paused[0] = stall_at[0] + stall_ms / 1000.0
        else:
            pid = bridge.proc.pid if stall == "bridge" else server.proc.pid
            os.kill(pid, signal.SIGSTOP)
            asyncio.get_running_loop().call_later(stall_ms / 1000.0, os.kill, pid, signal.SIGCONT)

    async def feed():
        start = time.monotonic()
        total = (clicks + 2) * every
        for i in range(total):
            is_click = i % every == every // 2 and len(sent) < clicks
            if is_click:
                sent.append(time.monotonic())
                if stall and len(sent) == clicks // 2 + 1:
                    # Half a second after this click: a stopped page sends nothing for the
                    # stall, then catches up; a stopped bridge or server is another process,
                    # so the page goes on sending meanwhile.
                    asyncio.get_running_loop().call_later(0.5, stall_start)
            if time.monotonic() < paused[0]:
                await asyncio.sleep(paused[0] - time.monotonic())
            await a.send(packet(click if is_click else silence))
            delay = start + (i + 1) * chunk / rate * pace - time.monotonic()
            if delay > 0:
                await asyncio.sleep(delay)

    async def watch_queue():
        start = time.monotonic()
        while True:
            await asyncio.sleep(1.0)
            s = await c.cmd("get_playback_stats")
            queue.append((time.monotonic() - start, s.get("queueMs"), s.get("underruns"), s.get("queueTrimmedMs"),
                          s.get("queueStretchedMs"), s.get("deviceLatencyMs"), s.get("captureDeviceLatencyMs"),
                          s.get("captureQueueMs")))

    # The Opus path fades in over 20 ms after silence, so its burst comes back at about a third.
    loud_level = 0.4 if codec == "f32" else 0.15

    async def listen(until):
        loud = False
        while time.monotonic() < until:
            try:
                msg = await asyncio.wait_for(a.recv(), max(0.01, until - time.monotonic()))
            except asyncio.TimeoutError:
                break
            now = time.monotonic()
            if not isinstance(msg, bytes):
                continue
            samples = array.array("f", msg)
            peak = max((abs(x) for x in samples), default=0.0)
            if peak > loud_level:
                if not loud:
                    received.append(now)
                loud = True
            elif peak < 0.05:
                loud = False

    feeder = asyncio.create_task(feed())
    watcher = asyncio.create_task(watch_queue()) if drift_ppm else None
    await listen(time.monotonic() + (clicks + 3) * 1.5 + 1.0 + (stall_ms / 1000.0 + 0.5 if stall else 0))
    await feeder
    if watcher:
        watcher.cancel()
    stats = await c.cmd("get_playback_stats")
    trips = []  # (sent at, round trip ms)
    for t in sent:
        later = [x - t for x in received if x > t]
        if later and later[0] < 1.4:  # an echo later than that would be the next click's
            trips.append((t, later[0] * 1000.0))
    return granted, trips, stats, stall_at[0], queue


def main():
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    parser.add_argument("--clicks", type=int, default=20)
    parser.add_argument("--jitter-ms", type=int, default=10, help="the bridge's fixed jitter buffer (prefill)")
    parser.add_argument("--rate", type=int, default=44100, help="the page's rate (the null sink runs at 44100)")
    parser.add_argument("--wait-s", type=float, default=2.5, help="seconds between the open and the page's first send")
    parser.add_argument("--stall", choices=["bridge", "page", "server"])
    parser.add_argument("--stall-ms", type=int, default=300)
    parser.add_argument("--drift-ppm", type=float, default=0.0)
    parser.add_argument("--codec", choices=["f32", "opus"], default="f32")
    parser.add_argument("--each", action="store_true", help="print every click's round trip")
    args = parser.parse_args()
    if args.codec == "opus" and args.rate != 48000:
        args.rate = 48000  # Opus packets are decoded at 48 kHz
    server = PrivatePulse()
    if not server.running():
        print("no private PulseAudio server: " + server.why)
        server.close()
        return 2
    bridge = Bridge(env=server.env()).wait_ready()
    try:
        granted, trips, stats, stall_at, queue = run(measure(bridge, server, args.clicks, args.jitter_ms, args.rate,
                                                             args.wait_s, args.stall, args.stall_ms, args.drift_ppm,
                                                             args.codec))
    finally:
        bridge.close()
        server.close()
    period = granted["devicePeriodMs"]
    frames = granted["bufferFrameCount"]
    device_rate = granted["device"]["sampleRate"]
    if not trips:
        print(f"no click came back; granted period {period:.2f} ms ({frames} frames at {device_rate} Hz); "
              f"stats {stats}")
        return 1
    ms = sorted(t for _, t in trips)
    print(f"pulse click round trip (page -> null sink -> monitor -> page), {args.codec}, {len(trips)}/{args.clicks} clicks, "
          f"jitter buffer {args.jitter_ms} ms, page at {args.rate} Hz, first send {args.wait_s} s after the open:")
    print(f"  median {statistics.median(ms):.1f} ms   p95 {ms[min(len(ms) - 1, int(0.95 * len(ms)))]:.1f} ms   "
          f"min {ms[0]:.1f} ms   max {ms[-1]:.1f} ms   "
          f"| server-granted period {period:.2f} ms ({frames} frames at {device_rate} Hz, 3 ms asked)   "
          f"| underruns {stats.get('underruns')}, trimmed {stats.get('queueTrimmedMs')} ms, "
          f"stretched {stats.get('queueStretchedMs')} ms")
    print("  stats at the end: " + ", ".join(f"{k} {v}" for k, v in sorted(stats.items()) if k.endswith("Ms")))
    if args.each:
        t0 = trips[0][0]
        print("  each click (sent at s: ms): " + ", ".join(f"{s - t0:.1f}: {t:.0f}" for s, t in trips))
    if stall_at is not None:
        before = [t for s, t in trips if s < stall_at]
        after = [t for s, t in trips if s > stall_at + args.stall_ms / 1000.0 + 2.0]
        if before and after:
            print(f"  {args.stall} stalled {args.stall_ms} ms: median before {statistics.median(before):.1f} ms, "
                  f"from 2 s after {statistics.median(after):.1f} ms ({len(after)} clicks)")
    for at, level, underruns, trimmed, stretched, device, capture_device, capture_queue in queue:
        print(f"  t={at:5.1f} s  queue {level} ms  device {device} ms  capture device {capture_device} ms  "
              f"capture queue {capture_queue} ms  underruns {underruns}  trimmed {trimmed} ms  stretched {stretched} ms")
    return 0


if __name__ == "__main__":
    sys.exit(main())
