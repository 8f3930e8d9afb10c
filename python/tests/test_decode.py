"""tavric.decode against the command-line decoder and the simulator's truth."""

import os
import shutil
import subprocess
import warnings

import numpy as np
import pandas as pd
import pytest

import tavric
from conftest import START, tool

CSV_FRAMES = [  # CSV file, frame, {CSV column: frame column}
    ("bvp.csv", "bvp", {"bvp": "bvp_counts", "red": "red_counts", "green": "green_counts"}),
    ("eda.csv", "eda", {"conductance_uS": "conductance_uS", "fast": "fast_raw", "slow": "slow_raw",
                        "on_wrist": "on_wrist"}),
    ("acc.csv", "acc", {"x": "x_counts", "y": "y_counts", "z": "z_counts"}),
    ("temperature.csv", "temperature", {"temperature_C": "temperature_C", "raw": "raw"}),
    ("battery.csv", "battery", {"level": "level_fraction", "raw": "raw"}),
    ("tags.csv", "tags", {"word": "word"}),
    ("heart_rate.csv", "heart_rate", {"hr_bpm": "hr_bpm", "quality": "quality"}),
    ("ibi.csv", "ibi", {"ibi_s": "ibi_s", "validity": "validity"}),
    ("steps.csv", "steps", {"type": "type", "cadence_per_min": "cadence_spm"}),
    ("met_minutes.csv", "met", {"met": "met", "step_events": "step_events", "temperature_C": "temperature_C"}),
]


@pytest.mark.parametrize("generation", [3, 4])
def test_frames_hold_exactly_what_the_decoder_writes(logs, generation):
    log = logs[generation]
    rec = tavric.decode_one(log.path, start=START)
    for name, attr, columns in CSV_FRAMES:
        cli = pd.read_csv(os.path.join(log.decoded, name), float_precision="round_trip")
        frame = getattr(rec, attr)
        assert len(frame) == len(cli), name
        assert str(frame.index.tz) == "UTC" and frame.index.name == "time"
        # Times to the microsecond the CSV holds.
        np.testing.assert_array_equal(frame.index.asi8 // 1000, np.round(cli["time"].to_numpy() * 1e6).astype(np.int64))
        for source, column in columns.items():
            np.testing.assert_array_equal(frame[column].to_numpy(dtype=float), cli[source].to_numpy(dtype=float),
                                          err_msg=f"{name}:{source}")
    np.testing.assert_array_equal(rec.acc["x_g"].to_numpy(), rec.acc["x_counts"].to_numpy() / 64.0)
    loaded = tavric.load(log.decoded)  # what tavric-decode left, read as it stands, filled marks and all
    for attr in ("bvp", "eda", "acc"):
        pd.testing.assert_frame_equal(loaded.__dict__[attr], getattr(rec, attr), obj=attr)
    assert getattr(rec, "bvp")["filled"].any()
    # The gaps with the packets each stood for, as decode has them.
    assert rec.gaps["packets"].min() >= 1
    pd.testing.assert_frame_equal(loaded.gaps, rec.gaps)
    # A folder of a decoder without gaps.csv: the same stretches, packets unknown.
    older = os.path.join(os.path.dirname(log.decoded), "older")
    shutil.rmtree(older, ignore_errors=True)
    shutil.copytree(log.decoded, older)
    os.remove(os.path.join(older, "gaps.csv"))
    unknown = tavric.load(older).gaps
    pd.testing.assert_frame_equal(unknown.drop(columns="packets"), rec.gaps.drop(columns="packets"))
    assert (unknown["packets"] == 0).all()
    info = rec.info
    assert (info["device_id"], info["generation"], info["start"]) == (log.header["device_id"], generation, START)
    assert info["start_source"] == "given"
    assert info["versions"] == [int(v) for v in log.header["versions"].split(",")[1:]]


@pytest.mark.parametrize("generation", [3, 4])
def test_filled_samples_are_where_the_packets_were_lost(logs, generation):
    log = logs[generation]
    rec = tavric.decode_one(log.path, start=START)
    truth = pd.read_csv(log.truth)
    lost = truth[truth["kind"] == "lost"]
    index = {"bvp": 0, "eda": 1, "acc": 2}
    # One stretch per run of consecutive lost packets.
    assert rec.gaps["packets"].sum() == sum(rec.info["lost_packets"].values()) > 0
    for row in rec.gaps.itertuples():
        # A lost packet is dated at the end of its samples, as the stretch is.
        end = (row.start - pd.Timestamp(START, unit="s", tz="UTC")).total_seconds() + \
            row.samples / rec._rate(row.stream)
        same = lost[lost["value"] == index[row.stream]]["time_s"].to_numpy()
        assert np.min(np.abs(same - end)) < 1e-3, (row, same)
        frame = getattr(rec, row.stream)
        inside = (frame.index > row.start) & (frame.index <= row.end)
        assert inside.sum() == row.samples and frame.loc[inside, "filled"].all()
    for stream in ("bvp", "eda", "acc"):
        frame = getattr(rec, stream)
        assert frame["filled"].sum() == rec.gaps.loc[rec.gaps["stream"] == stream, "samples"].sum()
    assert len(rec.on_wrist) >= 2  # the stretch off the wrist splits the wear period


def test_without_a_start_it_says_the_time_is_the_files(logs):
    with pytest.warns(tavric.DecodeWarning, match="modification time"):
        rec = tavric.decode_one(logs[4].path)
    assert rec.info["start_source"] == "file modification time"
    mtime = os.stat(logs[4].path).st_mtime
    assert mtime - 200 < rec.info["start"] < mtime


def test_a_log_of_two_runs_gives_two_recordings(logs, scratch):
    path = os.path.join(scratch, "two_runs.log")
    with open(path, "wb") as f:
        for g in (3, 4):
            with open(logs[g].path, "rb") as part:
                f.write(part.read())
    first, second = tavric.decode(path, start=START)
    assert (first.info["generation"], second.info["generation"]) == (3, 4)
    assert second.bvp.index[0] > first.bvp.index[-1]


def bad_logs(scratch, good):
    with open(good, "rb") as f:
        data = f.read()
    header, body = data[:21], data[21:21 * 400]
    unknown = bytearray(header)
    unknown[13] = 9
    cases = {
        "missing": None,
        "empty": b"",
        "text": b"time,bvp\n1,2\n" * 30,
        "truncated": header + body + body[:5],
        "no_header": body,
        "unknown_generation": bytes(unknown) + body,
    }
    paths = {}
    for name, content in cases.items():
        path = os.path.join(scratch, f"bad_{name}.log")
        if content is not None:
            with open(path, "wb") as f:
                f.write(content)
        paths[name] = path
    return paths


def test_bad_input_raises_with_the_decoders_message(logs, scratch):
    for name, path in bad_logs(scratch, logs[4].path).items():
        cli = subprocess.run([tool("TAVRIC_DECODE"), path, "--output", os.path.join(scratch, "out_" + name),
                              "--start", str(START), "--quiet", "--force"], capture_output=True, text=True)
        assert cli.returncode != 0, name
        message = cli.stderr.strip().splitlines()[-1].removeprefix("tavric-decode: ")
        with pytest.raises(tavric.DecodeError) as error:
            tavric.decode(path, start=START)
        assert error.value.code == cli.returncode, name
        assert str(error.value).endswith(message) or message in error.value.messages, (name, str(error.value))


def test_starts_outside_the_tools_range_are_refused(logs):
    """One range of starts for every tool: past 2100 a start dates every sample
    alike (1e17) or leaves the robust files empty (1e11)."""
    for start in (1e17, 1e11, 4102444800.5):
        with pytest.raises(tavric.DecodeError) as error:
            tavric.decode(logs[4].path, start=start)
        assert "is not a start time the tools take" in str(error.value), start
    assert tavric.decode(logs[4].path, start=4102444800.0) is not None


def test_a_truncated_log_decodes_on_request(logs, scratch):
    path = bad_logs(scratch, logs[4].path)["truncated"]
    # Strict, it raises, and says where the runs decoded all the same are.
    with pytest.raises(tavric.DecodeError, match="strict=False") as error:
        tavric.decode(path, start=START)
    assert error.value.code == 5 and len(error.value.recordings) == 1 and len(error.value.recordings[0].bvp) > 0
    with warnings.catch_warnings(record=True) as caught:
        warnings.simplefilter("always")
        rec = tavric.decode_one(path, start=START, strict=False)
    assert any("truncated last record" in str(w.message) for w in caught)
    assert len(rec.bvp) > 0


@pytest.mark.filterwarnings("ignore::tavric.DecodeWarning")
def test_hostile_bytes_raise_or_decode_never_crash(logs, scratch):
    rng = np.random.default_rng(7)
    with open(logs[3].path, "rb") as f:
        header = f.read(21)
    for trial in range(20):
        body = rng.integers(0, 256, size=21 * int(rng.integers(1, 300)) + int(rng.integers(0, 21)), dtype=np.uint8)
        path = os.path.join(scratch, f"hostile_{trial}.log")
        with open(path, "wb") as f:
            f.write((header if trial % 2 else b"") + body.tobytes())
        try:
            tavric.decode(path, start=START, strict=False)
        except tavric.DecodeError as e:
            assert str(e)


@pytest.mark.skipif(not tavric.HAVE_ROBUST, reason="built without tavric/robust")
@pytest.mark.parametrize("generation", [3, 4])
def test_the_summary_totals_are_the_frames(logs, generation):
    # summary.json (info) and the frames are written from one decode: each
    # total must be the one a user gets from the frame.
    rec = tavric.decode_one(logs[generation].path, start=START)
    robust, hrv, ibi = rec.info["robust"], rec.robust_hrv, rec.robust_ibi
    assert hrv["excluded_s"].sum() > 0
    for key, from_frame in (("hrv_windows", len(hrv)), ("hrv_partial_windows", int((hrv["window_s"] < 299.999).sum())),
                            ("intervals", len(ibi)), ("clean_intervals", int((ibi["flag"] == 0).sum())),
                            ("steps", int(rec.robust_steps["steps"].sum())),
                            ("heart_rates", int(rec.robust_heart_rate["hr_bpm"].notna().sum()))):
        assert robust[key] == from_frame, key
    assert robust["hrv_excluded_s"] == pytest.approx(hrv["excluded_s"].sum(), abs=1e-4)


@pytest.mark.skipif(not tavric.HAVE_ROBUST, reason="built without tavric/robust")
def test_hrv_windows_are_the_decoders(logs):
    rec = tavric.decode_one(logs[4].path, start=START)
    mine = rec.hrv(window="5min")
    assert len(rec.robust_hrv) >= 1 and len(mine) == len(rec.robust_hrv)
    np.testing.assert_array_equal(mine.index, rec.robust_hrv.index)
    for column in ("window_start", "intervals", "mean_nn_ms", "sdnn_ms", "rmssd_ms", "sd1_ms"):
        np.testing.assert_allclose(mine[column].to_numpy(float), rec.robust_hrv[column].to_numpy(float), rtol=1e-6,
                                   err_msg=column)
    shorter = rec.hrv(window=30)
    assert len(shorter) > len(mine) and shorter["window_start"].is_monotonic_increasing
    with pytest.raises(ValueError, match="30 s"):
        rec.hrv(window="10s")
