"""tarvio-bridge.exe and its installer as a Windows user meets them, under Wine: what the
file manager shows of the program (manifest, version record, icon), its --help, a second
copy and a taken port refused in plain words (the message box read back with
scripts/windows/window-probe.c), the tray-mode log (dated, the previous run kept), and the
installer's welcome page and the uninstaller's last page. Runs after test_installer.py
(file order): no other copy is running, nothing is installed."""
import os
import re
import socket
import subprocess
import sys
import tempfile
import time

import pytest

HERE = os.path.dirname(os.path.abspath(__file__))
sys.path.insert(0, HERE)
sys.path.insert(0, os.path.join(HERE, "..", "e2e"))
import pe  # noqa: E402
from bridge import Bridge, Control, run  # noqa: E402

EXE = os.environ.get("TARVIO_WINE_EXE", "")
VERSION = os.environ.get("TARVIO_VERSION", "")
PROBE = os.environ.get("TARVIO_WINE_PROBE", "")
INSTALLER = os.environ.get("TARVIO_WINE_INSTALLER", "")
ICON = os.environ.get("TARVIO_WIN_ICON", "")

needs_exe = pytest.mark.skipif(not EXE, reason="TARVIO_WINE_EXE is not set (run through scripts/windows-test.sh)")
needs_desktop = pytest.mark.skipif(not (EXE and PROBE and os.environ.get("DISPLAY")),
                                   reason="needs the program, the window probe and a display "
                                          "(run through scripts/windows-test.sh)")
RUN_START = re.compile(r"^\[\d\d:\d\d:\d\d\.\d\d\d\] INFO  Tarvio Bridge " + re.escape(VERSION) +
                       r" started on \d{4}-\d\d-\d\d \(UTC[+-]\d\d:\d\d\)$")
LINE = re.compile(r"^\[\d\d:\d\d:\d\d\.\d\d\d\] (INFO |WARN |ERROR) ")
ALREADY_RUNNING = ("Tarvio Bridge is already running. Only one copy can run at a time: use the one that is running "
                   "(its icon is in the notification area of the taskbar), or choose Exit from that icon's menu "
                   "before starting Tarvio Bridge again.")


def wine(*args, timeout=180):
    return subprocess.run(["wine", *args], capture_output=True, text=True, timeout=timeout, stdin=subprocess.DEVNULL)


def probe(*args, timeout=90):
    """window-probe.exe's output lines (exit code checked). Its output goes through a file:
    a console helper Wine starts beside a console program may keep a pipe open after the
    probe itself has ended."""
    with tempfile.TemporaryFile() as out, tempfile.TemporaryFile() as err:
        r = subprocess.run(["wine", PROBE, *args], stdout=out, stderr=err, timeout=timeout, stdin=subprocess.DEVNULL)
        out.seek(0)
        err.seek(0)
        text, errors = out.read().decode("utf-8", "replace"), err.read().decode("utf-8", "replace")
    assert r.returncode == 0, (args, text, errors)
    return [line.rstrip("\r") for line in text.splitlines() if line.strip()]


def windows_folder(variable):
    win = wine("cmd", "/c", f"echo %{variable}%").stdout.strip()
    unix = subprocess.run(["winepath", "-u", win], capture_output=True, text=True).stdout.strip()
    return win, unix


@pytest.fixture(scope="module")
def state_folder():
    """The program's folder for settings and log, as (Windows path, Unix path)."""
    win, unix = windows_folder("LOCALAPPDATA")
    return win + "\\TarvioBridge", os.path.join(unix, "TarvioBridge")


def read(path):
    if not os.path.exists(path):
        return None
    with open(path, encoding="utf-8", errors="replace") as f:
        return f.read()


# ------------------------------------------------------------------ the program file

@needs_exe
def test_the_exe_declares_dpi_awareness_its_maker_and_a_256_pixel_icon():
    exe = pe.Pe(EXE)
    res = exe.resources()
    manifest = res[(pe.RT_MANIFEST, 1)].decode("utf-8")
    for wanted in ['level="asInvoker"', ">PerMonitorV2, PerMonitor</dpiAwareness>", ">true/pm</dpiAware>",
                   ">UTF-8</activeCodePage>"]:
        assert wanted in manifest, wanted
    strings = pe.version_strings(res[(pe.RT_VERSION, 1)])
    assert strings["CompanyName"] == "Tarvio"
    assert strings["LegalCopyright"].startswith("Copyright (C) ")
    assert (strings["ProductName"], strings["FileVersion"], strings["ProductVersion"]) == (
        "Tarvio Bridge", VERSION, VERSION), strings
    assert pe.icon_sizes(res, 101) == [16, 20, 24, 32, 40, 48, 64, 96, 128, 256]


@needs_exe
def test_the_exe_is_stripped_with_its_symbols_beside_it_and_needs_only_system_dlls():
    exe = pe.Pe(EXE)
    assert exe.symbol_count == 0  # (the header still points at the string table of long section names)
    assert ".gnu_debuglink" in exe.section_names()
    assert b"tarvio-bridge.exe.debug\0" in exe.data
    debug = EXE + ".debug"
    assert os.path.getsize(debug) > os.path.getsize(EXE) / 2, "the symbols went missing"
    assert pe.Pe(debug).symbol_count > 1000
    toolchain = [d for d in exe.imports() if re.match(r"(?i)lib(stdc\+\+|gcc|winpthread)|.*mingw", d)]
    assert not toolchain, exe.imports()


@needs_exe
def test_help_speaks_windows(state_folder):
    r = wine(EXE, "--help")
    assert r.returncode == 0, r
    out = r.stdout.replace("\r\n", "\n")
    assert out.startswith("Usage: tarvio-bridge.exe [--no-daemon] [--port N]\n"), out
    win_folder, _ = state_folder
    assert f"  settings  {win_folder}\\state.json\n" in out, out
    assert f"  log       {win_folder}\\bridge.log (" in out, out
    assert "notification area" in out and "Exit" in out
    for foreign in ["SIGTERM", "Linux", "systemctl", "/TarvioBridge", "/state.json", "/bridge.log"]:
        assert foreign not in out, foreign


# ------------------------------------------------------------------ starting twice

def start(console=True, port=None):
    """The program under Wine on its own port (the given one, else a free one)."""
    return Bridge(program=["wine", EXE], console=console, port=port)


def fatal_message_box(bridge):
    """Reads the message box the program shows on its fatal path, closes it, and returns its
    text (the caption and the OK button left out) and the exit code."""
    lines = probe("text", "#32770", "Tarvio Bridge", "90")
    assert lines[0] == "Tarvio Bridge", lines
    texts = [t for t in lines[1:] if t not in ("OK", "&OK")]
    probe("close", "#32770", "Tarvio Bridge", "10")
    return " ".join(texts), bridge.wait_exit(timeout=60)


@needs_desktop
def test_a_second_copy_says_it_is_already_running_and_leaves_the_first_copys_log_alone(state_folder):
    _, folder = state_folder
    log, previous = os.path.join(folder, "bridge.log"), os.path.join(folder, "bridge.log.1")
    first = start(console=False)
    try:
        deadline = time.monotonic() + 120
        while f"running -- ws://127.0.0.1:{first.port}" not in (read(log) or ""):
            assert time.monotonic() < deadline and first.proc.poll() is None, read(log)
            time.sleep(0.2)
        before, before_previous = read(log), read(previous)

        second = start(console=False)  # on another port: the running copy is what refuses it
        try:
            text, code = fatal_message_box(second)
            assert text == ALREADY_RUNNING, text
            assert code == 1
            # Its fatal line went to its own output, never into the running copy's log.
            assert any(l.endswith("ERROR Fatal startup error: " + ALREADY_RUNNING) for l in second.lines), \
                second.lines
            assert second.lines[-1].endswith("INFO  Shutdown complete."), second.lines
        finally:
            second.close()
        assert read(log).startswith(before)
        assert "Fatal startup error" not in read(log)
        assert read(previous) == before_previous  # nor moved it aside

        async def still_answers():
            c = await Control.connect(first, "second-copy")
            r = await c.cmd("get_version")
            assert r["version"] == VERSION, r
        run(still_answers())
        probe("close", "TarvioBridgeTrayWnd", "-", "10")
        assert first.wait_exit(timeout=60) == 0
    finally:
        first.close()


@needs_desktop
def test_a_taken_port_is_named_with_what_to_do():
    with socket.socket() as other:
        other.bind(("127.0.0.1", 0))
        other.listen()
        port = other.getsockname()[1]
        b = start(port=port)
        try:
            text, code = fatal_message_box(b)
            assert code == 1
            assert text.startswith(f"Port {port} is in use by another program, or by another copy of Tarvio Bridge"), \
                text
            assert "--port N" in text
            for jargon in ["bind", ".hpp", "system:", "boost"]:
                assert jargon not in text, text
            assert f"ERROR Fatal startup error: {text}" in b.log_messages(), b.log_messages()
        finally:
            b.close()


# ------------------------------------------------------------------ the log a user can send

@needs_desktop
def test_each_run_starts_a_dated_log_without_errors_and_keeps_the_previous_one(state_folder):
    _, folder = state_folder
    log, previous = os.path.join(folder, "bridge.log"), os.path.join(folder, "bridge.log.1")
    state = os.path.join(folder, "state.json")
    if os.path.exists(state):
        os.remove(state)  # a first start: the default backend, AudioGraph, is tried
    runs = []
    for _ in range(2):
        b = start(console=False)
        try:
            deadline = time.monotonic() + 120
            while f"running -- ws://127.0.0.1:{b.port}" not in (read(log) or ""):
                assert time.monotonic() < deadline and b.proc.poll() is None, read(log)
                time.sleep(0.2)
            probe("close", "TarvioBridgeTrayWnd", "-", "10")
            assert b.wait_exit(timeout=60) == 0
        finally:
            b.close()
        runs.append(read(log))
        lines = runs[-1].splitlines()
        assert RUN_START.match(lines[0]), lines[:3]
        assert all(LINE.match(l) for l in lines), lines
        # Wine has no AudioGraph: the expected fallback is a warning, and nothing is an error.
        assert not [l for l in lines if " ERROR " in l], lines
        assert lines[-1].endswith("INFO  Shutdown complete.")
    fallback = ("WARN  AudioEngine: failed to construct persisted backend 'audiograph' (AudioGraph is not available on "
                "this system); falling back to wasapi_exclusive")
    assert any(l.endswith(fallback) for l in runs[0].splitlines()), runs[0]
    assert read(previous) == runs[0]


# ------------------------------------------------------------------ installer and uninstaller

@needs_desktop
@pytest.mark.skipif(not INSTALLER, reason="TARVIO_WINE_INSTALLER is not set")
def test_the_installer_welcomes_with_the_version_and_what_it_installs_under_the_products_icon():
    installer = pe.Pe(INSTALLER)
    res = installer.resources()
    groups = [name for kind, name in res if kind == pe.RT_GROUP_ICON]
    assert [pe.icon_sizes(res, g) for g in groups] == [[16, 20, 24, 32, 40, 48, 64, 96, 128, 256]]
    with open(ICON, "rb") as f:
        ico = f.read()
    count = int.from_bytes(ico[4:6], "little")
    entries = [ico[6 + 16 * i:22 + 16 * i] for i in range(count)]
    large = [e for e in entries if e[0] == 0]  # width 0 stands for 256
    assert len(large) == 1
    size, offset = int.from_bytes(large[0][8:12], "little"), int.from_bytes(large[0][12:16], "little")
    assert ico[offset:offset + size] in installer.data  # the program's own 256 px image
    strings = pe.version_strings(res[(pe.RT_VERSION, 1)])
    assert (strings["CompanyName"], strings["ProductVersion"]) == ("Tarvio", VERSION), strings

    proc = subprocess.Popen(["wine", INSTALLER], stdin=subprocess.DEVNULL, stdout=subprocess.DEVNULL,
                            stderr=subprocess.DEVNULL)
    try:
        page = probe("text", "#32770", "Tarvio Bridge Setup", "90")
        print("\n".join(page))
        assert f"Tarvio Bridge {VERSION}" in page
        welcome = " ".join(page)
        for says in [f"This installs Tarvio Bridge {VERSION} for you", "no administrator rights",
                     "adds it to the Start menu and starts it at every login", "your settings are kept"]:
            assert says in welcome, welcome
    finally:
        proc.kill()
        proc.wait()


@needs_desktop
@pytest.mark.skipif(not INSTALLER, reason="TARVIO_WINE_INSTALLER is not set")
def test_the_uninstaller_says_where_the_settings_and_log_stay(state_folder):
    win_folder, folder = state_folder
    r = wine(INSTALLER, "/S")
    assert r.returncode == 0, r
    local_win, local = windows_folder("LOCALAPPDATA")
    install = os.path.join(local, "Programs", "Tarvio Bridge")
    proc = subprocess.Popen(["wine", os.path.join(install, "uninstall.exe")], stdin=subprocess.DEVNULL,
                            stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
    try:
        confirm = " ".join(probe("text", "#32770", "Tarvio Bridge Uninstall", "90"))
        assert f"Your settings and log stay in {win_folder}." in confirm, confirm
        probe("press", "#32770", "Tarvio Bridge Uninstall", "1", "30")  # Uninstall
        deadline = time.monotonic() + 90
        while True:
            page = probe("text", "#32770", "Tarvio Bridge Uninstall", "30")
            if "Tarvio Bridge has been removed" in page:
                break
            assert time.monotonic() < deadline, page
            time.sleep(0.5)
        print("\n".join(page))
        last = " ".join(page)
        assert f"Your settings and the log stay in {win_folder} (state.json, bridge.log)" in last, last
        probe("press", "#32770", "Tarvio Bridge Uninstall", "1", "30")  # Finish
    finally:
        deadline = time.monotonic() + 60
        while os.path.exists(install) and time.monotonic() < deadline:
            time.sleep(0.2)
        proc.kill()
        proc.wait()
    assert not os.path.exists(install)
    assert os.path.isdir(folder)
