#!/usr/bin/python3
"""Encodes the TROIKA development recordings as the wristband sends them, for
the heart-rate tracker's component test (tests/robust/hr_tracker_test.cpp).

PPG channel 1 goes to 64 Hz, scaled so that its 5..95 percentile range is 60
counts, with the wristband's polarity: the optical value falls at systole. The
polarity of each recording is decided from the ECG over the first 30 s (rest,
where the pulse is clean): in the 50..350 ms after an R peak the pulse's
steepest edge is its upstroke (blood volume rising); if that edge rises in
TROIKA's PPG, the signal is negated (it does in all twelve). Acceleration goes to
32 Hz at 64 counts per g, rounded and clipped to int8, then back to g.

Usage: encode_troika.py DATA_DIR OUT_DIR. Writes OUT_DIR/<name>.bin per
recording (little endian):
  char[8] "TVTROIKA", int32 nPpg, int32 nAcc, int32 nRef, int32 negated,
  float32 ppg[nPpg] (sample k at k/64 s), float32 acc[nAcc][3] (g, sample k at
  k/32 s), float32 bpm[nRef] (window i covers [2i, 2i + 8) s).
"""
import glob
import os
import struct
import sys

import numpy as np
import scipy.io as sio
import scipy.signal as ss

FS = 125


def systole_rises(ecg, ppg):
    """True when the PPG's systolic upstroke is a rising edge."""
    b, a = ss.butter(2, [5 / (FS / 2), 30 / (FS / 2)], 'bandpass')
    e = ss.filtfilt(b, a, ecg)
    # R peaks are the sharpest extremes; the lead's sign is unknown, so take
    # whichever side is taller.
    if np.percentile(e, 99.5) < -np.percentile(e, 0.5):
        e = -e
    peaks, _ = ss.find_peaks(e, height=0.5 * np.percentile(e, 99.5), distance=int(0.3 * FS))
    b, a = ss.butter(2, [0.5 / (FS / 2), 8 / (FS / 2)], 'bandpass')
    p = ss.filtfilt(b, a, ppg)
    dp = np.diff(p)
    votes = []
    for r in peaks:
        lo, hi = r + int(0.05 * FS), r + int(0.35 * FS)
        if hi >= len(dp):
            break
        seg = dp[lo:hi]
        votes.append(np.sign(seg[np.argmax(np.abs(seg))]))
    return float(np.mean(votes)) > 0, len(votes), float(np.mean(votes))


def encode(data_path, ref_path, out_path):
    sig = sio.loadmat(data_path)['sig'].astype(np.float64)
    bpm = sio.loadmat(ref_path)['BPM0'].astype(np.float64).ravel()
    rest = 30 * FS
    rises, n, vote = systole_rises(sig[0][:rest], sig[1][:rest])
    ppg = ss.resample_poly(sig[1], 64, FS)
    if rises:
        ppg = -ppg
    p5, p95 = np.percentile(ppg, [5, 95])
    ppg = (ppg - np.median(ppg)) * (60.0 / (p95 - p5))
    acc = np.stack([ss.resample_poly(sig[3 + k], 32, FS) for k in range(3)], axis=1)
    acc = np.clip(np.round(acc * 64), -128, 127) / 64.0
    with open(out_path, 'wb') as f:
        f.write(b'TVTROIKA')
        f.write(struct.pack('<4i', len(ppg), len(acc), len(bpm), int(rises)))
        f.write(ppg.astype('<f4').tobytes())
        f.write(acc.astype('<f4').tobytes())
        f.write(bpm.astype('<f4').tobytes())
    return rises, n, vote


def main():
    data_dir, out_dir = sys.argv[1], sys.argv[2]
    os.makedirs(out_dir, exist_ok=True)
    for data_path in sorted(glob.glob(os.path.join(data_dir, 'DATA_*.mat'))):
        name = os.path.basename(data_path)[5:-4]
        ref_path = os.path.join(data_dir, 'REF_' + name + '.mat')
        if not os.path.exists(ref_path):
            continue
        rises, n, vote = encode(data_path, ref_path, os.path.join(out_dir, name + '.bin'))
        print('%s: %d beats, upstroke vote %+.2f, %s' % (name, n, vote, 'negated' if rises else 'kept'))


if __name__ == '__main__':
    main()
