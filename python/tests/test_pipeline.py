"""tavric.decode and tavric-decode are one pipeline: the same folders, files,
messages and exit codes, whatever the log."""

import os
import resource
import subprocess
import sys
import threading
import warnings

import pytest

import tavric
from conftest import START, tool


def header_of(log):
    with open(log.path, "rb") as f:
        return f.read(21)


def body_of(log):
    with open(log.path, "rb") as f:
        return f.read()


def tree(folder):
    """Every file under folder (relative path -> bytes); the estimator's
    address in the library's messages changes from run to run."""
    files = {}
    for root, _, names in os.walk(folder):
        for name in names:
            path = os.path.join(root, name)
            with open(path, "rb") as f:
                data = f.read()
            if name == "diagnostics.txt":
                data = b"".join(line for line in data.splitlines(True) if not line.startswith(b"[HRManager_"))
            files[os.path.relpath(path, folder)] = data
    return files


def cli(path, output, *extra):
    return subprocess.run([tool("TAVRIC_DECODE"), path, "--output", output, "--start", str(START), "--quiet",
                           *map(str, extra)], capture_output=True, text=True)


def python_decode(path, output, **options):
    """(exit code, recordings, every message said) of tavric.decode."""
    with warnings.catch_warnings(record=True) as caught:
        warnings.simplefilter("always")
        try:
            runs = tavric.decode(path, start=START, output=output, **options)
            code, problems = 0, []
        except tavric.DecodeError as e:
            runs, code, problems = [], e.code, e.messages
    return code, runs, problems + [str(w.message) for w in caught]


def test_python_and_the_command_line_write_the_same_files(logs, scratch):
    one, two = logs[3], logs[4]
    empty = header_of(one)
    cases = {  # name -> (log bytes, --max-runs, recordings)
        "one run": (body_of(two), 1000, 1),
        "empty runs between": (empty + body_of(one) + empty + empty + body_of(two), 1000, 2),
        "more runs than the cap": (body_of(one) + empty + body_of(two) + body_of(one), 2, 2),
        "only run headers": (empty * 40, 1000, 0),
        "truncated last record": (body_of(two) + b"\x01\x02\x03", 1000, 1),
        "records before the first header": (body_of(two)[21:21 * 30] + body_of(one), 1000, 1),
    }
    for name, (data, max_runs, recordings) in cases.items():  # recordings: when it does not raise
        folder = os.path.join(scratch, "same_" + name.replace(" ", "_"))
        os.makedirs(folder)
        path = os.path.join(folder, f"{one.header['device_id']}_log.log")
        with open(path, "wb") as f:
            f.write(data)
        made = cli(path, os.path.join(folder, "cli"), "--max-runs", max_runs)
        code, runs, said = python_decode(path, os.path.join(folder, "python"), max_runs=max_runs)
        assert made.returncode == code, (name, made.stderr, said)
        assert tree(os.path.join(folder, "cli")) == tree(os.path.join(folder, "python")), name
        # What the command line printed, Python warned, word for word.
        printed = [line.removeprefix("tavric-decode: ") for line in made.stderr.splitlines()]
        assert all(p in said for p in printed), (name, printed, said)
        assert len(runs) == (recordings if code == 0 else 0), name


def test_a_log_of_run_headers_makes_no_recordings(logs, scratch):
    path = os.path.join(scratch, "headers_only.log")
    with open(path, "wb") as f:
        f.write(header_of(logs[4]) * 300)
    with pytest.warns(tavric.DecodeWarning, match="300 run headers had no packets"):
        runs = tavric.decode(path, start=START)
    assert runs == []


def test_decode_always_gives_a_list_and_decode_one_one_recording(logs, scratch):
    runs = tavric.decode(logs[4].path, start=START)
    assert isinstance(runs, list) and len(runs) == 1 and isinstance(runs[0], tavric.Recording)
    path = os.path.join(scratch, "two_for_one.log")
    with open(path, "wb") as f:
        f.write(body_of(logs[3]) + body_of(logs[4]))
    with pytest.raises(tavric.DecodeError, match="holds 2 runs"):
        tavric.decode_one(path, start=START)


def test_decodes_on_several_threads_give_the_serial_result(logs, scratch):
    log = logs[4]
    serial = os.path.join(scratch, "threads_serial")
    tavric.decode(log.path, start=START, output=serial)
    outputs = [os.path.join(scratch, f"threads_{k}") for k in range(4)]
    errors = []

    def work(output):
        try:
            tavric.decode(log.path, start=START, output=output)
        except Exception as e:  # noqa: BLE001 - reported below
            errors.append(e)

    threads = [threading.Thread(target=work, args=(o,)) for o in outputs]
    for t in threads:
        t.start()
    for t in threads:
        t.join()
    assert not errors
    expected = tree(serial)
    for output in outputs:
        got = tree(output)
        for name in ("ibi.csv", "robust_ibi.csv", "diagnostics.txt", "bvp.csv"):
            if name in expected:
                assert got[name] == expected[name], (output, name)


@pytest.mark.parametrize("kind", ["fifo", "character device"])
def test_what_is_not_a_regular_file_is_refused_without_blocking(scratch, kind):
    if kind == "fifo":
        path = os.path.join(scratch, "no_writer.log")
        if not os.path.exists(path):
            os.mkfifo(path)
    else:
        path = "/dev/zero"
    code = ("import tavric, sys\n"
            "try:\n"
            f"    tavric.decode({path!r}, start={START})\n"
            "except tavric.DecodeError as e:\n"
            "    print(e.code, e)\n")
    # Bounded, so that a decoder reading /dev/zero to its end fails here
    # instead of taking the machine's memory.
    limit = lambda: resource.setrlimit(resource.RLIMIT_AS, (4 << 30, 4 << 30))  # noqa: E731
    r = subprocess.run([sys.executable, "-c", code], capture_output=True, text=True, timeout=60, preexec_fn=limit)
    assert r.stdout.startswith("1 ") and "not a regular file" in r.stdout, (r.stdout, r.stderr)
