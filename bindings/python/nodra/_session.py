"""Sessions over libnodra's C interface."""

from __future__ import annotations

import asyncio
import collections
import contextlib
import ctypes
import dataclasses
import enum
import functools
import ipaddress
import itertools
import math
import queue
import socket
import sys
import threading
import time
import weakref
from typing import (AsyncIterator, Callable, Deque, Dict, Iterator, List, NamedTuple, Optional,
                    Tuple, Union)

from ._library import BATCH_FN, FRAME_LAYOUT, NativeFrame, library
from ._waiting import HandleWaiter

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
# frees it again on return: about 15 us, most of what a delivery of a small batch costs. Once a
# session's worker has delivered _KEEP_STATE_AFTER frames (in any number of batches), one
# PyGILState_Ensure() more than ctypes releases keeps the state for the batches that follow. The
# worker gives it back in its first callback after the session starts to end; when the worker
# ends without one (closed while it waited for a datagram) the state would outlive its thread, so
# the closing thread frees it once the worker has ended. Outside CPython there is no pythonapi and
# nothing is kept.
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


_new_tuple = tuple.__new__


# A batch's payloads are copied out of a view of the span of memory they lie in (the library's
# receive buffers): cheaper than a ctypes.string_at() call per payload.
_LONGEST_SPAN = 1 << 22


def _frames(natives: object, count: int, local: str) -> List[Frame]:
    """The frames of a nodra_frame array to a session on ``local``, their payloads copied: the
    library's buffer is reused by the next receive."""
    fields = list(FRAME_LAYOUT.iter_unpack(ctypes.string_at(natives, count * FRAME_LAYOUT.size)))
    payloads = [(field[1], field[2]) for field in fields if field[2]]  # an empty one may be NULL
    start = min([address for address, _ in payloads], default=0)
    span = max([address + length for address, length in payloads], default=0) - start
    dotted = _dotted
    if 0 < span <= _LONGEST_SPAN:
        view = memoryview((ctypes.c_char * span).from_address(start)).cast("B")
        return [_new_tuple(Frame, (command, view[payload - start:payload - start + length].tobytes()
                                   if length else b"", local, (dotted(source_ip), source_port)))
                for command, payload, length, _, source_ip, source_port in fields]
    string_at = ctypes.string_at
    return [_new_tuple(Frame, (command, string_at(payload, length) if length else b"", local,
                               (dotted(source_ip), source_port)))
            for command, payload, length, _, source_ip, source_port in fields]


@BATCH_FN
def _deliver(context: Optional[int], natives: "ctypes._Pointer[NativeFrame]", count: int) -> None:
    _in_callback.active = True
    try:
        # In a call of its own, so that a finalizer its references trigger still runs inside.
        _deliver_batch(context, natives, count)
    finally:
        _in_callback.active = False


def _deliver_batch(context: Optional[int], natives: "ctypes._Pointer[NativeFrame]",
                   count: int) -> None:
    reference = _sessions.get(context or 0)
    session = reference() if reference is not None else None
    if session is None:
        return
    owner, local = session._native, session.local
    del session  # a handler may drop the last reference: the session then ends inside the batch
    owner.worker = threading.get_ident()
    try:
        frames = _frames(natives, count, local)
        _dispatch_from(reference, owner, frames, 0)  # type: ignore[arg-type]
    finally:
        owner.count_delivery(count)


def _dispatch_from(reference: "weakref.ReferenceType[Session]", owner: "_Native",
                   frames: List[Frame], index: int) -> None:
    # Each frame of the batch goes to the handler, one call each, until the session is told to
    # stop or is dropped. A handler's exception does not cost the frames after it: they are
    # delivered first, then it goes on to ctypes, which reports it through sys.unraisablehook
    # (several of one batch as one report, chained).
    count = len(frames)
    try:
        while index < count and owner.delivering():
            index += 1
            _dispatch_one(reference, frames[index - 1])
    finally:
        if index < count and owner.delivering():
            _dispatch_from(reference, owner, frames, index)


def _dispatch_one(reference: "weakref.ReferenceType[Session]", frame: Frame) -> None:
    session = reference()
    if session is not None:
        session._dispatch(frame)


class _State(enum.Enum):
    OPEN = "open"
    STOP_REQUESTED = "stop requested"  # closed from its own handler; the worker ends after it
    CLOSING = "closing"  # a host thread waits in nodra_close
    SWITCHING = "switching"  # a host thread reopens the pull session with a worker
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
        self._receiving = 0  # pull receives in progress, which a close on another thread ends
        self._deliveries = 0
        self._kept_state: Optional[int] = None
        self._kept_thread_state: Optional[int] = None
        self._final_stats: Optional[_NativeStats] = None

    def in_handler(self) -> bool:
        return self.worker == threading.get_ident()

    def delivering(self) -> bool:
        """Whether the worker's frames still go to the handler (not told to stop)."""
        return self._state is _State.OPEN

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
            if self._state is _State.SWITCHING:
                self._changed.wait_for(lambda: self._state is not _State.SWITCHING)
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
        """Installs the batch callback; on a host thread, returns once no call of the old one
        runs."""
        if _on_a_worker():
            return self.call(self.lib.nodra_set_batch_callback, function, context)
        with self._replacing:
            return self.call(self.lib.nodra_set_batch_callback, function, context)

    def receive(self, take: Callable[[int], int]) -> int:
        """Runs ``take(handle)``, a pull receive, unless the session is closing or closed
        (NODRA_ENOTOPEN); waits while the session is being reopened with a worker. A close on
        another thread does not wait for it: it ends the native wait."""
        with self._changed:
            if self._state is _State.SWITCHING:
                self._changed.wait_for(lambda: self._state is not _State.SWITCHING)
            if self._state is not _State.OPEN:
                return ErrorCode.ENOTOPEN
            self._receiving += 1
        try:
            return take(self.handle)
        finally:
            with self._changed:
                self._receiving -= 1
                # Only a close or a reopen waits for the receives, and it changed the state first.
                if self._receiving == 0 and self._state is not _State.OPEN:
                    self._changed.notify_all()

    def switching(self) -> bool:
        return self._state is _State.SWITCHING

    @contextlib.contextmanager
    def reopening(self) -> Iterator[bool]:
        """Holds every other host thread's call while a pull session is reopened with a worker.

        Yields False (and holds nothing) when the session is not open. Inside, the one who
        reopens calls ``end_receives`` once the native session is closed.
        """
        with self._replacing, self._changed:
            self._changed.wait_for(lambda: self._state not in (_State.CLOSING, _State.SWITCHING))
            if self._state is not _State.OPEN:
                opened = False
            else:
                opened = True
                self._state = _State.SWITCHING
                self._changed.wait_for(lambda: self._calls == 0)
        if not opened:
            yield False
            return
        reopened = False
        try:
            yield True
            reopened = True
        finally:
            with self._changed:
                self._state = _State.OPEN if reopened else _State.CLOSED
                self._changed.notify_all()

    def end_receives(self) -> None:
        """Waits until no pull receive of another thread is in progress (the native session is
        closed, so each ends at once)."""
        with self._changed:
            self._changed.wait_for(lambda: self._receiving == 0)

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
            self.lib.nodra_close(self.handle)  # ends a pull receive on another thread (at exit)
            self.end_receives()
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

    def count_delivery(self, frames: int) -> None:
        # On the worker thread, inside the callback.
        if self._kept_state is not None:
            if self._state is not _State.OPEN:
                self._give_back_kept_state()
            return
        self._deliveries += frames
        if self._deliveries >= _KEEP_STATE_AFTER and _python_api is not None and \
                self._state is _State.OPEN:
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

# The most frames one nodra_receive() call stores.
_NATIVE_BATCH = 32
# The longest wait one native call takes (its int of milliseconds); longer ones take several.
_LONGEST_WAIT_MS = 2**31 - 1


def _deadline(timeout: Optional[float]) -> Optional[float]:
    if timeout is None:
        return None
    if timeout < 0:
        raise ValueError(f"timeout must be None or at least 0, not {timeout!r}")
    return time.monotonic() + timeout


def _wait_ms(deadline: Optional[float]) -> int:
    """What a native receive waits for until the deadline: -1 for none, 0 once it has passed."""
    if deadline is None:
        return -1
    return min(max(math.ceil((deadline - time.monotonic()) * 1000), 0), _LONGEST_WAIT_MS)


def _seconds_left(deadline: Optional[float]) -> Optional[float]:
    return None if deadline is None else max(deadline - time.monotonic(), 0.0)


def _set_done(future: "asyncio.Future[None]") -> None:
    if not future.done():
        future.set_result(None)


class Session:
    """A session on one of this machine's IPv4 addresses and a UDP port.

    A session opens as a pull session: no thread of the library runs for it, and :meth:`receive`,
    :meth:`receive_many` and :meth:`frames` take the frames on the caller's own thread or event
    loop, straight from the socket. Giving it an :attr:`on_frame` handler makes it a worker
    session, for good: the library's worker thread hands the frames to the handler. With
    ``worker=True`` it opens as a worker session; there, frames with no :attr:`on_frame` set
    queue for :meth:`receive` (at most ``queue_limit`` of them; beyond that they are dropped and
    counted in :attr:`frames_dropped`). Sends go to ``device | high << 24`` on the session's port.

    Raises:
        NodraError: when the session cannot be opened (``EADDRINUSE`` for a taken port,
            ``EADDRNOTAVAIL`` for an address that is not this machine's, ``EINVAL`` for 0).
        ValueError: for a port, high byte or address out of range.
        LibraryNotFoundError: when libnodra cannot be found.
    """

    def __init__(self, local: Address, port: int, high: int = 0, *, worker: bool = False,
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
        self._pull = not worker
        self._address = (local_ip, port, high)
        # Pull: frames taken from the socket by frames() and not handed out yet, for any reader.
        self._backlog: Deque[Frame] = collections.deque()
        self._taking = threading.Lock()  # one reader at a time uses _buffer and its payloads
        self._buffer = (NativeFrame * _NATIVE_BATCH)()
        self._counted_before: Optional[_NativeStats] = None  # the pull session's, once reopened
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
        self.local = _dotted(local_ip)
        """The session's address, dotted."""
        self.port = port
        """The session's UDP port."""
        _sessions[self._context] = weakref.ref(self)
        opening = self._lib.nodra_open_pull
        if worker:
            self._check(self._native.set_callback(_deliver, self._context))
            opening = self._lib.nodra_open
        try:
            self._check(self._native.call(opening, local_ip, port, high))
        except NodraError:
            self._finalizer()
            raise

    def __enter__(self) -> "Session":
        return self

    def __exit__(self, *exception: object) -> None:
        self.close()

    def __repr__(self) -> str:
        state = "closed" if self._closed else "open"
        mode = "pull" if self._pull else "worker"
        return f"<nodra.Session {self.local}:{self.port} {mode} {state}>"

    @property
    def closed(self) -> bool:
        """Whether :meth:`close` has been called."""
        return self._closed

    @property
    def pull(self) -> bool:
        """Whether the session is a pull session (no worker thread), as it opens by default."""
        return self._pull

    def close(self) -> None:
        """Ends the session: no worker runs and the socket is closed when it returns.

        Safe from any thread, from several at once and from inside :attr:`on_frame`: there it asks
        the worker to stop and returns at once (delivery ends and the socket is closed once the
        handler returns); a close on another thread meanwhile returns once the handler has.
        A :meth:`receive` or :meth:`receive_many` waiting on another thread returns at once, with
        ``None`` or ``[]``, and :meth:`frames` ends. Frames already taken from the socket stay
        readable. The counters stay readable.
        """
        with self._close_lock:
            was_closed, self._closed = self._closed, True
        if not was_closed:
            for end in list(self._closers):  # before the wait handle closes
                end()
        self._native.close()
        if not was_closed:
            self._received.put(_CLOSED)

    @property
    def on_frame(self) -> Optional[FrameHandler]:
        """The handler each frame goes to, on the library's worker thread, instead of the readers.

        Setting a handler on a pull session makes it a worker session: the socket is closed and
        opened again on the same address and port with a worker. Frames that waited in it go to
        :meth:`receive`; datagrams that arrive in the moment between are lost (pass
        ``worker=True`` to open a worker session at once). The counters go on from where they were.
        This is done on a host thread (from inside a handler it raises ``NodraError`` with
        ``EINCALLBACK``) and not while :meth:`frames` iterates (``RuntimeError``).

        On a worker session, setting it (or ``None``, which sends frames to :meth:`receive` again)
        returns when no call of the previous handler is running any more, except from inside a
        handler, where it applies from the next frame. The worker takes datagrams in batches and
        calls the handler once per frame of a batch. An exception a handler raises goes to
        ``sys.unraisablehook`` once the rest of its batch is delivered, and delivery goes on.
        """
        return self._on_frame

    @on_frame.setter
    def on_frame(self, handler: Optional[FrameHandler]) -> None:
        if self._pull and handler is not None and not self._closed:
            if _on_a_worker():
                raise NodraError(ErrorCode.EINCALLBACK, "a pull session becomes a worker session "
                                 "on a host thread, not inside a handler")
            if self._iterating:
                raise RuntimeError("frames() is iterating over this pull session; a handler can "
                                   "be set once it has ended")
            self._on_frame = handler
            try:
                self._become_worker()
            except NodraError:
                self.close()  # the address was taken meanwhile: the session has ended
                raise
        self._on_frame = handler
        if self._pull:
            return  # a pull session has no worker to tell
        # Installing the same C callback again waits for a call in progress to end. A closed
        # session has no call in progress: the new handler applies if it is opened again.
        result = self._native.set_callback(_deliver, self._context)
        if result != ErrorCode.ENOTOPEN:
            self._check(result)

    def _become_worker(self) -> None:
        lib, handle = self._lib, self._native.handle
        with self._native.reopening() as opened:
            if not opened or not self._pull:
                return  # closed, or another thread has reopened it meanwhile
            self._pull = False
            while self._backlog:
                self._enqueue(self._backlog.popleft())
            if self._taking.acquire(blocking=False):  # else a reader takes what waits
                try:
                    self._drain_socket()
                finally:
                    self._taking.release()
            self._counted_before = _NativeStats()
            lib.nodra_get_stats(handle, ctypes.byref(self._counted_before),
                                ctypes.sizeof(self._counted_before))
            lib.nodra_set_batch_callback(handle, _deliver, self._context)
            lib.nodra_close(handle)  # a reader waiting on another thread returns, and reads on
            self._native.end_receives()
            result = lib.nodra_open(handle, *self._address)
            if result < 0:
                error = NodraError(result, strerror(result), max(lib.nodra_os_error(handle), 0))
                raise error  # and the session is left closed

    def _drain_socket(self) -> None:
        # What waits in the pull socket, into the receive queue, as far as a bounded effort goes.
        lib, handle, buffer = self._lib, self._native.handle, self._buffer
        stats = _NativeStats()
        for _ in range(1024):
            lib.nodra_get_stats(handle, ctypes.byref(stats), ctypes.sizeof(stats))
            taken_before = stats.datagrams
            count = lib.nodra_receive(handle, buffer, _NATIVE_BATCH, 0)
            if count < 0:
                return
            for frame in _frames(buffer, count, self.local):
                self._enqueue(frame)
            lib.nodra_get_stats(handle, ctypes.byref(stats), ctypes.sizeof(stats))
            if stats.datagrams == taken_before:
                return

    def _dispatch(self, frame: Frame) -> None:
        handler = self._on_frame
        if handler is not None:
            handler(frame)
        else:
            self._enqueue(frame)
            arrived, self._frame_arrived = self._frame_arrived, None
            if arrived is not None:
                arrived()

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
        on another thread ends the wait, and it returns ``None``.
        """
        backlog = self._backlog
        if backlog:
            try:
                return backlog.popleft()
            except IndexError:
                pass  # another reader took it
        deadline = _deadline(timeout)
        while self._pull:
            taken = self._take(_NATIVE_BATCH, deadline)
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
        if max < 1:
            raise ValueError(f"max must be at least 1, not {max!r}")
        deadline = _deadline(timeout)
        if self._backlog:
            return self._from_backlog(max)
        while self._pull:
            taken = self._take(max, deadline)
            if taken is not None:
                return taken
        return self._take_queued(max, deadline)

    def _from_backlog(self, limit: int) -> List[Frame]:
        frames: List[Frame] = []
        try:
            while len(frames) < limit:
                frames.append(self._backlog.popleft())
        except IndexError:
            pass
        return frames

    def _take(self, limit: int, deadline: Optional[float]) -> Optional[List[Frame]]:
        """Frames from the pull socket: [] when the time passed or the session closed, None when
        it became a worker session meanwhile."""
        while True:
            taken: List[Frame] = []
            wait_ms = _wait_ms(deadline)
            result = self._native.receive(
                lambda handle: self._receive_native(handle, limit, wait_ms, taken))
            if taken:
                return taken
            if result == ErrorCode.EBUSY and self._native.switching():
                continue  # the reopen drains the socket meanwhile
            if result == ErrorCode.ENOTOPEN:
                return [] if self._pull else None
            self._check(result)
            if wait_ms == 0:
                return []
            # Every datagram taken was rejected: wait on for the rest of the time.

    def _receive_native(self, handle: int, limit: int, wait_ms: int, into: List[Frame]) -> int:
        if not self._taking.acquire(blocking=False):
            return ErrorCode.EBUSY
        try:
            lib, buffer = self._lib, self._buffer
            asked = min(limit, _NATIVE_BATCH)
            count = lib.nodra_receive(handle, buffer, asked, wait_ms)
            while count > 0:
                into.extend(_frames(buffer, count, self.local))
                if count < asked or len(into) == limit:
                    break
                asked = min(limit - len(into), _NATIVE_BATCH)
                count = lib.nodra_receive(handle, buffer, asked, 0)
            return len(into) if into else count
        finally:
            self._taking.release()

    def _take_queued(self, limit: int, deadline: Optional[float]) -> List[Frame]:
        frames: List[Frame] = []
        try:
            item = self._received.get(timeout=_seconds_left(deadline))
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

    def _next_ready(self) -> Optional[Frame]:
        """A frame that is there now, for frames(); None when there is none."""
        if self._pull:
            if self._backlog:
                return self._backlog.popleft()
            taken = self._take(64, time.monotonic())
            if not taken:
                return None
            self._backlog.extend(taken[1:])
            return taken[0]
        frames = self._take_queued(1, time.monotonic())
        return frames[0] if frames else None

    def _wait_handle(self) -> int:
        return self._native.call(self._lib.nodra_wait_handle)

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
        return _FrameIterator(self)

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
        before = self._counted_before
        if before is None:
            return Stats(*(getattr(native, name) for name in _STATS_FIELDS))
        return Stats(*(getattr(native, name) + getattr(before, name) for name in _STATS_FIELDS))

    def _check(self, result: int) -> int:
        if result < 0:
            os_error = self._native.call(self._lib.nodra_os_error)
            raise NodraError(result, strerror(result), max(os_error, 0))
        return result


class _FrameIterator:
    """What :meth:`Session.frames` returns: an asynchronous iterator that owns no frames.

    Every frame it has taken from the socket and not yet handed out waits in the session, so an
    iterator left early (its last reference dropped at the end of the ``async for``) takes
    nothing with it.
    """

    def __init__(self, session: Session) -> None:
        self._session = session
        self._started = False
        self._ended = False
        self._previous: Optional[FrameHandler] = None
        self._waiting: Optional[Tuple[asyncio.AbstractEventLoop, "asyncio.Future[None]"]] = None
        self._waiter: Optional[HandleWaiter] = None
        self._closer: Optional[Callable[[], None]] = None

    def __aiter__(self) -> "_FrameIterator":
        return self

    async def __anext__(self) -> Frame:
        session = self._session
        if session._backlog and self._started and not self._ended:
            try:
                return session._backlog.popleft()
            except IndexError:
                pass  # another reader took it
        if self._ended:
            raise StopAsyncIteration
        if not self._started:
            self._start()
        try:
            while True:
                frame = session._next_ready()
                if frame is not None:
                    return frame
                if session._closed:
                    break
                await self._until_ready()
        except BaseException:
            self._end()
            raise
        self._end()
        raise StopAsyncIteration

    async def aclose(self) -> None:
        self._end()

    def __del__(self) -> None:
        self._end()

    def _start(self) -> None:
        session = self._session
        if session._closed:
            self._ended = True
            raise StopAsyncIteration
        if session._iterating:
            raise RuntimeError("frames() is already iterating over this session; "
                               "one iterator at a time")
        session._iterating = True
        self._started = True
        # The session holds no reference to the iterator, so that leaving the async for ends it.
        reference = weakref.ref(self)

        def wake() -> None:
            iterator = reference()
            if iterator is not None:
                iterator._wake()

        self._closer = wake
        session._closers.append(wake)
        if not session._pull and session.on_frame is not None:
            self._previous = session.on_frame
            session.on_frame = None  # its frames queue for this iterator meanwhile

    def _end(self) -> None:
        if self._ended:
            return
        self._ended = True
        if not self._started:
            return
        session = self._session
        session._iterating = False
        session._frame_arrived = None
        if self._closer in session._closers:
            session._closers.remove(self._closer)
        if self._waiter is not None:
            self._waiter.wake()
        if self._previous is not None and session.on_frame is None:
            session.on_frame = self._previous

    def _wake(self) -> None:
        # From close(), on any thread.
        waiting = self._waiting
        if waiting is not None:
            loop, future = waiting
            try:
                loop.call_soon_threadsafe(_set_done, future)
            except RuntimeError:
                pass  # that loop is closed: nothing waits there any more
        waiter = self._waiter
        if waiter is not None:
            waiter.wake_and_wait()  # before the session's wait handle closes

    async def _until_ready(self) -> None:
        session = self._session
        loop = asyncio.get_running_loop()
        future: "asyncio.Future[None]" = loop.create_future()
        self._waiting = (loop, future)
        try:
            if not session._pull:
                session._frame_arrived = functools.partial(loop.call_soon_threadsafe, _set_done,
                                                           future)
                if session._received.empty() and not session._closed:
                    await future
                return
            handle = session._wait_handle()
            if handle < 0 or session._closed:
                return
            try:
                if sys.platform == "win32":
                    raise NotImplementedError  # an event handle, which no loop can watch
                loop.add_reader(handle, _set_done, future)
            except NotImplementedError:
                await self._until_ready_on_a_thread(loop, handle)
                return
            try:
                if not session._closed:
                    await future
            finally:
                loop.remove_reader(handle)
        finally:
            self._waiting = None
            session._frame_arrived = None

    async def _until_ready_on_a_thread(self, loop: asyncio.AbstractEventLoop, handle: int) -> None:
        # One helper thread per wait, each with a waiter of its own that it closes itself.
        future: "asyncio.Future[None]" = loop.create_future()
        waiter = HandleWaiter(handle)

        def wait() -> None:
            try:
                waiter.wait()
                loop.call_soon_threadsafe(_set_done, future)
            except RuntimeError:
                pass  # the loop is closed
            finally:
                waiter.close()

        waiter.arm()
        self._waiter = waiter
        started = False
        try:
            if not self._session._closed:
                threading.Thread(target=wait, name="nodra-frames-wait", daemon=True).start()
                started = True
                await future
        finally:
            self._waiter = None
            if started:
                waiter.wake()  # when the wait was cancelled
            else:
                waiter.disarm()
                waiter.close()
