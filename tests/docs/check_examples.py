"""Compiles and links every C and C++ example of a Markdown file, as it stands there.

    check_examples.py MARKDOWN OUT_DIR CC CXX INCLUDE_DIR LIBRARY

A ```c or ```cpp block is a whole program unless an HTML comment right before it says
<!-- fragment: WRAPPER ... -->: then WRAPPER (relative to the repository) is compiled instead,
with the block as README_BLOCK for it to #include. Warnings are errors. Nothing is run.
"""

import re
import subprocess
import sys
from pathlib import Path

REPOSITORY = Path(__file__).resolve().parents[2]
FLAGS = {"c": ["-std=c99"], "cpp": ["-std=c++11"]}
WARNINGS = ["-Wall", "-Wextra", "-Werror"]


def examples(markdown):
    """(line, language, wrapper or None, code) of every C and C++ block."""
    pattern = r"(?:^<!-- fragment: (\S+)[^\n]*-->\n)?^```(c|cpp)\n(.*?)^```$"
    for match in re.finditer(pattern, markdown, re.M | re.S):
        line = markdown.count("\n", 0, match.start(2)) + 1
        yield line, match.group(2), match.group(1), match.group(3)


def main(markdown_path, out_dir, cc, cxx, include_dir, library):
    markdown_path, out = Path(markdown_path), Path(out_dir)
    out.mkdir(parents=True, exist_ok=True)
    failures = 0
    count = 0
    for line, language, wrapper, code in examples(markdown_path.read_text()):
        count += 1
        block = out / f"{markdown_path.stem}_line{line}.{language}"
        block.write_text(code)
        source = block
        defines = []
        if wrapper:
            source = REPOSITORY / wrapper
            defines = [f'-DREADME_BLOCK="{block}"']
        compiler = cc if language == "c" else cxx
        command = [compiler, *FLAGS[language], *WARNINGS, f"-I{include_dir}", *defines,
                   str(source), library, "-o", str(block.with_suffix(".out"))]
        result = subprocess.run(command, capture_output=True, text=True, timeout=120)
        what = f"{markdown_path.name}:{line} ({language}{', in ' + wrapper if wrapper else ''})"
        if result.returncode != 0:
            failures += 1
            print(f"{what}: does not compile\n{' '.join(command)}\n{result.stderr}")
        else:
            print(f"{what}: ok")
    if count == 0:
        print(f"no C or C++ examples in {markdown_path}")
        return 1
    print(f"{count} examples, {failures} failed")
    return 1 if failures else 0


if __name__ == "__main__":
    if len(sys.argv) != 7:
        sys.exit(__doc__)
    sys.exit(main(*sys.argv[1:]))
