#!/usr/bin/python3
"""Heart rate on measured wrist PPG: tavric-evaluate-hr over the TROIKA
development recordings and the wrist-exercise ones, as a user runs it, with
regression bounds on both heart-rate paths and on the confidence.

These twelve recordings are a development set (results are also measured on
recordings we do not have), so the bounds hold today's figures, not targets.

CTest passes TAVRIC_EVALUATE_HR (the command), TAVRIC_DECODE,
TAVRIC_ENCODE_RECORDING, TAVRIC_SCRATCH and TAVRIC_EVALUATE_REQUIRE_ROBUST
(1: the decoder writes robust_heart_rate.csv, and its absence is a failure).
Without the recordings (TAVRIC_TROIKA_DIR, else /work/shared/data/troika) it
exits 77, which CTest reports as skipped.
"""

import json
import os
import subprocess
import sys
import unittest

ENV = os.environ
TROIKA = ENV.get("TAVRIC_TROIKA_DIR", "/work/shared/data/troika")
SCRATCH = os.path.join(ENV.get("TAVRIC_SCRATCH", "/tmp/tavric-tools-test"), "evaluate-hr")
REQUIRE_ROBUST = ENV.get("TAVRIC_EVALUATE_REQUIRE_ROBUST", "1") not in ("", "0", "OFF", "off")

# The robust path measured 1.74-1.75 bpm mean MAE on 2026-12-21, with every
# reference window but a handful estimated; a regression bound a little
# beyond that (these twelve are a development set, not the target). Since
# 2027-01-04 it withholds estimates on a pedal stroke's comb, and took the
# slow walk at the start of some recordings for pedalling: coverage 0.954;
# 0.967 once a stroke needs a pedal cadence (the same day, later; 0.978
# without the stage).
ROBUST_MEAN_MAE_BOUND_BPM = 2.1
ROBUST_MIN_COVERAGE = 0.96
# The library's estimator, mean over the twelve recordings as measured on
# 2026-12-21 (it locks onto the arm swing on several running recordings).
# The band notices any change of that path, for better or worse; a change
# that is meant moves this figure with it.
DEFAULT_MEAN_MAE_BPM = 20.54
DEFAULT_MAE_BAND_BPM = 0.5
# One estimate a second from the tenth second on covers every reference
# window but the first; less means estimates are missing or misdated.
DEFAULT_MIN_COVERAGE = 0.98
# The wrist-exercise recordings (TAVRIC_WRIST_EXERCISE_DIR, else
# /work/shared/data/wrist-exercise; left out when absent), robust path, as
# measured on 2027-01-04: mean MAE 5.63 bpm over the ten, 6.80 per subject,
# 2.3 % of estimates on a motion harmonic (mean over the ten; 0.9 % pooled
# with TROIKA), coverage 0.875 (0.92 before the first lock under motion
# waited for its confirmation); pooled with TROIKA channel 1, 98.3 % of the
# estimates at confidence >= 0.75 within 5 bpm and 99.9 % within 15. With
# estimates on a pedal stroke's comb withheld (same day, later): 4.98 bpm,
# 6.21 per subject, 1.3 % on a motion harmonic (0.5 % pooled), coverage
# 0.79 (s5_low_resistance_bike 0.42), 98.4 % and 100 %. With a pedal
# cadence of 36 and up required of a stroke (later still): 5.01 bpm, 6.23
# per subject, 1.3 % (0.5 % pooled), coverage 0.797, 98.4 % and 100 %
# (4.28 bpm, 4.52 per subject, 1.4 %, coverage 0.806, 98.5 % and 100 %
# with the running work beside it).
# Regression bounds a little beyond those.
# Running (three recordings), with the step line as the standing hypothesis
# (same day, later): 4.89 bpm, 3.8 % (7.32 bpm, 5.3 % before; s4_run's heart
# at the cadence 2.88 bpm, 9.24 before); the bound on MAPE is a consumer
# heart-rate monitor's usual 10 %.
RUN_MAE_BOUND_BPM = 5.2
RUN_MAPE_BOUND = 10.0
WRIST = ENV.get("TAVRIC_WRIST_EXERCISE_DIR", "/work/shared/data/wrist-exercise")
WRIST_MEAN_MAE_BOUND_BPM = 5.6
WRIST_LOCKED_BOUND = 0.02
WRIST_MIN_COVERAGE = 0.78
CONFIDENT_WITHIN5 = 0.95
CONFIDENT_WITHIN15 = 0.99


class TroikaHeartRate(unittest.TestCase):
    @classmethod
    def setUpClass(cls):
        out = os.path.join(SCRATCH, "results.json")
        r = subprocess.run([ENV["TAVRIC_EVALUATE_HR"], "--data", TROIKA, "--wrist", WRIST, "--work", SCRATCH,
                            "--decoder", ENV["TAVRIC_DECODE"], "--encoder", ENV["TAVRIC_ENCODE_RECORDING"],
                            "--json", out], capture_output=True, text=True)
        print(r.stdout, file=sys.stderr)
        assert r.returncode == 0, r.stderr
        cls.table = r.stdout
        with open(out) as f:
            cls.results = json.load(f)

    def test_every_recording_is_scored(self):
        names = sorted(n for n in os.listdir(TROIKA) if n.startswith("DATA_") and n.endswith(".mat"))
        self.assertEqual([r["recording"] for r in self.results["recordings"]], [n[5:-4] for n in names])
        for r in self.results["recordings"]:
            with self.subTest(r["recording"]):
                self.assertEqual(r["polarity"], 1, "TROIKA's PPG rises at systole; the encoder negates it")
                self.assertEqual(r["saturated_deltas"], 0)

    def test_default_path_stays_where_it_is(self):
        mean = self.results["mean"]["default"]
        self.assertAlmostEqual(mean["mae"], DEFAULT_MEAN_MAE_BPM, delta=DEFAULT_MAE_BAND_BPM)
        for r in self.results["recordings"]:
            with self.subTest(r["recording"]):
                self.assertGreaterEqual(r["default"]["coverage"], DEFAULT_MIN_COVERAGE)

    def test_robust_path(self):
        missing = [r["recording"] for r in self.results["recordings"] if r["robust"] is None]
        if missing and not REQUIRE_ROBUST:
            self.assertIn("n/a", self.table.splitlines()[-1])
            self.skipTest("no robust_heart_rate.csv, and TAVRIC_EVALUATE_REQUIRE_ROBUST=0 says it is not built")
        self.assertEqual(missing, [], "no robust_heart_rate.csv in the decode of these recordings")
        mean = self.results["mean"]["robust"]
        self.assertLessEqual(mean["mae"], ROBUST_MEAN_MAE_BOUND_BPM)
        self.assertGreaterEqual(mean["coverage"], ROBUST_MIN_COVERAGE)

    @unittest.skipUnless(os.path.isdir(os.path.join(WRIST, "edf")), "no wrist-exercise recordings in " + WRIST)
    def test_wrist_exercise_and_confidence(self):
        sets = self.results["sets"]
        wrist = sets["wrist"]
        self.assertEqual(len(wrist["recordings"]), len(os.listdir(os.path.join(WRIST, "edf"))))
        self.assertLessEqual(wrist["mean"]["robust"]["mae"], WRIST_MEAN_MAE_BOUND_BPM)
        self.assertLessEqual(wrist["mean"]["robust"]["locked"], WRIST_LOCKED_BOUND)
        self.assertGreaterEqual(wrist["mean"]["robust"]["coverage"], WRIST_MIN_COVERAGE)
        run = wrist["activities"]["run"]["robust"]
        self.assertLessEqual(run["mae"], RUN_MAE_BOUND_BPM)
        self.assertLessEqual(run["mape"], RUN_MAPE_BOUND)
        confident = [b for b in sets["pooled"]["reliability"] if b.get("cumulative")][0]
        self.assertGreater(confident["estimates"], 1000)
        self.assertGreaterEqual(confident["within5"], CONFIDENT_WITHIN5)
        self.assertGreaterEqual(confident["within15"], CONFIDENT_WITHIN15)


if __name__ == "__main__":
    if not (os.path.isdir(TROIKA) and any(n.startswith("DATA_") for n in os.listdir(TROIKA))):
        print("skipped: no TROIKA recordings in %s (set TAVRIC_TROIKA_DIR)" % TROIKA)
        sys.exit(77)
    unittest.main()
