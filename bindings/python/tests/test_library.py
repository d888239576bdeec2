"""Where the package looks for libnodra, and what it says when it finds none."""

import os
import subprocess
import sys
from pathlib import Path

import pytest

import nodra

PACKAGE_ROOT = Path(__file__).resolve().parent.parent


def no_system_library(name):
    return None


def test_the_variable_wins_and_a_missing_file_there_is_an_error(tmp_path, monkeypatch):
    named = tmp_path / "mine.so"
    named.touch()
    (tmp_path / "libnodra.so").touch()  # also beside the package: not taken
    environ = {nodra.LIBRARY_VARIABLE: str(named)}
    assert nodra.locate(environ, tmp_path, no_system_library) == str(named.resolve())
    monkeypatch.chdir(tmp_path)  # a bare name there is the file, not a system library's name
    assert nodra.locate({nodra.LIBRARY_VARIABLE: "mine.so"}, tmp_path) == str(named.resolve())
    missing = str(tmp_path / "gone.so")
    with pytest.raises(nodra.LibraryNotFoundError, match="gone.so"):
        nodra.locate({nodra.LIBRARY_VARIABLE: missing}, tmp_path, lambda name: "libnodra.so.1")


@pytest.mark.parametrize("platform, name", [("linux", "libnodra.so.1"), ("linux", "libnodra.so"),
                                            ("win32", "nodra.dll")])
def test_a_library_beside_the_package_comes_before_the_systems(tmp_path, platform, name):
    (tmp_path / name).touch()
    assert nodra.locate({}, tmp_path, lambda n: "libnodra.so.1", platform) == str(tmp_path / name)


def test_then_the_systems_library_and_else_one_error_naming_every_place(tmp_path):
    assert nodra.locate({}, tmp_path, lambda name: "libnodra.so.1") == "libnodra.so.1"
    with pytest.raises(nodra.LibraryNotFoundError) as raised:
        nodra.locate({}, tmp_path, no_system_library, "linux")
    message = str(raised.value)
    for place in (nodra.LIBRARY_VARIABLE, str(tmp_path / "libnodra.so"), "find_library"):
        assert place in message


def test_a_wrong_variable_fails_the_first_session_with_that_error():
    script = ("import nodra\n"
              "try:\n"
              "    nodra.Session('127.0.0.1', 1)\n"
              "except nodra.LibraryNotFoundError as error:\n"
              "    print(error)\n")
    environ = dict(os.environ, **{nodra.LIBRARY_VARIABLE: "/nonexistent/libnodra.so"})
    result = subprocess.run([sys.executable, "-c", script], cwd=PACKAGE_ROOT, env=environ,
                            capture_output=True, text=True, timeout=60, check=True)
    assert "/nonexistent/libnodra.so" in result.stdout


def test_the_loaded_library_is_the_c_interfaces():
    assert nodra.version().startswith("1.")
    assert nodra.strerror(nodra.ErrorCode.EADDRINUSE) != nodra.strerror(nodra.ErrorCode.EINVAL)
