#!/usr/bin/python3
"""Starts an installed tarvio-bridge (a path inside an unpacked package or an install
folder) in console mode on a free port, checks that it answers get_version with the
version it prints for --version, and that Ctrl+C ends it with exit code 0 and
"Shutdown complete.". Usage: installed_bridge_answers.py BINARY"""
import os
import signal
import subprocess
import sys

sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "e2e"))
import bridge  # noqa: E402


def main():
    binary = os.path.abspath(sys.argv[1])
    printed = subprocess.run([binary, "--version"], capture_output=True, text=True, check=True).stdout
    version = printed.split()[-1]
    bridge.BIN = binary
    b = bridge.Bridge()
    try:
        b.wait_ready()

        async def ask():
            c = await bridge.Control.connect(b, "package-check")
            reply = await c.cmd("get_version")
            await c.ws.close()
            return reply

        reply = bridge.run(ask())
        assert reply["status"] == "ok" and reply["version"] == version, reply
        code = b.stop(signal.SIGINT)
        assert code == 0, f"exit code {code}"
        assert b.log_messages()[-1] == "INFO  Shutdown complete.", b.log_messages()[-3:]
    finally:
        b.close()
    print(f"{binary}: answers get_version with {version}, stops cleanly")


if __name__ == "__main__":
    main()
