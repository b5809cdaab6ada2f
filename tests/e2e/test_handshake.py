"""The HTTP side of the listener: origin policy, preflight, routing and upgrade."""
import asyncio

import pytest
import websockets

from bridge import Control, raw_http, run

KEY = "dGhlIHNhbXBsZSBub25jZQ=="


def upgrade(port, target, origin=None, extra=""):
    req = f"GET {target} HTTP/1.1\r\nHost: 127.0.0.1:{port}\r\nUpgrade: websocket\r\nConnection: Upgrade\r\n" \
          f"Sec-WebSocket-Key: {KEY}\r\nSec-WebSocket-Version: 13\r\n"
    if origin is not None:
        req += f"Origin: {origin}\r\n"
    return raw_http(port, (req + extra + "\r\n").encode())


def test_no_origin_upgrades_without_cors_fields(bridge):
    status, headers, _ = upgrade(bridge.port, "/audio.ws?session=a")
    assert status == 101
    assert "access-control-allow-origin" not in headers


def test_allowed_origin_upgrade_carries_cors_fields(bridge):
    status, headers, _ = upgrade(bridge.port, "/control.ws?session=abc", "http://localhost:5173")
    assert status == 101
    assert headers["access-control-allow-origin"] == "http://localhost:5173"
    assert headers["vary"] == "Origin"
    assert headers["sec-websocket-accept"] == "s3pPLMBiTxaQ9kYGzzhZRbK+xOo="


@pytest.mark.parametrize("origin", ["null", "http://localhost:", "http://localhost:80a", "http://localhost/",
                                    "HTTP://localhost:5173", "https://localhost:5173", "http://evil.example"])
def test_disallowed_origin_gets_403_on_every_path_and_a_warning(bridge, origin):
    for target in ["/control.ws?session=a", "/nowhere"]:
        status, headers, body = upgrade(bridge.port, target, origin)
        assert status == 403
        assert body == b"Origin not allowed"
        assert headers["content-type"] == "text/plain"
        assert headers["vary"] == "Origin"
    bridge.wait_for_log(r'WARN  WsServer: rejected WebSocket handshake, disallowed Origin: "' + __import__("re").escape(origin) + '"')


def test_preflight_replies(bridge):
    def options(origin, extra=""):
        req = f"OPTIONS /control.ws HTTP/1.1\r\nHost: x\r\nOrigin: {origin}\r\n{extra}\r\n"
        return raw_http(bridge.port, req.encode())

    status, h, _ = options("http://127.0.0.1:8080")
    assert status == 204
    assert h["access-control-allow-origin"] == "http://127.0.0.1:8080"
    assert h["access-control-allow-methods"] == "GET, OPTIONS"
    assert h["access-control-allow-headers"] == "Content-Type"
    assert h["access-control-max-age"] == "86400"
    assert h["vary"] == "Origin"

    status, h, _ = options("http://localhost", "Access-Control-Request-Headers: X-Custom, Authorization\r\n")
    assert status == 204
    assert h["access-control-allow-headers"] == "X-Custom, Authorization"

    before = len(bridge.lines)
    for refused in ["null", "http://evil.example"]:
        status, h, _ = options(refused)
        assert status == 403
        assert h["vary"] == "Origin"
        assert not any(k.startswith("access-control-") for k in h)
    assert not any("rejected" in l for l in bridge.lines[before:])


@pytest.mark.parametrize("target,status,body", [
    ("/control.ws", 400, b"Missing required 'session' query parameter"),
    ("/control.ws?session=", 400, b"Missing required 'session' query parameter"),
    ("/sidetone.ws?other=1", 400, b"Missing required 'session' query parameter"),
    ("/control.ws/?session=a", 404, b"Unknown target: /control.ws/"),
    ("/Control.ws?session=a", 404, b"Unknown target: /Control.ws"),
    ("/?session=a", 404, b"Unknown target: /"),
])
def test_routing_errors(bridge, target, status, body):
    got, headers, got_body = upgrade(bridge.port, target)
    assert (got, got_body) == (status, body)
    assert headers["content-type"] == "text/plain"
    assert "vary" not in headers


def test_plain_get_without_upgrade_is_refused_by_the_websocket_layer(bridge):
    status, _, _ = raw_http(bridge.port, b"GET /control.ws?session=a HTTP/1.1\r\nHost: x\r\n\r\n")
    assert status == 400
    bridge.wait_for_log(r"WARN  WsServer: handshake upgrade failed: ")


def test_malformed_request_logs_read_failure(bridge):
    import socket
    with socket.create_connection(("127.0.0.1", bridge.port)) as s:
        s.sendall(b"GARBAGE\r\n\r\n")
        s.recv(100)
    bridge.wait_for_log(r"WARN  WsServer: handshake read failed: ")


def test_stop_refuses_new_connections_and_closes_open_ones():
    from bridge import Bridge
    import socket
    b = Bridge().wait_ready()
    try:
        async def body():
            c = await Control.connect(b, "s1")
            await c.next_event("state_changed")
            b.stop()
            with pytest.raises(websockets.ConnectionClosed):
                while True:  # queued events may still come first
                    await asyncio.wait_for(c.ws.recv(), 5)
        run(body())
        with pytest.raises(OSError):
            socket.create_connection(("127.0.0.1", b.port), timeout=2).close()
        assert b.proc.returncode == 0
    finally:
        b.close()
