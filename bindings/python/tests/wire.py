"""Frames in plain Python, for the devices the tests and the benchmark play."""

from typing import Optional, Tuple

START = 0x11
END = 0x03
OVERHEAD = 7


def checksum(body: bytes) -> int:
    """The checksum over the command, length and payload bytes."""
    return (0x32 - sum(body)) & 0xFF


def encode(command: int, payload: bytes = b"") -> bytes:
    """The frame carrying ``payload`` under ``command``."""
    body = command.to_bytes(2, "big") + len(payload).to_bytes(2, "big") + payload
    return bytes([START]) + body + bytes([checksum(body), END])


def accept(datagram: bytes) -> Optional[Tuple[int, bytes]]:
    """(command, payload) of a well-formed frame, None for anything else."""
    size = len(datagram)
    if size < OVERHEAD or int.from_bytes(datagram[3:5], "big") + OVERHEAD != size:
        return None
    if datagram[0] != START or datagram[-1] != END:
        return None
    if checksum(datagram[1:-2]) != datagram[-2]:
        return None
    return int.from_bytes(datagram[1:3], "big"), datagram[5:-2]
