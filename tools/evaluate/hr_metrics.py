"""Scores of heart-rate estimates against a reference, one value per
reference window (window i covers [2i, 2i + 8) s), as tavric-evaluate-hr
reports them: per recording, per activity, per subject left out, and the
reliability of the confidence pooled over every recording.
"""

import math

import numpy as np

STEP_S = 2.0
# An estimate this close to k times the arm-swing rate (k = 1..4), while it
# is more than LOCK_ERROR_BPM from the reference, sits on a motion harmonic.
LOCK_NEAR_BPM = 3.0
LOCK_ERROR_BPM = 10.0
LOCK_HARMONICS = 4
CONFIDENCE_EDGES = (0.0, 0.25, 0.5, 0.75, 0.9, 1.0001)


def pairs(windows, values, confidences, ref, swing=None):
    """The scored estimates: (window, estimate, reference, confidence, swing
    rate in bpm or NaN) of every estimate that falls on a reference window
    with a reference value. swing: the arm-swing rate at each estimate."""
    windows = np.asarray(windows)
    ok = np.isfinite(values) & (values > 0) & (windows >= 0) & (windows < len(ref))
    ok[ok] &= np.isfinite(ref[windows[ok]])
    sw = np.full(len(values), np.nan) if swing is None else np.asarray(swing, float)
    return {"window": windows[ok], "estimate": values[ok], "reference": ref[windows[ok]],
            "confidence": confidences[ok], "swing": sw[ok], "windows": int(np.isfinite(ref).sum())}


def locked(p):
    """Per estimate: on a harmonic of the arm swing while the reference is not."""
    est, ref, swing = p["estimate"], p["reference"], p["swing"]
    near = np.zeros(len(est), bool)
    for k in range(1, LOCK_HARMONICS + 1):
        with np.errstate(invalid="ignore"):
            near |= np.abs(est - k * swing) <= LOCK_NEAR_BPM
    return near & (np.abs(est - ref) > LOCK_ERROR_BPM)


def longest_stretch_s(windows, bad):
    """Longest run of consecutive reference windows whose estimate is bad
    (a window without an estimate ends the run), in seconds."""
    best = run = 0
    last = None
    for w, b in zip(windows, bad):
        if not b:
            run = 0
        elif run > 0 and w == last + 1:
            run += 1
        elif not (run > 0 and w == last):  # (a second estimate of the same window)
            run = 1
        last = w
        best = max(best, run)
    return best * STEP_S


def scores(p):
    """Figures of one recording (or of pooled estimates)."""
    n = len(p["estimate"])
    if n == 0:
        return {"mae": math.nan, "mape": math.nan, "over10": math.nan, "longest20_s": math.nan,
                "locked": math.nan, "coverage": 0.0, "estimates": 0}
    err = np.abs(p["estimate"] - p["reference"])
    return {"mae": float(err.mean()), "mape": float(100 * np.mean(err / p["reference"])),
            "over10": float(np.mean(err > 10)), "longest20_s": longest_stretch_s(p["window"], err > 20),
            "locked": float(np.mean(locked(p))),
            "coverage": len(np.unique(p["window"])) / max(p["windows"], 1), "estimates": n}


def concat(ps):
    keys = ("window", "estimate", "reference", "confidence", "swing")
    out = {k: np.concatenate([p[k] for p in ps]) if ps else np.array([]) for k in keys}
    out["windows"] = sum(p["windows"] for p in ps)
    return out


def grouped(items, key):
    """{group: [recording results]} in first-seen order."""
    out = {}
    for r in items:
        out.setdefault(r[key], []).append(r)
    return out


def mean_scores(results, path):
    """Mean over recordings of each figure (longest stretch: the largest)."""
    rows = [r[path] for r in results if r.get(path)]
    if not rows:
        return None
    out = {}
    for k in rows[0]:
        values = [row[k] for row in rows if row[k] is not None and not (isinstance(row[k], float) and
                                                                         math.isnan(row[k]))]
        if not values:
            out[k] = math.nan
        elif k == "longest20_s":
            out[k] = float(max(values))
        elif k == "estimates":
            out[k] = int(sum(values))
        else:
            out[k] = float(np.mean(values))
    return out


def leave_one_subject_out(results, path):
    """Mean over subjects of the figures of the subject left out. The
    evaluation fits nothing (the library's settings are fixed in its source),
    so each held-out subject's figure is its own plain figure and this is the
    mean over subjects rather than over recordings; a setting chosen on the
    data must be chosen inside this loop on the other subjects."""
    per = [mean_scores(group, path) for group in grouped(results, "subject").values()]
    per = [s for s in per if s]
    if not per:
        return None
    out = {}
    for k in per[0]:
        values = [s[k] for s in per if not (isinstance(s[k], float) and math.isnan(s[k]))]
        out[k] = (float(max(values)) if k == "longest20_s" else float(np.mean(values))) if values else math.nan
    out["subjects"] = len(per)
    return out


def reliability(p):
    """Confidence bin -> share of estimates within 5 and 15 bpm."""
    err = np.abs(p["estimate"] - p["reference"])
    rows = []
    for lo, hi in zip(CONFIDENCE_EDGES[:-1], CONFIDENCE_EDGES[1:]):
        sel = (p["confidence"] >= lo) & (p["confidence"] < hi)
        n = int(sel.sum())
        rows.append({"from": lo, "to": min(hi, 1.0), "estimates": n,
                     "within5": float(np.mean(err[sel] <= 5)) if n else math.nan,
                     "within15": float(np.mean(err[sel] <= 15)) if n else math.nan,
                     "mae": float(err[sel].mean()) if n else math.nan})
    sel = p["confidence"] >= 0.75
    n = int(sel.sum())
    rows.append({"from": 0.75, "to": 1.0, "estimates": n,
                 "within5": float(np.mean(err[sel] <= 5)) if n else math.nan,
                 "within15": float(np.mean(err[sel] <= 15)) if n else math.nan,
                 "mae": float(err[sel].mean()) if n else math.nan, "cumulative": True})
    return rows
