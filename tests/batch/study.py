"""A small study of simulated recordings laid out as a study keeps them, for
the batch tests: nested folders (one with a space in its name), generations
3 and 4 with packet loss, a log that holds two runs, a truncated log, a file
that is not a log, and a start-time table for some of the logs.

CTest passes the programs in the environment: TAVRIC_SIMULATE,
TAVRIC_DECODE, TAVRIC_BATCH, TAVRIC_SLURM_DECODE and TAVRIC_SCRATCH.
"""

import csv
import os
import shutil
import subprocess
import sys

sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "..", "tools", "simulator"))
from packet_stream import read_stream, stream_run_header  # noqa: E402

ENV = os.environ
SCRATCH = ENV.get("TAVRIC_SCRATCH", "/tmp/tavric-batch-test")
START = 1700000000

# (relative log path, generation, scenario, seconds, seed, loss rate, start in the table or None)
RECORDINGS = (
    ("site A/P01/7C2A04_day1.log", 4, "mixed", 150, 1, 0.01, START),
    ("site A/P01/7C2A04_day2.log", 4, "walk", 90, 2, 0.0, START + 86400),
    ("site A/P02/3B1F07_day1.log", 3, "rest", 120, 3, 0.02, None),
    ("site B/P03/7C2A05_day1.log", 4, "run", 60, 4, 0.005, START + 3600),
)


def run(args, **kw):
    return subprocess.run([str(a) for a in args], capture_output=True, text=True, **kw)


def simulate(folder, generation, scenario, seconds, seed, loss):
    """The raw packet log a streaming run of a simulated recording leaves,
    and the number of its BVP, EDA and acceleration packets the simulator
    dropped."""
    packets = os.path.join(folder, f"sim{seed}.packets")
    truth = os.path.join(folder, f"sim{seed}.csv")
    r = run([ENV["TAVRIC_SIMULATE"], "--generation", generation, "--scenario", scenario, "--duration", seconds,
             "--seed", seed, "--loss-rate", loss, "--start-time", START, "--packets", packets, "--truth", truth])
    assert r.returncode == 0, r.stderr
    header, records = read_stream(packets)
    with open(truth, newline="") as f:
        # BVP, EDA and acceleration losses, the ones their sequence numbers show.
        dropped = sum(1 for row in csv.DictReader(f) if row["kind"] == "lost" and float(row["value"]) in (0, 1, 2))
    return stream_run_header(header) + b"".join(records), dropped


class Study:
    """The logs under self.logs, the start table self.table, and per log what
    the index should say of it: its exit status and runs."""

    def __init__(self, name):
        self.root = os.path.join(SCRATCH, name)
        shutil.rmtree(self.root, ignore_errors=True)
        self.logs = os.path.join(self.root, "logs")
        sims = os.path.join(self.root, "sim")
        os.makedirs(sims)
        self.expected = {}  # log -> (exit status, [(run, start from the table, packets dropped)])
        self.logs_data = {}
        self.generation = {}
        rows = [("log", "start")]
        for rel, generation, scenario, seconds, seed, loss, start in RECORDINGS:
            data, dropped = simulate(sims, generation, scenario, seconds, seed, loss)
            self.write(rel, data)
            self.expected[rel] = (0, [(1, start, dropped)])
            self.generation[rel] = generation
            if start is not None:
                # By path for some, by file name for others: both are allowed.
                rows.append((rel if seed % 2 else os.path.basename(rel)[:-4], start))
        first, _ = self.logs_data["site A/P01/7C2A04_day1.log"]
        second, _ = self.logs_data["site A/P01/7C2A04_day2.log"]
        # The library appends a second run of the same device and run name.
        self.write("site B/P04/7C2A04_twice.log", first + second)
        self.expected["site B/P04/7C2A04_twice.log"] = (0, [(1, START + 7200, None), (2, None, None)])
        rows.append(("site B/P04/7C2A04_twice.log", START + 7200))
        self.generation["site B/P04/7C2A04_twice.log"] = self.generation["site B/P04/7C2A04_cut.log"] = 4
        self.write("site B/P04/7C2A04_cut.log", second[:21 * 700 + 9])
        self.expected["site B/P04/7C2A04_cut.log"] = (5, [(1, None, None)])
        self.write("notes.log", b"not a log at all\n")
        self.expected["notes.log"] = (2, [])
        self.table = os.path.join(self.root, "starts.csv")
        with open(self.table, "w", newline="") as f:
            csv.writer(f).writerows(rows)

    def write(self, rel, data):
        path = os.path.join(self.logs, rel)
        os.makedirs(os.path.dirname(path), exist_ok=True)
        with open(path, "wb") as f:
            f.write(data)
        self.logs_data[rel] = (data, path)

    def out(self, name):
        path = os.path.join(self.root, name)
        shutil.rmtree(path, ignore_errors=True)
        return path


def batch(*args, env=None, **kw):
    return run([ENV["TAVRIC_BATCH"], *args], env={**ENV, **(env or {})}, **kw)


def decoded_files(out):
    """Every file of the decoder's outputs and the index under out, with its
    bytes; the batch's own bookkeeping (.decode-batch) is left out, and so is
    diagnostics.txt, where the library's messages print object addresses."""
    files = {}
    for folder, dirs, names in os.walk(out):
        dirs[:] = [d for d in dirs if d != ".decode-batch"]
        for name in names:
            if name == "diagnostics.txt":
                continue
            path = os.path.join(folder, name)
            with open(path, "rb") as f:
                files[os.path.relpath(path, out)] = f.read()
    return files


def read_index(out):
    with open(os.path.join(out, "index.csv"), newline="") as f:
        return list(csv.DictReader(f))
