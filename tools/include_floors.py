#!/usr/bin/env python3
"""Prints the include arrows between the folders of src/ and fails when one runs up or sideways.

The folders of src/ stand on floors. A file may include its own folder and any folder on a lower
floor; an include of a folder on the same or a higher floor, or of a folder the table below does
not place, is an error. Usage: tools/include_floors.py [src] [--quiet]
"""
import collections
import pathlib
import re
import sys

# Lowest floor first. Folders on one floor know nothing of each other.
FLOORS = [
    ["core"],
    ["platform"],
    ["app"],
    ["gateway_protocol", "host"],
    ["gateway_client"],
    ["gateway_config"],
    ["gateway_process", "agent_settings", "remote_bridge"],
    ["channels", "worker_bridge"],
    ["shell"],
    ["main.cpp"],  # the program's entry, beside the folders
]

INCLUDE = re.compile(r'^[ \t]*#[ \t]*include[ \t]+"([A-Za-z0-9_]+)/', re.M)
SOURCES = (".cpp", ".hpp", ".h", ".ipp")


def floor_of():
    table = {}
    for level, folders in enumerate(FLOORS):
        for folder in folders:
            table[folder] = level
    return table


def arrows(src):
    """{(from, to): [file:line, ...]} for every include of another folder."""
    found = collections.defaultdict(list)
    for path in sorted(src.rglob("*")):
        if not path.is_file() or path.suffix not in SOURCES:
            continue
        rel = path.relative_to(src)
        origin = rel.parts[0] if len(rel.parts) > 1 else rel.name
        text = path.read_text(encoding="utf-8", errors="replace")
        for m in INCLUDE.finditer(text):
            target = m.group(1)
            if target == origin:
                continue
            line = text.count("\n", 0, m.start()) + 1
            found[(origin, target)].append(f"{src.name}/{rel}:{line}")
    return found


def main(argv):
    quiet = "--quiet" in argv
    args = [a for a in argv if not a.startswith("--")]
    src = pathlib.Path(args[0] if args else pathlib.Path(__file__).resolve().parent.parent / "src")
    floors = floor_of()
    found = arrows(src)
    bad = 0
    for (origin, target), places in sorted(found.items(), key=lambda kv: (floors.get(kv[0][0], -1), kv[0])):
        problem = None
        if origin not in floors:
            problem = f"{origin} stands on no floor (add it to FLOORS in {pathlib.Path(__file__).name})"
        elif target not in floors:
            problem = f"{target} stands on no floor (add it to FLOORS in {pathlib.Path(__file__).name})"
        elif floors[target] > floors[origin]:
            problem = "runs up"
        elif floors[target] == floors[origin]:
            problem = "runs sideways"
        if problem:
            bad += 1
            print(f"{origin} -> {target} ({len(places)}): {problem}")
            for place in places:
                print(f"    {place}")
        elif not quiet:
            print(f"{origin} -> {target} ({len(places)})")
    print(f"{len(found)} arrows between folders, {bad} running up or sideways")
    return 1 if bad else 0


if __name__ == "__main__":
    sys.exit(main(sys.argv[1:]))
