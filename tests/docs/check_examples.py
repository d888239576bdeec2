"""Compiles and links every C and C++ example of the README and the reference pages, as shown.

    check_examples.py OUT_DIR CC CXX INCLUDE_DIR LIBRARY FILE...

The examples are the ```c and ```cpp blocks of a Markdown FILE and the code blocks in the EXAMPLE
section of a reference page (<name>.<section>.scd), as the page shows them rendered (scdoc, groff). A block is a whole program unless the line
right before it marks it as a fragment, <!-- fragment: WRAPPER ... --> in Markdown and
"; fragment: WRAPPER" in a page: then WRAPPER (relative to the repository) is compiled instead,
with the block as EXAMPLE_BLOCK for it to #include. A page's block is C++ when it includes
<nodra/nodra_interface.h> or its wrapper is a .cpp file. Warnings are errors; nothing is run.
"""

import re
import subprocess
import sys
from pathlib import Path

from rendered_pages import rendered_blocks, scdoc, source_blocks

REPOSITORY = Path(__file__).resolve().parents[2]
FLAGS = {"c": ["-std=c99"], "cpp": ["-std=c++11"]}
WARNINGS = ["-Wall", "-Wextra", "-Werror"]


def markdown_examples(text):
    """(line, language, wrapper or None, code) of every C and C++ block."""
    pattern = r"(?:^<!-- fragment: (\S+)[^\n]*-->\n)?^```(c|cpp)\n(.*?)^```$"
    for match in re.finditer(pattern, text, re.M | re.S):
        yield text.count("\n", 0, match.start(2)) + 1, match.group(2), match.group(1), match.group(3)


def page_examples(path):
    """The same for the code blocks of a page's EXAMPLE section, taken from the page as it is
    rendered, so that what compiles is what a reader sees."""
    text = path.read_text()
    section = re.search(r"^# EXAMPLE\n(.*?)(?=^# |\Z)", text, re.M | re.S)
    if not section:
        return
    offset = text.count("\n", 0, section.start(1))
    body = section.group(1)
    # Every block of the page in order, as shown; those of EXAMPLE are the ones after the
    # blocks that come before the section.
    shown = rendered_blocks(scdoc(path))
    first = len(list(source_blocks(text[:section.start(1)])))
    blocks = re.finditer(r"(?:^; fragment: (\S+)[^\n]*\n)?^```\n(.*?)^```$", body, re.M | re.S)
    for index, match in enumerate(blocks, start=first):
        wrapper = match.group(1)
        code = shown[index] if index < len(shown) else ""
        cpp = "nodra_interface.h" in code or (wrapper or "").endswith(".cpp")
        line = offset + body.count("\n", 0, match.start(2)) + 1
        yield line, "cpp" if cpp else "c", wrapper, code


def examples(path):
    return page_examples(path) if path.suffix == ".scd" else markdown_examples(path.read_text())


def compile_example(out, path, line, language, wrapper, code, tools):
    cc, cxx, include_dir, library = tools
    block = out / f"{path.name.replace('.', '_')}_line{line}.{language}"
    block.write_text(code)
    source, defines = block, []
    if wrapper:
        source, defines = REPOSITORY / wrapper, [f'-DEXAMPLE_BLOCK="{block}"']
    command = [cc if language == "c" else cxx, *FLAGS[language], *WARNINGS, f"-I{include_dir}",
               *defines, str(source), library, "-o", str(block.with_suffix(".out"))]
    result = subprocess.run(command, capture_output=True, text=True, timeout=120)
    what = f"{path.name}:{line} ({language}{', in ' + wrapper if wrapper else ''})"
    if result.returncode != 0:
        print(f"{what}: does not compile\n{' '.join(command)}\n{result.stderr}")
        return False
    print(f"{what}: ok")
    return True


def main(out_dir, cc, cxx, include_dir, library, *files):
    out = Path(out_dir)
    out.mkdir(parents=True, exist_ok=True)
    tools = (cc, cxx, include_dir, library)
    count = failures = 0
    for path in map(Path, files):
        found = list(examples(path))
        if not found:
            print(f"{path}: no C or C++ example")
            failures += 1
        for example in found:
            count += 1
            failures += not compile_example(out, path, *example, tools)
    print(f"{count} examples in {len(files)} files, {failures} faults")
    return 1 if failures else 0


if __name__ == "__main__":
    if len(sys.argv) < 7:
        sys.exit(__doc__)
    sys.exit(main(*sys.argv[1:]))
