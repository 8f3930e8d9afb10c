#!/usr/bin/python3
"""The same recordings decoded on every processor give the same files, byte
for byte: simulated logs of every generation and EDA format, with lost and
repeated packets, a tag and a stretch off the wrist, are made once on this
machine and decoded by each build's tavric-decode (the ARM ones under
qemu-user); every file of every output folder is compared with the first
decoder's. A difference names the file, the first differing line or record
and the values there, so that the function behind it can be found.

    determinism_test.py --simulate build/tools/simulator/tavric-simulate \\
        --scratch DIR --decoder x86-64=build/tools/decoder/tavric-decode \\
        --decoder "aarch64=qemu-aarch64 -L /usr/aarch64-linux-gnu build-aarch64/tools/decoder/tavric-decode" ...

Exit status 0 when every decoder agrees, 1 on a difference, 2 when a step
failed to run.

Three kinds of file are compared with rules of their own:
- diagnostics.txt, the system log: its HRManager_ lines print the
  estimator's address, which differs from run to run and between 32- and
  64-bit processes; they are left out.
- robust_heart_rate.csv, robust_steps.csv, respiration.csv and the
  "robust" and "respiration" entries of summary.json: the robust tracker's
  heart rates and confidences, the cadences and the breathing rates come
  from spectra of Debian's KISS FFT, whose three builds
  return different last bits for the same input and the same twiddle
  tables (the arm64 build fuses multiply-adds; tests/determinism/trace_calls.c
  shows it call by call). The default heart rate uses the same transform,
  but its outputs come out the same. There every line and every field that
  is not a number must be the same, and numbers may differ by
  ROBUST_RELATIVE (measured: at most 4.4e-7, a few float steps).
  Every other file must be the same byte for byte.
"""

import argparse
import json
import math
import os
import shlex
import shutil
import subprocess
import sys
import time

sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "..", "tools", "simulator"))
from packet_stream import read_stream, stream_run_header  # noqa: E402

START = 1700000000

# Each generation and EDA format, through rest, walking, running and a
# stretch off the wrist (the mixed scenario), with a lossy link: the filled
# gaps and the motion paths are where arithmetic differs if it does.
CASES = (
    ("gen2", ["--generation", "2"]),
    ("gen3", ["--generation", "3"]),
    ("gen4_eda16", ["--generation", "4", "--eda-rate", "16"]),
    ("gen4_eda4", ["--generation", "4", "--eda-rate", "4"]),
)
COMMON = ["--scenario", "mixed", "--seed", "11", "--loss-rate", "0.01", "--repeat-rate", "0.002",
          "--tag", "120", "--off-wrist", "400:40", "--start-time", str(START)]


# Relative difference allowed in the robust analytics' numbers: a little over
# what the builds of Debian 12 give (at most 4.4e-7 on these recordings).
ROBUST_RELATIVE = 2e-6


def has_tolerance(name):
    return name in ("robust_heart_rate.csv", "robust_steps.csv", "respiration.csv")


# The summary.json sections that carry the robust analytics' numbers.
TOLERANT_SECTIONS = ("robust", "respiration")


def close(u, v):
    if u == v:
        return True
    try:
        fu, fv = float(u), float(v)
    except ValueError:
        return False
    if math.isnan(fu) or math.isnan(fv) or math.isinf(fu) or math.isinf(fv):
        return False
    return abs(fu - fv) <= ROBUST_RELATIVE * max(abs(fu), abs(fv))


def within_tolerance(name, a, b):
    """True when the two versions of a file with a tolerance differ only in
    numbers, and only within it; also the largest relative difference."""
    worst = 0.0

    def note(u, v):
        nonlocal worst
        if u != v:
            worst = max(worst, abs(float(u) - float(v)) / max(abs(float(u)), abs(float(v))))

    def same(u, v):
        if isinstance(u, dict) and isinstance(v, dict):
            return u.keys() == v.keys() and all(same(u[k], v[k]) for k in u)
        if isinstance(u, list) and isinstance(v, list):
            return len(u) == len(v) and all(same(x, y) for x, y in zip(u, v))
        if u == v:
            return True
        if isinstance(u, float) and isinstance(v, float) and close(u, v):
            note(u, v)
            return True
        return False

    if name == "summary.json":
        ja, jb = json.loads(a), json.loads(b)
        sa = {k: ja.pop(k, None) for k in TOLERANT_SECTIONS}
        sb = {k: jb.pop(k, None) for k in TOLERANT_SECTIONS}
        if ja != jb or not isinstance(sa["robust"], dict) or not isinstance(sb["robust"], dict):
            return False, worst
        return same(sa, sb), worst
    la, lb = a.decode().split("\n"), b.decode().split("\n")
    if len(la) != len(lb):
        return False, worst
    for x, y in zip(la, lb):
        fx, fy = x.split(","), y.split(",")
        if len(fx) != len(fy) or not all(close(u, v) for u, v in zip(fx, fy)):
            return False, worst
        for u, v in zip(fx, fy):
            if u != v:
                note(u, v)
    return True, worst


def run(args):
    return subprocess.run(args, capture_output=True, text=True)


def make_log(simulate, folder, name, extra, seconds):
    packets = os.path.join(folder, name + ".packets")
    r = run([simulate, *extra, *COMMON, "--duration", str(seconds), "--packets", packets])
    if r.returncode != 0:
        raise RuntimeError(f"tavric-simulate {name}: {r.stderr.strip()}")
    header, records = read_stream(packets)
    log = os.path.join(folder, f"{header['device_id']}_{name}.log")
    with open(log, "wb") as f:
        f.write(stream_run_header(header) + b"".join(records))
    return log


def read(path):
    with open(path, "rb") as f:
        return f.read()


def comparable(name, data):
    if name != "diagnostics.txt":
        return data
    return b"\n".join(line for line in data.split(b"\n") if not line.startswith(b"[HRManager_"))


def is_text(data):
    return b"\0" not in data[:4096]


def describe(name, a, b):
    """Where two versions of a file first differ, for the report."""
    if is_text(a) and is_text(b):
        la, lb = a.decode(errors="replace").split("\n"), b.decode(errors="replace").split("\n")
        differing = [i for i in range(min(len(la), len(lb))) if la[i] != lb[i]]
        if not differing:
            return f"{len(la)} lines against {len(lb)}"
        i = differing[0]
        header = la[0] if name.endswith(".csv") else ""
        fields = ""
        if name.endswith(".csv"):
            fa, fb = la[i].split(","), lb[i].split(",")
            cols = header.split(",")
            diff_cols = [c for c in range(min(len(fa), len(fb))) if fa[c] != fb[c]]
            fields = "; columns " + ", ".join(
                f"{cols[c] if c < len(cols) else c}: {fa[c]} vs {fb[c]}" for c in diff_cols)
        return (f"{len(differing)} of {len(la)} lines differ, first line {i + 1}{fields}\n"
                f"      {la[i][:160]}\n      {lb[i][:160]}")
    offsets = [i for i in range(min(len(a), len(b))) if a[i] != b[i]]
    if not offsets:
        return f"{len(a)} bytes against {len(b)}"
    return f"{len(offsets)} bytes differ, first at offset {offsets[0]} (sizes {len(a)}, {len(b)})"


def main():
    ap = argparse.ArgumentParser(description=__doc__, formatter_class=argparse.RawDescriptionHelpFormatter)
    ap.add_argument("--simulate", required=True, help="the host's tavric-simulate")
    ap.add_argument("--scratch", required=True, help="folder for logs and decodes (emptied first)")
    ap.add_argument("--decoder", action="append", required=True, metavar="NAME=COMMAND",
                    help="a decoder command line (repeatable); the first is the reference")
    ap.add_argument("--seconds", type=int, default=900, help="length of each simulated recording")
    a = ap.parse_args()

    decoders = []
    for given in a.decoder:
        name, sep, command = given.partition("=")
        if not sep or not command:
            ap.error(f"--decoder {given!r}: expected NAME=COMMAND")
        decoders.append((name, shlex.split(command)))

    shutil.rmtree(a.scratch, ignore_errors=True)
    os.makedirs(a.scratch)
    failed = False
    for case, extra in CASES:
        folder = os.path.join(a.scratch, case)
        os.makedirs(folder)
        try:
            log = make_log(a.simulate, folder, case, extra, a.seconds)
        except RuntimeError as e:
            print(f"determinism: {e}", file=sys.stderr)
            return 2
        outputs = []
        for name, command in decoders:
            out = os.path.join(folder, name)
            began = time.monotonic()
            r = run([*command, log, "--output", out, "--start", str(START), "--quiet"])
            if r.returncode != 0:
                print(f"determinism: {case} {name}: decoder exit {r.returncode}: {r.stderr.strip()}", file=sys.stderr)
                return 2
            print(f"determinism: {case} decoded on {name} in {time.monotonic() - began:.1f}s")
            outputs.append((name, out))
        ref_name, ref = outputs[0]
        ref_files = sorted(os.listdir(ref))
        for name, out in outputs[1:]:
            files = sorted(os.listdir(out))
            if files != ref_files:
                failed = True
                print(f"DIFFERENT {case} {name}: files {sorted(set(files) ^ set(ref_files))} are not in both folders")
            same = 0
            for f in sorted(set(files) & set(ref_files)):
                x, y = comparable(f, read(os.path.join(ref, f))), comparable(f, read(os.path.join(out, f)))
                if x == y:
                    same += 1
                    continue
                if has_tolerance(f) or f == "summary.json":
                    ok, worst = within_tolerance(f, x, y)
                    if ok:
                        same += 1
                        print(f"determinism: {case} {f}: {name} within the tolerance (largest relative difference "
                              f"{worst:.1e})")
                        continue
                failed = True
                print(f"DIFFERENT {case} {f}: {ref_name} against {name}: {describe(f, x, y)}")
            print(f"determinism: {case} {name}: {same} of {len(ref_files)} files agree with {ref_name}")
    print("determinism: every file agrees" if not failed else "determinism: outputs differ between processors")
    return 1 if failed else 0


if __name__ == "__main__":
    sys.exit(main())
