"""Logs for the tests: simulated wear periods turned into the raw packet log
a streaming run leaves, as tests/tools/pipeline_test.py makes them, and the
command-line decoder's output of each for comparison.

CTest passes TAVRIC_SIMULATE, TAVRIC_DECODE and TAVRIC_SCRATCH; run by hand:
  PYTHONPATH=build/python TAVRIC_SIMULATE=build/tools/simulator/tavric-simulate \
  TAVRIC_DECODE=build/tools/decoder/tavric-decode /usr/bin/python3 -m pytest python/tests
"""

import os
import shutil
import subprocess
import sys

import pytest

HERE = os.path.dirname(os.path.abspath(__file__))
sys.path.insert(0, os.path.join(HERE, "..", "..", "tools", "simulator"))
from packet_stream import read_stream, stream_run_header  # noqa: E402

START = 1700000000.25
SCRATCH = os.environ.get("TAVRIC_SCRATCH", "/tmp/tavric-python-test")


def tool(name):
    path = os.environ.get(name)
    if not path:
        pytest.skip(f"needs {name} (CTest sets it)")
    return path


class Log:
    """A simulated log: path, the packet stream and truth it came from, and
    the folder and EDF file tavric-decode made of it."""

    def __init__(self, folder, generation, seconds, loss, scenario="mixed", off_wrist=True):
        self.folder = folder
        self.generation = generation
        self.packets = os.path.join(folder, "recording.packets")
        self.truth = os.path.join(folder, "truth.csv")
        run([tool("TAVRIC_SIMULATE"), "--generation", generation, "--scenario", scenario, "--duration", seconds,
             "--seed", 11 + generation, "--start-time", START, "--loss-rate", loss, "--tag", 20, "--tag", 41.5,
             *(["--off-wrist", "50:12"] if off_wrist else []), "--packets", self.packets, "--truth", self.truth])
        self.header, self.records = read_stream(self.packets)
        self.path = os.path.join(folder, f"{self.header['device_id']}_run.log")
        with open(self.path, "wb") as f:
            f.write(stream_run_header(self.header) + b"".join(self.records))
        self.decoded = os.path.join(folder, "decoded")
        self.edf = os.path.join(folder, "cli.edf")
        r = run([tool("TAVRIC_DECODE"), self.path, "--output", self.decoded, "--start", START, "--quiet",
                 "--edf", self.edf])
        assert r.returncode == 0, r.stderr


def run(args):
    r = subprocess.run([str(a) for a in args], capture_output=True, text=True)
    if os.path.basename(str(args[0])) == "tavric-simulate":
        assert r.returncode == 0, r.stderr
    return r


@pytest.fixture(scope="session")
def scratch():
    shutil.rmtree(SCRATCH, ignore_errors=True)
    os.makedirs(SCRATCH)
    return SCRATCH


@pytest.fixture(scope="session")
def logs(scratch):
    """Generations 3 and 4, 90 s with tags, a stretch off the wrist and 1 %
    of the packets lost."""
    made = {}
    for generation in (3, 4):
        folder = os.path.join(scratch, f"gen{generation}")
        os.makedirs(folder)
        made[generation] = Log(folder, generation, 90, 0.01)
    return made
