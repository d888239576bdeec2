"""Every JSON event the tools emit is documented in their page, and the page documents no other.

    check_json_events.py PAGE SOURCE_DIR...

The events are read from the C++ sources under SOURCE_DIR: an event is the string given as the
last argument of json_event(), or of a function that passes a parameter of its own on as that
argument (such as a subcommand's helper that adds its own fields); where the argument is a
variable, the strings it was set to before the call. An argument the check cannot trace to a
string is a fault, so that a new way of naming events is noticed rather than passed over. The
page (scdoc) documents an event as a term of its JSON EVENTS section: a line of its own that
starts with *name*, several separated by commas.
"""

import re
import sys
from pathlib import Path

STRING = r'"(?:[^"\\\n]|\\.)*"'
EVENT_FUNCTION = "json_event"


def code_only(text):
    """Comments blanked to spaces (strings kept), so that positions stay as in the file."""
    def blank(match):
        token = match.group(0)
        return token if token.startswith('"') or token.startswith("'") else re.sub(r"\S", " ", token)
    return re.sub(rf"{STRING}|'(?:[^'\\\n]|\\.)*'|//[^\n]*|/\*.*?\*/", blank, text, flags=re.S)


def arguments(code, open_paren):
    """The top-level arguments of the call whose "(" is at open_paren, and the end of the call."""
    depth, start, parts, index = 0, open_paren + 1, [], open_paren
    while index < len(code):
        char = code[index]
        if char == '"':
            index = re.match(STRING, code[index:]).end() + index
            continue
        if char in "([{":
            depth += 1
        elif char in ")]}":
            depth -= 1
            if depth == 0:
                parts.append(code[start:index])
                return [part.strip() for part in parts], index
        elif char == "," and depth == 1:
            parts.append(code[start:index])
            start = index + 1
        index += 1
    return [], index


def calls(code, name):
    """(position, arguments) of every call of name() in code, declarations and definitions
    (a parameter list with types) left out."""
    for match in re.finditer(rf"(?<![\w.>:]){name}\s*\(", code):
        args, end = arguments(code, match.end() - 1)
        if args and re.match(r"\s*(const\s*)?(\{|;|override)", code[end + 1:end + 40]) and \
                all(re.search(r"\w\s*[*&]?\s+\w+$", arg) for arg in args if arg):
            continue  # a definition or declaration: every argument reads "type name"
        yield match.start(), args


def enclosing_parameter(code, position, identifier):
    """The function whose body holds position and that has identifier as a parameter, or None."""
    header = rf"(\w+)\s*\(([^()]*\b{re.escape(identifier)})\)\s*(?:const\s*)?(?:override\s*)?\{{"
    for match in re.finditer(header, code[:position]):
        depth = 0
        for index in range(match.end() - 1, len(code)):
            depth += {"{": 1, "}": -1}.get(code[index], 0)
            if depth == 0:
                break
        if index > position:
            return match.group(1)
    return None


def branches(expression):
    """The values an expression can take: both sides of a ?: (nested), or itself."""
    depth = 0
    for index, char in enumerate(expression):
        depth += {"(": 1, ")": -1}.get(char, 0)
        if char == "?" and depth == 0:
            rest = expression[index + 1:]
            inner = 0
            for split, other in enumerate(rest):
                inner += {"(": 1, ")": -1, "?": 1}.get(other, 0)
                if other == ":" and inner == 0 and rest[split + 1:split + 2] != ":" and \
                        rest[split - 1:split] != ":":
                    return branches(rest[:split]) + branches(rest[split + 1:])
                if other == ":" and inner > 0 and rest[split + 1:split + 2] != ":":
                    inner -= 1
    return [expression.strip()]


def events_of(files):
    """{event: [where]} and [faults]."""
    sources = {path: code_only(path.read_text()) for path in files}
    functions = {EVENT_FUNCTION}
    events, faults, seen = {}, [], set()
    changed = True
    while changed:  # wrappers of wrappers, until no new one turns up
        changed = False
        for path, code in sources.items():
            for function in sorted(functions):
                for position, args in calls(code, function):
                    if (path, position) in seen or not args:
                        continue
                    seen.add((path, position))
                    where = f"{path.name}:{code.count(chr(10), 0, position) + 1}"
                    for value in branches(args[-1]):
                        if re.fullmatch(STRING, value):
                            events.setdefault(value[1:-1], []).append(where)
                            continue
                        if not re.fullmatch(r"[A-Za-z_]\w*", value):
                            faults.append(f"{where}: cannot tell which event {function}() names "
                                          f"with '{value}'")
                            continue
                        wrapper = enclosing_parameter(code, position, value)
                        if wrapper:
                            if wrapper not in functions:
                                functions.add(wrapper)
                                changed = True
                            continue
                        assigned = list(re.finditer(rf"\b{re.escape(value)}\s*=\s*([^;]*);",
                                                    code[:position]))
                        traced = [v for v in branches(assigned[-1].group(1))
                                  if re.fullmatch(STRING, v)] if assigned else []
                        if not traced:
                            faults.append(f"{where}: cannot tell which event {function}() names "
                                          f"with '{value}'")
                        for literal in traced:
                            events.setdefault(literal[1:-1], []).append(where)
    return events, faults


def documented(page):
    text = Path(page).read_text()
    section = re.search(r"^# JSON EVENTS\n(.*?)(?=^# |\Z)", text, re.M | re.S)
    if not section:
        return None
    names = set()
    for line in section.group(1).splitlines():
        if re.match(r"\*[\w\\]+\*(, \*[\w\\]+\*)*\s*$", line):
            names |= {name.replace("\\_", "_") for name in re.findall(r"\*([\w\\]+)\*", line)}
    return names


def main(page, *source_dirs):
    files = sorted(path for folder in source_dirs for path in Path(folder).rglob("*")
                   if path.suffix in {".cpp", ".h"})
    events, faults = events_of(files)
    names = documented(page)
    if names is None:
        faults.append(f"{Path(page).name}: no section JSON EVENTS")
        names = set()
    for event in sorted(set(events) - names):
        faults.append(f"{Path(page).name}: the event '{event}' ({', '.join(events[event])}) "
                      f"is not in JSON EVENTS")
    for event in sorted(names - set(events)):
        faults.append(f"{Path(page).name}: JSON EVENTS documents '{event}', which no tool emits")
    if not events:
        faults.append(f"no {EVENT_FUNCTION}() call found in {', '.join(source_dirs)}")
    for fault in faults:
        print(fault)
    print(f"{len(events)} events in {len(files)} files: "
          f"{'ok' if not faults else f'{len(faults)} faults'}")
    return 1 if faults else 0


if __name__ == "__main__":
    if len(sys.argv) < 3:
        sys.exit(__doc__)
    sys.exit(main(*sys.argv[1:]))
