"""Beat-interval evaluation: the robust path's inter-beat intervals
(robust_ibi.csv) against a reference.

- BIDMC (tools/evaluate/bidmc.py): every recording replayed as a wristband
  would send it, scored against the R-R intervals of R peaks detected in ECG
  lead II.
- The simulator's running scenario, scored against its truth beats.
- TROIKA (--troika): treadmill running, PPG channel 1 alone as the green
  channel, scored against R peaks detected in its chest ECG (row 0).

The pulse reaches the wrist some hundreds of ms after the R wave. Intervals,
not times, are compared: each reported interval is matched to the reference
interval whose closing beat is nearest to its own closing beat less the
recording's lag (the constant delay under which the most intervals agree
within 20 ms), when both its ends lie within MATCH_TOLERANCE_S of that interval's
ends less the lag.

Per recording:
- clean_within: share of clean intervals (flag 0) within 20 ms of their
  reference interval (an unmatched clean interval counts as a miss);
- coverage: share of the reference's normal intervals (within 20 % of
  their local median: ectopic beats left out) matched by a clean interval
  within 20 ms; coverage_all: of every reference interval;
- rmssd_ms / rmssd_ref_ms: RMSSD of successive clean intervals and of the
  reference's intervals (those within 20 % of their local median);
- the fractions of the beat times within a 64-Hz sample (histogram).
"""

import concurrent.futures
import json
import math
import os
import shutil
import subprocess
import sys

import numpy as np

HERE = os.path.dirname(os.path.abspath(__file__))
sys.path.insert(0, HERE)
import bidmc  # noqa: E402
import evaluate_hr  # noqa: E402

WITHIN_S = 0.020
MATCH_TOLERANCE_S = 0.12
MAX_LAG_S = 1.5
FRACTION_BINS = 10


def read_ibi(path):
    """(closing times less START, intervals s, flags) of robust_ibi.csv."""
    import csv
    t, v, f = [], [], []
    with open(path, newline="") as fh:
        for row in csv.DictReader(fh):
            text = (row.get("ibi_s") or "").strip()
            t.append(float(row["time"]) - bidmc.START)
            v.append(float(text) if text else math.nan)
            f.append(int(row["flag"]))
    return np.array(t), np.array(v), np.array(f, dtype=int)


def normal_reference(ref):
    """Reference intervals within 20 % of the median of the 11 around them
    (ectopic beats and detection slips left out of the reference RMSSD)."""
    rr = np.diff(ref)
    ok = np.ones(len(rr), dtype=bool)
    for i in range(len(rr)):
        lo, hi = max(0, i - 5), min(len(rr), i + 6)
        m = np.median(rr[lo:hi])
        ok[i] = abs(rr[i] - m) <= 0.2 * m
    return rr, ok


def rmssd(values, consecutive):
    d = np.diff(values)[consecutive]
    return float(1000 * np.sqrt(np.mean(d * d))) if len(d) >= 2 else math.nan


def score(times, ibi, flags, ref):
    """The figures above for intervals (times, ibi, flags) against reference
    beat times ref (s)."""
    out = {"intervals": int(len(ibi)), "clean": int(np.count_nonzero(flags == 0)), "reference": int(len(ref) - 1)}
    if len(ref) < 3 or len(times) < 3:
        out.update(clean_within=math.nan, coverage=0.0, rmssd_ms=math.nan, rmssd_ref_ms=math.nan, lag_s=math.nan)
        return out
    def match(lag):
        shifted = times - lag
        j = np.clip(np.searchsorted(ref, shifted), 1, len(ref) - 1)
        j = np.where((j > 1) & (np.abs(ref[j - 1] - shifted) < np.abs(ref[j] - shifted)), j - 1, j)
        matched = (np.abs(ref[j] - shifted) <= MATCH_TOLERANCE_S) & \
                  (np.abs(ref[j - 1] - (shifted - ibi)) <= MATCH_TOLERANCE_S)
        return j, matched, np.abs(ibi - (ref[j] - ref[j - 1]))

    def agreeing(lag):
        _, matched, err = match(lag)
        return np.count_nonzero(matched & (err <= WITHIN_S))

    # The lag can exceed an interval (the monitor delays its trace), so it is
    # the one under which most intervals, whatever their flags, agree.
    coarse = max(np.arange(0.0, MAX_LAG_S, 0.01), key=agreeing)
    lag = float(max(np.arange(coarse - 0.01, coarse + 0.0105, 0.001), key=agreeing))
    j, matched, err = match(lag)
    clean = flags == 0
    good = clean & matched & (err <= WITHIN_S)
    out["lag_s"] = lag
    out["clean_within"] = float(np.count_nonzero(good) / max(1, np.count_nonzero(clean)))
    out["clean_matched"] = float(np.count_nonzero(clean & matched) / max(1, np.count_nonzero(clean)))
    out["clean_error_ms"] = float(1000 * np.median(err[clean & matched])) if np.any(clean & matched) else math.nan
    # Reference intervals that lie wholly inside the reported stretch; the
    # coverage counts normal-to-normal ones (an ectopic beat's interval is
    # rightly not clean), coverage_all every one.
    inside = (ref[1:] >= times[0] - lag) & (ref[1:] <= times[-1] - lag)
    covered = np.zeros(len(ref) - 1, dtype=bool)
    covered[(j - 1)[good]] = True
    rr, normal = normal_reference(ref)
    out["coverage"] = float(np.count_nonzero(covered & inside & normal) / max(1, np.count_nonzero(inside & normal)))
    out["coverage_all"] = float(np.count_nonzero(covered & inside) / max(1, np.count_nonzero(inside)))
    # RMSSD of successive clean intervals whose beats follow one another.
    pair = clean[1:] & clean[:-1] & (np.abs((times[1:] - ibi[1:]) - times[:-1]) < 1e-3)
    out["rmssd_ms"] = rmssd(ibi, pair)
    out["rmssd_ref_ms"] = rmssd(rr, normal[1:] & normal[:-1])
    return out


def fractions(times, rate=evaluate_hr.OPTICAL_RATE):
    """Histogram (FRACTION_BINS bins over [0, 1)) of the beat times' position
    within a sample, and the share that falls within 0.02 sample of .0 or .5."""
    pos = times * rate
    frac = pos - np.floor(pos)
    hist, _ = np.histogram(frac, bins=FRACTION_BINS, range=(0.0, 1.0))
    near = np.minimum(np.abs(frac - np.rint(frac)), np.abs(frac - 0.5)) <= 0.02
    return {"histogram": [int(h) for h in hist], "on_half_or_whole": float(np.mean(near)) if len(frac) else math.nan}


def evaluate_bidmc_one(data_dir, number, work, encoder, decoder):
    rec = bidmc.load(data_dir, number)
    green, red, acc, info = bidmc.wristband_arrays(rec)
    decoded, _ = bidmc.encode_and_decode(green, red, acc, work, number, encoder, decoder)
    t, v, f = read_ibi(os.path.join(decoded, "robust_ibi.csv"))
    ref = bidmc.r_peaks(rec["II"], bidmc.SOURCE_RATE)
    result = {"recording": number, "polarity": info["polarity"]}
    result.update(score(t, v, f, ref))
    result["fractions"] = fractions(t)
    return result


def evaluate_running(work, simulator, decoder, seconds=300, seed=1):
    """The simulator's running scenario: packets, the log a streaming run
    leaves, the decode, scored against the truth beats."""
    folder = os.path.join(work, "sim-run-%d" % seed)
    if os.path.isdir(folder):
        shutil.rmtree(folder)
    os.makedirs(folder)
    packets, truth = os.path.join(folder, "run.packets"), os.path.join(folder, "truth.csv")
    log = os.path.join(folder, "%s_run.log" % evaluate_hr.DEVICE_ID)
    evaluate_hr.run([simulator, "--generation", 4, "--scenario", "run", "--duration", seconds, "--seed", seed,
                     "--packets", packets, "--truth", truth])
    evaluate_hr.write_log(packets, log)
    decoded = os.path.join(folder, "decoded")
    evaluate_hr.run([decoder, log, "--output", decoded, "--start", "%.6f" % bidmc.START, "--quiet"])
    import csv
    with open(truth, newline="") as fh:
        beats = np.array([float(r["time_s"]) for r in csv.DictReader(fh) if r["kind"] == "beat"])
    t, v, f = read_ibi(os.path.join(decoded, "robust_ibi.csv"))
    result = {"recording": "sim-run-%d" % seed}
    result.update(score(t, v, f, beats))
    # Share of the truth's beats whose interval a clean one matches within 20 ms;
    # and the same when intervals flagged only for motion count as clean.
    result["beats_with_clean"] = result["coverage"]
    result.update(motion_scores(t, v, f, beats))
    result["fractions"] = fractions(t)
    return result


MOTION, MOTION_CHECKED = 1, 128


def motion_scores(t, v, f, ref):
    """The scores when intervals flagged MOTION_CHECKED (checked against the
    tracked rate) count as clean, and when those flagged MOTION do too."""
    out = {}
    for key, allowed in (("checked_allowed", MOTION_CHECKED), ("motion_allowed", MOTION | MOTION_CHECKED)):
        s = score(t, v, np.where((f & ~allowed) == 0, 0, f), ref)
        out[key] = {k: s[k] for k in ("clean", "clean_within", "coverage")}
    return out


def evaluate_troika_one(item, work, encoder, decoder):
    """One TROIKA recording (name, data path, reference path) replayed as a
    wristband would send it, channel 1 alone; scored like the running case."""
    name, data_path, ref_path = item
    sig, _ = evaluate_hr.load(data_path, ref_path)
    green, red, acc, _ = evaluate_hr.wristband_arrays(sig)
    decoded, _ = evaluate_hr.encode_and_decode(green, red, acc, work, "troika-" + name, encoder, decoder)
    t, v, f = read_ibi(os.path.join(decoded, "robust_ibi.csv"))
    # The band's samples start at 1 / 64 s, the ECG's at 0: the constant
    # lag the score fits takes up the difference.
    ref = bidmc.r_peaks(sig[0], evaluate_hr.SOURCE_RATE)
    result = {"recording": name}
    result.update(score(t, v, f, ref))
    result.update(motion_scores(t, v, f, ref))
    result["fractions"] = fractions(t)
    return result


def table(results):
    lines = ["%-10s %9s %8s %8s %8s %9s %9s %7s %6s %8s" % ("recording", "clean", "within", "coverage", "cov all",
                                                              "rmssd", "rmssd ref", "lag s", "on .0/.5", "err ms")]
    for r in results:
        lines.append("%-10s %4d/%4d %8.3f %8.3f %8.3f %9.1f %9.1f %7.3f %8.3f %8.1f" % (
            r["recording"], r["clean"], r["intervals"], r["clean_within"], r["coverage"], r["coverage_all"],
            r["rmssd_ms"],
            r["rmssd_ref_ms"], r["lag_s"], r["fractions"]["on_half_or_whole"], r.get("clean_error_ms", math.nan)))
    if results:
        keys = ("clean_within", "coverage")
        mean = {k: float(np.nanmean([r[k] for r in results])) for k in keys}
        pooled = sum(r["clean_within"] * r["clean"] for r in results) / max(1, sum(r["clean"] for r in results))
        lines.append("mean: clean within 20 ms %.3f (pooled over intervals %.3f), coverage %.3f; "
                     "recordings with >= 0.95 within: %d of %d, with >= 0.90 coverage: %d" % (
                         mean["clean_within"], pooled, mean["coverage"],
                         sum(r["clean_within"] >= 0.95 for r in results), len(results),
                         sum(r["coverage"] >= 0.90 for r in results)))
        err = [abs(r["rmssd_ms"] - r["rmssd_ref_ms"]) for r in results
               if math.isfinite(r["rmssd_ms"]) and math.isfinite(r["rmssd_ref_ms"])]
        if err:
            lines.append("RMSSD |robust - ECG|: median %.1f ms, mean %.1f ms" % (np.median(err), np.mean(err)))
        hist = np.sum([r["fractions"]["histogram"] for r in results], axis=0)
        lines.append("beat-time fractions (tenths of a sample): " + " ".join(str(int(h)) for h in hist))
    return "\n".join(lines)


def main(argv=None):
    import argparse
    p = argparse.ArgumentParser(prog="evaluate_beats.py", description=__doc__.split("\n\n")[0])
    p.add_argument("--data", default=os.environ.get("TAVRIC_BIDMC_DIR", "/work/shared/data/bidmc"))
    p.add_argument("--decoder")
    p.add_argument("--encoder")
    p.add_argument("--simulator")
    p.add_argument("--work", default="out/evaluate-beats")
    p.add_argument("--jobs", type=int, default=4)
    p.add_argument("--only", nargs="*", help="recording numbers (default: all)")
    p.add_argument("--no-running", action="store_true", help="skip the simulated running case")
    p.add_argument("--seeds", type=int, nargs="*", default=[1, 2], help="simulated running seeds (default: 1 2)")
    p.add_argument("--troika", nargs="?", const=evaluate_hr.DEFAULT_DATA, metavar="DIR",
                   help="also score the TROIKA recordings in DIR (default: shared/data/troika)")
    p.add_argument("--no-bidmc", action="store_true", help="skip the BIDMC recordings")
    p.add_argument("--json", metavar="FILE")
    a = p.parse_args(argv)
    find = evaluate_hr.find_program
    decoder = find(a.decoder, "TAVRIC_DECODE", "tavric-decode", "tools/decoder")
    encoder = find(a.encoder, "TAVRIC_ENCODE_RECORDING", "tavric-encode-recording", "tools/evaluate")
    simulator = find(a.simulator, "TAVRIC_SIMULATE", "tavric-simulate", "tools/simulator")
    todo = [] if a.no_bidmc else (a.only or bidmc.recordings(a.data))
    os.makedirs(a.work, exist_ok=True)
    try:
        with concurrent.futures.ThreadPoolExecutor(max_workers=max(1, a.jobs)) as pool:
            results = list(pool.map(lambda n: evaluate_bidmc_one(a.data, n, a.work, encoder, decoder), todo))
            running = [] if a.no_running else list(
                pool.map(lambda s: evaluate_running(a.work, simulator, decoder, seed=s), a.seeds))
            troika = [] if not a.troika else list(pool.map(
                lambda item: evaluate_troika_one(item, a.work, encoder, decoder), evaluate_hr.recordings(a.troika)))
    except (RuntimeError, OSError, subprocess.SubprocessError) as e:
        print("evaluate_beats.py: %s" % e, file=sys.stderr)
        return 1
    if results:
        print(table(results))
    for label, rows in (("simulated running:", running), ("TROIKA, PPG channel 1:", troika)):
        if not rows:
            continue
        print(label)
        print(table(rows))
        for r in rows:
            for key, what in (("checked_allowed", "checked"), ("motion_allowed", "motion or checked")):
                m = r[key]
                print("%s with intervals flagged only %s as clean: %d, within 20 ms %.3f, beats covered %.3f" % (
                    r["recording"], what, m["clean"], m["clean_within"], m["coverage"]))
        for key, what in (("checked_allowed", "checked"), ("motion_allowed", "motion or checked")):
            within = [r[key]["clean_within"] for r in rows]
            print("mean with %s as clean: beats covered %.3f, within 20 ms %.3f (pooled %.3f)" % (
                what, np.mean([r[key]["coverage"] for r in rows]), np.nanmean(within),
                sum(r[key]["clean_within"] * r[key]["clean"] for r in rows) / max(1, sum(r[key]["clean"] for r in rows))))
    if a.json:
        with open(a.json, "w") as fh:
            json.dump(evaluate_hr.finite({"bidmc": results, "running": running, "troika": troika}), fh, indent=2)
    return 0


if __name__ == "__main__":
    sys.exit(main())
