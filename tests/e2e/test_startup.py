"""Start-up, run modes, shutdown and the fatal path of the real binary."""
import os
import re
import socket
import signal
import subprocess

import pytest

from bridge import BIN, VERSION, Bridge, free_port

LINE = re.compile(r"^\[\d\d:\d\d:\d\d\.\d\d\d\] (INFO |WARN |ERROR) ")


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
        assert msgs[0] == "ERROR Invalid --port value: abc"
        assert msgs[1] == "ERROR Invalid --port value: 0"
        assert any(f"ws://127.0.0.1:{port}{{" in m for m in msgs)
    finally:
        b.close()


def test_port_taken_ends_in_fatal_path_with_exit_code_1():
    first = Bridge()
    try:
        first.wait_ready()
        second = Bridge(port=first.port, state_home=first.state_home)
        try:
            code = second.wait_exit()
            msgs = second.log_messages()
            assert code == 1
            assert any(m.startswith("ERROR Fatal startup error: ") for m in msgs), msgs
            assert msgs[-1] == "INFO  Shutdown complete."
            assert "INFO  Shutting down..." not in msgs
            assert second.stderr, "the fatal message is shown on standard error"
        finally:
            second.close()
        # the first copy is unaffected
        assert first.proc.poll() is None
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


def test_second_tray_copy_on_the_same_port_leaves_the_first_copys_log_whole():
    first = Bridge(console=False)
    try:
        before = first.wait_for_log_file("running -- ws://")
        assert "running -- ws://" in before
        second = Bridge(console=False, port=first.port, state_home=first.state_home)
        try:
            assert second.wait_exit() == 1
            assert "Fatal startup error: " in "".join(second.stderr) or second.stderr
        finally:
            second.close()
        after = first.log_file_text()
        assert after.startswith(before)
        assert "ERROR Fatal startup error: " in after[len(before):]
        assert first.proc.poll() is None
        assert first.stop() == 0
    finally:
        first.close()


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
        assert "Ctrl+C" in out and "Exit" in out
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
