"""The README's Python example, run as it stands there."""

import os
import re
import subprocess
import sys
from pathlib import Path

from conftest import Device

README = Path(__file__).resolve().parents[1] / "README.md"
PACKAGE_ROOT = Path(__file__).resolve().parents[1]


def python_example() -> str:
    section = re.search(r"^## Reference\n(.*?)(?=^## |\Z)", README.read_text(), re.M | re.S)
    assert section, "no Reference section in the README"
    block = re.search(r"^```python\n(.*?)^```$", section.group(1), re.M | re.S)
    assert block, "no python block in the README's Reference section"
    return block.group(1)


def test_the_readme_example_runs(tmp_path):
    script = tmp_path / "example.py"
    script.write_text(python_example())
    probe = Device("127.0.0.2", 0)  # a port the system has just handed out on 127.0.0.2
    port = probe.port
    probe.close()
    environ = dict(os.environ, PYTHONPATH=str(PACKAGE_ROOT))
    result = subprocess.run([sys.executable, str(script), str(port)], env=environ,
                            capture_output=True, text=True, timeout=60)
    assert result.returncode == 0, result.stderr
    lines = result.stdout.splitlines()
    assert lines[:2] == [f"frame 0x0101 0102 from ('127.0.0.2', {port})", "sent 3 frames"]
    assert re.fullmatch(r"refused: .+ \(NODRA_EADDRINUSE.*\)", lines[2]), lines[2]
