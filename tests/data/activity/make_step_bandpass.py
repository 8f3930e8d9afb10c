#!/usr/bin/python3
"""Writes step_bandpass.txt: integer inputs and the band-pass output of the
step counters' filter from scipy.signal.lfilter, one "input output" per line."""
import numpy as np
from scipy.signal import lfilter

b = [0.00083254, 0.0, -0.0016651, 0.0, 0.00083254]
a = [1.0, -3.85046852, 5.624811739, -3.69331612, 0.920071375]

rng = np.random.default_rng(7)
n = np.arange(256)
# An arm swing at 0.9 Hz (32 samples/s) on an offset, with noise and a jolt.
x = np.round(-40 + 25 * np.sin(2 * np.pi * 0.9 * n / 32) + rng.normal(0, 3, n.size))
x[100] += 90
x = np.clip(x, -128, 127).astype(int)
y = lfilter(b, a, x.astype(float))
with open("step_bandpass.txt", "w") as out:
    for xi, yi in zip(x, y):
        out.write(f"{xi} {yi:.17g}\n")
