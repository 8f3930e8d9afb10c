#!/usr/bin/python3
"""The heart-rate evaluation's encoding and scoring: measured arrays come out
of the decoder as they went into the generation-4 packets (optical running
sums, acceleration counts, sample times, the band worn), the processed BVP
trails the raw optical value by the lag the scoring assumes, TROIKA's PPG is
turned to fall at systole, and estimates are matched to the reference
windows they saw.

CTest passes TAVRIC_DECODE, TAVRIC_ENCODE_RECORDING and TAVRIC_SCRATCH; the
TROIKA case runs when TAVRIC_TROIKA_DIR (else /work/shared/data/troika) holds
the recordings.
"""

import csv
import math
import os
import shutil
import struct
import subprocess
import sys
import unittest

import numpy as np
from scipy import signal

sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "..", "tools", "evaluate"))
import evaluate_hr as E  # noqa: E402

ENV = os.environ
SCRATCH = os.path.join(ENV.get("TAVRIC_SCRATCH", "/tmp/tavric-tools-test"), "evaluate-encoding")
TROIKA = ENV.get("TAVRIC_TROIKA_DIR", "/work/shared/data/troika")


def rows(path):
    with open(path, newline="") as f:
        return list(csv.DictReader(f))


def decode(name, green, red, acc):
    return E.encode_and_decode(green, red, acc, SCRATCH, name, ENV["TAVRIC_ENCODE_RECORDING"], ENV["TAVRIC_DECODE"])


def delta_sums(target):
    """The wristband's running sum of 7-bit deltas towards round(target -
    target[0]), computed independently of the encoder, and the number of
    deltas it clamped."""
    out, s, clamped = [], 0, 0
    for v in target:
        want = int(np.rint(v - target[0])) - s
        d = min(63, max(-64, want))
        clamped += d != want
        s += d
        out.append(s)
    return np.array(out), clamped


def pulse(t, bpm):
    """A wrist pulse as the wristband sees it: the value drops at systole."""
    phase = (t * bpm / 60.0) % 1.0
    return -np.exp(-((phase - 0.2) / 0.08) ** 2) - 0.3 * np.exp(-((phase - 0.55) / 0.1) ** 2)


class SyntheticRoundTrip(unittest.TestCase):
    """Arrays with a known content through the encoder and the decoder."""

    @classmethod
    def setUpClass(cls):
        rng = np.random.default_rng(3)
        n, m = 64 * 40 + 5, 32 * 40 + 3  # tails shorter than a packet
        cls.t = (np.arange(n) + 1) / 64.0
        green = 24000 + 30 * pulse(cls.t, 72) + 8 * np.sin(2 * np.pi * 0.05 * cls.t)
        # A jump no 7-bit delta can carry: the sum catches up over 4 samples.
        green[1500:] += 200
        cls.green, cls.red = green, 18000 + 1.2 * rng.standard_normal(n)
        acc = rng.integers(-128, 128, size=(m, 3)).astype(np.int8)
        acc[:3] = [[-128, 127, 0], [127, -128, -1], [0, 0, 0]]
        cls.acc = acc
        cls.decoded, cls.counts = decode("synthetic", cls.green, cls.red, cls.acc)

    def test_optical_channels_are_the_running_sums(self):
        b = rows(os.path.join(self.decoded, "bvp.csv"))
        self.assertEqual(len(b), (len(self.green) // 11) * 11)
        k = len(b)
        green, clamped = delta_sums(self.green[:k])
        np.testing.assert_array_equal([int(r["green"]) for r in b], green)
        np.testing.assert_array_equal([int(r["red"]) for r in b], delta_sums(self.red[:k])[0])
        np.testing.assert_array_equal(green[1504:], np.rint(self.green[1504:k] - self.green[0]))
        self.assertGreaterEqual(clamped, 2)
        self.assertEqual(self.counts["saturated_deltas"], clamped)
        times = np.array([float(r["time"]) for r in b]) - E.START
        np.testing.assert_allclose(times, self.t[:k], atol=1e-6)

    def test_acceleration_counts_and_times(self):
        a = rows(os.path.join(self.decoded, "acc.csv"))
        self.assertEqual(len(a), (len(self.acc) // 6) * 6)
        got = np.array([[int(r["x"]), int(r["y"]), int(r["z"])] for r in a])
        np.testing.assert_array_equal(got, self.acc[:len(a)].astype(int))
        times = np.array([float(r["time"]) for r in a]) - E.START
        np.testing.assert_allclose(times, (np.arange(len(a)) + 1) / 32.0, atol=1e-6)

    def test_band_reads_as_worn_from_the_first_second(self):
        e = rows(os.path.join(self.decoded, "eda.csv"))
        on = np.array([int(r["on_wrist"]) for r in e])
        t = np.array([float(r["time"]) for r in e]) - E.START
        self.assertGreater(len(e), 16 * 38)
        self.assertTrue(on[t >= 1.5].all(), "on-wrist drops after 1.5 s")
        self.assertGreater(t[-1], 39)

    def test_processed_bvp_trails_the_optical_value_by_the_scored_lag(self):
        # The default estimator's window is the processed BVP; the scoring
        # dates it DEFAULT_BVP_LAG_S behind the estimate's time.
        b = rows(os.path.join(self.decoded, "bvp.csv"))[:1400]
        b_, a_ = signal.butter(2, [0.7 / 32, 5 / 32], "band")
        green = signal.filtfilt(b_, a_, [float(r["green"]) for r in b])
        bvp = np.array([float(r["bvp"]) if r["bvp"] else 0.0 for r in b])
        x = green[300:1300]
        corr = [np.corrcoef(x, bvp[300 + lag:1300 + lag])[0, 1] for lag in range(0, 100)]
        best = int(np.argmax(np.abs(corr)))
        self.assertLess(corr[best], -0.9, "the processed BVP is the negated pulse")
        self.assertLessEqual(abs(best - E.DEFAULT_BVP_LAG_S * 64), 6)


class EncoderInput(unittest.TestCase):
    def test_bad_arrays_files_are_refused(self):
        os.makedirs(SCRATCH, exist_ok=True)
        good = os.path.join(SCRATCH, "good.arrays")
        E.write_arrays(good, np.full(640, 24000.0), np.full(640, 18000.0), np.zeros((320, 3), np.int8))
        with open(good, "rb") as f:
            data = f.read()
        nan = bytearray(data)
        nan[16:24] = np.array([np.nan], "<f8").tobytes()
        cases = [("text", b"time,green\n1,2\n", "not an arrays file"),
                 ("truncated", data[:-1], "expected"),
                 ("NaN optical value", bytes(nan), "finite"),
                 ("too short", E.MAGIC + struct.pack("<II", 10, 5) + bytes(16 * 10 + 15), "less than a second")]
        for label, content, why in cases:
            with self.subTest(label):
                path = os.path.join(SCRATCH, "bad.arrays")
                with open(path, "wb") as f:
                    f.write(content)
                r = subprocess.run([ENV["TAVRIC_ENCODE_RECORDING"], path, "--packets", path + ".packets"],
                                   capture_output=True, text=True)
                self.assertEqual(r.returncode, 1)
                self.assertIn(why, r.stderr)
        r = subprocess.run([ENV["TAVRIC_ENCODE_RECORDING"], good, "--packets", good + ".packets"],
                           capture_output=True, text=True)
        self.assertEqual(r.returncode, 0, r.stderr)


class Polarity(unittest.TestCase):
    def test_systolic_edge_direction(self):
        rate = 125.0
        t = np.arange(int(40 * rate)) / rate
        beats = np.arange(0.5, 39.5, 60 / 75.0)
        ecg = np.zeros_like(t)
        for b in beats:
            ecg += np.exp(-((t - b) / 0.01) ** 2)
        ecg += 0.02 * np.random.default_rng(1).standard_normal(len(t))
        # Each beat reaches the wrist 0.2 s after its R wave: a quick drop, a
        # slow recovery.
        falls = np.zeros_like(t)
        for b in beats:
            tau = np.clip(t - b - 0.2, 0, None)
            falls -= (1 - np.exp(-tau / 0.03)) * np.exp(-tau / 0.25)
        cases = [("falls at systole", ecg, falls, -1), ("rises at systole", ecg, -falls, 1),
                 ("inverted ECG leads", -ecg, falls, -1), ("no ECG", np.zeros_like(t), falls, 0)]
        for label, e, p, want in cases:
            with self.subTest(label):
                self.assertEqual(E.systole_polarity(e, p, rate), want)


class Scoring(unittest.TestCase):
    def test_windows_the_estimates_saw(self):
        # Default: the estimate at t saw [t - 11.2, t - 1.2); robust: [t - 8, t).
        cases = [(E.default_windows, 10.0, 0), (E.default_windows, 11.0, 0), (E.default_windows, 12.0, 1),
                 (E.default_windows, 13.08, 1), (E.default_windows, 14.0, 2),
                 (E.robust_windows, 8.0, 0), (E.robust_windows, 10.0, 1), (E.robust_windows, 307.9, 150)]
        for windows, t, want in cases:
            with self.subTest(windows=windows.__name__, t=t):
                self.assertEqual(int(windows(np.array([t]))[0]), want)

    def test_missing_and_out_of_range_estimates(self):
        path = os.path.join(SCRATCH, "robust_fixture.csv")
        os.makedirs(SCRATCH, exist_ok=True)
        with open(path, "w") as f:
            f.write("time,hr_bpm,confidence\n")
            for t, hr in [(6, "90"), (8, "70"), (10, ""), (12, "nan"), (14, "80"), (16, "84"), (30, "99")]:
                f.write("%.6f,%s,0.5\n" % (E.START + t, hr))
        t, hr = E.read_estimates(path)
        self.assertTrue(math.isnan(hr[2]) and math.isnan(hr[3]))
        _, confidence = E.read_estimates(path, "confidence")
        p = E.hr_metrics.pairs(E.robust_windows(t), hr, confidence, np.array([72.0, 75, 77, 78, 80]))
        s = E.hr_metrics.scores(p)
        # Windows 0, 3 and 4 have estimates (errors 2, 2, 4); 1 and 2 none; -1 and 11 are outside.
        self.assertEqual(s["estimates"], 3)
        self.assertAlmostEqual(s["mae"], 8 / 3)
        self.assertAlmostEqual(s["coverage"], 3 / 5)

    def test_table_says_na_without_the_robust_path(self):
        r = [({"recording": "01", "subject": "a", "activity": "run", "default": {"mae": 12.0, "coverage": 0.99},
               "robust": None}, None),
             ({"recording": "02", "subject": "b", "activity": "run", "default": {"mae": 14.0, "coverage": 0.97},
               "robust": None}, None)]
        rep = E.report({"troika": r})
        self.assertEqual(rep["troika"]["mean"]["default"], {"mae": 13.0, "coverage": 0.98})
        self.assertIsNone(rep["troika"]["mean"]["robust"])
        mean = [line.split() for line in E.table(rep).splitlines() if line.startswith("mean")]
        self.assertEqual(mean, [["mean"] + ["n/a"] * len(E.COLUMNS) + ["13.00"]])

    def test_error_runs_locks_and_reliability(self):
        # Windows 0..9 with a gap at 5; reference 100; swing 40 bpm (harmonics 40, 80, 120, 160).
        windows = np.array([0, 1, 2, 3, 4, 6, 7, 8, 9])
        est = np.array([100, 125, 130, 123, 100, 79, 81, 100, 121.0])
        conf = np.array([0.95, 0.1, 0.2, 0.3, 0.8, 0.6, 0.6, 0.9, 0.76])
        ref = np.full(10, 100.0)
        p = E.hr_metrics.pairs(windows, est, conf, ref, np.full(len(est), 40.0))
        s = E.hr_metrics.scores(p)
        self.assertEqual(s["longest20_s"], 6.0)  # windows 1-3; 6-7 are cut from them by the good window 4
        # 125 and 130 are not within 3 bpm of a harmonic; 123, 79, 81, 121 are.
        self.assertAlmostEqual(s["locked"], 4 / 9)
        self.assertAlmostEqual(s["over10"], 6 / 9)
        rows = {(b["from"], bool(b.get("cumulative"))): b for b in E.hr_metrics.reliability(p)}
        self.assertEqual(rows[(0.75, True)]["estimates"], 4)
        self.assertAlmostEqual(rows[(0.75, True)]["within5"], 3 / 4)
        self.assertAlmostEqual(rows[(0.75, True)]["within15"], 3 / 4)
        self.assertEqual(rows[(0.0, False)]["estimates"], 2)
        self.assertEqual(rows[(0.0, False)]["within15"], 0.0)


class WristExerciseReading(unittest.TestCase):
    def test_edf_signals_come_back_in_physical_units(self):
        import wrist_exercise as W
        path = os.path.join(SCRATCH, "fixture.edf")
        os.makedirs(SCRATCH, exist_ok=True)
        labels = ["chest_ecg", "wrist_low_noise_", "wrist_low_noise_"]
        digital = np.array([[[-32768, 0, 32767, 100]] * 3] * 2, "<i2")  # 2 records, 3 signals, 4 samples
        with open(path, "wb") as f:
            head = "0".ljust(8) + "x".ljust(80) + "y".ljust(80) + "01.01.12" + "00.00.00" + \
                str(256 * 4).ljust(8) + "".ljust(44) + "2".ljust(8) + "1".ljust(8) + "3".ljust(4)
            f.write(head.encode())
            for width, values in [(16, labels), (80, [""] * 3), (8, ["mV"] * 3), (8, ["-10"] * 3),
                                  (8, ["10", "20", "20"]), (8, ["-32768"] * 3), (8, ["32767"] * 3),
                                  (80, [""] * 3), (8, ["4"] * 3), (32, [""] * 3)]:
                f.write("".join(v.ljust(width) for v in values).encode())
            f.write(digital.tobytes())
        s = W.read_edf(path)
        self.assertEqual(sorted(s), ["chest_ecg", "wrist_low_noise__x", "wrist_low_noise__y"])
        np.testing.assert_allclose(s["chest_ecg"][:3], [-10, 10 / 65535, 10], atol=1e-9)
        np.testing.assert_allclose(s["wrist_low_noise__y"][:3], [-10, 5 + 15 / 65535, 20], atol=1e-9)
        self.assertEqual(len(s["chest_ecg"]), 8)

    def test_reference_skips_a_missed_beat(self):
        import wrist_exercise as W
        beats = np.arange(0, 40, 0.5)  # 120 bpm
        missed = np.delete(beats, 20)  # one annotation lost at 10 s: an interval of 1 s
        for name, b in [("all beats", beats), ("one missed", missed)]:
            with self.subTest(name):
                ref = W.reference(b, 40.0)
                self.assertEqual(len(ref), 17)
                np.testing.assert_allclose(ref, 120.0)
        self.assertTrue(np.isnan(W.reference(np.array([0.0, 10.0, 11.0]), 20.0)).all())


@unittest.skipUnless(os.path.isdir(TROIKA) and E.recordings(TROIKA), "no TROIKA recordings in " + TROIKA)
class TroikaRoundTrip(unittest.TestCase):
    def test_recording_arrives_as_encoded_and_falls_at_systole(self):
        name, data, ref = E.recordings(TROIKA)[0]
        sig, _ = E.load(data, ref)
        green, red, acc, info = E.wristband_arrays(sig)
        p5, p95 = np.percentile(green, [5, 95])
        self.assertAlmostEqual(p95 - p5, E.GREEN_RANGE_COUNTS, delta=0.5)
        decoded, counts = decode("troika", green, red, acc)
        b = rows(os.path.join(decoded, "bvp.csv"))
        got = np.array([int(r["green"]) for r in b])
        np.testing.assert_array_equal(got, delta_sums(green[:len(got)])[0])
        a = rows(os.path.join(decoded, "acc.csv"))
        np.testing.assert_array_equal([[int(r[c]) for c in "xyz"] for r in a], acc[:len(a)].astype(int))
        self.assertGreater(len(got), (sig.shape[1] / 125.0 - 1) * 64)
        ecg = E.resample(sig[0], 64)[:len(got)]
        self.assertEqual(E.systole_polarity(ecg, got.astype(float), 64.0), -1)


if __name__ == "__main__":
    shutil.rmtree(SCRATCH, ignore_errors=True)
    unittest.main()
