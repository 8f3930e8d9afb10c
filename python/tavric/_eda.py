"""Skin conductance analytics on arrays from any device: tonic level, phasic
part, responses (SCRs), per-minute summaries and event-related responses.

    signals, scr = tavric.eda_process(conductance_us, rate=4.0, events=[12.5, 80.0])

signals has one row per input sample (tonic_us, phasic_us, quality: 0 clean,
else the EDA_Q_* bits of tavric/eda/eda_analyzer.h); scr one row per response
(onset_s, peak_s, amplitude_us, rise_s, half_recovery_s, flag: 1 when it
overlaps an artefact), times in seconds from the first sample.
signals.attrs["minutes"] is the per-minute frame (minute_start_s, scl_us,
scr_count, scr_amplitude_sum_us); with events, scr.attrs["events"] has for
each event the first clean response whose onset falls 1-4 s after it (NaN
when none). method="live" runs the causal variant (scr gains reported_s, the
input time at which the response was reported); "offline" (the default) the
whole-array one. tau1/tau2 (s) fix the Bateman model's time constants; when
neither is given the offline variant fits them to the recording's isolated
responses (0.75 / 2 s when too few), the live one uses 0.75 / 2 s.
"""

import numpy as np
import pandas as pd

from . import _core

# Quality bits (tavric/eda/eda_analyzer.h).
QUALITY_BITS = {
    "filled": 1, "off_wrist": 2, "invalid": 4, "range": 8, "step": 16, "bridged": 32,
    "no_decomposition": 64, "settling": 128,
}


def eda_process(conductance_us, rate, events=None, *, flags=None, method="offline", min_amplitude=0.01,
                tau1=None, tau2=None):
    values = np.ascontiguousarray(np.asarray(conductance_us, dtype=np.float32).ravel())
    ev = None if events is None else np.ascontiguousarray(np.asarray(events, dtype=np.float64).ravel())
    fl = None if flags is None else np.ascontiguousarray(np.asarray(flags, dtype=np.uint32).ravel())
    r = _core.eda_process(values, float(rate), fl, ev, method, float(min_amplitude),
                          None if tau1 is None else float(tau1), None if tau2 is None else float(tau2))
    signals = pd.DataFrame({"tonic_us": r["tonic_us"], "phasic_us": r["phasic_us"], "quality": r["quality"]})
    scr_columns = ["onset_s", "peak_s", "amplitude_us", "rise_s", "half_recovery_s", "flag"]
    if method == "live":
        scr_columns.append("reported_s")
    scr = pd.DataFrame({c: r[c] for c in scr_columns})
    signals.attrs["minutes"] = pd.DataFrame({c: r[c] for c in
                                             ["minute_start_s", "scl_us", "scr_count", "scr_amplitude_sum_us"]})
    if ev is not None:
        scr.attrs["events"] = pd.DataFrame({"event_s": r["event_s"], "onset_s": r["event_onset_s"],
                                            "peak_s": r["event_peak_s"], "amplitude_us": r["event_amplitude_us"]})
    return signals, scr
