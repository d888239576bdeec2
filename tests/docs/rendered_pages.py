"""Pages in scdoc's markup as a reader sees them: rendered by scdoc, then by groff as man shows
them. Shared by the checks of the pages' rendering and of their examples.
"""

import os
import re
import subprocess
from pathlib import Path

BEGIN, END = "@@nodra-block-begin@@", "@@nodra-block-end@@"
# As man shows a page in a UTF-8 terminal, on lines long enough that nothing wraps.
GROFF = ["groff", "-man", "-Tutf8", "-rLL=250n", "-P-cbou"]


def scdoc(source):
    """The page's roff, as scdoc writes it; raises with scdoc's message when it cannot."""
    try:
        result = subprocess.run(["scdoc"], input=source.read_text(), capture_output=True,
                                text=True, timeout=60)
    except FileNotFoundError:
        raise SystemExit("scdoc not found; install it: apt-get install scdoc") from None
    if result.returncode != 0:
        raise ValueError(f"scdoc cannot render it: {result.stderr.strip()}")
    return result.stdout


def groff(roff, *flags):
    return subprocess.run([*GROFF, *flags], input=roff, capture_output=True, text=True,
                          timeout=60, env=dict(os.environ, LC_ALL="C.UTF-8"))


def source_blocks(text):
    """(line, code) of every ``` block of the page's source, in order."""
    for match in re.finditer(r"^[ \t]*```[ \t]*\n(.*?)^[ \t]*```[ \t]*$", text, re.M | re.S):
        yield text.count("\n", 0, match.start(1)) + 1, match.group(1)


def meant(code):
    """What the source's author means a block to show: each \\\\ is one backslash, and any other
    backslash is meant as itself (scdoc would take it as an escape and drop it)."""
    return code.replace("\\\\", "\\")


def rendered_blocks(roff):
    """The text of every literal block of a page's roff, as groff shows it: the lines scdoc puts
    between .nf and .fi, with markers around them so that they can be found in the output."""
    marked = re.sub(r"^\.nf\n", f".nf\n{BEGIN}\n", roff, flags=re.M)
    marked = re.sub(r"^\.fi\n", f"{END}\n.fi\n", marked, flags=re.M)
    shown = groff(marked).stdout
    blocks = re.findall(rf"^\s*{BEGIN}\n(.*?)^\s*{END}$", shown, re.M | re.S)
    return [dedented(block) for block in blocks]


def dedented(block):
    lines = block.splitlines()
    indent = min((len(line) - len(line.lstrip()) for line in lines if line.strip()), default=0)
    return "".join(line[indent:] + "\n" for line in lines)


def words(line):
    """A line compared without its spacing: groff turns tabs into spaces and indents."""
    return " ".join(line.split())


def pages(folders):
    """Every page source (<name>.<section>.scd) under the folders, in order."""
    found = set()
    for folder in folders:
        found |= {path for path in Path(folder).rglob("*.scd")
                  if re.fullmatch(r".+\.[1-9]\.scd", path.name)}
    return sorted(found)
