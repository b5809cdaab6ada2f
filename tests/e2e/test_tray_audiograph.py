"""First start in tray mode: the "audiograph" backend on the virtual speakers, the log in
bridge.log, and a clean stop on SIGTERM."""
import asyncio
import os
import signal
import time

from bridge import Bridge, Control, connect_ws, run
from devices import LOOPBACK, SPEAKERS


def read_log(b):
    path = os.path.join(b.state_dir, "bridge.log")
    return open(path, encoding="utf-8").read() if os.path.exists(path) else ""


def wait_in_log(b, text, timeout=10.0):
    deadline = time.monotonic() + timeout
    while time.monotonic() < deadline:
        if text in read_log(b):
            return
        time.sleep(0.05)
    raise AssertionError(f"{text!r} not in bridge.log:\n{read_log(b)}")


def messages(text):
    """Log lines without their time stamps."""
    return [l[15:] for l in text.splitlines() if l.startswith("[")]


def test_first_start_in_tray_mode_plays_through_audiograph_and_stops_on_sigterm():
    b = Bridge(console=False)
    try:
        wait_in_log(b, "running -- ws://127.0.0.1:")

        async def body():
            c = await Control.connect(b, "tray")
            await connect_ws(b.url("/audio.ws", "tray"))
            state = await c.cmd("get_state")
            assert state["state"]["backend"] == "audiograph", state
            backends = await c.cmd("list_audio_backends")
            assert backends["current"] == "audiograph"
            devices = (await c.cmd("list_audio_devices"))["devices"]
            speakers = [d for d in devices if d["deviceId"] == SPEAKERS]
            assert speakers == [{"deviceId": SPEAKERS, "direction": "render", "isDefault": True,
                                 "name": "Speakers (Virtual)"}]
            r = await c.cmd("open_audio", sampleRate=48000, playback={"deviceId": SPEAKERS, "channels": 2},
                            capture={"deviceId": LOOPBACK, "channels": 2})
            assert r["status"] == "ok", r
            assert r["playback"]["device"] == {"channels": 2, "sampleFormat": "f32", "sampleRate": 48000}
            assert r["playback"]["bufferFrameCount"] == 144
            assert r["capture"]["device"] == {"channels": 2, "sampleFormat": "f32", "sampleRate": 48000}
            await asyncio.sleep(0.3)

        run(body())
        wait_in_log(b, "AudioGraphBackend: device opened at 48000Hz float, 2ch playback, 2ch capture, "
                       "samplesPerQuantum=144")
        assert b.stop(signal.SIGTERM) == 0
        msgs = messages(read_log(b))
        assert "INFO  AudioEngine: backend 'audiograph' is now active" in msgs
        assert "INFO  AudioGraphBackend: enabled (backend thread starting)" in msgs
        # Shutdown closes the stream before the backend thread ends.
        closing = msgs.index("INFO  AudioGraphBackend: closing device")
        disabled = msgs.index("INFO  AudioGraphBackend: disabled (backend thread stopped)")
        assert msgs.index("INFO  Shutting down...") < closing < disabled
        assert msgs[-1] == "INFO  Shutdown complete."
        assert not any(m.startswith("ERROR") for m in msgs), msgs
        assert b.lines == []  # tray mode writes nothing to standard output
    finally:
        b.close()
