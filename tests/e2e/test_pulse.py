"""The "pulse" backend end to end: the real binary on a private PulseAudio server whose
null sink's monitor brings back what the bridge played."""
import array
import asyncio
import os
import struct
import sys
import time

import pytest

from bridge import Bridge, Control, connect_ws, run
from opus import Encoder
from test_audio import collect_capture, sine

sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "support", "pulse"))
from private_pulse import PrivatePulse  # noqa: E402

SINK, MONITOR = "nullsink", "nullsink.monitor"


@pytest.fixture
def pulse():
    server = PrivatePulse()
    if not server.running():
        why = server.why
        server.close()
        pytest.skip("no private PulseAudio server: " + why)
    yield server
    server.close()


@pytest.fixture
def bridge(pulse):
    b = Bridge(env=pulse.env()).wait_ready()
    yield b
    b.close()


async def on_pulse(bridge, session):
    c = await Control.connect(bridge, session)
    r = await c.cmd("select_backend", backend="pulse")
    assert (r["status"], r["backend"]) == ("ok", "pulse"), r
    return c


async def open_loop(c, rate=48000, codec="f32", **extra):
    r = await c.cmd("open_audio", sampleRate=rate, jitterBufferMs=40,
                    playback={"deviceId": SINK, "channels": 2, "codec": codec},
                    capture={"deviceId": MONITOR, "channels": 2}, **extra)
    assert r["status"] == "ok", r
    return r


async def sound_back(a, make_chunk=None, chunk_seconds=0.02, rate=48000, need_seconds=0.5, timeout=20.0):
    """Feeds chunks in real time (if any) and collects captured stereo audio until
    `need_seconds` of it carry sound; returns those 10 ms blocks joined. Only blocks with
    sound count: on a busy machine the server's monitor can deliver less than real time."""
    stop = asyncio.Event()

    async def feed():
        start, i = time.monotonic(), 0
        while make_chunk is not None and not stop.is_set():
            await a.send(make_chunk(i))
            i += 1
            delay = start + i * chunk_seconds - time.monotonic()
            if delay > 0:
                await asyncio.sleep(delay)
    feeder = asyncio.create_task(feed())
    await collect_capture(a, 0.5)  # the start-up
    sound = array.array("f")
    block = rate // 100 * 2
    deadline = time.monotonic() + timeout
    while len(sound) < need_seconds * rate * 2 and time.monotonic() < deadline:
        data, _ = await collect_capture(a, 0.3)
        samples = array.array("f", data)
        for i in range(0, len(samples) - block + 1, block):
            piece = samples[i:i + block]
            if max(abs(x) for x in piece) > 0.05:
                sound.extend(piece)
    stop.set()
    await feeder
    assert len(sound) >= need_seconds * rate * 2, f"only {len(sound) / 2 / rate:.2f} s of sound came back"
    return sound


def level_and_frequency(sound, rate):
    """The 95th percentile of |x| of channel 0 (a sine of amplitude A gives 0.997 A; a click
    or a resampler overshoot at a gap does not move it) and its frequency from the median
    distance between upward swings through +level/3 after a dip below -level/3. The
    hysteresis keeps the small ringing at the edge of a gap in the captured audio (on a busy
    machine the server's monitor can drop some) from counting as cycles."""
    mono = sound[0::2]
    magnitudes = sorted(abs(x) for x in mono)
    level = magnitudes[int(len(magnitudes) * 0.95)]
    t = level / 3
    swings, armed = [], False
    for i, x in enumerate(mono):
        if x < -t:
            armed = True
        elif x >= t and armed:
            swings.append(i)
            armed = False
    gaps = sorted(b - a for a, b in zip(swings, swings[1:]))
    freq = rate / gaps[len(gaps) // 2] if gaps else 0.0
    return level, freq


def test_device_lists_show_the_null_sink_and_its_monitor(bridge):
    async def body():
        c = await on_pulse(bridge, "D")
        r = await c.cmd("list_audio_devices")
        devices = {(d["direction"], d["deviceId"]): d for d in r["devices"]}
        assert devices[("render", SINK)]["name"] == "NullSink"
        assert devices[("render", SINK)]["isDefault"] is True
        assert devices[("capture", MONITOR)]["name"] == "Monitor of NullSink"
        assert devices[("capture", MONITOR)]["isDefault"] is False
        assert devices[("capture", "nullsrc")]["isDefault"] is True
        r = await c.cmd("get_state")
        assert r["state"]["backend"] == "pulse"
    run(body())
    bridge.wait_for_log(r"INFO  PulseBackend: connected to pulseaudio 16")


@pytest.mark.parametrize("rate", [44100, 48000])
def test_f32_tone_comes_back_through_the_monitor(bridge, rate):
    async def body():
        c = await on_pulse(bridge, "T")
        a = await connect_ws(bridge.url("/audio.ws", "T"))
        r = await open_loop(c, rate)
        assert r["playback"]["device"]["sampleRate"] == 44100  # the null sink's own rate
        assert 0 < r["playback"]["devicePeriodMs"] < 50, r
        assert r["sampleRate"] == rate

        chunk = rate // 50
        sound = await sound_back(a, lambda i: sine(1000, 0.5, chunk, rate=rate, start=i * chunk), rate=rate)
        level, freq = level_and_frequency(sound, rate)
        assert abs(level - 0.5) < 0.03, level
        assert abs(freq - 1000) < 25, freq
        await c.cmd("close_audio")
    run(body())
    resampling = " (resampling)" if rate != 44100 else ""
    bridge.wait_for_log(r"AudioEngine: playback device runs 44100Hz/2ch/f32" + resampling.replace("(", r"\(")
                        .replace(")", r"\)") + ", bufferFrameCount=")


def test_opus_tone_comes_back_through_the_monitor(bridge):
    async def body():
        c = await on_pulse(bridge, "O")
        a = await connect_ws(bridge.url("/audio.ws", "O"))
        await open_loop(c, 48000, codec="opus")
        enc = Encoder(2)

        def packet(i):
            return struct.pack("<HI", i & 0xFFFF, i * 960) + enc.encode(sine(1000, 0.5, 960, start=i * 960), 960)
        sound = await sound_back(a, packet)
        level, freq = level_and_frequency(sound, 48000)
        assert 0.4 < level < 0.6, level  # Opus is lossy; the level stays near 0.5
        assert abs(freq - 1000) < 25, freq
    run(body())


def test_sidetone_is_mixed_into_what_the_sink_plays(bridge):
    async def body():
        c = await on_pulse(bridge, "S")
        a = await connect_ws(bridge.url("/audio.ws", "S"))
        st = await connect_ws(bridge.url("/sidetone.ws", "S"))
        await open_loop(c)
        await st.send('{"cmd": "sidetone", "gate": true, "toneHz": 700, "levelPercent": 50}')
        sound = await sound_back(a)
        level, freq = level_and_frequency(sound, 48000)
        assert abs(level - 0.5) < 0.03, level
        assert abs(freq - 700) < 15, freq
        r = await c.cmd("get_state")
        assert r["state"]["backend"] == "pulse"
    run(body())


def test_unloading_the_null_sink_mid_stream_closes_it_as_invalidated(bridge, pulse):
    async def body():
        c = await on_pulse(bridge, "U")
        a = await connect_ws(bridge.url("/audio.ws", "U"))
        await open_loop(c)
        await a.send(sine(1000, 0.5, 4800))
        await asyncio.sleep(0.3)
        pulse.pactl("unload-module", pulse.module_of_sink(SINK))
        closed = await c.next_event("audio_closed")
        assert closed == {"event": "audio_closed", "reason": "device_invalidated"}
        r = await c.cmd("get_state")
        assert r["status"] == "ok"
        r = await c.cmd("close_audio")
        assert r["code"] == "NOT_OPEN"
    run(body())
    assert bridge.stop() == 0
    assert not any("ERROR" in line for line in bridge.log_messages())


def wait_until(predicate, timeout=5.0):
    deadline = time.monotonic() + timeout
    while not predicate():
        if time.monotonic() > deadline:
            return False
        time.sleep(0.05)
    return True


@pytest.mark.parametrize("chosen_by", ["select_devices", "open_audio"])
def test_changing_the_default_sink_moves_only_what_follows_it(bridge, pulse, chosen_by):
    """Playback on the default sink follows it; the capture device the page named (chosen
    with select_devices first, or only named in open_audio) stays, so the tone played on the
    new default comes back through the monitor the page chose."""
    pulse.pactl("load-module", "module-null-sink", "sink_name=other", "sink_properties=device.description=Other")

    async def body():
        c = await on_pulse(bridge, "M")
        a = await connect_ws(bridge.url("/audio.ws", "M"))
        if chosen_by == "select_devices":
            r = await c.cmd("select_devices", captureDeviceId="other.monitor")
            assert r["state"]["capture"]["deviceId"] == "other.monitor"
            assert r["followsDefault"] == {"playback": True, "capture": False}
        r = await c.cmd("open_audio", sampleRate=44100, jitterBufferMs=40,
                        playback={"deviceId": SINK, "channels": 2}, capture={"deviceId": "other.monitor", "channels": 2})
        assert r["status"] == "ok", r

        tone = lambda i: sine(1000, 0.5, 882, rate=44100, start=i * 882)  # noqa: E731
        feeder = asyncio.create_task(a.send(tone(0)))
        data, _ = await collect_capture(a, 0.8)
        await feeder
        assert max((abs(x) for x in array.array("f", data)), default=0.0) < 0.001  # nullsink plays, other is quiet

        other = pulse.sink_index("other")
        pulse.pactl("set-default-sink", "other")
        assert wait_until(lambda: [sink for _, sink in pulse.sink_inputs()] == [other]), pulse.sink_inputs()
        sound = await sound_back(a, tone, rate=44100)
        level, freq = level_and_frequency(sound, 44100)
        assert abs(level - 0.5) < 0.03, level
        assert abs(freq - 1000) < 25, freq
        assert [sink for _, sink in pulse.sink_inputs()] == [other]
        assert not [e for e in c.events if e.get("event") == "audio_closed"], c.events
    run(body())
    bridge.wait_for_log(r"AudioEngine: open_audio on backend 'pulse' -- stream 44100Hz, playback 'other' 2ch f32, "
                        r"capture 'other.monitor' 2ch")


def test_removing_the_default_sink_in_use_moves_the_stream_to_the_next_default(bridge, pulse):
    """The server names a new default when the one in use goes: a stream that follows the
    default moves there instead of ending; its chosen capture device stays."""
    pulse.pactl("load-module", "module-null-sink", "sink_name=other", "sink_properties=device.description=Other")

    async def body():
        c = await on_pulse(bridge, "R")
        a = await connect_ws(bridge.url("/audio.ws", "R"))
        r = await c.cmd("open_audio", sampleRate=44100, jitterBufferMs=40,
                        playback={"deviceId": SINK, "channels": 2}, capture={"deviceId": "other.monitor", "channels": 2})
        assert r["status"] == "ok", r
        pulse.pactl("unload-module", pulse.module_of_sink(SINK))
        other = pulse.sink_index("other")
        assert wait_until(lambda: [sink for _, sink in pulse.sink_inputs()] == [other]), pulse.sink_inputs()
        tone = lambda i: sine(1000, 0.5, 882, rate=44100, start=i * 882)  # noqa: E731
        sound = await sound_back(a, tone, rate=44100)
        level, freq = level_and_frequency(sound, 44100)
        assert abs(level - 0.5) < 0.03, level
        assert abs(freq - 1000) < 25, freq
        assert not [e for e in c.events if e.get("event") == "audio_closed"], c.events
        r = await c.cmd("get_state")
        assert (r["state"]["playback"]["deviceId"], r["followsDefault"]) == ("other", {"playback": True, "capture": True})
    run(body())


def test_devices_changed_arrives_within_a_second_of_a_sink_coming_and_going(bridge, pulse):
    async def body():
        c = await on_pulse(bridge, "C")
        await c.cmd("list_audio_devices")
        c.events.clear()
        # Anything the switch to pulse still announces is let through first.
        await asyncio.sleep(0.5)
        c.events.clear()

        async def announced(has_sink):
            start = time.monotonic()
            while True:
                event = await c.next_event("devices_changed", timeout=max(0.05, start + 1.0 - time.monotonic()))
                ids = [d["deviceId"] for d in event["devices"]]
                if ("extra" in ids) == has_sink and ("extra.monitor" in ids) == has_sink:
                    return time.monotonic() - start, event

        module = pulse.pactl("load-module", "module-null-sink", "sink_name=extra",
                             "sink_properties=device.description=Extra")
        took, event = await announced(True)
        assert took < 1.0, took
        assert event["backend"] == "pulse"
        assert event["devices"] == (await c.cmd("list_audio_devices"))["devices"]
        pulse.pactl("unload-module", module)
        took, event = await announced(False)
        assert took < 1.0, took
    run(body())


@pytest.mark.parametrize("server,option,stored,backend", [
    ("running", [], None, "pulse"),
    ("none", [], None, "audiograph"),
    ("running", ["--virtual-devices"], None, "audiograph"),
    ("running", ["--virtual-devices"], "pulse", "audiograph"),
    ("running", [], "wasapi_shared", "wasapi_shared"),
])
def test_the_bridge_starts_on_the_sound_server_when_one_answers(pulse, tmp_path, server, option, stored, backend):
    env = pulse.env()
    if server == "none":
        env = {"XDG_RUNTIME_DIR": str(tmp_path), "PULSE_SERVER": f"unix:{tmp_path}/nothing-listens-here"}
    if stored:
        os.makedirs(tmp_path / "state" / "TarvioBridge")
        (tmp_path / "state" / "TarvioBridge" / "state.json").write_text('{"lastBackendId": "%s"}' % stored)
    started = time.monotonic()
    b = Bridge(env=env, args=option, virtual_devices=False, state_home=str(tmp_path / "state")).wait_ready()
    try:
        assert time.monotonic() - started < 5.0

        async def body():
            c = await Control.connect(b, "S")
            r = await c.cmd("get_state")
            assert r["state"]["backend"] == backend, r
            devices = (await c.cmd("list_audio_devices"))["devices"]
            on_server = any(d["deviceId"] == SINK for d in devices)
            assert on_server == (backend == "pulse"), devices
        run(body())
        if stored is None and not option:
            b.wait_for_log("A sound server answers: starting on backend 'pulse'." if server == "running"
                           else r"No sound server answered within 1000 ms: starting on the virtual devices\.")
    finally:
        b.close()


def test_a_lost_server_reaches_the_page_and_so_does_its_return(bridge, pulse):
    async def body():
        c = await on_pulse(bridge, "L")
        await open_loop(c)
        c.events.clear()
        pulse.stop()
        closed = await c.next_event("audio_closed")
        assert closed == {"event": "audio_closed", "reason": "server_disconnected"}
        assert await c.next_event("audio_service", timeout=3) == {"event": "audio_service", "backend": "pulse",
                                                                  "available": False}
        gone = await c.next_event("devices_changed", timeout=3)
        assert gone == {"event": "devices_changed", "backend": "pulse", "devices": []}
        unavailable = {"status": "error", "code": "AUDIO_SERVICE_UNAVAILABLE", "message": "The sound server is not running."}
        for name, args in [("list_audio_devices", {}),
                           ("open_audio", {"sampleRate": 48000, "playback": {"deviceId": SINK, "channels": 2}}),
                           ("select_devices", {"playbackDeviceId": SINK})]:
            r = await c.cmd(name, **args)
            assert {k: r.get(k) for k in unavailable} == unavailable, (name, r)

        # Back without the page asking: the bridge finds the server and says so, then lists its devices.
        assert pulse.start(), pulse.why
        back = await c.next_event("audio_service", timeout=5)
        assert back == {"event": "audio_service", "backend": "pulse", "available": True}
        devices = await c.next_event("devices_changed", timeout=3)
        listed = await c.cmd("list_audio_devices")
        assert devices["devices"] == listed["devices"] and any(d["deviceId"] == SINK for d in devices["devices"])
        await open_loop(c)
        assert len(pulse.sink_inputs()) == 1
    run(body())


def test_select_backend_onto_a_server_that_is_down_says_so(pulse):
    pulse.stop()
    b = Bridge(env=pulse.env()).wait_ready()
    try:
        async def body():
            c = await Control.connect(b, "D")
            r = await c.cmd("select_backend", backend="pulse")
            assert (r["status"], r["backend"]) == ("ok", "pulse"), r
            assert await c.next_event("audio_service", timeout=3) == {"event": "audio_service", "backend": "pulse",
                                                                      "available": False}
            assert (await c.next_event("devices_changed", timeout=3))["devices"] == []
            r = await c.cmd("list_audio_devices")
            assert r["code"] == "AUDIO_SERVICE_UNAVAILABLE", r
            assert pulse.start(), pulse.why
            assert (await c.next_event("audio_service", timeout=5))["available"] is True
            assert any(d["deviceId"] == SINK for d in (await c.next_event("devices_changed", timeout=3))["devices"])
        run(body())
    finally:
        b.close()
