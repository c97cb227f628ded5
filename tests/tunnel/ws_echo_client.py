"""Sends WebSocket messages to the URL given and checks each echo; prints "echo ok"."""
import asyncio
import sys

import websockets


async def main(url):
    async with websockets.connect(url, compression=None, max_size=None) as ws:
        for message in ["hello", "x" * 70000, bytes(range(256)) * 300]:
            await ws.send(message)
            if await ws.recv() != message:
                sys.exit("echo differs")
    print("echo ok")


asyncio.run(main(sys.argv[1]))
