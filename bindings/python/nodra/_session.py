"""Sessions over libnodra's C interface."""

from __future__ import annotations

import asyncio
import ctypes
import dataclasses
import enum
import functools
import ipaddress
import itertools
import queue
import socket
import threading
import weakref
from typing import AsyncIterator, Callable, Dict, List, NamedTuple, Optional, Tuple, Union

from ._library import FRAME_FN, library

#: A device or local address: dotted text ("127.0.0.2"), an int in host order, or an IPv4Address.
Address = Union[str, int, ipaddress.IPv4Address]

#: What ``Session.on_frame`` takes.
FrameHandler = Callable[["Frame"], None]


class ErrorCode(enum.IntEnum):
    """The library's error codes (``NODRA_E*``), the same on every platform."""

    EINVAL = -1
    ENOTOPEN = -2
    EADDRINUSE = -3
    EADDRNOTAVAIL = -4
    EACCES = -5
    ENOMEM = -6
    ETHREAD = -7
    ESEND = -8
    EINCALLBACK = -9
    EOS = -10
    EBUSY = -11
    EMODE = -12


def strerror(code: int) -> str:
    """The library's one line of English for an error code."""
    return library().nodra_strerror(code).decode("utf-8", "replace")


def version() -> str:
    """The loaded library's version, e.g. ``"1.2.0"``."""
    return library().nodra_version().decode("ascii")


class NodraError(Exception):
    """A call into the library failed.

    Attributes:
        code: the library's code, an :class:`ErrorCode` (a plain int for a code this package
            does not know).
        message: the library's text for it.
        os_error: the system's code behind it (errno or the Windows Sockets code), 0 if none.
    """

    def __init__(self, code: int, message: str, os_error: int = 0) -> None:
        super().__init__(code, message)
        try:
            self.code: int = ErrorCode(code)
        except ValueError:
            self.code = code
        self.message = message
        self.os_error = os_error

    def __str__(self) -> str:
        name = self.code.name if isinstance(self.code, ErrorCode) else str(self.code)
        detail = f", system error {self.os_error}" if self.os_error else ""
        return f"{self.message} (NODRA_{name}{detail})"


class Frame(NamedTuple):
    """One accepted frame (a named tuple: made once per frame on the worker, so made cheaply).

    Attributes:
        command: the command code.
        payload: the payload bytes (a copy, kept as long as the frame).
        local: the session's own address, dotted.
        source: the sender's (address, port), the address dotted.
    """

    command: int
    payload: bytes
    local: str
    source: Tuple[str, int]


@dataclasses.dataclass(frozen=True)
class Stats:
    """The session's counters since it was opened, named as in ``nodra_stats``."""

    datagrams: int = 0
    frames: int = 0
    frames_undelivered: int = 0
    rejected_short: int = 0
    rejected_length: int = 0
    rejected_delimiters: int = 0
    rejected_checksum: int = 0
    oversized: int = 0
    empty: int = 0
    queue_overflows: int = 0
    sent: int = 0
    send_failures: int = 0
    undelivered_at_stop: int = 0


_STATS_FIELDS = [field.name for field in dataclasses.fields(Stats)]


class _NativeStats(ctypes.Structure):
    _fields_ = [(name, ctypes.c_uint64) for name in _STATS_FIELDS]


def _unsigned(name: str, value: int, bits: int) -> int:
    number = int(value)
    if not 0 <= number < 1 << bits:
        raise ValueError(f"{name} must be from 0 to {(1 << bits) - 1}, not {value!r}")
    return number


def _address(value: Address) -> int:
    if isinstance(value, str):
        return int(ipaddress.IPv4Address(value))
    return _unsigned("an address", int(value), 32)


@functools.lru_cache(maxsize=1024)
def _dotted(address: int) -> str:
    return socket.inet_ntoa(address.to_bytes(4, "big"))


# Open sessions by the context number given to the library. One C callback serves every session
# and lives as long as the module, so no session's end can free a callback the worker is inside.
_sessions: "Dict[int, weakref.ReferenceType[Session]]" = {}
_contexts = itertools.count(1)


# For a callback on a thread Python did not start, ctypes makes a fresh Python thread state and
# frees it again on return: about 15 us, most of what a delivery costs. Once a session's worker has
# delivered _KEEP_STATE_AFTER frames, one PyGILState_Ensure() more than ctypes releases keeps the
# state for the frames that follow (about 0.5 us each). The worker gives it back in its first
# callback after the session starts to end; when the worker ends without one (closed while it
# waited for a datagram) the state would outlive its thread, so the closing thread frees it once
# the worker has ended. Outside CPython there is no pythonapi and nothing is kept.
_python_api = getattr(ctypes, "pythonapi", None)
_KEEP_STATE_AFTER = 64
if _python_api is not None:
    _python_api.PyGILState_Ensure.restype = ctypes.c_int
    _python_api.PyGILState_Release.argtypes = [ctypes.c_int]
    _python_api.PyThreadState_Get.restype = ctypes.c_void_p
    _python_api.PyThreadState_Clear.argtypes = [ctypes.c_void_p]
    _python_api.PyThreadState_Delete.argtypes = [ctypes.c_void_p]


def _free_thread_state(state: int) -> None:
    # Deleting a thread state forgets the calling thread's own binding to the interpreter on some
    # versions, so a thread that ends right after does it.
    def free() -> None:
        _python_api.PyThreadState_Clear(state)  # type: ignore[union-attr]
        _python_api.PyThreadState_Delete(state)  # type: ignore[union-attr]

    helper = threading.Thread(target=free, name="nodra-free-state")
    try:
        helper.start()
    except RuntimeError:
        return  # the interpreter is shutting down and frees every state itself
    helper.join()


# Set on a worker thread while it runs a callback of any session: there the library never waits
# for a worker, and neither may the binding.
_in_callback = threading.local()


def _on_a_worker() -> bool:
    return getattr(_in_callback, "active", False)


@FRAME_FN
def _deliver(context: Optional[int], native: "ctypes._Pointer[ctypes.Structure]") -> None:
    _in_callback.active = True
    try:
        # In a call of its own, so that a finalizer its references trigger still runs inside.
        _deliver_frame(context, native)
    finally:
        _in_callback.active = False


def _deliver_frame(context: Optional[int], native: "ctypes._Pointer[ctypes.Structure]") -> None:
    reference = _sessions.get(context or 0)
    session = reference() if reference is not None else None
    if session is None:
        return
    frame = native.contents
    owner = session._native
    owner.worker = threading.get_ident()
    try:
        session._dispatch(Frame(
            frame.command,
            ctypes.string_at(frame.payload, frame.length),
            _dotted(frame.local_ip),
            (_dotted(frame.source_ip), frame.source_port)))
    finally:
        # An exception goes on to ctypes, which reports it through sys.unraisablehook.
        owner.count_delivery()


class _State(enum.Enum):
    OPEN = "open"
    STOP_REQUESTED = "stop requested"  # closed from its own handler; the worker ends after it
    CLOSING = "closing"  # a host thread waits in nodra_close
    CLOSED = "closed"
    DESTROYED = "destroyed"


class _Native:
    """The one owner of a session's native handle.

    The library never sees two closes of a session at once, nor a close or destroy while another
    thread's call on the handle is still running; the handle is destroyed once. No lock of this
    object is held while a native call waits for the worker, and ctypes releases the GIL around
    every native call, so a handler can always run to its end.
    """

    def __init__(self, lib: ctypes.CDLL, handle: int, context: int) -> None:
        self.lib = lib
        self.handle = handle
        self.context = context
        # The worker's thread id. Python runs on the worker only inside this session's callback,
        # so a call from that thread is a call from a handler (or a finalizer it triggered).
        self.worker: Optional[int] = None
        self._changed = threading.Condition(threading.Lock())
        self._replacing = threading.Lock()  # one host thread at a time replaces the callback
        self._state = _State.OPEN
        self._calls = 0  # native calls in progress on threads other than the worker
        self._deliveries = 0
        self._kept_state: Optional[int] = None
        self._kept_thread_state: Optional[int] = None
        self._final_stats: Optional[_NativeStats] = None

    def in_handler(self) -> bool:
        return self.worker == threading.get_ident()

    def call(self, function: Callable[..., int], *arguments: object) -> int:
        """Runs a native call on the handle: NODRA_ENOTOPEN once it is closing or destroyed."""
        if _on_a_worker():
            # No wait on a worker. The handle stays whole: a destroy waits for this callback, or
            # (from the finalizer) cannot run while the caller holds the session.
            with self._changed:
                if self._state is _State.DESTROYED:
                    return ErrorCode.ENOTOPEN
            return function(self.handle, *arguments)
        with self._changed:
            if self._state in (_State.CLOSING, _State.DESTROYED):
                return ErrorCode.ENOTOPEN
            self._calls += 1
        try:
            return function(self.handle, *arguments)
        finally:
            with self._changed:
                self._calls -= 1
                self._changed.notify_all()

    def set_callback(self, function: object, context: int) -> int:
        """Installs the callback; on a host thread, returns once no call of the old one runs."""
        if _on_a_worker():
            return self.call(self.lib.nodra_set_callback, function, context)
        with self._replacing:
            return self.call(self.lib.nodra_set_callback, function, context)

    def stats(self, out: "_NativeStats") -> int:
        """Fills out with the counters; after the end, with the final ones."""
        with self._changed:
            if not _on_a_worker():
                self._changed.wait_for(lambda: self._state is not _State.CLOSING)
            if self._final_stats is not None:
                ctypes.memmove(ctypes.byref(out), ctypes.byref(self._final_stats),
                               ctypes.sizeof(out))
                return ctypes.sizeof(out)
        return self.call(self.lib.nodra_get_stats, ctypes.byref(out), ctypes.sizeof(out))

    def close(self) -> None:
        """On a host thread, returns once the worker has ended; inside any session's callback,
        asks the worker to stop and returns at once."""
        if _on_a_worker():
            with self._changed:
                if self._state is _State.OPEN:
                    self._state = _State.STOP_REQUESTED
                    self.lib.nodra_close(self.handle)  # returns at once inside a callback
            if self.in_handler():
                self._give_back_kept_state()
            return
        if self._begin_ending():
            self.lib.nodra_close(self.handle)
            self._end(_State.CLOSED)

    def destroy(self) -> None:
        """Frees the handle once; from the finalizer or at exit."""
        if _on_a_worker():
            with self._changed:
                if self._state is _State.DESTROYED:
                    return
                self._final_stats = self._read_stats()
                self._state = _State.DESTROYED
            self.lib.nodra_destroy(self.handle)  # inside a callback: returns at once
            if self.in_handler():
                self._give_back_kept_state()
            return
        if self._begin_ending(destroying=True):
            self._final_stats = self._read_stats()
            self.lib.nodra_destroy(self.handle)
            self._end(_State.DESTROYED)

    def _begin_ending(self, destroying: bool = False) -> bool:
        # Waits for another thread's close and for calls in progress; False when nothing is left.
        with self._changed:
            self._changed.wait_for(lambda: self._state is not _State.CLOSING)
            done = (_State.DESTROYED,) if destroying else (_State.CLOSED, _State.DESTROYED)
            if self._state in done:
                return False
            self._state = _State.CLOSING
            self._changed.wait_for(lambda: self._calls == 0)
            return True

    def _end(self, state: _State) -> None:
        # The worker has ended: a thread state it kept is left behind.
        with self._changed:
            self._state = state
            kept, self._kept_thread_state = self._kept_thread_state, None
            self._kept_state = None
            self._changed.notify_all()
        if kept is not None:
            _free_thread_state(kept)

    def _read_stats(self) -> "_NativeStats":
        out = _NativeStats()
        self.lib.nodra_get_stats(self.handle, ctypes.byref(out), ctypes.sizeof(out))
        return out

    def count_delivery(self) -> None:
        # On the worker thread, inside the callback.
        if self._kept_state is not None:
            if self._state is not _State.OPEN:
                self._give_back_kept_state()
        elif self._deliveries < _KEEP_STATE_AFTER:
            self._deliveries += 1
        elif _python_api is not None and self._state is _State.OPEN:
            with self._changed:
                self._kept_state = _python_api.PyGILState_Ensure()
                self._kept_thread_state = _python_api.PyThreadState_Get()

    def _give_back_kept_state(self) -> None:
        # On the worker thread, inside the callback, where ctypes holds a count of its own.
        with self._changed:
            kept, self._kept_state = self._kept_state, None
            self._kept_thread_state = None
        if kept is not None:
            _python_api.PyGILState_Release(kept)  # type: ignore[union-attr]


def _destroy(native: _Native) -> None:
    native.destroy()
    _sessions.pop(native.context, None)


_CLOSED = object()  # left in the receive queue by close(), so that every receive() returns


class Session:
    """A session on one of this machine's IPv4 addresses and a UDP port.

    Frames from devices arrive on the library's worker thread. With no :attr:`on_frame` set they
    queue for :meth:`receive` (at most ``queue_limit`` of them; beyond that they are dropped and
    counted in :attr:`frames_dropped`). Sends go to ``device | high << 24`` on the session's port.

    Raises:
        NodraError: when the session cannot be opened (``EADDRINUSE`` for a taken port,
            ``EADDRNOTAVAIL`` for an address that is not this machine's, ``EINVAL`` for 0).
        ValueError: for a port, high byte or address out of range.
        LibraryNotFoundError: when libnodra cannot be found.
    """

    def __init__(self, local: Address, port: int, high: int = 0, *,
                 queue_limit: int = 65536) -> None:
        local_ip = _address(local)
        port = _unsigned("port", port, 16)
        high = _unsigned("high", high, 8)
        self._lib = library()
        handle: int = self._lib.nodra_create()
        if not handle:
            raise NodraError(ErrorCode.ENOMEM, strerror(ErrorCode.ENOMEM))
        self._context = next(_contexts)
        self._native = _Native(self._lib, handle, self._context)
        self._finalizer = weakref.finalize(self, _destroy, self._native)
        self._on_frame: Optional[FrameHandler] = None
        self._received: "queue.SimpleQueue[object]" = queue.SimpleQueue()
        self._queue_limit = queue_limit
        self._closers: List[Callable[[], None]] = []
        self._closed = False
        self._close_lock = threading.Lock()
        self._iterating = False
        self.frames_dropped = 0
        """Frames dropped because the receive queue held ``queue_limit`` frames."""
        self.local = _dotted(local_ip)
        """The session's address, dotted."""
        self.port = port
        """The session's UDP port."""
        _sessions[self._context] = weakref.ref(self)
        self._check(self._native.set_callback(_deliver, self._context))
        try:
            self._check(self._native.call(self._lib.nodra_open, local_ip, port, high))
        except NodraError:
            self._finalizer()
            raise

    def __enter__(self) -> "Session":
        return self

    def __exit__(self, *exception: object) -> None:
        self.close()

    def __repr__(self) -> str:
        state = "closed" if self._closed else "open"
        return f"<nodra.Session {self.local}:{self.port} {state}>"

    @property
    def closed(self) -> bool:
        """Whether :meth:`close` has been called."""
        return self._closed

    def close(self) -> None:
        """Ends the session: the worker has stopped and the socket is closed when it returns.

        Safe from any thread, from several at once and from inside :attr:`on_frame`: there it asks
        the worker to stop and returns at once (delivery ends and the socket is closed once the
        handler returns); a close on another thread meanwhile returns once the handler has.
        Frames still queued stay readable; a :meth:`receive` that waits returns ``None``. The
        counters stay readable.
        """
        with self._close_lock:
            was_closed, self._closed = self._closed, True
        self._native.close()
        if was_closed:
            return
        self._received.put(_CLOSED)
        for end in list(self._closers):
            end()

    @property
    def on_frame(self) -> Optional[FrameHandler]:
        """The handler each frame goes to, on the worker thread, instead of :meth:`receive`.

        Setting it (or ``None``, which sends frames to :meth:`receive` again) returns when no call
        of the previous handler is running any more, except from inside a handler, where it applies
        from the next frame. An exception a handler raises goes to ``sys.unraisablehook``, and
        delivery goes on.
        """
        return self._on_frame

    @on_frame.setter
    def on_frame(self, handler: Optional[FrameHandler]) -> None:
        self._on_frame = handler
        # Installing the same C callback again waits for a call in progress to end. A closed
        # session has no call in progress: the new handler applies if it is opened again.
        result = self._native.set_callback(_deliver, self._context)
        if result != ErrorCode.ENOTOPEN:
            self._check(result)

    def _dispatch(self, frame: Frame) -> None:
        handler = self._on_frame
        if handler is not None:
            handler(frame)
        elif self._received.qsize() < self._queue_limit:
            self._received.put(frame)
        else:
            self.frames_dropped += 1

    def receive(self, timeout: Optional[float] = None) -> Optional[Frame]:
        """The next queued frame, in arrival order.

        Waits up to ``timeout`` seconds (``None``: until a frame arrives or the session is
        closed) and returns ``None`` when none came or the session is closed and drained.
        """
        try:
            item = self._received.get(timeout=timeout)
        except queue.Empty:
            return None
        if item is _CLOSED:
            self._received.put(_CLOSED)
            return None
        return item  # type: ignore[return-value]

    async def frames(self) -> AsyncIterator[Frame]:
        """Frames handed over to the running asyncio loop, until the session is closed.

        ``async for frame in session.frames():`` takes the place of :attr:`on_frame` while it
        runs and puts the previous handler back when it ends. One iterator at a time: a second
        one on the same session, while the first runs, raises ``RuntimeError`` when it starts.
        """
        if self._closed:
            return
        if self._iterating:
            raise RuntimeError("frames() is already iterating over this session; "
                               "one iterator at a time")
        loop = asyncio.get_running_loop()
        arrived: "asyncio.Queue[Optional[Frame]]" = asyncio.Queue()

        def hand_over(frame: Optional[Frame]) -> None:
            loop.call_soon_threadsafe(arrived.put_nowait, frame)

        def end() -> None:
            hand_over(None)

        self._iterating = True
        previous = self.on_frame
        self._closers.append(end)
        self.on_frame = hand_over
        try:
            while True:
                frame = await arrived.get()
                if frame is None:
                    return
                yield frame
        finally:
            self._closers.remove(end)
            if self._on_frame is hand_over:
                self.on_frame = previous
            self._iterating = False

    def send_online_check(self, device: Address) -> int:
        """Sends the online check to the device; returns the bytes sent (11)."""
        return self._check(self._native.call(self._lib.nodra_send_online_check, _address(device)))

    def send_reg_ack(self, device: Address, value: int, code: int) -> int:
        """Sends the registration acknowledgement with ``value`` and the one-byte ``code``.

        Returns the bytes sent (16).
        """
        return self._check(self._native.call(
            self._lib.nodra_send_reg_ack, _address(device), _unsigned("value", value, 32),
            _unsigned("code", code, 8)))

    def send_frame(self, device: Address, command: int, payload: bytes = b"") -> int:
        """Sends a frame with any command and payload (at most 65,535 bytes).

        Returns the bytes sent (the payload's length + 7).
        """
        data = bytes(payload)
        return self._check(self._native.call(
            self._lib.nodra_send_frame, _address(device), _unsigned("command", command, 16), data,
            len(data)))

    @property
    def stats(self) -> Stats:
        """The counters; after :meth:`close`, the closed session's final counts."""
        native = _NativeStats()
        self._check(self._native.stats(native))
        return Stats(*(getattr(native, name) for name in _STATS_FIELDS))

    def _check(self, result: int) -> int:
        if result < 0:
            os_error = self._native.call(self._lib.nodra_os_error)
            raise NodraError(result, strerror(result), max(os_error, 0))
        return result
