#!/usr/bin/python3
"""Writes model_reference.txt: entries of the modelled calibration tables
(brioOffsetRev4, coraStepIncrements, brioOffsetMatrix) evaluated with scipy's
PchipInterpolator from the calibration knots, as an independent check of the
library's own evaluation of the same model. Run: /usr/bin/python3 make_model_reference.py
"""
import numpy as np
from scipy.interpolate import PchipInterpolator

f32 = lambda v: np.float64(np.float32(v))

rev4_k = [0, 1, 2, 125, 128, 207, 208, 225, 250, 255]
rev4_y = [f32(v) for v in (262.85858, 261.8607, 260.86252, 136.3656, 133.28635,
                           51.466125, 50.373074, 32.62348, 6.330509, 1.151962)]
# The value at 955 is the one that makes 3.6056999999999997 + it == 4.635748837550279.
step_s = [0, 1, 2, 8, 9, 955, 1000, 2000, 3000, 4000]
step_y = [1.03056461339211, 1.0272576268098, 1.02778448335524, 1.03106674147221,
          1.03134785697027, 4.635748837550279 - (0.7151 + 0.9019 + 0.9837 + 1.005),
          1.03183357725987, 1.03185778491186, 1.03151700824921, 1.00413287774698]
sel = [1440, 2000, 3100, 3504]
cols = [1700, 1750, 1800, 1850, 1900, 1950, 1999, 2000, 2001, 2050]
rows = np.array([[f32(v) for v in r] for r in (
    (70.01222, 42.233868, 22.247889, 10.372304, 4.186353, 1.251063, 0.015741, 0, -0.015447, -0.543319),
    (87.89132, 55.300762, 31.008759, 15.38553, 6.504362, 2.006693, 0.026164, 0, -0.025646, -0.921269),
    (128.51979, 88.44412, 56.188667, 31.762552, 15.111267, 5.119181, 0.070349, 0, -0.0692, -2.635197),
    (149.69238, 105.67539, 69.470505, 41.07345, 20.527876, 7.259037, 0.102351, 0, -0.100704, -3.85861))])

out = []
rev4 = PchipInterpolator(rev4_k, rev4_y)
for k in range(3, 255, 4):
    out.append("rev4 %d %.9g" % (8 * k, np.float32(rev4(k))))
step = PchipInterpolator(step_s, step_y)
for s in list(range(3, 8)) + list(range(10, 4000, 37)):
    out.append("step %d %.17g" % (s, step(s)))
across = PchipInterpolator(sel, rows, axis=0)
for q in (1441, 1777, 2345, 2999, 3333, 3503):
    row = PchipInterpolator(cols, across(q))
    for s in range(1701, 2051, 13):
        out.append("matrix %d %d %.9g" % (q, s, np.float32(row(s))))
with open("model_reference.txt", "w") as f:
    f.write("\n".join(out) + "\n")
