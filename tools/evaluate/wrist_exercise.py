"""The "Wrist PPG during exercise" recordings (EDF, 256 Hz, chest-ECG beat
annotations) as the evaluation reads them: the wrist PPG and acceleration,
and an ECG heart rate for every 8-s window, one every 2 s, as TROIKA's
reference is laid out (window i covers [2i, 2i + 8) s).

D. Jarchi, A. J. Casson, "Description of a database containing wrist PPG
signals recorded during physical exercise with both accelerometer and
gyroscope measures of motion", Data 2(1):1, 2017.
"""

import os
import re

import numpy as np

RATE = 256.0
GRAVITY = 9.81
WINDOW_S = 8.0
STEP_S = 2.0
# An ECG interval further than this share from its neighbours' median is a
# missed or extra annotation, not a heart period (the README warns of both).
INTERVAL_TOLERANCE = 0.2
# A window needs this share of its length covered by trusted intervals.
MIN_COVERED = 0.5


def recordings(data_dir):
    """(name, subject, activity, edf path, beats path) of every recording
    with its annotations, in name order."""
    out = []
    edf_dir, beats_dir = os.path.join(data_dir, "edf"), os.path.join(data_dir, "ecg_beats")
    if not os.path.isdir(edf_dir):
        return out
    for name in sorted(os.listdir(edf_dir)):
        m = re.match(r"(s\d+)_(.+)\.edf$", name)
        beats = os.path.join(beats_dir, name[:-4] + ".txt")
        if m and os.path.exists(beats):
            out.append((name[:-4], m.group(1), m.group(2), os.path.join(edf_dir, name), beats))
    return out


def read_edf(path):
    """{label: physical values} of an EDF file whose signals share one rate;
    labels cut to 16 characters and repeated get _x, _y, _z in order."""
    with open(path, "rb") as f:
        data = f.read()
    ns = int(data[252:256])
    records = int(data[236:244])
    fields = data[256:256 + 256 * ns]

    def column(offset, width):
        return [fields[offset * ns + i * width:offset * ns + (i + 1) * width].decode("ascii").strip()
                for i in range(ns)]

    labels = column(0, 16)
    pmin = np.array(column(104, 8), float)
    pmax = np.array(column(112, 8), float)
    dmin = np.array(column(120, 8), float)
    dmax = np.array(column(128, 8), float)
    counts = np.array(column(216, 8), int)
    if len(set(counts)) != 1:
        raise RuntimeError("%s: signals at different rates" % path)
    per = counts[0]
    start = 256 + 256 * ns
    raw = np.frombuffer(data[start:start + records * ns * per * 2], "<i2").reshape(records, ns, per)
    out, seen = {}, {}
    for i, label in enumerate(labels):
        gain = (pmax[i] - pmin[i]) / (dmax[i] - dmin[i])
        values = (raw[:, i, :].ravel().astype(float) - dmin[i]) * gain + pmin[i]
        n = seen.get(label, 0)
        seen[label] = n + 1
        out[label if labels.count(label) == 1 else label + "_" + "xyz"[n]] = values
    return out


def load(edf_path):
    """(ecg, ppg, acceleration in g as 3 x n) at RATE."""
    s = read_edf(edf_path)
    acc = np.array([s["wrist_low_noise__" + a] for a in "xyz"]) / GRAVITY
    return s["chest_ecg"], s["wrist_ppg"], acc


def beat_times(beats_path):
    """Times (s) of the annotated normal beats."""
    times = []
    with open(beats_path) as f:
        for line in f:
            parts = line.split()
            if len(parts) >= 3 and parts[2] == "N" and parts[1].isdigit():
                times.append(int(parts[1]) / RATE)
    return np.array(times)


def reference(beats, duration):
    """ECG heart rate (bpm) of every whole 8-s window, NaN where trusted
    intervals cover less than MIN_COVERED of it."""
    intervals = np.diff(beats)
    ends = beats[1:]
    trusted = np.zeros(len(intervals), bool)
    for i in range(len(intervals)):
        near = intervals[max(0, i - 4):i + 5]
        median = np.median(near)
        trusted[i] = abs(intervals[i] - median) <= INTERVAL_TOLERANCE * median
    n = int((duration - WINDOW_S) // STEP_S) + 1
    ref = np.full(max(n, 0), np.nan)
    for w in range(len(ref)):
        lo, hi = w * STEP_S, w * STEP_S + WINDOW_S
        inside = trusted & (ends - intervals >= lo) & (ends <= hi)
        if intervals[inside].sum() >= MIN_COVERED * WINDOW_S:
            ref[w] = 60.0 / intervals[inside].mean()
    return ref
