"""The sidetone channel end to end, and the tone it keys heard on the loopback."""
import array
import asyncio
import json

import pytest

from bridge import Control, connect_ws, run
from devices import LOOPBACK, SPEAKERS
from test_audio import collect_capture, peak_and_frequency

SHAPE = 'Message must be {"cmd":"sidetone", "gate":bool, "toneHz":uint16, "levelPercent":uint8}.'
ARGS = "sidetone requires gate (bool), toneHz (uint16), levelPercent (uint8)."


async def ask(ws, obj_or_text):
    await ws.send(obj_or_text if isinstance(obj_or_text, str) else json.dumps(obj_or_text))
    return json.loads(await asyncio.wait_for(ws.recv(), 5))


def test_validation_table_and_not_claimed_order(bridge):
    async def body():
        st = await connect_ws(bridge.url("/sidetone.ws", "T"))
        # before the claim: cmd check first, then NOT_CLAIMED even with missing arguments
        r = await ask(st, {"cmd": "tone", "id": 1})
        assert (r["code"], r["message"], r["id"]) == ("INVALID_ARGS", SHAPE, 1)
        r = await ask(st, {"cmd": "sidetone", "id": 2})
        assert (r["code"], r["message"]) == ("NOT_CLAIMED", "This session does not currently hold the audio claim.")
        c = await Control.connect(bridge, "T")
        await c.cmd("open_audio", sampleRate=48000, playback={"deviceId": SPEAKERS, "channels": 2})
        cases = [
            ({"cmd": "sidetone", "gate": 1, "toneHz": 700, "levelPercent": 50}, ARGS),
            ({"cmd": "sidetone", "gate": True, "levelPercent": 50}, ARGS),
            ({"cmd": "sidetone", "gate": True, "toneHz": 700, "levelPercent": None}, ARGS),
            ({"cmd": "sidetone", "gate": True, "toneHz": -1, "levelPercent": 50},
             "toneHz and levelPercent must not be negative."),
        ]
        for req, message in cases:
            r = await ask(st, req)
            assert (r["code"], r["message"]) == ("INVALID_ARGS", message), req
        r = await ask(st, {"cmd": "sidetone", "gate": False, "toneHz": 70000, "levelPercent": 150, "id": "k"})
        assert r == {"cmd": "sidetone", "id": "k", "status": "ok"}
        r = await ask(st, "{bad")
        assert r["code"] == "BAD_JSON" and "id" not in r
        r = await ask(st, {"cmd": 7})
        assert r["code"] == "BAD_JSON"
        await st.send(b"\x00")  # binary: no reply
        r = await ask(st, {"cmd": "sidetone", "gate": False, "toneHz": 700, "levelPercent": 50, "id": 9})
        assert r["id"] == 9
    run(body())
    # the sidetone channel logs nothing of its own
    assert not any("sidetone" in l.lower() for l in bridge.lines if "WsServer" in l and "listening on" not in l)


def test_keyed_tone_is_heard_and_stops_after_key_up(bridge):
    async def body():
        c = await Control.connect(bridge, "K")
        a = await connect_ws(bridge.url("/audio.ws", "K"))
        st = await connect_ws(bridge.url("/sidetone.ws", "K"))
        r = await c.cmd("open_audio", sampleRate=48000, playback={"deviceId": SPEAKERS, "channels": 2},
                        capture={"deviceId": LOOPBACK, "channels": 2})
        assert r["status"] == "ok", r
        r = await ask(st, {"cmd": "sidetone", "gate": True, "toneHz": 700, "levelPercent": 50})
        assert r["status"] == "ok"
        await collect_capture(a, 0.3)  # let the envelope open
        data, _ = await collect_capture(a, 0.5)
        peak, freq = peak_and_frequency(array.array("f", data), 2)
        assert abs(peak - 0.5) < 0.03, peak
        assert abs(freq - 700) < 15, freq
        await ask(st, {"cmd": "sidetone", "gate": False, "toneHz": 700, "levelPercent": 50})
        await collect_capture(a, 0.3)
        data, _ = await collect_capture(a, 0.3)
        quiet = max((abs(x) for x in array.array("f", data)), default=0.0)
        assert quiet < 0.001, quiet
    run(body())
