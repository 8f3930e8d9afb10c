"""The motion-robust analytics on arrays from any wrist device."""

from __future__ import annotations

from typing import Any, Optional

import numpy as np
import pandas as pd

from . import _core
from ._recording import _seconds, _utc_index

# The robust analytics' rate limits (Hz), the library's own: those every
# part they feed takes (tavric/robust/robust_analytics.h).
PPG_RATES = tuple(getattr(_core, "PPG_RATES", (float("nan"), float("nan"))))
ACC_RATES = tuple(getattr(_core, "ACC_RATES", (float("nan"), float("nan"))))
# Acceleration in g from a wrist stays within a few g; counts would not.
MAX_G = 16.0
# How far the two streams' lengths may disagree (s) before a rate is taken to be wrong.
LENGTH_SLACK_S = 2.0


class Analysis:
    """What tavric.process returns: heart_rate (hr_bpm, confidence, status),
    ibi (ibi_s, flag), steps (steps, cadence_spm), hrv (one row per window),
    each with a UTC DatetimeIndex. flag 0 marks a clean normal-to-normal
    interval; the bits are tavric/robust/beat_detector.h's ROBUST_IBI_*.
    respiration (rate_brpm, quality, reason, and each signal's own rate:
    baseline_brpm, amplitude_brpm, interval_brpm; dated at the end of the
    32-s window) and ppg_quality (sqi, class good/fair/unusable, and the
    correlation and skewness behind it, mended_beats: beats the judgement
    added for missed ones or left out as extra; the end of the 8-s window)."""

    def __init__(self, r):
        self.heart_rate = pd.DataFrame({"hr_bpm": r["hr_bpm"], "confidence": r["confidence"],
                                        "status": r["status"]}, index=_utc_index(r["hr_time"]))
        self.ibi = pd.DataFrame({"ibi_s": r["ibi_s"], "flag": r["flag"]}, index=_utc_index(r["ibi_time"]))
        self.steps = pd.DataFrame({"steps": r["steps"], "cadence_spm": r["cadence_spm"]},
                                  index=_utc_index(r["steps_time"]))
        h = r["hrv"]
        self.hrv = pd.DataFrame({k: v for k, v in h.items() if k not in ("window_start", "window_end")},
                                index=_utc_index(h["window_end"]))
        self.hrv.insert(0, "window_start", _utc_index(h["window_start"]))
        self.respiration = _frame(r["respiration"])
        self.ppg_quality = _frame(r["ppg_quality"])

    def __repr__(self):
        return (f"<Analysis: {len(self.heart_rate)} heart-rate estimates, {len(self.ibi)} intervals, "
                f"{len(self.hrv)} HRV windows>")


def _frame(columns):
    c = dict(columns)
    return pd.DataFrame({k: v for k, v in c.items() if k != "time"}, index=_utc_index(c["time"]))


def _times(n, rate, start, given, name):
    if given is None:
        return start + (np.arange(n, dtype=np.float64) + 1.0) / rate
    t = np.ascontiguousarray(given, dtype=np.float64)
    if t.shape != (n,):
        raise ValueError(f"{name} must be 1-D with one time per sample ({n}), got shape {t.shape}")
    if n > 1 and not np.all(np.diff(t) > 0):
        raise ValueError(f"{name} must increase")
    return t


def _mask(value, n, name):
    if value is None:
        return np.zeros(n, dtype=np.int8)
    m = np.asarray(value)
    if m.shape != (n,):
        raise ValueError(f"{name} must have one entry per sample ({n}), got shape {m.shape}")
    return m.astype(bool).astype(np.int8)


def process(ppg: Any, acc: Any, ppg_rate: float, acc_rate: float, *, start: Any = 0.0,
            ppg_time: Optional[Any] = None, acc_time: Optional[Any] = None, ppg_filled: Optional[Any] = None,
            acc_filled: Optional[Any] = None, on_wrist: Optional[Any] = None) -> Analysis:
    """Run the motion-robust analytics on a wrist device's recording.

    Heart-rate tracking with motion cancellation, beat detection with
    artefact correction, HRV and cadence, as the library runs them live.

    Parameters
    ----------
    ppg : array_like, shape (n,)
        Optical pulse signal (any DC level; it falls with each systole, as a
        green PPG in counts does). NaN samples count as missing.
    acc : array_like, shape (m, 3)
        Acceleration in g (x, y, z).
    ppg_rate, acc_rate : float
        Their rates in Hz, within `tavric.PPG_RATES` (16..1000) and
        `tavric.ACC_RATES` (8..256), the ranges every part of the analytics
        takes.
    start : float, str or datetime
        Time of the first samples (s since 1970, ISO text or datetime);
        sample k is dated start + (k + 1) / rate.
    ppg_time, acc_time : array_like, optional
        The samples' own times (s since 1970, increasing), both or neither:
        one stream dated and the other from `start` would not line up.
    ppg_filled, acc_filled : array_like of bool, optional
        True for samples made up for losses.
    on_wrist : array_like of bool, optional
        Per PPG sample (default: on the wrist throughout).

    Returns
    -------
    Analysis
        Frames heart_rate, ibi, steps and hrv.

    Raises
    ------
    ValueError
        Naming the argument: shapes, a rate outside its range (and the
        range), acceleration that looks like counts, times that do not
        increase, one time array without the other.

    Examples
    --------
    >>> import numpy as np
    >>> t = np.arange(64 * 60) / 64
    >>> ppg = 30000 - 400 * np.exp(-(((t * 72 / 60) % 1 - 0.2) / 0.08) ** 2)
    >>> a = tavric.process(ppg, np.tile([0, 0, 1.0], (32 * 60, 1)), 64, 32, start=1700000000)
    >>> 70 < a.heart_rate["hr_bpm"].dropna().median() < 74
    True
    """
    if not _core.HAVE_ROBUST:
        raise RuntimeError("this build of tavric has no robust analytics (tavric/robust)")
    ppg = np.ascontiguousarray(ppg, dtype=np.float32)
    acc = np.ascontiguousarray(acc, dtype=np.float32)
    if ppg.ndim != 1 or ppg.size == 0:
        raise ValueError(f"ppg must be a non-empty 1-D array, got shape {ppg.shape}")
    if acc.ndim != 2 or acc.shape[1] != 3:
        raise ValueError(f"acc must have shape (n, 3) (x, y, z in g), got shape {acc.shape}")
    for name, rate, (lo, hi) in (("ppg_rate", ppg_rate, PPG_RATES), ("acc_rate", acc_rate, ACC_RATES)):
        if not isinstance(rate, (int, float, np.integer, np.floating)) or not lo <= float(rate) <= hi:
            raise ValueError(f"{name} must be a number from {lo:g} to {hi:g} Hz (the robust analytics' range), "
                             f"got {rate!r}")
    ppg_rate, acc_rate = float(ppg_rate), float(acc_rate)
    finite = acc[np.isfinite(acc)]
    if finite.size and np.abs(finite).max() > MAX_G:
        raise ValueError(f"acc must be in g: it reaches {np.abs(finite).max():g}, which looks like raw counts "
                         "(divide by the device's counts per g, 64 for the tavric wristband)")
    if (ppg_time is None) != (acc_time is None):
        given, missing = ("ppg_time", "acc_time") if acc_time is None else ("acc_time", "ppg_time")
        raise ValueError(f"{given} is given but {missing} is not: pass both (the two streams on one clock) or "
                         "neither (both dated from start at their rates)")
    t0 = _seconds(start) if start else 0.0
    pt = _times(len(ppg), ppg_rate, t0, ppg_time, "ppg_time")
    at = _times(len(acc), acc_rate, t0, acc_time, "acc_time")
    if len(acc) and (pt[-1] < at[0] or at[-1] < pt[0]):
        raise ValueError(f"ppg_time ({pt[0]:.3f}..{pt[-1]:.3f} s) and acc_time ({at[0]:.3f}..{at[-1]:.3f} s) do not "
                         "overlap: the two streams must be on one clock")
    if ppg_time is None and acc_time is None and len(acc):
        ppg_s, acc_s = len(ppg) / ppg_rate, len(acc) / acc_rate
        if abs(ppg_s - acc_s) > max(LENGTH_SLACK_S, 0.05 * max(ppg_s, acc_s)):
            raise ValueError(f"ppg lasts {ppg_s:.1f} s at {ppg_rate:g} Hz but acc {acc_s:.1f} s at "
                             f"{acc_rate:g} Hz: one of the rates is wrong (or pass ppg_time and acc_time)")
    wrist = _mask(on_wrist, len(ppg), "on_wrist") if on_wrist is not None else np.zeros(0, np.int8)
    r = _core.process(ppg, pt, _mask(ppg_filled, len(ppg), "ppg_filled"), acc, at,
                      _mask(acc_filled, len(acc), "acc_filled"), wrist, ppg_rate, acc_rate, 300.0)
    return Analysis(r)
