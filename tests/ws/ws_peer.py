"""A strict, independent WebSocket server for the frame-layer tests.

Prints "PORT <n>" once listening, then one line per event the tests check.
The path of each connection picks the behaviour.
"""
import asyncio
import hashlib
import sys

import websockets
from websockets.frames import Close


def report(*words):
    print(*words, flush=True)


def closing(ws):
    frame = ws.close_rcvd
    return "none" if frame is None else "%d %r" % (frame.code, frame.reason)


async def handler(ws, path):
    try:
        if path == "/echo":
            async for message in ws:
                await ws.send(message)
        elif path == "/sink":
            async for message in ws:
                report("MSG", type(message).__name__, len(message), hashlib.sha256(message).hexdigest()[:16])
        elif path == "/ping":
            payload = bytes(range(125))
            waiter = await ws.ping(payload)
            await asyncio.wait_for(waiter, 5)
            report("PONG", path)
            await ws.send(b"pong seen")
            await ws.wait_closed()
        elif path.startswith("/close/"):
            code, _, reason = path[len("/close/"):].partition("/")
            await ws.close(int(code), reason)
        elif path == "/close-empty":
            await ws.write_close_frame(Close(1005, ""), b"")
            await ws.wait_closed()
        elif path == "/text":
            await ws.send("a text message")
            await ws.wait_closed()
        elif path == "/big":
            await ws.send(bytes(i % 251 for i in range(1 << 20)))
            await ws.send(b"end")
            await ws.wait_closed()
        elif path == "/fragments":
            await ws.send([b"frag", b"men", b"ted"])
            await ws.send(b"")
            await ws.send(b"!")
            await ws.wait_closed()
    except websockets.ConnectionClosed:
        pass
    report("CLOSED", path, closing(ws))


async def main():
    async with websockets.serve(handler, "127.0.0.1", 0, max_size=None, compression=None) as server:
        report("PORT", server.sockets[0].getsockname()[1])
        await asyncio.Future()


if __name__ == "__main__":
    try:
        asyncio.run(main())
    except KeyboardInterrupt:
        sys.exit(0)
