"""BIDMC PPG and respiration recordings replayed through the library as a
generation-4 wristband would send them (Pimentel et al., "Toward a robust
estimation of respiratory rate from pulse oximeters", IEEE TBME 64(8), 2016;
PhysioNet). A small module for the evaluations that use them:

    rec = bidmc.load(data_dir, "01")              # columns by name, 125 Hz
    green, red, acc, info = bidmc.wristband_arrays(rec)
    decoded, counts = bidmc.encode_and_decode(green, red, acc, work, "01", encoder, decoder)
    r_peaks = bidmc.r_peaks(rec["II"], bidmc.SOURCE_RATE)

Times: optical sample k is taken at (k + 1) / 64 s and the decoder dates it
START plus that, so a decoded time less START is the recording's own time
(BIDMC sample n at n / 125 s), as in evaluate_hr.py.
"""

import csv
import os

import numpy as np

import evaluate_hr
from evaluate_hr import (COUNTS_PER_G, GREEN_LEVEL, OPTICAL_RATE, START, encode_and_decode,  # noqa: F401
                         find_program)  # (re-exported for the evaluations)

SOURCE_RATE = 125.0
COLUMNS = ("RESP", "PLETH", "II")


def recordings(data_dir):
    """Recording numbers ("01", ...) with a signals file, in order."""
    out = []
    for name in sorted(os.listdir(data_dir)):
        if name.startswith("bidmc_") and name.endswith("_Signals.csv"):
            out.append(name[len("bidmc_"):-len("_Signals.csv")])
    return out


def load(data_dir, number):
    """{"RESP", "PLETH", "II": float arrays at 125 Hz, "breaths": {annotator:
    125-Hz sample numbers}}. Columns are found by their stripped names (the
    files put a space before them and their order differs)."""
    path = os.path.join(data_dir, "bidmc_%s_Signals.csv" % number)
    with open(path, newline="") as f:
        reader = csv.reader(f)
        header = [h.strip() for h in next(reader)]
        rows = [r for r in reader if r]
    index = {name: header.index(name) for name in COLUMNS if name in header}
    missing = [c for c in COLUMNS if c not in index]
    if missing:
        raise RuntimeError("%s has no column %s" % (path, ", ".join(missing)))
    out = {}
    for name, i in index.items():
        out[name] = np.array([float(r[i]) if r[i].strip() else np.nan for r in rows])
    out["breaths"] = {}
    breaths = os.path.join(data_dir, "bidmc_%s_Breaths.csv" % number)
    if os.path.exists(breaths):
        with open(breaths, newline="") as f:
            reader = csv.reader(f)
            names = [h.strip() for h in next(reader)]
            cols = [[] for _ in names]
            for r in reader:
                for i, v in enumerate(r[:len(names)]):
                    v = float(v) if v.strip() else np.nan
                    if np.isfinite(v):  # the shorter column is padded with NaN
                        cols[i].append(int(v))
        out["breaths"] = {n: np.array(c, dtype=int) for n, c in zip(names, cols)}
    return out


def _fill(x):
    """NaN samples linearly interpolated (a few recordings have holes)."""
    x = np.asarray(x, dtype=float)
    bad = ~np.isfinite(x)
    if bad.any() and not bad.all():
        k = np.arange(len(x))
        x = x.copy()
        x[bad] = np.interp(k[bad], k[~bad], x[~bad])
    return x


def systole_polarity(ppg, rate):
    """+1 when the PPG rises at systole, -1 when it falls, from the pulse's
    own shape: the systolic edge is steeper and shorter than the runoff, so
    the slope's skew has the edge's sign. (The ECG cannot tell it here: the
    monitor's trace lags the R wave by about an interval, past the window an
    R-locked average would look in.)"""
    from scipy import signal
    nyq = rate / 2
    b, a = signal.butter(2, [0.5 / nyq, 8 / nyq], "band")
    slope = np.diff(signal.filtfilt(b, a, ppg))
    centred = slope - slope.mean()
    skew = np.mean(centred ** 3)
    return 1 if skew > 0 else -1


def wristband_arrays(rec, seed=1):
    """The optical and motion streams of a generation-4 wristband for one
    recording (evaluate_hr.band_arrays): PLETH at 64 Hz as the green
    channel, falling at systole, a pulse of GREEN_RANGE_COUNTS (the encoder
    rounds to whole counts); the red channel sensor noise; the band lying
    still, 1 g on z."""
    pleth = _fill(rec["PLETH"])
    still = np.zeros((3, len(pleth)))
    still[2] = 1.0
    green, red, acc, info = evaluate_hr.band_arrays(_fill(rec["II"]), pleth, still, SOURCE_RATE, seed)
    polarity = systole_polarity(pleth, SOURCE_RATE)
    if (info["polarity"] >= 0) != (polarity >= 0):
        green = 2 * GREEN_LEVEL - green  # the pulse mirrored about its level
    acc[:] = (0, 0, int(COUNTS_PER_G))  # without the resampler's edges
    return green, red, acc, {"polarity": polarity, "scale": info["scale"]}


def r_peaks(ecg, rate):
    """R-peak times (s, sample n at n / rate) of an ECG lead, after Pan and
    Tompkins, "A real-time QRS detection algorithm", IEEE TBME 32(3), 1985:
    5-15 Hz band-pass, derivative, squaring, 150-ms moving integration,
    signal and noise peak levels with the threshold a quarter of the way
    between them, and a search back at half the threshold when no beat came
    for 1.66 mean intervals. Run offline (zero-phase filters); each detection
    is then placed on the largest deflection of the 5-30 Hz band-passed lead
    within 75 ms, refined by a parabola."""
    from scipy import signal
    x = _fill(ecg)
    nyq = rate / 2
    b, a = signal.butter(2, [5 / nyq, 15 / nyq], "band")
    band = signal.filtfilt(b, a, x)
    deriv = np.gradient(band)
    win = max(1, int(round(0.150 * rate)))
    mwi = np.convolve(deriv * deriv, np.ones(win) / win, mode="same")
    cand, _ = signal.find_peaks(mwi, distance=max(1, int(0.2 * rate)))
    if len(cand) == 0:
        return np.array([])
    learn = cand[cand < 2 * rate]
    spk = 0.25 * np.max(mwi[learn]) if len(learn) else 0.25 * np.max(mwi)
    npk = 0.5 * np.mean(mwi[: int(2 * rate)])
    beats, rr = [], []
    last_checked = 0
    for i, k in enumerate(cand):
        th = npk + 0.25 * (spk - npk)
        if mwi[k] > th and (not beats or k - beats[-1] > 0.2 * rate):
            if beats:
                rr.append(k - beats[-1])
            beats.append(k)
            spk = 0.125 * mwi[k] + 0.875 * spk
        else:
            npk = 0.125 * mwi[k] + 0.875 * npk
        # Search back: a long pause takes the largest candidate in it above half the threshold.
        if len(rr) >= 2 and beats and k - beats[-1] > 1.66 * np.mean(rr[-8:]):
            inside = [c for c in cand[last_checked:i + 1] if beats[-1] + 0.2 * rate < c < k - 0.2 * rate]
            inside = [c for c in inside if mwi[c] > 0.5 * th]
            if inside:
                c = max(inside, key=lambda c: mwi[c])
                rr.append(c - beats[-1])
                beats.append(c)
                spk = 0.25 * mwi[c] + 0.75 * spk
        last_checked = i
    beats = np.array(sorted(set(beats)))
    b, a = signal.butter(2, [5 / nyq, min(30 / nyq, 0.95)], "band")
    qrs = signal.filtfilt(b, a, x)
    # The R wave is the largest deflection whichever way the lead points.
    if np.percentile(qrs, 99.5) < -np.percentile(qrs, 0.5):
        qrs = -qrs
    half = int(round(0.075 * rate))
    times = []
    for k in beats:
        lo, hi = max(1, k - half), min(len(qrs) - 2, k + half)
        if hi <= lo:
            continue
        j = lo + int(np.argmax(qrs[lo:hi + 1]))
        ym, y0, yp = qrs[j - 1], qrs[j], qrs[j + 1]
        c = ym - 2 * y0 + yp
        d = 0.5 * (ym - yp) / c if c < 0 else 0.0
        times.append((j + float(np.clip(d, -0.5, 0.5))) / rate)
    times = np.array(sorted(set(times)))
    # Two detections on one complex (a wide QRS) keep the first.
    keep = np.concatenate([[True], np.diff(times) > 0.2]) if len(times) else np.array([], dtype=bool)
    return times[keep]
