#!/usr/bin/env python3
"""Every library compiled into the program has its notice in THIRD-PARTY-NOTICES.

What the program compiles in is read from the build, not from a list: the headers that the
objects linked into the program included (Ninja's dependency log) and the static archives it
links, each mapped to its Debian package. A package's code is compiled in unless a package of the
same source ships a shared library that the program loads (its NEEDED entries, and the libraries
its sources open by name). Each package compiled in needs a section "<package> <version>" with
the text of its /usr/share/doc/<package>/copyright, and each such section a package compiled in.

Usage: program_notices_check.py <build folder> <program> <THIRD-PARTY-NOTICES> <source folder>
Exit 0: passed, 1: failed.
"""
import os
import re
import subprocess
import sys

# Headers compiled in whose licence asks nothing of a program built with them.
EXEMPT = {
    # The kernel's interface (GPL-2.0 with the syscall note): the declarations a program calls
    # the kernel through, none of the kernel's code.
    "linux-libc-dev",
}
RULE = "=" * 78


def run(args):
    return subprocess.run(args, check=True, capture_output=True, text=True).stdout


def ninja(build, *args):
    return run(["ninja", "-C", build, "-t", *args])


def linked_inputs(build, target):
    """The objects and archives of `target`'s link: its inputs, and those of the build's archives."""
    objects, archives, seen = [], [], set()
    todo = [target]
    while todo:
        node = todo.pop()
        for line in ninja(build, "query", node).splitlines()[1:]:
            line = line.strip()
            if line.startswith("outputs:"):
                break
            if line.startswith("input:") or line.startswith("||"):  # the rule; order only
                continue
            name = line.removeprefix("| ")
            if name in seen:
                continue
            seen.add(name)
            if name.endswith(".o"):
                objects.append(name)
            elif name.endswith(".a"):
                if os.path.isabs(name) and not name.startswith(os.path.abspath(build) + "/"):
                    archives.append(name)
                else:
                    todo.append(name)
    return objects, archives


def headers_of(build, objects, own):
    found = set()
    for at in range(0, len(objects), 200):
        for line in ninja(build, "deps", *objects[at:at + 200]).splitlines():
            if line.startswith("    "):
                path = os.path.normpath(os.path.join(build, line.strip()))
                if not any(path.startswith(root + "/") for root in own):
                    found.add(path)
    return found


def owners(paths):
    """Path -> Debian package, for every path some package ships."""
    out = {}
    paths = sorted(paths)
    for at in range(0, len(paths), 200):
        chunk = paths[at:at + 200]
        # Merged /usr: the package may name the other of the two spellings.
        twins = {}
        for p in chunk:
            for alt in (p, os.path.realpath(p)):
                twins[alt] = p
                if alt.startswith("/usr/lib/"):
                    twins[alt[4:]] = p
                elif alt.startswith("/lib/"):
                    twins["/usr" + alt] = p
        done = subprocess.run(["dpkg-query", "-S", *twins], capture_output=True, text=True)
        for line in done.stdout.splitlines():
            if line.startswith("diversion "):
                continue
            pkgs, _, path = line.partition(": ")
            if path in twins:
                out.setdefault(twins[path], pkgs.split(",")[0].split(":")[0].strip())
    return out


def sources(packages):
    lines = run(["dpkg-query", "-W", "-f=${Package}\t${Version}\t${source:Package}\n",
                 *sorted(packages)])
    return {p: (v, s) for p, v, s in (l.split("\t") for l in lines.splitlines())}


def loaded_libraries(program, source_dir):
    """The files of the shared libraries the program names: NEEDED entries and dlopen names."""
    needed = re.findall(r"\(NEEDED\)\s+Shared library: \[([^\]]+)\]", run(["readelf", "-d", program]))
    opened = set()
    for root, _, files in os.walk(os.path.join(source_dir, "src")):
        for f in files:
            if f.endswith((".cpp", ".hpp")):
                with open(os.path.join(root, f), encoding="utf-8") as text:
                    opened.update(re.findall(r'"(lib[A-Za-z0-9_+.-]+\.so\.[0-9]+)"', text.read()))
    # The loader's choice for each name: ldd's for the program's own entries, and the library
    # cache's, in the folders the loader took those from, for the names opened at run time.
    where = dict(re.findall(r"^\s+(\S+) => (/\S+)", run(["ldd", program]), re.M))
    folders = {os.path.dirname(p) for p in where.values()}
    for name, path in re.findall(r"^\s+(\S+) \([^)]*\) => (\S+)", run(["ldconfig", "-p"]), re.M):
        if os.path.dirname(path) in folders:
            where.setdefault(name, path)
    files, missing = set(), []
    for name in set(needed) | opened:
        if name in where:
            files.add(where[name])
        else:
            missing.append(name)
    return files, missing


def squash(text):
    return re.sub(r"\s+", " ", text).strip()


def main():
    build, program, notices_file, source_dir = (os.path.abspath(a) for a in sys.argv[1:5])
    failures = []
    with open(notices_file, encoding="utf-8") as f:
        notices = f.read()

    objects, archives = linked_inputs(build, os.path.relpath(program, build))
    if not objects:
        failures.append("the build names no object of the program")
    headers = headers_of(build, objects, [source_dir, build])
    if not headers:
        failures.append("the build's dependency log names no header outside the source tree")
    owner = owners(headers | set(archives))
    for path in sorted((headers | set(archives)) - owner.keys()):
        failures.append(f"{path}: compiled in, but no Debian package ships it")

    libraries, unresolved = loaded_libraries(program, source_dir)
    for name in unresolved:
        failures.append(f"{name}: the program loads it, but the loader knows no such library")
    library_owner = owners(libraries)
    info = sources(set(owner.values()) | set(library_owner.values()))
    loaded_sources = {info[p][1] for p in library_owner.values()}

    compiled_in = {}
    for path, pkg in owner.items():
        if pkg in EXEMPT:
            continue
        if path in archives or info[pkg][1] not in loaded_sources:
            compiled_in.setdefault(pkg, path)

    for pkg, example in sorted(compiled_in.items()):
        version = info[pkg][0]
        heading = f"\n{pkg} {version}\n"
        at = notices.find(heading)
        if at < 0:
            failures.append(f"{pkg} {version}: compiled in ({example}) but has no notice; add it to "
                            "ORU_COMPILED_IN_PACKAGES (cmake/notices.cmake)")
            continue
        rest = notices[at + len(heading):]
        end = rest.find(f"\n{RULE}\n")
        section = notices[at:] if end < 0 else notices[at:at + len(heading) + end]
        with open(f"/usr/share/doc/{pkg}/copyright", encoding="utf-8", errors="replace") as f:
            copyright = squash(f.read())
        if not copyright or copyright not in squash(section):
            failures.append(f"{pkg} {version}: the notice lacks /usr/share/doc/{pkg}/copyright")

    # The program's part, up to the pages' notices (web/notices.ts's heading): each section a
    # package compiled in.
    program_part = re.split(r"^Third-party software in the pages", notices, maxsplit=1, flags=re.M)[0]
    for m in re.finditer(rf"^{RULE}\n(\S+) (\S+)\n", program_part, re.M):
        if m.group(1) not in compiled_in:
            failures.append(f"{m.group(1)}: a notice, but the program compiles nothing of it in")

    for f in failures:
        print(f"FAILED: {f}")
    if failures:
        return 1
    print(f"ok: {len(compiled_in)} packages compiled in ({', '.join(sorted(compiled_in))}), "
          f"each with its notice; {len(headers)} headers, {len(libraries)} loaded libraries")
    return 0


if __name__ == "__main__":
    sys.exit(main())
