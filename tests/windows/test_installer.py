"""The Windows installer under Wine, as a user (or a deployment script) runs it: a silent
per-user install, the installed program answering a page, an upgrade over a running copy,
and a silent uninstall that leaves the user's settings. scripts/windows-test.sh sets the
prefix and TARVIO_WINE_INSTALLER; the tests run in file order on one prefix."""
import os
import re
import subprocess
import sys
import time

import pytest

HERE = os.path.dirname(os.path.abspath(__file__))
sys.path.insert(0, os.path.join(HERE, "..", "e2e"))
from bridge import Bridge, Control, run  # noqa: E402

INSTALLER = os.environ.get("TARVIO_WINE_INSTALLER", "")
EXE = os.environ.get("TARVIO_WINE_EXE", "")
VERSION = os.environ.get("TARVIO_VERSION", "")
RUN_KEY = r"HKCU\Software\Microsoft\Windows\CurrentVersion\Run"
UNINSTALL_KEY = r"HKCU\Software\Microsoft\Windows\CurrentVersion\Uninstall\TarvioBridge"

pytestmark = pytest.mark.skipif(not INSTALLER, reason="TARVIO_WINE_INSTALLER is not set "
                                                      "(run through scripts/windows-test.sh)")


def wine(*args, timeout=180):
    return subprocess.run(["wine", *args], capture_output=True, text=True, timeout=timeout, stdin=subprocess.DEVNULL)


def windows_folder(variable):
    """A Windows environment folder (e.g. LOCALAPPDATA) as (Windows path, Unix path)."""
    win = wine("cmd", "/c", f"echo %{variable}%").stdout.strip()
    unix = subprocess.run(["winepath", "-u", win], capture_output=True, text=True).stdout.strip()
    assert unix.startswith("/"), (variable, win, unix)
    return win, unix


def registry_value(key, name):
    """The value's data as `reg query` prints it, or None when it is not there."""
    r = wine("reg", "query", key, "/v", name)
    if r.returncode != 0:
        return None
    for line in r.stdout.splitlines():
        m = re.match(r"^\s*(.+?)\s+REG_\w+\s+(.*?)\s*$", line)
        if m and m.group(1) == name:
            return m.group(2)
    return None


@pytest.fixture(scope="module")
def places():
    local_win, local = windows_folder("LOCALAPPDATA")
    _, roaming = windows_folder("APPDATA")
    install_win = local_win + r"\Programs\Tarvio Bridge"
    return {
        "exe_win": install_win + r"\tarvio-bridge.exe",
        "install": os.path.join(local, "Programs", "Tarvio Bridge"),
        "shortcut": os.path.join(roaming, "Microsoft", "Windows", "Start Menu", "Programs", "Tarvio Bridge.lnk"),
        "state": os.path.join(local, "TarvioBridge", "state.json"),
        "log": os.path.join(local, "TarvioBridge", "bridge.log"),
    }


def read_text(path):
    if not os.path.exists(path):
        return ""
    with open(path, encoding="utf-8", errors="replace") as f:
        return f.read()


def test_silent_install_puts_the_program_shortcut_and_run_key_in_place(places):
    r = wine(INSTALLER, "/S")
    assert r.returncode == 0, r
    installed = os.path.join(places["install"], "tarvio-bridge.exe")
    with open(installed, "rb") as got, open(EXE, "rb") as built:
        assert got.read() == built.read()
    for name in ["uninstall.exe", "README.md"]:
        assert os.path.isfile(os.path.join(places["install"], name)), name
    assert os.path.isfile(places["shortcut"])
    assert registry_value(RUN_KEY, "Tarvio Bridge") == '"' + places["exe_win"] + '"'
    assert registry_value(UNINSTALL_KEY, "DisplayVersion") == VERSION


def test_installed_program_answers_and_an_upgrade_stops_it_first(places):
    if os.path.exists(places["state"]):
        os.remove(places["state"])  # the settings checked below are this program's
    b = Bridge(program=["wine", places["exe_win"]])
    try:
        b.wait_for_log(r"Running with --no-daemon", timeout=120)

        async def body():
            c = await Control.connect(b, "i")
            r = await c.cmd("get_version")
            assert (r["status"], r["version"]) == ("ok", VERSION), r
            r = await c.cmd("select_backend", backend="wasapi_shared")  # a setting to keep
            assert r["status"] == "ok", r
        run(body())
        assert os.path.isfile(places["state"])

        # The running copy holds the program file open: the installer must end it first.
        r = wine(INSTALLER, "/S")
        assert r.returncode == 0, r
        b.wait_exit(timeout=30)
        assert os.path.isfile(os.path.join(places["install"], "tarvio-bridge.exe"))
    finally:
        b.close()


@pytest.mark.skipif(not os.environ.get("DISPLAY"), reason="the tray needs a display (Xvfb)")
def test_an_upgrade_asks_the_tray_copy_to_quit_and_it_shuts_down_normally(places):
    """As the Run key starts it: tray mode, output to bridge.log. The installer finds the
    running copy by its mutex and closes its tray window, so the program runs its own
    shutdown instead of being killed."""
    if os.path.exists(places["log"]):
        os.remove(places["log"])
    b = Bridge(program=["wine", places["exe_win"]], console=False)
    try:
        deadline = time.monotonic() + 120
        while f"running -- ws://127.0.0.1:{b.port}" not in read_text(places["log"]):
            assert time.monotonic() < deadline and b.proc.poll() is None, read_text(places["log"])
            time.sleep(0.2)
        assert "TrayApp" not in read_text(places["log"])  # window and icon made

        async def body():
            c = await Control.connect(b, "t")
            r = await c.cmd("get_version")
            assert r["version"] == VERSION, r
        run(body())

        r = wine(INSTALLER, "/S")
        assert r.returncode == 0, r
        assert b.wait_exit(timeout=30) == 0
        lines = read_text(places["log"]).splitlines()
        assert any(line.endswith("INFO  Shutting down...") for line in lines), lines
        assert lines[-1].endswith("INFO  Shutdown complete."), lines[-5:]
    finally:
        b.close()


def test_silent_uninstall_removes_everything_but_the_settings(places):
    r = wine(os.path.join(places["install"], "uninstall.exe"), "/S")
    assert r.returncode == 0, r
    # The uninstaller runs from a copy of itself so it can delete its own file: wait for it.
    deadline = time.monotonic() + 60
    while os.path.exists(places["install"]) and time.monotonic() < deadline:
        time.sleep(0.2)
    assert not os.path.exists(places["install"]), os.listdir(places["install"])
    assert not os.path.exists(places["shortcut"])
    assert registry_value(RUN_KEY, "Tarvio Bridge") is None
    assert registry_value(UNINSTALL_KEY, "DisplayVersion") is None
    assert os.path.isfile(places["state"])
    with open(places["state"], encoding="utf-8") as f:
        assert '"wasapi_shared"' in f.read()
