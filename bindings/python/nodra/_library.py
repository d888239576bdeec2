"""Finding libnodra and declaring its C interface to ctypes."""

from __future__ import annotations

import ctypes
import ctypes.util
import os
import struct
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

    Looks in this order: a library in the package's own directory (what a wheel bundles: the copy
    the package was built and tested with, whatever else the machine has), the file named by
    ``NODRA_LIBRARY`` (which must exist: a wrong path is an error, never a reason to load some
    other copy), and the system's libraries through ``ctypes.util.find_library("nodra")``.

    Raises:
        LibraryNotFoundError: when none of them has it.
    """
    looked: List[str] = []
    for name in _LOCAL_NAMES.get(platform, _DEFAULT_LOCAL_NAMES):
        candidate = package_dir / name
        if candidate.is_file():
            return str(candidate)
        looked.append(str(candidate))
    named = environ.get(LIBRARY_VARIABLE)
    if named:
        if not Path(named).is_file():
            raise LibraryNotFoundError(f"{LIBRARY_VARIABLE} names {named}, which is not a file")
        # Absolute: the loader would look for a bare file name among the system's libraries.
        return str(Path(named).resolve())
    looked.append(f"{LIBRARY_VARIABLE} (not set)")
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


def _layout(structure: "type[ctypes.Structure]") -> struct.Struct:
    """The struct format that unpacks an array of ``structure`` in one pass, one tuple of its
    fields per element: the fields at their offsets, the padding skipped."""
    codes = {1: "B", 2: "H", 4: "I", 8: "Q"}
    layout, position = "=", 0
    for name, kind in structure._fields_:
        offset = getattr(structure, name).offset
        layout += f"{offset - position}x" if offset > position else ""
        layout += codes[ctypes.sizeof(kind)]
        position = offset + ctypes.sizeof(kind)
    trailing = ctypes.sizeof(structure) - position
    return struct.Struct(layout + (f"{trailing}x" if trailing else ""))


#: ``nodra_frame`` as bytes: (command, payload address, length, local_ip, source_ip, source_port).
FRAME_LAYOUT = _layout(NativeFrame)

#: ``nodra_frame_fn``: void (*)(void *context, const nodra_frame *frame).
FRAME_FN = ctypes.CFUNCTYPE(None, ctypes.c_void_p, ctypes.POINTER(NativeFrame))

#: ``nodra_batch_fn``: void (*)(void *context, const nodra_frame *frames, size_t count).
BATCH_FN = ctypes.CFUNCTYPE(None, ctypes.c_void_p, ctypes.POINTER(NativeFrame), ctypes.c_size_t)

_session_p = ctypes.c_void_p

# name: (result type, argument types)
_PROTOTYPES = {
    "nodra_version": (ctypes.c_char_p, []),
    "nodra_create": (_session_p, []),
    "nodra_destroy": (None, [_session_p]),
    "nodra_open": (ctypes.c_int, [_session_p, ctypes.c_uint32, ctypes.c_uint16, ctypes.c_uint8]),
    "nodra_close": (None, [_session_p]),
    "nodra_set_callback": (ctypes.c_int, [_session_p, FRAME_FN, ctypes.c_void_p]),
    "nodra_set_batch_callback": (ctypes.c_int, [_session_p, BATCH_FN, ctypes.c_void_p]),
    "nodra_open_pull": (
        ctypes.c_int, [_session_p, ctypes.c_uint32, ctypes.c_uint16, ctypes.c_uint8]),
    "nodra_receive": (
        ctypes.c_int, [_session_p, ctypes.POINTER(NativeFrame), ctypes.c_size_t, ctypes.c_int]),
    "nodra_dispatch": (ctypes.c_int, [_session_p, ctypes.c_size_t, ctypes.c_int]),
    "nodra_wait_handle": (ctypes.c_ssize_t, [_session_p]),
    "nodra_send_online_check": (ctypes.c_int, [_session_p, ctypes.c_uint32]),
    "nodra_send_reg_ack": (
        ctypes.c_int, [_session_p, ctypes.c_uint32, ctypes.c_uint32, ctypes.c_uint8]),
    "nodra_send_frame": (
        ctypes.c_int,
        [_session_p, ctypes.c_uint32, ctypes.c_uint16, ctypes.c_void_p, ctypes.c_uint32]),
    "nodra_send_frame_to": (
        ctypes.c_int,
        [_session_p, ctypes.c_uint32, ctypes.c_uint16, ctypes.c_uint16, ctypes.c_void_p,
         ctypes.c_uint32]),
    "nodra_get_stats": (ctypes.c_int, [_session_p, ctypes.c_void_p, ctypes.c_size_t]),
    "nodra_os_error": (ctypes.c_int, [_session_p]),
    "nodra_strerror": (ctypes.c_char_p, [ctypes.c_int]),
}


# Calls of later minor versions, by the version that brought them: a library without them still
# loads, and only the method that needs one says so when it is called.
_LATER = {"nodra_send_frame_to": "1.3"}


def _declare(library: ctypes.CDLL, path: str) -> ctypes.CDLL:
    for name, (result, arguments) in _PROTOTYPES.items():
        try:
            function = getattr(library, name)
        except AttributeError:
            if name in _LATER:
                continue
            raise LibraryNotFoundError(
                f"{path} has no {name}: the C interface needs libnodra 1.2 or later") from None
        function.restype = result
        function.argtypes = arguments
    return library


def require(name: str) -> Callable[..., int]:
    """The loaded library's function ``name`` of a later minor version.

    Raises:
        NotImplementedError: when the loaded library is older than the version that brought it.
    """
    loaded = library()
    function = getattr(loaded, name, None)
    if function is None:
        raise NotImplementedError(
            f"{_loaded_path} is libnodra {version()}, which has no {name}: it needs libnodra "
            f"{_LATER[name]} or later")
    return function


class _DlInfo(ctypes.Structure):
    _fields_ = [("dli_fname", ctypes.c_char_p), ("dli_fbase", ctypes.c_void_p),
                ("dli_sname", ctypes.c_char_p), ("dli_saddr", ctypes.c_void_p)]


def _loaded_file(loaded: ctypes.CDLL, located: str) -> str:
    """The file the system loaded: a system library is located by its bare name."""
    if sys.platform == "win32":
        path = ctypes.create_unicode_buffer(32768)
        kernel32 = ctypes.WinDLL("kernel32", use_last_error=True)
        kernel32.GetModuleFileNameW.argtypes = [ctypes.c_void_p, ctypes.c_wchar_p, ctypes.c_uint32]
        if kernel32.GetModuleFileNameW(loaded._handle, path, len(path)):
            return path.value
        return located
    dladdr = getattr(ctypes.CDLL(None), "dladdr", None)
    if dladdr is None:
        return located
    dladdr.argtypes = [ctypes.c_void_p, ctypes.POINTER(_DlInfo)]
    info = _DlInfo()
    if dladdr(ctypes.cast(loaded.nodra_version, ctypes.c_void_p), ctypes.byref(info)) and \
            info.dli_fname:
        return str(Path(os.fsdecode(info.dli_fname)).resolve())
    return located


_loaded: Optional[ctypes.CDLL] = None
_loaded_path = ""
_load_lock = threading.Lock()


def library() -> ctypes.CDLL:
    """The loaded library, found by :func:`locate` and loaded on first use."""
    global _loaded, _loaded_path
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
            _loaded_path = _loaded_file(loaded, path)
        return _loaded


def version() -> str:
    """The loaded library's version, e.g. ``"1.2.0"``."""
    return library().nodra_version().decode("ascii")


def library_path() -> str:
    """The file of the library this package uses, loading it first if it is not loaded yet."""
    library()
    return _loaded_path
