#!/usr/bin/python3
"""scripts/decode-batch as a study runs it: a tree of logs decoded once and
skipped after, a run killed halfway completed by the next, paths that a
shell would split or execute, the exit codes, the index, and the progress
line on a terminal."""

import csv
import fcntl
import json
import os
import pty
import shutil
import signal
import subprocess
import sys
import time
import unittest

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
from study import ENV, SCRATCH, Study, batch, decoded_files, read_index  # noqa: E402


def counting_decoder(folder):
    """A tavric-decode that notes every call in a file before running the real one."""
    calls = os.path.join(folder, "calls.txt")
    wrapper = os.path.join(folder, "counting-decode")
    with open(wrapper, "w") as f:
        f.write(f'#!/bin/sh\necho "$1" >> "{calls}"\nexec "{ENV["TAVRIC_DECODE"]}" "$@"\n')
    os.chmod(wrapper, 0o755)
    return wrapper, calls


def calls_since(calls, mark):
    if not os.path.exists(calls):
        return []
    with open(calls) as f:
        return f.read().splitlines()[mark:]


class DecodedStudy(unittest.TestCase):
    @classmethod
    def setUpClass(cls):
        if shutil.which("parallel") is None:
            raise unittest.SkipTest("GNU parallel is not installed (scripts/setup installs it)")
        cls.study = Study("batch")
        cls.reference = cls.study.out("reference")
        cls.first = batch("--start-table", cls.study.table, "--jobs", "4", cls.study.logs, cls.reference)
        cls.files = decoded_files(cls.reference)


class ResumeAndRerun(DecodedStudy):
    def test_a_second_run_does_no_work_and_a_changed_log_is_redone(self):
        self.assertEqual(self.first.returncode, 2, self.first.stderr)  # notes.log is not a log
        out = self.study.out("rerun")
        decoder, calls = counting_decoder(self.study.root)
        env = {"TAVRIC_DECODE": decoder}
        args = ["--start-table", self.study.table, self.study.logs, out]
        r = batch(*args, env=env)
        self.assertEqual(r.returncode, 2, r.stderr)
        self.assertEqual(len(calls_since(calls, 0)), len(self.study.expected))
        mark = len(calls_since(calls, 0))
        times = {p: os.stat(os.path.join(out, p)).st_mtime_ns for p in decoded_files(out) if p != "index.csv"}

        r = batch(*args, env=env)
        self.assertEqual(r.returncode, 2, r.stderr)
        self.assertEqual(calls_since(calls, mark), [])
        self.assertIn(f"0 through the decoder now, {len(self.study.expected)} skipped as done", r.stderr)
        self.assertEqual({p: os.stat(os.path.join(out, p)).st_mtime_ns for p in times}, times)
        self.assertEqual(decoded_files(out), self.files)

        # What makes a log's earlier decode stale, and which log is redone.
        _, day2 = self.study.logs_data["site A/P01/7C2A04_day2.log"]
        _, twice = self.study.logs_data["site B/P04/7C2A04_twice.log"]
        later = time.time() + 5
        cases = (
            ("log rewritten later", lambda: os.utime(day2, (later, later)), [day2]),
            ("a run's summary.json deleted", lambda: os.remove(os.path.join(out, "site B/P04/7C2A04_twice",
                                                                          "run-2", "summary.json")), [twice]),
            ("--redo", None, None),
        )
        for name, change, redone in cases:
            with self.subTest(name):
                mark = len(calls_since(calls, 0))
                if change:
                    change()
                    r = batch(*args, env=env)
                else:
                    r = batch("--redo", *args, env=env)
                    redone = [p for _, p in self.study.logs_data.values()]
                self.assertEqual(r.returncode, 2, r.stderr)
                self.assertEqual(sorted(calls_since(calls, mark)), sorted(redone))
        self.assertEqual(decoded_files(out), self.files)

    def test_changed_decoder_options_redo_every_log(self):
        out = self.study.out("options")
        decoder, calls = counting_decoder(self.study.root)
        env = {"TAVRIC_DECODE": decoder}
        batch("--start-table", self.study.table, self.study.logs, out, env=env)
        mark = len(calls_since(calls, 0))
        r = batch("--start-table", self.study.table, self.study.logs, out, "--sample-rate", "64", env=env)
        self.assertEqual(r.returncode, 2, r.stderr)
        self.assertEqual(len(calls_since(calls, mark)), len(self.study.expected))

    def test_a_log_replaced_by_one_that_does_not_decode_loses_its_old_runs(self):
        logs = os.path.join(self.study.root, "replaced-logs")
        shutil.rmtree(logs, ignore_errors=True)
        shutil.copytree(self.study.logs, logs)
        os.remove(os.path.join(logs, "notes.log"))
        out = self.study.out("replaced")
        self.assertEqual(batch(logs, out).returncode, 0)
        with open(os.path.join(logs, "site B/P04/7C2A04_twice.log"), "wb") as f:
            f.write(b"overwritten by a text editor\n")
        r = batch(logs, out)
        self.assertEqual(r.returncode, 2, r.stderr)
        rows = [row for row in read_index(out) if row["log"] == "site B/P04/7C2A04_twice.log"]
        self.assertEqual([(row["exit_status"], row["run"], row["device"]) for row in rows], [("2", "", "")])

    def test_killed_halfway_the_next_run_completes_the_study(self):
        out = self.study.out("killed")
        status = os.path.join(out, ".decode-batch", "status")
        # One decoder at a time, so that the kill lands between logs or inside one.
        p = subprocess.Popen([ENV["TAVRIC_BATCH"], "--jobs", "1", "--start-table", self.study.table,
                              self.study.logs, out], stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL,
                             start_new_session=True)
        deadline = time.monotonic() + 60
        done = 0
        while time.monotonic() < deadline and p.poll() is None:
            done = sum(n.endswith(".json") for _, _, names in os.walk(status) for n in names)
            if done >= 2:
                break
            time.sleep(0.002)
        os.killpg(p.pid, signal.SIGKILL)
        p.wait()
        self.assertGreaterEqual(done, 2)
        self.assertLess(done, len(self.study.expected), "the run ended before it could be killed")
        self.assertFalse(os.path.exists(os.path.join(out, "index.csv")))

        # A decode cut off inside the decoder: its files are there, but not
        # the record that it ended; the next run must redo it, not keep it.
        # Logs are taken in order: notes.log, then this one.
        os.remove(os.path.join(status, "site A/P01/7C2A04_day1.log.json"))
        with open(os.path.join(out, "site A/P01/7C2A04_day1/bvp.csv"), "r+") as f:
            f.truncate(100)

        r = batch("--start-table", self.study.table, self.study.logs, out)
        self.assertEqual(r.returncode, 2, r.stderr)
        self.assertEqual(decoded_files(out), self.files)


class Paths(unittest.TestCase):
    def test_spaces_quotes_and_command_substitution_stay_paths(self):
        root = os.path.join(SCRATCH, "paths")
        shutil.rmtree(root, ignore_errors=True)
        os.makedirs(root)
        study = Study("paths-study")
        weird = "it's a $(touch INJECTED) `touch INJECTED2` ; dir"
        logs = os.path.join(root, "logs " + weird)
        shutil.copytree(study.logs, logs)
        os.remove(os.path.join(logs, "notes.log"))
        name = os.path.join(logs, "7C2A04_$(touch INJECTED3) 'x'.log")
        shutil.copy(study.logs_data["site A/P01/7C2A04_day2.log"][1], name)
        out = os.path.join(root, "out " + weird)
        r = batch(logs, out, cwd=root)
        self.assertEqual(r.returncode, 0, r.stderr)
        for folder in (root, os.path.dirname(root), os.getcwd()):
            self.assertEqual([n for n in os.listdir(folder) if n.startswith("INJECTED")], [], folder)
        self.assertTrue(os.path.isfile(os.path.join(out, "7C2A04_$(touch INJECTED3) 'x'", "summary.json")))
        rows = read_index(out)
        self.assertIn("7C2A04_$(touch INJECTED3) 'x'.log", [row["log"] for row in rows])
        self.assertTrue(all(row["exit_status"] in ("0", "5") for row in rows), rows)


class ExitCodes(unittest.TestCase):
    def test_usage_some_failed_all_failed(self):
        root = os.path.join(SCRATCH, "exit-codes")
        shutil.rmtree(root, ignore_errors=True)
        study = Study("exit-codes-study")
        good = study.logs_data["site A/P01/7C2A04_day2.log"][1]
        cut = study.logs_data["site B/P04/7C2A04_cut.log"][1]
        notes = study.logs_data["notes.log"][1]

        def folder(name, files=(), table=None):
            path = os.path.join(root, name)
            os.makedirs(path)
            for f in files:
                shutil.copy(f, path)
            if table is not None:
                with open(os.path.join(root, name + ".csv"), "w") as f:
                    f.write(table)
            return path

        headerless = os.path.join(folder("headerless"), "7C2A04_headerless.log")
        with open(good, "rb") as f, open(headerless, "wb") as g:
            g.write(f.read()[21:])
        # a.log's runs go to OUT/a/run-N, where a/run-1.log would write too.
        collide = folder("collide")
        shutil.copy(good, os.path.join(collide, "a.log"))
        folder("collide/a")
        shutil.copy(good, os.path.join(collide, "a", "run-1.log"))
        # Two logs of one name in two folders, so that the name alone is ambiguous.
        two = folder("two")
        folder("two/a", [good, cut])
        folder("two/b", [good])
        cases = (
            # (name, arguments, exit status, words in the message)
            ("no arguments", [], 1, "expected LOG_FOLDER OUTPUT_FOLDER"),
            ("unknown option", ["--bogus", two, "o"], 1, "unknown option --bogus"),
            ("no such folder", [os.path.join(root, "missing"), "o"], 1, "is not a folder"),
            ("no logs", [folder("empty"), "o"], 1, "no .log files"),
            ("a start that is not a number", ["--start-table", os.path.join(root, "bad.csv"),
                                              folder("bad", [good], "log,start\n7C2A04_day2,soon\n"), "o"],
             1, "is not a start time the tools take"),
            ("a start past 2100", ["--start-table", os.path.join(root, "late.csv"),
                                   folder("late", [good], "log,start\n7C2A04_day2,1e17\n"), "o"],
             1, "is not a start time the tools take"),
            # A spreadsheet's "CSV UTF-8" begins with a byte-order mark.
            ("a table with a byte-order mark", ["--start-table", os.path.join(root, "bom.csv"),
                                                folder("bom", [good], "\ufefflog,start\n7C2A04_day2,1700000000\n"),
                                                "o"], 0, "1 decoded"),
            ("a file name that names two logs", ["--start-table", os.path.join(root, "two.csv"), two, "o"], 1,
             "names 2 logs"),
            ("--start with --start-table", ["--start-table", study.table, two, "o", "--start", "1"], 1,
             "exclude each other"),
            ("--output is the batch's", [two, "o", "--output", "x"], 1, "chosen per log"),
            ("outputs that would collide", [collide, "o"], 1, "a.log (if it holds several runs) and a/run-1.log "
                                                              "would both write a/run-1"),
            ("good and truncated", [two, "o"], 0, "3 decoded, 1 of them with a truncated last record, 0 failed"),
            ("good and not a log", [folder("mixed", [good, notes]), "o"], 2, "1 failed"),
            ("every log failed", [folder("bad-only", [notes, headerless]), "o"], 3, "2 failed"),
        )
        with open(os.path.join(root, "two.csv"), "w") as f:
            f.write("log,start\n7C2A04_day2.log,1700000000\n")
        for name, args, code, words in cases:
            with self.subTest(name):
                out = os.path.join(root, name.replace(" ", "_") + "_out")
                args = [out if a == "o" else a for a in args]
                r = batch(*args)
                self.assertEqual(r.returncode, code, r.stderr)
                self.assertIn(words, r.stderr)
                self.assertEqual(os.path.exists(os.path.join(out, "index.csv")), code != 1)

    def test_two_submissions_decode_each_log_once(self):
        """Two Slurm submissions into one output run the same task at once: the
        second waits for the first's lock on the log, then finds it decoded,
        instead of writing its files a second time beside the first."""
        study = Study("twice")
        out = study.out("out")
        slow = os.path.join(study.root, "slow-decode")
        calls = os.path.join(study.root, "calls.txt")
        with open(slow, "w") as f:
            f.write(f'#!/bin/sh\necho "$1" >> "{calls}"\nsleep 1\nexec "{ENV["TAVRIC_DECODE"]}" "$@"\n')
        os.chmod(slow, 0o755)
        plans = [batch("--plan-only", "--chunk", "1", study.logs, out, env={"TAVRIC_DECODE": slow}).stdout.split()[0]
                 for _ in range(2)]
        tasks = [subprocess.Popen([ENV["TAVRIC_BATCH"], "--run-tasks", plan, "0"], env={**ENV},
                                  stdout=subprocess.PIPE, stderr=subprocess.PIPE, text=True) for plan in plans]
        lines = [t.communicate(timeout=120)[0].strip() for t in tasks]
        with open(calls) as f:
            self.assertEqual(len(f.read().splitlines()), 1, lines)
        self.assertEqual(sorted(line.split("\t")[2] for line in lines), ["decoded", "skipped"])

    def test_a_second_batch_into_the_same_output_is_refused_while_one_runs(self):
        study = Study("locked")
        out = study.out("out")
        os.makedirs(os.path.join(out, ".decode-batch"))
        with open(os.path.join(out, ".decode-batch", "lock"), "w") as lock:
            fcntl.flock(lock, fcntl.LOCK_EX)
            r = batch(study.logs, out)
        self.assertEqual(r.returncode, 1, r.stderr)
        self.assertIn("another decode-batch is writing", r.stderr)


class Index(DecodedStudy):
    def test_one_row_per_run_with_the_tables_starts_and_the_losses(self):
        rows = read_index(self.reference)
        expected = self.study.expected
        self.assertEqual([row["log"] for row in rows],
                         [rel for rel in sorted(expected) for _ in (expected[rel][1] or [None])])
        by_log = {}
        for row in rows:
            by_log.setdefault(row["log"], []).append(row)
        for rel, (code, runs) in expected.items():
            with self.subTest(rel):
                got = by_log[rel]
                self.assertEqual([row["exit_status"] for row in got], [str(code)] * len(got))
                if not runs:
                    self.assertEqual([c for c, v in got[0].items() if v and c not in ("log", "exit_status")], [])
                    continue
                self.assertEqual([int(row["run"]) for row in got], [n for n, _, _ in runs])
                for row, (n, start, dropped) in zip(got, runs):
                    folder = os.path.join(self.reference, row["output"])
                    with open(os.path.join(folder, "summary.json")) as f:
                        summary = json.load(f)
                    if start is not None:
                        self.assertEqual(float(row["start"]), start)
                    if dropped is not None:
                        self.assertEqual(int(row["packets_lost"]), dropped)
                    self.assertEqual(row["device"], summary["device_id"])
                    self.assertEqual(int(row["generation"]), self.study.generation[rel])
                    self.assertAlmostEqual(float(row["duration_s"]), summary["duration_s"], delta=0.00051)
                    with open(os.path.join(folder, "heart_rate.csv"), newline="") as f:
                        rates = [float(r["hr_bpm"]) for r in csv.DictReader(f) if r["quality"] != "0"]
                    self.assertEqual(row["mean_hr_bpm"], f"{sum(rates) / len(rates):.2f}")
                    with open(os.path.join(folder, "ibi.csv")) as f:
                        self.assertEqual(int(row["intervals"]), sum(1 for _ in f) - 1)
                    with open(os.path.join(folder, "steps.csv")) as f:
                        self.assertEqual(int(row["steps"]), 2 * (sum(1 for _ in f) - 1))
                    robust = summary.get("robust")
                    for column in ("robust_mean_hr_bpm", "robust_intervals", "robust_steps"):
                        self.assertEqual(row[column] != "", robust is not None, column)
        # The second run of a log is dated from the end of the first.
        first, second = by_log["site B/P04/7C2A04_twice.log"]
        self.assertAlmostEqual(float(second["start"]), float(first["start"]) + float(first["duration_s"]), places=3)

    def test_edf_writes_one_file_per_run_beside_its_outputs(self):
        out = self.study.out("edf")
        r = batch("--edf", "--start-table", self.study.table, self.study.logs, out)
        self.assertEqual(r.returncode, 2, r.stderr)  # notes.log is not a log
        made = sorted(os.path.relpath(os.path.join(d, f), out) for d, _, names in os.walk(out)
                      for f in names if f.endswith(".edf"))
        expected = []
        for rel, (_, runs) in self.study.expected.items():
            folder = rel[:-4]
            stem = os.path.basename(folder)
            expected += [os.path.join(folder, f"{stem}.edf")] if len(runs) == 1 else \
                [os.path.join(folder, f"{stem}-run-{n}.edf") for n, _, _ in runs]
        self.assertEqual(made, sorted(expected))
        with open(os.path.join(out, made[0]), "rb") as f:
            self.assertEqual(f.read(8), b"0       ")  # an EDF header, not an empty file
        # The decoder's own --edf FILE would make every log write one file.
        r = batch(self.study.logs, self.study.out("edf_one_file"), "--edf", os.path.join(out, "study.edf"))
        self.assertEqual(r.returncode, 1, r.stderr)
        self.assertIn("every log write the same file", r.stderr)
        self.assertFalse(os.path.exists(os.path.join(out, "study.edf")))

    def test_the_robust_paths_figures_are_read_when_present(self):
        out = self.study.out("robust")
        shutil.copytree(self.reference, out)
        cases = (
            ("site A/P01/7C2A04_day1", {"mean_hr_bpm": 71.25, "intervals": 120, "steps": 38},
             ("71.25", "120", "38")),
            ("site A/P01/7C2A04_day2", {"mean_hr_bpm": None, "intervals": 0, "steps": 0}, ("", "0", "0")),
            ("site A/P02/3B1F07_day1", None, ("", "", "")),
        )
        for folder, robust, _ in cases:
            path = os.path.join(out, folder, "summary.json")
            with open(path) as f:
                summary = json.load(f)
            summary.pop("robust", None)
            if robust is not None:
                summary["robust"] = robust
            with open(path, "w") as f:
                json.dump(summary, f)
        r = batch("--start-table", self.study.table, self.study.logs, out)
        self.assertIn("0 through the decoder now", r.stderr)
        rows = {row["output"]: row for row in read_index(out)}
        for folder, _, cells in cases:
            with self.subTest(folder):
                row = rows[folder]
                self.assertEqual((row["robust_mean_hr_bpm"], row["robust_intervals"], row["robust_steps"]), cells)


class ProgressLine(DecodedStudy):
    def test_a_progress_line_on_a_terminal_and_none_in_a_file(self):
        for tty in (True, False):
            with self.subTest(tty=tty):
                out = self.study.out(f"progress-{tty}")
                if tty:
                    master, slave = pty.openpty()
                    p = subprocess.Popen([ENV["TAVRIC_BATCH"], "--jobs", "2", self.study.logs, out],
                                         stdout=subprocess.DEVNULL, stderr=slave)
                    os.close(slave)
                    text = b""
                    while True:
                        try:
                            chunk = os.read(master, 4096)
                        except OSError:  # the terminal's other side closed
                            break
                        if not chunk:
                            break
                        text += chunk
                    p.wait()
                    os.close(master)
                    text = text.decode()
                else:
                    # Bytes, not text: text mode would turn a carriage return into a newline.
                    text = subprocess.run([ENV["TAVRIC_BATCH"], "--jobs", "2", self.study.logs, out],
                                          capture_output=True).stderr.decode()
                n = len(self.study.expected)
                line = f"\rdecode-batch: {n}/{n} logs, 0 already done, 1 failed"
                self.assertEqual(line in text, tty, text)
                if tty:
                    self.assertIn("\rdecode-batch: 1/", text)
                else:
                    self.assertNotIn("\r", text)


if __name__ == "__main__":
    unittest.main(verbosity=2)
