"""Reads one message from the miner's API over a WebSocket and prints it as JSON ("OK <text>")."""
import asyncio
import json
import sys

import websockets


async def main(uri):
    async with websockets.connect(uri, subprotocols=["text"], open_timeout=5, close_timeout=1) as ws:
        message = await asyncio.wait_for(ws.recv(), 5)
        print("OK " + json.dumps(message))


try:
    asyncio.run(main(sys.argv[1]))
except Exception as error:  # the server closes without a close frame after its one reply
    if not isinstance(error, websockets.ConnectionClosed):
        print("ERROR %s: %s" % (type(error).__name__, error))
