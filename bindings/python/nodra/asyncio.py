"""asyncio support: what :meth:`nodra.Session.frames` returns, an asynchronous iterator."""

from __future__ import annotations

import asyncio
import functools
import sys
import threading
import weakref
from typing import TYPE_CHECKING, Callable, Optional, Tuple

from ._frames import Frame
from ._waiting import HandleWaiter

if TYPE_CHECKING:
    from ._session import FrameHandler, Session

__all__ = ["FrameIterator"]


def _set_done(future: "asyncio.Future[None]") -> None:
    if not future.done():
        future.set_result(None)


class FrameIterator:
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

    def __aiter__(self) -> "FrameIterator":
        return self

    async def __anext__(self) -> Frame:
        session = self._session
        if session._reader.backlog and self._started and not self._ended:
            try:
                return session._reader.backlog.popleft()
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
        if not session.pull and session.on_frame is not None:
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
            if not session.pull:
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
