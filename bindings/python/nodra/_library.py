"""Finding libnodra and declaring its C interface to ctypes."""

from __future__ import annotations

import ctypes
import ctypes.util
import os
import sys
import threading
from pathlib import Path
from typing import Callable, List, Mapping, Optional

#: The environment variable that names the library file to load.
LIBRARY_VARIABLE = "NODRA_LIBRARY"

# What the library is called beside the package on each platform, the versioned name first.
_LOCAL_NAMES = {
    "win32": ["nodra.dll"],
    "cygwin": ["nodra.dll"],
    "darwin": ["libnodra.1.dylib", "libnodra.dylib"],
}
_DEFAULT_LOCAL_NAMES = ["libnodra.so.1", "libnodra.so"]


class LibraryNotFoundError(OSError):
    """The nodra shared library could not be found or loaded; the message says where it looked."""


def locate(
    environ: Mapping[str, str],
    package_dir: Path,
    find_system: Callable[[str], Optional[str]] = ctypes.util.find_library,
    platform: str = sys.platform,
) -> str:
    """Return the path or name of the library to load.

    Looks in this order: the file named by ``NODRA_LIBRARY`` (which must exist: a wrong path is an
    error, never a reason to load some other copy), a library in the package's own directory, and
    the system's libraries through ``ctypes.util.find_library("nodra")``.

    Raises:
        LibraryNotFoundError: when none of them has it.
    """
    named = environ.get(LIBRARY_VARIABLE)
    if named:
        if not Path(named).is_file():
            raise LibraryNotFoundError(f"{LIBRARY_VARIABLE} names {named}, which is not a file")
        # Absolute: the loader would look for a bare file name among the system's libraries.
        return str(Path(named).resolve())
    looked: List[str] = [f"{LIBRARY_VARIABLE} (not set)"]
    for name in _LOCAL_NAMES.get(platform, _DEFAULT_LOCAL_NAMES):
        candidate = package_dir / name
        if candidate.is_file():
            return str(candidate)
        looked.append(str(candidate))
    system = find_system("nodra")
    if system:
        return system
    looked.append('the system\'s libraries (ctypes.util.find_library("nodra"))')
    raise LibraryNotFoundError(
        "libnodra not found; looked at: " + "; ".join(looked)
        + f". Set {LIBRARY_VARIABLE} to the library file, e.g. build/libnodra.so"
    )


class NativeFrame(ctypes.Structure):
    """``nodra_frame``: one accepted frame as the callback sees it."""

    _fields_ = [
        ("command", ctypes.c_uint16),
        ("payload", ctypes.c_void_p),
        ("length", ctypes.c_uint32),
        ("local_ip", ctypes.c_uint32),
        ("source_ip", ctypes.c_uint32),
        ("source_port", ctypes.c_uint16),
    ]


#: ``nodra_frame_fn``: void (*)(void *context, const nodra_frame *frame).
FRAME_FN = ctypes.CFUNCTYPE(None, ctypes.c_void_p, ctypes.POINTER(NativeFrame))

_session_p = ctypes.c_void_p

# name: (result type, argument types)
_PROTOTYPES = {
    "nodra_version": (ctypes.c_char_p, []),
    "nodra_create": (_session_p, []),
    "nodra_destroy": (None, [_session_p]),
    "nodra_open": (ctypes.c_int, [_session_p, ctypes.c_uint32, ctypes.c_uint16, ctypes.c_uint8]),
    "nodra_close": (None, [_session_p]),
    "nodra_set_callback": (ctypes.c_int, [_session_p, FRAME_FN, ctypes.c_void_p]),
    "nodra_send_online_check": (ctypes.c_int, [_session_p, ctypes.c_uint32]),
    "nodra_send_reg_ack": (
        ctypes.c_int, [_session_p, ctypes.c_uint32, ctypes.c_uint32, ctypes.c_uint8]),
    "nodra_send_frame": (
        ctypes.c_int,
        [_session_p, ctypes.c_uint32, ctypes.c_uint16, ctypes.c_void_p, ctypes.c_uint32]),
    "nodra_get_stats": (ctypes.c_int, [_session_p, ctypes.c_void_p, ctypes.c_size_t]),
    "nodra_os_error": (ctypes.c_int, [_session_p]),
    "nodra_strerror": (ctypes.c_char_p, [ctypes.c_int]),
}


def _declare(library: ctypes.CDLL, path: str) -> ctypes.CDLL:
    for name, (result, arguments) in _PROTOTYPES.items():
        try:
            function = getattr(library, name)
        except AttributeError:
            raise LibraryNotFoundError(
                f"{path} has no {name}: the C interface needs libnodra 1.1 or later") from None
        function.restype = result
        function.argtypes = arguments
    return library


_loaded: Optional[ctypes.CDLL] = None
_load_lock = threading.Lock()


def library() -> ctypes.CDLL:
    """The loaded library, found by :func:`locate` and loaded on first use."""
    global _loaded
    with _load_lock:
        if _loaded is None:
            path = locate(os.environ, Path(__file__).resolve().parent)
            try:
                # CDLL releases the GIL around every call, so the worker can run Python callbacks
                # while the host's thread waits inside nodra_close() or nodra_set_callback().
                loaded = ctypes.CDLL(path)
            except OSError as error:
                raise LibraryNotFoundError(f"cannot load {path}: {error}") from error
            _loaded = _declare(loaded, path)
        return _loaded
