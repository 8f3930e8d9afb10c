"""Heart-rate evaluation on measured wrist PPG (TROIKA, 125 Hz, ECG
reference): every recording is encoded as a generation-4 wristband would
send it, replayed through the library with the offline decoder, and each
heart-rate estimate is scored against the reference window it saw.

TROIKA: Z. Zhang, Z. Pi, B. Liu, "TROIKA: A general framework for heart rate
monitoring using wrist-type photoplethysmographic signals during intensive
physical exercise", IEEE Trans. Biomed. Eng. 62(2), 2015.

Timing. Wristband optical sample k is taken at (k + 1) / 64 s and
acceleration sample j at (j + 1) / 32 s; the decoder dates them start plus
those times, so a decoded time less the start is the recording's own time
(TROIKA sample n at n / 125 s). Reference window i covers [2i, 2i + 8) s.
- heart_rate.csv (the library's estimator): dated at the optical sample on
  which the estimate was made, once a second; it saw 10 s of the processed
  BVP, which trails the raw optical value by the green FIR (15 samples) and
  the baseline remover (62 samples), 77 samples in all (a cross-correlation
  of the decoded bvp and green columns in the pulse band gives 81). An
  estimate at time t so saw [t - 11.203, t - 1.203), give or take the 0.1 s
  it may wait for the acceleration packet; it is scored against the
  reference window whose centre is nearest to that window's centre, so a
  reference window gets two estimates, and the last one or two windows,
  which end within about 2 s of the recording's end, get none.
- robust_heart_rate.csv (time,hr_bpm,confidence): dated at the end of the
  8-s window it saw, so window i = round((t - 8) / 2).
Coverage is the share of reference windows with at least one estimate; the
mean is over recordings.
"""

import concurrent.futures
import csv
import json
import math
import os
import shutil
import struct
import subprocess
import sys

import numpy as np

HERE = os.path.dirname(os.path.abspath(__file__))
REPO = os.path.dirname(os.path.dirname(HERE))
sys.path.insert(0, os.path.join(REPO, "tools", "simulator"))
from packet_stream import read_stream, stream_run_header  # noqa: E402

SOURCE_RATE = 125.0
OPTICAL_RATE = 64
MOTION_RATE = 32
COUNTS_PER_G = 64.0
# A wrist pulse of a few tens of counts in the green channel, as the
# simulator's wristband shows it; the 5-95 percentile range is set to this.
GREEN_RANGE_COUNTS = 60.0
GREEN_LEVEL = 24000.0
RED_LEVEL = 18000.0
RED_NOISE_COUNTS = 1.2
START = 1700000000.0
DEVICE_ID = "7C2A04"
# Lag of the processed BVP behind the raw optical value (see above).
DEFAULT_BVP_LAG_S = 77 / OPTICAL_RATE
DEFAULT_WINDOW_S = 10.0
REFERENCE_WINDOW_S = 8.0
REFERENCE_STEP_S = 2.0
MAGIC = b"TVRARR01"


def recordings(data_dir):
    """(name, data path, reference path) of every recording, in name order."""
    out = []
    for name in sorted(os.listdir(data_dir)):
        if name.startswith("DATA_") and name.endswith(".mat"):
            ref = os.path.join(data_dir, "REF_" + name[len("DATA_"):])
            if os.path.exists(ref):
                out.append((name[len("DATA_"):-len(".mat")], os.path.join(data_dir, name), ref))
    return out


def load(data_path, ref_path):
    import scipy.io
    sig = np.asarray(scipy.io.loadmat(data_path)["sig"], dtype=float)
    ref = np.asarray(scipy.io.loadmat(ref_path)["BPM0"], dtype=float).ravel()
    return sig, ref


def systole_polarity(ecg, ppg, rate, seconds=30.0):
    """+1 when the PPG rises at systole, -1 when it falls, 0 when the ECG
    shows too few beats to tell. The R peaks of the first seconds (rest in
    TROIKA's protocol) lock an average of the PPG; its steepest slope within
    0.6 s of the R peak is the systolic edge."""
    from scipy import signal
    n = min(len(ecg), int(seconds * rate))
    if n < int(5 * rate):
        return 0
    nyquist = rate / 2
    b, a = signal.butter(3, [5 / nyquist, min(30 / nyquist, 0.95)], "band")
    e = signal.filtfilt(b, a, ecg[:n])
    # The R wave is the largest deflection whichever way the leads point.
    if np.percentile(e, 99.5) < -np.percentile(e, 0.5):
        e = -e
    peaks, _ = signal.find_peaks(e, distance=int(0.33 * rate), height=0.4 * np.percentile(e, 99.5))
    b, a = signal.butter(2, [0.5 / nyquist, 8 / nyquist], "band")
    p = signal.filtfilt(b, a, ppg[:n])
    span = int(0.6 * rate)
    segments = [p[k:k + span] for k in peaks if k + span <= n]
    if len(segments) < 5:
        return 0
    slope = np.diff(np.mean(segments, axis=0))
    return int(np.sign(slope[np.argmax(np.abs(slope))]))


def resample(x, rate):
    """x (at 125 Hz, sample n at n / 125 s) at the wristband's rate, sample
    k at (k + 1) / rate s."""
    from scipy import signal
    y = signal.resample_poly(x, rate, int(SOURCE_RATE), axis=-1)
    return y[..., 1:]


def wristband_arrays(sig, seed=1):
    """The optical and motion streams of a generation-4 wristband for a
    TROIKA recording: PPG channel 1 as the green channel, falling at systole,
    its 5-95 percentile range GREEN_RANGE_COUNTS around GREEN_LEVEL; the red
    channel sensor noise around RED_LEVEL; acceleration in int8 counts."""
    ppg = resample(sig[1], OPTICAL_RATE)
    polarity = systole_polarity(sig[0], sig[1], SOURCE_RATE)
    p5, p95 = np.percentile(ppg, [5, 95])
    scale = GREEN_RANGE_COUNTS / (p95 - p5) if p95 > p5 else 1.0
    # The wristband's value falls as blood absorbs more light; undecided
    # (no clear ECG) keeps TROIKA's own polarity, which rises at systole.
    sign = -1.0 if polarity >= 0 else 1.0
    green = GREEN_LEVEL + sign * scale * (ppg - np.median(ppg))
    rng = np.random.default_rng(seed)
    red = RED_LEVEL + RED_NOISE_COUNTS * rng.standard_normal(len(green))
    counts = np.rint(resample(sig[3:6], MOTION_RATE) * COUNTS_PER_G)
    clipped = int(np.count_nonzero((counts < -128) | (counts > 127)))
    acc = np.clip(counts, -128, 127).astype(np.int8).T.copy()
    info = {"polarity": polarity, "scale": float(scale), "acc_clipped": clipped}
    return green, red, acc, info


def write_arrays(path, green, red, acc):
    """The encoder's input (layout in tools/evaluate/encode_recording.cpp)."""
    acc = np.ascontiguousarray(acc, dtype=np.int8)
    with open(path, "wb") as f:
        f.write(MAGIC + struct.pack("<II", len(green), len(acc)))
        f.write(np.asarray(green, dtype="<f8").tobytes())
        f.write(np.asarray(red, dtype="<f8").tobytes())
        f.write(acc.tobytes())


def write_log(packets_path, log_path):
    """The raw packet log a streaming run of the packet stream leaves."""
    header, records = read_stream(packets_path)
    with open(log_path, "wb") as f:
        f.write(stream_run_header(header))
        for r in records:
            f.write(r)


def run(args):
    r = subprocess.run([str(a) for a in args], capture_output=True, text=True)
    if r.returncode != 0:
        raise RuntimeError("%s exited with %d: %s" % (os.path.basename(str(args[0])), r.returncode,
                                                       (r.stderr or r.stdout).strip()))
    return r.stdout


def encode_and_decode(green, red, acc, work, name, encoder, decoder, seed=1):
    """Writes the arrays, packets, log and decoded folder of one recording
    under work/name; returns the decoded folder and the encoder's counts."""
    folder = os.path.join(work, name)
    if os.path.isdir(folder):
        shutil.rmtree(folder)
    os.makedirs(folder)
    arrays = os.path.join(folder, "recording.arrays")
    packets = os.path.join(folder, "recording.packets")
    log = os.path.join(folder, "%s_%s.log" % (DEVICE_ID, name))
    decoded = os.path.join(folder, "decoded")
    write_arrays(arrays, green, red, acc)
    out = run([encoder, arrays, "--packets", packets, "--seed", seed, "--start-time", "%.6f" % START])
    counts = dict(kv.split("=") for kv in out.split())
    write_log(packets, log)
    run([decoder, log, "--output", decoded, "--start", "%.6f" % START, "--quiet"])
    return decoded, {k: float(v) for k, v in counts.items()}


def read_estimates(path, column="hr_bpm"):
    """(times less START, values) of a result CSV; empty or NaN values are NaN."""
    times, values = [], []
    with open(path, newline="") as f:
        for row in csv.DictReader(f):
            times.append(float(row["time"]) - START)
            text = (row.get(column) or "").strip()
            values.append(float(text) if text else math.nan)
    return np.array(times), np.array(values)


def default_windows(times):
    centre = times - DEFAULT_BVP_LAG_S - DEFAULT_WINDOW_S / 2
    return np.rint((centre - REFERENCE_WINDOW_S / 2) / REFERENCE_STEP_S).astype(int)


def robust_windows(times):
    return np.rint((times - REFERENCE_WINDOW_S) / REFERENCE_STEP_S).astype(int)


def score(windows, values, ref):
    """Mean absolute error of the estimates that fall on a reference window,
    and the share of reference windows with at least one estimate."""
    ok = np.isfinite(values) & (values > 0) & (windows >= 0) & (windows < len(ref))
    if not ok.any():
        return {"mae": math.nan, "coverage": 0.0, "estimates": 0}
    errors = np.abs(values[ok] - ref[windows[ok]])
    return {"mae": float(errors.mean()), "coverage": len(np.unique(windows[ok])) / len(ref),
            "estimates": int(ok.sum())}


def evaluate_one(name, data_path, ref_path, work, encoder, decoder):
    sig, ref = load(data_path, ref_path)
    green, red, acc, info = wristband_arrays(sig)
    decoded, counts = encode_and_decode(green, red, acc, work, name, encoder, decoder)
    t, hr = read_estimates(os.path.join(decoded, "heart_rate.csv"))
    result = {"recording": name, "windows": len(ref), "polarity": info["polarity"],
              "acc_clipped": info["acc_clipped"], "saturated_deltas": int(counts.get("saturated_deltas", 0)),
              "default": score(default_windows(t), hr, ref), "robust": None}
    robust = os.path.join(decoded, "robust_heart_rate.csv")
    if os.path.exists(robust):
        t, hr = read_estimates(robust)
        result["robust"] = score(robust_windows(t), hr, ref)
    return result


def evaluate(data_dir, work, encoder, decoder, jobs=4):
    todo = recordings(data_dir)
    if not todo:
        raise NoData("no DATA_*.mat with its REF_*.mat in " + data_dir)
    os.makedirs(work, exist_ok=True)
    with concurrent.futures.ThreadPoolExecutor(max_workers=max(1, jobs)) as pool:
        results = list(pool.map(lambda r: evaluate_one(*r, work, encoder, decoder), todo))
    return results


def mean_of(results, path, key):
    values = [r[path][key] for r in results if r[path] is not None]
    if len(values) < len(results):
        return None
    return float(np.mean(values))


def summary(results):
    return {path: {"mae": mean_of(results, path, "mae"), "coverage": mean_of(results, path, "coverage")}
            for path in ("default", "robust")}


def table(results):
    def cell(r, path, key, form):
        return form % r[path][key] if r[path] is not None else "n/a"

    lines = ["%-14s %13s %10s %18s %15s" % ("recording", "MAE default", "MAE robust", "coverage default",
                                             "coverage robust")]
    for r in results:
        lines.append("%-14s %13s %10s %18s %15s" % (r["recording"], cell(r, "default", "mae", "%.2f"),
                                                     cell(r, "robust", "mae", "%.2f"),
                                                     cell(r, "default", "coverage", "%.3f"),
                                                     cell(r, "robust", "coverage", "%.3f")))
    s = summary(results)

    def fmt(v, form):
        return form % v if v is not None else "n/a"

    lines.append("%-14s %13s %10s %18s %15s" % ("mean", fmt(s["default"]["mae"], "%.2f"),
                                                 fmt(s["robust"]["mae"], "%.2f"),
                                                 fmt(s["default"]["coverage"], "%.3f"),
                                                 fmt(s["robust"]["coverage"], "%.3f")))
    return "\n".join(lines)


def finite(value):
    """value with every NaN as None, so the JSON stays standard."""
    if isinstance(value, dict):
        return {k: finite(v) for k, v in value.items()}
    if isinstance(value, list):
        return [finite(v) for v in value]
    if isinstance(value, float) and not math.isfinite(value):
        return None
    return value


class NoData(RuntimeError):
    pass


# The project's data sit beside the source tree, in shared/data.
DEFAULT_DATA = os.path.normpath(os.path.join(REPO, "..", "shared", "data", "troika"))


def find_program(explicit, env, name, build_path):
    """An explicit path, else the environment variable, else the program
    beside this script (installed), on PATH, or in the source tree's build/."""
    for candidate in (explicit, os.environ.get(env)):
        if candidate:
            return candidate
    beside = os.path.join(HERE, name)
    if os.access(beside, os.X_OK):
        return beside
    on_path = shutil.which(name)
    if on_path:
        return on_path
    return os.path.join(REPO, "build", build_path, name)


VERSION = "0.1.0"  # the project's version (CMakeLists.txt); the command-line test compares them


def main(argv=None):
    import argparse

    class Parser(argparse.ArgumentParser):
        # Usage errors exit 1, as every tool of the project does (argparse's own is 2).
        def error(self, message):
            self.print_usage(sys.stderr)
            self.exit(1, f"{self.prog}: error: {message}\n")

    p = Parser(
        prog="tavric-evaluate-hr",
        description="Scores the library's heart-rate estimates on measured wrist PPG (TROIKA recordings with ECG "
                    "reference) replayed as generation-4 wristband packets through the offline decoder.")
    p.add_argument("--version", action="version", version=f"tavric-evaluate-hr {VERSION}")
    p.add_argument("--data", default=os.environ.get("TAVRIC_TROIKA_DIR", DEFAULT_DATA),
                   help="folder of DATA_*.mat and REF_*.mat (default: $TAVRIC_TROIKA_DIR, else shared/data/troika "
                        "in the folder that holds the source tree)")
    p.add_argument("--decoder", help="tavric-decode (default: $TAVRIC_DECODE, PATH, or build/tools/decoder)")
    p.add_argument("--encoder", help="tavric-encode-recording (default: $TAVRIC_ENCODE_RECORDING, PATH, or "
                                     "build/tools/evaluate)")
    p.add_argument("--work", default="out/evaluate-hr", help="folder for the packets, logs and decodes")
    p.add_argument("--jobs", type=int, default=4, help="recordings decoded at once (default 4)")
    p.add_argument("--json", metavar="FILE", help="also write the results as JSON ('-' for standard output)")
    a = p.parse_args(argv)
    if not os.path.isdir(a.data):
        what = "is not a folder" if os.path.exists(a.data) else "does not exist"
        print("tavric-evaluate-hr: no data folder: %s %s" % (a.data, what), file=sys.stderr)
        return 2
    decoder = find_program(a.decoder, "TAVRIC_DECODE", "tavric-decode", "tools/decoder")
    encoder = find_program(a.encoder, "TAVRIC_ENCODE_RECORDING", "tavric-encode-recording", "tools/evaluate")
    for program in (decoder, encoder):
        if not os.access(program, os.X_OK):
            print("tavric-evaluate-hr: cannot run %s (build it, or name it with --decoder or --encoder)" % program,
                  file=sys.stderr)
            return 2
    try:
        results = evaluate(a.data, a.work, encoder, decoder, a.jobs)
    except NoData as e:
        # A folder without recordings is no data folder, as a missing one.
        print("tavric-evaluate-hr: no data folder: %s" % e, file=sys.stderr)
        return 2
    except (RuntimeError, OSError) as e:
        print("tavric-evaluate-hr: %s" % e, file=sys.stderr)
        return 1
    if a.json != "-":
        print(table(results))
    if a.json:
        text = json.dumps(finite({"recordings": results, "mean": summary(results)}), indent=2)
        if a.json == "-":
            print(text)
        else:
            with open(a.json, "w") as f:
                f.write(text + "\n")
    return 0
