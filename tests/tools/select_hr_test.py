#!/usr/bin/python3
"""tavric-select-hr on the first minute of a few recordings with a two-point
grid: each fold's held-out figures are the held-out subject's figures at
the point the fold chose, that point has the least objective on the other
subjects (recomputed from the per-recording scores with the documented
weights), and replaying that point alone gives the same figures, so the
points are not mixed up between the replay and the scoring.

CTest passes TAVRIC_REPLAY_HR and TAVRIC_SCRATCH. Without the TROIKA
recordings (TAVRIC_TROIKA_DIR, else /work/shared/data/troika) it exits 77,
which CTest reports as skipped; wrist-exercise's s4_run joins when present.
"""

import json
import os
import subprocess
import sys
import unittest

import numpy as np

HERE = os.path.dirname(os.path.abspath(__file__))
TOOL = os.path.join(HERE, "..", "..", "tools", "evaluate", "tavric-select-hr")
ENV = os.environ
SCRATCH = os.path.join(ENV.get("TAVRIC_SCRATCH", "/tmp/tavric-tools-test"), "select-hr")
TROIKA = ENV.get("TAVRIC_TROIKA_DIR", "/work/shared/data/troika")
WRIST = ENV.get("TAVRIC_WRIST_EXERCISE_DIR", "/work/shared/data/wrist-exercise")
# The first lock's confirmation gate on and off: it moves coverage and
# error within the first minute of every recording, so the folds choose.
GRID = "acquireSteps=0,3"
WEIGHTS = (50.0, 2.0)


def select(name, *args):
    work = os.path.join(SCRATCH, name)
    out = os.path.join(work, "out.json")
    recordings = "01_TYPE01,02_TYPE02,03_TYPE02" + (",s4_run" if os.path.isdir(WRIST) else "")
    cmd = [sys.executable, TOOL, "--data", TROIKA, "--wrist", WRIST if os.path.isdir(WRIST) else "",
           "--recordings", recordings, "--seconds", "60", "--work", work, "--jobs", "2",
           "--weights", "%g,%g" % WEIGHTS, "--json", out] + list(args)
    r = subprocess.run(cmd, capture_output=True, text=True)
    if r.returncode != 0:
        raise AssertionError("%s exited with %d: %s" % (" ".join(cmd), r.returncode, r.stderr))
    with open(out) as f:
        return json.load(f), r.stdout


def subject_scores(rep, subject, point):
    recs = [r["scores"][point] for r in rep["recordings"] if r["subject"] == subject]
    return {k: float(np.mean([s[k] for s in recs])) for k in ("mae", "locked", "coverage")}


def objective(s):
    return s["mae"] + WEIGHTS[0] * s["locked"] + WEIGHTS[1] * (1 - s["coverage"])


class SelectHr(unittest.TestCase):
    @classmethod
    def setUpClass(cls):
        cls.rep, cls.text = select("grid", "--grid", GRID)

    def test_held_out_figures_are_the_chosen_points(self):
        rep = self.rep
        subjects = sorted({r["subject"] for r in rep["recordings"]})
        self.assertGreaterEqual(len(subjects), 3)
        folds = rep["selections"][0]["folds"]
        self.assertEqual(sorted(f["subject"] for f in folds), subjects)
        for f in folds:
            with self.subTest(subject=f["subject"]):
                want = subject_scores(rep, f["subject"], f["chosen"])
                for k in ("mae", "locked", "coverage"):
                    self.assertAlmostEqual(f["held_out"][k], want[k], places=9)
                others = [s for s in subjects if s != f["subject"]]
                j = [np.mean([objective(subject_scores(rep, s, i)) for s in others]) for i in range(2)]
                self.assertLessEqual(j[f["chosen"]], min(j) + 1e-9)
        # The grid holds the library's default (3), so no point is added.
        self.assertEqual(len(rep["points"]), 2)
        self.assertEqual(rep["points"][rep["default_index"]]["acquireSteps"], 3)
        self.assertIn("defaults chosen in", self.text)

    def test_replaying_the_chosen_point_alone_gives_the_same_figures(self):
        fold = self.rep["selections"][0]["folds"][0]
        point = self.rep["points"][fold["chosen"]]
        alone, _ = select("alone", *[a for n, v in point.items() for a in ("--grid", "%s=%r" % (n, v))])
        self.assertEqual(len(alone["points"]), 1)
        got = subject_scores(alone, fold["subject"], 0)
        for k in ("mae", "locked", "coverage"):
            self.assertAlmostEqual(got[k], fold["held_out"][k], places=9)

    def test_unknown_setting_is_refused(self):
        r = subprocess.run([sys.executable, TOOL, "--data", TROIKA, "--wrist", "", "--grid", "noSuchField=1",
                            "--work", os.path.join(SCRATCH, "refused")], capture_output=True, text=True)
        self.assertEqual(r.returncode, 1)
        self.assertIn("noSuchField", r.stderr)


if __name__ == "__main__":
    if not os.path.exists(os.path.join(TROIKA, "REF_01_TYPE01.mat")):
        print("TROIKA recordings not found in %s (set TAVRIC_TROIKA_DIR)" % TROIKA)
        sys.exit(77)
    unittest.main()
