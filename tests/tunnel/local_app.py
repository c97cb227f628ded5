"""A small local web app for the tunnel tests, on 127.0.0.1.

GET /hello      -> "hello\n"
GET /blob/N     -> N bytes of a fixed pattern
POST /echo      -> the request body back, streamed as it arrives
GET /ws         -> WebSocket: every message is sent back

Prints "listening PORT" on its first line once it accepts connections.
"""
import asyncio
import base64
import hashlib
import sys

GUID = b"258EAFA5-E914-47DA-95CA-C5AB0DC85B11"


def pattern(n):
    block = bytes((i * 31 + 7) % 251 for i in range(65536))
    whole, rest = divmod(n, len(block))
    return block * whole + block[:rest]


async def read_head(reader):
    head = await reader.readuntil(b"\r\n\r\n")
    lines = head.decode("latin-1").split("\r\n")
    method, target, _ = lines[0].split(" ", 2)
    fields = {}
    for line in lines[1:]:
        if ":" in line:
            name, value = line.split(":", 1)
            fields[name.strip().lower()] = value.strip()
    return method, target, fields


async def answer(writer, status, body, closing=False):
    # Say so when the connection ends after this answer: a client that
    # reuses it would otherwise race our close.
    close = b"Connection: close\r\n" if closing else b""
    writer.write(b"HTTP/1.1 " + status + b"\r\n" + close + b"Content-Length: " + str(len(body)).encode() +
                 b"\r\n\r\n" + body)
    await writer.drain()


async def echo_body(reader, writer, length):
    writer.write(b"HTTP/1.1 200 OK\r\nContent-Length: " + str(length).encode() + b"\r\n\r\n")
    while length > 0:
        chunk = await reader.read(min(length, 65536))
        if not chunk:
            return
        writer.write(chunk)
        await writer.drain()
        length -= len(chunk)


async def websocket_echo(reader, writer, fields):
    accept = base64.b64encode(hashlib.sha1(fields["sec-websocket-key"].encode() + GUID).digest())
    writer.write(b"HTTP/1.1 101 Switching Protocols\r\nUpgrade: websocket\r\nConnection: Upgrade\r\n"
                 b"Sec-WebSocket-Accept: " + accept + b"\r\n\r\n")
    await writer.drain()
    while True:
        first, second = await reader.readexactly(2)
        opcode, length = first & 0x0F, second & 0x7F
        if length == 126:
            length = int.from_bytes(await reader.readexactly(2), "big")
        elif length == 127:
            length = int.from_bytes(await reader.readexactly(8), "big")
        mask = await reader.readexactly(4) if second & 0x80 else b"\0\0\0\0"
        data = bytes(b ^ mask[i % 4] for i, b in enumerate(await reader.readexactly(length)))
        if length < 126:
            header = bytes([0x80 | opcode, length])
        elif length < 65536:
            header = bytes([0x80 | opcode, 126]) + length.to_bytes(2, "big")
        else:
            header = bytes([0x80 | opcode, 127]) + length.to_bytes(8, "big")
        writer.write(header + data)
        await writer.drain()
        if opcode == 8:
            return


async def serve(reader, writer):
    try:
        while True:
            method, target, fields = await read_head(reader)
            closing = fields.get("connection", "").lower() == "close"
            if target == "/hello":
                await answer(writer, b"200 OK", b"hello\n", closing)
            elif target.startswith("/blob/"):
                await answer(writer, b"200 OK", pattern(int(target[6:])), closing)
            elif target == "/echo" and method == "POST":
                await echo_body(reader, writer, int(fields.get("content-length", "0")))
            elif target == "/ws" and fields.get("upgrade", "").lower() == "websocket":
                await websocket_echo(reader, writer, fields)
                return
            else:
                await answer(writer, b"404 Not Found", b"not found\n", closing)
            if closing:
                return
    except (asyncio.IncompleteReadError, ConnectionError, ValueError):
        pass
    finally:
        writer.close()


async def main():
    server = await asyncio.start_server(serve, "127.0.0.1", 0)
    print("listening", server.sockets[0].getsockname()[1], flush=True)
    async with server:
        await server.serve_forever()


if __name__ == "__main__":
    try:
        asyncio.run(main())
    except KeyboardInterrupt:
        sys.exit(0)
