"""Decoded recordings: the decoder's CSV files as pandas frames."""

import json
import os
import shutil
import tempfile
import warnings
import weakref

import numpy as np
import pandas as pd

from . import _core

ACC_COUNTS_PER_G = 64.0

# CSV file -> (attribute, {CSV column: frame column}). Columns the decoder
# adds later come through under their own names.
_FILES = {
    "bvp.csv": ("bvp", {"bvp": "bvp_counts", "red": "red_counts", "green": "green_counts"}),
    "eda.csv": ("eda", {"fast": "fast_raw", "slow": "slow_raw"}),
    "acc.csv": ("acc", {"x": "x_counts", "y": "y_counts", "z": "z_counts"}),
    "temperature.csv": ("temperature", {"raw": "raw"}),
    "battery.csv": ("battery", {"level": "level_fraction"}),
    "tags.csv": ("tags", {}),
    "heart_rate.csv": ("heart_rate", {}),
    "ibi.csv": ("ibi", {}),
    "steps.csv": ("steps", {"cadence_per_min": "cadence_spm"}),
    "met_minutes.csv": ("met", {}),
    "robust_heart_rate.csv": ("robust_heart_rate", {}),
    "robust_ibi.csv": ("robust_ibi", {}),
    "robust_steps.csv": ("robust_steps", {}),
    "hrv.csv": ("robust_hrv", {}),
    "eda_phasic.csv": ("eda_phasic", {}),
    "eda_minutes.csv": ("eda_minutes", {}),
}
_GAP_STREAMS = {"bvp": "bvp", "eda": "eda", "acc": "acc"}


class DecodeError(ValueError):
    """The decoder refused the log. str(error) is its message; .code is
    tavric-decode's exit code for it (1 I/O, 2 not a log, 3 missing run
    header, 4 unknown generation, 5 truncated last record)."""

    def __init__(self, message, code, messages=()):
        super().__init__(message)
        self.code = code
        self.messages = list(messages) or [message]


class DecodeWarning(UserWarning):
    """Something the decoder reported about a log it still decoded."""


def _utc_index(seconds):
    # Six decimals in the CSV: round to whole microseconds so that the index
    # holds exactly the decoder's times.
    us = np.round(np.asarray(seconds, dtype=np.float64) * 1e6).astype("int64")
    return pd.DatetimeIndex(pd.to_datetime(us, unit="us", utc=True), name="time")


def _read(path, renames):
    frame = pd.read_csv(path, float_precision="round_trip")
    index = _utc_index(frame.pop("time").to_numpy())
    frame.index = index
    return frame.rename(columns=renames)


def _seconds(start):
    """Start time as seconds since 1970: a number, an ISO string, a datetime
    or a pandas Timestamp (naive ones are taken as UTC)."""
    if start is None:
        return None
    if isinstance(start, (int, float, np.integer, np.floating)):
        value = float(start)
    else:
        stamp = pd.Timestamp(start)
        if stamp.tzinfo is None:
            stamp = stamp.tz_localize("UTC")
        value = stamp.value / 1e9
    if not np.isfinite(value) or value <= 0:
        raise ValueError(f"start must be after 1970-01-01, got {start!r}")
    return value


class Recording:
    """One run of a wristband, decoded.

    Frames (UTC DatetimeIndex "time"; a missing signal is an empty frame):
      bvp: bvp_counts (filtered optical pulse), red_counts, green_counts, filled
      eda: conductance_uS, fast_raw, slow_raw, on_wrist, filled
      acc: x_counts, y_counts, z_counts, x_g, y_g, z_g (64 counts per g), filled
      temperature: temperature_C, raw;  battery: level_fraction, raw;  tags: word
      heart_rate (hr_bpm, quality), ibi (ibi_s, validity), steps (type,
      cadence_spm), met (met, step_events, temperature_C): the default analytics
      robust_heart_rate (hr_bpm, confidence, status), robust_ibi (ibi_s, flag),
      robust_steps (steps, cadence_spm), robust_hrv: the motion-robust analytics
      eda_phasic (tonic_us, phasic_us, quality), scr (indexed by onset: peak,
      amplitude_us, rise_s, half_recovery_s, flag), eda_minutes (scl_us,
      scr_count, scr_amplitude_sum_us), tag_responses (indexed by tag time:
      onset, peak, amplitude_us; NaN when none): the skin conductance analytics
      on_wrist: stretches on the wrist (start, end, duration_s)
      gaps: stretches filled for lost packets (stream, start, end, samples, packets)
    filled is True for samples the packet handler made up for a lost packet.
    info: device_id, generation, versions, start (s), start_source,
    lost_packets, and the rest of the decoder's summary.json.
    """

    def __init__(self, folder, gaps=(), info=None, keep=None):
        self.folder = folder
        self._keep = keep  # the temporary folder's owner, shared by the runs of one log
        with open(os.path.join(folder, "summary.json")) as f:
            summary = json.load(f)
        self.info = dict(summary)
        if info:
            self.info.update(info)
        self.info.setdefault("start_source", "given")
        self._gaps = [tuple(g) for g in gaps]
        for name, (attr, renames) in _FILES.items():
            path = os.path.join(folder, name)
            frame = _read(path, renames) if os.path.exists(path) else None
            setattr(self, attr, frame)
        for name, attr, key in (("scr.csv", "scr", "onset"), ("tag_responses.csv", "tag_responses", "tag_time")):
            path = os.path.join(folder, name)
            frame = pd.read_csv(path, float_precision="round_trip") if os.path.exists(path) else pd.DataFrame({key: []})
            frame.index = _utc_index(frame.pop(key).to_numpy()).rename(key)
            for column in ("onset", "peak"):
                if column in frame:
                    frame[column] = pd.to_datetime((frame[column] * 1e6).round(), unit="us", utc=True)
            setattr(self, attr, frame)
        for attr in ("robust_heart_rate", "robust_ibi", "robust_steps", "robust_hrv", "eda_phasic", "eda_minutes"):
            if getattr(self, attr) is None:
                setattr(self, attr, pd.DataFrame(index=_utc_index([])))
        if "window_start" in self.robust_hrv:
            self.robust_hrv["window_start"] = _utc_index(self.robust_hrv["window_start"].to_numpy())
        if "on_wrist" in self.eda:
            self.eda["on_wrist"] = self.eda["on_wrist"].astype(bool)
        for axis in "xyz":
            self.acc[f"{axis}_g"] = self.acc[f"{axis}_counts"] / ACC_COUNTS_PER_G
        self._mark_filled()
        self.gaps = self._gap_frame()
        self.on_wrist = self._on_wrist_stretches()

    def _mark_filled(self):
        for stream in ("bvp", "eda", "acc"):
            frame = getattr(self, stream)
            if "filled" in frame:
                frame["filled"] = frame["filled"].astype(bool)
                continue
            mask = np.zeros(len(frame), dtype=bool)
            for s, first, samples, _ in self._gaps:
                if s == stream:
                    mask[first:first + samples] = True
            frame["filled"] = mask

    def _gap_frame(self):
        rows = []
        for stream, first, samples, packets in self._gaps:
            frame = getattr(self, stream)
            if first >= len(frame) or samples <= 0:
                continue
            period = pd.Timedelta(seconds=1.0) / self._rate(stream)
            # A sample is dated at the end of its period.
            begin = frame.index[first] - period
            end = frame.index[min(first + samples, len(frame)) - 1]
            rows.append((stream, begin, end, samples, packets))
        return pd.DataFrame(rows, columns=["stream", "start", "end", "samples", "packets"])

    def _rate(self, stream):
        info_path = os.path.join(self.folder, "INFO")
        key = {"bvp": "BVP_sampleRate", "eda": "GSR_sampleRate", "acc": "ACC_sampleRate"}[stream]
        with open(info_path) as f:
            for line in f:
                k, _, v = line.strip().partition("=")
                if k == key:
                    return float(v)
        raise KeyError(key)

    def _on_wrist_stretches(self):
        if "on_wrist" not in self.eda or self.eda.empty:
            return pd.DataFrame(columns=["start", "end", "duration_s"])
        on = self.eda["on_wrist"].to_numpy()
        times = self.eda.index
        edges = np.flatnonzero(np.diff(np.concatenate([[False], on, [False]]).astype(np.int8)))
        starts, ends = edges[0::2], edges[1::2] - 1
        frame = pd.DataFrame({"start": times[starts], "end": times[ends]})
        frame["duration_s"] = (frame["end"] - frame["start"]).dt.total_seconds()
        return frame

    def __repr__(self):
        i = self.info
        return (f"<Recording {i.get('device_id')} generation {i.get('generation')}, "
                f"{i.get('duration_s', 0):.0f} s from {pd.Timestamp(i['start'], unit='s', tz='UTC')}, "
                f"{sum(i.get('lost_packets', {}).values())} packets lost>")

    def intervals(self):
        """The intervals for HRV as (times s, ibi s, flags): the robust path's
        when it ran, else the default path's (validity 0 clean, any other
        left out)."""
        if len(self.robust_ibi):
            frame = self.robust_ibi
            flags = frame["flag"].to_numpy(np.int32)
        else:
            frame = self.ibi
            flags = np.where(frame["validity"].to_numpy() == 0, 0, 32).astype(np.int32)
        times = frame.index.asi8 / 1e9
        return times, frame["ibi_s"].to_numpy(np.float32), flags

    def hrv(self, window="5min"):
        """HRV over consecutive windows (aligned to the first interval): the
        library's time-domain, LF/HF and Poincare figures, one row per window
        indexed by its end. window: a pandas offset ("5min", "300s") or seconds."""
        seconds = pd.Timedelta(window).total_seconds() if isinstance(window, str) else float(window)
        times, ibi, flags = self.intervals()
        return hrv_frame(times, ibi, flags, seconds)

    def plot(self, path=None):
        """A figure of the recording (matplotlib, no display needed): BVP,
        EDA, acceleration, heart rate of both paths, temperature; stretches
        off the wrist shaded, tags as lines. Saved to path when given."""
        from ._plot import plot_recording
        return plot_recording(self, path)

    def to_edf(self, path):
        """Writes the run as an EDF+ file, as tavric-decode --edf does;
        returns what was written (signals with their ranges and steps)."""
        if not os.path.isdir(self.folder):
            raise FileNotFoundError(f"the decoded files of this recording are gone: {self.folder}")
        return _core.write_edf(self.folder, self._gaps, os.fspath(path))


def hrv_frame(times, ibi, flags, window_seconds):
    if not _core.HAVE_ROBUST:
        raise RuntimeError("this build of tavric has no robust analytics (tavric/robust), which compute HRV")
    r = _core.hrv_windows(np.asarray(times, np.float64), np.asarray(ibi, np.float32),
                          np.asarray(flags, np.int32), float(window_seconds))
    frame = pd.DataFrame({k: v for k, v in r.items() if k not in ("window_start", "window_end")},
                         index=_utc_index(r["window_end"]))
    frame.insert(0, "window_start", _utc_index(r["window_start"]))
    return frame


def _raise_for(result, path, strict):
    code, messages = result["code"], result["messages"]
    if code == 0:
        return
    if not result["runs"] or strict:
        raise DecodeError(messages[-1] if not result["runs"] else "; ".join(messages), code, messages)
    for m in messages:
        warnings.warn(m, DecodeWarning, stacklevel=3)


def decode(path, start=None, *, output=None, sample_rate=64.0, device_id="", strict=True):
    """Decodes a raw packet log (<deviceId>_<runName>.log) with the
    decoder's own code: one Recording, or a list of them when the log holds
    several runs.

    start: when the run began (seconds since 1970, ISO text or datetime; naive
    is UTC). Without it the run is dated, as by tavric-decode, from the file's
    modification time less its length, and a DecodeWarning says so.
    output: a folder to keep the decoder's files in (default: a temporary
    folder that lives as long as the recordings).
    strict: a log the decoder decodes only in part (a truncated last record,
    records before the first run header) raises DecodeError; False decodes
    what it can and warns.
    Raises DecodeError with the decoder's message for a missing, empty,
    truncated or non-log file."""
    path = os.fspath(path)
    seconds = _seconds(start)
    keep = None
    if output is None:
        folder = tempfile.mkdtemp(prefix="tavric-")
        keep = _Folder(folder)
    else:
        folder = os.fspath(output)
        os.makedirs(folder, exist_ok=True)
        if os.listdir(folder):
            raise FileExistsError(f"{folder} is not empty; the library appends to its files")
    result = _core.decode_log(path, folder, seconds, float(sample_rate), device_id)
    _raise_for(result, path, strict)
    if result["start_from_mtime"]:
        warnings.warn(f"{path}: no start given: dated from the file's modification time less the recording's "
                      f"length ({pd.Timestamp(result['start'], unit='s', tz='UTC')}); pass start= for true times",
                      DecodeWarning, stacklevel=2)
    recordings = []
    for run in result["runs"]:
        info = {"device_id": run["device_id"], "generation": run["generation"], "versions": list(run["versions"]),
                "start": run["start"], "lost_packets": run["stats"]["lost_packets"],
                "start_source": "file modification time" if result["start_from_mtime"] else "given",
                "log": path}
        recordings.append(Recording(run["folder"], run["gaps"], info, keep))
    return recordings[0] if len(recordings) == 1 else recordings


def load(folder):
    """A folder tavric-decode wrote, as a Recording (filled samples are
    marked only when the decoder's CSVs carry a filled column)."""
    return Recording(os.fspath(folder))


class _Folder:
    """Removes a temporary folder once no recording uses it."""

    def __init__(self, path):
        self.path = path
        self._finalizer = weakref.finalize(self, shutil.rmtree, path, True)
