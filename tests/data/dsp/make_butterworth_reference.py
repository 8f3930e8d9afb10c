#!/usr/bin/python3
"""Writes butterworth_reference.txt: scipy.signal.butter designs (digital,
frequencies as fractions of Nyquist) for orders 1-8 of the four types, and
forward_lowpass_reference.txt: one forward array pass of a first-order low-pass.

Each line: type order f1 f2 nb b... na a...   (f2 is 0 for low/high-pass)
Run with Debian's /usr/bin/python3 (python3-scipy)."""
import os

import numpy as np
import scipy
from scipy.signal import butter, lfilter

CASES = {
    "lowpass": [(0.2, 0.0), (0.625, 0.0), (0.05, 0.0)],
    "highpass": [(0.3, 0.0), (0.8, 0.0)],
    "bandpass": [(0.1, 0.3), (0.028125, 0.034375), (0.4, 0.7)],
    "bandstop": [(0.2, 0.4), (0.55, 0.65)],
}

out = os.path.join(os.path.dirname(os.path.abspath(__file__)), "butterworth_reference.txt")
with open(out, "w") as fh:
    fh.write("# scipy %s signal.butter(order, Wn, btype); regenerate with make_butterworth_reference.py\n"
             % scipy.__version__)
    for kind, freqs in CASES.items():
        for order in range(1, 9):
            for f1, f2 in freqs:
                wn = [f1, f2] if kind in ("bandpass", "bandstop") else f1
                b, a = butter(order, wn, btype=kind)
                fields = [kind, str(order), repr(f1), repr(f2), str(len(b))]
                fields += ["%.17g" % v for v in b]
                fields += [str(len(a))] + ["%.17g" % v for v in a]
                fh.write(" ".join(fields) + "\n")

# Forward array pass of a first-order low-pass (cutoff 0.2): the library warms
# up on 2*x0 - x[j] for j = 1, 2, 3 from rest and then filters x, which is
# lfilter over the warm-up samples followed by x, minus the warm-up outputs.
x = np.array([3.0, -1.0, 4.0, 1.0, -5.0, 9.0, 2.0, -6.0, 5.0, 3.0, -5.0, 8.0, 9.0, -7.0, 9.0, 3.0])
b, a = butter(1, 0.2)
warm = np.array([2 * x[0] - x[1], 2 * x[0] - x[2], 2 * x[0] - x[3]])
y = lfilter(b, a, np.concatenate([warm, x]))[3:]
with open(os.path.join(os.path.dirname(out), "forward_lowpass_reference.txt"), "w") as fh:
    fh.write("# input then output of the forward pass, butter(1, 0.2); from make_butterworth_reference.py\n")
    fh.write(" ".join("%.17g" % v for v in x) + "\n")
    fh.write(" ".join("%.17g" % v for v in y) + "\n")
