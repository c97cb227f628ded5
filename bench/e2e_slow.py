"""Holds many slow HTTP answers open at once for bench/e2e.

usage: e2e_slow.py HOST PORT HOST_HEADER COUNT

Opens COUNT connections, asks each for /slow and waits until every answer
has begun. Then prints "open COUNT" and keeps them all open until a line
arrives on standard input (or it ends). Prints the first failure instead
of "open" when an answer does not begin within 60 s.
"""
import asyncio
import sys


async def open_one(host, port, host_header):
    reader, writer = await asyncio.open_connection(host, port)
    writer.write(f"GET /slow HTTP/1.1\r\nHost: {host_header}\r\n\r\n".encode())
    await writer.drain()
    status = await reader.readline()
    if not status.startswith(b"HTTP/1.1 200"):
        raise RuntimeError(f"answer began with {status!r}")
    return writer


async def main():
    host, port, host_header, count = sys.argv[1], int(sys.argv[2]), sys.argv[3], int(sys.argv[4])
    writers = []
    try:
        # In batches, so the listen backlogs on the way never overflow.
        for start in range(0, count, 100):
            batch = [open_one(host, port, host_header) for _ in range(start, min(count, start + 100))]
            writers += await asyncio.wait_for(asyncio.gather(*batch), 60)
    except Exception as e:  # any failure is the report
        print(f"failed after {len(writers)} streams: {e!r}", flush=True)
        return 1
    print(f"open {len(writers)}", flush=True)
    await asyncio.get_running_loop().run_in_executor(None, sys.stdin.readline)
    for w in writers:
        w.close()
    return 0


sys.exit(asyncio.run(main()))
