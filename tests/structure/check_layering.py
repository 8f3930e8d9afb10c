#!/usr/bin/env python3
"""Each subsystem of tavric/ must include exactly the subsystems it declares.

    check_layering.py ROOT DEPS_FILE

DEPS_FILE has one line per subsystem the build configured, lowest layer
first: the subsystem's name, then the DEPS of its tavric_subsystem() call.
Every source and header of tavric/<name>/ is read for #include lines. It is
a fault when a file includes a subsystem its folder does not declare, when a
declared subsystem is included by no file (the link dependency outlives the
code that needed it), when a subsystem depends on one listed after it (the
layers would run back up), when a file includes the umbrella tavric/tavric.h
(it would depend on everything), and when a file reaches outside tavric/ in
the tree (tools/, tests/). Each fault names the file, line and include.
"""
import pathlib
import re
import sys

INCLUDE = re.compile(r'^\s*#\s*include\s*([<"])([^">]+)[">]')
SOURCE_SUFFIXES = {".h", ".hpp", ".c", ".cc", ".cpp"}
# Beside the subsystems, tavric/ holds headers every layer may use.
SHARED_HEADERS = {"tavric/export.h"}
UMBRELLA = "tavric/tavric.h"


def read_declarations(path):
    order, declared = [], {}
    for line in pathlib.Path(path).read_text().splitlines():
        words = line.split()
        if not words:
            continue
        order.append(words[0])
        declared[words[0]] = list(words[1:])
    return order, declared


def included_path(root, source, quote, name):
    """The include as a path relative to ROOT, or None for a system header."""
    if quote == '"':
        beside = (source.parent / name).resolve()
        if beside.is_file():
            try:
                return beside.relative_to(root).as_posix()
            except ValueError:
                return None
    if (root / name).is_file() or name.startswith("tavric/"):
        return pathlib.PurePosixPath(name).as_posix()
    return None


def check(root, order, declared):
    root = pathlib.Path(root).resolve()
    faults = []
    for sub in order:
        folder = root / "tavric" / sub
        if not folder.is_dir():
            faults.append(f"{sub}: declared in the build but tavric/{sub} does not exist")
            continue
        deps = declared.get(sub, [])
        where = f"tavric/{sub}/CMakeLists.txt"
        for dep in deps:
            if dep not in order:
                faults.append(f"{where}: {sub} declares {dep}, which is no subsystem of this build")
            elif order.index(dep) >= order.index(sub):
                faults.append(f"{where}: {sub} declares {dep}, which is not on a lower layer "
                              f"(TAVRIC_SUBSYSTEMS lists {dep} after {sub})")
        used = set()
        for source in sorted(p for p in folder.rglob("*") if p.suffix in SOURCE_SUFFIXES):
            shown = source.relative_to(root).as_posix()
            for number, line in enumerate(source.read_text(errors="replace").splitlines(), 1):
                m = INCLUDE.match(line)
                if not m:
                    continue
                target = included_path(root, source, m.group(1), m.group(2))
                if target is None or target in SHARED_HEADERS:
                    continue
                parts = target.split("/")
                here = f"{shown}:{number}: {line.strip()}"
                if target == UMBRELLA:
                    faults.append(f"{here}: the umbrella header makes {sub} depend on every subsystem; "
                                  "include the headers it needs")
                    continue
                if parts[0] != "tavric" or len(parts) < 3:
                    faults.append(f"{here}: the library includes {target}, which is outside its subsystems")
                    continue
                dep = parts[1]
                if dep == sub:
                    continue
                used.add(dep)
                if dep not in deps:
                    faults.append(f"{here}: {sub} includes {dep} but does not declare it "
                                  f"(add {dep} to DEPS in {where})")
        for dep in deps:
            if dep in order and dep not in used:
                faults.append(f"{where}: {sub} declares {dep} but no file of tavric/{sub} includes it "
                              f"(drop it from DEPS)")
    return faults


def main(argv):
    if len(argv) != 3:
        print(__doc__.strip().splitlines()[2].strip(), file=sys.stderr)
        return 2
    order, declared = read_declarations(argv[2])
    faults = check(argv[1], order, declared)
    for fault in faults:
        print(fault, file=sys.stderr)
    if faults:
        print(f"{len(faults)} layering fault(s)", file=sys.stderr)
        return 1
    print(f"{len(order)} subsystems include exactly what they declare: " + ", ".join(order))
    return 0


if __name__ == "__main__":
    sys.exit(main(sys.argv))
