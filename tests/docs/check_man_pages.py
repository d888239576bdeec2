"""Checks the reference pages in scdoc's markup against the public headers.

    check_man_pages.py PAGE_DIR C_HEADER CLASS_HEADER

Every function the C header exports (NODRA_API) has a page <name>.3.scd whose SYNOPSIS declares
it as the header does, whitespace aside; the class page's SYNOPSIS declares every public member
of CNodraInterface; nothing a SYNOPSIS declares is missing from the headers, so a changed
signature fails here until its page follows. Each page has the sections of a reference page,
names itself in NAME, and refers only to pages that exist.
"""

import re
import sys
from pathlib import Path

SECTIONS = ["NAME", "SYNOPSIS", "DESCRIPTION", "RETURN VALUE", "ERRORS", "THREADS", "EXAMPLE",
            "SEE ALSO"]


def code_only(text):
    """Drops comments and preprocessor lines."""
    text = re.sub(r"/\*.*?\*/", " ", text, flags=re.S)
    text = re.sub(r"//[^\n]*", " ", text)
    return "\n".join(line for line in text.splitlines() if not line.lstrip().startswith("#"))


def normalised(text):
    text = re.sub(r"\s+", " ", text).strip()
    return re.sub(r"\s*([(),])\s*", lambda m: m.group(1) + (" " if m.group(1) == "," else ""), text)


def statements(code):
    """The declarations in C or C++ code, each normalised, without NODRA_API and access labels."""
    code = re.sub(r"\bNODRA_API\s+", "", code_only(code))
    code = re.sub(r"\b(public|private|protected)\s*:", ";", code)
    return [normalised(part) for part in re.split(r"[;{}]", code) if part.strip()]


def exported_functions(header):
    """name -> declaration of every NODRA_API function."""
    code = code_only(header)
    declarations = re.findall(r"\bNODRA_API\s+([^;{}]*\))\s*;", code)
    return {re.search(r"(\w+)\s*\(", d).group(1): normalised(d) for d in declarations}


def public_members(class_header):
    body = re.search(r"class\s+NODRA_API\s+CNodraInterface\s*\{(.*?)\};", class_header, re.S)
    public = re.search(r"public:(.*?)(?:private:|$)", code_only(body.group(1)), re.S)
    return statements(public.group(1))


def sections(page):
    """[(title, text)] of a page's top-level sections, in order."""
    parts = re.split(r"^# (.+)$", page, flags=re.M)
    return list(zip(parts[1::2], parts[2::2]))


def synopsis_code(text):
    return "\n".join(re.findall(r"^```\n(.*?)^```$", text, re.M | re.S))


def check_page(path, page_names, header_statements):
    faults = []
    page = path.read_text()
    name, section = path.name[:-len(".scd")].rsplit(".", 1)
    if not page.startswith(f"{name}({section})"):
        faults.append(f"{path.name}: the title line does not start with {name}({section})")
    found = sections(page)
    titles = [title for title, _ in found]
    if titles != SECTIONS:
        faults.append(f"{path.name}: sections {titles}, expected {SECTIONS}")
    texts = dict(found)
    if not re.match(rf"\s*{re.escape(name)}(, \w+)* - \S", texts.get("NAME", "")):
        faults.append(f"{path.name}: NAME does not start with '{name} - '")
    for declared in statements(synopsis_code(texts.get("SYNOPSIS", ""))):
        if declared not in header_statements:
            faults.append(f"{path.name}: SYNOPSIS declares what no header does: {declared}")
    for referred in set(re.findall(r"\*(\w+)\*\(3\)", page)) - page_names:
        faults.append(f"{path.name}: refers to {referred}(3), which has no page")
    return faults


def main(page_dir, c_header, class_header):
    c_text, class_text = Path(c_header).read_text(), Path(class_header).read_text()
    pages = {path.name[:-len(".3.scd")]: path for path in Path(page_dir).glob("*.3.scd")}
    header_statements = set(statements(c_text)) | set(statements(class_text))
    faults = []
    for path in sorted(pages.values()):
        faults += check_page(path, set(pages), header_statements)

    functions = exported_functions(c_text)
    for name, declaration in sorted(functions.items()):
        if name not in pages:
            faults.append(f"{name}: exported by {Path(c_header).name} but has no page {name}.3.scd")
            continue
        synopsis = dict(sections(pages[name].read_text())).get("SYNOPSIS", "")
        if declaration not in statements(synopsis_code(synopsis)):
            faults.append(f"{name}.3.scd: SYNOPSIS lacks the header's declaration: {declaration}")
    for stale in sorted(set(pages) - set(functions) - {"nodra", "CNodraInterface"}):
        faults.append(f"{stale}.3.scd: a page for {stale}, which the header does not export")

    if "CNodraInterface" not in pages:
        faults.append("CNodraInterface: no page CNodraInterface.3.scd")
    else:
        synopsis = dict(sections(pages["CNodraInterface"].read_text())).get("SYNOPSIS", "")
        declared = statements(synopsis_code(synopsis))
        for member in public_members(class_text):
            if member not in declared:
                faults.append(f"CNodraInterface.3.scd: SYNOPSIS lacks the member {member}")

    for fault in faults:
        print(fault)
    print(f"{len(pages)} pages, {len(functions)} exported functions: "
          f"{'ok' if not faults else f'{len(faults)} faults'}")
    return 1 if faults else 0


if __name__ == "__main__":
    if len(sys.argv) != 4:
        sys.exit(__doc__)
    sys.exit(main(*sys.argv[1:]))
