"""Ending sessions from the handler, from other threads and at exit, the way hosts write it."""

import asyncio
import ctypes
import os
import subprocess
import sys
import textwrap
import threading
from pathlib import Path

import pytest

import nodra
import wire
from conftest import HOST, WAIT, open_session_and_device, receive_all, wait_for
from nodra import _frames, _handle

ENDS = {
    "close": lambda session: session.close(),
    "with": lambda session: session.__exit__(None, None, None),
}


@pytest.mark.parametrize("in_handler", sorted(ENDS))
@pytest.mark.parametrize("on_thread", sorted(ENDS))
def test_the_handler_and_another_thread_close_at_once(in_handler, on_thread):
    for round_number in range(25):
        session, device = open_session_and_device()
        entered, go, returned = threading.Event(), threading.Event(), threading.Event()

        def handler(frame, session=session):
            entered.set()
            go.wait(WAIT)
            ENDS[in_handler](session)
            returned.set()

        session.on_frame = handler
        device.send(wire.encode(1))
        assert entered.wait(WAIT), f"round {round_number}: the handler ran"
        go.set()
        ENDS[on_thread](session)
        # A host thread's close returns once no handler runs any more.
        assert returned.is_set(), f"round {round_number}"
        with pytest.raises(nodra.NodraError) as refused:
            session.send_online_check(2)
        assert refused.value.code == nodra.ErrorCode.ENOTOPEN
        assert session.stats.frames == 1
        nodra.Session(HOST, session.port).close()  # the port is free again
        device.close()


def test_two_sessions_whose_handlers_close_each_other_both_end():
    for round_number in range(10):
        first, device = open_session_and_device()
        second = nodra.Session("127.0.0.4", first.port)
        both_inside = threading.Barrier(2)
        closed = []

        def closing(other):
            def handler(frame):
                both_inside.wait(WAIT)
                other.close()  # inside a callback: asks the other to stop, waits for nothing
                closed.append(other)
            return handler

        first.on_frame, second.on_frame = closing(second), closing(first)
        device.send(wire.encode(1))
        device.host = "127.0.0.4"
        device.send(wire.encode(2))
        wait_for(lambda: len(closed) == 2, f"round {round_number}: both handlers to return")
        first.close()
        second.close()
        for session in (first, second):
            nodra.Session(session.local, session.port).close()  # the ports are free again
        device.close()


def test_threads_closing_one_session_together_all_return_after_the_worker_has_ended():
    for round_number in range(10):
        session, device = open_session_and_device()
        busy = threading.Event()
        session.on_frame = lambda frame: (busy.set(), threading.Event().wait(0.01))
        device.send(wire.encode(1))
        assert busy.wait(WAIT)
        returned = []
        closers = [threading.Thread(target=lambda: (session.close(), returned.append(1)))
                   for _ in range(4)]
        for closer in closers:
            closer.start()
        for closer in closers:
            closer.join(WAIT)
        assert len(returned) == 4, f"round {round_number}: every close returned"
        nodra.Session(HOST, session.port).close()
        device.close()


def test_sends_stats_and_handler_swaps_on_other_threads_while_closing():
    # Each call either works or, once the close has begun, raises ENOTOPEN; none reaches a
    # session being closed, and the close returns.
    for round_number in range(10):
        session, device = open_session_and_device()
        session.on_frame = lambda frame: session.send_online_check(2)
        device.send(wire.encode(1))
        # The frame counts when it is taken, the handler's send a moment later.
        wait_for(lambda: session.stats.sent == 1, "the handler's send")
        failures, started = [], threading.Barrier(4)

        def use(call):
            started.wait(WAIT)
            for _ in range(200):
                try:
                    call()
                except nodra.NodraError as error:
                    if error.code != nodra.ErrorCode.ENOTOPEN:
                        failures.append(error)

        calls = [lambda: session.send_frame(2, 1, b"x"), lambda: session.stats,
                 lambda: setattr(session, "on_frame", None)]
        users = [threading.Thread(target=use, args=(call,)) for call in calls]
        for user in users:
            user.start()
        started.wait(WAIT)
        session.close()
        for user in users:
            user.join(WAIT)
        assert not any(user.is_alive() for user in users), f"round {round_number}"
        assert failures == [], f"round {round_number}"
        assert session.stats.sent >= 1
        device.close()


def test_a_handler_that_replaces_itself_hands_the_next_frames_to_the_new_one(session_and_device):
    session, device = session_and_device
    first, second = [], []

    def replacing(frame):
        first.append(frame.command)
        session.on_frame = second.append  # from inside the handler: applies from the next frame

    session.on_frame = replacing
    for command in (1, 2, 3):
        device.send(wire.encode(command))
    wait_for(lambda: len(second) == 2, "the frames after the replacement")
    assert first == [1]
    assert [frame.command for frame in second] == [2, 3]


def _thread_states():
    api = ctypes.pythonapi
    api.PyInterpreterState_Get.restype = ctypes.c_void_p
    api.PyInterpreterState_ThreadHead.restype = ctypes.c_void_p
    api.PyInterpreterState_ThreadHead.argtypes = [ctypes.c_void_p]
    api.PyThreadState_Next.restype = ctypes.c_void_p
    api.PyThreadState_Next.argtypes = [ctypes.c_void_p]
    count, state = 0, api.PyInterpreterState_ThreadHead(api.PyInterpreterState_Get())
    while state:
        count += 1
        state = api.PyThreadState_Next(state)
    return count


@pytest.mark.skipif(sys.implementation.name != "cpython", reason="CPython's thread states")
@pytest.mark.parametrize("ending", ["close", "drop"])
def test_sessions_that_delivered_many_frames_leave_no_thread_state_behind(ending):
    # Many batches each, and closed while the handler thread waits for the next datagram.
    frames = 200
    before = _thread_states()
    for _ in range(8):
        session, device = open_session_and_device(worker=True)
        for number in range(frames):
            device.send(wire.encode(1, number.to_bytes(2, "big")))
        receive_all(session, frames)
        if ending == "close":
            session.close()
        else:
            del session
        device.close()
    wait_for(lambda: _thread_states() == before, "the handler threads to end")


def test_a_second_frames_iterator_on_one_session_is_refused(session_and_device):
    session, device = session_and_device

    async def both():
        asyncio.get_running_loop().call_later(0.05, device.send, wire.encode(5))
        first = session.frames()
        frame = await first.__anext__()
        with pytest.raises(RuntimeError, match="one iterator at a time"):
            await session.frames().__anext__()
        await first.aclose()
        return frame.command

    assert asyncio.run(asyncio.wait_for(both(), WAIT)) == 5
    # Once the first has ended another may start.
    asyncio.run(asyncio.wait_for(_close_soon_and_drain(session), WAIT))


async def _close_soon_and_drain(session):
    asyncio.get_running_loop().call_later(0.05, session.close)
    async for _ in session.frames():
        pass


EXIT_WHILE_SENDING = textwrap.dedent("""
    import socket, sys, threading
    sys.path.insert(0, {package!r})
    import nodra

    device = socket.socket(socket.AF_INET, socket.SOCK_DGRAM)
    device.bind(("127.0.0.2", 0))
    port = device.getsockname()[1]
    sessions = [nodra.Session("127.0.0.1", port, 0x7F)]
    sending = threading.Event()

    def unless_closed(call):
        # Once the exit has begun to close the session, its calls raise ENOTOPEN.
        try:
            call()
        except nodra.NodraError as error:
            if error.code != nodra.ErrorCode.ENOTOPEN:
                raise

    sessions[0].on_frame = lambda frame: unless_closed(lambda: sessions[0].send_online_check(2))

    def send():
        while True:
            unless_closed(lambda: sessions[0].send_frame(2, 1, bytes(64)))
            unless_closed(lambda: sessions[0].stats)
            sending.set()

    for _ in range(3):
        threading.Thread(target=send, daemon=True).start()
    device.sendto(bytes([0x11, 0, 1, 0, 0, 0x31, 3]), ("127.0.0.1", port))
    sending.wait(5)
    print("exiting while sending")
""")


def test_the_interpreter_exits_cleanly_while_daemon_threads_send():
    script = EXIT_WHILE_SENDING.format(package=str(Path(nodra.__file__).resolve().parents[1]))
    for run in range(5):
        done = subprocess.run([sys.executable, "-c", script], capture_output=True, text=True,
                              timeout=60)
        assert (done.returncode, done.stdout, done.stderr) == (0, "exiting while sending\n", ""), \
            f"run {run}"


EXIT_WHILE_RECEIVING = textwrap.dedent("""
    import sys, threading
    sys.path.insert(0, {package!r})
    import nodra

    session = nodra.Session("127.0.0.1", {port}, 0x7F)
    waiting = threading.Event()

    def read():
        waiting.set()
        session.receive(timeout=None)  # the exit closes the session: this returns None

    threading.Thread(target=read, daemon=True).start()
    waiting.wait(5)
    print("exiting while receiving")
""")


def test_the_interpreter_exits_cleanly_while_a_daemon_thread_waits_in_receive():
    session, device = open_session_and_device()
    port = session.port  # free on 127.0.0.1 once these are closed
    session.close()
    device.close()
    script = EXIT_WHILE_RECEIVING.format(
        package=str(Path(nodra.__file__).resolve().parents[1]), port=port)
    for run in range(5):
        done = subprocess.run([sys.executable, "-c", script], capture_output=True, text=True,
                              timeout=60)
        assert (done.returncode, done.stdout, done.stderr) == (
            0, "exiting while receiving\n", ""), f"run {run}"


class _RecordingLibrary:
    """Stands in for libnodra under a Handle: records the calls, and holds one call until told."""

    def __init__(self):
        self.events = []
        self.inside, self.release = threading.Event(), threading.Event()

    def _held(self, name):
        def call(handle, *arguments):
            self.events.append(f"{name} begins")
            self.inside.set()
            self.release.wait(WAIT)
            self.events.append(f"{name} ends")
            return 0
        return call

    def __getattr__(self, name):
        if name in ("nodra_send_frame", "nodra_get_stats"):
            return self._held(name)
        if name == "nodra_wait_handle":
            return lambda handle: self.descriptor
        return lambda handle, *arguments: self.events.append(name) or 0


@pytest.mark.parametrize("held", ["nodra_send_frame", "nodra_get_stats"])
@pytest.mark.parametrize("ending", ["close", "destroy"])
def test_a_close_or_destroy_waits_for_a_call_in_progress_and_refuses_later_ones(held, ending):
    library = _RecordingLibrary()
    reading, writing = os.pipe()  # a descriptor for the wait handle, which nothing writes
    library.descriptor = reading
    owner = _handle.Handle(library, handle=1)
    assert owner.open(0x7F000001, 1, 0x7F) == 0
    library.events.clear()
    call = (lambda: owner.stats(_frames.NativeStats())) if held == "nodra_get_stats" else (
        lambda: owner.call(library.nodra_send_frame, 2, 1, b"", 0))
    in_progress = threading.Thread(target=call)
    in_progress.start()
    assert library.inside.wait(WAIT)
    ender = threading.Thread(target=getattr(owner, ending))
    ender.start()
    wait_for(lambda: owner.state is _handle.State.CLOSING, "the ending to begin")
    assert owner.call(library.nodra_send_frame, 2, 1, b"", 0) == nodra.ErrorCode.ENOTOPEN
    assert library.events == [f"{held} begins"]  # nothing reached the library meanwhile
    library.release.set()
    in_progress.join(WAIT)
    ender.join(WAIT)
    native_end = "nodra_close" if ending == "close" else "nodra_destroy"
    assert library.events[:2] == [f"{held} begins", f"{held} ends"]
    assert library.events[-1] == native_end and library.events.count(native_end) == 1
    getattr(owner, ending)()  # once more: the library sees no second one
    assert library.events.count(native_end) == 1
    os.close(reading)
    os.close(writing)
