#!/usr/bin/env python3
"""What the skin conductance analytics see in the development recordings of
../shared/data/eda (no truth there): for each of the four images of the
event-related recording, the first clean response whose onset falls 1-4 s
after it, offline and live, at the file's 100 Hz and resampled (linear
interpolation) to the band's 16 and 4 Hz; and the responses per minute of the
resting recording.

    PYTHONPATH=build/python /usr/bin/python3 tools/evaluate/eda_event_related.py [DATA_DIR]
"""
import os
import sys

import numpy as np
import pandas as pd

import tavric


def resampled(x, rate_in, rate):
    if rate == rate_in:
        return x
    t = np.arange(0, x.size / rate_in, 1 / rate)
    return np.interp(t, np.arange(x.size) / rate_in, x)


def main():
    here = os.path.dirname(os.path.abspath(__file__))
    data = sys.argv[1] if len(sys.argv) > 1 else os.path.join(here, "..", "..", "..", "shared", "data", "eda")
    x = pd.read_csv(os.path.join(data, "bio_eventrelated_100hz.csv"))["EDA"].to_numpy()
    events = pd.read_csv(os.path.join(data, "events_bio_eventrelated_100hz.csv"))
    for rate in (100, 16, 4):
        for method in ("offline", "live"):
            signals, scr = tavric.eda_process(resampled(x, 100, rate), rate, events=events["onset_s"], method=method)
            clean = scr[(scr["flag"] == 0) & (scr["amplitude_us"] >= 0.05)]
            print(f"{rate} Hz {method}: {len(clean)} clean responses of 0.05 uS or more in 150 s, "
                  f"{np.mean(signals['quality'] != 0):.1%} of samples flagged")
            for (_, e), condition in zip(scr.attrs["events"].iterrows(), events["condition"]):
                found = "none" if np.isnan(e["onset_s"]) else \
                    f"{e['amplitude_us']:.3f} uS, onset +{e['onset_s'] - e['event_s']:.2f} s"
                print(f"  {condition:8s} at {e['event_s']:6.2f} s: {found}")
    rest = pd.read_csv(os.path.join(data, "bio_resting_8min_100hz.csv"))["EDA"].to_numpy()[2019:50025]
    for method in ("offline", "live"):
        signals, scr = tavric.eda_process(rest, 100, method=method)
        clean = scr[(scr["flag"] == 0) & (scr["amplitude_us"] >= 0.05)]
        minutes = rest.size / 100 / 60
        print(f"resting, {method}: {len(clean) / minutes:.2f} clean responses of 0.05 uS or more a minute, "
              f"mean tonic {np.nanmean(signals['tonic_us']):.2f} uS")
    return 0


if __name__ == "__main__":
    sys.exit(main())
