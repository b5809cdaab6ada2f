"""First start in tray mode: the "audiograph" backend on the virtual speakers, the log in
bridge.log, and a clean stop on SIGTERM."""
import asyncio
import signal

from bridge import Bridge, Control, connect_ws, run
from devices import LOOPBACK, SPEAKERS


def messages(text):
    """Log lines without their time stamps."""
    return [l[15:] for l in text.splitlines() if l.startswith("[")]


def test_first_start_in_tray_mode_plays_through_audiograph_and_stops_on_sigterm():
    b = Bridge(console=False)
    try:
        b.wait_for_log_file("running -- ws://127.0.0.1:")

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
        b.wait_for_log_file("AudioGraphBackend: device opened at 48000Hz float, 2ch playback, 2ch capture, "
                       "samplesPerQuantum=144")
        assert b.stop(signal.SIGTERM) == 0
        msgs = messages(b.log_file_text())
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
