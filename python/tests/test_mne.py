"""Recording.to_mne: one Raw per rate, every sample as decoded (no
resampling), typed and in units, with the recording's annotations; and
to_edf refusing to overwrite what it must not."""

import os

import numpy as np
import pytest

import tavric
from conftest import START

mne = pytest.importorskip("mne")
from mne.io.constants import FIFF  # noqa: E402


def test_one_raw_per_rate_with_types_units_and_annotations(logs):
    rec = tavric.decode_one(logs[4].path, start=START)
    raws = rec.to_mne()
    expected = {  # rate -> {channel: (type, unit, frame, column, factor)}
        rec._rate("bvp"): {"BVP": ("bio", FIFF.FIFF_UNIT_NONE, rec.bvp, "bvp_counts", 1.0),
                           "BVP filled": ("stim", FIFF.FIFF_UNIT_NONE, rec.bvp, "filled", 1.0)},
        rec._rate("eda"): {"EDA": ("bio", FIFF.FIFF_UNIT_S, rec.eda, "conductance_uS", 1e-6),
                           "on wrist": ("stim", FIFF.FIFF_UNIT_NONE, rec.eda, "on_wrist", 1.0)},
        rec._rate("acc"): {"ACC Z": ("misc", FIFF.FIFF_UNIT_NONE, rec.acc, "z_g", 1.0)},
    }
    for rate, channels in expected.items():
        raw = raws[rate]
        assert isinstance(raw, mne.io.BaseRaw) and raw.info["sfreq"] == rate
        assert raw.info["meas_date"].timestamp() == START
        for name, (kind, unit, frame, column, factor) in channels.items():
            i = raw.ch_names.index(name)
            assert raw.get_channel_types()[i] == kind, name
            assert raw.info["chs"][i]["unit"] == unit, name
            # Exactly the decoded samples, none made up between them.
            np.testing.assert_array_equal(raw.get_data(picks=[i])[0], frame[column].to_numpy(np.float64) * factor,
                                          err_msg=name)
        # Sample k at start + k / rate, as in the EDF+ file.
        first = frame.index[0]
        assert raw.first_time == pytest.approx(first.value / 1e9 - START - 1 / rate)
    annotations = raws[rec._rate("bvp")].annotations
    assert list(annotations.description).count("tag") == len(rec.tags) == 2
    assert "off wrist" in annotations.description
    assert list(annotations.description).count("filled bvp") == (rec.gaps["stream"] == "bvp").sum() > 0


def test_to_edf_refuses_the_log_the_runs_files_and_an_existing_file(logs, tmp_path):
    rec = tavric.decode_one(logs[4].path, start=START)
    existing = tmp_path / "made.edf"
    existing.write_bytes(b"keep")
    for path, match in ((logs[4].path, "replace the log"), (os.path.join(rec.folder, "bvp.csv"), "own outputs"),
                        (str(existing), "overwrite=True"), (str(tmp_path), "is a folder")):
        with pytest.raises(FileExistsError, match=match):
            rec.to_edf(path)
    assert existing.read_bytes() == b"keep"
    assert os.path.getsize(logs[4].path) > 0 and os.path.getsize(os.path.join(rec.folder, "bvp.csv")) > 100
    rec.to_edf(existing, overwrite=True)
    assert existing.read_bytes()[:8] == b"0       "
