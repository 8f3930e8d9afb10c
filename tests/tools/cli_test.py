#!/usr/bin/python3
"""The command-line conventions of every tool, as users meet them: --version
and --help exit 0, usage errors exit 1 (never the argument parser's own
codes), no short option removes anything, and a folder, a pipe or a word
where a number goes gets a message that says so. The exit codes are those of
the one table in docs/decoder.md: every code of the table is produced here
and every code seen must be in the table.

The programs come from the environment (CTest passes the build's; the install
test passes an installed prefix's): TAVRIC_SIMULATE, TAVRIC_DECODE,
TAVRIC_REPORT, TAVRIC_BATCH, and when set TAVRIC_EVALUATE_HR,
TAVRIC_SELECT_HR (with TAVRIC_REPLAY_HR, which it runs), TAVRIC_REPLAY_HR and
TAVRIC_SLURM_DECODE; TAVRIC_VERSION is the project's version, TAVRIC_SCRATCH
a folder for the files.
"""

import os
import re
import shutil
import subprocess
import sys
import unittest

HERE = os.path.dirname(os.path.abspath(__file__))
SOURCE = os.path.dirname(os.path.dirname(HERE))
sys.path.insert(0, os.path.join(SOURCE, "tools", "simulator"))
from packet_stream import read_stream, stream_run_header  # noqa: E402

ENV = os.environ
SCRATCH = os.path.join(ENV.get("TAVRIC_SCRATCH", "/tmp/tavric-cli-test"), "cli")
START = 1700000000
TOOLS = {"tavric-decode": "TAVRIC_DECODE", "decode-batch": "TAVRIC_BATCH", "tavric-simulate": "TAVRIC_SIMULATE",
         "tavric-report": "TAVRIC_REPORT", "tavric-evaluate-hr": "TAVRIC_EVALUATE_HR",
         "tavric-select-hr": "TAVRIC_SELECT_HR", "tavric-replay-hr": "TAVRIC_REPLAY_HR",
         "slurm-decode": "TAVRIC_SLURM_DECODE"}
# slurm-decode shares decode-batch's column (its usage errors are decode-batch's).
COLUMN = {"slurm-decode": "decode-batch"}
# Codes of the table that need what this test does not have.
ELSEWHERE = {("tavric-evaluate-hr", 0): "the scored TROIKA run (tools_evaluate_hr)",
             ("tavric-select-hr", 0): "the selection on TROIKA (tools_select_hr)"}


def tool(name):
    return ENV.get(TOOLS[name])


def run(args, **kw):
    program = str(args[0])
    if os.path.basename(program) == "decode-batch" and os.access(
            os.path.join(os.path.dirname(program), "tavric-decode"), os.X_OK):
        # Installed: it must find the decoder beside itself.
        kw["env"] = {k: v for k, v in ENV.items() if k != "TAVRIC_DECODE"}
    return subprocess.run([str(a) for a in args], capture_output=True, text=True, **kw)


def exit_table():
    """tool -> {code: meaning} from the exit-code table of docs/decoder.md."""
    with open(os.path.join(SOURCE, "docs", "decoder.md")) as f:
        lines = f.read().splitlines()
    (start,) = [i for i, line in enumerate(lines) if line.startswith("| Code | `tavric-decode`")]
    tools = [re.match(r"`([^`]+)`", cell.strip()).group(1) for cell in lines[start].strip("|").split("|")[1:]]
    table = {t: {} for t in tools}
    for line in lines[start + 2:]:
        if not line.startswith("|"):
            break
        cells = [c.strip() for c in line.strip().strip("|").split("|")]
        for t, meaning in zip(tools, cells[1:]):
            if meaning:
                table[t][int(cells[0])] = meaning
    return table


class CommandLine(unittest.TestCase):
    @classmethod
    def setUpClass(cls):
        shutil.rmtree(SCRATCH, ignore_errors=True)
        os.makedirs(SCRATCH)
        cls.table = exit_table()
        cls.seen = set()
        # A minute of a generation-4 wristband, as a raw packet log.
        packets = os.path.join(SCRATCH, "rec.packets")
        r = run([tool("tavric-simulate"), "--generation", 4, "--scenario", "walk", "--duration", 60, "--seed", 3,
                 "--start-time", START, "--packets", packets])
        assert r.returncode == 0, r.stderr
        header, records = read_stream(packets)
        cls.header_record = stream_run_header(header)
        cls.records = records
        cls.good = cls.write_log("7C2A04_good.log", cls.header_record + b"".join(records))

    @classmethod
    def write_log(cls, name, content, folder=SCRATCH):
        path = os.path.join(folder, name)
        os.makedirs(folder, exist_ok=True)
        with open(path, "wb") as f:
            f.write(content)
        return path

    @classmethod
    def tearDownClass(cls):
        # Every code of the table was produced by some case (or is covered elsewhere).
        missing = [(t, c) for t, codes in cls.table.items() for c in codes
                   if (t, c) not in cls.seen and (t, c) not in ELSEWHERE and tool(t)]
        if missing:
            raise AssertionError(f"exit codes of docs/decoder.md no case produced: {missing}")

    def expect(self, name, args, code, message=None, **kw):
        """Runs tool `name`; its exit code must be `code` and in the table, and
        standard error must match `message` when given."""
        r = run([tool(name), *args], **kw)
        self.assertEqual(r.returncode, code, f"{name} {args}: {r.stderr}")
        column = COLUMN.get(name, name)
        self.assertIn(code, self.table[column], f"{name} exits {code}, which docs/decoder.md does not list")
        if message:
            self.assertRegex(r.stderr, message)
        type(self).seen.add((column, code))
        return r

    def out(self, name):
        folder = os.path.join(SCRATCH, name)
        shutil.rmtree(folder, ignore_errors=True)
        return folder

    def test_every_tool_has_version_and_help(self):
        version = ENV["TAVRIC_VERSION"]
        for name in TOOLS:
            if not tool(name):
                continue
            with self.subTest(tool=name):
                r = run([tool(name), "--version"])
                self.assertEqual(r.returncode, 0, r.stderr)
                first = r.stdout.splitlines()[0]
                self.assertTrue(first.startswith(f"{name} {version}"), first)
                if name == "tavric-decode":  # the library it runs with, too
                    self.assertIn(f"(libtavric {version})", first)
                r = run([tool(name), "--help"])
                self.assertEqual(r.returncode, 0, r.stderr)
                self.assertIn("--", r.stdout)

    def test_usage_errors_exit_1_with_a_message_that_says_what(self):
        nowhere = os.path.join(SCRATCH, "nowhere")
        cases = [
            ("tavric-decode", [], "log is required"),
            ("tavric-decode", [self.good, "--bogus"], "--bogus"),
            ("tavric-decode", [self.good, "--start", "soon"], r"'soon' is not a number"),
            ("tavric-decode", [self.good, "--start", "nan"], r"not a finite number"),
            ("tavric-decode", [self.good, "--sample-rate", "0"], r"out of range: from 1 to 1024"),
            ("tavric-decode", [self.good, "--max-runs", "2.5"], r"not a whole number"),
            # -f is no short form of --force.
            ("tavric-decode", [self.good, "-f"], r"-f"),
            ("tavric-simulate", ["--packets", nowhere, "--duration", "long"], r"'long' is not a number"),
            ("tavric-simulate", ["--packets", nowhere, "--generation", "5"], r"from 2 to 4"),
            ("tavric-simulate", ["--packets", nowhere, "--off-wrist", "x"], r"tavric-simulate: "),
            ("tavric-simulate", ["--packets", nowhere, "--bogus"], r"--bogus"),
            ("tavric-simulate", ["--duration", "5"], r"--packets or --raw-log is required"),
            # The decoder takes the device from the log's name.
            ("tavric-simulate", ["--raw-log", os.path.join(nowhere, "walk.log")], r"<deviceId>_<runName>\.log"),
            ("tavric-simulate", ["--raw-log", os.path.join(nowhere, "7C2A04_.log")], r"<deviceId>_<runName>\.log"),
            ("tavric-report", [], r"required: folder"),
            ("tavric-report", [SCRATCH, "--bogus"], r"--bogus"),
            ("decode-batch", [], r"expected LOG_FOLDER OUTPUT_FOLDER"),
            ("decode-batch", ["--jobs", "many", SCRATCH, nowhere], r"'many'"),
            ("decode-batch", ["--chunk", "0", SCRATCH, nowhere], r"positive whole number"),
            ("tavric-evaluate-hr", ["--jobs", "many"], r"invalid int value: 'many'"),
            ("slurm-decode", ["--chunk", "many", SCRATCH, nowhere], r"'many'"),
        ]
        for name, args, message in cases:
            if not tool(name):
                continue
            with self.subTest(tool=name, args=args):
                self.expect(name, args, 1, message)
        self.assertFalse(os.path.exists(nowhere))

    def test_a_folder_a_file_or_a_pipe_in_the_wrong_place_is_named(self):
        decoded = self.out("decoded-elsewhere")
        self.expect("tavric-decode", [SCRATCH, "--output", decoded, "--start", START], 1, r"is a folder, not a raw")
        self.expect("tavric-decode", [self.good, "--output", self.good, "--start", START], 1,
                    r"exists and is not a folder")
        pipe = subprocess.Popen(["cat", self.good], stdout=subprocess.PIPE)
        self.expect("tavric-decode", ["/dev/stdin", "--output", decoded, "--start", START], 1, r"a pipe",
                    stdin=pipe.stdout)
        pipe.stdout.close()
        pipe.wait()
        self.expect("tavric-simulate", ["--packets", SCRATCH], 1, r"Is a directory")
        self.expect("tavric-report", [self.good], 1, r"is not a folder")
        self.expect("decode-batch", [self.good, self.out("batch-file")], 1, r"is not a folder")
        if tool("tavric-evaluate-hr"):
            self.expect("tavric-evaluate-hr", ["--data", self.good], 2, r"is not a folder")
            self.expect("tavric-evaluate-hr", ["--data", os.path.join(SCRATCH, "no-data")], 2, r"does not exist")
            empty = os.path.join(SCRATCH, "no-recordings")
            os.makedirs(empty, exist_ok=True)
            self.expect("tavric-evaluate-hr", ["--data", empty], 2, r"no DATA_\*\.mat")
            r = run([tool("tavric-evaluate-hr"), "--help"])
            # The help names no machine's own folders.
            self.assertNotIn("/work/", r.stdout)

    def test_the_settings_selection_names_a_bad_grid_weights_or_data_before_replaying(self):
        if not tool("tavric-select-hr"):
            self.skipTest("no TAVRIC_SELECT_HR")
        work = ["--work", os.path.join(SCRATCH, "select-work")]
        # A folder that exists: the grid is checked before any recording is looked for.
        here = ["--data", SCRATCH, "--wrist", ""] + work
        cases = [
            (here + ["--grid", "noSuchSetting=1,2"], 1, r"--grid: no tracker setting noSuchSetting"),
            (here + ["--grid", "stepFill=abc"], 1, r"--grid: not NAME=V1,V2,.*stepFill=abc"),
            (here + ["--grid", "=1"], 1, r"--grid: not NAME=V1"),
            (here + ["--grid", "pedalSteps=2.5,3"], 1, r"--grid: pedalSteps=2\.5: not a whole number"),
            (here + ["--grid", "stepFill=-5"], 1, r"--grid: stepFill=-5: .*out of the tracker's range"),
            (here + ["--weights", "nan,1"], 1, r"--weights: not LOCK,COVERAGE"),
            (here + ["--weights", "50"], 1, r"--weights: not LOCK,COVERAGE"),
            (here + ["--weights=-1,2"], 1, r"--weights: a weight below 0"),
            (here + ["--seconds", "nan"], 1, r"--seconds: 'nan' is not a finite number above 0"),
            (here + ["--jobs", "0"], 1, r"--jobs: '0' is not a whole number above 0"),
            (here + ["--json", os.path.join(SCRATCH, "no-folder", "x.json")], 1, r"--json .*folder does not exist"),
            (["--data", os.path.join(SCRATCH, "no-data"), "--wrist", ""] + work, 2,
             r"no data folder: .*no-data does not exist"),
            (["--data", self.good, "--wrist", ""] + work, 2, r"no data folder: .* is not a folder"),
            (["--data", "", "--wrist", ""] + work, 2, r"no data folder: neither"),
            (here, 2, r"no DATA_\*\.mat with its REF_\*\.mat in "),
            (["--data", "", "--wrist", SCRATCH] + work, 2, r"no edf/\*\.edf"),
            (here + ["--replay", SCRATCH], 2, r"cannot run"),
        ]
        for args, code, message in cases:
            with self.subTest(args=args):
                r = self.expect("tavric-select-hr", args, code, message)
                self.assertNotIn("Traceback", r.stderr)
        r = run([tool("tavric-select-hr"), "--help"])
        self.assertNotIn("/work/", r.stdout)

    def test_the_replay_helper_refuses_a_bad_recording_or_grid(self):
        if not tool("tavric-replay-hr"):
            self.skipTest("no TAVRIC_REPLAY_HR")
        grid = self.write_log("grid.txt", b"stepFill=0.7\npedalSteps=2.5\nnoSuch=1\n\nstepFill=-5\n",
                              os.path.join(SCRATCH, "replay"))
        good_grid = self.write_log("good.txt", b"stepFill=0.7 pedalSteps=3\n\n", os.path.join(SCRATCH, "replay"))
        r = self.expect("tavric-replay-hr", ["--check", grid], 1)
        self.assertEqual([line.split()[0] for line in r.stdout.splitlines()], ["2", "3", "5"])
        self.assertRegex(r.stdout, r"2 pedalSteps=2\.5: not a whole number")
        self.expect("tavric-replay-hr", ["--check", good_grid], 0)
        r = self.expect("tavric-replay-hr", ["--defaults"], 0)
        self.assertRegex(r.stdout, r"(?m)^stepFill=")
        self.expect("tavric-replay-hr", [], 1, r"usage: tavric-replay-hr")
        self.expect("tavric-replay-hr", ["--bogus", good_grid], 1, r"usage: tavric-replay-hr")
        # Not TVWRIST1, or counts the file does not hold (nothing allocated for them).
        huge = self.write_log("huge.bin", b"TVWRIST1" + bytes.fromhex("ffffff7f") * 2 + bytes(8),
                              os.path.join(SCRATCH, "replay"))
        for recording in (self.good, huge, os.path.join(SCRATCH, "replay", "none.bin")):
            with self.subTest(recording=recording):
                self.expect("tavric-replay-hr", [recording, good_grid], 2, r"not a readable TVWRIST1 recording")

    def test_each_damage_of_a_log_has_its_decoder_code(self):
        unknown = bytearray(self.header_record)
        unknown[13] = 9
        body = b"".join(self.records)
        cases = [
            (0, "7C2A04_good.log", self.header_record + body, None),
            (2, "7C2A04_text.log", b"time,bvp\n1,2\n" * 30, r"not a raw packet log"),
            (3, "7C2A04_headless.log", body, r"missing run header"),
            (4, "7C2A04_unknown.log", bytes(unknown) + body, r"generation"),
            (5, "7C2A04_cut.log", self.header_record + body + body[:5], r"truncated last record"),
        ]
        for code, name, content, message in cases:
            with self.subTest(log=name):
                log = self.write_log(name, content, os.path.join(SCRATCH, "damage"))
                self.expect("tavric-decode", [log, "--output", self.out("damage-" + name), "--start", START,
                                              "--quiet"], code, message)
        # An earlier decode in the way, then replaced with --force.
        folder = self.out("twice")
        self.expect("tavric-decode", [self.good, "--output", folder, "--start", START, "--quiet"], 0)
        self.expect("tavric-decode", [self.good, "--output", folder, "--start", START, "--quiet"], 1, r"--force")
        self.expect("tavric-decode", [self.good, "--output", folder, "--start", START, "--quiet", "--force"], 0)

        # The decode reports on and a page is written.
        self.expect("tavric-report", [folder, "--output", os.path.join(SCRATCH, "report.html")], 0)
        self.expect("tavric-simulate", ["--packets", os.path.join(SCRATCH, "again.packets"), "--duration", 5], 0)

    def test_the_console_summarises_loss_and_says_where_the_start_came_from(self):
        log = os.path.join(SCRATCH, "console", "7C2A04_lossy.log")
        os.makedirs(os.path.dirname(log), exist_ok=True)
        self.expect("tavric-simulate", ["--duration", 120, "--loss-rate", 0.03, "--seed", 4, "--raw-log", log], 0)
        gap_line = "Out of order"
        cases = [
            # options, what standard error holds, what it must not
            (["--start", START], [r"\d+ gaps in the packet sequence reported by the library; details in .*"
                                  r"diagnostics\.txt"], [gap_line, "modification time"]),
            (["--start", START, "--verbose"], [gap_line], ["gaps in the packet sequence"]),
            ([], [r"warning: no --start: the run is dated from the log's modification time"], [gap_line]),
            (["--start", START, "--quiet", "--verbose"], [], [gap_line, "gaps in the packet", "run 1"]),
        ]
        for k, (options, present, absent) in enumerate(cases):
            with self.subTest(options=options):
                out = self.out(f"console-{k}")
                shutil.rmtree(out, ignore_errors=True)
                r = run([tool("tavric-decode"), log, "--output", out, *options])
                self.assertEqual(r.returncode, 0, r.stderr)
                for pattern in present:
                    self.assertRegex(r.stderr, pattern)
                for text in absent:
                    self.assertNotIn(text, r.stderr)
                # Every message is kept whatever is shown.
                with open(os.path.join(out, "diagnostics.txt")) as f:
                    self.assertIn(gap_line, f.read())

    def test_the_batch_progress_line_only_on_a_terminal(self):
        if shutil.which("script") is None or shutil.which("parallel") is None:
            self.skipTest("needs script (util-linux) and GNU parallel")
        logs = os.path.join(SCRATCH, "progress")
        for name in ("7C2A04_a.log", "7C2A04_b.log"):
            self.write_log(name, self.header_record + b"".join(self.records), logs)
        for terminal in (True, False):
            with self.subTest(terminal=terminal):
                out = self.out(f"progress-out-{terminal}")
                command = [tool("decode-batch"), logs, out, "--start", START]
                if terminal:
                    # script gives the batch a pseudo-terminal for its output.
                    quoted = " ".join("'" + str(a).replace("'", "'\\''") + "'" for a in command)
                    command = ["script", "-qec", quoted, "/dev/null"]
                r = run(command)
                self.assertEqual(r.returncode, 0, r.stderr)
                shown = r.stdout + r.stderr
                if terminal:
                    self.assertRegex(shown, r"decode-batch: 2/2 logs, 0 already done, 0 failed, [\d.]+ logs/s")
                else:
                    self.assertNotIn("logs/s", shown)

    def test_a_study_exits_with_what_its_logs_did(self):
        logs = os.path.join(SCRATCH, "study")
        shutil.rmtree(logs, ignore_errors=True)
        good = self.write_log("7C2A04_a.log", self.header_record + b"".join(self.records), logs)
        notes = os.path.join(SCRATCH, "study-notes")
        shutil.rmtree(notes, ignore_errors=True)
        self.write_log("notes.log", b"not a log at all\n" * 4, notes)
        self.expect("decode-batch", [logs, self.out("study-out"), "--start", START], 0)
        shutil.copy(os.path.join(notes, "notes.log"), logs)
        self.expect("decode-batch", [logs, self.out("study-out2"), "--start", START], 2, r"notes.log")
        self.expect("decode-batch", [notes, self.out("study-out3"), "--start", START], 3)
        self.assertTrue(os.path.exists(good))


if __name__ == "__main__":
    unittest.main(verbosity=2)
