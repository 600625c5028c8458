#!/usr/bin/env python3
"""The README's run-time dependencies name every library the program opens by name.

dpkg-shlibdeps reads only the program's NEEDED entries: a library opened with dlopen must be
declared by hand. Each file name the sources hand the loader ("lib<name>.so.<N>") needs a line
"- `<package>` (the program opens `<file>`)" in README.md, the package being the one that ships
the file here.

Usage: opened_libraries_check.py <source folder>
Exit 0: passed, 1: failed.
"""
import os
import re
import subprocess
import sys


def main():
    source_dir = sys.argv[1]
    opened = {}
    for root, _, files in os.walk(os.path.join(source_dir, "src")):
        for f in files:
            if f.endswith((".cpp", ".hpp")):
                path = os.path.join(root, f)
                with open(path, encoding="utf-8") as text:
                    for name in re.findall(r'"(lib[A-Za-z0-9_+.-]+\.so\.[0-9]+)"', text.read()):
                        opened.setdefault(name, os.path.relpath(path, source_dir))
    with open(os.path.join(source_dir, "README.md"), encoding="utf-8") as f:
        readme = f.read()
    failures = []
    if not opened:
        failures.append("the sources open no library by name: the scan is broken")
    for name, where in sorted(opened.items()):
        found = subprocess.run(["dpkg-query", "-S", f"*/{name}"], capture_output=True, text=True)
        packages = sorted({l.split(":")[0] for l in found.stdout.splitlines()
                           if not l.startswith("diversion ")})
        if not packages:
            failures.append(f"{name} ({where}): no installed package ships it")
            continue
        if not any(f"- `{p}` (the program opens `{name}`)" in readme for p in packages):
            failures.append(f"{name} ({where}): README.md does not declare its package "
                            f"({' or '.join(packages)}) among the run-time dependencies")
    for f in failures:
        print(f"FAILED: {f}")
    if failures:
        return 1
    print(f"ok: {', '.join(sorted(opened))}, each declared with its package")
    return 0


if __name__ == "__main__":
    sys.exit(main())
