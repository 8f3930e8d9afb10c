#!/usr/bin/python3
"""Offline reference step counts for the TROIKA development recordings, for
the step counter's real-data check (tests/robust/cadence_test.cpp).

TROIKA has no step truth. This count is an independent, non-causal one: the
acceleration magnitude at the recordings' own 125 Hz, band-passed 1..6 Hz
forwards and backwards, and its peaks at least 0.25 s apart with a prominence
of at least 0.4 of the stretch's 90th-percentile amplitude. On the running
stretches we plotted (8 s each of 01_TYPE01 and 07_TYPE02) every heel strike
gave exactly one such peak; on 04_TYPE01, where the running is broken off,
the count is itself rough (it takes small bumps for steps).

Usage: make_troika_steps.py DATA_DIR > troika_steps.txt. One line per
recording: name, first and last second of the counted stretch, step count.
"""
import glob
import os
import sys

import numpy as np
import scipy.io as sio
import scipy.signal as ss

FS = 125
START, END = 50, 250  # s: inside the running stages of both protocols


def main():
    data_dir = sys.argv[1]
    print('# name start_s end_s steps  (written by make_troika_steps.py)')
    for path in sorted(glob.glob(os.path.join(data_dir, 'DATA_*.mat'))):
        name = os.path.basename(path)[5:-4]
        acc = sio.loadmat(path)['sig'][3:6].astype(np.float64)
        m = np.sqrt((acc ** 2).sum(axis=0))
        b, a = ss.butter(2, [1.0 / (FS / 2), 6.0 / (FS / 2)], 'bandpass')
        mf = ss.filtfilt(b, a, m)
        amp = np.percentile(np.abs(mf[START * FS:END * FS]), 90)
        peaks, _ = ss.find_peaks(mf, distance=int(0.25 * FS), prominence=0.4 * amp)
        steps = int(np.sum((peaks >= START * FS) & (peaks < END * FS)))
        print('%s %d %d %d' % (name, START, END, steps))


if __name__ == '__main__':
    main()
