"""Pull sessions: frames read on the caller's thread or loop; on_frame in batches on the worker."""

import asyncio
import select
import threading
import time

import pytest

import nodra
import wire
from nodra import _frames, _session
from conftest import WAIT, open_session_and_device, wait_for

GOOD = wire.encode(0x0101, b"abc")
# Each rejected by another check, each between accepted frames.
HOSTILE = [
    b"", bytes(5000), b"\x11\x00",
    GOOD[:-1] + b"\x04",  # end byte
    b"\x12" + GOOD[1:],  # start byte
    GOOD[:4] + b"\x04" + GOOD[5:],  # length field
    GOOD[:-2] + bytes([(GOOD[-2] + 1) & 0xFF]) + GOOD[-1:],  # checksum
]


def hostile_mix():
    """Accepted frames numbered 0.. with every kind of rejected datagram between them."""
    datagrams, number = [], 0
    for bad in HOSTILE * 3:
        datagrams += [wire.encode(0x0200, number.to_bytes(2, "big")), bad]
        number += 1
    return datagrams, number


READERS = {
    "receive": lambda session: [session.receive(timeout=WAIT)],
    "receive_many": lambda session: session.receive_many(5, timeout=WAIT),
}


@pytest.mark.parametrize("reader", sorted(READERS))
def test_a_pull_session_takes_only_accepted_frames_in_order_and_counts_as_a_worker(reader):
    datagrams, accepted = hostile_mix()
    counts = {}
    for worker in (False, True):
        session, device = open_session_and_device(worker=worker)
        with session:
            assert session.pull is not worker
            for datagram in datagrams:
                device.send(datagram)
            got = []
            while len(got) < accepted:
                batch = READERS[reader](session) if not worker else [session.receive(WAIT)]
                assert batch and None not in batch, f"{len(got)} of {accepted} frames came"
                got += batch
            assert session.receive_many(timeout=0.05) == []  # the rejected rest is taken too
            assert [int.from_bytes(frame.payload, "big") for frame in got] == list(range(accepted))
            assert {frame.source for frame in got} == {("127.0.0.2", device.port)}
            wait_for(lambda: session.stats.datagrams == len(datagrams), "every datagram counted")
            counts[worker] = session.stats
        device.close()
    assert counts[False] == counts[True]
    assert counts[False].frames == accepted


def test_receive_many_takes_what_waits_up_to_max_across_native_batches(session_and_device):
    session, device = session_and_device
    for number in range(100):
        device.send(wire.encode(1, bytes([number])))
    wait_for(lambda: _readable(session), "the datagrams to wait in the socket")
    first = session.receive_many(70, timeout=0)  # more than one native call takes
    rest = session.receive_many(70, timeout=0)
    assert [frame.payload[0] for frame in first + rest] == list(range(100))
    assert len(first) == 70


def _readable(session):
    # Whether datagrams wait in a pull session's socket: its wait handle is readable.
    poller = select.poll()
    poller.register(session._wait_handle(), select.POLLIN)
    return bool(poller.poll(0))


@pytest.mark.parametrize("timeout", [0, 0.2])
def test_timeouts_return_nothing_once_the_time_has_passed(session_and_device, timeout):
    session, device = session_and_device
    device.send(b"\x11\x00")  # rejected: it does not end the wait early
    started = time.monotonic()
    assert session.receive(timeout=timeout) is None
    assert session.receive_many(timeout=timeout) == []
    assert time.monotonic() - started >= 2 * timeout
    with pytest.raises(ValueError):
        session.receive(timeout=-1)


def test_a_receive_without_timeout_waits_past_rejected_datagrams_for_a_frame(session_and_device):
    session, device = session_and_device
    sender = threading.Timer(0.1, lambda: [device.send(b""), device.send(wire.encode(3, b"late"))])
    sender.start()
    frame = session.receive(timeout=None)
    sender.join()
    assert frame.payload == b"late" and session.stats.empty == 1


@pytest.mark.parametrize("reader, nothing", [("receive", None), ("receive_many", [])])
def test_a_close_on_another_thread_wakes_a_waiting_reader(reader, nothing):
    for round_number in range(10):
        session, device = open_session_and_device()
        results, inside = [], threading.Event()

        def read():
            inside.set()
            results.append(getattr(session, reader)(timeout=None))

        waiter = threading.Thread(target=read)
        waiter.start()
        assert inside.wait(WAIT)
        wait_for(lambda: session._handle._waiting, "the reader to wait in the library")
        session.close()
        waiter.join(WAIT)
        assert not waiter.is_alive() and results == [nothing], f"round {round_number}"
        device.close()


def test_a_second_reader_at_once_gets_ebusy(session_and_device):
    session, device = session_and_device
    results = []
    waiter = threading.Thread(target=lambda: results.append(session.receive(timeout=WAIT)))
    waiter.start()
    wait_for(lambda: session._handle._waiting, "the first reader to wait")
    for second in (lambda: session.receive(timeout=0), lambda: session.receive_many(timeout=0)):
        with pytest.raises(nodra.NodraError) as refused:
            second()
        assert refused.value.code == nodra.ErrorCode.EBUSY
    device.send(wire.encode(4))
    waiter.join(WAIT)
    assert [frame.command for frame in results] == [4]


class _Loop(asyncio.SelectorEventLoop):
    """Counts the readers asked for; without_readers cannot watch descriptors at all, as the
    proactor loop on Windows."""

    def __init__(self, without_readers):
        super().__init__()
        self.without_readers = without_readers
        self.readers_asked = 0

    def add_reader(self, *arguments):
        self.readers_asked += 1
        if self.without_readers:
            raise NotImplementedError
        return super().add_reader(*arguments)


def _run(coroutine, fallback, waits=False):
    loop = _Loop(without_readers=fallback)
    try:
        result = loop.run_until_complete(asyncio.wait_for(coroutine, WAIT))
    finally:
        loop.close()
    assert loop.readers_asked > 0 or not waits
    return result


WAITS = pytest.mark.parametrize("fallback", [False, True], ids=["add_reader", "thread"])


@WAITS
def test_frames_waits_on_the_loop_itself_or_on_a_helper_thread(session_and_device, fallback):
    session, device = session_and_device
    helpers = []

    async def collect():
        got = []
        loop = asyncio.get_running_loop()
        for number in range(3):
            loop.call_later(0.05 * (number + 1), device.send, wire.encode(7, bytes([number])))
        device.send(b"\x11\x00")  # rejected, and it wakes the wait once
        async for frame in session.frames():
            got.append(frame.payload[0])
            helpers.append(threading.active_count())
            if len(got) == 3:
                break
        return got

    before = threading.active_count()
    assert _run(collect(), fallback, waits=True) == [0, 1, 2]
    if not fallback:
        assert set(helpers) == {before}  # no thread of its own
    assert session.stats.rejected_short == 1


@WAITS
def test_leaving_frames_early_loses_nothing(session_and_device, fallback):
    session, device = session_and_device
    for number in range(40):
        device.send(wire.encode(1, bytes([number])))

    async def first_ten():
        got = []
        async for frame in session.frames():  # takes the 40 in batches, hands out 10
            got.append(frame.payload[0])
            if len(got) == 10:
                break
        for number in range(40, 60):
            device.send(wire.encode(1, bytes([number])))
        await asyncio.sleep(0.05)
        return got

    got = _run(first_ten(), fallback)
    while len(got) < 60:
        batch = session.receive_many(timeout=WAIT)
        assert batch, f"{len(got)} of 60 frames came"
        got += [frame.payload[0] for frame in batch]
    assert got == list(range(60))

    async def again():  # and a later iterator may start at once
        device.send(wire.encode(1, b"\xff"))
        async for frame in session.frames():
            return frame.payload

    assert _run(again(), fallback) == b"\xff"


@WAITS
def test_a_close_on_another_thread_ends_frames(session_and_device, fallback):
    session, _ = session_and_device

    async def until_closed():
        loop = asyncio.get_running_loop()
        loop.call_later(0.05, lambda: threading.Thread(target=session.close).start())
        return [frame async for frame in session.frames()]

    assert _run(until_closed(), fallback, waits=True) == []


def test_on_frame_takes_batches_one_call_per_frame_and_what_waited_in_the_socket(monkeypatch):
    batches = []
    deliver = _session._deliver

    def counting(reference, handle, frames):
        batches.append(len(frames))
        deliver(reference, handle, frames)

    monkeypatch.setattr(_session, "_deliver", counting)
    session, device = open_session_and_device()
    with session:
        device.send(wire.encode(1, b"before"))
        wait_for(lambda: _readable(session), "the frame to wait in the pull socket")
        handled, threads, sent = [], set(), threading.Event()

        def handler(frame):
            sent.wait(WAIT)  # the first holds the handler thread while the rest queue up
            handled.append(frame.payload)
            threads.add(threading.get_ident())

        session.on_frame = handler  # the frame that waited goes to the handler too
        assert not session.pull
        for number in range(500):
            device.send(wire.encode(1, bytes([number % 256])))
        sent.set()
        wait_for(lambda: len(handled) == 501, "every frame to reach the handler")
        assert handled == [b"before"] + [bytes([number % 256]) for number in range(500)]
        assert threads and threading.get_ident() not in threads
        assert session.receive(timeout=0) is None
        assert session.stats.frames == 501 and session.stats.datagrams == 501
    # One hand-over per batch, and the batches add up to the frames.
    assert sum(batches) == 501 and len(batches) < 501 / 2


def test_setting_on_frame_wakes_a_reader_which_then_reads_the_queue():
    session, device = open_session_and_device()
    with session:
        results = []
        reader = threading.Thread(target=lambda: results.append(session.receive(timeout=WAIT)))
        reader.start()
        wait_for(lambda: session._handle._waiting, "the reader to wait in the library")
        session.on_frame = lambda frame: None
        session.on_frame = None  # frames queue for receive() on the worker session
        device.send(wire.encode(9))
        reader.join(WAIT)
        assert [frame.command for frame in results] == [9]


def test_a_handler_cannot_be_set_while_frames_iterates(session_and_device):
    session, device = session_and_device

    async def iterate():
        asyncio.get_running_loop().call_later(0.05, device.send, wire.encode(5))
        async for _ in session.frames():
            with pytest.raises(RuntimeError, match="frames"):
                session.on_frame = print
            return session.pull

    assert asyncio.run(asyncio.wait_for(iterate(), WAIT)) is True


def test_frames_on_a_worker_session_reads_its_queue_and_loses_nothing_when_left():
    session, device = open_session_and_device(worker=True)
    with session:
        handled = []
        session.on_frame = handled.append

        async def two():
            got = []
            asyncio.get_running_loop().call_later(0.05, lambda: [
                device.send(wire.encode(2, bytes([number]))) for number in range(5)])
            async for frame in session.frames():  # the handler is set aside from the start
                got.append(frame.payload[0])
                if len(got) == 2:
                    break
            return got

        got = asyncio.run(asyncio.wait_for(two(), WAIT))
        assert session.on_frame == handled.append  # given back
        # What arrived until then waits for receive(), the rest went to the handler again.
        wait_for(lambda: len(got) + session._received.qsize() + len(handled) == 5, "5 frames")
        got += [frame.payload[0] for frame in session.receive_many(timeout=0)]
        assert got + [frame.payload[0] for frame in handled] == list(range(5))


@pytest.mark.parametrize("longest_span, pure", [(_frames.LONGEST_SPAN, True), (0, True),
                                                (0, False)],
                         ids=["view", "per payload", "accelerator or view"])
def test_a_native_batch_becomes_frames_with_copied_payloads(monkeypatch, longest_span, pure):
    import ctypes
    from nodra._library import NativeFrame
    monkeypatch.setattr(_frames, "LONGEST_SPAN", longest_span)
    payloads = [b"first", b"", b"\x11\x03" * 100, b"x"]
    buffers = [ctypes.create_string_buffer(payload, len(payload)) for payload in payloads]
    natives = (NativeFrame * len(payloads))()
    for number, (native, payload) in enumerate(zip(natives, buffers)):
        native.command, native.length = 0x0100 + number, len(payloads[number])
        native.payload = ctypes.addressof(payload) if payloads[number] else None  # empty: NULL
        native.local_ip, native.source_ip, native.source_port = 0x7F000001, 0x7F000002 + number, 9
    frames = _frames.converter(pure)(ctypes.addressof(natives), len(payloads), "127.0.0.1")
    ctypes.memset(buffers[0], 0, 5)  # the library reuses its buffer: the frames keep their copy
    assert frames == [nodra.Frame(0x0100 + number, payload, "127.0.0.1",
                                  (f"127.0.0.{2 + number}", 9))
                      for number, payload in enumerate(payloads)]
    assert {type(frame) for frame in frames} == {nodra.Frame}
    assert [frame.payload for frame in frames] == payloads
