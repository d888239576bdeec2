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


def test_stats_and_frames_have_the_fields_of_the_header_in_its_order():
    assert [field.name for field in dataclasses.fields(nodra.Stats)] == struct_fields("nodra_stats")
    assert [name for name, _ in _library.NativeFrame._fields_] == struct_fields("nodra_frame")


def test_error_codes_are_the_headers_in_its_order():
    defined = [(name, int(value)) for name, value in
               re.findall(r"#define NODRA_(E\w+) \((-\d+)\)", HEADER)]
    assert defined and [(code.name, code.value) for code in nodra.ErrorCode] == defined


def test_every_function_of_the_header_is_declared():
    functions = set(re.findall(r"NODRA_API [^;(]*?\b(nodra_\w+)\(", HEADER))
    assert functions and functions == set(_library._PROTOTYPES)
