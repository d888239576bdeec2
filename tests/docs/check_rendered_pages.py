"""Renders every page and checks it as a reader gets it.

    check_rendered_pages.py FOLDER...

Every page source (<name>.<section>.scd) under the folders is rendered with scdoc and shown by
groff and man as man shows it: neither may warn, the page must show a SYNOPSIS, and every literal
block (the ``` blocks: synopses, examples) must show exactly what its source means, spacing
aside. A backslash in a block that is not written \\\\ is taken by scdoc as an escape and lost
(printf("%u bytes\\n") shows as "%u bytesn"); the check names each such line.
"""

import os
import subprocess
import sys
import tempfile
from pathlib import Path

from rendered_pages import groff, meant, pages, rendered_blocks, scdoc, source_blocks, words


def man_warnings(roff):
    with tempfile.TemporaryDirectory() as folder:
        page = Path(folder) / "page.1"
        page.write_text(roff)
        result = subprocess.run(["man", "-l", "--warnings", str(page)], capture_output=True,
                                text=True, timeout=60,
                                env=dict(os.environ, MANWIDTH="80", LC_ALL="C.UTF-8"))
    return result.stderr.strip(), result.stdout


def check_page(path):
    try:
        roff = scdoc(path)
    except ValueError as error:
        return [f"{path.name}: {error}"]
    faults = []
    warnings = groff(roff, "-ww", "-z").stderr.strip()
    if warnings:
        faults.append(f"{path.name}: groff: {warnings}")
    warnings, shown = man_warnings(roff)
    if warnings:
        faults.append(f"{path.name}: man: {warnings}")
    if "\nSYNOPSIS\n" not in shown:
        faults.append(f"{path.name}: man shows no SYNOPSIS")

    sources = list(source_blocks(path.read_text()))
    shown_blocks = rendered_blocks(roff)
    if len(sources) != len(shown_blocks):
        return faults + [f"{path.name}: {len(sources)} blocks in the source, "
                         f"{len(shown_blocks)} on the rendered page"]
    for (line, code), shown_code in zip(sources, shown_blocks):
        wanted, got = meant(code).splitlines(), shown_code.splitlines()
        for offset, (want, have) in enumerate(zip(wanted, got)):
            if words(want) != words(have):
                faults.append(f"{path.name}:{line + offset}: shows '{have.strip()}' where its "
                              f"source means '{want.strip()}' (a backslash in a block is "
                              f"written \\\\)")
        if len(wanted) != len(got):
            faults.append(f"{path.name}:{line}: the block shows {len(got)} lines, its source "
                          f"has {len(wanted)}")
    return faults


def main(*folders):
    found = pages(folders)
    faults = []
    for path in found:
        faults += check_page(path)
    if not found:
        faults.append(f"no pages in {', '.join(folders)}")
    for fault in faults:
        print(fault)
    print(f"{len(found)} pages: {len(faults)} faults")
    return 1 if faults else 0


if __name__ == "__main__":
    if len(sys.argv) < 2:
        sys.exit(__doc__)
    for tool in ("scdoc", "groff", "man"):
        if subprocess.run(["sh", "-c", f"command -v {tool}"], capture_output=True).returncode:
            sys.exit(f"{tool} not found; install it: apt-get install scdoc groff-base man-db")
    sys.exit(main(*sys.argv[1:]))
