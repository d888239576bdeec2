"""Ctrl-C during the waits, and a handler set on a pull session while datagrams pour in."""

import os
import signal
import subprocess
import sys
import textwrap
import threading
import time
from pathlib import Path

import pytest

import nodra
import wire
from conftest import WAIT, open_session_and_device, wait_for

# Each case waits on the main thread with nothing arriving, until the test sends SIGINT; then
# the session must still work (a frame sent afterwards is read), or be cleanly closed.
BLOCKED_READER = textwrap.dedent("""
    import asyncio, signal, socket, sys, threading
    sys.path.insert(0, {package!r})
    import nodra

    # As in a program run from a terminal, also where the test runs in the background (whose
    # shell starts it with SIGINT ignored).
    signal.signal(signal.SIGINT, signal.default_int_handler)

    device = socket.socket(socket.AF_INET, socket.SOCK_DGRAM)
    device.bind(("127.0.0.2", 0))
    port = device.getsockname()[1]
    session = nodra.Session("127.0.0.1", port, worker={worker})
    frame = bytes([0x11, 0, 1, 0, 0, 0x31, 3])

    class NoReaders(asyncio.SelectorEventLoop):
        def add_reader(self, *arguments):
            raise NotImplementedError  # frames() waits on a helper thread

    async def iterate():
        async for _ in session.frames():
            return "a frame"

    waits = {{
        "receive": lambda: session.receive(),
        "receive with a timeout": lambda: session.receive(timeout=60),
        "receive_many": lambda: session.receive_many(),
        "frames() helper thread": lambda: NoReaders().run_until_complete(iterate()),
    }}
    for name, wait in waits.items():
        try:
            print("waiting", name, flush=True)
            got = wait()
        except KeyboardInterrupt:
            print("interrupted", name, flush=True)
        else:
            print("returned", name, repr(got), flush=True)
        device.sendto(frame, ("127.0.0.1", port))
        after = session.receive(timeout=10)
        print("then", "read" if after is not None else "nothing", flush=True)
    session.close()
    print("closed", session.stats.frames, flush=True)
""")


def _expect_line(process, lines, prefix):
    # The child's next line, read on a helper thread with a deadline, so that a child that hangs
    # fails the test instead of hanging it.
    got = []
    reader = threading.Thread(target=lambda: got.append(process.stdout.readline()))
    reader.start()
    reader.join(4 * WAIT)
    assert got and got[0].startswith(prefix), f"expected {prefix!r}, got {got} after {lines}"
    lines.append(got[0].strip())
    return got[0].strip()


@pytest.mark.skipif(sys.platform == "win32", reason="SIGINT to another process")
@pytest.mark.parametrize("worker", [False, True], ids=["pull", "worker"])
def test_ctrl_c_interrupts_every_wait_and_the_session_goes_on(worker):
    script = BLOCKED_READER.format(package=str(Path(nodra.__file__).resolve().parents[1]),
                                   worker=worker)
    process = subprocess.Popen([sys.executable, "-c", script], stdout=subprocess.PIPE, text=True,
                               env=dict(os.environ, PYTHONDONTWRITEBYTECODE="1"))
    lines = []
    try:
        for _ in range(4):
            name = _expect_line(process, lines, "waiting ")[len("waiting "):]
            time.sleep(0.2)  # into the wait; a signal before it would be a KeyboardInterrupt too
            process.send_signal(signal.SIGINT)
            assert _expect_line(process, lines, "interrupted ") == f"interrupted {name}"
            assert _expect_line(process, lines, "then ") == "then read", lines
        assert _expect_line(process, lines, "closed ") == "closed 4"
        assert process.wait(WAIT) == 0
    finally:
        process.kill()
        process.wait()


BLOCKED_CLOSE = textwrap.dedent("""
    import signal, socket, sys, threading
    sys.path.insert(0, {package!r})
    import nodra

    signal.signal(signal.SIGINT, signal.default_int_handler)
    device = socket.socket(socket.AF_INET, socket.SOCK_DGRAM)
    device.bind(("127.0.0.2", 0))
    port = device.getsockname()[1]
    inside, release = threading.Event(), threading.Event()

    def slow(frame):
        inside.set()
        release.wait(60)

    session = nodra.Session("127.0.0.1", port, on_frame=slow)
    device.sendto(bytes([0x11, 0, 1, 0, 0, 0x31, 3]), ("127.0.0.1", port))
    inside.wait(10)
    try:
        print("waiting close", flush=True)
        session.close()  # waits for the handler
    except KeyboardInterrupt:
        print("interrupted close", flush=True)
    release.set()
    session.close()
    print("closed", session.closed, session.stats.frames, flush=True)
""")


@pytest.mark.skipif(sys.platform == "win32", reason="SIGINT to another process")
def test_ctrl_c_interrupts_a_close_that_waits_for_a_handler_and_the_session_ends():
    script = BLOCKED_CLOSE.format(package=str(Path(nodra.__file__).resolve().parents[1]))
    process = subprocess.Popen([sys.executable, "-c", script], stdout=subprocess.PIPE, text=True,
                               env=dict(os.environ, PYTHONDONTWRITEBYTECODE="1"))
    lines = []
    try:
        _expect_line(process, lines, "waiting close")
        time.sleep(0.2)
        process.send_signal(signal.SIGINT)
        assert _expect_line(process, lines, "interrupted ") == "interrupted close"
        assert _expect_line(process, lines, "closed ") == "closed True 1"
        assert process.wait(WAIT) == 0
    finally:
        process.kill()
        process.wait()


def test_setting_on_frame_under_a_flood_loses_no_datagram():
    # A reader takes frames on one thread while a device sends from another; meanwhile a handler
    # is set. Every datagram sent is taken from the socket (none is lost to a socket closed for a
    # moment) and every frame reaches the reader or the handler once, in order. The device waits
    # for the session to keep up, so that the system's queue never overflows.
    total, switch_at = 20000, 5000
    session, device = open_session_and_device()
    with session:
        read, handled, reading = [], [], threading.Event()
        sent, failures = [0], []

        def reader():
            reading.set()
            while True:
                frame = session.receive(timeout=None)
                if frame is None:
                    return
                read.append(frame.command)

        def sender():
            try:
                while sent[0] < total:
                    for _ in range(250):
                        device.send(wire.encode(sent[0] % 65536, b"flood"))
                        sent[0] += 1
                    wait_for(lambda: session.stats.datagrams >= sent[0] - 500,
                             "the session to keep up")
            except BaseException as error:  # noqa: BLE001 - reported by the main thread
                failures.append(error)

        threads = [threading.Thread(target=reader), threading.Thread(target=sender)]
        threads[0].start()
        assert reading.wait(WAIT)
        threads[1].start()
        wait_for(lambda: sent[0] >= switch_at, "the flood to be under way")
        session.on_frame = lambda frame: handled.append(frame.command)  # while datagrams arrive
        threads[1].join(4 * WAIT)
        assert not failures and sent[0] == total, failures
        wait_for(lambda: session.stats.datagrams == total, "every datagram to be taken")
        wait_for(lambda: len(read) + len(handled) + len(session._reader.backlog) == total,
                 "every frame to be handed out")
        assert session.stats.queue_overflows == 0
        session.close()
        threads[0].join(WAIT)
    backlog = [frame.command for frame in session._reader.backlog]
    assert read + backlog + handled == [number % 65536 for number in range(total)]
    assert handled and read
    device.close()
