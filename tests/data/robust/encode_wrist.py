#!/usr/bin/python3
"""Encodes running recordings of ../shared/data/wrist-exercise as the
wristband sends them, for the heart-rate tracker's component test
(tests/robust/hr_tracker_test.cpp), the way tavric-evaluate-hr does
(tools/evaluate/evaluate_hr.py band_arrays: the PPG at 64 Hz in counts, its
5..95 percentile range 60 counts, falling at systole; acceleration at 32 Hz
in int8 counts of 1/64 g, here back in g).

Usage: encode_wrist.py DATA_DIR OUT_DIR NAME... Writes OUT_DIR/<NAME>.bin
(little endian), laid out as encode_troika.py's files but for the magic:
  char[8] "TVWRIST1", int32 nPpg, int32 nAcc, int32 nRef, int32 polarity,
  float32 ppg[nPpg] (sample k at (k + 1)/64 s), float32 acc[nAcc][3] (g,
  sample k at (k + 1)/32 s), float32 bpm[nRef] (ECG rate of window i, which
  covers [2i, 2i + 8) s; NaN where the ECG annotations are not trusted).
"""
import os
import sys


sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "..", "..", "tools", "evaluate"))
import evaluate_hr  # noqa: E402
import select_hr  # noqa: E402
import wrist_exercise  # noqa: E402


def main():
    data_dir, out_dir, names = sys.argv[1], sys.argv[2], sys.argv[3:]
    os.makedirs(out_dir, exist_ok=True)
    found = {n: (e, b) for n, _, _, e, b in wrist_exercise.recordings(data_dir)}
    for name in names:
        edf, beats = found[name]
        ecg, ppg, acc = wrist_exercise.load(edf)
        ref = wrist_exercise.reference(wrist_exercise.beat_times(beats), len(ppg) / wrist_exercise.RATE)
        green, _, counts, info = evaluate_hr.band_arrays(ecg, ppg, acc, wrist_exercise.RATE)
        select_hr.write_recording(os.path.join(out_dir, name + ".bin"), green, counts, ref, info["polarity"])
        print("%s: %d PPG samples, polarity %+d" % (name, len(green), info["polarity"]))


if __name__ == "__main__":
    main()
