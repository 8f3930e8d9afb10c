"""tavric.eda_process: skin conductance arrays from any device, and the
simulated benchmark's figures held as regression bounds."""

import os
import sys

import numpy as np
import pytest

import tavric

HERE = os.path.dirname(os.path.abspath(__file__))
sys.path.insert(0, os.path.join(HERE, "..", "..", "tools", "evaluate"))
import evaluate_eda  # noqa: E402


@pytest.mark.parametrize("method", ["offline", "live"])
def test_frames_per_sample_and_per_response(method):
    sim = evaluate_eda.simulate(5, 4.0, duration=180.0)
    events = sim["onsets"][:3] - 2.0
    signals, scr = tavric.eda_process(sim["values"], 4.0, events=events, method=method)
    assert list(signals.columns) == ["tonic_us", "phasic_us", "quality"]
    assert len(signals) == sim["values"].size
    assert {"onset_s", "peak_s", "amplitude_us", "rise_s", "half_recovery_s", "flag"} <= set(scr.columns)
    assert (scr["peak_s"] >= scr["onset_s"]).all() and (scr["amplitude_us"] >= 0.01).all()
    assert scr["onset_s"].is_monotonic_increasing
    ev = scr.attrs["events"]
    assert len(ev) == len(events)
    matched = ev.dropna()
    assert ((matched["onset_s"] - matched["event_s"]).between(1.0, 4.0)).all()
    minutes = signals.attrs["minutes"]
    assert list(minutes["minute_start_s"]) == [0.0, 60.0, 120.0]


def test_model_used_is_reported():
    sim = evaluate_eda.simulate(2, 16.0, duration=300.0)
    flat = np.full(2000, 5.0)
    cases = [  # values, method, kwargs, source
        (sim["values"], "offline", {}, "fitted"),
        (sim["values"], "offline", dict(tau1=0.6, tau2=2.5), "given"),
        (flat, "offline", {}, "default"),
        (sim["values"], "live", {}, "default"),
    ]
    for values, method, kwargs, source in cases:
        model = tavric.eda_process(values, 16.0, method=method, **kwargs)[0].attrs["model"]
        assert model["time_constants"] == source, (method, kwargs, model)
        if source == "fitted":
            assert 0.3 <= model["tau1_s"] <= 1.6 and 1.0 <= model["tau2_s"] <= 8.0, model
            assert model["time_constants_responses"] >= 3, model
        else:
            expected = (kwargs.get("tau1", 0.75), kwargs.get("tau2", 2.0))
            assert (model["tau1_s"], model["tau2_s"]) == pytest.approx(expected), model
            assert model["time_constants_responses"] == 0, model


@pytest.mark.parametrize("what, kwargs, message", [
    ("rate too low", dict(rate=0.5), "rate"),
    ("rate too high", dict(rate=2000.0), "rate"),
    ("flags of the wrong length", dict(rate=4.0, flags=np.zeros(3)), "flags"),
    ("unknown method", dict(rate=4.0, method="magic"), "method"),
])
def test_refused(what, kwargs, message):
    with pytest.raises(ValueError, match=message):
        tavric.eda_process(np.full(100, 5.0), **kwargs)


# Measured on seeds 1-3 (tools/evaluate/evaluate_eda.py --seeds 3): offline
# F1 0.95 / 0.91 (4 / 16 Hz), live 0.85 / 0.88; amplitudes within 25 %
# 0.96 / 0.87 offline, 0.89 / 0.87 live; artefacts read as responses 0
# offline, 0.03 live; tonic RMSE 0.03-0.04 offline, 0.12 live. The bounds leave a margin
# for rounding across machines, not for a worse method.
BOUNDS = {  # (rate, method): (f1, amplitudes within 25 %, artefacts as responses, tonic RMSE)
    (4.0, "offline"): (0.90, 0.90, 0.03, 0.08),
    (16.0, "offline"): (0.87, 0.80, 0.03, 0.08),
    (4.0, "live"): (0.80, 0.84, 0.08, 0.16),
    (16.0, "live"): (0.84, 0.82, 0.08, 0.16),
}


def test_benchmark_regression_bounds():
    for row in evaluate_eda.run(range(1, 4)):
        f1, amp, art, rmse = BOUNDS[(row["rate"], row["method"])]
        where = f"{row['method']} at {row['rate']} Hz: {row}"
        assert row["f1"] >= f1, where
        assert row["amp_within_25"] >= amp, where
        assert row["artefacts_as_response"] <= art, where
        assert row["tonic_rmse"] <= rmse, where
        if row["method"] == "live":
            assert row["latency_max_s"] <= 15.0, where


def test_recording_frames_match_the_decoder_files(logs):
    import pandas as pd
    for generation, log in logs.items():
        rec = tavric.load(log.decoded)
        scr = pd.read_csv(os.path.join(log.decoded, "scr.csv"))
        assert len(rec.scr) == len(scr), generation
        assert len(rec.eda_phasic) == len(rec.eda), generation
        assert list(rec.eda_phasic.columns) == ["tonic_us", "phasic_us", "quality"]
        tags = pd.read_csv(os.path.join(log.decoded, "tag_responses.csv"))
        assert len(rec.tag_responses) == len(tags) == len(rec.tags), generation
        assert (rec.scr["peak"] >= rec.scr.index).all()
        assert rec.info["eda"]["responses"] == len(scr)
        assert rec.info["eda"]["time_constants"] in ("fitted", "default"), generation
