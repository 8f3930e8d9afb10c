#!/usr/bin/python3
"""The README's and docs' example commands run as written, and the log
names they use exist.

Every shell block of README.md and docs/*.md whose commands are all the
project's programs (build/tools/..., java -jar build/..., tools/...) and
hold no placeholder (RUN.log, DIR, [--option]) runs in a fresh folder where
build/ is this build and tools/ the source tree's. Every log file a code
block names (shell or Python, and python/examples) must be one such a block
left, one scripts/demo writes, or a placeholder.

Environment: TAVRIC_SOURCE_DIR, TAVRIC_BUILD_DIR, TAVRIC_SCRATCH.
"""

import glob
import os
import re
import shutil
import subprocess
import unittest

ENV = os.environ
SOURCE = ENV["TAVRIC_SOURCE_DIR"]
BUILD = ENV["TAVRIC_BUILD_DIR"]
SCRATCH = os.path.join(ENV.get("TAVRIC_SCRATCH", "/tmp/tavric-docs-test"), "docs-commands")
PROGRAM = re.compile(r"^(build/tools/|java -jar build/|tools/)")
PLACEHOLDER = re.compile(r"\b[A-Z][A-Z_]{2,}\b(?![a-z])|\[|<|\.\.\.")
LOG = re.compile(r"[\w./<>*-]+\.log\b")


def documents():
    return [os.path.join(SOURCE, "README.md")] + sorted(glob.glob(os.path.join(SOURCE, "docs", "*.md")))


def blocks(path, languages):
    with open(path) as f:
        return [(lang, body) for lang, body in re.findall(r"```(\w*)\n(.*?)```", f.read(), re.S)
                if lang in languages]


def commands(body):
    """A shell block's commands, continuation lines joined, comments gone."""
    joined = re.sub(r"\\\n\s*", " ", body)
    lines = [re.sub(r"\s+#.*$", "", line).strip() for line in joined.splitlines()]
    return [line for line in lines if line and not line.startswith("#")]


def runnable(body):
    found = commands(body)
    return bool(found) and all(PROGRAM.match(c) and not PLACEHOLDER.search(c.replace("$PWD", "")) for c in found)


def demo_log():
    """The log scripts/demo leaves, from its own lines: the output folder's
    logs/, the simulator's device, the run name it streams with."""
    with open(os.path.join(SOURCE, "scripts", "demo")) as f:
        demo = f.read()
    out = re.search(r"^out=\$\{1:-([^}]+)\}", demo, re.M).group(1)
    run = re.search(r"--run-name (\w+)", demo).group(1)
    assert '--log-folder "$out/logs"' in demo
    return out, run


class DocumentedCommands(unittest.TestCase):
    @classmethod
    def setUpClass(cls):
        shutil.rmtree(SCRATCH, ignore_errors=True)
        os.makedirs(SCRATCH)
        cls.made = {}  # log path as written in a block -> exists after the block ran
        cls.results = []
        k = 0
        for doc in documents():
            for _, body in blocks(doc, ("sh", "bash")):
                if not runnable(body):
                    continue
                k += 1
                folder = os.path.join(SCRATCH, f"block-{k}")
                os.makedirs(folder)
                os.symlink(BUILD, os.path.join(folder, "build"))
                os.symlink(os.path.join(SOURCE, "tools"), os.path.join(folder, "tools"))
                script = "set -euo pipefail\n" + "\n".join(commands(body)) + "\n"
                r = subprocess.run(["bash", "-c", script], cwd=folder, capture_output=True, text=True, timeout=300)
                cls.results.append((os.path.relpath(doc, SOURCE), script, r))
                for name in LOG.findall(body):
                    cls.made[name] = cls.made.get(name, False) or os.path.exists(os.path.join(folder, name))

    def test_the_runnable_examples_run(self):
        # The decoder, simulator and streaming host examples are among them.
        self.assertGreaterEqual(len(self.results), 3, [s for _, s, _ in self.results])
        for doc, script, r in self.results:
            with self.subTest(doc=doc, script=script):
                self.assertEqual(r.returncode, 0, r.stderr[-3000:])

    def test_every_log_an_example_names_exists(self):
        out, run = demo_log()
        examples = [os.path.join(SOURCE, "python", "examples", n)
                    for n in os.listdir(os.path.join(SOURCE, "python", "examples"))]
        names = {}
        for doc in documents():
            for _, body in blocks(doc, ("sh", "bash", "python")):
                for name in LOG.findall(body):
                    names[name] = os.path.relpath(doc, SOURCE)
        for example in examples:
            with open(example) as f:
                for name in LOG.findall(f.read()):
                    names[name] = os.path.relpath(example, SOURCE)
        self.assertTrue(names)
        for name, where in sorted(names.items()):
            with self.subTest(log=name, named_in=where):
                if PLACEHOLDER.search(name) or "*" in name:
                    continue
                if name in self.made:
                    self.assertTrue(self.made[name], f"{name} was not left by the example that names it")
                    continue
                # Else it must be the demo's: out/demo/logs/<device>_demo.log,
                # with the device the examples' simulator gives.
                devices = {os.path.basename(n).split("_")[0] for n, ok in self.made.items() if ok}
                self.assertIn(os.path.dirname(name), (f"{out}/logs",), f"{name} is neither made nor the demo's")
                device, _, rest = os.path.basename(name).partition("_")
                self.assertEqual(rest, f"{run}.log")
                self.assertIn(device, devices)


if __name__ == "__main__":
    unittest.main(verbosity=2)
