#!/usr/bin/env python3
"""Checks a bridge that started where AudioGraph is missing (Wine): the registry still offers
"audiograph", the engine fell back to "wasapi_exclusive", and "wasapi_shared" then plays a
1 kHz tone to the null sink that comes back through its monitor at the right level and
frequency, all in the same run.

  audiograph_fallback.py PORT

Prints what it saw; exits 0 when every check passed.
"""
import array
import asyncio
import json
import math
import sys

import websockets

RATE = 48000
AMPLITUDE = 0.5
FREQUENCY = 1000


def sine(frames, start):
    out = array.array("f")
    for i in range(start, start + frames):
        v = AMPLITUDE * math.sin(2 * math.pi * FREQUENCY * i / RATE)
        out.extend([v, v])
    return out.tobytes()


class Control:
    def __init__(self, ws):
        self.ws = ws
        self.next_id = 1

    async def cmd(self, name, **args):
        body = {"cmd": name, "id": self.next_id}
        self.next_id += 1
        body.update(args)
        await self.ws.send(json.dumps(body))
        while True:
            reply = json.loads(await asyncio.wait_for(self.ws.recv(), 15))
            if reply.get("cmd") == name and reply.get("id") == body["id"]:
                return reply


def connect(port, path):
    return websockets.connect(f"ws://127.0.0.1:{port}{path}?session=w1", compression=None, max_size=None,
                              ping_interval=None, close_timeout=2)


def peak_and_frequency(samples, channels, rate):
    mono = samples[0::channels]
    peak = max((abs(x) for x in mono), default=0.0)
    rising = [i for i in range(1, len(mono)) if mono[i - 1] < 0 <= mono[i]]
    gaps = sorted(b - a for a, b in zip(rising, rising[1:]))
    return peak, (rate / gaps[len(gaps) // 2] if gaps else 0.0)


async def main(port):
    failures = []

    def check(ok, what):
        print(("ok   " if ok else "FAIL ") + what)
        if not ok:
            failures.append(what)

    async with connect(port, "/control.ws") as cws, connect(port, "/audio.ws") as aws:
        c = Control(cws)
        r = await c.cmd("list_audio_backends")
        ids = [b["id"] for b in r.get("backends", [])]
        check("audiograph" in ids, f"registry offers audiograph: {ids}")
        check(r.get("current") == "wasapi_exclusive", f"fell back to wasapi_exclusive: current={r.get('current')}")

        r = await c.cmd("select_backend", backend="wasapi_shared")
        check(r.get("status") == "ok", f"select_backend wasapi_shared: {r}")
        r = await c.cmd("list_audio_devices")
        devices = r.get("devices", [])
        sink = next((d["deviceId"] for d in devices if d["direction"] == "render" and d["name"] == "NullSink"), None)
        monitor = next((d["deviceId"] for d in devices
                        if d["direction"] == "capture" and d["name"] == "Monitor of NullSink"), None)
        check(sink is not None and monitor is not None, f"null sink and its monitor listed: {devices}")
        if failures:
            return 1

        r = await c.cmd("open_audio", sampleRate=RATE, jitterBufferMs=40,
                        playback={"deviceId": sink, "channels": 2}, capture={"deviceId": monitor, "channels": 2})
        check(r.get("status") == "ok", f"open_audio on wasapi_shared: {r}")
        if failures:
            return 1

        async def feed():
            pos = 0
            for _ in range(150):  # 3 s in 20 ms chunks, a little faster than real time
                await aws.send(sine(960, pos))
                pos += 960
                await asyncio.sleep(0.018)

        feeder = asyncio.create_task(feed())
        data = bytearray()
        loop = asyncio.get_running_loop()
        end = loop.time() + 2.8
        while loop.time() < end:
            try:
                msg = await asyncio.wait_for(aws.recv(), max(0.01, end - loop.time()))
            except asyncio.TimeoutError:
                break
            if isinstance(msg, bytes):
                data += msg
        await feeder
        samples = array.array("f", bytes(data[: len(data) // 8 * 8]))
        tail = samples[len(samples) // 2:]
        peak, freq = peak_and_frequency(tail, 2, RATE)
        check(abs(peak - AMPLITUDE) <= AMPLITUDE * 0.02, f"tone level back from the monitor: peak={peak:.4f}")
        check(abs(freq - FREQUENCY) <= 10, f"tone frequency back from the monitor: {freq:.1f} Hz")
        r = await c.cmd("close_audio")
        check(r.get("status") == "ok", f"close_audio: {r}")
    return 1 if failures else 0


if __name__ == "__main__":
    sys.exit(asyncio.run(main(int(sys.argv[1]))))
