"""The control channel end to end: envelope, command table, claim, monitor."""
import asyncio
import json
import time

import pytest
import websockets

from bridge import VERSION, Control, run
from devices import HEADPHONES as HEADPHONES_ID, LOOPBACK, MICROPHONE, SPEAKERS

NOT_CLAIMED = "Another session's open_audio holds the audio stream."
OPEN_SHAPE = ("open_audio requires sampleRate (8000-192000) and playback {deviceId, channels 1|2}; "
              "capture {deviceId, channels 1|2} is optional.")
ADAPTIVE_OPEN = "adaptiveJitterBuffer {minMs, maxMs: 0-500, min <= max} replaces jitterBufferMs, with the opus codec."


def open_args(**over):
    args = {"sampleRate": 48000, "playback": {"deviceId": SPEAKERS, "channels": 2}}
    args.update(over)
    return args


def test_greeting_then_compact_sorted_replies(bridge):
    async def body():
        c = await Control.connect(bridge, "s1")
        raw1, first = await c.recv_json()
        raw2, second = await c.recv_json()
        assert first["event"] == "state_changed" and set(first["state"]) == {
            "adaptiveJitterBuffer", "backend", "capture", "jitterBufferMs", "playback", "sampleRate"}
        assert raw2 == '{"audioClaim":false,"event":"audio_claim"}'
        raw, _ = await c.send_raw('{"cmd": "get_version", "id": 7}')
        assert raw == '{"cmd":"get_version","id":7,"status":"ok","version":"' + VERSION + '"}'
        await c.close()
    run(body())
    bridge.wait_for_log(r"INFO  WsServer: control client connected \(id=1, session=s1\)")
    bridge.wait_for_log(r"INFO  WsServer: control client disconnected \(id=1\)")


def test_envelope_and_json_errors_keep_the_connection(bridge):
    async def body():
        c = await Control.connect(bridge)
        await c.next_event("audio_claim")
        envelope = "Message must be a JSON object with a string 'cmd' field."
        _, r = await c.send_raw('{"id": 3}')
        assert r == {"status": "error", "code": "INVALID_ARGS", "message": envelope, "id": 3}
        _, r = await c.send_raw('[1,2]')
        assert r == {"status": "error", "code": "INVALID_ARGS", "message": envelope}
        _, r = await c.send_raw('{"cmd": 5, "id": "x"}')
        assert r == {"status": "error", "code": "INVALID_ARGS", "message": envelope, "cmd": 5, "id": "x"}
        _, r = await c.send_raw('not json')
        assert r["code"] == "BAD_JSON" and "cmd" not in r and "id" not in r and r["message"]
        _, r = await c.send_raw('{"cmd": "x"} // comment')
        assert r["code"] == "BAD_JSON"
        # a binary message gets no reply; the next command is answered normally
        await c.ws.send(b"\x00\x01")
        r = await c.cmd("nope")
        assert r["code"] == "UNKNOWN_COMMAND" and r["message"] == "Unrecognized cmd: nope"
        # a wrongly typed argument read with conversion is a BAD_JSON error without cmd/id
        _, r = await c.send_raw('{"cmd": "scan_com_ports", "id": 1, "vid": 5}')
        assert r["code"] == "BAD_JSON" and "id" not in r
        r = await c.cmd("get_version")
        assert r["version"] == VERSION
    run(body())


@pytest.mark.parametrize("args,message", [
    ({"topic": "levels", "enable": 1}, "monitor requires topic (\"levels\" | \"decoder_stats\") and enable (bool)."),
    ({"topic": "other", "enable": True}, "monitor requires topic (\"levels\" | \"decoder_stats\") and enable (bool)."),
    ({"topic": "levels"}, "monitor requires topic (\"levels\" | \"decoder_stats\") and enable (bool)."),
])
def test_monitor_argument_errors(bridge, args, message):
    async def body():
        c = await Control.connect(bridge)
        r = await c.cmd("monitor", **args)
        assert (r["code"], r["message"]) == ("INVALID_ARGS", message)
    run(body())


def test_levels_every_50ms_until_disabled(bridge):
    async def body():
        c = await Control.connect(bridge)
        r = await c.cmd("monitor", topic="levels", enable=True)
        assert {k: r[k] for k in ("status", "topic", "enable")} == {"status": "ok", "topic": "levels", "enable": True}
        stamps = []
        for _ in range(10):
            e = await c.next_event("levels")
            stamps.append(time.monotonic())
            assert set(e) == {"event", "rx", "tx"}
        span = stamps[-1] - stamps[0]
        assert 0.3 < span < 0.9, span  # nine intervals of 50 ms
        await c.cmd("monitor", topic="levels", enable=False)
        c.events.clear()
        await asyncio.sleep(0.05)
        while True:  # drain events already in flight
            try:
                await asyncio.wait_for(c.ws.recv(), 0.15)
            except asyncio.TimeoutError:
                break
        with pytest.raises(asyncio.TimeoutError):
            await asyncio.wait_for(c.ws.recv(), 0.3)
    run(body())


def test_decoder_stats_every_250ms(bridge):
    async def body():
        c = await Control.connect(bridge)
        await c.cmd("monitor", topic="decoder_stats", enable=True)
        e1 = await c.next_event("decoder_stats")
        t1 = time.monotonic()
        e2 = await c.next_event("decoder_stats")
        t2 = time.monotonic()
        assert "status" not in e1 and e1["open"] is False
        assert 0.15 < t2 - t1 < 0.45
        assert not any(e.get("event") == "levels" for e in c.events)
    run(body())


@pytest.mark.parametrize("over,message", [
    ({"sampleRate": 48000.0}, OPEN_SHAPE),
    ({"sampleRate": 7999}, OPEN_SHAPE),
    ({"sampleRate": 192001}, OPEN_SHAPE),
    ({"playback": {"deviceId": SPEAKERS, "channels": 3}}, OPEN_SHAPE),
    ({"playback": None}, OPEN_SHAPE),
    ({"capture": {"deviceId": MICROPHONE}}, OPEN_SHAPE),
    ({"playback": {"deviceId": SPEAKERS, "channels": 2, "codec": "pcm"}}, "playback.codec must be \"f32\" or \"opus\"."),
    ({"sampleRate": 44100, "playback": {"deviceId": SPEAKERS, "channels": 2, "codec": "opus"}},
     "The opus codec runs at sampleRate 48000."),
    ({"adaptiveJitterBuffer": {"minMs": 20, "maxMs": 100}}, ADAPTIVE_OPEN),
    ({"playback": {"deviceId": SPEAKERS, "channels": 2, "codec": "opus"}, "jitterBufferMs": 40,
      "adaptiveJitterBuffer": {}}, ADAPTIVE_OPEN),
    ({"playback": {"deviceId": SPEAKERS, "channels": 2, "codec": "opus"},
      "adaptiveJitterBuffer": {"minMs": 300, "maxMs": 200}}, ADAPTIVE_OPEN),
])
def test_open_audio_validation(bridge, over, message):
    async def body():
        c = await Control.connect(bridge)
        r = await c.cmd("open_audio", **open_args(**over))
        assert (r["status"], r["code"], r["message"]) == ("error", "INVALID_ARGS", message)
        assert r["cmd"] == "open_audio"
    run(body())


def test_claim_moves_between_sessions_and_gates_commands(bridge):
    async def body():
        a = await Control.connect(bridge, "A")
        b = await Control.connect(bridge, "B")
        for c in (a, b):
            assert (await c.next_event("audio_claim"))["audioClaim"] is False
        # without the claim: NOT_CLAIMED even with invalid arguments
        r = await b.cmd("set_mute", playback="yes")
        assert (r["code"], r["message"]) == ("NOT_CLAIMED", NOT_CLAIMED)
        r = await a.cmd("open_audio", **open_args())
        assert r["status"] == "ok", r
        assert (await a.next_event("audio_claim"))["audioClaim"] is True
        assert (await b.next_event("audio_claim"))["audioClaim"] is False
        r = await a.cmd("set_mute", playback="yes")
        assert r["message"] == "set_mute takes playback and/or capture (bool)."
        r = await a.cmd("set_mute", playback=True)
        assert (r["playbackMuted"], r["captureMuted"]) == (True, False)
        # B takes the claim even though its open fails
        r = await b.cmd("open_audio", **open_args(playback={"deviceId": "nope", "channels": 2}))
        assert r["status"] == "error"
        assert (await a.next_event("audio_claim"))["audioClaim"] is False
        assert (await b.next_event("audio_claim"))["audioClaim"] is True
        r = await a.cmd("close_audio")
        assert r["code"] == "NOT_CLAIMED"
    run(body())


def test_last_control_connection_of_holder_releases_claim_and_closes_stream(bridge):
    async def body():
        a1 = await Control.connect(bridge, "A")
        a2 = await Control.connect(bridge, "A")
        watcher = await Control.connect(bridge, "W")
        r = await a1.cmd("open_audio", **open_args())
        assert r["status"] == "ok", r
        await a1.close()
        await asyncio.sleep(0.3)
        r = await a2.cmd("get_playback_stats")
        assert r["open"] is True  # the session still has a control connection
        await a2.close()
        closed = await watcher.next_event("audio_closed")
        assert closed["reason"] == "client_disconnected"
        r = await watcher.cmd("get_playback_stats")
        assert r == {"cmd": "get_playback_stats", "id": r["id"], "open": False, "status": "ok"}
    run(body())


def test_jitter_buffer_and_device_selection_arguments(bridge):
    async def body():
        c = await Control.connect(bridge, "J")
        await c.cmd("open_audio", **open_args())
        cases = [
            ({}, "set_jitter_buffer takes either jitterBufferMs or adaptiveJitterBuffer {minMs, maxMs}."),
            ({"jitterBufferMs": 20, "adaptiveJitterBuffer": {}},
             "set_jitter_buffer takes either jitterBufferMs or adaptiveJitterBuffer {minMs, maxMs}."),
            ({"jitterBufferMs": -1}, "set_jitter_buffer requires a non-negative jitterBufferMs."),
            ({"jitterBufferMs": 20.5}, "set_jitter_buffer requires a non-negative jitterBufferMs."),
            ({"adaptiveJitterBuffer": {"minMs": 501}}, "adaptiveJitterBuffer takes minMs and maxMs in 0-500, min <= max."),
        ]
        for args, message in cases:
            r = await c.cmd("set_jitter_buffer", **args)
            assert (r["code"], r["message"]) == ("INVALID_ARGS", message), args
        r = await c.cmd("set_jitter_buffer", jitterBufferMs=30)
        assert (r["status"], r["jitterBufferMs"], r["adaptiveJitterBuffer"]) == ("ok", 30, None)
        r = await c.cmd("set_jitter_buffer", adaptiveJitterBuffer={"minMs": 30})
        assert (r["code"], r["message"]) == ("INVALID_ARGS", "An adaptive jitter buffer needs the opus codec.")
        r = await c.cmd("select_devices", playbackDeviceId=5)
        assert r["message"] == "select_devices takes playbackDeviceId (string) and/or captureDeviceId (string|null)."
        r = await c.cmd("select_devices")
        assert r["status"] == "ok" and "state" in r
        r = await c.cmd("select_devices", captureDeviceId=LOOPBACK)
        assert r["state"]["capture"]["deviceId"] == LOOPBACK
        r = await c.cmd("select_devices", captureDeviceId=None)
        assert r["state"]["capture"]["deviceId"] == MICROPHONE  # back to the default
        r = await c.cmd("select_backend", backend=3)
        assert r["message"] == "select_backend requires a string 'backend'."
        r = await c.cmd("select_backend", backend="nope")
        assert (r["code"], r["message"]) == ("INVALID_ARGS", "Unknown backend id: nope")
    run(body())


def test_backends_devices_and_serial_ports(bridge):
    async def body():
        c = await Control.connect(bridge)
        r = await c.cmd("list_audio_backends")
        assert [b["id"] for b in r["backends"]] == ["wasapi_exclusive", "wasapi_shared", "wasapi_shared_lowlatency",
                                                   "audiograph", "pulse"]
        assert r["current"] == "audiograph"
        r = await c.cmd("list_audio_devices")
        ids = [(d["direction"], d["deviceId"]) for d in r["devices"]]
        assert ("render", SPEAKERS) in ids and ("capture", LOOPBACK) in ids
        assert [d["direction"] for d in r["devices"]] == sorted([d["direction"] for d in r["devices"]], key=lambda x: x != "render")
        r = await c.cmd("scan_com_ports", vid="0403")
        assert r["status"] == "ok" and isinstance(r["ports"], list)
    run(body())


FOLLOWS_SHAPE = ("select_devices takes followsDefault {playback: bool, capture: bool}; true goes without a deviceId "
                 "for that direction.")


@pytest.mark.parametrize("args,follows", [
    ({"playbackDeviceId": HEADPHONES_ID, "captureDeviceId": LOOPBACK}, {"playback": False, "capture": False}),
    ({"followsDefault": {"playback": True}}, {"playback": True, "capture": False}),
    ({"followsDefault": {"capture": True, "playback": False}}, {"playback": False, "capture": True}),
    ({"followsDefault": {"playback": True, "capture": True}}, {"playback": True, "capture": True}),
    ({"followsDefault": {"capture": True}, "captureDeviceId": None}, {"playback": False, "capture": True}),
    ({"followsDefault": {"playback": True}, "playbackDeviceId": HEADPHONES_ID}, None),
    ({"followsDefault": {"capture": True}, "captureDeviceId": LOOPBACK}, None),
    ({"followsDefault": True}, None),
    ({"followsDefault": {"playback": "yes"}}, None),
    ({"followsDefault": {"speakers": True}}, None),
])
def test_select_devices_goes_back_to_following_the_default(bridge, args, follows):
    async def body():
        c = await Control.connect(bridge, "f")
        r = await c.cmd("select_devices", playbackDeviceId=HEADPHONES_ID, captureDeviceId=LOOPBACK)
        assert r["followsDefault"] == {"playback": False, "capture": False}
        r = await c.cmd("select_devices", **args)
        if follows is None:
            assert (r["status"], r["code"], r["message"]) == ("error", "INVALID_ARGS", FOLLOWS_SHAPE), r
            follows_now = {"playback": False, "capture": False}
        else:
            assert r["status"] == "ok", r
            assert r["followsDefault"] == follows
            follows_now = follows
        state = await c.cmd("get_state")
        assert state["followsDefault"] == follows_now
        # A direction that follows shows the system default; one with a choice shows it.
        assert state["state"]["playback"]["deviceId"] == (SPEAKERS if follows_now["playback"] else HEADPHONES_ID)
        assert state["state"]["capture"]["deviceId"] == (MICROPHONE if follows_now["capture"] else LOOPBACK)
    run(body())
