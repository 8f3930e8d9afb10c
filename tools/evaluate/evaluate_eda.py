#!/usr/bin/env python3
"""Skin conductance benchmark on simulated recordings with truth.

    PYTHONPATH=build/python /usr/bin/python3 tools/evaluate/evaluate_eda.py [--seeds 10] [--json out.json]

Each recording: 15 min at 4 and 16 Hz; a tonic level drifting within 1-12 uS;
responses of 0.03-1.2 uS (log-uniform) at 1-8 per minute (Poisson, so some
overlap), each a Bateman-shaped rise and recovery whose time constants are
drawn per recording (rise 0.5-1.0 s, recovery 1.5-4 s) and jittered per
response, so the decomposition's fixed defaults (0.75 / 2 s) do not match
them; white noise of 3 nS and a 1-nS quantisation; band-shift artefacts
(contact steps of -40..-15 % or +15..+60 % held 1-6 s, and 0.2-0.6 s spikes of
+30..+100 %) at about one every two minutes. Scores, for the offline and the
live variant:
- F1 of responses >= 0.05 uS, a found one matching a true onset within 1 s
  (responses starting inside an artefact or its 2-s guard are not counted as
  missed; flagged responses are not counted as found);
- the share of matched amplitudes within 25 % of the true one;
- the share of artefacts followed by a clean response that matches no truth
  (onset from 1 s before the artefact to 2 s after its end);
- tonic RMSE over clean samples;
- live: delay from onset to report (median and largest).
"""
import argparse
import json
import sys

import numpy as np

import tavric


def bateman(t, tau1, tau2):
    y = np.where(t > 0, np.exp(-np.maximum(t, 0) / tau2) - np.exp(-np.maximum(t, 0) / tau1), 0.0)
    tp = np.log(tau2 / tau1) * tau1 * tau2 / (tau2 - tau1)
    return y / (np.exp(-tp / tau2) - np.exp(-tp / tau1))


def simulate(seed, rate, duration=900.0, artefacts=True):
    rng = np.random.default_rng(seed)
    t = np.arange(int(duration * rate)) / rate
    level = rng.uniform(2.0, 10.0)
    swing = rng.uniform(0.1, 0.35) * level
    period = rng.uniform(300, 1200)
    tonic = level + swing * np.sin(2 * np.pi * t / period + rng.uniform(0, 2 * np.pi)) \
        + 0.3 * swing * np.sin(2 * np.pi * t / rng.uniform(60, 200) + rng.uniform(0, 2 * np.pi))
    tonic = np.clip(tonic, 1.0, 12.0)
    per_minute = rng.uniform(1, 8)
    tau1, tau2 = rng.uniform(0.5, 1.0), rng.uniform(1.5, 4.0)
    onsets, amps = [], []
    s = rng.exponential(60 / per_minute)
    while s < duration - 5:
        onsets.append(s)
        amps.append(float(np.exp(rng.uniform(np.log(0.03), np.log(1.2)))))
        s += rng.exponential(60 / per_minute)
    phasic = np.zeros_like(t)
    for o, a in zip(onsets, amps):
        j1, j2 = tau1 * rng.uniform(0.9, 1.1), tau2 * rng.uniform(0.9, 1.1)
        m = (t > o) & (t < o + 60)
        phasic[m] += a * bateman(t[m] - o, j1, j2)
    sc = tonic + phasic
    factor = np.ones_like(t)
    arts = []
    if artefacts:
        s = rng.exponential(120)
        while s < duration - 10:
            if rng.uniform() < 0.6:
                f = rng.uniform(0.6, 0.85) if rng.uniform() < 0.5 else rng.uniform(1.15, 1.6)
                length = rng.uniform(1, 6)
            else:
                f, length = rng.uniform(1.3, 2.0), rng.uniform(0.2, 0.6)
            factor[(t >= s) & (t < s + length)] = f
            arts.append((s, s + length))
            s += length + rng.exponential(120)
    measured = sc * factor + rng.normal(0, 0.003, t.size)
    measured = np.round(measured / 0.001) * 0.001
    return dict(t=t, values=measured, tonic=tonic, onsets=np.array(onsets), amps=np.array(amps), artefacts=arts,
                tau=(tau1, tau2))


def match(true_onsets, found_onsets, tolerance=1.0):
    """Greedy one-to-one matching by onset distance; returns (i_true, i_found) pairs."""
    pairs = []
    candidates = sorted((abs(a - b), i, j) for i, a in enumerate(true_onsets) for j, b in enumerate(found_onsets)
                        if abs(a - b) <= tolerance)
    used_t, used_f = set(), set()
    for _, i, j in candidates:
        if i in used_t or j in used_f:
            continue
        used_t.add(i)
        used_f.add(j)
        pairs.append((i, j))
    return pairs


def score(sim, signals, scr, rate):
    arts = sim["artefacts"]
    def near_artefact(x):
        return any(a - 1.0 <= x <= b + 2.0 for a, b in arts)
    clean = scr[scr["flag"] == 0]
    f_on = clean["onset_s"].to_numpy()
    f_amp = clean["amplitude_us"].to_numpy()
    pairs = match(sim["onsets"], f_on)
    by_true = {i: j for i, j in pairs}
    by_found = {j: i for i, j in pairs}
    big = [i for i, a in enumerate(sim["amps"]) if a >= 0.05 and not near_artefact(sim["onsets"][i])]
    tp = sum(1 for i in big if i in by_true)
    fn = len(big) - tp
    fp = sum(1 for j in range(len(f_on)) if j not in by_found and f_amp[j] >= 0.05)
    f1 = 2 * tp / max(2 * tp + fp + fn, 1)
    ratios = [f_amp[by_true[i]] / sim["amps"][i] for i in big if i in by_true]
    within = float(np.mean([abs(r - 1) <= 0.25 for r in ratios])) if ratios else float("nan")
    fooled = 0
    for a, b in arts:
        if any(a - 1 <= f_on[j] <= b + 2 and j not in by_found for j in range(len(f_on))):
            fooled += 1
    q = signals["quality"].to_numpy()
    good = (q & (64 | 1 | 2 | 4 | 8 | 16 | 32)) == 0
    err = signals["tonic_us"].to_numpy()[good] - sim["tonic"][good]
    rmse = float(np.sqrt(np.mean(err ** 2))) if err.size else float("nan")
    out = dict(tp=tp, fp=fp, fn=fn, f1=f1, amp_within_25=within, amp_ratio_median=float(np.median(ratios)) if ratios else float("nan"),
               artefacts=len(arts), artefacts_as_response=fooled, tonic_rmse=rmse)
    if "reported_s" in scr:
        d = (clean["reported_s"] - clean["onset_s"]).to_numpy()
        d = d[np.isfinite(d)]
        out["latency_median_s"] = float(np.median(d)) if d.size else float("nan")
        out["latency_max_s"] = float(np.max(d)) if d.size else float("nan")
    return out


def run(seeds, rates=(4.0, 16.0), methods=("offline", "live"), artefacts=True):
    rows = []
    for rate in rates:
        for method in methods:
            per = []
            for seed in seeds:
                sim = simulate(seed, rate, artefacts=artefacts)
                signals, scr = tavric.eda_process(sim["values"], rate, method=method)
                per.append(score(sim, signals, scr, rate))
            tp = sum(p["tp"] for p in per)
            fp = sum(p["fp"] for p in per)
            fn = sum(p["fn"] for p in per)
            arts = sum(p["artefacts"] for p in per)
            row = dict(rate=rate, method=method, recordings=len(per),
                       f1=2 * tp / max(2 * tp + fp + fn, 1),
                       f1_worst=min(p["f1"] for p in per),
                       amp_within_25=float(np.nanmean([p["amp_within_25"] for p in per])),
                       amp_ratio_median=float(np.nanmedian([p["amp_ratio_median"] for p in per])),
                       artefacts_as_response=sum(p["artefacts_as_response"] for p in per) / max(arts, 1),
                       tonic_rmse=float(np.sqrt(np.mean([p["tonic_rmse"] ** 2 for p in per]))),
                       tonic_rmse_worst=max(p["tonic_rmse"] for p in per))
            if method == "live":
                row["latency_median_s"] = float(np.nanmedian([p["latency_median_s"] for p in per]))
                row["latency_max_s"] = float(np.nanmax([p["latency_max_s"] for p in per]))
            rows.append(row)
    return rows


def main():
    ap = argparse.ArgumentParser(description=__doc__, formatter_class=argparse.RawDescriptionHelpFormatter)
    ap.add_argument("--seeds", type=int, default=10)
    ap.add_argument("--first-seed", type=int, default=1)
    ap.add_argument("--no-artefacts", action="store_true")
    ap.add_argument("--rates", default="4,16")
    ap.add_argument("--methods", default="offline,live")
    ap.add_argument("--json")
    a = ap.parse_args()
    rows = run(range(a.first_seed, a.first_seed + a.seeds), rates=[float(r) for r in a.rates.split(",")],
               methods=a.methods.split(","), artefacts=not a.no_artefacts)
    for r in rows:
        print(" ".join(f"{k}={v:.3f}" if isinstance(v, float) else f"{k}={v}" for k, v in r.items()))
    if a.json:
        with open(a.json, "w") as f:
            json.dump(rows, f, indent=2)
    return 0


if __name__ == "__main__":
    sys.exit(main())
