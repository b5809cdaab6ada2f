"""A local process that floods the bridge, races it or exhausts its resources must not
take it down: it stays reachable, answers in time and stops promptly."""
import asyncio
import json
import os
import re
import resource
import selectors
import signal
import socket
import tempfile
import time

import pytest

from bridge import VERSION, Bridge, Control, connect_ws, run
from devices import LOOPBACK, SPEAKERS

UPGRADE = ("GET {target} HTTP/1.1\r\nHost: 127.0.0.1\r\nUpgrade: websocket\r\nConnection: Upgrade\r\n"
           "Sec-WebSocket-Key: dGhlIHNhbXBsZSBub25jZQ==\r\nSec-WebSocket-Version: 13\r\n\r\n")
OPEN_WITH_CAPTURE = {"sampleRate": 48000, "playback": {"deviceId": SPEAKERS, "channels": 2},
                     "capture": {"deviceId": LOOPBACK, "channels": 2}}


def raise_own_open_files(n):
    soft, hard = resource.getrlimit(resource.RLIMIT_NOFILE)
    if soft < n:
        resource.setrlimit(resource.RLIMIT_NOFILE, (min(n, hard), hard))


def upgrade_status(port, target):
    """Sends an upgrade request; returns (status code, socket still open)."""
    s = socket.create_connection(("127.0.0.1", port), timeout=10)
    s.sendall(UPGRADE.format(target=target).encode())
    head = b""
    while b"\r\n" not in head:
        chunk = s.recv(4096)
        if not chunk:
            break
        head += chunk
    return int(head.split(b" ")[1]), s


async def answered_page(bridge, session, timeout):
    """A new page: connect, greeting, one command; returns its get_version reply."""
    async def page():
        c = await Control.connect(bridge, session)
        await c.next_event("audio_claim", timeout=timeout)
        return await c.cmd("get_version", timeout=timeout)
    return await asyncio.wait_for(page(), timeout)


def count_lines(bridge, pattern):
    rx = re.compile(pattern)
    return sum(1 for line in bridge.log_messages() if rx.search(line))


def test_the_listener_outlives_running_out_of_descriptors():
    def limit_open_files():
        resource.setrlimit(resource.RLIMIT_NOFILE, (128, 128))

    b = Bridge(preexec_fn=limit_open_files).wait_ready()
    try:
        flood = [socket.create_connection(("127.0.0.1", b.port), timeout=5) for _ in range(300)]
        b.wait_for_log(r"WARN  WsServer: accept failed: ", timeout=5)
        time.sleep(1.0)  # every retry in this time fails again; one line tells the burst
        assert count_lines(b, r"WsServer: accept failed") == 1, b.log_messages()
        for s in flood:
            s.close()
        start = time.monotonic()
        reply = run(answered_page(b, "after-flood", 1.0))
        assert reply["version"] == VERSION
        assert time.monotonic() - start < 1.0
        assert b.stop(signal.SIGTERM) == 0
    finally:
        b.close()


def test_two_pages_claiming_at_once_always_get_their_replies(bridge):
    async def body():
        pages = []
        for session in ("A", "B"):
            control = await Control.connect(bridge, session)
            await control.next_event("audio_claim")
            audio = await connect_ws(bridge.url("/audio.ws", session))
            pages.append((control, audio))

        async def drain(ws):
            try:
                async for _ in ws:
                    pass
            except Exception:
                pass
        readers = [asyncio.ensure_future(drain(audio)) for _, audio in pages]
        for round_ in range(200):
            replies = await asyncio.gather(*(c.cmd("open_audio", timeout=1.0, **OPEN_WITH_CAPTURE)
                                             for c, _ in pages))
            assert all(r["status"] == "ok" for r in replies), (round_, replies)
            # A hand-over of the claim starts no thread: the server's set stays as made.
            names = bridge.thread_names()
            server_threads = {n: names.count(n) for n in ("ws-io", "ws-work", "monitor")}
            assert server_threads == {"ws-io": 2, "ws-work": 4, "monitor": 1}, (round_, names)
            if round_ % 50 == 0:
                for c, _ in pages:
                    c.events.clear()
        for r in readers:
            r.cancel()
    run(body())
    assert bridge.proc.poll() is None


def test_sigterm_with_pipelined_commands_ends_within_two_seconds():
    b = Bridge().wait_ready()
    try:
        async def body():
            c = await Control.connect(b, "busy")
            await c.next_event("audio_claim")
            for i in range(64):
                await c.ws.send(json.dumps({"cmd": "open_audio", "id": i, **OPEN_WITH_CAPTURE}))
            await asyncio.sleep(0.1)  # read by the bridge, most of them still queued
        run(body())
        start = time.monotonic()
        code = b.stop(signal.SIGTERM, timeout=10)
        elapsed = time.monotonic() - start
        print(f"SIGTERM with 64 pipelined open_audio: exit {code} after {elapsed:.2f} s")
        assert code == 0
        assert elapsed < 2.0, elapsed
        b.wait_for_log(r"INFO  Shutdown complete\.")
    finally:
        b.close()


def test_idle_connections_are_capped_and_cost_no_threads(bridge):
    raise_own_open_files(8000)
    async def body():
        page = await Control.connect(bridge, "page")
        await page.next_event("audio_claim")
        await page.cmd("get_version")
        threads_before = bridge.status_value("Threads")
        rss_before = bridge.status_value("VmRSS")
        idle, statuses = [], {}
        paths = ("/control.ws", "/audio.ws", "/sidetone.ws")
        for i in range(3000):
            status, s = upgrade_status(bridge.port, f"{paths[i % 3]}?session=idle{i}")
            statuses[status] = statuses.get(status, 0) + 1
            idle.append(s)
        assert set(statuses) == {101, 503}, statuses
        assert statuses[101] <= 512, statuses
        bridge.wait_for_log(r"WARN  WsServer: connection limit of \d+ reached")
        assert count_lines(bridge, r"connection limit of \d+ reached") == 1
        threads_during = bridge.status_value("Threads")
        rss_during = bridge.status_value("VmRSS")
        assert threads_during == threads_before, (threads_before, threads_during)
        start = time.monotonic()
        reply = await page.cmd("get_version")
        assert reply["version"] == VERSION
        assert time.monotonic() - start < 0.1

        for s in idle:
            s.close()
        deadline = time.monotonic() + 10
        new_page = None
        while new_page is None and time.monotonic() < deadline:
            try:
                new_page = await Control.connect(bridge, "later")
            except Exception:  # still at the cap while the closes are processed
                await asyncio.sleep(0.1)
        await new_page.next_event("audio_claim")
        start = time.monotonic()
        reply = await new_page.cmd("get_version")
        assert time.monotonic() - start < 0.1
        await asyncio.sleep(1.0)
        rss_after = bridge.status_value("VmRSS")
        print(f"threads {threads_before} -> {threads_during}; RSS KiB {rss_before} -> {rss_during} -> {rss_after}")
        # What the connections held is given back, give or take allocator slack.
        assert rss_after - rss_before < max(4096, (rss_during - rss_before) // 4), (rss_before, rss_during, rss_after)
    run(body())


def test_unfinished_handshakes_are_closed_by_the_time_limit(bridge):
    raise_own_open_files(8000)
    sel = selectors.DefaultSelector()
    start = time.monotonic()
    for i in range(3000):
        s = socket.create_connection(("127.0.0.1", bridge.port), timeout=10)
        s.sendall(f"GET /control.ws?session=slow{i} HTTP/1.1\r\nHost: 127.0.0.1\r\n".encode())
        s.setblocking(False)
        sel.register(s, selectors.EVENT_READ)
    open_count, first_close = 3000, None
    deadline = start + 14
    while open_count and time.monotonic() < deadline:
        for key, _ in sel.select(timeout=0.5):
            try:
                data = key.fileobj.recv(4096)
            except ConnectionResetError:
                data = b""
            assert not data.startswith(b"HTTP/1.1 101"), data
            sel.unregister(key.fileobj)
            key.fileobj.close()
            open_count -= 1
            first_close = first_close or time.monotonic() - start
    for key in list(sel.get_map().values()):
        key.fileobj.close()
    assert open_count == 0, f"{open_count} unfinished handshakes still open"
    assert first_close >= 9.0, first_close  # the time limit closed them, not something else
    reply = run(answered_page(bridge, "after", 1.0))
    assert reply["version"] == VERSION


def test_oversized_requests_are_refused_at_once(bridge):
    cases = {
        "headers over 8 KiB": (b"GET /control.ws?session=a HTTP/1.1\r\nHost: x\r\nX-Pad: " + b"p" * 9000 + b"\r\n\r\n"),
        "a body on an upgrade": (UPGRADE.format(target="/control.ws?session=a").encode()[:-2]
                                 + b"Content-Length: 1048576\r\n\r\n" + b"b" * 16384),
    }
    for name, request in cases.items():
        with socket.create_connection(("127.0.0.1", bridge.port), timeout=3) as s:
            try:
                s.sendall(request)
                data, chunk = b"", s.recv(4096)
                while chunk:
                    data += chunk
                    chunk = s.recv(4096)
            except ConnectionResetError:
                data = b""
            except socket.timeout:
                raise AssertionError(f"{name}: still open after 3 s")
            assert not data.startswith(b"HTTP/1.1 101"), (name, data)
    bridge.wait_for_log(r"WARN  WsServer: handshake read failed: ")


@pytest.mark.skipif(os.geteuid() != 0, reason="starts the bridge as another user")
def test_a_lowered_thread_limit_never_aborts_the_bridge(bridge):
    # Thread limits count per user and do not bind root, so the bridge runs as nobody with
    # room for a few threads beyond those it starts with.
    started_with = bridge.status_value("Threads")
    state = tempfile.TemporaryDirectory(prefix="tarvio-e2e-")
    os.chmod(state.name, 0o777)

    def as_nobody_with_few_threads():
        resource.setrlimit(resource.RLIMIT_NPROC, (started_with + 4, started_with + 4))
        os.setgroups([])
        os.setgid(65534)
        os.setuid(65534)

    b = Bridge(state_home=state.name, preexec_fn=as_nobody_with_few_threads).wait_ready()
    try:
        async def body():
            pages = []
            for session in ("A", "B"):
                control = await Control.connect(b, session)
                await control.next_event("audio_claim")
                await connect_ws(b.url("/audio.ws", session))
                pages.append(control)
            others = [await connect_ws(b.url("/sidetone.ws", f"extra{i}")) for i in range(40)]
            for round_ in range(20):
                for control in pages:  # every open hands the claim over and moves capture
                    reply = await control.cmd("open_audio", timeout=5.0, sampleRate=48000,
                                              playback={"deviceId": "no-such-device", "channels": 2})
                    assert reply["status"] == "error", reply
            await others[-1].send(json.dumps({"cmd": "sidetone"}))
            assert json.loads(await others[-1].recv())["code"] == "NOT_CLAIMED"
        run(body())
        assert b.proc.poll() is None
        assert b.stop(signal.SIGTERM) == 0
    finally:
        b.close()
        state.cleanup()


def _sleeps_per_thread(pid):
    """{tid: (name, voluntary context switches)}: each is a sleep that a wake-up ended."""
    out = {}
    for tid in os.listdir(f"/proc/{pid}/task"):
        try:
            with open(f"/proc/{pid}/task/{tid}/comm") as f:
                name = f.read().strip()
            with open(f"/proc/{pid}/task/{tid}/status") as f:
                for line in f:
                    if line.startswith("voluntary_ctxt_switches:"):
                        out[tid] = (name, int(line.split()[1]))
        except OSError:
            pass  # the thread ended between the listing and the read
    return out


def test_an_idle_bridge_wakes_no_thread_more_often_than_the_level_monitor(bridge):
    # Pages connected, one watching levels, no stream: the monitor's 20 ticks a second
    # (and their events) are the only work, so no thread may wake more often than that.
    # Counted in wake-ups, not time: a busy machine delays them but does not add any.
    async def body():
        watcher = await Control.connect(bridge, "watcher")
        other = await Control.connect(bridge, "other")
        assert (await watcher.cmd("monitor", topic="levels", enable=True))["status"] == "ok"
        assert (await other.cmd("get_state"))["status"] == "ok"
        events = 0

        async def read_events():
            nonlocal events
            async for message in watcher.ws:
                events += json.loads(message).get("event") == "levels"

        reader = asyncio.ensure_future(read_events())
        await asyncio.sleep(1.0)
        before = _sleeps_per_thread(bridge.proc.pid)
        events_before = events
        start = time.monotonic()
        await asyncio.sleep(3.0)
        after = _sleeps_per_thread(bridge.proc.pid)
        seconds = time.monotonic() - start
        reader.cancel()
        return before, after, seconds, events - events_before

    before, after, seconds, events = run(body())
    assert events >= 10 * seconds, events  # the levels did flow (late ticks catch up)
    rates = {f"{name}/{tid}": (count - before.get(tid, (name, 0))[1]) / seconds for tid, (name, count) in after.items()}
    print("wake-ups/s per thread: " + ", ".join(f"{k} {v:.1f}" for k, v in sorted(rates.items()) if v > 0))
    busiest = max(rates.items(), key=lambda kv: kv[1])
    assert busiest[1] <= 20 * 1.15 + 2, rates
