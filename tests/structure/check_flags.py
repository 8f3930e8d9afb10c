#!/usr/bin/env python3
"""Every compilation of the tree keeps floating point as written.

    check_flags.py COMPILE_COMMANDS_JSON

Results must not change between x86-64 and ARM64, whose compilers fuse
multiply-adds by default, so each command that compiles a file of the
project must end up with -ffp-contract=off (the last -ffp-contract= wins)
and -fno-fast-math, and must carry nothing that lets the compiler reorder or
contract floating point behind the code's back. A command that fails names
the file and the offending flag.
"""
import json
import shlex
import sys

# Each of these changes floating-point results on its own.
FORBIDDEN = ("-ffast-math", "-Ofast", "-funsafe-math-optimizations", "-fassociative-math",
             "-freciprocal-math", "-ffinite-math-only", "-fno-signed-zeros")


def faults_of(entry):
    words = entry["arguments"] if "arguments" in entry else shlex.split(entry["command"])
    faults = []
    contract = [w for w in words if w.startswith("-ffp-contract=")]
    if not contract:
        faults.append("no -ffp-contract=off")
    elif contract[-1] != "-ffp-contract=off":
        faults.append(f"{contract[-1]} comes after -ffp-contract=off" if "-ffp-contract=off" in contract
                      else f"{contract[-1]} instead of -ffp-contract=off")
    if "-fno-fast-math" not in words:
        faults.append("no -fno-fast-math")
    faults += [f"{w}" for w in words if w in FORBIDDEN]
    return faults


def main(argv):
    if len(argv) != 2:
        print("usage: check_flags.py COMPILE_COMMANDS_JSON", file=sys.stderr)
        return 2
    with open(argv[1]) as f:
        entries = json.load(f)
    if not entries:
        print(f"{argv[1]} lists no compilation", file=sys.stderr)
        return 1
    bad = 0
    for entry in entries:
        for fault in faults_of(entry):
            print(f"{entry['file']}: {fault}", file=sys.stderr)
            bad += 1
    if bad:
        print(f"{bad} flag fault(s) in {argv[1]}", file=sys.stderr)
        return 1
    print(f"all {len(entries)} compilations keep -ffp-contract=off and -fno-fast-math")
    return 0


if __name__ == "__main__":
    sys.exit(main(sys.argv))
