#!/usr/bin/env python3
"""Frames per second a Python program receives: through nodra, beside a plain socket loop.

Devices on 127.0.0.2 and up flood 127.0.0.1 with valid frames (``--flood``: the C benchmarks'
nodra-flood, sendmmsg senders; else one Python process each); each receiver in turn takes them
for a while and counts what it got:

- ``receive()``, ``receive_many(64)``: a pull session read by a loop on a thread of the program;
- ``frames()``: a pull session read by ``async for`` on an asyncio loop (``add_reader``);
- ``on_frame``: a worker session, each batch handed to the handler on the worker thread;
- ``receive(), worker session``: frames taken by a loop from a worker session's queue;
- ``plain recvfrom``: a socket and a ``recvfrom`` loop doing the frame check in Python;
- ``asyncio DatagramProtocol``: an asyncio datagram endpoint doing the same frame check.

The receivers run in turn within each repetition, starting with a different one each time; the
figures are medians over the repetitions. Run with NODRA_LIBRARY (or --library) naming the
library, e.g. ``python3 bindings/python/bench/receive_bench.py --library build/libnodra.so
--flood build/bench/nodra-flood --senders 12``.
"""

from __future__ import annotations

import argparse
import asyncio
import os
import platform
import socket
import statistics
import subprocess
import sys
import threading
import time
from pathlib import Path
from typing import Callable, Dict, List, Optional

HERE = Path(__file__).resolve().parent
sys.path.insert(0, str(HERE.parent))
sys.path.insert(0, str(HERE.parent / "tests"))

import wire  # noqa: E402

HOST = "127.0.0.1"
RECEIVE_QUEUE = 1 << 20  # the library's socket asks for the same


def send_flood(port: int, source: str, seconds: float, payload_size: int) -> None:
    """A device: sends one frame after another to the host for ``seconds``; prints the count."""
    frame = wire.encode(0x0101, bytes(payload_size))
    device = socket.socket(socket.AF_INET, socket.SOCK_DGRAM)
    device.bind((source, 0))
    target = (HOST, port)
    sent = 0
    deadline = time.monotonic() + seconds
    while time.monotonic() < deadline:
        for _ in range(100):
            try:
                device.sendto(frame, target)
                sent += 1
            except OSError:  # nobody listening yet, or the host's queue refused it
                pass
    print(sent)


def free_port() -> int:
    probe = socket.socket(socket.AF_INET, socket.SOCK_DGRAM)
    probe.bind((HOST, 0))
    port = probe.getsockname()[1]
    probe.close()
    return port


class Flood:
    """Senders flooding the port while the receiver measures: the C benchmarks' nodra-flood
    (sendmmsg batches, 23-byte frames), or else Python sender processes."""

    def __init__(self, port: int, senders: int, seconds: float, payload_size: int,
                 flood: Optional[str]) -> None:
        if flood:
            commands = [[flood, str(port), str(senders), str(seconds)]]
        else:
            command = [sys.executable, __file__, "--send", str(port)]
            commands = [command + [f"127.0.0.{2 + n}", str(seconds), str(payload_size)]
                        for n in range(senders)]
        self.processes = [subprocess.Popen(command, stdout=subprocess.PIPE, text=True)
                          for command in commands]

    def offered(self, seconds: float) -> float:
        # Each prints the frames it sent (nodra-flood: and the seconds it took).
        sent = sum(int(process.communicate(timeout=seconds + 30)[0].split()[0])
                   for process in self.processes)
        return sent / seconds


def measure(count: Callable[[], int], window: float) -> float:
    """Frames per second over ``window`` seconds, once frames flow."""
    deadline = time.monotonic() + 10
    while count() == 0:
        if time.monotonic() > deadline:
            raise RuntimeError("no frame arrived")
        time.sleep(0.001)
    start, first = time.monotonic(), count()
    time.sleep(window)
    return (count() - first) / (time.monotonic() - start)


def measure_loop(take: Callable[[], int], window: float) -> float:
    """Frames per second of ``take`` (the frames it got) called in a loop.

    The loop runs on a thread of its own, as the session's worker does, so that every receiver is
    measured the same way.
    """
    counted = [0]
    running = [True]

    def loop() -> None:
        frames = 0
        while running[0]:
            got = take()
            if got:
                frames += got
                counted[0] = frames

    thread = threading.Thread(target=loop)
    thread.start()
    try:
        return measure(lambda: counted[0], window)
    finally:
        running[0] = False
        thread.join()


def run_plain(port: int, window: float) -> float:
    receiver = plain_socket(port)
    receiver.settimeout(0.1)
    accept = wire.accept

    def take() -> bool:
        try:
            datagram, source = receiver.recvfrom(4096)
        except socket.timeout:
            return False
        return 1 if accept(datagram) is not None else 0

    with receiver:
        return measure_loop(take, window)


def plain_socket(port: int) -> socket.socket:
    receiver = socket.socket(socket.AF_INET, socket.SOCK_DGRAM)
    receiver.setsockopt(socket.SOL_SOCKET, socket.SO_RCVBUF, RECEIVE_QUEUE)
    receiver.bind((HOST, port))
    return receiver


def run_datagram_protocol(port: int, window: float) -> float:
    counted = [0]
    accept = wire.accept

    class Counting(asyncio.DatagramProtocol):
        def datagram_received(self, data: bytes, address: object) -> None:
            if accept(data) is not None:
                counted[0] += 1

    loop = asyncio.new_event_loop()
    receiver = plain_socket(port)

    def serve() -> None:
        asyncio.set_event_loop(loop)
        loop.run_until_complete(loop.create_datagram_endpoint(Counting, sock=receiver))
        loop.run_forever()

    return _measure_on_loop(loop, serve, lambda: counted[0], window)


def _measure_on_loop(loop: asyncio.AbstractEventLoop, serve: Callable[[], None],
                     count: Callable[[], int], window: float,
                     end: Callable[[], None] = lambda: None) -> float:
    thread = threading.Thread(target=serve)
    thread.start()
    try:
        return measure(count, window)
    finally:
        loop.call_soon_threadsafe(end)
        loop.call_soon_threadsafe(loop.stop)
        thread.join()
        loop.close()


def run_receive(port: int, window: float) -> float:
    import nodra
    with nodra.Session(HOST, port) as session:
        return measure_loop(lambda: session.receive(timeout=0.1) is not None, window)


def run_receive_many(port: int, window: float) -> float:
    import nodra
    with nodra.Session(HOST, port) as session:
        return measure_loop(lambda: len(session.receive_many(64, timeout=0.1)), window)


def run_receive_worker(port: int, window: float) -> float:
    import nodra
    with nodra.Session(HOST, port, worker=True, queue_limit=1 << 20) as session:
        return measure_loop(lambda: session.receive(timeout=0.1) is not None, window)


def run_frames(port: int, window: float) -> float:
    import nodra
    counted = [0]
    loop = asyncio.new_event_loop()
    with nodra.Session(HOST, port) as session:
        async def take() -> None:
            async for _ in session.frames():
                counted[0] += 1

        def serve() -> None:
            asyncio.set_event_loop(loop)
            task = loop.create_task(take())
            loop.run_forever()
            loop.run_until_complete(task)  # ended by the close

        return _measure_on_loop(loop, serve, lambda: counted[0], window, session.close)


def run_on_frame(port: int, window: float) -> float:
    import nodra
    counted = [0]

    def handler(frame: object) -> None:
        counted[0] += 1

    with nodra.Session(HOST, port, worker=True) as session:
        session.on_frame = handler
        return measure(lambda: counted[0], window)


RECEIVERS: Dict[str, Callable[[int, float], float]] = {
    "receive()": run_receive,
    "receive_many(64)": run_receive_many,
    "frames()": run_frames,
    "on_frame": run_on_frame,
    "receive(), worker session": run_receive_worker,
    "plain recvfrom": run_plain,
    "asyncio DatagramProtocol": run_datagram_protocol,
}


def main() -> None:
    parser = argparse.ArgumentParser(description=__doc__.split("\n\n")[0])
    parser.add_argument("--library", help="the libnodra file (else NODRA_LIBRARY)")
    parser.add_argument("--seconds", type=float, default=2.0, help="measuring window per run")
    parser.add_argument("--reps", type=int, default=5)
    parser.add_argument("--senders", type=int, default=6, help="flooding device processes")
    parser.add_argument("--payload", type=int, default=16,
                        help="payload bytes per frame (Python senders; nodra-flood sends 16)")
    parser.add_argument("--flood", help="the nodra-flood program to send with (build/bench/...)")
    parser.add_argument("--out", help="also write the results to this file")
    parser.add_argument("--send", nargs=4, metavar=("PORT", "SOURCE", "SECONDS", "PAYLOAD"),
                        help=argparse.SUPPRESS)
    arguments = parser.parse_args()
    if arguments.send:
        port, source, seconds, payload = arguments.send
        send_flood(int(port), source, float(seconds), int(payload))
        return
    if arguments.library:
        os.environ["NODRA_LIBRARY"] = arguments.library

    import nodra
    lines: List[str] = []

    def report(line: str) -> None:
        print(line, flush=True)
        lines.append(line)

    report(f"{time.strftime('%Y-%m-%d %H:%M UTC', time.gmtime())}, load average "
           f"{' '.join(f'{load:.2f}' for load in os.getloadavg())}")
    report(f"nodra {nodra.version()}, Python {platform.python_version()}, {platform.platform()}, "
           f"{os.cpu_count()} CPUs; {arguments.senders} "
           f"{'nodra-flood (sendmmsg)' if arguments.flood else 'Python'} senders, "
           f"{arguments.payload + wire.OVERHEAD}-byte frames, {arguments.seconds} s windows, "
           f"{arguments.reps} repetitions")
    names = list(RECEIVERS)
    rates: Dict[str, List[float]] = {name: [] for name in names}
    ratios: Dict[str, List[float]] = {name: [] for name in names}
    to_asyncio: Dict[str, List[float]] = {name: [] for name in names}
    offered: List[float] = []
    for rep in range(arguments.reps):
        this_rep: Dict[str, float] = {}
        for name in names[rep % len(names):] + names[:rep % len(names)]:
            port = free_port()
            # The senders run a little longer than the window, to cover warm-up.
            flood_seconds = arguments.seconds + 1.0
            flood = Flood(port, arguments.senders, flood_seconds, arguments.payload,
                          arguments.flood)
            this_rep[name] = RECEIVERS[name](port, arguments.seconds)
            offered.append(flood.offered(flood_seconds))
        for name in names:
            rates[name].append(this_rep[name])
            ratios[name].append(this_rep[name] / this_rep["plain recvfrom"])
            to_asyncio[name].append(this_rep[name] / this_rep["asyncio DatagramProtocol"])
    report(f"offered (median of what the senders sent): {statistics.median(offered):,.0f} frames/s")
    report("| receiver | frames/s | ratio to the plain loop | ratio to the asyncio endpoint |")
    report("|---|---:|---:|---:|")
    for name in names:
        report(f"| {name} | {statistics.median(rates[name]):,.0f} | "
               f"{statistics.median(ratios[name]):.2f} | "
               f"{statistics.median(to_asyncio[name]):.2f} |")
    if arguments.out:
        Path(arguments.out).parent.mkdir(parents=True, exist_ok=True)
        Path(arguments.out).write_text("\n".join(lines) + "\n")


if __name__ == "__main__":
    main()
