"""A threaded host on nodra's Python binding.

It opens a pull session on 127.0.0.1:PORT and reads it on a thread of its own, while the main
thread asks DEVICES devices (127.0.0.2 and up, on the same port number) whether they are online
and waits until each has answered. Then the main thread closes the session, which wakes the
reader where it waits in receive_many(), and prints the session's counters.

    python3 python_threads.py PORT [DEVICES [SECONDS]]

Exits 0 once every device has answered, 1 when one had not within SECONDS (default 5), 2 when the
session could not be opened or an online check not sent. The nodra package comes from an
installed wheel, or from bindings/python on PYTHONPATH with NODRA_LIBRARY naming the library.
"""

import sys
import threading

import nodra

HIGH = 127  # ORed into the top byte of every device address: device 2 is 127.0.0.2


class Answers:
    """What the reader thread found, shared with the main thread under one lock."""

    def __init__(self, devices: int) -> None:
        self.lock = threading.Lock()
        self.senders: set = set()
        self.frames = 0
        self.devices = devices
        self.everyone = threading.Event()

    def add(self, sender: str) -> None:
        with self.lock:
            self.frames += 1
            self.senders.add(sender)
            if len(self.senders) == self.devices:
                self.everyone.set()


def read_frames(session: nodra.Session, answers: Answers) -> None:
    """On the reader thread: waits for frames until the session is closed."""
    while True:
        frames = session.receive_many(64, timeout=None)  # [] once the session is closed
        if not frames:
            return
        for frame in frames:
            address, port = frame.source
            print(f"python_threads: frame 0x{frame.command:04x} from {address}:{port}, "
                  f"{len(frame.payload)} payload bytes", flush=True)
            answers.add(address)


def main(argv: list) -> int:
    if len(argv) < 2:
        print("usage: python_threads.py PORT [DEVICES [SECONDS]]", file=sys.stderr)
        return 2
    port = int(argv[1])
    devices = int(argv[2]) if len(argv) > 2 else 3
    seconds = float(argv[3]) if len(argv) > 3 else 5.0
    try:
        session = nodra.Session("127.0.0.1", port, high=HIGH)
    except nodra.NodraError as error:
        print(f"python_threads: cannot open 127.0.0.1:{port}: {error}", file=sys.stderr)
        return 2

    answers = Answers(devices)
    reader = threading.Thread(target=read_frames, args=(session, answers), name="reader")
    reader.start()
    status = 1
    try:
        for device in range(2, 2 + devices):
            session.send_online_check(device)  # sends may run beside the reader
        if answers.everyone.wait(seconds):
            status = 0
    except nodra.NodraError as error:
        print(f"python_threads: online check not sent: {error}", file=sys.stderr)
        status = 2
    finally:
        session.close()  # wakes the reader, whose receive_many() returns []
        reader.join()

    stats = session.stats  # the closed session's final counts
    rejected = (stats.rejected_short + stats.rejected_length + stats.rejected_delimiters
                + stats.rejected_checksum)
    print(f"python_threads: {answers.frames} frames from {len(answers.senders)} of {devices} "
          f"devices; counters: {stats.datagrams} datagrams, {stats.frames} frames, "
          f"{rejected} rejected, {stats.sent} sent, {stats.send_failures} send failures")
    return status


if __name__ == "__main__":
    sys.exit(main(sys.argv))
