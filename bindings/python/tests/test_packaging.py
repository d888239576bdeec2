"""The package builds as a wheel with setuptools, typed."""

import shutil
import subprocess
import sys
import zipfile
from pathlib import Path

PACKAGE_ROOT = Path(__file__).resolve().parents[1]


def test_the_wheel_holds_the_package_and_its_type_marker(tmp_path):
    source = tmp_path / "source"  # a copy: building writes build/ and egg-info beside the sources
    shutil.copytree(PACKAGE_ROOT, source, ignore=shutil.ignore_patterns("__pycache__", "tests",
                                                                       "bench"))
    build = ("import sys; from setuptools import build_meta; "
             "print(build_meta.build_wheel(sys.argv[1]))")
    result = subprocess.run([sys.executable, "-c", build, str(tmp_path)], cwd=source,
                            capture_output=True, text=True, timeout=120)
    assert result.returncode == 0, result.stderr
    wheel = tmp_path / result.stdout.split()[-1]
    assert wheel.name.startswith("nodra-1.3.0-py3-none-any")
    names = set(zipfile.ZipFile(wheel).namelist())
    assert {"nodra/__init__.py", "nodra/_library.py", "nodra/error.py", "nodra/_frames.py",
            "nodra/_handle.py", "nodra/_session.py", "nodra/_waiting.py", "nodra/asyncio.py",
            "nodra/py.typed"} <= names
