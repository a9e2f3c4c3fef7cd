#!/usr/bin/env python3
"""The house's layers, read from the sources' own includes: every folder of src/ is a layer,
each .hpp with its .cpp of the same name one room. An include may run sideways (within a
folder) or down, never up, and no rooms form a circle. And the design page, which walks a
reader through the house, names only files that exist. Prints each include or name that
breaks the rule and exits 1; with --draw, prints the rooms by layer and what each includes."""

import fnmatch
import pathlib
import re
import sys

# From the bottom up. The two programs stand side by side on the shared layers: neither may
# include the other's files.
SHARED = ["platform", "digest", "kernels", "engine", "format"]
PROGRAMS = ["sweep", "verify"]
VERIFY = ["base", "store", "repair", "tree", "report", "check", "program"]

INCLUDE = re.compile(r'^\s*#\s*include\s+"([^"]+)"', re.M)


def layer_of(path):
    """(program, rank) of a file relative to src/; rank orders layers within what a file may see."""
    parts = path.split("/")
    if parts[0] in SHARED:
        return None, SHARED.index(parts[0])
    if parts[0] == "verify":
        if len(parts) < 3 or parts[1] not in VERIFY:
            raise SystemExit(f"{path}: the checker's files live in one of {VERIFY}")
        return "verify", len(SHARED) + VERIFY.index(parts[1])
    if parts[0] == "sweep":
        return "sweep", len(SHARED)
    raise SystemExit(f"{path}: a folder that is no layer; add it to tests/layers.py")


def room_of(path):
    return path.rsplit(".", 1)[0]


def folder_of(path):
    return path.rsplit("/", 1)[0]


def stale_names(repo):
    """Files that docs/design.md names in backticks (a path, or a file's name alone where the
    text around it gives the folder) and the repository lacks."""
    files = [str(p.relative_to(repo)) for p in repo.rglob("*")
             if p.is_file() and not str(p.relative_to(repo)).startswith(("build/", ".git/"))]
    stale = []
    for name in sorted(set(re.findall(r"`([^`\s]+)`", (repo / "docs/design.md").read_text()))):
        name = name.rstrip(",.")
        if not (re.search(r"\w\.(cpp|hpp|py|sh|md)$", name) or name.startswith(("src/", "tests/"))):
            continue
        pattern = name.rstrip("/")
        if any(fnmatch.fnmatch(f, pattern) or fnmatch.fnmatch(f, pattern + "/*")
               or fnmatch.fnmatch(f, "*/" + pattern) for f in files):
            continue
        stale.append(f"docs/design.md names {name}, which is no file of the repository")
    return stale


def main():
    root = pathlib.Path(__file__).resolve().parent.parent / "src"
    files = sorted(str(p.relative_to(root)) for p in root.rglob("*") if p.suffix in (".hpp", ".cpp"))
    known = set(files)
    broken = []
    edges = {}
    for f in files:
        program, rank = layer_of(f)
        for inc in INCLUDE.findall((root / f).read_text()):
            if inc not in known:
                continue  # a system or generated header
            iprogram, irank = layer_of(inc)
            if iprogram is not None and iprogram != program:
                broken.append(f"{f} -> {inc}: one program includes the other's file")
            elif irank > rank:
                broken.append(f"{f} -> {inc}: runs up from {folder_of(f)} to {folder_of(inc)}")
            if room_of(inc) != room_of(f):
                edges.setdefault(room_of(f), set()).add(room_of(inc))

    # Circles among rooms, by a depth-first walk.
    state = {}
    stack = []

    def visit(room):
        state[room] = "open"
        stack.append(room)
        for nxt in sorted(edges.get(room, ())):
            if state.get(nxt) == "open":
                broken.append("circle: " + " -> ".join(stack[stack.index(nxt):] + [nxt]))
            elif nxt not in state:
                visit(nxt)
        stack.pop()
        state[room] = "done"

    for room in sorted({room_of(f) for f in files}):
        if room not in state:
            visit(room)

    if "--draw" in sys.argv:
        by_folder = {}
        for room in sorted({room_of(f) for f in files}):
            by_folder.setdefault(folder_of(room), []).append(room)
        for folder in sorted(by_folder, key=lambda d: -layer_of(d + "/x")[1]):
            print(folder + "/")
            for room in by_folder[folder]:
                below = ", ".join(sorted(edges.get(room, ())))
                print(f"  {room.rsplit('/', 1)[1]}" + (f" -> {below}" if below else ""))
    broken += stale_names(root.parent)
    for line in broken:
        print(line)
    return 1 if broken else 0


if __name__ == "__main__":
    sys.exit(main())
