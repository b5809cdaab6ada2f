"""The audio channel end to end: PCM to the virtual speakers, the loopback back to the page."""
import array
import asyncio
import math

import websockets

from bridge import Control, connect_ws, run
from devices import LOOPBACK, SPEAKERS


def sine(freq, amp, frames, rate=48000, channels=2, start=0):
    out = array.array("f")
    for i in range(start, start + frames):
        v = amp * math.sin(2 * math.pi * freq * i / rate)
        out.extend([v] * channels)
    return out.tobytes()


async def audio_socket(bridge, session):
    return await connect_ws(bridge.url("/audio.ws", session))


async def collect_capture(ws, seconds):
    data = bytearray()
    sizes = []
    loop = asyncio.get_running_loop()
    end = loop.time() + seconds
    while loop.time() < end:
        try:
            msg = await asyncio.wait_for(ws.recv(), max(0.01, end - loop.time()))
        except asyncio.TimeoutError:
            break
        if isinstance(msg, bytes):
            sizes.append(len(msg))
            data += msg
    return bytes(data), sizes


def peak_and_frequency(samples, channels, rate=48000):
    """Peak and the frequency from the median distance between rising zero crossings,
    which a short gap in the captured stream does not disturb."""
    mono = samples[0::channels]
    peak = max((abs(x) for x in mono), default=0.0)
    rising = [i for i in range(1, len(mono)) if mono[i - 1] < 0 <= mono[i]]
    gaps = sorted(b - a for a, b in zip(rising, rising[1:]))
    if not gaps:
        return peak, 0.0
    return peak, rate / gaps[len(gaps) // 2]


def test_pcm_played_to_speakers_comes_back_on_loopback_capture(bridge):
    async def body():
        c = await Control.connect(bridge, "P")
        a = await audio_socket(bridge, "P")
        r = await c.cmd("open_audio", sampleRate=48000, jitterBufferMs=20,
                        playback={"deviceId": SPEAKERS, "channels": 2},
                        capture={"deviceId": LOOPBACK, "channels": 2})
        assert r["status"] == "ok", r
        assert r["capture"]["channels"] == 2
        assert (await c.next_event("buffering"))["reason"] == "prefill"

        async def feed():
            pos = 0
            for _ in range(100):  # 2 s in 20 ms chunks, paced a little faster than real time
                await a.send(sine(1000, 0.5, 960, start=pos))
                pos += 960
                await asyncio.sleep(0.018)
        feeder = asyncio.create_task(feed())
        data, sizes = await collect_capture(a, 1.8)
        await feeder
        assert sizes and max(sizes) <= 4096 and all(s % 8 == 0 for s in sizes)
        samples = array.array("f", data)
        tail = samples[len(samples) // 2:]  # skip the start-up part
        peak, freq = peak_and_frequency(tail, 2)
        assert abs(peak - 0.5) < 0.05, peak
        assert abs(freq - 1000) < 25, freq
        await c.cmd("close_audio")
    run(body())


def test_misaligned_pcm_is_dropped_with_a_warning_and_others_are_silent(bridge):
    async def body():
        c = await Control.connect(bridge, "M")
        a = await audio_socket(bridge, "M")
        other = await audio_socket(bridge, "Other")
        r = await c.cmd("open_audio", sampleRate=48000, playback={"deviceId": SPEAKERS, "channels": 2})
        assert r["status"] == "ok"
        await a.send(b"\x00" * 6)
        await a.send(b"")  # empty: accepted silently
        await a.send("text is ignored")
        await other.send(b"\x00" * 6)  # not the claim holder: dropped without a word
        await a.send(b"\x00" * 16)
        await asyncio.sleep(0.3)
    run(body())
    warnings = [m for m in bridge.log_messages() if "misaligned" in m]
    assert warnings == ["WARN  AudioEngine: dropping misaligned or unexpected PCM chunk"]


def test_second_audio_connection_of_a_session_replaces_the_first(bridge):
    async def body():
        c = await Control.connect(bridge, "R")
        first = await audio_socket(bridge, "R")
        r = await c.cmd("open_audio", sampleRate=48000, playback={"deviceId": SPEAKERS, "channels": 2},
                        capture={"deviceId": LOOPBACK, "channels": 1})
        assert r["status"] == "ok", r
        second = await audio_socket(bridge, "R")
        try:
            while True:
                await asyncio.wait_for(first.recv(), 5)
        except websockets.ConnectionClosed:
            pass
        data, sizes = await collect_capture(second, 0.5)
        assert sizes and all(s % 4 == 0 and s <= 4096 for s in sizes)
    run(body())
    bridge.wait_for_log(r"INFO  WsServer: audio connection closed \(session=R\)")


def test_no_capture_messages_without_capture_direction(bridge):
    async def body():
        c = await Control.connect(bridge, "N")
        a = await audio_socket(bridge, "N")
        r = await c.cmd("open_audio", sampleRate=48000, playback={"deviceId": SPEAKERS, "channels": 1})
        assert r["status"] == "ok"
        data, sizes = await collect_capture(a, 0.4)
        assert sizes == []
    run(body())
