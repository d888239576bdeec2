"""The library's error codes and the exception a failed call raises."""

from __future__ import annotations

import ctypes
import enum
import os
import sys
from typing import Optional

from ._library import library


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


def system_message(os_error: int) -> str:
    """The system's text for its error code: errno's on POSIX, the Windows (Sockets) message on
    Windows; "" for 0."""
    if not os_error:
        return ""
    if sys.platform == "win32":
        return ctypes.FormatError(os_error).strip()  # type: ignore[attr-defined]
    return os.strerror(os_error)


class NodraError(Exception):
    """A call into the library failed.

    Attributes:
        code: the library's code, an :class:`ErrorCode` (a plain int for a code this package
            does not know).
        message: the library's text for it.
        os_error: the system's code behind it (errno or the Windows Sockets code), 0 if none.
        os_message: the system's text for ``os_error`` ("" if none).
        hint: what most likely caused it, where the binding knows (else None).
    """

    def __init__(self, code: int, message: Optional[str] = None, os_error: int = 0,
                 hint: Optional[str] = None) -> None:
        message = strerror(code) if message is None else message
        super().__init__(code, message)
        try:
            self.code: int = ErrorCode(code)
        except ValueError:
            self.code = code
        self.message = message
        self.os_error = os_error
        self.os_message = system_message(os_error)
        self.hint = hint

    def __str__(self) -> str:
        name = self.code.name if isinstance(self.code, ErrorCode) else str(self.code)
        detail = ""
        if self.os_error:
            detail = f", system error {self.os_error}"
            detail += f": {self.os_message}" if self.os_message else ""
        hint = f"; {self.hint}" if self.hint else ""
        return f"{self.message} (NODRA_{name}{detail}){hint}"
