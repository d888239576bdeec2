"""Waiting on a pull session's wait handle on a thread of its own, for loops without add_reader."""

from __future__ import annotations

import ctypes
import os
import select
import sys
import threading


class HandleWaiter:
    """Blocks the calling thread until the session's wait handle is ready or :meth:`wake` is called.

    On Windows the handle is an event, on other systems a descriptor. A wake stays set: every
    later wait returns at once. A wake after :meth:`close` does nothing. Between :meth:`arm` and
    the end of the :meth:`wait` that follows it, the waiter counts as waiting, so that
    :meth:`wake_and_wait` returns only once no wait uses the handle any more (Windows leaves a
    wait on a handle closed under it undefined).
    """

    def __init__(self, handle: int) -> None:
        self._handle = handle
        self._closing = threading.Lock()
        self._closed = False
        self._idle = threading.Event()
        self._idle.set()
        if sys.platform == "win32":
            self._kernel32 = ctypes.WinDLL("kernel32", use_last_error=True)
            self._kernel32.CreateEventW.restype = ctypes.c_void_p
            self._kernel32.CreateEventW.argtypes = [
                ctypes.c_void_p, ctypes.c_int, ctypes.c_int, ctypes.c_wchar_p]
            self._kernel32.SetEvent.argtypes = [ctypes.c_void_p]
            self._kernel32.CloseHandle.argtypes = [ctypes.c_void_p]
            self._kernel32.WaitForMultipleObjects.argtypes = [
                ctypes.c_uint32, ctypes.POINTER(ctypes.c_void_p), ctypes.c_int, ctypes.c_uint32]
            self._woken = self._kernel32.CreateEventW(None, True, False, None)  # manual reset
            if not self._woken:
                raise OSError(ctypes.get_last_error(), "CreateEventW failed")
            self._handles = (ctypes.c_void_p * 2)(handle, self._woken)
        else:
            self._wake_read, self._wake_write = os.pipe()
            self._poll = select.poll()
            self._poll.register(handle, select.POLLIN)
            self._poll.register(self._wake_read, select.POLLIN)

    def arm(self) -> None:
        """Counts the waiter as waiting from now on, before the thread that waits starts."""
        self._idle.clear()

    def disarm(self) -> None:
        """Ends what arm() began when no wait follows it."""
        self._idle.set()

    def wait(self) -> None:
        try:
            if sys.platform == "win32":
                infinite = 0xFFFFFFFF
                self._kernel32.WaitForMultipleObjects(2, self._handles, False, infinite)
            else:
                self._poll.poll()
        finally:
            self._idle.set()

    def wake_and_wait(self) -> None:
        """Wakes the wait and returns once it has ended."""
        self.wake()
        self._idle.wait()

    def wake(self) -> None:
        with self._closing:
            if self._closed:
                return
            if sys.platform == "win32":
                self._kernel32.SetEvent(self._woken)
            else:
                os.write(self._wake_write, b"\0")

    def close(self) -> None:
        with self._closing:
            if self._closed:
                return
            self._closed = True
            if sys.platform == "win32":
                self._kernel32.CloseHandle(self._woken)
            else:
                os.close(self._wake_read)
                os.close(self._wake_write)
