#!/usr/bin/env python3
"""Fails when a file includes a header of a src/ library that its target does not link.

Every library publishes src/ as the include root, so the compiler cannot tell a header of a linked
library from one of a library that merely happens to be built too; this check can. The link graph
comes from CMake (--graphviz over a configured tree), the targets' files from the CMakeLists that
name them, and the includes from the files themselves.

  check_includes.py DOT   DOT: the graphviz file CMake wrote for this tree

A header belongs to the target that compiles the .cpp beside it, or else to the targets of its
folder (the nearest one that defines any). A file may include a header of its own target or of a
target it links, directly or through the public links of what it links.
"""
import re
import sys
from collections import defaultdict
from pathlib import Path

ROOT = Path(__file__).resolve().parent.parent
SCANNED = ("src", "tests", "bench")
INCLUDE = re.compile(r'^\s*#\s*include\s+"([^"]+)"', re.M)
TARGET_CALL = re.compile(r"\b(add_library|add_executable|oru_test)\s*\(([^)]*)\)", re.S)
KEYWORDS = {"STATIC", "SHARED", "OBJECT", "INTERFACE", "MODULE", "EXCLUDE_FROM_ALL", "WIN32"}


def read_graph(dot):
    """Target name -> (every direct link, the public and interface ones)."""
    names, direct, public = {}, defaultdict(set), defaultdict(set)
    for line in Path(dot).read_text().splitlines():
        m = re.match(r'\s*"(node\d+)" \[ label = "([^"]+)"', line)
        if m:
            names[m.group(1)] = m.group(2)
            continue
        m = re.match(r'\s*"(node\d+)" -> "(node\d+)"(.*)', line)
        if m:
            a, b = names[m.group(1)], names[m.group(2)]
            direct[a].add(b)
            if "dotted" not in m.group(3):  # dotted: a private link
                public[a].add(b)
    return set(names.values()), direct, public


def usable(target, direct, public, memo={}):
    """What `target` may include: itself, its links and their public links, transitively."""
    if target not in memo:
        seen, todo = {target}, list(direct.get(target, ()))
        while todo:
            t = todo.pop()
            if t not in seen:
                seen.add(t)
                todo.extend(public.get(t, ()))
        memo[target] = seen
    return memo[target]


def target_files():
    """File (relative to the root) -> the targets that compile it; folder -> its targets."""
    by_file, by_folder = defaultdict(set), defaultdict(set)
    for top in SCANNED:
        for cmake in (ROOT / top).rglob("CMakeLists.txt"):
            if "node_modules" in cmake.parts:
                continue
            folder = cmake.parent
            text = re.sub(r"#.*", "", cmake.read_text())
            for kind, body in TARGET_CALL.findall(text):
                words = body.split()
                if not words or words[0].startswith("$"):
                    continue
                name = words[0]
                by_folder[folder.relative_to(ROOT)].add(name)
                args = words[1:]
                if kind == "oru_test":
                    args = args[args.index("SOURCES") + 1:] if "SOURCES" in args else []
                    stop = next((i for i, w in enumerate(args) if w in ("LIBS", "ENV", "TIMEOUT", "LABEL")),
                                len(args))
                    args = args[:stop]
                for w in args:
                    if w in KEYWORDS:
                        continue
                    w = w.replace("${CMAKE_SOURCE_DIR}", str(ROOT))
                    w = w.replace("${CMAKE_CURRENT_SOURCE_DIR}", str(folder))
                    if "$" in w:
                        continue  # generated or held in a variable: not a file of the tree
                    path = (folder / w).resolve()
                    if path.is_file():
                        by_file[path.relative_to(ROOT)].add(name)
    return by_file, by_folder


def owners(path, by_file, by_folder):
    path = Path(path)
    for ext in (".cpp", ".cc"):
        sibling = path.with_suffix(ext)
        if by_file.get(sibling):
            return by_file[sibling]
    if by_file.get(path):
        return by_file[path]
    for folder in path.parents:
        if by_folder.get(folder):
            return by_folder[folder]
    return set()


def resolve(include):
    """The src/ file an include names, or None (a test's own header, a system header)."""
    for candidate in (Path("src") / include, Path("src") / (include + ".in")):
        if (ROOT / candidate).is_file():
            return candidate
    return None


def main():
    if len(sys.argv) != 2:
        sys.exit(__doc__)
    configured, direct, public = read_graph(sys.argv[1])
    by_file, by_folder = target_files()
    faults = []
    for top in SCANNED:
        for path in sorted((ROOT / top).rglob("*")):
            if path.suffix not in (".cpp", ".hpp", ".h", ".cc") or "node_modules" in path.parts:
                continue
            rel = path.relative_to(ROOT)
            mine = {t for t in owners(rel, by_file, by_folder) if t in configured}
            if not mine:
                continue  # built by no configured target (a fuzz target without clang)
            text = path.read_text(errors="replace")
            for m in INCLUDE.finditer(text):
                header = resolve(m.group(1))
                if header is None:
                    continue
                theirs = owners(header, by_file, by_folder)
                if not theirs or any(o in usable(t, direct, public) for t in mine for o in theirs):
                    continue
                line = text.count("\n", 0, m.start()) + 1
                faults.append(f"{rel}:{line}: includes {m.group(1)} (of {', '.join(sorted(theirs))}),"
                              f" which {', '.join(sorted(mine))} does not link")
    for f in faults:
        print(f)
    if faults:
        print(f"check: {len(faults)} includes of libraries their target does not link")
        return 1
    print("check: includes: every header comes from a library its target links")
    return 0


if __name__ == "__main__":
    sys.exit(main())
