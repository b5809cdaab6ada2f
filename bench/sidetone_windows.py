#!/usr/bin/python3
"""The keyed sidetone's level over sliding 0.3 s windows, on a stream that follows earlier
sidetone use on the same bridge, heard on the virtual loopback.

Usage: bench/sidetone_windows.py [--runs N] [--backend ID]
Needs a built tarvio-bridge (TARVIO_BRIDGE_BIN, else build/default/tarvio-bridge).

Each run starts a bridge, keys a tone at 100 % on a first stream and closes it, then opens
a second stream playing a 1 kHz program at 0.5 and keys a 700 Hz tone at 50 %. From 20 ms
after the tone appears until key-up, every 0.3 s window (10 ms steps) must hold the tone at
0.5 and the ducked program at 0.25, within 0.005 (amplitudes by correlation: 0.3 s holds
whole cycles of both). Each run also counts dropouts, 10 ms blocks of the steady stretch
where the program falls below 0.23: a stretch of silence the device played because audio
came late, or one the loopback lost. A dropout a whole number of milliseconds long leaves
the 1 kHz program in phase but turns the 700 Hz tone by a fraction of a cycle, so it shows
in the tone's windows far more than in the program's.
"""
import argparse
import array
import asyncio
import json
import math
import os
import sys
import time

HERE = os.path.dirname(os.path.abspath(__file__))
sys.path.insert(0, os.path.join(HERE, "..", "tests", "e2e"))
from bridge import Bridge, Control, connect_ws, run  # noqa: E402
from devices import LOOPBACK, SPEAKERS  # noqa: E402

RATE = 48000
BLOCK = 480  # 10 ms: 7 cycles of 700 Hz, 10 of 1 kHz
WINDOW = int(0.3 * RATE)


def sine(freq, amp, frames, start):
    out = array.array("f")
    for i in range(start, start + frames):
        v = amp * math.sin(2 * math.pi * freq * i / RATE)
        out.extend((v, v))
    return out.tobytes()


def amplitude(mono, start, n, hz):
    s = c = 0.0
    w = 2 * math.pi * hz / RATE
    for i in range(start, start + n):
        x = mono[i]
        s += x * math.sin(w * i)
        c += x * math.cos(w * i)
    return 2 * math.hypot(s, c) / n


async def one_stream(c, a, st, level, keyed_seconds):
    r = await c.cmd("open_audio", sampleRate=RATE, jitterBufferMs=100,
                    playback={"deviceId": SPEAKERS, "channels": 2}, capture={"deviceId": LOOPBACK, "channels": 2})
    assert r["status"] == "ok", r
    data = bytearray()
    stop = asyncio.Event()

    async def feed():
        start = time.monotonic() - 0.1  # 100 ms ahead, the jitter buffer's worth
        i = 0
        while not stop.is_set():
            await a.send(sine(1000, 0.5, BLOCK, i * BLOCK))
            i += 1
            delay = start + i * BLOCK / RATE - time.monotonic()
            if delay > 0:
                await asyncio.sleep(delay)

    async def read():
        while not stop.is_set():
            try:
                msg = await asyncio.wait_for(a.recv(), 0.2)
            except asyncio.TimeoutError:
                continue
            if isinstance(msg, bytes):
                data.extend(msg)

    tasks = [asyncio.create_task(feed()), asyncio.create_task(read())]
    await asyncio.sleep(0.4)
    await st.send(json.dumps({"cmd": "sidetone", "gate": True, "toneHz": 700, "levelPercent": level}))
    await st.recv()
    await asyncio.sleep(keyed_seconds)
    await st.send(json.dumps({"cmd": "sidetone", "gate": False, "toneHz": 700, "levelPercent": level}))
    await st.recv()
    await asyncio.sleep(0.1)
    stop.set()
    for t in tasks:
        await t
    await c.cmd("close_audio")
    return array.array("f", bytes(data))[0::2]


async def measure(bridge, backend):
    c = await Control.connect(bridge, "st")
    if backend:
        r = await c.cmd("select_backend", backend=backend)
        assert r["status"] == "ok", r
    a = await connect_ws(bridge.url("/audio.ws", "st"))
    st = await connect_ws(bridge.url("/sidetone.ws", "st"))
    await one_stream(c, a, st, 100, 0.3)  # the earlier use
    mono = await one_stream(c, a, st, 50, 1.6)
    tone = [amplitude(mono, k * BLOCK, BLOCK, 700) for k in range(len(mono) // BLOCK)]
    onset = next((k for k in range(30, len(tone)) if tone[k] > 0.25), None)
    if onset is None:
        return None
    end = max(k for k in range(onset, len(tone)) if tone[k] > 0.25) + 1  # key-up
    first, last = (onset + 2) * BLOCK, (end - 2) * BLOCK  # steady stretch, key-up's decay left out
    program = [amplitude(mono, k * BLOCK, BLOCK, 1000) for k in range(onset + 2, end - 2)]
    dropouts = [(onset + 2 + i) * 10 for i, p in enumerate(program) if p < 0.23]
    tones, programs = [], []
    for s in range(first, last - WINDOW + 1, BLOCK):
        tones.append(amplitude(mono, s, WINDOW, 700))
        programs.append(amplitude(mono, s, WINDOW, 1000))
    return tones, programs, dropouts, onset * 10


def main():
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    parser.add_argument("--runs", type=int, default=20)
    parser.add_argument("--backend", default="", help="default: the bridge's own choice")
    args = parser.parse_args()
    passed = 0
    for n in range(1, args.runs + 1):
        bridge = Bridge().wait_ready()
        try:
            result = run(measure(bridge, args.backend))
        finally:
            bridge.close()
        if result is None or not result[0]:
            print(f"run {n}: FAIL the tone was not heard, or not for 0.3 s")
            continue
        tones, programs, dropouts, onset_ms = result
        ok = all(abs(t - 0.5) <= 0.005 for t in tones) and all(abs(p - 0.25) <= 0.005 for p in programs)
        passed += ok
        print(f"run {n}: {'ok  ' if ok else 'FAIL'} {len(tones)} windows, tone {min(tones):.4f}..{max(tones):.4f}, "
              f"program {min(programs):.4f}..{max(programs):.4f}, dropouts {len(dropouts)}"
              + (f" at {dropouts} ms of the stream (key-down heard at {onset_ms} ms)" if dropouts else ""))
    print(f"{passed}/{args.runs} runs held within 0.005")
    return 0 if passed == args.runs else 1


if __name__ == "__main__":
    sys.exit(main())
