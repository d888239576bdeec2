"""nodra: UDP/IPv4 frame sessions with field devices, over libnodra's C interface.

>>> import nodra
>>> with nodra.Session("127.0.0.1", 47000) as session:   # doctest: +SKIP
...     frame = session.receive(timeout=1.0)
...     session.send_online_check("0.0.0.2")

The library is the one beside this package (a wheel brings its own), else the file named by the
``NODRA_LIBRARY`` environment variable, else the system's; ``nodra.library_path()`` says which.

The modules, as the package lays them out: ``nodra._library`` finds libnodra and declares its C
interface (the native layer), ``nodra.error`` has the codes and the exception, ``nodra._session``
the session, ``nodra.asyncio`` what ``Session.frames()`` gives an asyncio loop.
"""

from ._frames import Frame, Stats
from ._library import LIBRARY_VARIABLE, LibraryNotFoundError, library_path, locate, version
from ._session import Address, FrameHandler, Session
from .error import ErrorCode, NodraError, strerror

__all__ = [
    "Address",
    "ErrorCode",
    "Frame",
    "FrameHandler",
    "LIBRARY_VARIABLE",
    "LibraryNotFoundError",
    "NodraError",
    "Session",
    "Stats",
    "library_path",
    "locate",
    "strerror",
    "version",
]
