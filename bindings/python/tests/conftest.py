"""Sessions on 127.0.0.1 and devices played by sockets on 127.0.0.2 and up, on free ports."""

import socket
import sys
import time
from pathlib import Path
from typing import Callable, Iterator, List, Optional, Tuple

import pytest

sys.path.insert(0, str(Path(__file__).resolve().parent.parent))

import nodra  # noqa: E402

HOST = "127.0.0.1"
WAIT = 5.0  # seconds any one expected datagram may take on a loaded machine


class Device:
    """A device: a UDP socket on its own loopback address and the session's port."""

    def __init__(self, address: str, port: int, host: str = HOST) -> None:
        self.address = address
        self.socket = socket.socket(socket.AF_INET, socket.SOCK_DGRAM)
        self.socket.bind((address, port))
        self.socket.settimeout(WAIT)
        self.port = self.socket.getsockname()[1]
        self.host = host

    def send(self, datagram: bytes) -> None:
        self.socket.sendto(datagram, (self.host, self.port))

    def receive(self) -> Tuple[bytes, Tuple[str, int]]:
        return self.socket.recvfrom(65536)

    def close(self) -> None:
        self.socket.close()


def open_session_and_device(
    high: int = 0x7F, host: str = HOST, device: str = "127.0.0.2", **options: object
) -> Tuple[nodra.Session, Device]:
    """A session and a device on a port free on both addresses."""
    for _ in range(20):
        peer = Device(device, 0, host)  # the system picks a port free on the device's address
        try:
            return nodra.Session(host, peer.port, high, **options), peer
        except nodra.NodraError as error:
            peer.close()
            if error.code != nodra.ErrorCode.EADDRINUSE:
                raise
    raise RuntimeError("no port free on both addresses after 20 tries")


def wait_for(condition: Callable[[], bool], what: str) -> None:
    deadline = time.monotonic() + WAIT
    while not condition():
        if time.monotonic() > deadline:
            raise AssertionError(f"timed out waiting for {what}")
        time.sleep(0.005)


@pytest.fixture
def session_and_device() -> Iterator[Tuple[nodra.Session, Device]]:
    session, device = open_session_and_device()
    yield session, device
    session.close()
    device.close()


@pytest.fixture
def more_devices(session_and_device: Tuple[nodra.Session, Device]) -> Iterator[
        Callable[[str], Device]]:
    """Makes further devices on the session's port."""
    made: List[Device] = []

    def make(address: str) -> Device:
        made.append(Device(address, session_and_device[0].port))
        return made[-1]

    yield make
    for device in made:
        device.close()


def receive_all(session: nodra.Session, count: int) -> List[nodra.Frame]:
    frames: List[nodra.Frame] = []
    for _ in range(count):
        frame: Optional[nodra.Frame] = session.receive(timeout=WAIT)
        assert frame is not None, f"frame {len(frames) + 1} of {count} did not arrive"
        frames.append(frame)
    return frames
