"""Breathing-rate and optical-quality evaluation.

BIDMC (Pimentel et al., "Toward a robust estimation of respiratory rate from
pulse oximeters", IEEE TBME 64(8), 2016; PhysioNet): each recording's PLETH
is replayed as the wristband would send it (tools/evaluate/bidmc.py: 64 Hz,
falling with each systole, a pulse of a few tens of counts over the green
channel's level, rounded to counts; still acceleration at 32 Hz), through
tavric.process. Every respiration window (32 s, dated at
its end) is scored against the mean of the two annotators' rates over the
same window: breath marks in it times 60 / 32 (the dataset's README).
Figures: mean absolute error over the windows reported and the share of
windows reported, for the fused rate and for each signal alone, all windows
and only those whose quality windows were all good; and per recording (mean
and spread over recordings, which is what a held-out recording sees). Each
signal's rate is a breath count (tavric/robust/respiration.cpp) and its
quality the regularity of the breaths counted. Settings chosen on these
recordings: the top of the count's band (0.5 Hz) and its ripple share (0.1),
picked leave-one-recording-out on a replica of the baseline series outside
the library, and the fusion's three (least regularity a signal counts with,
agreement, least regularity of the baseline alone): the lowest pooled error
among the settings that report at least 90 % of the windows (a quality
figure lets a user trade windows for error; the agreement is fixed at 1
breath/min, on the simulator). The fusion's are scored here
leave-one-recording-out too, the settings picked on 25 recordings scored on
the 26th (recomputing the library's rule from the
per-signal rates and regularities; the rule's guard against aliases above
half the heart rate is left out there, which moves the pooled figure by a
few hundredths).

TROIKA (optional, --troika): the quality index's share of windows per class,
and the robust heart rate's error per class (estimate and quality window both
dated at the end of the same 8-s window, every 2 s; reference from REF_*.mat
as tools/evaluate/evaluate_hr.py scores it).

Simulator (--simulator): rest and slow walking at 6..30 breaths/min with
breathing switched on, and running, through tavric.process on the
simulator's raw channels.

Run with the build tree's package on the path:
  PYTHONPATH=build/python /usr/bin/python3 tools/evaluate/evaluate_resp.py [--troika] [--simulator] [--json out]
"""

import argparse
import concurrent.futures
import itertools
import json
import os
import sys

import numpy as np

HERE = os.path.dirname(os.path.abspath(__file__))
REPO = os.path.dirname(os.path.dirname(HERE))
sys.path.insert(0, HERE)
DATA = os.path.join(REPO, "..", "shared", "data")
if not os.path.isdir(DATA):
    DATA = "/work/shared/data"

OPTICAL_RATE = 64
MOTION_RATE = 32
START = 1700000000.0
WINDOW_S = 32.0
SIGNALS = ("rate_brpm", "baseline_brpm", "amplitude_brpm", "interval_brpm")
QUALITIES = ("baseline_quality", "amplitude_quality", "interval_quality")


# ------------------------------------------------------------------ BIDMC

def bidmc_band(folder, number):
    """(green channel in counts at 64 Hz, acceleration in g, [breath times
    of each annotator, s]) of one recording, replayed by tools/evaluate/bidmc.py
    as the wristband would send it (rounded to whole counts as its encoder does)."""
    import bidmc
    rec = bidmc.load(folder, number)
    green, _, acc, _ = bidmc.wristband_arrays(rec)
    marks = [np.asarray(v, float) / bidmc.SOURCE_RATE for v in rec["breaths"].values()]
    return (np.rint(green).astype(np.float32), acc.astype(np.float32) / bidmc.COUNTS_PER_G, marks)


def reference_rate(marks, end):
    rates = [np.count_nonzero((m > end - WINDOW_S) & (m <= end)) * 60.0 / WINDOW_S for m in marks]
    return float(np.mean(rates))


def run_bidmc_one(args):
    folder, name = args
    import tavric
    ppg, acc, marks = bidmc_band(folder, name)
    a = tavric.process(ppg, acc, OPTICAL_RATE, MOTION_RATE, start=START)
    resp = a.respiration
    q = a.ppg_quality
    qt = q.index.astype("int64").to_numpy() / 1e9 - START
    qgood = q["class"].to_numpy() == "good"
    rows = []
    for ts, row in resp.iterrows():
        end = ts.value / 1e9 - START
        # Quality windows (8 s) lying inside this 32-s window.
        inside = (qt > end - WINDOW_S + 8.0 - 1e-6) & (qt <= end + 1e-6)
        rows.append({"end": end, "ref": reference_rate(marks, end), "reason": row["reason"],
                     "quality": float(row["quality"]), "all_good": bool(inside.any() and qgood[inside].all()),
                     **{s: float(row[s]) for s in SIGNALS + QUALITIES}})
    classes = {c: int(np.count_nonzero(q["class"].to_numpy() == c)) for c in ("good", "fair", "unusable")}
    return name, rows, classes


def score(rows, signal, only_good=False):
    pool = [r for r in rows if not only_good or r["all_good"]]
    if not pool:
        return {"windows": 0, "reported": 0, "coverage": float("nan"), "mae": float("nan")}
    err = [abs(r[signal] - r["ref"]) for r in pool if np.isfinite(r[signal])]
    return {"windows": len(pool), "reported": len(err), "coverage": len(err) / len(pool),
            "mae": float(np.mean(err)) if err else float("nan")}


def evaluate_bidmc(jobs):
    import bidmc
    folder = os.path.join(DATA, "bidmc")
    names = bidmc.recordings(folder)
    with concurrent.futures.ProcessPoolExecutor(jobs) as ex:
        results = list(ex.map(run_bidmc_one, [(folder, n) for n in names]))
    rows = [r for _, rs, _ in results for r in rs]
    # Windows that reach back before the recording are not scored.
    rows = [r for r in rows if r["reason"] != "acquiring"]
    out = {"recordings": len(results), "signals": {}}
    for s in SIGNALS:
        out["signals"][s] = {"all": score(rows, s), "good": score(rows, s, True)}
    # The fused rate's own quality figure as a filter: what a user who keeps
    # only windows above a threshold gets.
    out["fused_by_quality"] = {}
    for q in (0.25, 0.5, 0.75):
        kept = [r for r in rows if np.isfinite(r["rate_brpm"]) and r["quality"] >= q]
        out["fused_by_quality"][str(q)] = {
            "coverage": len(kept) / max(1, len(rows)),
            "mae": float(np.mean([abs(r["rate_brpm"] - r["ref"]) for r in kept])) if kept else float("nan")}
    per = {}
    for name, rs, _ in results:
        rs = [r for r in rs if r["reason"] != "acquiring"]
        per[name] = score(rs, "rate_brpm")
    out["per_recording_fused"] = per
    maes = np.array([v["mae"] for v in per.values()], float)
    covers = np.array([v["coverage"] for v in per.values()], float)
    out["mean_over_recordings"] = {
        "mae": float(np.nanmean(maes)), "mae_median": float(np.nanmedian(maes)),
        "mae_p90": float(np.nanpercentile(maes, 90)), "recordings_without_estimate": int(np.isnan(maes).sum()),
        "coverage": float(np.mean(covers)), "coverage_min": float(np.min(covers))}
    reasons = {}
    for r in rows:
        reasons[r["reason"]] = reasons.get(r["reason"], 0) + 1
    out["reasons"] = reasons
    out["fusion_rules"] = fusion_loo(results)
    totals = {c: sum(cl[c] for _, _, cl in results) for c in ("good", "fair", "unusable")}
    n = max(1, sum(totals.values()))
    out["ppg_quality_share"] = {c: totals[c] / n for c in totals}
    return out


def fuse(rates, regularity, rule):
    """The library's fusion (tavric/robust/respiration.cpp) with the settings
    rule = (least regularity a signal counts with, agreement in breaths/min,
    least regularity of the baseline alone): the agreeing subset of two or
    more with the highest summed regularity, weighted by it, one with the
    baseline (the first signal) before any without; else the baseline alone;
    else an agreeing subset without it. BIDMC is still, so the rule for
    moving wrists does not enter."""
    least, agree, solo = rule
    kept = [(i, v, q) for i, (v, q) in enumerate(zip(rates, regularity))
            if np.isfinite(v) and np.isfinite(q) and q >= least]
    best, key = float("nan"), (False, 0.0)
    for size in (2, 3):
        for subset in itertools.combinations(kept, size):
            vs = [v for _, v, _ in subset]
            w = sum(q for _, _, q in subset)
            k = (any(i == 0 for i, _, _ in subset), w)
            if max(vs) - min(vs) <= agree and k > key:
                best, key = sum(v * q for _, v, q in subset) / w, k
    if key[0]:
        return best
    if np.isfinite(rates[0]) and np.isfinite(regularity[0]) and regularity[0] >= solo:
        return rates[0]
    return best


# The agreement stays at 1 breath/min, fixed on the simulator: at 2, signals
# that agree only loosely are averaged in, and simulated walking at 6
# breaths/min was 2.7 off in half its windows.
RULES = [(least, 1.0, solo) for least in (0.3, 0.4, 0.5, 0.6, 0.7) for solo in (0.0, 0.4, 0.5, 0.6, 0.7, 0.8, 2.0)]
LIBRARY_RULE = (0.7, 1.0, 0.6)


def fusion_loo(results, rules=RULES, least_coverage=0.9):
    """Leave-one-recording-out over the fusion's settings: for each recording,
    the settings with the lowest pooled MAE among those reporting at least 90 %
    of the other 25 recordings' windows are scored on it; and the settings the
    same choice makes on all 26 (the library's)."""
    def scored(rs, rule):
        err, n = [], 0
        for r in rs:
            if r["reason"] == "acquiring":
                continue
            n += 1
            if r["reason"] in ("ok", "disagree"):
                f = fuse([r[k + "_brpm"] for k in ("baseline", "amplitude", "interval")],
                         [r[k + "_quality"] for k in ("baseline", "amplitude", "interval")], rule)
                if np.isfinite(f):
                    err.append(abs(f - r["ref"]))
        return (float(np.mean(err)) if err else float("inf")), len(err) / max(1, n), err, n

    def pick(rs):
        figures = [(scored(rs, rule), rule) for rule in rules]
        ok = [(f[0], rule) for f, rule in figures if f[1] >= least_coverage]
        return min(ok)[1] if ok else max(figures, key=lambda x: x[0][1])[1]

    everything = [r for _, rs, _ in results for r in rs]
    plain_rule = pick(everything)
    plain = scored(everything, plain_rule)
    held_err, held_n, chosen = [], 0, []
    for k, (_, rs, _) in enumerate(results):
        rule = pick([r for j, (_, o, _) in enumerate(results) if j != k for r in o])
        chosen.append(rule)
        _, _, err, n = scored(rs, rule)
        held_err += err
        held_n += n
    return {"plain": {"rule": plain_rule, "mae": plain[0], "coverage": plain[1]},
            "library_rule": list(LIBRARY_RULE),
            "loo": {"mae": float(np.mean(held_err)) if held_err else float("nan"),
                    "coverage": len(held_err) / max(1, held_n), "chosen": sorted(set(chosen))}}


def print_bidmc(b):
    print(f"BIDMC, {b['recordings']} recordings (pooled windows; MAE in breaths/min)")
    print(f"  {'signal':16s} {'MAE':>6s} {'cover':>6s} {'n':>5s}   {'MAE good':>8s} {'cover':>6s} {'n':>5s}")
    for s, v in b["signals"].items():
        a, g = v["all"], v["good"]
        print(f"  {s:16s} {a['mae']:6.2f} {a['coverage']:6.1%} {a['windows']:5d}   "
              f"{g['mae']:8.2f} {g['coverage']:6.1%} {g['windows']:5d}")
    m = b["mean_over_recordings"]
    print(f"  fused, per recording: MAE mean {m['mae']:.2f} (median {m['mae_median']:.2f}, 90th percentile "
          f"{m['mae_p90']:.2f}, {m['recordings_without_estimate']} without any), coverage mean "
          f"{m['coverage']:.1%} (lowest {m['coverage_min']:.1%})")
    print("  fused, quality at least: " + ", ".join(f"{q}: MAE {v['mae']:.2f} in {v['coverage']:.1%}"
                                                   for q, v in b["fused_by_quality"].items()))
    print(f"  reasons: {b['reasons']}")
    f = b["fusion_rules"]
    print(f"  fusion settings (least regularity, agreement, baseline alone) chosen on all 26: {f['plain']['rule']}"
          f" (the library's: {tuple(f['library_rule'])}): MAE {f['plain']['mae']:.2f} in {f['plain']['coverage']:.1%}")
    print(f"  leave-one-recording-out over those settings: MAE {f['loo']['mae']:.2f} in {f['loo']['coverage']:.1%}"
          f" (chosen: {f['loo']['chosen']})")
    print("  quality classes: " + ", ".join(f"{c} {v:.1%}" for c, v in b["ppg_quality_share"].items()))


# ----------------------------------------------------------------- TROIKA

def run_troika_one(args):
    name, data_path, ref_path = args
    import tavric
    import evaluate_hr as hr
    sig, ref = hr.load(data_path, ref_path)
    green, _, acc, _ = hr.wristband_arrays(sig)
    a = tavric.process(np.asarray(green, np.float32), acc.astype(np.float32) / hr.COUNTS_PER_G,
                       OPTICAL_RATE, MOTION_RATE, start=START)
    h, q = a.heart_rate, a.ppg_quality
    window = lambda frame: np.rint((frame.index.astype("int64").to_numpy() / 1e9 - START - 8.0) / 2.0).astype(int)
    klass = dict(zip(window(q), q["class"].to_numpy()))
    out = []
    for i, bpm in zip(window(h), h["hr_bpm"].to_numpy()):
        if 0 <= i < len(ref) and i in klass:
            out.append((klass[i], float(bpm), float(ref[i])))
    return name, out


def evaluate_troika(jobs):
    import evaluate_hr as hr
    folder = os.path.join(DATA, "troika")
    recs = hr.recordings(folder)
    with concurrent.futures.ProcessPoolExecutor(jobs) as ex:
        results = list(ex.map(run_troika_one, recs))
    return per_class(results)


def per_class(results):
    """Share of windows per class and the robust heart rate's error per class
    (mean absolute error over the windows with an estimate, and coverage)."""
    rows = [r for _, rs in results for r in rs]
    out = {"recordings": len(results), "windows": len(rows)}
    for c in ("good", "fair", "unusable"):
        sel = [r for r in rows if r[0] == c]
        err = [abs(b - ref) for _, b, ref in sel if np.isfinite(b)]
        out[c] = {"share": len(sel) / max(1, len(rows)), "hr_mae_bpm": float(np.mean(err)) if err else float("nan"),
                  "hr_coverage": len(err) / max(1, len(sel))}
    return out


def bidmc_hr_one(args):
    """BIDMC's robust heart rate per quality class, against the monitor's
    ECG heart rate (1 Hz, mean over the 8-s window)."""
    folder, name = args
    import pandas as pd
    import tavric
    ppg, acc, _ = bidmc_band(folder, name)
    num = pd.read_csv(os.path.join(folder, "bidmc_%s_Numerics.csv" % name))
    num.columns = [c.strip() for c in num.columns]
    a = tavric.process(ppg, acc, OPTICAL_RATE, MOTION_RATE, start=START)
    h, q = a.heart_rate, a.ppg_quality
    t_num, hr_num = num["Time [s]"].to_numpy(float), num["HR"].to_numpy(float)
    klass = dict(zip(np.rint(q.index.astype("int64").to_numpy() / 1e9 - START).astype(int), q["class"].to_numpy()))
    out = []
    for ts, bpm in zip(h.index.astype("int64").to_numpy() / 1e9 - START, h["hr_bpm"].to_numpy()):
        key = int(round(ts))
        sel = (t_num > ts - 8) & (t_num <= ts) & np.isfinite(hr_num)
        if key in klass and sel.any():
            out.append((klass[key], float(bpm), float(np.mean(hr_num[sel]))))
    return name, out


def evaluate_bidmc_hr(jobs):
    import bidmc
    folder = os.path.join(DATA, "bidmc")
    with concurrent.futures.ProcessPoolExecutor(jobs) as ex:
        results = list(ex.map(bidmc_hr_one, [(folder, n) for n in bidmc.recordings(folder)]))
    return per_class(results)


def print_classes(title, c):
    print(f"{title}: {c['windows']} windows of {c['recordings']} recordings")
    for k in ("good", "fair", "unusable"):
        v = c[k]
        print(f"  {k:9s} share {v['share']:6.1%}   robust HR MAE {v['hr_mae_bpm']:6.2f} bpm (estimates in "
              f"{v['hr_coverage']:.0%} of them)")


# -------------------------------------------------------------- simulator

def simulate_one(args):
    scenario, brpm, seed, work, simulate = args
    import evaluate_hr as hr
    import tavric
    import shutil
    folder = os.path.join(work, f"{scenario}_{brpm}_{seed}")
    shutil.rmtree(folder, ignore_errors=True)
    os.makedirs(folder)
    packets, log, out = (os.path.join(folder, n) for n in ("sim.packets", "7C2A04_sim.log", "decoded"))
    hr.run([simulate, "-d", "300", "-s", scenario, "--seed", seed, "--breathing-rate", brpm, "-o", packets])
    hr.write_log(packets, log)
    # Through the decoder and the decoded Recording's frame, as a user reads it.
    r = tavric.decode_one(log, START, output=out).respiration
    r = r[r["reason"] != "acquiring"]
    rate = r["rate_brpm"].to_numpy(float)
    ok = np.isfinite(rate)
    return scenario, brpm, seed, int(len(r)), int(ok.sum()), float(np.mean(np.abs(rate[ok] - brpm))) if ok.any() else float("nan")


def evaluate_simulator(jobs, work):
    build = os.path.join(REPO, "build", "tools")
    simulate = os.environ.get("TAVRIC_SIMULATE", os.path.join(build, "simulator", "tavric-simulate"))
    cases = [(s, b, seed, work, simulate) for s in ("rest", "walk") for b in (6, 12, 18, 24, 30) for seed in (1, 2)]
    cases += [("run", b, seed, work, simulate) for b in (18, 30) for seed in (1, 2)]
    with concurrent.futures.ProcessPoolExecutor(jobs) as ex:
        rows = list(ex.map(simulate_one, cases))
    out = {}
    for scenario, brpm, _, windows, rated, mae in rows:
        key = f"{scenario} {brpm}"
        o = out.setdefault(key, {"windows": 0, "rated": 0, "abs_err_sum": 0.0})
        o["windows"] += windows
        o["rated"] += rated
        if rated:
            o["abs_err_sum"] += mae * rated
    for o in out.values():
        o["coverage"] = o["rated"] / max(1, o["windows"])
        o["mae"] = o["abs_err_sum"] / o["rated"] if o["rated"] else float("nan")
        del o["abs_err_sum"]
    return out


def print_simulator(sim):
    print("Simulator, 300 s, seeds 1 and 2, decoded respiration.csv (breaths/min)")
    for key, o in sim.items():
        print(f"  {key:9s} MAE {o['mae']:5.2f}  reported {o['coverage']:6.1%} of {o['windows']} windows")


# Regression bounds of --check: the figures measured when they were set
# (January 2027, breath counts: fused 1.24 breaths/min in 93.8 % of windows,
# 1.24 at quality 0.5 or more; simulated rest 0.11-0.54 in 92-100 %; running
# 0.23-0.26 in 17-43 %) with room for small changes, so that a change that
# loses accuracy fails. Since the beat detector reads the pulse after an
# acceleration canceller, simulated running may give beats to breathe by;
# more than run_coverage of its windows must then be within run_mae.
BOUNDS = {"fused_mae": 1.5, "fused_coverage": 0.9, "quality_half_mae": 1.5,
          "rest_mae": 0.6, "rest_coverage": 0.9, "run_coverage": 0.1, "run_mae": 1.0}


def check(figures):
    """What falls outside the bounds, as text lines."""
    bad = []
    b = figures["bidmc"]
    fused = b["signals"]["rate_brpm"]["all"]
    if not fused["mae"] <= BOUNDS["fused_mae"]:
        bad.append(f"BIDMC fused MAE {fused['mae']:.2f} > {BOUNDS['fused_mae']}")
    if not fused["coverage"] >= BOUNDS["fused_coverage"]:
        bad.append(f"BIDMC fused coverage {fused['coverage']:.3f} < {BOUNDS['fused_coverage']}")
    half = b["fused_by_quality"]["0.5"]["mae"]
    if not half <= BOUNDS["quality_half_mae"]:
        bad.append(f"BIDMC fused MAE at quality >= 0.5 {half:.2f} > {BOUNDS['quality_half_mae']}")
    for key, title in (("bidmc_quality", "BIDMC"), ("troika_quality", "TROIKA")):
        q = figures.get(key)
        if q and not q["good"]["hr_mae_bpm"] < q["unusable"]["hr_mae_bpm"]:
            bad.append(f"{title} robust heart rate no better in good quality windows than in unusable ones")
    for key, o in figures.get("simulator", {}).items():
        scenario, brpm = key.split()
        if scenario == "rest" and 6 <= int(brpm) <= 24:
            if not (o["mae"] <= BOUNDS["rest_mae"] and o["coverage"] >= BOUNDS["rest_coverage"]):
                bad.append(f"simulated {key}: MAE {o['mae']:.2f}, coverage {o['coverage']:.3f}")
        if scenario == "run" and not (o["coverage"] <= BOUNDS["run_coverage"] or o["mae"] <= BOUNDS["run_mae"]):
            bad.append(f"simulated {key}: a rate in {o['coverage']:.3f} of windows while running, "
                       f"MAE {o['mae']:.2f}")
    return bad


def main():
    ap = argparse.ArgumentParser(description=__doc__.split("\n\n")[0])
    ap.add_argument("--jobs", type=int, default=4)
    ap.add_argument("--json", help="write the figures here")
    ap.add_argument("--troika", action="store_true", help="quality classes and heart-rate error on TROIKA")
    ap.add_argument("--simulator", action="store_true", help="simulated rest, walking and running")
    ap.add_argument("--work", default="/tmp/tavric-evaluate-resp", help="scratch folder for the simulator runs")
    ap.add_argument("--check", action="store_true", help="exit 1 when a figure leaves its regression bound")
    args = ap.parse_args()
    if not os.path.isdir(os.path.join(DATA, "bidmc")):
        print(f"no BIDMC recordings under {DATA}")
        return 77
    figures = {"bidmc": evaluate_bidmc(args.jobs)}
    print_bidmc(figures["bidmc"])
    figures["bidmc_quality"] = evaluate_bidmc_hr(args.jobs)
    print_classes("BIDMC quality classes (HR against the monitor's ECG rate)", figures["bidmc_quality"])
    if args.troika:
        figures["troika_quality"] = evaluate_troika(args.jobs)
        print_classes("TROIKA quality classes", figures["troika_quality"])
    if args.simulator:
        os.makedirs(args.work, exist_ok=True)
        figures["simulator"] = evaluate_simulator(args.jobs, args.work)
        print_simulator(figures["simulator"])
    if args.json:
        with open(args.json, "w") as f:
            json.dump(figures, f, indent=1)
    if args.check:
        bad = check(figures)
        for line in bad:
            print("outside its bound:", line)
        return 1 if bad else 0
    return 0


if __name__ == "__main__":
    sys.exit(main())
