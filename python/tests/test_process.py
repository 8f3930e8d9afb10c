"""tavric.process: arrays from any wrist device through the robust analytics."""

import os

import numpy as np
import pytest

import tavric
from conftest import START, Log

pytestmark = pytest.mark.skipif(not tavric.HAVE_ROBUST, reason="built without tavric/robust")


def pulse(seconds, bpm, rate=64.0):
    """A PPG-like wave in counts: a large DC level that dips at each systole."""
    t = np.arange(int(seconds * rate)) / rate
    phase = (t * bpm / 60.0) % 1.0
    return (30000.0 - 400.0 * np.exp(-((phase - 0.2) / 0.08) ** 2) + 5 * np.sin(2 * np.pi * 0.25 * t)).astype(np.float32)


REFUSED = [  # (what, kwargs for process, message fragment)
    ("ppg 2-D", dict(ppg=np.zeros((640, 2))), "ppg must be a non-empty 1-D"),
    ("ppg empty", dict(ppg=np.zeros(0)), "ppg must be a non-empty 1-D"),
    ("acc 1-D", dict(acc=np.zeros(320)), "acc must have shape (n, 3)"),
    ("acc (n, 2)", dict(acc=np.zeros((320, 2))), "acc must have shape (n, 3)"),
    ("ppg rate too low", dict(ppg_rate=8), "ppg_rate must be a number from 16"),
    ("acc rate not a number", dict(acc_rate="32"), "acc_rate must be a number"),
    ("acc rate NaN", dict(acc_rate=float("nan")), "acc_rate must be a number"),
    ("rates swapped", dict(ppg_rate=32, acc_rate=64), "one of the rates is wrong"),
    ("acc in counts", dict(acc=np.full((320, 3), 64.0)), "looks like raw counts"),
    ("times of the wrong length", dict(ppg_time=np.arange(10.0), acc_time=START + np.arange(320) / 32),
     "ppg_time must be 1-D"),
    ("times not increasing", dict(ppg_time=START + np.arange(640) / 64, acc_time=np.zeros(320)),
     "acc_time must increase"),
    ("on_wrist of the wrong length", dict(on_wrist=np.ones(5)), "on_wrist must have one entry"),
    # One stream dated and the other from 0 would run motion cancellation without motion.
    ("ppg_time without acc_time", dict(ppg_time=START + np.arange(640) / 64), "ppg_time is given but acc_time"),
    ("acc_time without ppg_time", dict(acc_time=START + np.arange(320) / 32), "acc_time is given but ppg_time"),
    ("times on two clocks", dict(ppg_time=START + np.arange(640) / 64, acc_time=1.0 + np.arange(320) / 32),
     "do not overlap"),
]


@pytest.mark.parametrize("what,kwargs,message", REFUSED, ids=[c[0] for c in REFUSED])
def test_wrong_shapes_and_rates_are_refused(what, kwargs, message):
    args = dict(ppg=np.zeros(640), acc=np.zeros((320, 3)), ppg_rate=64, acc_rate=32)
    args.update(kwargs)
    with pytest.raises(ValueError, match=message.replace("(", r"\(").replace(")", r"\)")):
        tavric.process(**args)


RATE_EDGES = [  # (ppg_rate, acc_rate, refused rate or None); the ranges are the parts' own
    (16, 32, None), (1000, 32, None), (64, 8, None), (64, 256, None), (16, 8, None), (1000, 256, None),
    (15.99, 32, "ppg_rate"), (1000.01, 32, "ppg_rate"), (1024, 32, "ppg_rate"),
    (64, 7.99, "acc_rate"), (64, 4, "acc_rate"), (64, 256.01, "acc_rate"),
]


@pytest.mark.parametrize("ppg_rate,acc_rate,refused", RATE_EDGES)
def test_the_accepted_rates_are_the_libraries_to_their_edges(ppg_rate, acc_rate, refused):
    assert (tavric.PPG_RATES, tavric.ACC_RATES) == ((16.0, 1000.0), (8.0, 256.0))
    seconds = 10
    ppg = pulse(seconds, 70, ppg_rate)
    acc = np.tile([0.0, 0.0, 1.0], (int(seconds * acc_rate), 1))
    if refused is None:
        a = tavric.process(ppg, acc, ppg_rate, acc_rate, start=START)
        assert isinstance(a, tavric.Analysis)
    else:
        lo, hi = tavric.PPG_RATES if refused == "ppg_rate" else tavric.ACC_RATES
        with pytest.raises(ValueError, match=f"{refused} must be a number from {lo:g} to {hi:g} Hz"):
            tavric.process(ppg, acc, ppg_rate, acc_rate, start=START)


# 140 bpm at rest once made the beat detector report every other beat as a
# clean interval while the tracker read the rate right.
@pytest.mark.parametrize("bpm,rate", [(72, 64.0), (100, 64.0), (60, 128.0), (140, 64.0)])
def test_a_steady_pulse_at_rest(bpm, rate):
    a = tavric.process(pulse(120, bpm, rate), np.tile([0.0, 0.0, 1.0], (120 * 32, 1)), rate, 32, start=START)
    hr = a.heart_rate["hr_bpm"].dropna()
    assert len(hr) > 30 and abs(hr.median() - bpm) < 2, hr.describe()
    clean = a.ibi[a.ibi["flag"] == 0]["ibi_s"]
    # Nearly every beat after the first seconds, each at the true interval.
    assert len(clean) > 0.8 * 120 * bpm / 60 and abs(clean.median() - 60 / bpm) < 0.02, clean.describe()
    assert str(a.heart_rate.index.tz) == "UTC" and a.heart_rate.index[0].timestamp() > START


def test_the_same_estimates_as_the_packet_path(scratch):
    """A generation-4 walk with losses, worn throughout: the decoder's robust
    CSVs (packet order) against process on the decoded arrays (time order)."""
    folder = os.path.join(scratch, "process_walk")
    os.makedirs(folder)
    log = Log(folder, 4, 120, 0.01, scenario="walk", off_wrist=False)
    rec = tavric.decode_one(log.path, start=START)
    assert len(rec.robust_heart_rate) > 0
    a = tavric.process(rec.bvp["green_counts"].to_numpy(), rec.acc[["x_g", "y_g", "z_g"]].to_numpy(), 64, 32,
                       ppg_time=rec.bvp.index.asi8 / 1e9, acc_time=rec.acc.index.asi8 / 1e9,
                       ppg_filled=rec.bvp["filled"], acc_filled=rec.acc["filled"])
    for mine, theirs, columns in ((a.heart_rate, rec.robust_heart_rate, ["hr_bpm", "confidence", "status"]),
                                  (a.steps, rec.robust_steps, ["steps", "cadence_spm"])):
        assert len(mine) == len(theirs)
        np.testing.assert_array_equal(mine.index, theirs.index)
        for c in columns:
            np.testing.assert_allclose(mine[c].to_numpy(float), theirs[c].to_numpy(float), atol=1e-3, err_msg=c)
    # The HRV windows come with the columns hrv.csv has, which summary.json totals.
    assert list(a.hrv.columns) == list(rec.robust_hrv.columns)
    # Intervals: the packet path interleaves the streams a packet at a time,
    # process a sample at a time, which can move the expected rate's update
    # past a beat; nearly every interval must still be the same one.
    tx, ty = a.ibi.index.asi8 / 1e9, rec.robust_ibi.index.asi8 / 1e9
    j = np.clip(np.searchsorted(ty, tx), 1, len(ty) - 1)
    j = np.where(np.abs(ty[j - 1] - tx) < np.abs(ty[j] - tx), j - 1, j)
    same = (np.abs(ty[j] - tx) < 1e-5) & (np.abs(rec.robust_ibi["ibi_s"].to_numpy()[j] - a.ibi["ibi_s"].to_numpy()) < 1e-5)
    print(f"[measured] process vs packet path: {same.sum()} of {len(ty)} intervals identical ({len(tx)} from process)")
    assert same.sum() >= 0.97 * len(ty)
    # Breathing and optical quality windows: the same grid, and (beats being
    # nearly all the same) nearly always the same reason and class.
    for mine, theirs, key in ((a.respiration, rec.respiration, "reason"), (a.ppg_quality, rec.ppg_quality, "class")):
        assert len(mine) > 10
        np.testing.assert_array_equal(mine.index, theirs.index)
        agree = np.mean(mine[key].to_numpy() == theirs[key].to_numpy())
        assert agree >= 0.9, (key, agree)


TROIKA = "/work/shared/data/troika"


def test_a_troika_recording_gives_the_packet_paths_estimates(scratch):
    """TROIKA recording 01 encoded as a generation-4 wristband sends it
    (tools/evaluate), decoded, then its decoded arrays through process."""
    encoder = os.environ.get("TAVRIC_ENCODE")
    if not encoder or not os.path.exists(os.path.join(TROIKA, "DATA_01_TYPE01.mat")):
        pytest.skip("needs TAVRIC_ENCODE and the TROIKA development set")
    import sys
    sys.path.insert(0, os.path.join(os.path.dirname(__file__), "..", "..", "tools", "evaluate"))
    import evaluate_hr as ev
    sig, _ = ev.load(os.path.join(TROIKA, "DATA_01_TYPE01.mat"), os.path.join(TROIKA, "REF_01_TYPE01.mat"))
    green, red, acc, _ = ev.wristband_arrays(sig)
    folder = os.path.join(scratch, "troika01")
    os.makedirs(folder)
    arrays, packets, log = (os.path.join(folder, n) for n in ("rec.arrays", "rec.packets", "7C2A04_troika.log"))
    ev.write_arrays(arrays, green, red, acc)
    ev.run([encoder, arrays, "--packets", packets, "--seed", 1, "--start-time", "%.6f" % START])
    ev.write_log(packets, log)
    rec = tavric.decode_one(log, start=START)
    a = tavric.process(rec.bvp["green_counts"].to_numpy(), rec.acc[["x_g", "y_g", "z_g"]].to_numpy(), 64, 32,
                       ppg_time=rec.bvp.index.asi8 / 1e9, acc_time=rec.acc.index.asi8 / 1e9,
                       ppg_filled=rec.bvp["filled"], acc_filled=rec.acc["filled"])
    mine, theirs = a.heart_rate, rec.robust_heart_rate
    assert len(mine) == len(theirs) > 100
    np.testing.assert_array_equal(mine.index, theirs.index)
    both = np.isfinite(mine["hr_bpm"].to_numpy()) & np.isfinite(theirs["hr_bpm"].to_numpy())
    assert both.sum() > 0.8 * len(mine)
    difference = np.abs(mine["hr_bpm"].to_numpy()[both] - theirs["hr_bpm"].to_numpy()[both])
    print(f"[measured] TROIKA 01: process vs packet path, largest heart-rate difference {difference.max():.2e} bpm "
          f"over {both.sum()} estimates")
    assert difference.max() < 1e-3
    np.testing.assert_array_equal(mine["status"].to_numpy(), theirs["status"].to_numpy())
