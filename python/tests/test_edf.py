"""EDF+ export read back with MNE: channels, rates, units, start time,
annotations and every sample against the decoder's CSV files."""

import datetime
import os

import mne
import numpy as np
import pandas as pd
import pytest
from mne.io.edf.edf import _read_header

import tavric
from conftest import START

mne.set_log_level("ERROR")

# label -> (CSV, column, unit, scale to the EDF's unit)
CHANNELS = {
    "BVP": ("bvp.csv", "bvp", "counts", 1.0),
    "EDA": ("eda.csv", "conductance_uS", "uS", 1.0),
    "ACC X": ("acc.csv", "x", "g", 1 / 64),
    "ACC Y": ("acc.csv", "y", "g", 1 / 64),
    "ACC Z": ("acc.csv", "z", "g", 1 / 64),
    "TEMP": ("temperature.csv", "temperature_C", "degC", 1.0),
    "BATTERY": ("battery.csv", "level", "fraction", 1.0),
}
RATE_KEYS = {"BVP": "BVP_sampleRate", "EDA": "GSR_sampleRate", "ACC X": "ACC_sampleRate", "ACC Y": "ACC_sampleRate",
             "ACC Z": "ACC_sampleRate", "TEMP": "TEMP_sampleRate", "BATTERY": "BATT_sampleRate"}


def info_rates(folder):
    with open(os.path.join(folder, "INFO")) as f:
        pairs = dict(line.strip().split("=", 1) for line in f if "=" in line)
    return {label: float(pairs[key]) for label, key in RATE_KEYS.items()}


def subsecond_start(path):
    """The first data record's time-keeping annotation: its offset from the
    header's whole-second start (EDF+ keeps the fraction there; MNE drops it)."""
    header, units = _read_header(path, (), False)
    with open(path, "rb") as f:
        f.seek(184)
        offset = int(f.read(8))
        f.seek(offset)
        record = f.read(int(sum(header["n_samps"])) * 2)
    tal_start = int(sum(header["n_samps"][:header["tal_idx"][0]])) * 2
    tal = record[tal_start:].split(b"\x14")[0]
    return float(tal.decode()), units


@pytest.mark.parametrize("generation", [3, 4])
def test_edf_round_trip(logs, scratch, generation):
    log = logs[generation]
    rec = tavric.decode_one(log.path, start=START)
    path = os.path.join(scratch, f"python_gen{generation}.edf")
    written = rec.to_edf(path)
    # The command line and Python write the same file.
    with open(path, "rb") as a, open(log.edf, "rb") as b:
        assert a.read() == b.read()

    raw = mne.io.read_raw_edf(path)
    assert raw.ch_names == list(CHANNELS)
    fraction, units = subsecond_start(path)
    assert raw.info["meas_date"] == datetime.datetime.fromtimestamp(int(START), datetime.timezone.utc)
    assert raw.info["meas_date"].timestamp() + fraction == pytest.approx(START, abs=1e-7)
    rates = info_rates(log.decoded)
    signals = {s["label"]: s for s in written["signals"]}
    for label, (csv, column, unit, scale) in CHANNELS.items():
        assert units[label] == unit
        one = mne.io.read_raw_edf(path, include=[label], preload=True)
        assert one.info["sfreq"] == pytest.approx(rates[label]), label
        data = one.get_data()[0]
        table = pd.read_csv(os.path.join(log.decoded, csv), float_precision="round_trip")
        k = np.round((table["time"].to_numpy() - START) * rates[label]).astype(int) - 1
        expected = table[column].to_numpy(dtype=float) * scale
        s = signals[label]
        step = (s["physical_max"] - s["physical_min"]) / (s["digital_max"] - s["digital_min"])
        error = np.abs(data[k] - expected)
        assert error.max() <= step * (0.5 + 1e-6), (label, error.max(), step)
        if label.startswith("ACC"):
            assert error.max() < 1e-12  # counts are written as they are: nothing lost
        if label.startswith("ACC"):
            assert step == s["resolution"] == 1 / 64
        elif s["resolution"] > 0:
            assert step < s["resolution"], label
        assert s["samples"] == len(table) and s["dropped"] == 0

    annotations = pd.DataFrame({"onset": raw.annotations.onset, "text": raw.annotations.description})
    tags = pd.read_csv(os.path.join(log.decoded, "tags.csv"))
    got_tags = annotations[annotations["text"].str.startswith("tag ")]
    np.testing.assert_allclose(got_tags["onset"].to_numpy(), tags["time"].to_numpy() - START, atol=1e-4)
    assert list(got_tags["text"]) == [f"tag {w}" for w in tags["word"]]
    eda = pd.read_csv(os.path.join(log.decoded, "eda.csv"))
    changes = np.flatnonzero(np.diff(np.concatenate([[-1], eda["on_wrist"].to_numpy()])))
    wrist = annotations[annotations["text"].isin(["on wrist", "off wrist"])]
    np.testing.assert_allclose(wrist["onset"].to_numpy(), eda["time"].to_numpy()[changes] - START, atol=1e-4)
    assert list(wrist["text"]) == ["on wrist" if s else "off wrist" for s in eda["on_wrist"].to_numpy()[changes]]
    gaps = annotations[annotations["text"].str.startswith("gap ")]
    assert len(gaps) == len(rec.gaps) > 0
    assert rec.gaps["packets"].sum() == sum(rec.info["lost_packets"].values())
    expected = np.sort([(g.start - pd.Timestamp(START, unit="s", tz="UTC")).total_seconds() for g in rec.gaps.itertuples()])
    np.testing.assert_allclose(np.sort(gaps["onset"].to_numpy()), expected, atol=1e-4)
    assert written["annotations_dropped"] == 0


def test_edf_from_irregular_csv_files(scratch):
    """A run folder whose CSV files are larger than one read and not as
    regular as the decoder writes them: a stretch without rows, a row out of
    order, lines without a time, a last line without a newline, a signal
    that starts late, one with only its header and ones with no file."""
    folder = os.path.join(scratch, "irregular")
    os.makedirs(folder)
    start = 1700000000.0
    with open(os.path.join(folder, "summary.json"), "w") as f:
        f.write('{"start": %.6f}\n' % start)
    with open(os.path.join(folder, "INFO"), "w") as f:
        f.write("BVP_sampleRate=64.000000\nGSR_sampleRate=4.000000\nTEMP_sampleRate=4.000000\n"
                "ACC_sampleRate=32.000000\nBATT_sampleRate=0.050000\n")
    bvp_k = np.array([k for k in range(600 * 64) if not 1000 <= k < 1064])
    bvp = np.round(150 * np.sin(bvp_k / 9.0), 3)
    lines = [f"{start + (k + 1) / 64:.6f},{v!r},0,0" for k, v in zip(bvp_k, bvp)]
    lines.insert(2000, lines[100].replace(",0,0", ",999,0"))  # out of order: dropped
    lines.insert(3000, ",5,0,0")
    lines.insert(3001, "")
    with open(os.path.join(folder, "bvp.csv"), "w") as f:
        f.write("time,bvp,red,green\n" + "\n".join(lines) + "\nnot a time,1,2,3\n,7")
    assert os.path.getsize(os.path.join(folder, "bvp.csv")) > 1 << 20
    temp_k = np.arange(40, 600 * 4)
    temp = np.round(30 + 0.01 * (temp_k % 50), 2)
    with open(os.path.join(folder, "temperature.csv"), "w") as f:
        f.write("time,temperature_C,raw\n" + "".join(f"{start + (k + 1) / 4:.6f},{v!r},0\n" for k, v in zip(temp_k, temp)))
    with open(os.path.join(folder, "eda.csv"), "w") as f:
        f.write("time,conductance_uS,fast,slow,on_wrist\n")

    path = os.path.join(folder, "run.edf")
    written = tavric._core.write_edf(folder, [], path)
    assert written["records"] == 600 and written["record_duration"] == 1.0
    assert sorted(written["notes"]) == sorted(f"{label}: no samples, left out"
                                              for label in ("EDA", "ACC X", "ACC Y", "ACC Z", "BATTERY"))
    signals = {s["label"]: s for s in written["signals"]}
    assert list(signals) == ["BVP", "TEMP"]
    assert (signals["BVP"]["samples"], signals["BVP"]["held"], signals["BVP"]["dropped"]) == (len(bvp_k), 64, 1)
    assert (signals["TEMP"]["samples"], signals["TEMP"]["held"], signals["TEMP"]["dropped"]) == (len(temp_k), 40, 0)

    for label, k, values in (("BVP", bvp_k, bvp), ("TEMP", temp_k, temp)):
        s = signals[label]
        step = (s["physical_max"] - s["physical_min"]) / (s["digital_max"] - s["digital_min"])
        data = mne.io.read_raw_edf(path, include=[label], preload=True).get_data()[0]
        assert np.abs(data[k] - values).max() <= step * (0.5 + 1e-6), label
        # Where the signal has no row the file holds the row before (the first one, before it).
        held = np.setdiff1d(np.arange(len(data)), k)
        before = k[np.maximum(np.searchsorted(k, held) - 1, 0)]
        np.testing.assert_array_equal(data[held], data[before])
    raw = mne.io.read_raw_edf(path)
    no_data = [(round(o, 4), round(d, 4), t) for o, d, t in
               zip(raw.annotations.onset, raw.annotations.duration, raw.annotations.description) if t.startswith("no data")]
    assert no_data == [(0.0, 10.0, "no data TEMP"), (1000 / 64, 1.0, "no data BVP")]
