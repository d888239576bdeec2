"""Makes a folder that holds pytest and what it needs, linked from this interpreter's packages, and
nothing else: on PYTHONPATH it gives a venv without system site packages the test runner alone.

    python3 pytest_only.py FOLDER
"""

import sys
from importlib import metadata
from pathlib import Path

from packaging.requirements import Requirement


def needed(name: str, seen: set) -> None:
    key = name.lower().replace("_", "-")
    if key in seen:
        return
    seen.add(key)
    for line in metadata.requires(name) or []:
        requirement = Requirement(line)
        if requirement.marker is None or requirement.marker.evaluate({"extra": ""}):
            needed(requirement.name, seen)


def top_level(distribution: metadata.Distribution) -> set:
    listed = distribution.read_text("top_level.txt")
    if listed:
        return set(listed.split())
    return {Path(str(file)).parts[0].split(".")[0] for file in distribution.files or []
            if not str(file).startswith(("..", "/")) and ".dist-info" not in str(file)}


def main() -> None:
    folder = Path(sys.argv[1])
    folder.mkdir(parents=True, exist_ok=True)
    names: set = set()
    needed("pytest", names)
    for name in sorted(names):
        distribution = metadata.distribution(name)
        site = Path(distribution.locate_file(""))
        links = {Path(distribution._path).name}  # its metadata, for pluggy's entry points
        for module in top_level(distribution):
            links |= {entry.name for entry in (site / module, site / f"{module}.py")
                      if entry.exists()}
        for link in links:
            target = folder / link
            if not target.exists():
                target.symlink_to(site / link)
        print(f"{distribution.metadata['Name']} {distribution.version}: {' '.join(sorted(links))}")


if __name__ == "__main__":
    main()
