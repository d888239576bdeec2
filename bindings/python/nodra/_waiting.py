"""Waiting on a pull session's wait handle, woken on demand, in a way Ctrl-C can interrupt."""

from __future__ import annotations

import ctypes
import math
import os
import select
import sys
import threading
import time
from typing import Optional

# Python runs signal handlers on the main thread only, between bytecodes, and a signal that
# reaches another thread of the process does not end a wait of the main thread. So a wait on the
# main thread returns to the interpreter at least this often (seconds), and a handler (Ctrl-C's
# KeyboardInterrupt among them) runs within about that time. Other threads wait in one piece.
SIGNAL_SLICE = 0.05

_INFINITE = 0xFFFFFFFF


class Waiter:
    """Blocks until the session's wait handle is ready, :meth:`wake` is called, or a time passes.

    On Windows the handle is an event, on other systems a descriptor. A wake stays set until
    :meth:`clear`: a waker sets its condition first and wakes after, a waiter clears first and
    checks the condition after, so no wake is lost between the two. A wake after :meth:`close`
    does nothing.
    """

    def __init__(self, handle: int) -> None:
        self._handle = handle
        self._closing = threading.Lock()
        self._closed = False
        self._woken = False
        if sys.platform == "win32":
            self._kernel32 = ctypes.WinDLL("kernel32", use_last_error=True)  # type: ignore
            self._kernel32.CreateEventW.restype = ctypes.c_void_p
            self._kernel32.CreateEventW.argtypes = [
                ctypes.c_void_p, ctypes.c_int, ctypes.c_int, ctypes.c_wchar_p]
            for name in ("SetEvent", "ResetEvent", "CloseHandle"):
                getattr(self._kernel32, name).argtypes = [ctypes.c_void_p]
            self._kernel32.WaitForMultipleObjects.argtypes = [
                ctypes.c_uint32, ctypes.POINTER(ctypes.c_void_p), ctypes.c_int, ctypes.c_uint32]
            self._kernel32.WaitForMultipleObjects.restype = ctypes.c_uint32
            self._event = self._kernel32.CreateEventW(None, True, False, None)  # manual reset
            if not self._event:
                raise OSError(ctypes.get_last_error(), "CreateEventW failed")  # type: ignore
            self._handles = (ctypes.c_void_p * 2)(handle, self._event)
        else:
            self._wake_read, self._wake_write = os.pipe()
            os.set_blocking(self._wake_read, False)
            os.set_blocking(self._wake_write, False)
            self._poll = select.poll()
            self._poll.register(handle, select.POLLIN)
            self._poll.register(self._wake_read, select.POLLIN)

    def wait(self, timeout: Optional[float]) -> None:
        """Waits up to ``timeout`` seconds (None: without limit) for the handle or a wake."""
        sliced = threading.current_thread() is threading.main_thread()
        deadline = None if timeout is None else time.monotonic() + timeout
        while True:
            step = None if deadline is None else max(deadline - time.monotonic(), 0.0)
            if sliced and (step is None or step > SIGNAL_SLICE):
                step = SIGNAL_SLICE
            if self._wait_once(step) or self._woken:
                return
            if deadline is not None and time.monotonic() >= deadline:
                return

    def _wait_once(self, timeout: Optional[float]) -> bool:
        # True when the handle or the wake is ready, False when the time passed.
        if sys.platform == "win32":
            ms = _INFINITE if timeout is None else min(math.ceil(timeout * 1000), _INFINITE - 1)
            return self._kernel32.WaitForMultipleObjects(2, self._handles, False, ms) != 0x102
        ms = None if timeout is None else math.ceil(timeout * 1000)
        return bool(self._poll.poll(ms))  # an interrupting signal's handler runs here (PEP 475)

    def wake(self) -> None:
        with self._closing:
            if self._closed:
                return
            self._woken = True
            if sys.platform == "win32":
                self._kernel32.SetEvent(self._event)
            else:
                try:
                    os.write(self._wake_write, b"\0")
                except BlockingIOError:
                    pass  # the pipe is full of wakes already

    def clear(self) -> None:
        """Forgets the wakes so far (by the one thread that waits)."""
        if not self._woken:
            return
        with self._closing:
            if self._closed:
                return
            self._woken = False
            if sys.platform == "win32":
                self._kernel32.ResetEvent(self._event)
            else:
                try:
                    while os.read(self._wake_read, 4096):
                        pass
                except BlockingIOError:
                    pass

    def close(self) -> None:
        with self._closing:
            if self._closed:
                return
            self._closed = True
            if sys.platform == "win32":
                self._kernel32.CloseHandle(self._event)
            else:
                os.close(self._wake_read)
                os.close(self._wake_write)


class HandleWaiter:
    """One wait of frames()'s helper thread, for loops without add_reader.

    Between :meth:`arm` and the end of the :meth:`wait` that follows it, the waiter counts as
    waiting, so that :meth:`wake_and_wait` returns only once no wait uses the handle any more
    (Windows leaves a wait on a handle closed under it undefined).
    """

    def __init__(self, handle: int) -> None:
        self._waiter = Waiter(handle)
        self._idle = threading.Event()
        self._idle.set()

    def arm(self) -> None:
        """Counts the waiter as waiting from now on, before the thread that waits starts."""
        self._idle.clear()

    def disarm(self) -> None:
        """Ends what arm() began when no wait follows it."""
        self._idle.set()

    def wait(self) -> None:
        try:
            self._waiter.wait(None)
        finally:
            self._idle.set()

    def wake_and_wait(self) -> None:
        """Wakes the wait and returns once it has ended."""
        self.wake()
        self._idle.wait()

    def wake(self) -> None:
        self._waiter.wake()

    def close(self) -> None:
        self._waiter.close()
