"""Opus packets from the page through NetEq to the virtual speakers and back."""
import array
import asyncio
import struct
import time

from bridge import Control, connect_ws, run
from devices import LOOPBACK, SPEAKERS
from opus import Encoder
from test_audio import collect_capture, peak_and_frequency, sine

DECODER_KEYS = {
    "open", "codec", "jitterBufferMs", "jitterBufferMode", "underruns", "targetDelayMs", "currentDelayMs",
    "bufferMs", "averageDelayMs", "packetsReceived", "packetsLost", "packetLossRate", "expandRate",
    "speechExpandRate", "preemptiveRate", "accelerateRate", "fecRate", "meanWaitingMs", "maxWaitingMs",
    "totalSamplesReceived", "concealedSamples", "concealmentEvents", "silentConcealedSamples",
    "packetsDiscarded", "fecPacketsReceived", "interruptionCount", "totalInterruptionMs",
    # the latency the page can see, on both sides while capture is open
    "queueMs", "deviceLatencyMs", "queueTrimmedMs", "queueStretchedMs", "captureQueueMs", "captureDeviceLatencyMs",
}


def test_opus_stream_is_heard_on_loopback_and_decoder_stats_flow(bridge):
    async def body():
        c = await Control.connect(bridge, "O")
        a = await connect_ws(bridge.url("/audio.ws", "O"))
        r = await c.cmd("open_audio", sampleRate=48000,
                        playback={"deviceId": SPEAKERS, "channels": 2, "codec": "opus"},
                        capture={"deviceId": LOOPBACK, "channels": 2},
                        adaptiveJitterBuffer={"minMs": 40, "maxMs": 200})
        assert r["status"] == "ok", r
        assert r["adaptiveJitterBuffer"] == {"maxMs": 200, "minMs": 40}
        assert r["playback"]["codec"] == "opus"

        enc = Encoder(2)
        start = time.monotonic()

        async def feed():
            seq, ts = 65500, 1000  # crosses the 16-bit sequence wrap on the way
            for i in range(100):  # 2 s of 20 ms packets, sent in real time
                pcm = sine(700, 0.5, 960, start=i * 960)
                packet = enc.encode(pcm, 960)
                await a.send(struct.pack("<HI", seq & 0xFFFF, ts & 0xFFFFFFFF) + packet)
                seq += 1
                ts += 960
                delay = start + (i + 1) * 0.02 - time.monotonic()
                if delay > 0:
                    await asyncio.sleep(delay)
        feeder = asyncio.create_task(feed())
        data, _ = await collect_capture(a, 2.0)
        await feeder
        samples = array.array("f", data)
        tail = samples[len(samples) // 2:]
        peak, freq = peak_and_frequency(tail, 2)
        assert 0.35 < peak < 0.65, peak  # Opus is lossy; the level stays near 0.5
        assert abs(freq - 700) < 20, freq

        # Subscribed after the feed, so every event seen reflects the whole stream.
        await c.cmd("monitor", topic="decoder_stats", enable=True)
        stamps, stats = [], None
        while len(stamps) < 3:
            e = await c.next_event("decoder_stats")
            stamps.append(time.monotonic())
            stats = e
        assert set(stats) - {"event"} == DECODER_KEYS
        assert stats["packetsReceived"] == 100
        assert stats["packetsLost"] == 0
        assert stats["jitterBufferMode"] == "adaptive"
        assert isinstance(stats["averageDelayMs"], float) and isinstance(stats["targetDelayMs"], int)
        assert 0.15 < (stamps[-1] - stamps[0]) / 2 < 0.4

        r = await c.cmd("get_playback_stats")
        assert r["codec"] == "opus" and r["packetsReceived"] == 100
        assert {"targetDelayMs", "currentDelayMs"} <= set(r)
        # an Opus stream's queue is what NetEq and the decoder hold: its current delay
        assert abs(r["queueMs"] - r["currentDelayMs"]) <= 20 and r["deviceLatencyMs"] > 0
    run(body())


def test_short_opus_messages_are_ignored(bridge):
    async def body():
        c = await Control.connect(bridge, "Q")
        a = await connect_ws(bridge.url("/audio.ws", "Q"))
        r = await c.cmd("open_audio", sampleRate=48000,
                        playback={"deviceId": SPEAKERS, "channels": 2, "codec": "opus"})
        assert r["status"] == "ok", r
        assert r["jitterBufferMs"] == 60  # the opus default
        await a.send(b"\x01\x02\x10\x00\x00\x00")
        await asyncio.sleep(0.2)
        r = await c.cmd("get_playback_stats")
        assert r["packetsReceived"] == 0
        await a.send(b"\x01\x02\x10\x00\x00\x00\xff")  # a 1-byte payload is handed on
        await asyncio.sleep(0.2)
        r = await c.cmd("get_playback_stats")
        assert r["packetsReceived"] == 1
    run(body())
