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


def test_the_variable_is_taken_when_nothing_is_bundled_and_a_missing_file_is_an_error(
        tmp_path, monkeypatch):
    named = tmp_path / "mine.so"
    named.touch()
    environ = {nodra.LIBRARY_VARIABLE: str(named)}
    assert nodra.locate(environ, tmp_path, lambda n: "libnodra.so.1") == str(named.resolve())
    monkeypatch.chdir(tmp_path)  # a bare name there is the file, not a system library's name
    assert nodra.locate({nodra.LIBRARY_VARIABLE: "mine.so"}, tmp_path) == str(named.resolve())
    missing = str(tmp_path / "gone.so")
    with pytest.raises(nodra.LibraryNotFoundError, match="gone.so"):
        nodra.locate({nodra.LIBRARY_VARIABLE: missing}, tmp_path, lambda name: "libnodra.so.1")


@pytest.mark.parametrize("platform, name", [("linux", "libnodra.so.1"), ("linux", "libnodra.so"),
                                            ("win32", "nodra.dll")])
def test_a_bundled_library_comes_before_the_variable_and_the_systems(tmp_path, platform, name):
    (tmp_path / name).touch()
    named = tmp_path / "other.so"
    named.touch()
    environ = {nodra.LIBRARY_VARIABLE: str(named)}
    found = nodra.locate(environ, tmp_path, lambda n: "libnodra.so.1", platform)
    assert found == str(tmp_path / name)


def test_then_the_systems_library_and_else_one_error_naming_every_place(tmp_path):
    assert nodra.locate({}, tmp_path, lambda name: "libnodra.so.1") == "libnodra.so.1"
    with pytest.raises(nodra.LibraryNotFoundError) as raised:
        nodra.locate({}, tmp_path, no_system_library, "linux")
    message = str(raised.value)
    for place in (nodra.LIBRARY_VARIABLE, str(tmp_path / "libnodra.so"), "find_library"):
        assert place in message


def test_a_wrong_variable_fails_the_first_session_unless_a_library_is_bundled():
    script = ("import nodra\n"
              "try:\n"
              "    nodra.Session('127.0.0.1', 1).close()\n"
              "except nodra.LibraryNotFoundError as error:\n"
              "    print(error)\n"
              "except nodra.NodraError:\n"
              "    pass  # the library loaded; port 1 may be refused\n"
              "else:\n"
              "    print(nodra.library_path())\n")
    environ = dict(os.environ, **{nodra.LIBRARY_VARIABLE: "/nonexistent/libnodra.so"})
    result = subprocess.run([sys.executable, "-c", script], cwd=PACKAGE_ROOT, env=environ,
                            capture_output=True, text=True, timeout=60, check=True)
    package = Path(nodra.__file__).resolve().parent
    bundled = [package / name for name in ("libnodra.so.1", "libnodra.so", "nodra.dll")
               if (package / name).is_file()]
    if bundled:  # an installed wheel: the variable is not even looked at
        assert result.stdout.strip() in ("", str(bundled[0]))
    else:  # the sources: the variable is the only way to the library, and a wrong one says so
        assert "/nonexistent/libnodra.so" in result.stdout


def test_the_loaded_library_is_the_c_interfaces_and_says_its_file():
    assert nodra.version().startswith("1.")
    loaded = Path(nodra.library_path())
    assert loaded.is_absolute() and loaded.is_file()
    expected = os.environ.get(nodra.LIBRARY_VARIABLE)
    if expected:  # the suite of the source tree, on the library of the build
        assert loaded == Path(expected).resolve()
    assert nodra.strerror(nodra.ErrorCode.EADDRINUSE) != nodra.strerror(nodra.ErrorCode.EINVAL)


def test_the_accelerator_loads_where_it_is_expected_and_stays_off_when_asked():
    from nodra import _frames
    if os.environ.get(_frames.PURE_VARIABLE) == "1":
        assert not _frames.accelerated()
    elif os.environ.get("NODRA_EXPECT_ACCELERATOR") == "1":  # a build tree that made it
        assert _frames.accelerated()
    else:
        pytest.skip("no accelerator expected here")
