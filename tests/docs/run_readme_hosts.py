"""Runs the README's first hosts, each against a device played by `nodra device`.

    run_readme_hosts.py OUT_DIR README NODRA CC CXX INCLUDE_DIR LIBRARY DOTNET_BINDING PYTHONPATH

Every ```c, ```cpp, ```python and ```csharp block of the README's "A first host" section is
built (cc -std=c99, c++ -std=c++11, mcs with the .NET binding's source) or taken as it is
(python3), and run with a free port as its argument against a device on 127.0.0.2 on that port
that answers the online check with a frame of command 0x0101. Each must exit 0, print the
answer's command, and the device must have got the online check. A section without a block of
each language is a fault too, so that a language dropped from the guide is noticed.
"""

import os
import re
import socket
import subprocess
import sys
import time
from pathlib import Path

LANGUAGES = ("cpp", "c", "python", "csharp")


def free_port():
    """A port the system has just handed out on 127.0.0.2 (the device's address)."""
    with socket.socket(socket.AF_INET, socket.SOCK_DGRAM) as probe:
        probe.bind(("127.0.0.2", 0))
        return probe.getsockname()[1]


def start_device(nodra, port, log):
    device = subprocess.Popen([nodra, "device", "--port", str(port), "--seconds", "60",
                               "--reply", "0101", "0a000102"], stdout=log, stderr=subprocess.STDOUT)
    deadline = time.monotonic() + 20
    while time.monotonic() < deadline and device.poll() is None:
        if " listening on " in Path(log.name).read_text():
            return device
        time.sleep(0.05)
    device.kill()
    device.wait()
    return None


def program(out, index, language, code, tools):
    cc, cxx, include_dir, library, binding = tools
    stem = out / f"host{index}_{language}"
    if language == "python":
        stem.with_suffix(".py").write_text(code)
        return [sys.executable, str(stem.with_suffix(".py"))], None
    if language == "csharp":
        source = stem.with_suffix(".cs")
        source.write_text(code)
        sources = sorted(str(path) for path in Path(binding).glob("*.cs"))  # one type a file
        build = ["mcs", "-nologo", "-warnaserror", "-r:System.dll", "-r:System.Core.dll",
                 f"-out:{stem}.exe", *sources, str(source)]
        run = ["mono", f"{stem}.exe"]
    else:
        source = stem.with_suffix("." + language)
        source.write_text(code)
        compiler, standard = (cc, "-std=c99") if language == "c" else (cxx, "-std=c++11")
        build = [compiler, standard, "-Wall", "-Wextra", "-Werror", f"-I{include_dir}",
                 str(source), library, f"-Wl,-rpath,{Path(library).parent}", "-o", str(stem)]
        run = [str(stem)]
    result = subprocess.run(build, capture_output=True, text=True, timeout=120)
    if result.returncode != 0:
        return None, f"does not build: {' '.join(build)}\n{result.stdout}{result.stderr}"
    return run, None


def run_host(out, index, language, code, nodra, tools, environment):
    command, fault = program(out, index, language, code, tools)
    if fault:
        return fault
    for attempt in range(5):  # a port taken meanwhile by a test running beside this one
        port = free_port()
        with open(out / f"device{index}.log", "w") as log:
            device = start_device(nodra, port, log)
            if device is None:
                continue
            try:
                result = subprocess.run(command + [str(port)], capture_output=True, text=True,
                                        timeout=60, env=environment)
            finally:
                device.send_signal(2)
                device.wait(timeout=30)
        shown = (out / f"device{index}.log").read_text()
        if result.returncode != 0:
            return f"exited with {result.returncode}:\n{result.stdout}{result.stderr}"
        if not re.search(r"frame 0x0101\b", result.stdout):
            return f"did not print the device's answer:\n{result.stdout}"
        if f"from 127.0.0.1:{port}: Online check (0x0002), length 4, payload 7f 00 00 02" not in shown:
            return f"the device did not get the online check:\n{shown}"
        print(f"  {result.stdout.strip()}")
        return None
    return "the device could not bind a port"


def main(out_dir, readme, nodra, cc, cxx, include_dir, library, binding, pythonpath):
    out = Path(out_dir)
    out.mkdir(parents=True, exist_ok=True)
    text = Path(readme).read_text()
    section = re.search(r"^## A first host\n(.*?)(?=^## |\Z)", text, re.M | re.S)
    if not section:
        print(f"{readme}: no section 'A first host'")
        return 1
    offset = text.count("\n", 0, section.start(1))
    blocks = [(offset + section.group(1).count("\n", 0, match.start(2)) + 1, match.group(1),
               match.group(2))
              for match in re.finditer(r"^```(\w+)\n(.*?)^```$", section.group(1), re.M | re.S)
              if match.group(1) in LANGUAGES]
    environment = dict(os.environ, PYTHONPATH=pythonpath, NODRA_LIBRARY=library,
                       PYTHONDONTWRITEBYTECODE="1",
                       LD_LIBRARY_PATH=str(Path(library).parent))
    faults = [f"{Path(readme).name}: no {language} block in 'A first host'"
              for language in LANGUAGES if language not in {b[1] for b in blocks}]
    tools = (cc, cxx, include_dir, library, binding)
    for index, (line, language, code) in enumerate(blocks):
        fault = run_host(out, index, language, code, nodra, tools, environment)
        where = f"{Path(readme).name}:{line} ({language})"
        print(f"{where}: {'ok' if fault is None else fault}")
        if fault:
            faults.append(where)
    print(f"{len(blocks)} hosts: {len(faults)} faults")
    return 1 if faults else 0


if __name__ == "__main__":
    if len(sys.argv) != 10:
        sys.exit(__doc__)
    sys.exit(main(*sys.argv[1:]))
