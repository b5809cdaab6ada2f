"""state.json against the real binary: saves that survive a kill at any moment, start-up
with whatever lies in the file's place, and stored selections that come back whole."""
import asyncio
import json
import os
import random
import signal
import stat
import tempfile
import threading
import time

import pytest
import websockets

from bridge import Bridge, Control, run
from devices import HEADPHONES, LOOPBACK, MICROPHONE, SPEAKERS

KILLS = 30


def state_paths(state_home):
    folder = os.path.join(state_home, "TarvioBridge")
    path = os.path.join(folder, "state.json")
    return folder, path, path + ".bad"


def read_state(path):
    with open(path, encoding="utf-8") as f:
        return json.load(f)


async def device_pairs(bridge):
    """Two (playback, capture) pairs of different devices from the bridge's own device list."""
    c = await Control.connect(bridge, "list")
    r = await c.cmd("list_audio_devices")
    assert r["status"] == "ok", r
    render = [d["deviceId"] for d in r["devices"] if d["direction"] == "render"]
    capture = [d["deviceId"] for d in r["devices"] if d["direction"] == "capture"]
    assert len(render) >= 2 and len(capture) >= 2, r
    return (render[0], capture[0]), (render[1], capture[1])


def test_settings_saved_while_the_bridge_is_killed_are_whole():
    """Settings commands run in a loop, each phase with values of its own, and the bridge
    is killed (SIGKILL) at a random moment, again and again on the same state folder. Every
    file left behind must parse, and the keys one command writes together must all come
    from the same phase: never a new playback device beside an old capture device."""
    with tempfile.TemporaryDirectory(prefix="tarvio-e2e-") as home:
        _, path, bad = state_paths(home)
        b = Bridge(state_home=home).wait_ready()
        try:
            pairs = run(device_pairs(b))
        finally:
            b.close()
        # Each phase: a device pair, and the rate and jitter depth its open_audio and
        # set_jitter_buffer write.
        phases = [{"devices": pairs[0], "rate": 44100, "jitter": 20},
                  {"devices": pairs[1], "rate": 48000, "jitter": 60}]
        seen = set()
        commands_before_kill = []
        rng = random.Random(29)

        kill = 0
        # A kill that came before the first command saved nothing new; it does not count.
        while sum(1 for n in commands_before_kill if n > 0) < KILLS and kill < 2 * KILLS:
            kill += 1
            b = Bridge(state_home=home).wait_ready()
            done = [0]
            delay = rng.uniform(0.02, 0.5)

            async def settings_loop():
                c = await Control.connect(b, "k")
                step = kill  # each run starts on another phase than the last
                killer = threading.Timer(delay, b.proc.kill)
                killer.start()
                try:
                    while True:
                        phase = phases[step % 2]
                        playback, capture = phase["devices"]
                        await c.cmd("select_devices", playbackDeviceId=playback, captureDeviceId=capture)
                        done[0] += 1
                        if step % 3 == 0:
                            await c.cmd("select_backend", backend=["audiograph", "wasapi_shared"][step // 3 % 2])
                            done[0] += 1
                        r = await c.cmd("open_audio", sampleRate=phase["rate"], jitterBufferMs=phase["jitter"],
                                        playback={"deviceId": playback, "channels": 2})
                        assert r["status"] == "ok", r
                        done[0] += 1
                        await c.cmd("set_jitter_buffer", jitterBufferMs=phase["jitter"])
                        done[0] += 1
                        await c.cmd("close_audio")
                        step += 1
                except (websockets.ConnectionClosed, OSError, asyncio.TimeoutError):
                    pass  # killed
                finally:
                    killer.join()

            try:
                run(settings_loop())
                assert b.wait_exit() == -signal.SIGKILL
            finally:
                b.close()
            commands_before_kill.append(done[0])

            assert not os.path.exists(bad), "a file the bridge wrote was found unusable"
            if not os.path.exists(path):
                continue  # killed before the first save
            data = read_state(path)  # must parse
            if "lastPlayback" in data or "lastCapture" in data:
                pair = (data["lastPlayback"]["deviceId"], data["lastCapture"]["deviceId"])
                assert pair in pairs, f"mixed device pair after kill {kill}: {pair}"
                seen.add(pair)
            if "lastSampleRate" in data:
                settings = (data["lastSampleRate"], data["lastJitterBufferMs"])
                assert settings in {(p["rate"], p["jitter"]) for p in phases}, f"mixed settings after kill {kill}: {data}"
                assert data["lastAdaptiveJitterBuffer"] is None

        # The kills landed while commands were saving, and both phases reached the file.
        assert sum(1 for n in commands_before_kill if n > 0) >= KILLS, commands_before_kill
        assert seen == set(pairs), seen


def _fifo(path):
    os.mkfifo(path)
    return stat.S_ISFIFO


def _link_to_zero(path):
    os.symlink("/dev/zero", path)
    return stat.S_ISLNK


def _huge(path):
    with open(path, "wb") as f:
        f.write(b'{"lastBackendId": "wasapi_shared"}')
        f.truncate(200 * 1024 * 1024)  # sparse
    return stat.S_ISREG


def _unreadable(path):
    with open(path, "w") as f:
        f.write('{"lastBackendId": "wasapi_shared"}')
    os.chmod(path, 0)
    if os.access(path, os.R_OK):
        pytest.skip("mode 000 does not stop this user (root) from reading; the link loop and folder cases stand in")
    return stat.S_ISREG


def _link_loop(path):
    os.symlink("state.json", path)
    return stat.S_ISLNK


def _folder(path):
    os.makedirs(os.path.join(path, "inner"))
    return stat.S_ISDIR


NOT_REGULAR = "is not a regular file, starting fresh: "


@pytest.mark.parametrize("make,reason", [
    (_fifo, NOT_REGULAR),
    (_link_to_zero, NOT_REGULAR),
    (_folder, NOT_REGULAR),
    (_huge, "is larger than 1 MiB, starting fresh: "),
    (_unreadable, "cannot be read (Permission denied), starting fresh: "),
    (_link_loop, "cannot be read (Too many levels of symbolic links), starting fresh: "),
], ids=["fifo", "link-to-dev-zero", "folder", "200MiB", "mode-000", "link-loop"])
def test_start_up_sets_an_unusable_state_file_aside(make, reason):
    with tempfile.TemporaryDirectory(prefix="tarvio-e2e-") as home:
        folder, path, bad = state_paths(home)
        os.makedirs(folder)
        with open(bad, "w") as f:
            f.write("an older kept file")
        is_kind = make(path)
        started = time.monotonic()
        b = Bridge(state_home=home)
        try:
            b.wait_ready()
            assert time.monotonic() - started < 1.0, "start-up waited on the file"
            warn = b.wait_for_log(r"WARN  StateManager: state\.json ", timeout=1)
            assert f"StateManager: state.json {reason}{path}; moved it to {bad}" in warn, warn
            # Nothing of the file was read: the bridge holds no more memory than usual.
            with open(f"/proc/{b.proc.pid}/status") as f:
                peak_kib = int(next(l for l in f if l.startswith("VmHWM:")).split()[1])
            assert peak_kib < 150 * 1024, peak_kib
            assert is_kind(os.lstat(bad).st_mode), "the original is what was kept"
            assert not os.path.lexists(path)

            async def body():
                c = await Control.connect(b)
                r = await c.cmd("select_backend", backend="wasapi_shared")
                assert r["status"] == "ok", r
            run(body())
            assert stat.S_ISREG(os.lstat(path).st_mode)
            assert read_state(path) == {"lastBackendId": "wasapi_shared"}
            assert b.stop() == 0
            assert sum(1 for m in b.log_messages() if m.startswith("WARN ")) == 1, b.log_messages()
        finally:
            b.close()


def test_tray_mode_reports_a_set_aside_state_file_in_bridge_log():
    with tempfile.TemporaryDirectory(prefix="tarvio-e2e-") as home:
        folder, path, bad = state_paths(home)
        os.makedirs(folder)
        with open(path, "w") as f:
            f.write('{"lastBackendId": ')
        b = Bridge(state_home=home, console=False)
        try:
            log = b.wait_for_log_file("running -- ws://")
            assert f"WARN  StateManager: state.json is corrupt, starting fresh: [json.exception.parse_error" in log, log
            assert f"; moved it to {bad}\n" in log, log
            assert b.stop() == 0
            assert b.lines == []  # nothing on standard output in tray mode
        finally:
            b.close()


def test_a_state_file_that_cannot_be_moved_aside_is_never_overwritten():
    """A folder in state.json's place, and a full folder in the way of state.json.bad: the
    bridge says so once, runs on its defaults and saves nothing."""
    with tempfile.TemporaryDirectory(prefix="tarvio-e2e-") as home:
        folder, path, bad = state_paths(home)
        os.makedirs(os.path.join(path, "inner"))
        os.makedirs(os.path.join(bad, "older"))
        b = Bridge(state_home=home)
        try:
            b.wait_ready()

            async def body():
                c = await Control.connect(b)
                r = await c.cmd("select_backend", backend="wasapi_shared")
                assert r["status"] == "ok", r
                r = await c.cmd("select_devices", playbackDeviceId=HEADPHONES, captureDeviceId=LOOPBACK)
                assert r["status"] == "ok", r
                r = await c.cmd("get_state")
                assert r["state"]["backend"] == "wasapi_shared"  # in memory
            run(body())
            assert b.stop() == 0
            warns = [m for m in b.log_messages() if m.startswith("WARN ")]
            assert warns == [f"WARN  StateManager: state.json {NOT_REGULAR}{path}; it could not be moved to {bad} "
                             "either, so it is left untouched and settings are not saved until the next start"], warns
            assert os.path.isdir(os.path.join(path, "inner"))
            # Nothing written beside them (the lock file goes at exit).
            assert sorted(os.listdir(folder)) == ["state.json", "state.json.bad"]
        finally:
            b.close()


def test_a_stored_selection_comes_back_whole():
    """Members of a stored device selection that the bridge has no use for stay in it: in
    get_state, in the start-up line, and in the file through saves of other settings."""
    with tempfile.TemporaryDirectory(prefix="tarvio-e2e-") as home:
        folder, path, _ = state_paths(home)
        os.makedirs(folder)
        playback = {"deviceId": SPEAKERS, "channels": 2, "codec": "f32", "extra": "kept"}
        capture = {"deviceId": MICROPHONE, "channels": 1, "label": {"name": "desk", "gainDb": -3.5}}
        with open(path, "w") as f:
            json.dump({"lastPlayback": playback, "lastCapture": capture}, f)

        for start in range(2):  # and again after a restart
            b = Bridge(state_home=home)
            try:
                line = b.wait_for_log(r"INFO  AudioEngine: startup state -- ")
                logged = json.loads(line.split("startup state -- ", 1)[1])
                assert (logged["playback"], logged["capture"]) == (playback, capture)
                b.wait_ready()

                async def body():
                    c = await Control.connect(b)
                    r = await c.cmd("get_state")
                    assert (r["state"]["playback"], r["state"]["capture"]) == (playback, capture)
                    r = await c.cmd("select_backend", backend=["wasapi_shared", "audiograph"][start])
                    assert r["status"] == "ok", r
                    r = await c.cmd("open_audio", sampleRate=48000, jitterBufferMs=30,
                                    playback={"deviceId": SPEAKERS, "channels": 2})
                    assert r["status"] == "ok", r
                    r = await c.cmd("set_jitter_buffer", jitterBufferMs=50)
                    assert r["status"] == "ok", r
                    r = await c.cmd("close_audio")
                    assert r["status"] == "ok", r
                    # Writes both selections: the playback one from what the bridge kept.
                    r = await c.cmd("select_devices", captureDeviceId=MICROPHONE)
                    assert (r["state"]["playback"], r["state"]["capture"]) == (playback, capture)
                    r = await c.cmd("get_state")
                    assert (r["state"]["playback"], r["state"]["capture"]) == (playback, capture)
                run(body())
                stored = read_state(path)
                assert (stored["lastPlayback"], stored["lastCapture"]) == (playback, capture)
                assert stored["lastJitterBufferMs"] == 50
                assert b.stop() == 0
            finally:
                b.close()

        # A new device replaces the id and keeps the selection's other members.
        b = Bridge(state_home=home).wait_ready()
        try:
            async def body():
                c = await Control.connect(b)
                r = await c.cmd("select_devices", playbackDeviceId=HEADPHONES)
                assert r["state"]["playback"] == dict(playback, deviceId=HEADPHONES)
            run(body())
            assert read_state(path)["lastPlayback"] == dict(playback, deviceId=HEADPHONES)
        finally:
            b.close()
