#!/usr/bin/env python3
"""Asks a running bridge for its version over the control channel, as a page would.

  get_version.py PORT EXPECTED_VERSION

Exits 0 when the reply is {"cmd":"get_version",...,"status":"ok","version":EXPECTED}.
"""
import asyncio
import json
import sys

import websockets


async def main(port, expected):
    url = f"ws://127.0.0.1:{port}/control.ws?session=s1"
    async with websockets.connect(url, compression=None, ping_interval=None, close_timeout=2) as ws:
        await ws.send(json.dumps({"cmd": "get_version", "id": 1}))
        while True:
            reply = json.loads(await asyncio.wait_for(ws.recv(), 10))
            if reply.get("cmd") == "get_version":
                break  # events (e.g. the greeting) may come first
    print(json.dumps(reply))
    return 0 if reply.get("status") == "ok" and reply.get("version") == expected else 1


if __name__ == "__main__":
    sys.exit(asyncio.run(main(int(sys.argv[1]), sys.argv[2])))
