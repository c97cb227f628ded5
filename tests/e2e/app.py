#!/usr/bin/python3
"""Local apps for the end-to-end tests, each on a free loopback port that it
prints as "ready PORT":

  app.py http DIR        static files from DIR; POST echoes its body
  app.py ws              WebSocket echo
  app.py ws-client PORT HOST MESSAGE...
                         sends each message to ws://HOST/ through 127.0.0.1:PORT
                         and prints each reply on a line
"""
import asyncio
import functools
import http.server
import socket
import sys


class Handler(http.server.SimpleHTTPRequestHandler):
    protocol_version = "HTTP/1.1"  # keep-alive, like a real app server

    def do_POST(self):
        body = self.rfile.read(int(self.headers.get("Content-Length", "0")))
        self.send_response(200)
        self.send_header("Content-Type", "application/octet-stream")
        self.send_header("Content-Length", str(len(body)))
        self.end_headers()
        self.wfile.write(body)

    def log_message(self, *args):
        pass


class Server(http.server.ThreadingHTTPServer):
    request_queue_size = 256  # many connections at once, as a real app server takes them


def serve_http(root):
    server = Server(("127.0.0.1", 0), functools.partial(Handler, directory=root))
    print("ready", server.server_address[1], flush=True)
    server.serve_forever()


async def serve_ws():
    import websockets

    async def echo(ws, path=None):
        async for message in ws:
            await ws.send(message)

    async with websockets.serve(echo, "127.0.0.1", 0) as server:
        print("ready", server.sockets[0].getsockname()[1], flush=True)
        await asyncio.Future()


async def ws_client(port, host, messages):
    import websockets

    sock = socket.create_connection(("127.0.0.1", port))
    async with websockets.connect(f"ws://{host}/", sock=sock, open_timeout=10) as ws:
        for message in messages:
            await ws.send(message)
            print(await asyncio.wait_for(ws.recv(), 10), flush=True)


if __name__ == "__main__":
    mode = sys.argv[1]
    if mode == "http":
        serve_http(sys.argv[2])
    elif mode == "ws":
        asyncio.run(serve_ws())
    elif mode == "ws-client":
        asyncio.run(ws_client(int(sys.argv[2]), sys.argv[3], sys.argv[4:]))
