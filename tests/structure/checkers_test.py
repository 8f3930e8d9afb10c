#!/usr/bin/env python3
"""The build's checkers on small inputs, each with one known fault (or none).

The real tree passing says nothing about whether a checker can fail; these
inputs show that it does, for each kind of fault, and that its message names
what a developer has to change: for check_layering.py small source trees,
for check_flags.py compilation databases.
"""
import json
import pathlib
import subprocess
import sys
import tempfile

HERE = pathlib.Path(__file__).parent
CHECKER = HERE / "check_layering.py"
FLAGS_CHECKER = HERE / "check_flags.py"

# A three-layer tree that is correct as it stands: base <- mid <- top.
BASE_FILES = {
    "tavric/export.h": "",
    "tavric/tavric.h": '#include "tavric/base/a.h"\n',
    "tavric/base/a.h": '#include "tavric/export.h"\n#include <stdint.h>\n',
    "tavric/base/a.cpp": '#include "tavric/base/a.h"\n#include "a.h"\n#include <cmath>\n',
    "tavric/mid/b.h": '#include "tavric/base/a.h"\n',
    "tavric/mid/b.cpp": '#include "tavric/mid/b.h"\n',
    "tavric/top/c.cpp": '#include <tavric/mid/b.h>\n#include "tavric/base/a.h"\n',
    "tools/t/tool.h": "",
    "tavric/left_out/d.h": "",
}
BASE_DEPS = "base\nmid base\ntop mid base\n"

CASES = [
    # name, files changed or added, declarations (None: BASE_DEPS), message expected
    ("a correct tree passes", {}, None, None),
    ("an include of a subsystem not declared",
     {"tavric/mid/b.cpp": '#include "tavric/mid/b.h"\n\n#include "tavric/top/c.h"\n', "tavric/top/c.h": ""},
     None, 'tavric/mid/b.cpp:3: #include "tavric/top/c.h": mid includes top but does not declare it'),
    ("a declared subsystem nothing includes",
     {"tavric/top/c.cpp": '#include "tavric/mid/b.h"\n'}, None,
     "tavric/top/CMakeLists.txt: top declares base but no file of tavric/top includes it"),
    ("a declaration that runs up the layers",
     {"tavric/base/a.cpp": '#include "tavric/top/c.h"\n', "tavric/top/c.h": ""},
     "base top\nmid base\ntop mid base\n",
     "base declares top, which is not on a lower layer"),
    ("the umbrella included inside the library",
     {"tavric/mid/b.cpp": '#include "tavric/mid/b.h"\n#include "tavric/tavric.h"\n'}, None,
     'tavric/mid/b.cpp:2: #include "tavric/tavric.h": the umbrella header'),
    ("a header from the tools",
     {"tavric/top/c.cpp": '#include "tavric/mid/b.h"\n#include "tavric/base/a.h"\n  #  include "tools/t/tool.h"\n'},
     None, 'tavric/top/c.cpp:3: #  include "tools/t/tool.h": the library includes tools/t/tool.h'),
    ("a relative include into another subsystem",
     {"tavric/base/a.cpp": '#include "../mid/b.h"\n'}, None,
     'tavric/base/a.cpp:1: #include "../mid/b.h": base includes mid but does not declare it'),
    ("a subsystem the build leaves out",
     {"tavric/top/c.cpp": '#include "tavric/mid/b.h"\n#include "tavric/base/a.h"\n#include "tavric/left_out/d.h"\n'},
     None, "top includes left_out but does not declare it"),
    ("a declared subsystem that does not exist", {}, "base\nmid base\ntop mid base ghost\n",
     "top declares ghost, which is no subsystem of this build"),
]


GOOD = "-O2 -Wall -ffp-contract=off -fno-fast-math"
FLAG_CASES = [
    # command line of the one compilation, message expected (None: passes)
    (GOOD, None),
    ("-O2 -Wall -fno-fast-math", "a.cpp: no -ffp-contract=off"),
    ("-O2 -ffp-contract=off", "a.cpp: no -fno-fast-math"),
    (GOOD + " -ffp-contract=fast", "a.cpp: -ffp-contract=fast comes after -ffp-contract=off"),
    ("-ffp-contract=on -fno-fast-math", "a.cpp: -ffp-contract=on instead of -ffp-contract=off"),
    (GOOD + " -ffast-math", "a.cpp: -ffast-math"),
    (GOOD.replace("-O2", "-Ofast"), "a.cpp: -Ofast"),
]


def run_flags_case(flags):
    with tempfile.TemporaryDirectory() as tmp:
        database = pathlib.Path(tmp) / "compile_commands.json"
        good = {"directory": tmp, "file": "/src/ok.cpp", "command": f"c++ {GOOD} -c /src/ok.cpp"}
        entry = {"directory": tmp, "file": "/src/a.cpp", "command": f"c++ {flags} -c /src/a.cpp"}
        database.write_text(json.dumps([good, entry]))
        return subprocess.run([sys.executable, str(FLAGS_CHECKER), str(database)], capture_output=True, text=True)


def run_case(files, deps):
    with tempfile.TemporaryDirectory() as tmp:
        root = pathlib.Path(tmp)
        for path, text in {**BASE_FILES, **files}.items():
            (root / path).parent.mkdir(parents=True, exist_ok=True)
            (root / path).write_text(text)
        (root / "deps.txt").write_text(BASE_DEPS if deps is None else deps)
        return subprocess.run([sys.executable, str(CHECKER), str(root), str(root / "deps.txt")],
                              capture_output=True, text=True)


def main():
    failures = 0
    for name, files, deps, expected in CASES:
        result = run_case(files, deps)
        if expected is None:
            ok = result.returncode == 0 and result.stderr == ""
        else:
            ok = result.returncode == 1 and expected in result.stderr
        if not ok:
            failures += 1
            print(f"FAIL {name}: exit {result.returncode}, expected "
                  f"{'0' if expected is None else '1 with: ' + expected}\n{result.stderr}{result.stdout}")
    for flags, expected in FLAG_CASES:
        result = run_flags_case(flags)
        if expected is None:
            ok = result.returncode == 0 and result.stderr == ""
        else:
            ok = result.returncode == 1 and expected in result.stderr and "ok.cpp" not in result.stderr
        if not ok:
            failures += 1
            print(f"FAIL flags '{flags}': exit {result.returncode}, expected "
                  f"{'0' if expected is None else '1 with: ' + expected}\n{result.stderr}")
    for checker in (CHECKER, FLAGS_CHECKER):
        usage = subprocess.run([sys.executable, str(checker)], capture_output=True, text=True)
        if usage.returncode != 2:
            failures += 1
            print(f"FAIL {checker.name} without arguments exits {usage.returncode}, not 2")
    if failures:
        return 1
    print("the checkers find every planted fault and pass the correct inputs")
    return 0


if __name__ == "__main__":
    sys.exit(main())
