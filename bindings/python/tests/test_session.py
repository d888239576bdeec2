"""Sessions against devices on loopback: frames in, frames out, counters, errors, threads."""

import asyncio
import gc
import os
import ipaddress
import sys
import threading

import pytest

import nodra
import wire
from conftest import HOST, WAIT, Device, open_session_and_device, receive_all, wait_for


@pytest.mark.parametrize("command, payload", [
    (0x0101, b"\x01\x02"),
    (0xFFFF, b""),
    (0x1103, b"\x11\x03\x11\x03"),  # the delimiters inside a frame mean nothing
    (0x0000, bytes(range(256)) * 15),  # 3840 bytes, near the receive limit
])
def test_a_devices_frame_arrives_whole_with_its_sender(session_and_device, command, payload):
    session, device = session_and_device
    device.send(wire.encode(command, payload))
    frame = session.receive(timeout=WAIT)
    assert frame == nodra.Frame(command, payload, HOST, ("127.0.0.2", device.port))


def test_frames_name_their_sender_and_their_session(session_and_device, more_devices):
    session, device = session_and_device
    other = more_devices("127.0.0.3")
    # A second session on another of the machine's addresses, with the same port.
    with nodra.Session("127.0.0.4", session.port, 0x7F) as second:
        other.host = "127.0.0.4"
        device.send(wire.encode(1, b"to the first"))
        other.send(wire.encode(2, b"to the second"))
        first_frame, second_frame = session.receive(WAIT), second.receive(WAIT)
    assert first_frame == nodra.Frame(1, b"to the first", HOST, ("127.0.0.2", session.port))
    assert second_frame == nodra.Frame(2, b"to the second", "127.0.0.4",
                                       ("127.0.0.3", session.port))
    assert session.receive(timeout=0.05) is None


def test_receive_keeps_arrival_order_and_times_out(session_and_device):
    session, device = session_and_device
    assert session.receive(timeout=0.05) is None
    for number in range(300):
        device.send(wire.encode(0x0200, number.to_bytes(2, "big")))
    frames = receive_all(session, 300)
    assert [int.from_bytes(frame.payload, "big") for frame in frames] == list(range(300))
    assert session.receive(timeout=0.05) is None


@pytest.mark.parametrize("device_address", ["0.0.0.2", 2, ipaddress.IPv4Address("0.0.0.2"),
                                            "127.0.0.2", 0x7F000002])
def test_the_three_sends_reach_the_device_on_the_sessions_port(session_and_device,
                                                                device_address):
    session, device = session_and_device
    device_bytes = bytes([127, 0, 0, 2])  # the high byte 0x7F ORed into the address
    expected = [
        (session.send_online_check(device_address), wire.encode(0x0002, device_bytes)),
        (session.send_reg_ack(device_address, 0x01020304, 7),
         wire.encode(0x0080, device_bytes + bytes([7, 1, 2, 3, 4]))),
        (session.send_frame(device_address, 0x0101, b"\x01\x02"), wire.encode(0x0101, b"\x01\x02")),
        (session.send_frame(device_address, 0x0303), wire.encode(0x0303)),
    ]
    for count, frame in expected:
        datagram, sender = device.receive()
        assert (count, datagram, sender) == (len(frame), frame, (HOST, session.port))


@pytest.mark.parametrize("worker", [False, True], ids=["pull", "worker"])
def test_counters_sort_every_datagram(worker):
    session, device = open_session_and_device(worker=worker)
    good = wire.encode(0x0101, b"abc")
    bad_checksum = good[:-2] + bytes([(good[-2] + 1) & 0xFF]) + good[-1:]
    datagrams = [good, good, b"\x11\x00", good[:-1] + b"\x04", good[:4] + b"\x04" + good[5:],
                 bad_checksum, bytes(5000), b""]
    for datagram in datagrams:
        device.send(datagram)
    assert [frame.payload for frame in receive_all(session, 2)] == [b"abc", b"abc"]
    assert session.receive(timeout=0.05) is None  # a pull session takes the rest meanwhile
    wait_for(lambda: session.stats.datagrams == len(datagrams), "every datagram to be counted")
    session.send_online_check(2)
    stats = session.stats
    assert stats == nodra.Stats(datagrams=8, frames=2, rejected_short=1, rejected_delimiters=1,
                                rejected_length=1, rejected_checksum=1, oversized=1, empty=1,
                                sent=1)
    session.close()
    assert session.stats == stats  # the closed session's final counts
    device.close()


def test_a_taken_port_a_foreign_address_and_address_zero_are_refused(session_and_device):
    session, _ = session_and_device
    cases = [(HOST, nodra.ErrorCode.EADDRINUSE),
             ("192.0.2.1", nodra.ErrorCode.EADDRNOTAVAIL),  # documentation range: never ours
             (0, nodra.ErrorCode.EINVAL)]
    for address, code in cases:
        with pytest.raises(nodra.NodraError) as raised:
            nodra.Session(address, session.port, 0x7F)
        assert raised.value.code == code
        assert raised.value.message == nodra.strerror(code) != ""
        assert raised.value.message in str(raised.value)


def test_sends_after_close_raise_not_open(session_and_device):
    session, _ = session_and_device
    session.close()
    session.close()  # again: nothing happens
    assert session.closed
    for send in (lambda: session.send_online_check(2), lambda: session.send_reg_ack(2, 1, 1),
                 lambda: session.send_frame(2, 1, b"x")):
        with pytest.raises(nodra.NodraError) as raised:
            send()
        assert raised.value.code == nodra.ErrorCode.ENOTOPEN
    assert session.receive(timeout=None) is None  # closed and drained: returns at once


def test_arguments_out_of_range_are_refused(session_and_device):
    session, _ = session_and_device
    with pytest.raises(nodra.NodraError) as raised:
        session.send_frame(2, 1, bytes(65536))
    assert raised.value.code == nodra.ErrorCode.EINVAL
    for call in (lambda: session.send_frame(2, 0x10000), lambda: session.send_reg_ack(2, -1, 0),
                 lambda: session.send_reg_ack(2, 0, 256), lambda: session.send_online_check(1 << 32),
                 lambda: session.send_online_check("127.0.0.256"),
                 lambda: nodra.Session(HOST, 65536), lambda: nodra.Session(HOST, 1, 256)):
        with pytest.raises(ValueError):
            call()


def test_close_wakes_a_waiting_receive(session_and_device):
    session, _ = session_and_device
    results = []
    waiter = threading.Thread(target=lambda: results.append(session.receive(timeout=None)))
    waiter.start()
    session.close()
    waiter.join(timeout=WAIT)
    assert not waiter.is_alive() and results == [None]


def test_on_frame_takes_frames_on_the_worker_instead_of_receive(session_and_device):
    session, device = session_and_device
    handled = []
    session.on_frame = lambda frame: handled.append((frame.payload, threading.get_ident()))
    device.send(wire.encode(1, b"to the handler"))
    wait_for(lambda: handled, "the handler")
    assert handled[0][0] == b"to the handler"
    assert handled[0][1] != threading.get_ident()
    assert session.receive(timeout=0.05) is None
    session.on_frame = None
    device.send(wire.encode(1, b"to receive"))
    assert session.receive(timeout=WAIT).payload == b"to receive"
    assert len(handled) == 1


def test_replacing_on_frame_waits_for_the_running_handler(session_and_device):
    session, device = session_and_device
    entered, release, finished = threading.Event(), threading.Event(), []

    def slow(frame):
        entered.set()
        release.wait(WAIT)
        finished.append(frame)

    session.on_frame = slow
    device.send(wire.encode(1))
    assert entered.wait(WAIT)
    threading.Timer(0.1, release.set).start()
    session.on_frame = None
    assert finished  # the setter returned only after the slow handler had


def test_an_exception_in_on_frame_is_reported_and_delivery_goes_on(session_and_device,
                                                                   monkeypatch):
    session, device = session_and_device
    reported, handled = [], []
    monkeypatch.setattr(sys, "unraisablehook", reported.append)

    def handler(frame):
        if frame.payload == b"bad":
            raise RuntimeError("handler failed")
        handled.append(frame.payload)

    session.on_frame = handler
    for payload in (b"bad", b"good"):
        device.send(wire.encode(1, payload))
    wait_for(lambda: handled, "the frame after the failure")
    assert handled == [b"good"]
    assert [type(report.exc_value) for report in reported] == [RuntimeError]
    assert session.stats.frames == 2


@pytest.mark.parametrize("ending", ["close", "drop"])
@pytest.mark.parametrize("at_frame", [1, 100])  # 100: after the worker's thread state is kept
def test_the_session_can_end_from_inside_on_frame(ending, at_frame):
    session, device = open_session_and_device()
    ended = threading.Event()
    handled = [0]

    def handler(frame):
        nonlocal session
        handled[0] += 1
        if handled[0] < at_frame:
            return
        if ending == "close":
            session.close()
        else:
            session = None  # the last reference: destroyed on the worker, inside the callback
        ended.set()

    session.on_frame = handler
    port = session.port
    for _ in range(at_frame + 1):
        device.send(wire.encode(1))
    assert ended.wait(WAIT)
    if ending == "close":
        assert session.closed
        session.close()  # from this thread: releases the socket
        # The frame after it never reached the handler, though the worker may have taken it in
        # the same batch.
        assert session.stats.frames in (at_frame, at_frame + 1)
    # The port is free again once the session has ended.
    wait_for(lambda: _opens(port), "the port to be free")
    assert handled[0] == at_frame
    device.close()


def _opens(port):
    try:
        nodra.Session(HOST, port).close()
        return True
    except nodra.NodraError:
        return False


def test_a_dropped_session_frees_its_port():
    session, device = open_session_and_device()
    port = session.port
    del session
    gc.collect()
    assert _opens(port)
    device.close()


def test_frames_beyond_the_queue_limit_are_dropped_and_counted():
    session, device = open_session_and_device(worker=True, queue_limit=5)
    with session:
        for number in range(10):
            device.send(wire.encode(1, bytes([number])))
        wait_for(lambda: session.frames_dropped == 5, "five frames dropped")
        assert [frame.payload[0] for frame in receive_all(session, 5)] == list(range(5))
        assert session.receive(timeout=0.05) is None
        assert session.frames_dropped == 5 and session.stats.frames == 10
    device.close()


def test_frames_reach_asyncio_through_the_async_iterator(session_and_device):
    session, device = session_and_device
    previous = session.on_frame

    async def collect():
        got = []
        loop = asyncio.get_running_loop()
        loop.call_later(0.05, lambda: [device.send(wire.encode(7, bytes([n]))) for n in range(3)])
        async for frame in session.frames():
            assert asyncio.get_running_loop() is loop
            got.append(frame.payload[0])
            if len(got) == 3:
                loop.call_soon(session.close)  # ends the iteration
        return got

    assert asyncio.run(asyncio.wait_for(collect(), WAIT)) == [0, 1, 2]
    assert session.on_frame is previous


def test_the_async_iterator_gives_the_handler_back_when_left_early(session_and_device):
    session, device = session_and_device

    async def first():
        asyncio.get_running_loop().call_later(0.05, device.send, wire.encode(7))
        async for frame in session.frames():
            return frame.command

    assert asyncio.run(asyncio.wait_for(first(), WAIT)) == 7
    device.send(wire.encode(8))
    assert session.receive(timeout=WAIT).command == 8


@pytest.mark.parametrize("call, error", [
    (lambda s: nodra.Session(HOST, "47400"), TypeError),  # the port as text
    (lambda s: nodra.Session(HOST, 47400.0), TypeError),
    (lambda s: nodra.Session(b"127.0.0.1", 1), TypeError),
    (lambda s: nodra.Session(ipaddress.IPv6Address("::1"), 1), TypeError),
    (lambda s: nodra.Session("localhost", 1), ValueError),
    (lambda s: nodra.Session(HOST, 1, high="7f"), TypeError),
    (lambda s: s.send_online_check(2.0), TypeError),
    (lambda s: s.send_online_check("::1"), ValueError),
    (lambda s: s.send_frame(2, 1, 5), TypeError),  # not five zero bytes
    (lambda s: s.send_frame(2, 1, "text"), TypeError),
    (lambda s: s.send_frame(2, "1"), TypeError),
    (lambda s: s.receive(timeout="1"), TypeError),
    (lambda s: s.receive_many(0), ValueError),
    (lambda s: setattr(s, "on_frame", 42), TypeError),
], ids=lambda value: "" if callable(value) else value.__name__)
def test_arguments_of_the_wrong_type_are_refused_at_once(session_and_device, call, error):
    session, _ = session_and_device
    with pytest.raises(error):
        call(session)
    assert session.stats.sent == 0 and session.pull


def test_bytes_like_payloads_and_ipv4address_objects_are_taken(session_and_device):
    session, device = session_and_device
    for payload in (bytearray(b"ab"), memoryview(b"ab")):
        session.send_frame(ipaddress.IPv4Address("127.0.0.2"), 1, payload)
        assert device.receive()[0] == wire.encode(1, b"ab")
    with nodra.Session(ipaddress.IPv4Address("127.0.0.4"), session.port) as other:
        assert other.local == "127.0.0.4"


def test_high_defaults_to_the_top_byte_of_the_sessions_own_address():
    device = Device("127.0.0.2", 0)
    with nodra.Session(HOST, device.port) as session:  # no high given
        assert session.high == 127
        session.send_online_check(2)  # to 127.0.0.2, not to 0.0.0.2
        assert device.receive() == (wire.encode(0x0002, bytes([127, 0, 0, 2])),
                                    (HOST, device.port))
    device.close()


def test_errors_carry_the_systems_text_and_a_hint_where_the_cause_is_known():
    device = Device("127.0.0.2", 0)
    with nodra.Session(HOST, device.port, high=0) as session:
        with pytest.raises(nodra.NodraError) as raised:
            session.send_online_check(2)  # 0.0.0.2: no device has that address
    error = raised.value
    assert error.code == nodra.ErrorCode.ESEND and error.os_error > 0
    assert error.os_message == os.strerror(error.os_error) != ""
    assert "0.0.0.2" in error.hint and "high" in error.hint
    assert f"system error {error.os_error}: {error.os_message}" in str(error)
    assert str(error).startswith(error.message)
    with pytest.raises(nodra.NodraError) as foreign:
        nodra.Session("192.0.2.1", device.port)
    assert "192.0.2.1 is not an address of this machine" in str(foreign.value)
    device.close()


def test_send_frame_to_reaches_any_address_and_port_as_given(session_and_device):
    session, device = session_and_device
    elsewhere = Device("127.0.0.3", 0)  # its own port, not the session's
    try:
        for ip in ("127.0.0.3", ipaddress.IPv4Address("127.0.0.3"), 0x7F000003):
            assert session.send_frame_to(ip, elsewhere.port, 0x0101, b"\x01") == 8
            assert elsewhere.receive() == (wire.encode(0x0101, b"\x01"), (HOST, session.port))
        # An answer to a frame's sender, from its source as it came.
        elsewhere.socket.sendto(wire.encode(0x0200, b"ask"), (HOST, session.port))
        frame = session.receive(timeout=WAIT)
        session.send_frame_to(*frame.source, 0x0201, bytearray(b"answer"))
        assert elsewhere.receive()[0] == wire.encode(0x0201, b"answer")
        with pytest.raises(nodra.NodraError) as refused:
            session.send_frame_to("127.0.0.3", 0, 1)
        assert refused.value.code == nodra.ErrorCode.EINVAL
        with pytest.raises(TypeError):
            session.send_frame_to("127.0.0.3", "47400", 1)
        with pytest.raises(nodra.NodraError) as unsent:
            session.send_frame_to("0.0.0.3", elsewhere.port, 1)  # high is not ORed in here
        assert "0.0.0.3" in unsent.value.hint
    finally:
        elsewhere.close()


def test_send_frame_to_on_a_library_without_it_says_which_version_it_needs(
        session_and_device, monkeypatch):
    session, _ = session_and_device
    from nodra import _library
    monkeypatch.setattr(_library, "_loaded", type("Older", (), {
        "nodra_version": staticmethod(lambda: b"1.2.0")})())
    with pytest.raises(NotImplementedError, match="1.2.0.*nodra_send_frame_to.*1.3 or later"):
        session.send_frame_to("127.0.0.3", 1, 1)
