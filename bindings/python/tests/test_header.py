"""The package's declarations against the C header they mirror."""

import dataclasses
import re
from pathlib import Path

import nodra
from nodra import _library

HEADER = (Path(__file__).resolve().parents[3] / "include" / "nodra" / "nodra.h").read_text()


def struct_fields(name):
    body = re.search(r"typedef struct %s \{(.*?)\} %s;" % (name, name), HEADER, re.S)
    assert body, f"no struct {name} in nodra.h"
    return re.findall(r"^\s*[\w ]+?\s\*?(\w+);", body.group(1), re.M)


def header_list(macro):
    """The first arguments of the X(...) entries of the header's list `macro`."""
    body = re.search(r"#define %s\(X\)(.*?)\n\n" % macro, HEADER, re.S)
    assert body, f"no {macro} in nodra.h"
    return re.findall(r"X\((\w+), \"", body.group(1))


def test_stats_and_frames_have_the_fields_of_the_header_in_its_order():
    counters = header_list("NODRA_COUNTER_LIST")
    assert counters and [field.name for field in dataclasses.fields(nodra.Stats)] == counters
    assert [name for name, _ in _library.NativeFrame._fields_] == struct_fields("nodra_frame")


def test_error_codes_are_the_headers_in_its_order():
    defined = [(name, int(value)) for name, value in
               re.findall(r"#define NODRA_(E\w+) \((-\d+)\)", HEADER)]
    assert defined and [(code.name, code.value) for code in nodra.ErrorCode] == defined
    assert [name for name, _ in defined] == header_list("NODRA_ERROR_LIST")


def test_every_function_of_the_header_is_declared():
    functions = set(re.findall(r"NODRA_API [^;(]*?\b(nodra_\w+)\(", HEADER))
    assert functions and functions == set(_library._PROTOTYPES)
