"""Sessions over libnodra's C interface."""

from __future__ import annotations

import collections
import ctypes
import ipaddress
import math
import operator
import queue
import sys
import threading
import time
import traceback
import weakref
from typing import Any, AsyncIterator, Callable, Deque, List, NamedTuple, Optional, Union

from ._frames import STATS_FIELDS, Frame, NativeStats, Stats, converter, dotted
from ._handle import Handle, mark_handler_thread
from ._library import NativeFrame, library, require
from ._waiting import SIGNAL_SLICE
from .error import ErrorCode, NodraError, strerror

#: A device or local address: dotted text ("127.0.0.2"), an int in host order, or an IPv4Address.
Address = Union[str, int, ipaddress.IPv4Address]

#: What ``Session.on_frame`` takes.
FrameHandler = Callable[[Frame], None]

# The most frames one nodra_receive() call stores.
NATIVE_BATCH = 32
# The most frames the handler thread takes before it hands them over.
HANDLER_BATCH = 64

_CLOSED = object()  # left in the receive queue by close(), so that every receive() returns


def _unsigned(name: str, value: object, bits: int) -> int:
    try:
        number = operator.index(value)  # type: ignore[arg-type]
    except TypeError:
        raise TypeError(f"{name} must be an int, not {type(value).__name__}") from None
    if not 0 <= number < 1 << bits:
        raise ValueError(f"{name} must be from 0 to {(1 << bits) - 1}, not {value!r}")
    return number


def _address(value: object, what: str = "an address") -> int:
    if isinstance(value, str):
        try:
            return int(ipaddress.IPv4Address(value))
        except ValueError:
            raise ValueError(f"{what} must be a dotted IPv4 address, not {value!r}") from None
    if isinstance(value, ipaddress.IPv4Address):
        return int(value)
    if isinstance(value, int) and not isinstance(value, bool):
        return _unsigned(what, value, 32)
    raise TypeError(f"{what} must be dotted text, an int or an ipaddress.IPv4Address, "
                    f"not {type(value).__name__}")


def _payload(value: object) -> bytes:
    if isinstance(value, (str, int)):  # bytes(5) would be five zero bytes, bytes("x") an error
        raise TypeError(f"payload must be bytes-like, not {type(value).__name__}")
    try:
        return memoryview(value).tobytes()  # type: ignore[arg-type]
    except TypeError:
        raise TypeError(f"payload must be bytes-like, not {type(value).__name__}") from None


def _deadline(timeout: Optional[float]) -> Optional[float]:
    if timeout is None:
        return None
    if isinstance(timeout, bool) or not isinstance(timeout, (int, float)):
        raise TypeError(f"timeout must be None or a number of seconds, not "
                        f"{type(timeout).__name__}")
    if not timeout >= 0:  # also NaN
        raise ValueError(f"timeout must be None or at least 0, not {timeout!r}")
    return time.monotonic() + timeout if math.isfinite(timeout) else None


def _seconds_left(deadline: Optional[float]) -> Optional[float]:
    return None if deadline is None else max(deadline - time.monotonic(), 0.0)


class _Unraisable(NamedTuple):
    """What sys.unraisablehook is given for a handler's exception."""

    exc_type: type
    exc_value: BaseException
    exc_traceback: Any
    err_msg: str
    object: object


def _report(error: BaseException, handler: object) -> None:
    hook = sys.unraisablehook
    message = "Exception ignored in nodra on_frame handler"
    if hook is sys.__unraisablehook__:  # it takes only the interpreter's own argument type
        print(f"{message} {handler!r}:", file=sys.stderr)
        traceback.print_exception(type(error), error, error.__traceback__, file=sys.stderr)
    else:
        hook(_Unraisable(type(error), error, error.__traceback__, message, handler))


class _Reader:
    """Takes frames from the socket, one thread at a time (a reader of the program's, or the
    handler thread); frames taken and not yet handed out wait in ``backlog`` for any reader."""

    def __init__(self, handle: Handle, local: str) -> None:
        self.handle = handle
        self.local = local
        self.lock = threading.Lock()
        self.buffer = (NativeFrame * NATIVE_BATCH)()
        self.address = ctypes.addressof(self.buffer)
        self.convert = converter()
        self.backlog: Deque[Frame] = collections.deque()
        self.pull = True  # False once the handler thread takes the frames

    def take(self, limit: int) -> Optional[List[Frame]]:
        """What is queued, up to ``limit`` frames, without waiting; None once not open."""
        handle = self.handle
        with handle.using() as usable:
            if not usable:
                return None
            lib, native, buffer, address = handle.lib, handle.handle, self.buffer, self.address
            asked = min(limit, NATIVE_BATCH)
            count = lib.nodra_receive(native, buffer, asked, 0)
            frames: List[Frame] = []
            while count > 0:
                frames += self.convert(address, count, self.local)
                if count < asked or len(frames) >= limit:
                    break
                asked = min(limit - len(frames), NATIVE_BATCH)
                count = lib.nodra_receive(native, buffer, asked, 0)
            if count < 0 and not frames:
                raise NodraError(count, os_error=max(lib.nodra_os_error(native), 0))
            return frames

    def read(self, limit: int, deadline: Optional[float]) -> Optional[List[Frame]]:
        """Up to ``limit`` frames, waiting until the deadline for the first: [] when the time
        passed or the session closed, None when the handler thread takes the frames now."""
        if not self.lock.acquire(blocking=False):
            if not self.pull:
                return None
            raise NodraError(ErrorCode.EBUSY)
        try:
            handle = self.handle
            while True:
                handle.clear_wake()
                if not self.pull:
                    return None
                frames = self.take(limit)
                if frames is None:
                    return []
                if frames:
                    return frames
                left = _seconds_left(deadline)
                if left == 0 or not handle.wait(left):
                    return []
                # Woken, datagrams arrived, or every datagram taken was rejected: take again.
        finally:
            self.lock.release()


def _deliver(reference: "weakref.ReferenceType[Session]", handle: Handle,
             frames: List[Frame]) -> None:
    # Each frame to the handler or the queue, until the session is closed or dropped (a handler
    # may drop the last reference: the session ends then, inside the batch). A handler's
    # exception does not cost the frames after it.
    failures = []
    is_open = handle.is_open
    with handle.delivering():
        for frame in frames:
            session = reference()
            if session is None or not is_open():
                break
            handler = session._on_frame
            if handler is None:
                session._enqueue(frame)
                arrived, session._frame_arrived = session._frame_arrived, None
                del session
                if arrived is not None:
                    arrived()
                continue
            del session
            try:
                handler(frame)
            except Exception as error:  # noqa: BLE001 - reported below
                failures.append((error, handler))
    for error, handler in failures:
        _report(error, handler)


def _run_handlers(reader: _Reader, reference: "weakref.ReferenceType[Session]") -> None:
    # The handler thread: takes the frames and hands each batch to the session, holding no
    # reference to it while it waits, so that dropping the session ends it.
    mark_handler_thread()
    handle = reader.handle
    with reader.lock:
        while True:
            handle.clear_wake()
            frames = reader.take(HANDLER_BATCH)
            if frames is None:
                return
            if frames:
                _deliver(reference, handle, frames)
            elif not handle.wait(None):
                return


class Session:
    """A session on one of this machine's IPv4 addresses and a UDP port.

    A session opens as a pull session: no thread runs for it, and :meth:`receive`,
    :meth:`receive_many` and :meth:`frames` take the frames on the caller's own thread or event
    loop, straight from the socket. With an :attr:`on_frame` handler (given here, or set later)
    it is a worker session, for good: a thread of the binding's takes the frames from the socket
    and hands each to the handler. With ``worker=True`` it opens as a worker session; there,
    frames with no :attr:`on_frame` set queue for :meth:`receive` (at most ``queue_limit`` of
    them; beyond that they are dropped and counted in :attr:`frames_dropped`).

    Sends go to ``device | high << 24`` on the session's port. ``high`` defaults to the top byte
    of the session's own address (127 for 127.0.0.1), so that a device given by its low bytes
    (2, "0.0.0.2") is on the session's network; pass ``high=0`` to give devices by their whole
    address only.

    Raises:
        NodraError: when the session cannot be opened (``EADDRINUSE`` for a taken port,
            ``EADDRNOTAVAIL`` for an address that is not this machine's, ``EINVAL`` for 0).
        TypeError: for an address, port or high byte of the wrong type (a port as text).
        ValueError: for a port, high byte or address out of range.
        LibraryNotFoundError: when libnodra cannot be found.
    """

    def __init__(self, local: Address, port: int, high: Optional[int] = None, *,
                 worker: bool = False, on_frame: Optional[FrameHandler] = None,
                 queue_limit: int = 65536) -> None:
        local_ip = _address(local, "the local address")
        port = _unsigned("port", port, 16)
        high = local_ip >> 24 if high is None else _unsigned("high", high, 8)
        _check_handler(on_frame)
        self._lib = library()
        native: int = self._lib.nodra_create()
        if not native:
            raise NodraError(ErrorCode.ENOMEM)
        self._handle = Handle(self._lib, native)
        self._finalizer = weakref.finalize(self, Handle.destroy, self._handle)
        self.local = dotted(local_ip)
        """The session's address, dotted."""
        self.port = port
        """The session's UDP port."""
        self.high = high
        """The byte ORed into the top of every device address sent to."""
        self._reader = _Reader(self._handle, self.local)
        self._on_frame: Optional[FrameHandler] = on_frame
        self._mode = threading.Lock()
        # Worker: frames for receive() and frames() while no handler is set.
        self._received: "queue.SimpleQueue[object]" = queue.SimpleQueue()
        self._queue_limit = queue_limit
        self._frame_arrived: Optional[Callable[[], None]] = None
        self._closers: List[Callable[[], None]] = []
        self._closed = False
        self._close_lock = threading.Lock()
        self._iterating = False
        self.frames_dropped = 0
        """Frames a worker session dropped because its receive queue held ``queue_limit``."""
        result = self._handle.open(local_ip, port, high)
        if result < 0:
            error = self._error(result, os_error=max(self._lib.nodra_os_error(native), 0),
                                hint=_open_hint(result, self.local, port))
            self._finalizer()
            raise error
        if worker or on_frame is not None:
            self._start_handlers()

    def __enter__(self) -> "Session":
        return self

    def __exit__(self, *exception: object) -> None:
        self.close()

    def __repr__(self) -> str:
        state = "closed" if self._closed else "open"
        mode = "pull" if self.pull else "worker"
        return f"<nodra.Session {self.local}:{self.port} {mode} {state}>"

    @property
    def closed(self) -> bool:
        """Whether :meth:`close` has been called."""
        return self._closed

    @property
    def pull(self) -> bool:
        """Whether the session is a pull session (no thread takes its frames), as it opens by
        default."""
        return self._reader.pull

    def close(self) -> None:
        """Ends the session: the socket is closed, and on a host thread no handler runs, when it
        returns.

        Safe from any thread, from several at once and from inside :attr:`on_frame`: there it
        does not wait for handlers (of this or any session); a close on another thread meanwhile
        returns once the handler has. A :meth:`receive` or :meth:`receive_many` waiting on
        another thread returns at once, with ``None`` or ``[]``, and :meth:`frames` ends. Frames
        already taken from the socket stay readable. The counters stay readable.
        """
        with self._close_lock:
            was_closed, self._closed = self._closed, True
        if not was_closed:
            for end in list(self._closers):  # before the wait handle closes
                end()
        self._handle.close()
        if not was_closed:
            self._received.put(_CLOSED)

    @property
    def on_frame(self) -> Optional[FrameHandler]:
        """The handler each frame goes to, on the binding's handler thread, instead of the readers.

        Setting a handler on a pull session makes it a worker session, without losing a frame:
        the handler thread starts and takes the frames from the socket from then on, those that
        waited there too; a reader waiting meanwhile returns to read from the session's queue.
        Frames a reader took from the socket and has not handed out yet wait for the next
        :meth:`receive`. Not while :meth:`frames` iterates on a pull session (``RuntimeError``).

        On a worker session, setting it (or ``None``, which sends frames to :meth:`receive`
        again) returns when no call of the previous handler is running any more, except from
        inside a handler, where it applies from the next frame. The handler thread takes the
        frames in batches and calls the handler once per frame. An exception a handler raises
        goes to ``sys.unraisablehook`` once the rest of its batch is delivered, and delivery
        goes on.
        """
        return self._on_frame

    @on_frame.setter
    def on_frame(self, handler: Optional[FrameHandler]) -> None:
        _check_handler(handler)
        if self.pull and handler is not None and not self._closed:
            if self._iterating:
                raise RuntimeError("frames() is iterating over this pull session; a handler can "
                                   "be set once it has ended")
            self._on_frame = handler
            self._start_handlers()
            return
        self._on_frame = handler
        if not self.pull:
            self._handle.wait_for_handlers()

    def _start_handlers(self) -> None:
        with self._mode:
            if not self._reader.pull:
                return
            self._reader.pull = False
            threading.Thread(target=_run_handlers, args=(self._reader, weakref.ref(self)),
                             name=f"nodra {self.local}:{self.port}", daemon=True).start()
        self._handle.wake()  # a reader waiting leaves, and the handler thread takes over

    def _enqueue(self, frame: Frame) -> None:
        if self._received.qsize() < self._queue_limit:
            self._received.put(frame)
        else:
            self.frames_dropped += 1

    def receive(self, timeout: Optional[float] = None) -> Optional[Frame]:
        """The next frame, in arrival order; ``None`` when none came in time or once closed.

        Waits up to ``timeout`` seconds (``None``: until a frame arrives or the session is
        closed; 0: not at all). On a pull session it takes the datagrams from the socket on the
        calling thread (the interpreter lock is released while it waits), several per system
        call; the accepted frames of a call beyond the first wait in the session for the next
        read, of any reader. A datagram the checks reject never appears. One thread at a time
        reads a pull session: a second one raises ``NodraError`` with ``EBUSY``. A :meth:`close`
        on another thread ends the wait, and it returns ``None``. Ctrl-C (any signal handler)
        interrupts the wait on the main thread; the session stays usable.
        """
        backlog = self._reader.backlog
        if backlog:
            try:
                return backlog.popleft()
            except IndexError:
                pass  # another reader took it
        deadline = _deadline(timeout)
        if self._reader.pull:
            taken = self._reader.read(NATIVE_BATCH, deadline)
            if taken is not None:
                if not taken:
                    return None
                backlog.extend(taken[1:])
                return taken[0]
        queued = self._take_queued(1, deadline)
        return queued[0] if queued else None

    def receive_many(self, max: int = 64, timeout: Optional[float] = None) -> List[Frame]:
        """Up to ``max`` frames that have arrived, in arrival order; ``[]`` when none came in time
        or once closed.

        Waits as :meth:`receive` does for the first frame, then takes what else is waiting
        without waiting again. On a pull session the frames come from the socket in batches
        (several datagrams per system call) on the calling thread, with the same rules as
        :meth:`receive`: ``EBUSY`` for a second reader, ``[]`` after a close on another thread.
        """
        max = _unsigned("max", max, 31)
        if max < 1:
            raise ValueError(f"max must be at least 1, not {max!r}")
        deadline = _deadline(timeout)
        if self._reader.backlog:
            return self._from_backlog(max)
        if self._reader.pull:
            taken = self._reader.read(max, deadline)
            if taken is not None:
                return taken
        return self._take_queued(max, deadline)

    def _from_backlog(self, limit: int) -> List[Frame]:
        frames: List[Frame] = []
        try:
            while len(frames) < limit:
                frames.append(self._reader.backlog.popleft())
        except IndexError:
            pass
        return frames

    def _take_queued(self, limit: int, deadline: Optional[float]) -> List[Frame]:
        frames: List[Frame] = []
        try:
            item = self._queued(deadline)
            while True:
                if item is _CLOSED:
                    self._received.put(_CLOSED)
                    break
                frames.append(item)  # type: ignore[arg-type]
                if len(frames) == limit:
                    break
                item = self._received.get_nowait()
        except queue.Empty:
            pass
        return frames

    def _queued(self, deadline: Optional[float]) -> object:
        # The next item of the queue, in slices on the main thread so that Ctrl-C gets through.
        if threading.current_thread() is not threading.main_thread():
            return self._received.get(timeout=_seconds_left(deadline))
        while True:
            left = _seconds_left(deadline)
            try:
                return self._received.get(
                    timeout=SIGNAL_SLICE if left is None else min(left, SIGNAL_SLICE))
            except queue.Empty:
                if left is not None and left <= SIGNAL_SLICE:
                    raise

    def _next_ready(self) -> Optional[Frame]:
        """A frame that is there now, for frames(); None when there is none."""
        if self.pull:
            # Another thread's receive() may empty the backlog between a look and a pop.
            waiting = self._from_backlog(1)
            if waiting:
                return waiting[0]
            taken = self._reader.read(HANDLER_BATCH, time.monotonic())
            if taken:
                self._reader.backlog.extend(taken[1:])
                return taken[0]
            if taken is not None:
                return None
        frames = self._take_queued(1, time.monotonic())
        return frames[0] if frames else None

    def _wait_handle(self) -> int:
        return self._handle.call(self._lib.nodra_wait_handle)

    def frames(self) -> AsyncIterator[Frame]:
        """Frames for the running asyncio loop, until the session is closed.

        ``async for frame in session.frames():``. On a pull session the loop waits for the socket
        with ``loop.add_reader`` on the session's wait handle, no thread involved; on Windows
        (where the handle is an event) and on a loop without ``add_reader`` (the proactor loop)
        a helper thread waits instead, one for each wait. On a worker session it takes the place
        of :attr:`on_frame` while it runs and puts the previous handler back when it ends.
        Leaving the ``async for`` early loses nothing: frames that arrive afterwards wait for the
        next :meth:`receive`, :meth:`receive_many` or :meth:`frames`. One iterator at a time: a
        second one on the same session, while the first runs, raises ``RuntimeError`` when it
        starts.
        """
        from .asyncio import FrameIterator
        return FrameIterator(self)

    def send_online_check(self, device: Address) -> int:
        """Sends the online check to the device; returns the bytes sent (11)."""
        target = _address(device, "the device")
        return self._sent(target, self._handle.call(self._lib.nodra_send_online_check, target))

    def send_reg_ack(self, device: Address, value: int, code: int) -> int:
        """Sends the registration acknowledgement with ``value`` and the one-byte ``code``.

        Returns the bytes sent (16).
        """
        target = _address(device, "the device")
        return self._sent(target, self._handle.call(
            self._lib.nodra_send_reg_ack, target, _unsigned("value", value, 32),
            _unsigned("code", code, 8)))

    def send_frame(self, device: Address, command: int, payload: bytes = b"") -> int:
        """Sends a frame with any command and payload (bytes-like, at most 65,535 bytes).

        Returns the bytes sent (the payload's length + 7).
        """
        target = _address(device, "the device")
        data = _payload(payload)
        return self._sent(target, self._handle.call(
            self._lib.nodra_send_frame, target, _unsigned("command", command, 16), data,
            len(data)))

    def send_frame_to(self, ip: Address, port: int, command: int, payload: bytes = b"") -> int:
        """Sends a frame to ``ip:port`` as given (``high`` is not ORed in), such as a frame's
        ``source``: ``session.send_frame_to(*frame.source, command, payload)`` answers a device
        that sends from another port or through a NAT. Needs libnodra 1.3 or later
        (``NotImplementedError`` with an older one).

        Returns the bytes sent (the payload's length + 7).
        """
        target = _address(ip, "the address")
        port = _unsigned("port", port, 16)
        command = _unsigned("command", command, 16)
        data = _payload(payload)
        send = require("nodra_send_frame_to")
        return self._sent(target, self._handle.call(send, target, port, command, data, len(data)),
                          whole=True)

    def _sent(self, device: int, result: int, whole: bool = False) -> int:
        if result >= 0:
            return result
        address = device if whole else device | self.high << 24
        hint = None
        if result == ErrorCode.ESEND and address >> 24 == 0:
            hint = (f"it went to {dotted(address)}, which is no device's address: give the "
                    f"device's whole address" + ("" if whole else
                                                 ", or open the session with high= its top byte"))
        raise self._error(result, hint=hint)

    @property
    def stats(self) -> Stats:
        """The counters; after :meth:`close`, the closed session's final counts."""
        native = NativeStats()
        result = self._handle.stats(native)
        if result < 0:
            raise self._error(result)
        return Stats(*(getattr(native, name) for name in STATS_FIELDS))

    def _error(self, result: int, os_error: Optional[int] = None,
               hint: Optional[str] = None) -> NodraError:
        if os_error is None:
            os_error = max(self._handle.call(self._lib.nodra_os_error, after_close=True), 0)
        return NodraError(result, strerror(result), os_error, hint)


def _check_handler(handler: object) -> None:
    if handler is not None and not callable(handler):
        raise TypeError(f"on_frame must be callable or None, not {type(handler).__name__}")


def _open_hint(result: int, local: str, port: int) -> Optional[str]:
    if result == ErrorCode.EADDRNOTAVAIL:
        return f"{local} is not an address of this machine"
    if result == ErrorCode.EACCES and port < 1024:
        return f"port {port} is below 1024, which needs privileges"
    return None
