#!/usr/bin/env python3
"""An asyncio host on nodra's Python binding.

It opens a pull session on 127.0.0.1:PORT, asks the device on 127.0.0.2 (the same port number)
whether it is online, prints every frame that arrives with its sender, and ends after FRAMES
frames or SECONDS seconds, with the session's counters. The loop waits on the session's wait
handle itself (``loop.add_reader``): no thread besides the loop's runs for it.

    python_asyncio.py PORT [SECONDS [FRAMES]]

Exits 0 once a frame has arrived, 1 when none came within SECONDS (default 5), 2 when the
session could not be opened or the online check not sent. The nodra package comes from an
installed wheel, or from bindings/python on PYTHONPATH with NODRA_LIBRARY naming the library.
"""

import asyncio
import sys

import nodra

HIGH = 127  # ORed into the top byte of every device address
DEVICE = 2  # so device 2 is 127.0.0.2


async def take_frames(session: nodra.Session, wanted: int, taken: list) -> None:
    async for frame in session.frames():
        taken.append(frame)
        address, port = frame.source
        print(f"python_asyncio: frame 0x{frame.command:04x} from {address}:{port}, "
              f"{len(frame.payload)} payload bytes", flush=True)
        if len(taken) == wanted:
            break  # anything later stays in the socket for the next read


async def run_host(port: int, seconds: float, wanted: int) -> int:
    try:
        session = nodra.Session("127.0.0.1", port, HIGH)
    except nodra.NodraError as error:
        print(f"python_asyncio: cannot open 127.0.0.1:{port}: {error}", file=sys.stderr)
        return 2
    with session:
        print(f"python_asyncio: nodra {nodra.version()}, session on 127.0.0.1:{port}")
        try:
            session.send_online_check(DEVICE)
        except nodra.NodraError as error:
            print(f"python_asyncio: online check not sent: {error}", file=sys.stderr)
            return 2
        taken: list = []
        try:
            await asyncio.wait_for(take_frames(session, wanted, taken), seconds)
        except asyncio.TimeoutError:
            pass
        stats = session.stats
    rejected = (stats.rejected_short + stats.rejected_length + stats.rejected_delimiters
                + stats.rejected_checksum)
    print(f"python_asyncio: {len(taken)} frames taken; counters: {stats.datagrams} datagrams, "
          f"{stats.frames} frames, {rejected} rejected, {stats.sent} sent, "
          f"{stats.send_failures} send failures")
    return 0 if taken else 1


def main() -> int:
    try:
        port = int(sys.argv[1])
        seconds = float(sys.argv[2]) if len(sys.argv) > 2 else 5.0
        wanted = int(sys.argv[3]) if len(sys.argv) > 3 else 1
        if not 0 < port < 65536 or seconds <= 0 or wanted < 1:
            raise ValueError
    except (IndexError, ValueError):
        print("usage: python_asyncio.py PORT [SECONDS [FRAMES]]", file=sys.stderr)
        return 2
    return asyncio.run(run_host(port, seconds, wanted))


if __name__ == "__main__":
    sys.exit(main())
