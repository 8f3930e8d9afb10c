#!/usr/bin/python3
"""Encodes the BIDMC development recordings as the wristband sends them, for
the beat detector's component test (tests/robust/beat_detector_test.cpp), with
the R peaks of ECG lead II: tools/evaluate/bidmc.py does both (PLETH at 64 Hz,
falling at systole, a pulse of about 60 counts, rounded to whole counts as the
encoder does; Pan-Tompkins R peaks).

Usage: encode_bidmc.py DATA_DIR OUT_DIR. Writes OUT_DIR/<NN>.bin per
recording (little endian): char[8] "TVBIDMC1", int32 nPpg, int32 nR,
float32 ppg[nPpg] (sample k at (k + 1) / 64 s), float64 r[nR] (s).
"""
import os
import struct
import sys

import numpy as np

sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "..", "..", "tools", "evaluate"))
import bidmc  # noqa: E402


def main(data, out):
    os.makedirs(out, exist_ok=True)
    for number in bidmc.recordings(data):
        rec = bidmc.load(data, number)
        green, _, _, _ = bidmc.wristband_arrays(rec)
        ppg = np.rint(green).astype("<f4")
        r = np.asarray(bidmc.r_peaks(rec["II"], bidmc.SOURCE_RATE), dtype="<f8")
        tmp = os.path.join(out, number + ".tmp")
        with open(tmp, "wb") as f:
            f.write(b"TVBIDMC1" + struct.pack("<ii", len(ppg), len(r)))
            f.write(ppg.tobytes())
            f.write(r.tobytes())
        os.replace(tmp, os.path.join(out, number + ".bin"))  # complete files only


if __name__ == "__main__":
    main(sys.argv[1], sys.argv[2])
