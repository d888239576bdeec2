"""Frames and counters as Python sees them, and the conversion of the library's frame arrays.

The conversion is the accelerator's (``_speedups``, a small C module on the stable ABI that a
Linux wheel carries and a build tree makes beside the library) where it loads, else the ctypes
code below; both make the same frames.
"""

from __future__ import annotations

import ctypes
import dataclasses
import functools
import os
import socket
import sys
from pathlib import Path
from typing import Callable, List, NamedTuple, Optional, Tuple

from ._library import FRAME_LAYOUT, library_path

#: Set to 1, the package uses the ctypes conversion even where the accelerator is there.
PURE_VARIABLE = "NODRA_PURE_PYTHON"


class Frame(NamedTuple):
    """One accepted frame (a named tuple: made once per frame, so made cheaply).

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


STATS_FIELDS = [field.name for field in dataclasses.fields(Stats)]


class NativeStats(ctypes.Structure):
    _fields_ = [(name, ctypes.c_uint64) for name in STATS_FIELDS]


@functools.lru_cache(maxsize=1024)
def dotted(address: int) -> str:
    return socket.inet_ntoa(address.to_bytes(4, "big"))


_new_tuple = tuple.__new__

# A batch's payloads are copied out of a view of the span of memory they lie in (the library's
# receive buffers): cheaper than a ctypes.string_at() call per payload.
LONGEST_SPAN = 1 << 22


def frames_of(natives: object, count: int, local: str) -> List[Frame]:
    """The frames of a nodra_frame array to a session on ``local``, their payloads copied: the
    library's buffer is reused by the next receive."""
    fields = list(FRAME_LAYOUT.iter_unpack(ctypes.string_at(natives, count * FRAME_LAYOUT.size)))
    payloads = [(field[1], field[2]) for field in fields if field[2]]  # an empty one may be NULL
    start = min([address for address, _ in payloads], default=0)
    span = max([address + length for address, length in payloads], default=0) - start
    name = dotted
    if 0 < span <= LONGEST_SPAN:
        view = memoryview((ctypes.c_char * span).from_address(start)).cast("B")
        return [_new_tuple(Frame, (command, view[payload - start:payload - start + length].tobytes()
                                   if length else b"", local, (name(source_ip), source_port)))
                for command, payload, length, _, source_ip, source_port in fields]
    string_at = ctypes.string_at
    return [_new_tuple(Frame, (command, string_at(payload, length) if length else b"", local,
                               (name(source_ip), source_port)))
            for command, payload, length, _, source_ip, source_port in fields]


def _load_accelerator() -> Optional[object]:
    if os.environ.get(PURE_VARIABLE) == "1":
        return None
    # Inside the package in a wheel; beside the library in a build tree, so that folder joins
    # the package's search path (in a wheel it is the package's own).
    package_path = sys.modules[__package__].__path__
    beside_library = str(Path(library_path()).parent)
    if beside_library not in package_path:
        package_path.append(beside_library)
    try:
        from . import _speedups
    except ImportError:
        return None  # another interpreter's build, or none that loads here: the ctypes path
    return _speedups


_accelerator: Optional[object] = None
_accelerator_checked = False


Converter = Callable[[int, int, str], List[Frame]]


def converter(pure: bool = False) -> Converter:
    """What turns (the address of a nodra_frame array, its count, the session's dotted address)
    into frames: the accelerator's where it loads (and ``pure`` is not asked for), else ours."""
    global _accelerator, _accelerator_checked
    if not _accelerator_checked:
        _accelerator = _load_accelerator()
        _accelerator_checked = True
    if _accelerator is None or pure:
        return frames_of
    convert = _accelerator.frames  # type: ignore[attr-defined]
    return lambda address, count, local: convert(address, count, local, Frame, _names)


# The accelerator's cache of dotted addresses by number, which it keeps small itself.
_names: dict = {}


def accelerated() -> bool:
    """Whether frames are made by the accelerator."""
    converter()
    return _accelerator is not None
