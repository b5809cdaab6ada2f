"""Clients that misbehave on purpose: malformed frames, pages that stop reading."""
import asyncio
import signal
import socket
import struct
import time

import pytest

from bridge import VERSION, Bridge, Control, run
from devices import LOOPBACK, SPEAKERS

KEY = "dGhlIHNhbXBsZSBub25jZQ=="


def raw_upgrade(port, target, rcvbuf=None):
    """A WebSocket connection made by hand, so the test decides what is sent and read."""
    s = socket.socket(socket.AF_INET, socket.SOCK_STREAM)
    if rcvbuf:
        s.setsockopt(socket.SOL_SOCKET, socket.SO_RCVBUF, rcvbuf)
    s.settimeout(10)
    s.connect(("127.0.0.1", port))
    s.sendall((f"GET {target} HTTP/1.1\r\nHost: 127.0.0.1\r\nUpgrade: websocket\r\nConnection: Upgrade\r\n"
               f"Sec-WebSocket-Key: {KEY}\r\nSec-WebSocket-Version: 13\r\n\r\n").encode())
    head = b""
    while b"\r\n\r\n" not in head:
        head += s.recv(1)
    assert head.startswith(b"HTTP/1.1 101"), head
    return s


def frame(first, length, payload=b""):
    """A masked client frame whose header claims length bytes; only payload follows."""
    if length < 126:
        head = bytes([first, 0x80 | length])
    else:
        head = bytes([first, 0x80 | 127]) + struct.pack(">Q", length)
    mask = b"\x01\x02\x03\x04"
    return head + mask + bytes(b ^ mask[i % 4] for i, b in enumerate(payload))


def close_code(s):
    """Reads server frames until the close frame; returns its status code."""
    buf = b""
    while True:
        chunk = s.recv(65536)
        if not chunk:
            return None
        buf += chunk
        while len(buf) >= 2:
            n = buf[1] & 0x7F
            off = 2 + (2 if n == 126 else 8 if n == 127 else 0)
            if n == 126:
                n = struct.unpack(">H", buf[2:4])[0]
            elif n == 127:
                n = struct.unpack(">Q", buf[2:10])[0]
            if len(buf) < off + n:
                break
            if buf[0] & 0x0F == 0x8:
                return struct.unpack(">H", buf[off:off + 2])[0]
            buf = buf[off + n:]


@pytest.mark.parametrize("name,data,code,log", [
    ("two-frame crash", frame(0x01, 1, b"a") + frame(0x80, 2**64 - 1), 1002, "top bit set"),
    ("top bit length", frame(0x82, 2**63), 1002, "top bit set"),
    ("17 MiB message", frame(0x82, 17 << 20), 1009, "message exceeds 16 MiB"),
    ("invalid UTF-8", frame(0x81, 2, b"\xc3\x28"), 1007, "invalid UTF-8"),
])
def test_a_bad_frame_ends_only_its_own_connection(bridge, name, data, code, log):
    async def body():
        bystander = await Control.connect(bridge, "bystander")
        await bystander.next_event("audio_claim")
        for path in ["/control.ws", "/audio.ws", "/sidetone.ws"]:
            s = raw_upgrade(bridge.port, f"{path}?session=abuser")
            s.sendall(data)
            assert close_code(s) == code, (name, path)
            s.close()
            reply = await bystander.cmd("get_version")
            assert reply["version"] == VERSION
        bridge.wait_for_log(r"WARN  WsServer: closing connection \(session=abuser\): .*" + log)
    run(body())
    assert bridge.proc.poll() is None


async def stall_audio_reader(bridge, session):
    """Opens a stream whose capture goes to an /audio.ws socket that is never read,
    and waits until the bridge has had to drop captured audio for it."""
    control = await Control.connect(bridge, session)
    await control.next_event("audio_claim")
    stalled = raw_upgrade(bridge.port, f"/audio.ws?session={session}", rcvbuf=4096)
    reply = await control.cmd("open_audio", sampleRate=192000, playback={"deviceId": SPEAKERS, "channels": 2},
                              capture={"deviceId": LOOPBACK, "channels": 2})
    assert reply["status"] == "ok", reply
    bridge.wait_for_log(r"WARN  WsServer: audio connection is not reading; dropping captured audio", timeout=60)
    return control, stalled


def test_a_stalled_audio_reader_does_not_hold_up_the_claim_hand_over(bridge):
    async def body():
        _, stalled = await stall_audio_reader(bridge, "frozen")
        other = await Control.connect(bridge, "other")
        await other.next_event("audio_claim")
        start = time.monotonic()
        reply = await other.cmd("open_audio", sampleRate=48000, playback={"deviceId": SPEAKERS, "channels": 2})
        elapsed = time.monotonic() - start
        assert reply["status"] == "ok", reply
        assert elapsed < 1.0, elapsed
        stalled.close()
    run(body())


def test_a_stalled_audio_reader_does_not_hold_up_shutdown():
    b = Bridge().wait_ready()
    try:
        async def body():
            control, stalled = await stall_audio_reader(b, "frozen")
            start = time.monotonic()
            code = b.stop(signal.SIGTERM, timeout=10)
            elapsed = time.monotonic() - start
            stalled.close()
            return code, elapsed
        code, elapsed = run(body())
        assert code == 0
        assert elapsed < 2.0, elapsed
        b.wait_for_log(r"Shutdown complete\.")
        b.wait_for_log(r"AudioEngine: closing audio stream on backend .*\(reason=shutdown\)")
    finally:
        b.close()
