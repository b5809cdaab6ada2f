"""tarvio-bridge.exe under Wine, driven like a page drives it: the real Windows program with
real WASAPI endpoints that Wine makes of a private PulseAudio's null sink, whose monitor
brings back what the bridge played. scripts/windows-test.sh sets the prefix, the sound
server and TARVIO_WINE_EXE; the tests share one running bridge and run in file order, the
last one stopping it with Ctrl+C."""
import os
import re
import sys

import pytest

HERE = os.path.dirname(os.path.abspath(__file__))
sys.path.insert(0, os.path.join(HERE, "..", "e2e"))
from bridge import Bridge, Control, connect_ws, raw_http, run  # noqa: E402
from test_audio import sine  # noqa: E402
from test_handshake import upgrade  # noqa: E402
from test_pulse import sound_back  # noqa: E402

EXE = os.environ.get("TARVIO_WINE_EXE", "")
VERSION = os.environ.get("TARVIO_VERSION", "")
RATE = 48000


@pytest.fixture(scope="module")
def bridge():
    if not EXE:
        pytest.skip("TARVIO_WINE_EXE is not set (run through scripts/windows-test.sh)")
    b = Bridge(program=["wine", EXE])
    try:
        # A fresh prefix starts the program slowly the first time.
        b.wait_for_log(r"Running with --no-daemon", timeout=120)
        yield b
    finally:
        b.close()


async def on_shared(bridge, session):
    c = await Control.connect(bridge, session)
    r = await c.cmd("select_backend", backend="wasapi_shared")
    assert (r["status"], r["backend"]) == ("ok", "wasapi_shared"), r
    return c


async def null_devices(c):
    """(NullSink render id, its monitor's capture id, the whole list)."""
    r = await c.cmd("list_audio_devices")
    assert r["status"] == "ok", r
    devices = r["devices"]
    sink = [d for d in devices if d["direction"] == "render" and d["name"] == "NullSink"]
    monitor = [d for d in devices if d["direction"] == "capture" and d["name"] == "Monitor of NullSink"]
    assert sink and monitor, devices
    return sink[0]["deviceId"], monitor[0]["deviceId"], devices


def crossings(mono):
    """Upward zero crossings as fractional sample positions (interpolated between samples),
    counted only after a dip below -level/3 so ringing near a gap is not a cycle."""
    level = sorted(abs(x) for x in mono)[int(len(mono) * 0.95)]
    points, armed = [], False
    for i in range(1, len(mono)):
        if mono[i] < -level / 3:
            armed = True
        elif armed and mono[i - 1] < 0 <= mono[i]:
            points.append(i - 1 + mono[i - 1] / (mono[i - 1] - mono[i]))
            armed = False
    return level, points


def level_and_frequency(sound, rate):
    """The 95th percentile of |x| of channel 0 (0.997 of a sine's amplitude) and the frequency
    from the median cycle length between interpolated zero crossings: a gap in what the
    monitor delivered spoils one or two cycles, not the median, and the interpolation makes
    the figure exact to a small fraction of a hertz."""
    level, points = crossings(sound[0::2])
    cycles = sorted(b - a for a, b in zip(points, points[1:]))
    assert len(cycles) > 100, f"only {len(cycles)} cycles"
    return level, rate / cycles[len(cycles) // 2]


def test_start_up_banner_and_the_audiograph_fallback(bridge):
    bridge.wait_for_log(re.escape(f"INFO  TarvioBridge {VERSION} running -- ws://127.0.0.1:{bridge.port}"))
    messages = bridge.log_messages()
    assert "INFO  Running with --no-daemon (console, no tray icon); press Ctrl+C to exit." in messages
    # Wine has no AudioGraph: the first start's default cannot be built, says why, and the
    # engine falls back as for any missing backend. That is expected: warnings, no error.
    assert not [m for m in messages if m.startswith("ERROR")], messages
    warnings = [m for m in messages if m.startswith("WARN")]
    assert warnings == [
        "WARN  AudioGraphBackend: AudioGraph is not available on this system: Windows.Media.Audio.AudioGraph "
        "is not available: Class not registered (hr=0x80040154)",
        "WARN  AudioEngine: backend 'audiograph' could not be constructed (AudioGraph is not available on this "
        "system); staying on '(none)'",
        "WARN  AudioEngine: failed to construct persisted backend 'audiograph' (AudioGraph is not available on "
        "this system); falling back to wasapi_exclusive",
    ], messages
    assert re.match(r"INFO  Tarvio Bridge " + re.escape(VERSION) + r" started on \d{4}-\d\d-\d\d \(UTC[+-]\d\d:\d\d\)$",
                    messages[0]), messages[:2]
    assert "INFO  AudioEngine: backend 'wasapi_exclusive' is now active" in messages


def test_handshake_and_origin_policy(bridge):
    status, headers, _ = upgrade(bridge.port, "/control.ws?session=h", "http://localhost:5173")
    assert status == 101
    assert headers["access-control-allow-origin"] == "http://localhost:5173"
    for origin in ["null", "http://evil.example"]:
        status, headers, body = upgrade(bridge.port, "/control.ws?session=h", origin)
        assert (status, body, headers["vary"]) == (403, b"Origin not allowed", "Origin")
        bridge.wait_for_log(r'WARN  WsServer: rejected WebSocket handshake, disallowed Origin: "' +
                            re.escape(origin) + '"')
    status, _, body = raw_http(bridge.port, b"GET /control.ws HTTP/1.1\r\nHost: x\r\nUpgrade: websocket\r\n"
                               b"Connection: Upgrade\r\nSec-WebSocket-Key: dGhlIHNhbXBsZSBub25jZQ==\r\n"
                               b"Sec-WebSocket-Version: 13\r\n\r\n")
    assert (status, body) == (400, b"Missing required 'session' query parameter")


def test_get_version_and_backends_where_audiograph_is_missing(bridge):
    async def body():
        c = await Control.connect(bridge, "v")
        r = await c.cmd("get_version")
        assert (r["status"], r["version"]) == ("ok", VERSION), r
        r = await c.cmd("list_audio_backends")
        assert [b["id"] for b in r["backends"]] == ["wasapi_exclusive", "wasapi_shared", "wasapi_shared_lowlatency",
                                                    "audiograph"]
        assert r["current"] == "wasapi_exclusive", r
        r = await c.cmd("select_backend", backend="audiograph")
        assert (r["status"], r["code"], r["message"]) == (
            "error", "INTERNAL_ERROR", "Failed to construct backend: audiograph (AudioGraph is not available on this "
            'system). Choose another backend, such as "wasapi_shared".'), r
    run(body())


def test_device_lists_show_the_null_sink_and_its_monitor(bridge):
    async def body():
        c = await on_shared(bridge, "d")
        _, _, devices = await null_devices(c)
        names = [d["name"] for d in devices]
        assert not any("(Virtual)" in n for n in names), names
        ids = [d["deviceId"] for d in devices]
        assert len(ids) == len(set(ids)), ids
        assert any(d["direction"] == "render" and d["isDefault"] for d in devices), devices
    run(body())


def test_shared_mode_tone_comes_back_through_the_monitor(bridge):
    async def body():
        c = await on_shared(bridge, "t")
        sink, monitor, _ = await null_devices(c)
        a = await connect_ws(bridge.url("/audio.ws", "t"))
        r = await c.cmd("open_audio", sampleRate=RATE, jitterBufferMs=40,
                        playback={"deviceId": sink, "channels": 2, "codec": "f32"},
                        capture={"deviceId": monitor, "channels": 2})
        assert r["status"] == "ok", r
        assert 0 < r["playback"]["devicePeriodMs"] < 50, r
        chunk = RATE // 50
        sound = await sound_back(a, lambda i: sine(1000, 0.5, chunk, start=i * chunk), chunk_seconds=chunk / RATE,
                                 rate=RATE, timeout=30.0)
        level, freq = level_and_frequency(sound, RATE)
        assert abs(level - 0.5) <= 0.01, level  # within 2 %
        assert abs(freq - 1000) < 0.5, freq
        r = await c.cmd("close_audio")
        assert r["status"] == "ok", r
        r = await c.cmd("get_playback_stats")
        assert (r["status"], r["open"]) == ("ok", False), r
        r = await c.cmd("close_audio")
        assert r["code"] == "NOT_OPEN", r
    run(body())
    bridge.wait_for_log(r"AudioEngine: playback device runs \d+Hz/2ch/")


def test_low_latency_shared_mode_is_refused_without_the_engine_period(bridge):
    async def body():
        c = await Control.connect(bridge, "l")
        r = await c.cmd("select_backend", backend="wasapi_shared_lowlatency")
        assert r["status"] == "ok", r
        sink, _, _ = await null_devices(c)
        r = await c.cmd("open_audio", sampleRate=RATE, playback={"deviceId": sink, "channels": 2, "codec": "f32"})
        assert (r["status"], r["code"]) == ("error", "FORMAT_NOT_SUPPORTED"), r
        assert r["message"] == ("Failed to query the low-latency shared engine period for this format: the device's "
                                'driver does not offer a low-latency period. Try "wasapi_shared" instead.'), r
        r = await c.cmd("get_playback_stats")
        assert (r["status"], r["open"]) == ("ok", False), r
    run(body())


def test_scan_com_ports_answers_an_empty_list(bridge):
    async def body():
        c = await Control.connect(bridge, "p")
        r = await c.cmd("scan_com_ports")
        assert (r["status"], r["ports"]) == ("ok", []), r
    run(body())


def test_ctrl_c_shuts_down_cleanly(bridge):
    assert bridge.stop(timeout=60) == 0
    messages = bridge.log_messages()
    assert messages[-1] == "INFO  Shutdown complete.", messages[-5:]
    # Nothing went wrong; the refusals above are warnings.
    assert not [m for m in messages if m.startswith("ERROR")], messages
