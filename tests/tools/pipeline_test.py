#!/usr/bin/python3
"""The main job's pieces end to end: a simulated recording streamed through
the real JVM host gives the same values as the offline decode of the log it
left, and what a generation-4 host receives meets the simulator's ground
truth; the report is written, its summary agrees with the decoded files, and
the page renders in headless Chromium; a folder of logs decodes through GNU
parallel with one exit code per log.

CTest passes the programs in the environment: TAVRIC_SIMULATE, TAVRIC_DECODE,
TAVRIC_REPORT, TAVRIC_BATCH, TAVRIC_SCRATCH, and for the JVM cases JAVA,
TAVRIC_STREAM_JAR and TAVRIC_LIBRARY (the JVM cases are skipped without them).
"""

import csv
import json
import os
import re
import shutil
import subprocess
import sys
import unittest

import numpy as np

sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "..", "tools", "simulator"))
from packet_stream import read_stream, stream_run_header  # noqa: E402

ENV = os.environ
START = 1700000000.0
SCRATCH = ENV.get("TAVRIC_SCRATCH", "/tmp/tavric-tools-test")
HAVE_JVM = all(ENV.get(k) for k in ("JAVA", "TAVRIC_STREAM_JAR", "TAVRIC_LIBRARY"))


def run(args, **kw):
    return subprocess.run([str(a) for a in args], capture_output=True, text=True, **kw)


def columns(path, *names):
    with open(path, newline="") as f:
        rows = list(csv.DictReader(f))
    return [[r[n] for r in rows] for n in names]


def f32(texts):
    return np.array([float(t) for t in texts], dtype=np.float32)


def simulate(folder, generation, seconds, extra=(), scenario="mixed", seed=5):
    packets = os.path.join(folder, "recording.packets")
    truth = os.path.join(folder, "truth.csv")
    r = run([ENV["TAVRIC_SIMULATE"], "--generation", generation, "--scenario", scenario, "--duration", seconds,
             "--seed", seed, "--start-time", int(START), "--packets", packets, "--truth", truth, *extra])
    assert r.returncode == 0, r.stderr
    return packets, truth


def stream_live(packets, folder):
    """Streams a packet file through the JVM host; returns the upcalls folder
    and the raw packet log the run left."""
    live = os.path.join(folder, "live")
    r = run([ENV["JAVA"], "-Xcheck:jni", "-jar", ENV["TAVRIC_STREAM_JAR"], "--library",
             ENV["TAVRIC_LIBRARY"], "--packets", packets, "--log-folder", os.path.join(folder, "logs"),
             "--run-name", "live", "--upcalls", live])
    assert r.returncode == 0, r.stderr
    assert "WARNING" not in r.stderr and "FATAL" not in r.stderr, r.stderr
    (log,) = [os.path.join(folder, "logs", n) for n in os.listdir(os.path.join(folder, "logs"))]
    return live, log


def truth_rows(path):
    """The truth CSV as kind -> array of (time_s, value) rows."""
    rows = {}
    with open(path, newline="") as f:
        for r in csv.DictReader(f):
            rows.setdefault(r["kind"], []).append((float(r["time_s"]), float(r["value"])))
    return {k: np.array(v) for k, v in rows.items()}


def floats(path, *names):
    return [np.array(c, dtype=float) for c in columns(path, *names)]


def measured(what, value, n):
    print(f"[measured] gen4 {what:<40} {value:8.4f} (n={n})", file=sys.stderr)


def ibi_match(times, ibis, beats):
    """Fraction of intervals within 50 ms of the true interval that ends
    nearest their time. An interval is dated by the running sum of detected
    intervals, which trails the true beats by a constant, so the lag that
    lines up the most intervals is taken."""
    best = 0
    for lag in np.arange(-2.0, 2.0001, 0.005):
        t = times - lag
        j = np.clip(np.searchsorted(beats, t), 1, len(beats) - 1)
        j = np.where((j > 1) & (t - beats[j - 1] < beats[j] - t), j - 1, j)
        best = max(best, int(np.sum(np.abs(ibis - (beats[j] - beats[j - 1])) <= 0.050)))
    return best / len(ibis)


def log_from_stream(packets, log):
    """The log a streaming run leaves: the run header, then 21 bytes of each
    host array (from its second byte for a tag)."""
    header, records = read_stream(packets)
    with open(log, "wb") as f:
        f.write(stream_run_header(header) + b"".join(records))
    return header


@unittest.skipUnless(HAVE_JVM, "needs JAVA, TAVRIC_STREAM_JAR and TAVRIC_LIBRARY")
class LiveAndOfflineAgree(unittest.TestCase):
    """Per generation: the upcalls of a live run against the decode of its log."""

    runs = {}
    logs = {}

    @classmethod
    def setUpClass(cls):
        for generation in (4, 3):
            folder = os.path.join(SCRATCH, f"live_gen{generation}")
            shutil.rmtree(folder, ignore_errors=True)
            os.makedirs(folder)
            faults = ["--loss-rate", 0.005, "--tag", 30, "--tag", 200]
            packets, truth = simulate(folder, generation, 300, faults)
            live, log = stream_live(packets, folder)
            # The same recording again, its log written by the simulator itself.
            direct = os.path.join(folder, "direct", os.path.basename(log))
            os.makedirs(os.path.dirname(direct))
            simulate(os.path.dirname(direct), generation, 300, faults + ["--raw-log", direct])
            cls.logs[generation] = (log, direct)
            decoded = os.path.join(folder, "decoded")
            d = run([ENV["TAVRIC_DECODE"], log, "--output", decoded, "--start", int(START), "--quiet"])
            assert d.returncode == 0, d.stderr
            cls.runs[generation] = (live, decoded, truth)

    def each(self):
        for generation, folders in sorted(self.runs.items()):
            with self.subTest(generation=generation):
                yield generation, folders

    def test_the_simulator_writes_the_log_the_streaming_run_leaves(self):
        for generation, _ in self.each():
            streamed, direct = self.logs[generation]
            with open(streamed, "rb") as a, open(direct, "rb") as b:
                want, got = a.read(), b.read()
            self.assertGreater(len(want), 21 * 1000)
            self.assertEqual(got, want)

    def test_bvp_floats_the_host_received_are_the_bvp_file(self):
        for _, (live, decoded, _) in self.each():
            (host,) = columns(os.path.join(live, "bvp.csv"), "bvp")
            recorded = np.fromfile(os.path.join(decoded, "BVP"), dtype="<f4")
            self.assertGreater(len(host), 10000)
            # The host is not sent NaN values; the file keeps them.
            np.testing.assert_array_equal(f32(host), recorded[~np.isnan(recorded)])

    def test_conductances_match_within_the_gsr_records_rounding(self):
        for generation, (live, decoded, _) in self.each():
            (host,) = columns(os.path.join(live, "eda.csv"), "conductance_uS")
            g = f32(host).astype(float)
            raw = np.fromfile(os.path.join(decoded, "GSR"), dtype=">u2").astype(float)
            self.assertEqual(len(g), len(raw))
            self.assertGreater(len(g), 1000)
            scale = 100.0 if generation == 3 else 1.0
            expected = np.where(scale * g > 0, scale * g, 0) if generation == 3 else g
            self.assertLessEqual(np.max(np.abs(expected - raw)), 0.5 + 1e-6)
            (offline,) = columns(os.path.join(decoded, "eda.csv"), "conductance_uS")
            np.testing.assert_array_equal(f32(host), f32(offline))

    def test_the_same_ibis_met_steps_and_on_wrist_changes(self):
        for _, (live, decoded, _) in self.each():
            host_t, host_ibi, host_v = columns(os.path.join(live, "ibi.csv"), "time", "ibi_s", "validity")
            off_t, off_ibi, off_v = columns(os.path.join(decoded, "ibi.csv"), "time", "ibi_s", "validity")
            self.assertGreater(len(host_ibi), 20)
            np.testing.assert_array_equal(f32(host_ibi), f32(off_ibi))
            self.assertEqual(host_v, off_v)
            # Beats are dated from the run's start time in both.
            np.testing.assert_allclose(np.array(host_t, float), np.array(off_t, float), rtol=0, atol=1e-5)

            h_met, h_steps, h_temp = columns(os.path.join(live, "met_minutes.csv"), "met", "step_events",
                                             "temperature_C")
            o_met, o_steps, o_temp = columns(os.path.join(decoded, "met_minutes.csv"), "met", "step_events",
                                             "temperature_C")
            self.assertEqual(len(h_met), 4)
            np.testing.assert_array_equal(f32(h_met), f32(o_met))
            self.assertEqual(h_steps, o_steps)
            np.testing.assert_array_equal(f32(h_temp), f32(o_temp))

            (host_types,) = columns(os.path.join(live, "steps.csv"), "type")
            (off_types,) = columns(os.path.join(decoded, "steps.csv"), "type")
            self.assertEqual(host_types, off_types)

            (changes,) = columns(os.path.join(live, "on_wrist.csv"), "on_wrist")
            (state,) = columns(os.path.join(decoded, "eda.csv"), "on_wrist")
            offline_changes = [s for k, s in enumerate(state) if s != (state[k - 1] if k else "0")]
            self.assertEqual(changes, offline_changes)
            self.assertGreaterEqual(len(changes), 3)  # on, off for the stretch off the wrist, on again

            (host_tags,) = columns(os.path.join(live, "tags.csv"), "time")
            (off_tags,) = columns(os.path.join(decoded, "tags.csv"), "word")
            self.assertEqual(len(host_tags), 2)
            self.assertEqual(off_tags, ["1", "2"])


    def test_the_optional_upcalls_carry_what_the_decoder_writes(self):
        # The host declares the optional methods: the default estimator's heart
        # rates reach it exactly as the decoder writes them, and the robust
        # path runs for it. The robust path reads the two streams' own times,
        # and live the wall clock dates the acceleration 47 ms earlier against
        # the optical samples than the decode of the log does (each stream from
        # its first packet's arrival): its steps agree exactly, its intervals
        # and rates within what that shift moves (measured: two intervals
        # split differently in 370, their sum the same to 1 us; rates within
        # 1.22 bpm, one report fewer at the end).
        for _, (live, decoded, _) in self.each():
            host = columns(os.path.join(live, "heart_rate.csv"), "time", "hr_bpm", "quality")
            off = columns(os.path.join(decoded, "heart_rate.csv"), "time", "hr_bpm", "quality")
            self.assertGreater(len(host[0]), 200)
            np.testing.assert_array_equal(f32(host[1]), f32(off[1]))
            self.assertEqual(host[2], off[2])

            def relative(folder, name, *names):
                (first,) = columns(os.path.join(folder, "bvp.csv"), "time")
                cols = columns(os.path.join(folder, name), "time", *names)
                times = np.round(np.array(cols[0], float) - float(first[0]), 2)
                return times, [np.array([float(x) if x else np.nan for x in c]) for c in cols[1:]]

            (lt, (ls, lc)), (ot, (os_, oc)) = (relative(f, "robust_steps.csv", "steps", "cadence_spm")
                                               for f in (live, decoded))
            self.assertGreater(len(lt), 100)
            np.testing.assert_allclose(lt, ot, rtol=0, atol=0.06)  # on the acceleration clock
            np.testing.assert_array_equal(ls, os_)
            np.testing.assert_array_equal(lc.astype(np.float32), oc.astype(np.float32))

            (lt, (li, _)), (ot, (oi, _)) = (relative(f, "robust_ibi.csv", "ibi_s", "flag") for f in (live, decoded))
            self.assertGreater(len(li), 300)
            self.assertLessEqual(abs(len(li) - len(oi)), 3)
            self.assertAlmostEqual(li.sum(), oi.sum(), delta=1e-3)
            self.assertAlmostEqual(np.median(li), np.median(oi), delta=0.005)

            (lt, (lh, _, lst)), (ot, (oh, _, ost)) = (
                relative(f, "robust_heart_rate.csv", "hr_bpm", "confidence", "status") for f in (live, decoded))
            common, li_, oi_ = np.intersect1d(lt, ot, return_indices=True)
            self.assertGreaterEqual(len(common), min(len(lt), len(ot)) - 1)
            self.assertGreater(np.sum(lst[li_] == 0), 100)
            both = (lst[li_] == 0) & (ost[oi_] == 0)
            self.assertGreaterEqual(np.sum(both), np.sum(lst[li_] == 0) - 3)
            self.assertLessEqual(np.max(np.abs(lh[li_][both] - oh[oi_][both])), 1.5)


@unittest.skipUnless(HAVE_JVM, "needs JAVA, TAVRIC_STREAM_JAR and TAVRIC_LIBRARY")
class JvmHostAgainstTruth(unittest.TestCase):
    """Generation 4 through the JVM host, measured against the simulator's
    truth after the first 10 s. The bridge sends the host no heart rate, so
    what is measured is what it does receive: intervals, step events, wrist
    status, conductance and sample times. Each recording loses 2% of its
    packets, as a real link does."""

    SECONDS = 180
    OFF_WRIST = (140.0, 155.0)
    runs = {}

    @classmethod
    def setUpClass(cls):
        start, end = cls.OFF_WRIST
        for name, scenario, extra in (("rest", "rest", ["--off-wrist", f"{start}:{end - start}"]),
                                      ("walk", "walk", []),
                                      ("walk-4Hz", "walk", ["--eda-rate", 4])):
            folder = os.path.join(SCRATCH, f"truth_gen4_{name}")
            shutil.rmtree(folder, ignore_errors=True)
            os.makedirs(folder)
            packets, truth = simulate(folder, 4, cls.SECONDS, ["--loss-rate", 0.02, *extra], scenario=scenario,
                                      seed=21)
            live, _ = stream_live(packets, folder)
            cls.runs[name] = (live, truth_rows(truth))

    def upcalls(self, name, file, *names):
        return floats(os.path.join(self.runs[name][0], file), *names)

    def since_start(self, name, file, rate, times):
        """Host times on the truth's clock. A live run dates each stream from
        the wall clock at its first sample, which the truth dates one sample
        period in."""
        (first,) = self.upcalls(name, file, "time")
        return times - first[0] + 1.0 / rate

    def test_valid_intervals_match_the_true_beats_at_rest(self):
        _, truth = self.runs["rest"]
        t, ibi, validity = self.upcalls("rest", "ibi.csv", "time", "ibi_s", "validity")
        t = t - START  # intervals are dated from the run's start time, not the wall clock
        keep = (validity == 0) & (t >= 10) & (t < self.OFF_WRIST[0])
        fraction = ibi_match(t[keep], ibi[keep], truth["beat"][:, 0])
        measured("rest: valid IBI within 50 ms", fraction, int(keep.sum()))
        self.assertGreater(keep.sum(), 60)
        self.assertGreaterEqual(fraction, 0.9)

    def test_step_events_follow_the_arm_swing_and_none_come_at_rest(self):
        (rest,) = self.upcalls("rest", "steps.csv", "time")
        self.assertEqual(len(rest), 0)
        _, truth = self.runs["walk"]
        (t,) = self.upcalls("walk", "steps.csv", "time")
        t = self.since_start("walk", "acc.csv", 32, t)
        # The host gets no cadence, only event times: once a streak has built
        # up, every accepted swing peak raises an event, and a gap of 2 s or
        # more is a pause, not a cadence.
        gaps, at = np.diff(t), t[1:]
        keep = (gaps < 2.0) & (at >= 10)
        cadence = np.mean(60.0 / gaps[keep])
        swing = truth["swing_rate"]
        rate = np.mean(np.interp(at[keep], swing[:, 0], swing[:, 1]))
        error = abs(cadence - rate) / rate
        measured("walk: step cadence error", error, int(keep.sum()))
        self.assertGreater(keep.sum(), 50)
        self.assertLessEqual(error, 0.05)

    def test_wrist_status_follows_the_stretch_off_the_wrist(self):
        start, end = self.OFF_WRIST
        for name in ("rest", "walk"):
            with self.subTest(name):
                _, truth = self.runs[name]
                t, state = self.upcalls(name, "on_wrist.csv", "time", "on_wrist")
                t = self.since_start(name, "eda.csv", 16, t)
                donned = truth["on_wrist"][truth["on_wrist"][:, 1] == 1, 0][0]
                self.assertEqual(state[0], 1)
                self.assertLess(t[0] - donned, 2.0)
                self.assertTrue(np.all(state[t < start] == 1), list(zip(t, state)))
                if name == "walk":
                    self.assertEqual(len(state), 1)
                    continue
                off = t[(state == 0) & (t >= start)][0] - start
                back = np.nonzero((state == 1) & (t >= end))[0][0]
                on = t[back] - end
                measured("rest: off-wrist heard after (s)", off, 1)
                measured("rest: on-wrist heard after (s)", on, 1)
                self.assertLessEqual(off, 2.0)
                self.assertLessEqual(on, 2.0)
                # One threshold without debouncing may flicker at a crossing;
                # away from the crossings the status holds.
                self.assertFalse(np.any((t > start + 2.0) & (t < end)), list(zip(t, state)))
                self.assertEqual(back, len(t) - 1, list(zip(t, state)))

    # Worst relative error, seed 21 [measured]. Walking at 16 Hz is a
    # regression bound [0.288]: that format sends the offset setting as +-9
    # steps from the last one, so a lost packet that carried a step leaves the
    # decoder's setting off by 9 until an absolute one arrives, and after the
    # loss at 114.7 s none does. The 4 Hz format, which sends the setting with
    # every sample, stays close under the same losses [0.0014]; rest [0.0026]
    # lost no packet that carried a step.
    EDA_BOUNDS = (("rest", 16, 0.05), ("walk", 16, 0.30), ("walk-4Hz", 4, 0.05))

    def test_conductance_is_the_intended_value(self):
        for name, rate, bound in self.EDA_BOUNDS:
            with self.subTest(name):
                _, truth = self.runs[name]
                (g,) = self.upcalls(name, "eda.csv", "conductance_uS")
                t, want = truth["conductance"][:, 0], truth["conductance"][:, 1]
                self.assertEqual(len(g), len(want))
                # Away from the donning and the stretch off the wrist, and above
                # 0.2 uS, where a relative error says something.
                changes = truth["on_wrist"][:, 0]
                keep = (t >= 5) & (want >= 0.2) & np.all(np.abs(t[:, None] - changes[None, :]) >= 3, axis=1)
                error = np.abs(g[keep] - want[keep]) / want[keep]
                measured(f"{name}: EDA mean relative error", error.mean(), int(keep.sum()))
                measured(f"{name}: EDA worst relative error", error.max(), int(keep.sum()))
                self.assertGreater(keep.sum(), 60 * rate)
                self.assertLessEqual(error.max(), bound)

    def test_lost_packets_are_filled_and_the_timelines_stay_in_step(self):
        for name in ("rest", "walk"):
            with self.subTest(name):
                _, truth = self.runs[name]
                lost = truth["lost"]
                for file, index, per_packet, rate in (("bvp.csv", 0, 11, 64), ("acc.csv", 2, 6, 32)):
                    sent = np.arange(1, int(self.SECONDS * rate) // per_packet + 1) * per_packet / rate
                    gone = np.isin(np.round(sent, 6), np.round(lost[lost[:, 1] == index, 0], 6))
                    self.assertGreater(gone.sum(), 0)
                    last = sent[~gone][-1]
                    (t,) = self.upcalls(name, file, "time")
                    self.assertEqual(len(t), round(last * rate), file)
                    self.assertAlmostEqual(self.since_start(name, file, rate, t)[-1], last, delta=1e-6)
                # EDA packets vary in length, so the truth dates every sample.
                self.assertGreater(np.sum(lost[:, 1] == 1), 0)
                (t,) = self.upcalls(name, "eda.csv", "time")
                want = truth["conductance"][:, 0]
                self.assertEqual(len(t), len(want))
                np.testing.assert_allclose(self.since_start(name, "eda.csv", 16, t), want, rtol=0, atol=1e-6)


class Report(unittest.TestCase):
    @classmethod
    def setUpClass(cls):
        cls.folder = os.path.join(SCRATCH, "report")
        shutil.rmtree(cls.folder, ignore_errors=True)
        os.makedirs(cls.folder)
        packets, cls.truth = simulate(cls.folder, 4, 240, ["--loss-rate", 0.01, "--eda-truth", "--breathing-truth"])
        log = os.path.join(cls.folder, "7C2A04_report.log")
        log_from_stream(packets, log)
        cls.decoded = os.path.join(cls.folder, "decoded")
        d = run([ENV["TAVRIC_DECODE"], log, "--output", cls.decoded, "--start", int(START), "--quiet"])
        assert d.returncode == 0, d.stderr
        cls.html = os.path.join(cls.folder, "report.html")
        cls.result = run([ENV["TAVRIC_REPORT"], cls.decoded, "--truth", cls.truth, "--output", cls.html])

    def summary_line(self, name):
        for line in self.result.stdout.splitlines():
            if line.startswith(name + "  "):
                return line[len(name):].split()
        self.fail(f"no '{name}' line in\n{self.result.stdout}")

    def test_summary_agrees_with_the_decoded_files(self):
        self.assertEqual(self.result.returncode, 0, self.result.stderr)
        with open(os.path.join(self.decoded, "summary.json")) as f:
            s = json.load(f)
        self.assertEqual(self.summary_line("duration")[0], "0:04:00")
        (ibis,) = columns(os.path.join(self.decoded, "ibi.csv"), "ibi_s")
        self.assertEqual(self.summary_line("IBIs accepted, default path")[0], str(len(ibis)))
        lost = sum(s["lost_packets"].values())
        self.assertGreater(lost, 0)
        self.assertEqual(self.summary_line("packets lost")[0], str(lost))
        # The truth column counts the packets the simulator dropped that the
        # sequence numbers show, as the decoder does.
        with open(self.truth) as f:
            kinds = [row["kind"] for row in csv.DictReader(f)]
        self.assertEqual(self.summary_line("packets lost")[1], str(kinds.count("lost") - kinds.count("lost_unseen")))
        hr, quality = columns(os.path.join(self.decoded, "heart_rate.csv"), "hr_bpm", "quality")
        good = [float(h) for h, q in zip(hr, quality) if q != "0"]
        self.assertEqual(self.summary_line("mean heart rate, default path (bpm)")[0], f"{sum(good) / len(good):.1f}")
        # The robust path's rows come from its own files, beside the truth.
        (robust_hr,) = columns(os.path.join(self.decoded, "robust_heart_rate.csv"), "hr_bpm")
        rates = [float(h) for h in robust_hr if h != ""]
        self.assertGreater(len(rates), 60)
        self.assertEqual(self.summary_line("mean heart rate, robust path (bpm)")[0], f"{sum(rates) / len(rates):.1f}")
        (robust_steps,) = columns(os.path.join(self.decoded, "robust_steps.csv"), "steps")
        self.assertEqual(self.summary_line("steps, robust path")[0], str(sum(int(n) for n in robust_steps)))
        self.assertEqual(s["robust"]["steps"], sum(int(n) for n in robust_steps))
        self.assertEqual(s["robust"]["heart_rates"], len(rates))
        mae = self.summary_line("heart-rate error, robust path")
        self.assertEqual(mae[0], "MAE")
        self.assertLess(float(mae[1]), 5.0)

    def test_conductance_and_breathing_are_scored_against_the_truth(self):
        # Outputs written from the truth with known errors: the summary must
        # give those errors back, over the same responses, samples and windows.
        folder = os.path.join(self.folder, "scored")
        shutil.rmtree(folder, ignore_errors=True)
        shutil.copytree(self.decoded, folder)
        truth = truth_rows(self.truth)
        seen = [(t, a) for t, a in truth["scr"] if a >= 0.05 and t > 5]
        self.assertGreater(len(seen), 3)
        (a_t, a_amp), (b_t, _), (c_t, _) = seen[:3]

        def write(name, header, rows):
            with open(os.path.join(folder, name), "w") as f:
                f.write(header + "\n" + "".join(",".join(f"{v:.6f}" for v in r) + "\n" for r in rows))
        # Onset 0.5 s late and 10 % large (found, within 25 %); 1.5 s late
        # (an extra, and its true one missed); a flagged one (not counted).
        write("scr.csv", "onset,peak,amplitude_us,rise_s,half_recovery_s,flag",
              [(START + a_t + 0.5, START + a_t + 2, 1.1 * a_amp, 1.5, 2, 0),
               (START + b_t + 1.5, START + b_t + 3, 0.2, 1.5, 2, 0), (START + c_t, START + c_t + 2, 0.2, 2, 2, 1)])
        tonic = truth["eda_tonic"]
        write("eda_phasic.csv", "time,tonic_us,phasic_us,quality",
              [(START + t, g + (0.1 if k % 2 else -0.1), 0, 0 if k % 4 else 16) for k, (t, g) in enumerate(tonic)])
        # Windows of 32 s every 5 s, each 1 breath/min above the true mean.
        breaths = truth["breath_rate"]
        ends = np.arange(40.0, 240.0, 5.0)
        means = [np.mean(breaths[(breaths[:, 0] > e - 32) & (breaths[:, 0] <= e), 1]) for e in ends]
        write("respiration.csv", "time,rate_brpm,quality",
              [(START + e, m + 1 if k % 3 else float("nan"), 1) for k, (e, m) in enumerate(zip(ends, means))])
        r = run([ENV["TAVRIC_REPORT"], folder, "--truth", self.truth, "--output", os.path.join(folder, "r.html")])
        self.assertEqual(r.returncode, 0, r.stderr)
        self.result, kept = r, self.result
        try:
            found = self.summary_line("responses >= 0.05 uS (onset within 1 s)")
            self.assertEqual(found[:6], ["1", "found,", "1", "extra", "(2", "clean)"])
            changes = truth["on_wrist"]
            on = [(t0, t1) for (t0, v), (t1, _) in zip(changes, list(changes[1:]) + [(1e9, 0)]) if v == 1]
            on_wrist = sum(1 for t, a in truth["scr"] if a >= 0.05 and any(t0 <= t < t1 for t0, t1 in on))
            self.assertEqual(found[6:], [str(on_wrist), "on", "the", "wrist"])
            amplitude = self.summary_line("response amplitude, matched (uS)")
            self.assertEqual([amplitude[0], amplitude[2], amplitude[-3]],
                             [f"{1.1 * a_amp:.3f}", "100%", f"{a_amp:.3f}"])
            level = self.summary_line("tonic level (uS)")
            self.assertEqual(level[2], "0.100")
            # Every fourth sample is flagged, and those off the wrist do not count.
            share = np.mean([k % 4 != 0 and any(t0 <= t < t1 for t0, t1 in on) for k, (t, _) in enumerate(tonic)])
            self.assertEqual(level[4], f"{100 * share:.0f}%")
            rate = self.summary_line("breathing rate (breaths/min)")
            rated = [m for k, m in enumerate(means) if k % 3]
            self.assertEqual(rate[:6], [f"{np.mean(rated) + 1:.1f}", "in", str(len(rated)), "of", str(len(ends)),
                                        "windows,"])
            self.assertEqual(rate[6:], ["MAE", "1.00", f"{np.mean(rated):.1f}", "(same", "windows)"])
        finally:
            self.result = kept

    def test_the_page_is_one_file_that_loads_nothing(self):
        # It opens offline and from anywhere: no script, style or image is
        # fetched from elsewhere (report_browser_test.py draws it).
        self.assertEqual(self.result.returncode, 0, self.result.stderr)
        with open(self.html) as f:
            page = f.read()
        for reference in ("<script src", "<link", "<img", "@import", "url("):
            self.assertNotIn(reference, page)
        self.assertIn("IBIs accepted", page)
        self.assertIn('id="report-data"', page)

    def test_filled_samples_are_marked_as_lost_packets(self):
        # A decoder that marks filled samples (a last column, read by name)
        # has each run of them drawn as one lost-packet stretch.
        folder = os.path.join(self.folder, "filled")
        shutil.rmtree(folder, ignore_errors=True)
        shutil.copytree(self.decoded, folder)
        # Only the conductance marks them here: its column is set to known runs.
        for name in ("bvp.csv", "acc.csv"):
            os.remove(os.path.join(folder, name))
        path = os.path.join(folder, "eda.csv")
        with open(path) as f:
            rows = [line.split(",") for line in f.read().splitlines()]
        if "filled" not in rows[0]:
            rows = [rows[0] + ["filled"]] + [r + ["0"] for r in rows[1:]]
        column = rows[0].index("filled")
        runs = [(100, 120), (500, 501)]
        filled = {k for a, b in runs for k in range(a, b)}
        for k, r in enumerate(rows[1:]):
            r[column] = str(int(k in filled))
        with open(path, "w") as f:
            f.write("".join(",".join(r) + "\n" for r in rows))
        lines = [",".join(r) for r in rows]
        page = os.path.join(self.folder, "filled.html")
        r = run([ENV["TAVRIC_REPORT"], folder, "--output", page])
        self.assertEqual(r.returncode, 0, r.stderr)
        with open(page) as f:
            data = json.loads(re.search(r'<script id="report-data" type="application/json">(.*?)</script>',
                                        f.read(), re.S).group(1))
        times = [float(line.split(",")[0]) for line in lines[1:]]
        self.assertEqual(data["marks"]["lost"], [[times[a], times[b - 1]] for a, b in runs])

    def test_static_figures_for_papers(self):
        folder = os.path.join(self.folder, "figures")
        r = run([ENV["TAVRIC_REPORT"], self.decoded, "--output", os.path.join(self.folder, "again.html"),
                 "--static", folder])
        self.assertEqual(r.returncode, 0, r.stderr)
        import matplotlib.image
        names = sorted(os.listdir(folder))
        # The figures of the page's plots, those of the newer outputs too.
        for name in ("acceleration.png", "confidence.png", "intervals.png", "respiration.png",
                     "responses_per_minute.png", "temperature.png"):
            self.assertIn(name, names)
        for name in names:
            pixels = matplotlib.image.imread(os.path.join(folder, name))[:, :, :3]
            # Each figure has drawn lines in several colours, not a blank.
            colours = {tuple(p) for p in (pixels[::5, ::5] * 8).astype(int).reshape(-1, 3)}
            self.assertGreater(len(colours), 5, name)

    def test_a_folder_that_was_not_decoded_is_refused(self):
        r = run([ENV["TAVRIC_REPORT"], self.folder])
        self.assertEqual(r.returncode, 1)
        self.assertIn("summary.json is missing", r.stderr)


class LostPacketCounts(unittest.TestCase):
    # (generation, options, seed): each loses a packet of a sequenced stream
    # after that stream's last one to arrive; most also lose temperature or
    # battery packets, which carry no sequence number.
    CASES = [(2, [], 4), (2, [], 6), (3, [], 6), (4, ["--eda-rate", 4], 8), (4, ["--eda-rate", 16], 7)]
    STREAMS = {"bvp": 0, "eda": 1, "acc": 2}

    def test_the_decoder_counts_every_loss_the_simulator_says_it_can_see(self):
        unseen_kinds = set()
        for generation, options, seed in self.CASES:
            with self.subTest(generation=generation, options=options, seed=seed):
                folder = os.path.join(SCRATCH, "lost", f"g{generation}{''.join(map(str, options))}s{seed}")
                shutil.rmtree(folder, ignore_errors=True)
                os.makedirs(folder)
                log = os.path.join(folder, "7C2A04_lost.log")
                _, truth = simulate(folder, generation, 60, ["--loss-rate", 0.05, "--repeat-rate", 0.02, *options,
                                                             "--raw-log", log], seed=seed)
                out = os.path.join(folder, "decoded")
                r = run([ENV["TAVRIC_DECODE"], log, "--output", out, "--start", int(START), "--quiet"])
                self.assertEqual(r.returncode, 0, r.stderr)
                with open(os.path.join(out, "summary.json")) as f:
                    decoded = json.load(f)["lost_packets"]
                rows = truth_rows(truth)
                lost, unseen = rows["lost"][:, 1], rows.get("lost_unseen", np.zeros((0, 2)))[:, 1]
                for stream, kind in self.STREAMS.items():
                    self.assertEqual(decoded[stream], np.sum(lost == kind) - np.sum(unseen == kind), stream)
                self.assertEqual(sum(decoded.values()), len(lost) - len(unseen))
                unseen_kinds |= {"sequenced" if k in self.STREAMS.values() else "unsequenced" for k in unseen}
        self.assertEqual(unseen_kinds, {"sequenced", "unsequenced"})


class BatchDecoding(unittest.TestCase):
    def test_a_folder_of_logs_fans_out_with_one_exit_code_per_log(self):
        if shutil.which("parallel") is None:
            self.skipTest("GNU parallel is not installed (scripts/setup installs it)")
        folder = os.path.join(SCRATCH, "batch")
        shutil.rmtree(folder, ignore_errors=True)
        logs = os.path.join(folder, "logs")
        os.makedirs(logs)
        packets, _ = simulate(folder, 4, 90)
        good = os.path.join(logs, "7C2A04_good.log")
        log_from_stream(packets, good)
        shutil.copy(good, os.path.join(logs, "7C2A04_second.log"))
        with open(good, "rb") as f:
            data = f.read()
        with open(os.path.join(logs, "7C2A04_cut.log"), "wb") as f:
            f.write(data[:21 * 500 + 8])
        with open(os.path.join(logs, "notes.log"), "w") as f:
            f.write("not a log at all\n")
        out = os.path.join(folder, "decoded")
        r = run([ENV["TAVRIC_BATCH"], logs, out, "--start", int(START)],
                env={**ENV, "TAVRIC_DECODE": ENV["TAVRIC_DECODE"], "PARALLEL_JOBS": "2"})
        self.assertEqual(r.returncode, 2, r.stderr)  # some logs failed: notes.log is not a log
        with open(os.path.join(out, "index.csv")) as f:
            codes = {row["log"][:-4]: int(row["exit_status"]) for row in csv.DictReader(f)}
        self.assertEqual(codes, {"7C2A04_good": 0, "7C2A04_second": 0, "7C2A04_cut": 5, "notes": 2})
        for name in ("7C2A04_good", "7C2A04_second"):
            self.assertTrue(os.path.exists(os.path.join(out, name, "bvp.csv")))
        # The truncated log is decoded up to its last whole record.
        (cut,) = columns(os.path.join(out, "7C2A04_cut", "acc.csv"), "x")
        self.assertGreater(len(cut), 0)
        # A truncated last record is a warning; tests/batch covers the rest.
        self.assertIn("4 logs: 3 decoded, 1 of them with a truncated last record, 1 failed", r.stderr)


if __name__ == "__main__":
    unittest.main(verbosity=2)
