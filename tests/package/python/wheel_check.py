"""Run by the interpreter of a venv that has the nodra wheel installed, from outside the source tree:
the package is the venv's, the library it loaded is the one inside it (by path, and by what the
process has mapped), and a session exchanges a frame with a device on 127.0.0.2.

    wheel_check.py VERSION [OLDER_LIBRARY]

With OLDER_LIBRARY (another libnodra.so.1 that the loader and NODRA_LIBRARY point at), that one
must stay unloaded.
"""

import socket
import sys
from pathlib import Path

import nodra


def mapped_libraries() -> set:
    with open("/proc/self/maps", encoding="utf-8") as maps:
        return {Path(line.split()[-1]) for line in maps if "libnodra" in line}


def exchange() -> None:
    for _ in range(20):  # a port free on both addresses
        device = socket.socket(socket.AF_INET, socket.SOCK_DGRAM)
        device.bind(("127.0.0.2", 0))
        device.settimeout(10.0)
        port = device.getsockname()[1]
        try:
            session = nodra.Session("127.0.0.1", port, high=0x7F)
            break
        except nodra.NodraError:
            device.close()
    else:
        raise SystemExit("no port free on 127.0.0.1 and 127.0.0.2 after 20 tries")
    with session:
        device.sendto(bytes.fromhex("11 0101 0002 0102 2b 03"), ("127.0.0.1", port))
        frame = session.receive(timeout=10.0)
        assert frame is not None, "the device's frame did not arrive"
        assert (frame.command, frame.payload, frame.source) == (0x0101, b"\x01\x02",
                                                                ("127.0.0.2", port)), frame
        assert session.send_online_check("0.0.0.2") == 11
        datagram, sender = device.recvfrom(64)
        assert datagram == bytes.fromhex("11 0002 0004 7f000002 ab 03"), datagram.hex()
        assert sender == ("127.0.0.1", port), sender
    device.close()


def main() -> None:
    version = sys.argv[1]
    older = Path(sys.argv[2]).resolve() if len(sys.argv) > 2 else None
    package = Path(nodra.__file__).resolve().parent
    assert sys.prefix != sys.base_prefix, "not run in a venv"
    assert package.is_relative_to(Path(sys.prefix).resolve()), f"nodra from {package}"
    bundled = package / "libnodra.so.1"
    loaded = Path(nodra.library_path())
    assert loaded == bundled, f"loaded {loaded}, not the wheel's {bundled}"
    assert nodra.version() == version, nodra.version()
    mapped = mapped_libraries()
    assert mapped == {bundled}, f"mapped: {mapped}"
    from nodra import _frames
    assert _frames.accelerated(), "the wheel's accelerator did not load"
    assert older is None or older not in mapped
    exchange()
    print(f"nodra {nodra.version()} from {package}, library {loaded}; frames exchanged with "
          "127.0.0.2" + (f"; {older} left alone" if older else ""))


if __name__ == "__main__":
    main()
