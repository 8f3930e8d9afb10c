"""A Recording as MNE-Python Raw objects: one per sampling rate, so that no
signal is resampled (and no filter rings at a gap or an edge)."""

import datetime

import numpy as np
import pandas as pd

# (frame, column, channel name, MNE type, FIFF unit name, factor to the unit)
_CHANNELS = [
    ("bvp", "bvp_counts", "BVP", "bio", "FIFF_UNIT_NONE", 1.0),
    ("bvp", "filled", "BVP filled", "stim", "FIFF_UNIT_NONE", 1.0),
    ("eda", "conductance_uS", "EDA", "bio", "FIFF_UNIT_S", 1e-6),
    ("eda", "on_wrist", "on wrist", "stim", "FIFF_UNIT_NONE", 1.0),
    ("eda", "filled", "EDA filled", "stim", "FIFF_UNIT_NONE", 1.0),
    ("acc", "x_g", "ACC X", "misc", "FIFF_UNIT_NONE", 1.0),
    ("acc", "y_g", "ACC Y", "misc", "FIFF_UNIT_NONE", 1.0),
    ("acc", "z_g", "ACC Z", "misc", "FIFF_UNIT_NONE", 1.0),
    ("acc", "filled", "ACC filled", "stim", "FIFF_UNIT_NONE", 1.0),
    ("temperature", "temperature_C", "TEMP", "misc", "FIFF_UNIT_CEL", 1.0),
    ("battery", "level_fraction", "BATTERY", "misc", "FIFF_UNIT_NONE", 1.0),
]
_RATE_KEYS = {"bvp": "BVP_sampleRate", "eda": "GSR_sampleRate", "acc": "ACC_sampleRate",
              "temperature": "TEMP_sampleRate", "battery": "BATT_sampleRate"}


def _utc(stamp):
    # MNE wants the standard library's UTC, not pytz's or dateutil's.
    return stamp.to_pydatetime().astimezone(datetime.timezone.utc)


def _annotations(rec, start):
    import mne
    onsets, durations, texts = [], [], []
    for t in rec.tags.index:
        onsets.append((t - start).total_seconds())
        durations.append(0.0)
        texts.append("tag")
    # Off the wrist: what lies between the on-wrist stretches of the EDA.
    if len(rec.eda):
        edges = [rec.eda.index[0]] + [t for row in rec.on_wrist.itertuples() for t in (row.start, row.end)] + \
            [rec.eda.index[-1]]
        for a, b in zip(edges[0::2], edges[1::2]):
            if b > a:
                onsets.append((a - start).total_seconds())
                durations.append((b - a).total_seconds())
                texts.append("off wrist")
    for row in rec.gaps.itertuples():
        onsets.append((row.start - start).total_seconds())
        durations.append((row.end - row.start).total_seconds())
        texts.append(f"filled {row.stream}")
    return mne.Annotations(onsets, durations, texts, orig_time=_utc(start))


def to_mne(rec):
    import mne
    from mne.io.constants import FIFF
    start = pd.Timestamp(rec.info["start"], unit="s", tz="UTC")
    groups = {}
    for frame_name, column, name, kind, unit, factor in _CHANNELS:
        frame = getattr(rec, frame_name)
        if frame is None or len(frame) == 0 or column not in frame:
            continue
        rate = rec._rate_of(_RATE_KEYS[frame_name])
        groups.setdefault(rate, []).append((frame, column, name, kind, unit, factor))
    raws = {}
    annotations = _annotations(rec, start)
    for rate, channels in sorted(groups.items(), reverse=True):
        frame = channels[0][0]
        # Samples are dated at the end of their period, on the rate's grid
        # from the run's start; MNE counts them from the measurement date.
        first = int(round((frame.index[0] - start).total_seconds() * rate)) - 1
        n = min(len(c[0]) for c in channels)
        data = np.vstack([c[0][c[1]].to_numpy(np.float64)[:n] * c[5] for c in channels])
        info = mne.create_info([c[2] for c in channels], rate, [c[3] for c in channels])
        for ch, c in zip(info["chs"], channels):
            ch["unit"] = getattr(FIFF, c[4])
            ch["unit_mul"] = FIFF.FIFF_UNITM_NONE
        raw = mne.io.RawArray(data, info, first_samp=max(first, 0), verbose="error")
        raw.set_meas_date(_utc(start))
        raw.set_annotations(annotations, verbose="error")
        raws[rate] = raw
    return raws
