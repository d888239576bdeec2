"""The one owner of a session's native handle: its calls, its waits, its close and its destroy.

A session is always a pull session in the library: the binding never waits inside a library call
(it waits on the wait handle, where a close, a change of reader or Ctrl-C can end the wait), and
the handlers run on a thread of the binding's own, outside any library call. So the library
never sees a close or destroy while another of its calls on the handle runs, and the handle is
destroyed once.
"""

from __future__ import annotations

import contextlib
import ctypes
import enum
import threading
from typing import Callable, Iterator, Optional

from ._frames import NativeStats
from ._waiting import SIGNAL_SLICE, Waiter
from .error import ErrorCode

# Set on a thread of the binding's that runs handlers: there a close waits for no handler, as
# handlers of two sessions may close each other.
_handler_thread = threading.local()


def on_handler_thread() -> bool:
    return getattr(_handler_thread, "active", False)


def mark_handler_thread() -> None:
    _handler_thread.active = True


class State(enum.Enum):
    OPEN = "open"
    CLOSING = "closing"  # a close waits for the calls and the wait in progress
    CLOSED = "closed"
    DESTROYING = "destroying"  # the destroy waits for the calls in progress
    DESTROYED = "destroyed"


class Handle:
    """A native session handle, opened as a pull session, and what may use it."""

    def __init__(self, lib: ctypes.CDLL, handle: int) -> None:
        self.lib = lib
        self.handle = handle
        self._changed = threading.Condition(threading.Lock())
        self._state = State.CLOSED
        self._calls = 0  # native calls in progress (all of them short)
        self._waiting = False  # the one reader waits on the wait handle
        self._closer: Optional[int] = None  # the thread that closes, while it does
        self._batch = 0  # handler batches begun
        self._delivering = False  # a batch of handler calls runs
        self._final_stats: Optional[NativeStats] = None
        self._waiter: Optional[Waiter] = None

    def _wait_for(self, predicate: Callable[[], bool]) -> None:
        # Holding _changed: waits for the predicate, in slices on the main thread so that a
        # signal handler (Ctrl-C) gets to run meanwhile.
        if threading.current_thread() is not threading.main_thread():
            self._changed.wait_for(predicate)
            return
        while not self._changed.wait_for(predicate, timeout=SIGNAL_SLICE):
            pass

    def open(self, local_ip: int, port: int, high: int) -> int:
        """Opens the pull session; 0 or the library's code."""
        result = self.lib.nodra_open_pull(self.handle, local_ip, port, high)
        if result == 0:
            self._waiter = Waiter(self.lib.nodra_wait_handle(self.handle))
            self._state = State.OPEN
        return result

    @property
    def state(self) -> State:
        return self._state

    def is_open(self) -> bool:
        return self._state is State.OPEN

    def call(self, function: Callable[..., int], *arguments: object,
             after_close: bool = False) -> int:
        """Runs a native call on the handle: NODRA_ENOTOPEN once it is closing (or, unless
        ``after_close``, closed) or destroyed. With ``after_close`` it waits for a close in
        progress (counters are final once it is done)."""
        with self.using(after_close) as usable:
            if not usable:
                return ErrorCode.ENOTOPEN
            return function(self.handle, *arguments)

    @contextlib.contextmanager
    def using(self, after_close: bool = False) -> Iterator[bool]:
        """Holds off a close or destroy for the block; yields whether the handle may be used."""
        with self._changed:
            if after_close:
                self._wait_for(
                    lambda: self._state not in (State.CLOSING, State.DESTROYING))
            usable = self._state is State.OPEN or (after_close and self._state is State.CLOSED)
            if usable:
                self._calls += 1
        if not usable:
            yield False
            return
        try:
            yield True
        finally:
            with self._changed:
                self._calls -= 1
                if self._calls == 0 and self._state in (State.CLOSING, State.DESTROYING):
                    self._changed.notify_all()

    def clear_wake(self) -> None:
        if self._waiter is not None:
            self._waiter.clear()

    def wake(self) -> None:
        """Ends the wait in progress (and the next one) early."""
        if self._waiter is not None:
            self._waiter.wake()

    def wait(self, timeout: Optional[float]) -> bool:
        """Waits up to ``timeout`` seconds (None: without limit) for datagrams, a wake or a close;
        False when the session is no longer open. One thread at a time."""
        with self._changed:
            if self._state is not State.OPEN:
                return False
            self._waiting = True
        try:
            self._waiter.wait(timeout)  # type: ignore[union-attr]
        finally:
            with self._changed:
                self._waiting = False
                if self._state is State.CLOSING:
                    self._changed.notify_all()
        return True

    @contextlib.contextmanager
    def delivering(self) -> Iterator[None]:
        """Marks a batch of handler calls, which a close on another thread waits for."""
        with self._changed:
            self._batch += 1
            self._delivering = True
        try:
            yield
        finally:
            with self._changed:
                self._delivering = False
                self._changed.notify_all()

    def wait_for_handlers(self) -> None:
        """Returns once the batch of handler calls running now (if any) has ended; at once on a
        handler thread."""
        if on_handler_thread():
            return
        with self._changed:
            batch = self._batch
            self._wait_for(lambda: not self._delivering or self._batch != batch)

    def close(self) -> None:
        """Closes the session once no call or wait uses it; on a host thread, returns once no
        handler runs either. A close interrupted (Ctrl-C) while it waits for the calls leaves
        the session closing, and the next close or the destroy ends it."""
        me = threading.get_ident()
        with self._changed:
            if self._state is State.OPEN:
                self._state = State.CLOSING
            closing = self._state is State.CLOSING and self._closer is None
            if closing:
                self._closer = me
        if closing:
            try:
                self._finish_close()
            finally:
                with self._changed:
                    self._closer = None
                    self._changed.notify_all()
        else:
            with self._changed:
                self._wait_for(lambda: self._state is not State.CLOSING or
                                       self._closer is None)
            if self._state is State.CLOSING:
                return self.close()  # the closer was interrupted: this one ends it
        self.wait_for_handlers()

    def _finish_close(self) -> None:
        self.wake()
        with self._changed:
            self._wait_for(lambda: self._calls == 0 and not self._waiting)
        self.lib.nodra_close(self.handle)
        with self._changed:
            self._state = State.CLOSED
        if self._waiter is not None:
            self._waiter.close()

    def stats(self, out: NativeStats) -> int:
        """Fills out with the counters (the final ones once closed)."""
        with self.using(after_close=True) as usable:
            if usable:
                return self.lib.nodra_get_stats(self.handle, ctypes.byref(out), ctypes.sizeof(out))
        with self._changed:
            if self._final_stats is None:
                return ErrorCode.ENOTOPEN
            ctypes.memmove(ctypes.byref(out), ctypes.byref(self._final_stats), ctypes.sizeof(out))
            return ctypes.sizeof(out)

    def destroy(self) -> None:
        """Closes (if need be) and frees the handle, once; from the finalizer or at exit."""
        if self._state is State.DESTROYED:
            return
        self.close()
        with self._changed:
            if self._state is not State.CLOSED:
                return  # destroyed on another thread meanwhile
            self._state = State.DESTROYING
            self._wait_for(lambda: self._calls == 0)
            final = NativeStats()
            self.lib.nodra_get_stats(self.handle, ctypes.byref(final), ctypes.sizeof(final))
            self._final_stats = final
            self._state = State.DESTROYED
            self._changed.notify_all()
        self.lib.nodra_destroy(self.handle)
