"""Heart-rate evaluation on measured wrist PPG with an ECG reference: every
recording is encoded as a generation-4 wristband would send it (one optical
channel at 64 Hz, acceleration at 32 Hz), replayed through the library with
the offline decoder, and each heart-rate estimate is scored against the
reference window it saw. Sets: TROIKA with PPG channel 1 alone (the band has
one pulse channel; the figure to quote), TROIKA with the mean of both
channels (a second line), and the wrist-exercise recordings (see
wrist_exercise.py), per recording, per activity and leaving each subject out
(hr_metrics.py says what each figure counts).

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

import hr_metrics  # noqa: E402
import wrist_exercise  # noqa: E402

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


def resample(x, rate, source_rate=SOURCE_RATE):
    """x (sample n at n / source_rate s) at the wristband's rate, sample k
    at (k + 1) / rate s."""
    from scipy import signal
    g = math.gcd(int(rate), int(source_rate))
    y = signal.resample_poly(x, int(rate) // g, int(source_rate) // g, axis=-1)
    return y[..., 1:]


def wristband_arrays(sig, seed=1, channels=(1,)):
    """The optical and motion streams of a generation-4 wristband for a
    TROIKA recording: PPG channel 1 (or the mean of the channels named) as
    the green channel; see band_arrays."""
    ppg = np.mean([sig[c] for c in channels], axis=0)
    return band_arrays(sig[0], ppg, sig[3:6], SOURCE_RATE, seed)


def band_arrays(ecg, ppg, acc_g, rate, seed=1):
    """The optical and motion streams of a generation-4 wristband from a
    measured ECG, PPG and acceleration (g, 3 x n) at rate: the PPG as the
    green channel, falling at systole, its 5-95 percentile range
    GREEN_RANGE_COUNTS around GREEN_LEVEL; the red channel sensor noise
    around RED_LEVEL; acceleration in int8 counts of 1/64 g."""
    polarity = systole_polarity(ecg, ppg, rate)
    ppg = resample(ppg, OPTICAL_RATE, rate)
    p5, p95 = np.percentile(ppg, [5, 95])
    scale = GREEN_RANGE_COUNTS / (p95 - p5) if p95 > p5 else 1.0
    # The wristband's value falls as blood absorbs more light; undecided
    # (no clear ECG) keeps the recording's own polarity.
    sign = -1.0 if polarity >= 0 else 1.0
    green = GREEN_LEVEL + sign * scale * (ppg - np.median(ppg))
    rng = np.random.default_rng(seed)
    red = RED_LEVEL + RED_NOISE_COUNTS * rng.standard_normal(len(green))
    counts = np.rint(resample(acc_g, MOTION_RATE, rate) * COUNTS_PER_G)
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


def swing_rate(decoded, times):
    """The arm-swing rate (bpm) the library's cadence implies at each time:
    half the cadence (one swing per two steps), NaN while it reports none."""
    path = os.path.join(decoded, "robust_steps.csv")
    if not os.path.exists(path):
        return np.full(len(times), np.nan)
    t, cadence = read_estimates(path, "cadence_spm")
    return swing_at(t, cadence, times)


def swing_at(t, cadence, times):
    """Half the cadence reported at t (spm) at each of times: the first
    report at or after it, NaN while none is positive."""
    if len(t) == 0:
        return np.full(len(times), np.nan)
    i = np.clip(np.searchsorted(t, times), 0, len(t) - 1)
    swing = cadence[i] / 2
    swing[~(swing > 0)] = np.nan
    return swing


def score_decoded(decoded, ref):
    """Figures of both heart-rate paths of a decode against ref, and the
    robust path's scored estimates (for pooling)."""
    t, hr = read_estimates(os.path.join(decoded, "heart_rate.csv"))
    w = default_windows(t)
    out = {"default": hr_metrics.scores(hr_metrics.pairs(w, hr, np.full(len(hr), np.nan), ref,
                                                         swing_rate(decoded, t))),
           "robust": None}
    robust = os.path.join(decoded, "robust_heart_rate.csv")
    pairs = None
    if os.path.exists(robust):
        t, hr = read_estimates(robust)
        _, confidence = read_estimates(robust, "confidence")
        pairs = hr_metrics.pairs(robust_windows(t), hr, confidence, ref, swing_rate(decoded, t))
        out["robust"] = hr_metrics.scores(pairs)
    return out, pairs


def evaluate_one(item, work, encoder, decoder):
    """item: (set, name, subject, activity, loader) with loader() giving
    (ecg, ppg, acc in g, rate, reference)."""
    set_name, name, subject, activity, loader = item
    ecg, ppg, acc_g, rate, ref = loader()
    green, red, acc, info = band_arrays(ecg, ppg, acc_g, rate)
    decoded, counts = encode_and_decode(green, red, acc, os.path.join(work, set_name), name, encoder, decoder)
    figures, pairs = score_decoded(decoded, ref)
    result = {"recording": name, "subject": subject, "activity": activity, "windows": len(ref),
              "polarity": info["polarity"], "acc_clipped": info["acc_clipped"],
              "saturated_deltas": int(counts.get("saturated_deltas", 0))}
    result.update(figures)
    return result, pairs


def troika_items(data_dir, channels, set_name):
    def loader(data_path, ref_path):
        sig, ref = load(data_path, ref_path)
        return sig[0], np.mean([sig[c] for c in channels], axis=0), sig[3:6], SOURCE_RATE, ref

    return [(set_name, name, "troika-" + name.split("_")[0], "run", (lambda d=d, r=r: loader(d, r)))
            for name, d, r in recordings(data_dir)]


def wrist_items(data_dir):
    def loader(edf, beats):
        ecg, ppg, acc = wrist_exercise.load(edf)
        return ecg, ppg, acc, wrist_exercise.RATE, wrist_exercise.reference(wrist_exercise.beat_times(beats),
                                                                            len(ppg) / wrist_exercise.RATE)

    return [("wrist", name, subject, activity, (lambda e=e, b=b: loader(e, b)))
            for name, subject, activity, e, b in wrist_exercise.recordings(data_dir)]


SETS = (("troika", "TROIKA, PPG channel 1"), ("troika_both", "TROIKA, mean of both PPG channels"),
        ("wrist", "wrist-exercise"))


def evaluate(data_dir, work, encoder, decoder, jobs=4, wrist_dir=None, both=True):
    """{set: [(result, scored pairs)]}: TROIKA channel 1 always, TROIKA both
    channels when both, the wrist-exercise recordings when wrist_dir."""
    items = troika_items(data_dir, (1,), "troika")
    if not items:
        raise NoData("no DATA_*.mat with its REF_*.mat in " + data_dir)
    if both:
        items += troika_items(data_dir, (1, 2), "troika_both")
    if wrist_dir:
        wrist = wrist_items(wrist_dir)
        if not wrist:
            raise NoData("no edf/*.edf with its ecg_beats/*.txt in " + wrist_dir)
        items += wrist
    os.makedirs(work, exist_ok=True)
    with concurrent.futures.ThreadPoolExecutor(max_workers=max(1, jobs)) as pool:
        done = list(pool.map(lambda item: evaluate_one(item, work, encoder, decoder), items))
    out = {}
    for item, r in zip(items, done):
        out.setdefault(item[0], []).append(r)
    return out


def summary(results):
    return {path: hr_metrics.mean_scores(results, path) for path in ("default", "robust")}


def report(sets):
    """The JSON report: per set its recordings, per-activity and mean
    figures, leave-one-subject-out; pooled reliability and lock share over
    TROIKA channel 1 and wrist-exercise (the one-channel case)."""
    out = {}
    for key, _ in SETS:
        if key not in sets:
            continue
        results = [r for r, _ in sets[key]]
        out[key] = {"recordings": results, "mean": summary(results),
                    "activities": {a: summary(g) for a, g in hr_metrics.grouped(results, "activity").items()},
                    "loso": {path: hr_metrics.leave_one_subject_out(results, path) for path in ("default", "robust")}}
    pooled = [p for key in ("troika", "wrist") for _, p in sets.get(key, []) if p is not None]
    if pooled:
        p = hr_metrics.concat(pooled)
        out["pooled"] = {"robust": hr_metrics.scores(p), "reliability": hr_metrics.reliability(p)}
    return out


def fmt(v, form):
    return form % v if v is not None and not (isinstance(v, float) and math.isnan(v)) else "n/a"


COLUMNS = (("MAE", "mae", "%.2f"), ("MAPE%", "mape", "%.1f"), (">10", "over10", "%.3f"),
           ("long>20s", "longest20_s", "%.0f"), ("locked", "locked", "%.3f"), ("cover", "coverage", "%.3f"))


def table(rep):
    lines = []
    for key, title in SETS:
        if key not in rep:
            continue
        s = rep[key]
        lines.append("%s (robust path; default path MAE beside)" % title)
        lines.append("%-26s" % "recording" + "".join("%9s" % c for c, _, _ in COLUMNS) + "%12s" % "MAE default")

        def row(label, robust, default):
            cells = "".join("%9s" % fmt(robust[k] if robust else None, f) for _, k, f in COLUMNS)
            return "%-26s" % label + cells + "%12s" % fmt(default["mae"] if default else None, "%.2f")

        for r in s["recordings"]:
            lines.append(row(r["recording"], r["robust"], r["default"]))
        if len(s["activities"]) > 1:
            for a, m in s["activities"].items():
                lines.append(row("activity " + a, m["robust"], m["default"]))
        lines.append(row("mean", s["mean"]["robust"], s["mean"]["default"]))
        lines.append(row("leave-one-subject-out (%d)" % (s["loso"]["robust"] or {}).get("subjects", 0),
                         s["loso"]["robust"], s["loso"]["default"]))
        lines.append("")
    lines.append("(The evaluation fits nothing, so leaving a subject out scores that subject's own figures: the line "
                 "is the mean over subjects; longest stretch: the largest.)")
    lines.append("")
    if "pooled" in rep:
        lines.append("Pooled (TROIKA channel 1 + wrist-exercise), robust path: locked share %s, MAE %s"
                     % (fmt(rep["pooled"]["robust"]["locked"], "%.3f"), fmt(rep["pooled"]["robust"]["mae"], "%.2f")))
        lines.append("%-12s %9s %9s %10s %7s" % ("confidence", "estimates", "<=5 bpm", "<=15 bpm", "MAE"))
        for b in rep["pooled"]["reliability"]:
            label = (">= %.2f" % b["from"]) if b.get("cumulative") else ("%.2f-%.2f" % (b["from"], b["to"]))
            lines.append("%-12s %9d %9s %10s %7s" % (label, b["estimates"], fmt(b["within5"], "%.3f"),
                                                     fmt(b["within15"], "%.3f"), fmt(b["mae"], "%.2f")))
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


def write_json(value, path):
    """value as standard JSON (NaN as null) to path, '-' for standard output."""
    text = json.dumps(finite(value), indent=2)
    if path == "-":
        print(text)
    else:
        with open(path, "w") as f:
            f.write(text + "\n")


class NoData(RuntimeError):
    pass


# The project's data sit beside the source tree, in shared/data.
DEFAULT_DATA = os.path.normpath(os.path.join(REPO, "..", "shared", "data", "troika"))
DEFAULT_WRIST = os.path.normpath(os.path.join(REPO, "..", "shared", "data", "wrist-exercise"))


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


# The project's one version: VERSION in the checkout, or installed in share/tavric.
VERSION = next((open(p).read().strip() for p in (os.path.join(os.path.dirname(os.path.realpath(__file__)), *up, "VERSION")
                for up in (("..",), ("..", ".."), ("..", "share", "tavric"))) if os.path.isfile(p)), "unknown")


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
    p.add_argument("--wrist", default=os.environ.get("TAVRIC_WRIST_EXERCISE_DIR", DEFAULT_WRIST),
                   help="folder of the wrist-exercise recordings (edf/, ecg_beats/), '' to leave them out "
                        "(default: $TAVRIC_WRIST_EXERCISE_DIR, else shared/data/wrist-exercise in the folder that "
                        "holds the source tree; left out when it does not exist)")
    p.add_argument("--channel-1-only", action="store_true",
                   help="leave out the second TROIKA line (the mean of both PPG channels)")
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
        wrist = a.wrist if a.wrist and os.path.isdir(a.wrist) else None
        rep = report(evaluate(a.data, a.work, encoder, decoder, a.jobs, wrist, not a.channel_1_only))
    except NoData as e:
        # A folder without recordings is no data folder, as a missing one.
        print("tavric-evaluate-hr: no data folder: %s" % e, file=sys.stderr)
        return 2
    except (RuntimeError, OSError) as e:
        print("tavric-evaluate-hr: %s" % e, file=sys.stderr)
        return 1
    if a.json != "-":
        print(table(rep))
    if a.json:
        # recordings and mean: TROIKA channel 1, as before the other sets came.
        write_json({"recordings": rep["troika"]["recordings"], "mean": rep["troika"]["mean"], "sets": rep}, a.json)
    return 0
