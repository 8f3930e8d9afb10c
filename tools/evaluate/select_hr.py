"""Leave-one-subject-out selection of the heart-rate tracker's settings.

Every recording of TROIKA (PPG channel 1 alone, the band's one optical
channel) and of wrist-exercise is turned into the band's streams as
tavric-evaluate-hr does (evaluate_hr.band_arrays) and replayed through the
tracker alone (tavric-replay-hr, built by the project) once per point of a
grid over named HrTrackerParams fields; each estimate is scored against the
reference window it saw (hr_metrics). Then, for each subject in turn, the
point is chosen on the other subjects alone and scored on the one left out:
the held-out figure no setting was chosen with.

Objective of a point on a set of subjects: the mean over those subjects of

    MAE + LOCK_WEIGHT x locked share + COVERAGE_WEIGHT x (1 - coverage)

each subject's figures being the mean over its recordings (hr_metrics). The
default weights, 50 and 2, make a 1 % share on a motion harmonic cost as
much as 0.5 bpm of error and 10 % of windows without estimate as much as
0.2 bpm; other weights (--weights) are scored beside them. A subject's MAE
where no window is estimated counts as infinite. Among points of equal
objective the library's defaults win, else the first in grid order.

Figures are per subject, then the mean over the subjects of each set; the
estimates of the held-out subjects pooled are a second line. The defaults'
line is each subject's figure at the defaults, which were chosen on all
these subjects: it is no held-out figure, the selection's line is.
"""

import concurrent.futures
import itertools
import math
import os
import struct
import subprocess
import sys
import time

import numpy as np

HERE = os.path.dirname(os.path.abspath(__file__))
sys.path.insert(0, HERE)
import evaluate_hr  # noqa: E402
import hr_metrics  # noqa: E402

# The running stage (stepLineCap), the pedalling stage and the gate before
# the first lock is reported: 3 x 2 x 2 x 2 x 2 = 48 points, the defaults
# among them. stepFill = stepHoldFill = supportedFill (0.5) is the running
# stage off, pedalSteps 0 the pedalling stage off, acquireSteps 0 the gate.
DEFAULT_GRID = (("stepFill", (0.5, 0.7, 0.9)), ("stepHoldFill", (0.5, 0.95)), ("pedalSteps", (0, 3)),
                ("pedalVerifyShare", (0.5, 0.9)), ("acquireSteps", (0, 3)))
DEFAULT_WEIGHTS = ((50.0, 2.0), (0.0, 0.0), (50.0, 10.0))
FIGURES = ("mae", "locked", "coverage")


def write_recording(path, green, counts, ref, polarity):
    """The layout tavric-replay-hr and the tracker's tests read (described
    in tests/data/robust/encode_wrist.py, which writes it with this): the
    optical value, acceleration in g from its counts, the reference."""
    with open(path, "wb") as f:
        f.write(b"TVWRIST1")
        f.write(struct.pack("<4i", len(green), len(counts), len(ref), polarity))
        f.write(np.asarray(green, "<f4").tobytes())
        f.write((np.asarray(counts, np.float64) / evaluate_hr.COUNTS_PER_G).astype("<f4").tobytes())
        f.write(np.asarray(ref, "<f4").tobytes())


def items(data_dir, wrist_dir):
    """(set, name, subject, loader) of every recording."""
    out = [("troika", name, subject, loader) for _, name, subject, _, loader in
           evaluate_hr.troika_items(data_dir, (1,), "troika")] if data_dir else []
    if wrist_dir:
        out += [("wrist", name, subject, loader) for _, name, subject, _, loader in evaluate_hr.wrist_items(wrist_dir)]
    return out


def prepare(item, folder, seconds=None):
    """Writes the recording's band streams (its first seconds only, when
    given) under folder; returns (path, reference)."""
    set_name, name, _, loader = item
    ecg, ppg, acc_g, rate, ref = loader()
    if seconds:
        n = int(seconds * rate)
        ecg, ppg, acc_g = ecg[:n], ppg[:n], acc_g[:, :n]
        ref = ref[:max(0, int((seconds - evaluate_hr.REFERENCE_WINDOW_S) // evaluate_hr.REFERENCE_STEP_S) + 1)]
    green, _, counts, info = evaluate_hr.band_arrays(ecg, ppg, acc_g, rate)
    path = os.path.join(folder, "%s_%s.bin" % (set_name, name))
    write_recording(path, green, counts, ref, info["polarity"])
    return path, np.asarray(ref, float)


def replay(program, recording, grid_path, points):
    """[(times, bpm, confidence)] per point and (times, cadence) of the step
    counter, from one run of tavric-replay-hr."""
    r = subprocess.run([program, recording, grid_path], capture_output=True, text=True)
    if r.returncode != 0:
        raise RuntimeError("tavric-replay-hr %s exited with %d: %s" % (os.path.basename(recording), r.returncode,
                                                                      r.stderr.strip()))
    hr = [[] for _ in range(points)]
    steps = []
    for line in r.stdout.splitlines():
        f = line.split()
        if f[0] == "hr":
            hr[int(f[1])].append((float(f[2]), float(f[3]), float(f[4])))
        elif f[0] == "steps":
            steps.append((float(f[1]), float(f[2])))
    steps = np.array(steps).reshape(-1, 2)
    return [np.array(h).reshape(-1, 3).T for h in hr], (steps[:, 0], steps[:, 1])


def score(estimates, steps, ref):
    t, bpm, confidence = estimates
    p = hr_metrics.pairs(evaluate_hr.robust_windows(t), bpm, confidence, ref, evaluate_hr.swing_at(*steps, t))
    return hr_metrics.scores(p), p


def grid_points(axes, defaults):
    """(points as {name: value}, index of the defaults). The defaults are
    added as a last point when the grid does not hold them."""
    names = [n for n, _ in axes]
    points = [dict(zip(names, values)) for values in itertools.product(*[v for _, v in axes])]

    def is_default(p):
        return all(float(v) == float(defaults[n]) for n, v in p.items())

    index = next((i for i, p in enumerate(points) if is_default(p)), None)
    if index is None:
        points.append({n: float(defaults[n]) for n in names})
        index = len(points) - 1
    return points, index


def point_text(point, defaults):
    """The fields a point sets away from the defaults ('defaults': none)."""
    diff = ["%s=%g" % (n, v) for n, v in point.items() if float(v) != float(defaults[n])]
    return " ".join(diff) if diff else "defaults"


def objective(figures, weights):
    lock, cover = weights
    if not figures or not math.isfinite(figures["mae"]):
        return math.inf
    locked = figures["locked"] if math.isfinite(figures["locked"]) else 0.0
    return figures["mae"] + lock * locked + cover * (1.0 - figures["coverage"])


def choose(per_subject, subjects, weights, default_index):
    """Index of the point of least mean objective over subjects (ties: the
    defaults, else the first), and that objective of every point."""
    npoints = len(per_subject[subjects[0]])
    j = [float(np.mean([objective(per_subject[s][i], weights) for s in subjects])) for i in range(npoints)]
    best = min(j)
    tied = [i for i in range(npoints) if j[i] <= best + 1e-9]
    return (default_index if default_index in tied else tied[0]), j


def select(results, weights, default_index):
    """The folds: each subject left out in turn, the point chosen on the
    others and the held-out subject's figures there."""
    per_subject = {}
    sets = {}
    for r in results:
        sets[r["subject"]] = r["set"]
    for s in sets:
        recs = [r for r in results if r["subject"] == s]
        per_subject[s] = [hr_metrics.mean_scores([{"robust": r["scores"][i]} for r in recs], "robust")
                          for i in range(len(recs[0]["scores"]))]
    folds = []
    for s in sets:
        chosen, j = choose(per_subject, [o for o in sets if o != s], weights, default_index)
        folds.append({"subject": s, "set": sets[s], "chosen": chosen, "objective": j,
                      "held_out": per_subject[s][chosen], "at_defaults": per_subject[s][default_index]})
    return folds, per_subject


def pooled(folds, results, key):
    """Per set: mean over subjects of the held-out figures at each fold's
    point (key 'chosen') or at the defaults, and the MAE of their estimates
    pooled."""
    out = {}
    for set_name in sorted({f["set"] for f in folds}):
        fs = [f for f in folds if f["set"] == set_name]
        figures = [f["held_out"] if key == "chosen" else f["at_defaults"] for f in fs]
        row = {k: float(np.nanmean([x[k] for x in figures])) for k in FIGURES}
        ps = [r["pairs"][f["chosen"] if key == "chosen" else f["default_index"]]
              for f in fs for r in results if r["subject"] == f["subject"]]
        p = hr_metrics.concat(ps)
        row["pooled_mae"] = float(np.mean(np.abs(p["estimate"] - p["reference"]))) if len(p["estimate"]) else math.nan
        row["subjects"] = len(fs)
        out[set_name] = row
    return out


class BadGrid(ValueError):
    pass


class CannotReplay(RuntimeError):
    pass


def refused(program, lines, folder):
    """{line index: reason} of the settings lines the tracker would refuse
    (tavric-replay-hr --check)."""
    path = os.path.join(folder, "check.txt")
    with open(path, "w") as f:
        f.write("".join(line + "\n" for line in lines))
    r = subprocess.run([program, "--check", path], capture_output=True, text=True)
    out = {}
    for line in r.stdout.splitlines():
        number, _, why = line.partition(" ")
        out[int(number) - 1] = why
    if r.returncode != 0 and not out:
        raise RuntimeError("%s --check exited with %d: %s" % (program, r.returncode, r.stderr.strip()))
    return out


def check_grid(program, axes, points, folder):
    """Every value of the grid alone, then every point, as the tracker takes
    them: a bad value is named before any recording is read."""
    singles = [(n, v) for n, values in axes for v in values]
    bad = refused(program, ["%s=%r" % (n, v) for n, v in singles], folder)
    if bad:
        raise BadGrid("; ".join("%s=%g: %s" % (*singles[i], why.partition(": ")[2] or why)
                                for i, why in sorted(bad.items())))
    bad = refused(program, [" ".join("%s=%r" % (n, v) for n, v in p.items()) for p in points], folder)
    if bad:
        raise BadGrid("these settings together are out of the tracker's range: " +
                      "; ".join(" ".join("%s=%g" % nv for nv in points[i].items()) for i in sorted(bad)))


def run(a):
    r = subprocess.run([a.replay, "--defaults"], capture_output=True, text=True)
    defaults = dict(line.split("=", 1) for line in r.stdout.split() if "=" in line)
    if r.returncode != 0 or not defaults:
        raise CannotReplay("%s --defaults exited with %d and named no settings: is it tavric-replay-hr?"
                           % (a.replay, r.returncode))
    axes = a.grid or DEFAULT_GRID
    unknown = [name for name, _ in axes if name not in defaults]
    if unknown:
        raise BadGrid("no tracker setting %s (the settings: tavric-replay-hr --defaults)" % ", ".join(unknown))
    points, default_index = grid_points(axes, defaults)
    check_grid(a.replay, axes, points, a.work)
    wanted = set(a.recordings.split(",")) if a.recordings else None
    every = []
    for folder, found, what in ((a.data, items(a.data, None), "DATA_*.mat with its REF_*.mat"),
                                (a.wrist, items(None, a.wrist), "edf/*.edf with its ecg_beats/*.txt")):
        if folder and not found:
            raise evaluate_hr.NoData("no %s in %s" % (what, folder))
        every += found
    todo = [it for it in every if wanted is None or it[1] in wanted]
    if not todo:
        raise evaluate_hr.NoData("none of the recordings %s in %s" % (a.recordings, " or ".join(
            d for d in (a.data, a.wrist) if d)))
    folder = os.path.join(a.work, "recordings")
    os.makedirs(folder, exist_ok=True)
    grid_path = os.path.join(a.work, "grid.txt")
    with open(grid_path, "w") as f:
        for p in points:
            f.write(" ".join("%s=%r" % (n, v) for n, v in p.items()) + "\n")
    started = time.monotonic()

    def one(item):
        path, ref = prepare(item, folder, a.seconds)
        estimates, steps = replay(a.replay, path, grid_path, len(points))
        scored = [score(e, steps, ref) for e in estimates]
        return {"set": item[0], "recording": item[1], "subject": item[2], "scores": [s for s, _ in scored],
                "pairs": [p for _, p in scored]}

    with concurrent.futures.ThreadPoolExecutor(max_workers=max(1, a.jobs)) as pool:
        results = list(pool.map(one, todo))
    replay_s = time.monotonic() - started
    if len({r["subject"] for r in results}) < 2:
        raise evaluate_hr.NoData("leaving a subject out needs recordings of two subjects at least")
    selections = []
    for w in a.weights or DEFAULT_WEIGHTS:
        folds, per_subject = select(results, w, default_index)
        for f in folds:
            f["default_index"] = default_index
        selections.append({"weights": {"lock": w[0], "coverage": w[1]}, "folds": folds,
                           "held_out": pooled(folds, results, "chosen"),
                           "defaults": pooled(folds, results, "defaults")})
    return {"points": points, "default_index": default_index, "defaults": {n: defaults[n] for n, _ in axes},
            "replay_seconds": replay_s,
            "recordings": [{k: r[k] for k in ("set", "recording", "subject", "scores")} for r in results],
            "subjects": {s: v for s, v in per_subject.items()}, "selections": selections}


def fmt(v, form):
    return form % v if v is not None and isinstance(v, (int, float)) and math.isfinite(v) else "n/a"


def table(rep):
    points, defaults = rep["points"], rep["defaults"]
    lines = ["%d grid points over %s; %d recordings replayed in %.1f s" %
             (len(points), ", ".join(defaults), len(rep["recordings"]), rep["replay_seconds"])]
    for n, sel in enumerate(rep["selections"]):
        w = sel["weights"]
        title = "objective: MAE + %g x locked + %g x (1 - coverage), mean over the other subjects" % (
            w["lock"], w["coverage"])
        lines.append("")
        lines.append(title)
        if n == 0:
            # gain: the objective at the defaults less that at the point
            # chosen, on the subjects the fold chose with.
            lines.append("%-11s %-8s %-8s %7s %7s %6s   %7s %7s %6s %6s  %s" % (
                "held out", "set", "defaults", "MAE", "locked", "cover", "MAE@d", "lock@d", "cov@d", "gain",
                "chosen point"))
            for f in sel["folds"]:
                h, d = f["held_out"], f["at_defaults"]
                gain = f["objective"][rep["default_index"]] - f["objective"][f["chosen"]]
                lines.append("%-11s %-8s %-8s %7s %7s %6s   %7s %7s %6s %6s  %s" % (
                    f["subject"], f["set"], "yes" if f["chosen"] == rep["default_index"] else "no",
                    fmt(h["mae"], "%.2f"), fmt(h["locked"], "%.3f"), fmt(h["coverage"], "%.3f"),
                    fmt(d["mae"], "%.2f"), fmt(d["locked"], "%.3f"), fmt(d["coverage"], "%.3f"), fmt(gain, "%.3f"),
                    point_text(points[f["chosen"]], defaults)))
        agree = sum(f["chosen"] == rep["default_index"] for f in sel["folds"])
        lines.append("defaults chosen in %d of %d folds" % (agree, len(sel["folds"])))
        for set_name in sel["held_out"]:
            for label, row in (("held out (selected)", sel["held_out"][set_name]),
                               ("at the defaults", sel["defaults"][set_name])):
                lines.append("  %-7s %-20s MAE %s (pooled estimates %s)  locked %s  coverage %s  (%d subjects)" % (
                    set_name, label, fmt(row["mae"], "%.2f"), fmt(row["pooled_mae"], "%.2f"),
                    fmt(row["locked"], "%.3f"), fmt(row["coverage"], "%.3f"), row["subjects"]))
    return "\n".join(lines)


def main(argv=None):
    import argparse

    class Parser(argparse.ArgumentParser):
        def error(self, message):
            self.print_usage(sys.stderr)
            self.exit(1, f"{self.prog}: error: {message}\n")

    def finite(text):
        v = float(text)
        if not math.isfinite(v):
            raise ValueError(text)
        return v

    def axis(text):
        name, _, values = text.partition("=")
        try:
            if not name:
                raise ValueError(text)
            return name, tuple(finite(v) for v in values.split(","))
        except ValueError:
            raise argparse.ArgumentTypeError("not NAME=V1,V2,... with finite numbers: " + text)

    def weights(text):
        try:
            lock, cover = (finite(v) for v in text.split(","))
        except ValueError:
            raise argparse.ArgumentTypeError("not LOCK,COVERAGE (two finite numbers): " + text)
        if lock < 0 or cover < 0:
            raise argparse.ArgumentTypeError("a weight below 0 rewards what the objective counts against: " + text)
        return lock, cover

    def positive(kind):
        def parse(text):
            try:
                v = kind(text)
            except ValueError:
                v = None
            if v is None or not math.isfinite(v) or v <= 0:
                raise argparse.ArgumentTypeError("'%s' is not a %s above 0" % (
                    text, "whole number" if kind is int else "finite number"))
            return v
        return parse

    p = Parser(prog="tavric-select-hr",
               description="Chooses the heart-rate tracker's settings from a grid leaving each subject out in turn "
                           "(TROIKA PPG channel 1 and wrist-exercise), and scores each choice on the subject left "
                           "out.")
    p.add_argument("--version", action="version", version=f"tavric-select-hr {evaluate_hr.VERSION}")
    p.add_argument("--data", default=os.environ.get("TAVRIC_TROIKA_DIR"),
                   help="folder of TROIKA's DATA_*.mat and REF_*.mat, '' to leave them out (default: "
                        "$TAVRIC_TROIKA_DIR, else shared/data/troika in the folder that holds the source tree, left "
                        "out when it does not exist)")
    p.add_argument("--wrist", default=os.environ.get("TAVRIC_WRIST_EXERCISE_DIR"),
                   help="folder of the wrist-exercise recordings (edf/, ecg_beats/), '' to leave them out (default: "
                        "$TAVRIC_WRIST_EXERCISE_DIR, else shared/data/wrist-exercise in the folder that holds the "
                        "source tree, left out when it does not exist)")
    p.add_argument("--grid", type=axis, action="append", metavar="NAME=V1,V2,...",
                   help="an axis of the grid over an HrTrackerParams field (repeat; the grid is their product; "
                        "default: %s)" % " ".join("%s=%s" % (n, ",".join("%g" % x for x in v))
                                                  for n, v in DEFAULT_GRID))
    p.add_argument("--weights", type=weights, action="append", metavar="LOCK,COVERAGE",
                   help="weights of the locked share and of the lost coverage in the objective (repeat: the "
                        "first gives the per-fold table; default: 50,2 then 0,0 and 50,10)")
    p.add_argument("--recordings", help="only these recordings (comma-separated names, e.g. 01_TYPE01,s4_run)")
    p.add_argument("--seconds", type=positive(float), help="only the first seconds of each recording")
    p.add_argument("--replay", help="tavric-replay-hr (default: $TAVRIC_REPLAY_HR, PATH, or build/tools/evaluate)")
    p.add_argument("--work", default="out/select-hr", help="folder for the replayed recordings")
    p.add_argument("--jobs", type=positive(int), default=4, help="recordings replayed at once (default 4)")
    p.add_argument("--json", metavar="FILE", help="also write the results as JSON ('-' for standard output)")
    a = p.parse_args(argv)
    a.replay = evaluate_hr.find_program(a.replay, "TAVRIC_REPLAY_HR", "tavric-replay-hr", "tools/evaluate")
    if not (os.path.isfile(a.replay) and os.access(a.replay, os.X_OK)):
        print("tavric-select-hr: cannot run %s (build it, or name it with --replay)" % a.replay, file=sys.stderr)
        return 2
    # A folder named (on the command line or in the environment) must be
    # one; the source tree's neighbours are used when they are there.
    for key, default in (("data", evaluate_hr.DEFAULT_DATA), ("wrist", evaluate_hr.DEFAULT_WRIST)):
        folder = getattr(a, key)
        if folder is None:
            folder = default if os.path.isdir(default) else ""
        elif folder and not os.path.isdir(folder):
            what = "is not a folder" if os.path.exists(folder) else "does not exist"
            print("tavric-select-hr: no data folder: %s %s" % (folder, what), file=sys.stderr)
            return 2
        setattr(a, key, folder or None)
    if not a.data and not a.wrist:
        print("tavric-select-hr: no data folder: neither TROIKA's nor wrist-exercise's (--data, --wrist)",
              file=sys.stderr)
        return 2
    try:
        os.makedirs(a.work, exist_ok=True)
    except OSError as e:
        print("tavric-select-hr: --work %s: %s" % (a.work, e.strerror or e), file=sys.stderr)
        return 1
    # Found out before the replays, not after them.
    if a.json and a.json != "-" and not os.path.isdir(os.path.dirname(os.path.abspath(a.json))):
        print("tavric-select-hr: --json %s: its folder does not exist" % a.json, file=sys.stderr)
        return 1
    try:
        rep = run(a)
    except evaluate_hr.NoData as e:
        print("tavric-select-hr: no data: %s" % e, file=sys.stderr)
        return 2
    except CannotReplay as e:
        print("tavric-select-hr: %s" % e, file=sys.stderr)
        return 2
    except BadGrid as e:
        print("tavric-select-hr: --grid: %s" % e, file=sys.stderr)
        return 1
    except (RuntimeError, OSError, ValueError) as e:
        print("tavric-select-hr: %s" % e, file=sys.stderr)
        return 1
    if a.json != "-":
        print(table(rep))
    if a.json:
        try:
            evaluate_hr.write_json(rep, a.json)
        except OSError as e:
            print("tavric-select-hr: cannot write %s: %s" % (a.json, e.strerror or e), file=sys.stderr)
            return 1
    return 0
