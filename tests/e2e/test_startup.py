"""Start-up, run modes, shutdown and the fatal path of the real binary."""
import os
import re
import socket
import signal
import subprocess
import tempfile

import pytest

from bridge import BIN, VERSION, Bridge, free_port

LINE = re.compile(r"^\[\d\d:\d\d:\d\d\.\d\d\d\] (INFO |WARN |ERROR) ")
# Each run's first line: the stamps carry only the time of day.
RUN_START = re.compile(r"^INFO  Tarvio Bridge " + re.escape(VERSION) + r" started on \d{4}-\d\d-\d\d \(UTC[+-]\d\d:\d\d\)$")
LOCK = "TarvioBridgeRunning.lock"


def test_console_mode_banner_and_orderly_shutdown():
    b = Bridge()
    try:
        b.wait_ready()
        code = b.stop(signal.SIGINT)
        msgs = b.log_messages()
        assert code == 0
        banner = f"INFO  TarvioBridge {VERSION} running -- ws://127.0.0.1:{b.port}{{/control.ws,/audio.ws,/sidetone.ws}}."
        assert banner in msgs
        running = "INFO  Running with --no-daemon (console, no tray icon); press Ctrl+C to exit."
        assert msgs.index(running) == msgs.index(banner) + 1
        assert f"INFO  WsServer: listening on 127.0.0.1:{b.port} (/control.ws, /audio.ws, /sidetone.ws)" in msgs
        assert msgs.index("INFO  Shutting down...") > msgs.index(running)
        assert msgs[-1] == "INFO  Shutdown complete."
        assert all(LINE.match(l) for l in b.lines), b.lines
    finally:
        b.close()


@pytest.mark.parametrize("sig", [signal.SIGTERM, signal.SIGHUP])
def test_other_stop_signals_shut_down_cleanly(sig):
    b = Bridge()
    try:
        b.wait_ready()
        assert b.stop(sig) == 0
        assert b.log_messages()[-1] == "INFO  Shutdown complete."
    finally:
        b.close()


def test_tray_mode_logs_to_bridge_log_beside_state_json():
    b = Bridge(console=False)
    try:
        text = b.wait_for_log_file("running -- ws://")
        assert f"TarvioBridge {VERSION} running -- ws://127.0.0.1:{b.port}" in text
        assert "Running with --no-daemon" not in text
        assert b.stop(signal.SIGINT) == 0
        text = b.log_file_text()
        assert text.rstrip("\n").endswith("INFO  Shutdown complete.")
        assert b.lines == []  # nothing on standard output in tray mode
    finally:
        b.close()


def test_invalid_port_values_are_reported_and_a_later_valid_one_used():
    port = free_port()
    b = Bridge(raw_args=["--port", "abc", "--port=0", "--port", str(port)], port=port)
    try:
        b.wait_ready()
        msgs = b.log_messages()
        assert RUN_START.match(msgs[0]), msgs[0]
        assert msgs[1] == "ERROR Invalid --port value: abc"
        assert msgs[2] == "ERROR Invalid --port value: 0"
        assert any(f"ws://127.0.0.1:{port}{{" in m for m in msgs)
    finally:
        b.close()


def assert_fatal_exit(bridge, message_start):
    """The fatal path: exit code 1, the message as the log's fatal line and on standard
    error (Linux's message box), no shutdown of objects never started."""
    code = bridge.wait_exit()
    msgs = bridge.log_messages()
    assert code == 1, msgs
    fatal = [m for m in msgs if m.startswith("ERROR Fatal startup error: ")]
    assert len(fatal) == 1, msgs
    message = fatal[0][len("ERROR Fatal startup error: "):]
    assert message.startswith(message_start), message
    for jargon in ("bind", ".hpp", "boost", "system:"):
        assert jargon not in message, message
    assert bridge.stderr == [f"Tarvio Bridge: {message}"], bridge.stderr
    assert msgs[-1] == "INFO  Shutdown complete."
    assert "INFO  Shutting down..." not in msgs
    return message


def test_port_taken_by_another_program_says_so_plainly_and_exits_1():
    with socket.socket() as other:
        other.bind(("127.0.0.1", 0))
        other.listen()
        port = other.getsockname()[1]
        b = Bridge(port=port)
        try:
            message = assert_fatal_exit(b, f"Port {port} is in use by another program, or by another copy of Tarvio Bridge")
            assert "--port N" in message
            # This copy owned its folder: it gave its lock back.
            assert not os.path.exists(os.path.join(b.state_dir, LOCK))
        finally:
            b.close()


def test_second_copy_on_the_same_settings_folder_is_refused_whatever_its_port():
    first = Bridge()
    try:
        first.wait_ready()
        lock = os.path.join(first.state_dir, LOCK)
        assert os.path.exists(lock)
        second_port = free_port()
        second = Bridge(port=second_port, state_home=first.state_home)
        try:
            message = assert_fatal_exit(second, "Tarvio Bridge is already running with the settings folder " +
                                        first.state_dir + ".")
            assert "XDG_STATE_HOME" in message
            # Refused before listening: nothing ever answered on its port.
            with socket.socket() as s:
                assert s.connect_ex(("127.0.0.1", second_port)) != 0
        finally:
            second.close()
        # The first copy is unaffected and still holds the folder.
        assert first.proc.poll() is None
        assert os.path.exists(lock)
        assert first.stop() == 0
        # A clean exit takes the lock file away; the next copy starts.
        assert not os.path.exists(lock)
        third = Bridge(state_home=first.state_home)
        try:
            third.wait_ready()
            assert third.stop() == 0
        finally:
            third.close()
    finally:
        first.close()


def test_stop_request_during_start_up_is_not_lost():
    b = Bridge()
    try:
        b.wait_for_log(r"TarvioBridge 1\.0\.1 running")  # the banner, before the wait begins
        b.proc.send_signal(signal.SIGTERM)
        assert b.wait_exit() == 0
        assert b.log_messages()[-1] == "INFO  Shutdown complete."
    finally:
        b.close()


def test_second_tray_copy_leaves_the_first_copys_log_alone():
    first = Bridge(console=False)
    try:
        before = first.wait_for_log_file("running -- ws://")
        second = Bridge(console=False, port=first.port, state_home=first.state_home)
        try:
            assert second.wait_exit() == 1
            # Its fatal line goes to its own output, not into the running copy's log.
            assert any(l.endswith("ERROR Fatal startup error: " + AlreadyRunning(first)) for l in second.lines), \
                second.lines
        finally:
            second.close()
        after = first.log_file_text()
        assert after.startswith(before)
        assert "Fatal startup error" not in after
        assert not os.path.exists(os.path.join(first.state_dir, "bridge.log.1"))  # nor moved it aside
        assert first.proc.poll() is None
        assert first.stop() == 0
    finally:
        first.close()


def AlreadyRunning(bridge):
    return f"Tarvio Bridge is already running with the settings folder {bridge.state_dir}. " \
           "Only one copy can use a settings folder at a time: stop the running copy (Ctrl+C, or systemctl --user " \
           "stop tarvio-bridge for the service) before starting another, or give this one its own folder with " \
           "XDG_STATE_HOME."


def test_each_tray_run_starts_a_dated_log_and_keeps_the_previous_one():
    home = tempfile.TemporaryDirectory(prefix="tarvio-e2e-")
    try:
        logs = []
        for run in range(3):
            b = Bridge(console=False, state_home=home.name)
            try:
                b.wait_for_log_file(f"running -- ws://127.0.0.1:{b.port}")  # this run's, not the last one's
                assert b.stop() == 0
                logs.append(b.log_file_text())
            finally:
                b.close()
            lines = logs[-1].splitlines()
            assert all(LINE.match(l) for l in lines), lines
            assert RUN_START.match(lines[0][15:]), lines[0]
            # A start that works has nothing to call an error.
            assert not [l for l in lines if " ERROR " in l], lines
            if run > 0:
                with open(os.path.join(b.state_dir, "bridge.log.1"), encoding="utf-8") as f:
                    assert f.read() == logs[-2]  # one generation: the run before, whole
        names = os.listdir(os.path.join(home.name, "TarvioBridge"))
        assert sorted(n for n in names if n.startswith("bridge.log")) == ["bridge.log", "bridge.log.1"], names
        assert LOCK not in names
    finally:
        home.cleanup()


@pytest.mark.parametrize("args,asks", [(["--help"], "help"), (["-h"], "help"), (["--no-daemon", "--help"], "help"),
                                       (["--version"], "version"), (["--version", "--help"], "version"),
                                       (["--port", "--help"], "neither")])
def test_help_and_version_answer_before_anything_starts(tmp_path, args, asks):
    port = free_port()
    home = tmp_path / "state"
    env = dict(os.environ, XDG_STATE_HOME=str(home))
    if asks == "neither":
        # "--help" as the value of --port is not a request for help: the bridge starts.
        b = Bridge(raw_args=args + ["--port", str(port)], port=port)
        try:
            b.wait_ready()
            assert "ERROR Invalid --port value: --help" in b.log_messages()
        finally:
            b.close()
        return
    # Without --no-daemon this would be the background mode: it must still print and
    # leave, not start a tray bridge on the port.
    done = subprocess.run([BIN, "--port", str(port)] + args, env=env, capture_output=True, text=True, timeout=10)
    assert done.returncode == 0
    assert done.stderr == ""
    state = f"{home}/TarvioBridge/state.json"
    if asks == "version":
        assert done.stdout == f"Tarvio Bridge {VERSION}\n"
    else:
        out = done.stdout
        assert out.startswith("Usage: tarvio-bridge [--no-daemon] [--port N]\n")
        for option in ("--no-daemon", "--port N", "--help", "--version"):
            assert f"\n  {option}" in out, option
        assert f"settings  {state}\n" in out
        assert f"log       {home}/TarvioBridge/bridge.log" in out
        assert f"the previous one kept as {home}/TarvioBridge/bridge.log.1" in out
        assert "Ctrl+C" in out and "SIGTERM" in out
        assert "notification area" not in out and "\\" not in out
    # Nothing started: no state folder made, nobody listening on the port.
    assert not home.exists()
    with socket.socket() as s:
        assert s.connect_ex(("127.0.0.1", port)) != 0


def test_unknown_options_are_named_once_in_the_log_and_otherwise_ignored():
    port = free_port()
    b = Bridge(raw_args=["--frobnicate", "--port", str(port), "-x", "extra"], port=port)
    try:
        b.wait_ready()
        msgs = b.log_messages()
        warns = [m for m in msgs if m.startswith("WARN  Ignoring unknown command-line option")]
        assert warns == ["WARN  Ignoring unknown command-line option: --frobnicate",
                         "WARN  Ignoring unknown command-line option: -x"]
        assert b.stop(signal.SIGINT) == 0
    finally:
        b.close()
