"""Decoded recordings: the decoder's CSV files as pandas frames."""

from __future__ import annotations

import json
import os
import shutil
import tempfile
import warnings
import weakref
from typing import Any, Optional, Union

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
    "respiration.csv": ("respiration", {}),
    "ppg_quality.csv": ("ppg_quality", {}),
}
_GAP_STREAMS = {"bvp": "bvp", "eda": "eda", "acc": "acc"}


class DecodeError(ValueError):
    """The decoder refused the log, or (strict) decoded it only in part.

    str(error) is its message; .code is tavric-decode's exit code for it (1
    I/O, 2 not a log, 3 missing run header, 4 unknown generation, 5
    truncated); .messages every message; .recordings what was decoded all
    the same (empty when nothing was)."""

    def __init__(self, message, code, messages=(), recordings=()):
        super().__init__(message)
        self.code = code
        self.messages = list(messages) or [message]
        self.recordings = list(recordings)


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
      respiration (rate_brpm, quality, reason), ppg_quality (sqi, class): the
      robust path's breathing rate and optical quality windows
      eda_phasic (tonic_us, phasic_us, quality), scr (indexed by onset: peak,
      amplitude_us, rise_s, half_recovery_s, flag), eda_minutes (scl_us,
      scr_count, scr_amplitude_sum_us), tag_responses (indexed by tag time:
      onset, peak, amplitude_us; NaN when none): the skin conductance analytics
      on_wrist: stretches on the wrist (start, end, duration_s)
      gaps: stretches filled for lost packets (stream, start, end, samples, packets;
        packets is 0 only for a folder of a decoder without gaps.csv, read with load)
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
        for attr in ("robust_heart_rate", "robust_ibi", "robust_steps", "robust_hrv", "eda_phasic", "eda_minutes",
                     "respiration", "ppg_quality"):
            if getattr(self, attr) is None:
                setattr(self, attr, pd.DataFrame(index=_utc_index([])))
        if "window_start" in self.robust_hrv:
            self.robust_hrv["window_start"] = _utc_index(self.robust_hrv["window_start"].to_numpy())
        if "on_wrist" in self.eda:
            self.eda["on_wrist"] = self.eda["on_wrist"].astype(bool)
        for axis in "xyz":
            self.acc[f"{axis}_g"] = self.acc[f"{axis}_counts"] / ACC_COUNTS_PER_G
        self._mark_filled()
        if not self._gaps:
            self._gaps = self._gaps_from_file() if os.path.exists(os.path.join(folder, "gaps.csv")) else \
                self._gaps_from_filled()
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

    def _gaps_from_file(self):
        # The decoder's own list, with the packets each gap stood for.
        g = pd.read_csv(os.path.join(self.folder, "gaps.csv"))
        return [(str(s), int(a), int(n), int(p)) for s, a, n, p in
                zip(g["stream"], g["first_row"], g["samples"], g["packets"])]

    def _gaps_from_filled(self):
        # A folder of a decoder without gaps.csv: the stretches of filled samples,
        # without the number of packets they stood for (0: not known).
        gaps = []
        for stream in ("bvp", "eda", "acc"):
            filled = getattr(self, stream)["filled"].to_numpy(bool)
            edges = np.flatnonzero(np.diff(np.concatenate([[False], filled, [False]]).astype(np.int8)))
            gaps += [(stream, int(a), int(b - a), 0) for a, b in zip(edges[0::2], edges[1::2])]
        return gaps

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
        rows.sort(key=lambda r: (r[1], r[0]))  # in time order, whichever stream
        return pd.DataFrame(rows, columns=["stream", "start", "end", "samples", "packets"])

    def _rate(self, stream):
        return self._rate_of({"bvp": "BVP_sampleRate", "eda": "GSR_sampleRate", "acc": "ACC_sampleRate"}[stream])

    def _rate_of(self, key):
        info_path = os.path.join(self.folder, "INFO")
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

    def intervals(self) -> tuple[np.ndarray, np.ndarray, np.ndarray]:
        """The inter-beat intervals HRV is computed from.

        Returns
        -------
        times : numpy.ndarray of float64
            Seconds since 1970 of each interval's closing beat.
        ibi : numpy.ndarray of float32
            The intervals in seconds.
        flags : numpy.ndarray of int32
            0 for a clean normal-to-normal interval. The robust path's when it
            ran, else the default path's (validity 0 clean, any other 32).

        Examples
        --------
        >>> times, ibi, flags = tavric.decode_one(log, start=1700000000.25).intervals()
        >>> len(times) == len(ibi) == len(flags) > 0
        True
        """
        if len(self.robust_ibi):
            frame = self.robust_ibi
            flags = frame["flag"].to_numpy(np.int32)
        else:
            frame = self.ibi
            flags = np.where(frame["validity"].to_numpy() == 0, 0, 32).astype(np.int32)
        times = frame.index.asi8 / 1e9
        return times, frame["ibi_s"].to_numpy(np.float32), flags

    def hrv(self, window: Union[str, float] = "5min") -> pd.DataFrame:
        """HRV over consecutive windows, aligned to the first interval.

        Parameters
        ----------
        window : str or float
            A pandas offset ("5min", "300s") or seconds, 30 s to 60 min.

        Returns
        -------
        pandas.DataFrame
            The library's time-domain, LF/HF and Poincare figures, one row per
            window indexed by its end.

        Examples
        --------
        >>> frame = tavric.decode_one(log, start=1700000000.25).hrv(window=30)
        >>> "rmssd_ms" in frame and len(frame) >= 1
        True
        """
        seconds = pd.Timedelta(window).total_seconds() if isinstance(window, str) else float(window)
        times, ibi, flags = self.intervals()
        return hrv_frame(times, ibi, flags, seconds)

    def plot(self, path: Optional[Union[str, os.PathLike]] = None) -> "matplotlib.figure.Figure":  # noqa: F821
        """A one-page figure of the whole recording (matplotlib, no display needed).

        Parameters
        ----------
        path : str or path-like, optional
            Where to save it (any format matplotlib writes).

        Returns
        -------
        matplotlib.figure.Figure
            BVP, EDA, acceleration, heart rate of both paths, temperature;
            stretches off the wrist shaded, filled gaps red, tags as lines.

        Examples
        --------
        >>> fig = tavric.decode_one(log, start=1700000000.25).plot()
        >>> len(fig.axes)
        5
        """
        from ._plot import plot_recording
        return plot_recording(self, path)

    def to_edf(self, path: Union[str, os.PathLike], overwrite: bool = False) -> dict:
        """Write the run as an EDF+ file, as tavric-decode --edf does.

        Parameters
        ----------
        path : str or path-like
            The file to write.
        overwrite : bool
            Replace an existing file.

        Returns
        -------
        dict
            What was written: start, record duration, signals with their
            ranges and steps, annotations (and those that did not fit).

        Raises
        ------
        FileExistsError
            For the decoded log, any of the run's own files, a folder, and an
            existing file unless `overwrite`.

        Examples
        --------
        >>> import os, tempfile
        >>> rec = tavric.decode_one(log, start=1700000000.25)
        >>> written = rec.to_edf(os.path.join(tempfile.mkdtemp(), "run.edf"))
        >>> [s["label"] for s in written["signals"]][:2]
        ['BVP', 'EDA']
        """
        if not os.path.isdir(self.folder):
            raise FileNotFoundError(f"the decoded files of this recording are gone: {self.folder}")
        path = os.fspath(path)
        problem = _core.edf_path_problem(path, self.info.get("log", ""), self.folder, bool(overwrite))
        if problem:
            raise FileExistsError(problem.replace("pass --force", "pass overwrite=True"))
        return _core.write_edf(self.folder, self._gaps, path)

    def to_mne(self) -> dict:
        """The recording as MNE-Python Raw objects, one per sampling rate.

        No signal is resampled, so nothing rings at a gap or an edge.

        Returns
        -------
        dict of float to mne.io.RawArray
            Keyed by rate (Hz). Channels: BVP (bio, counts), EDA (bio,
            siemens), ACC X/Y/Z (misc, g), TEMP (misc, degrees Celsius),
            BATTERY (misc, fraction 0..1), and as stim channels the filled
            marks and the on-wrist state. Annotations in every Raw: tags,
            stretches off the wrist, filled stretches. The measurement date is
            the run's start; sample k is at start + k / rate, as in the EDF.

        Examples
        --------
        >>> raws = tavric.decode_one(log, start=1700000000.25).to_mne()
        >>> sorted(raws)[-1], raws[64.0].get_channel_types()
        (64.0, ['bio', 'stim'])
        """
        from ._mne import to_mne
        return to_mne(self)


def hrv_frame(times, ibi, flags, window_seconds):
    if not _core.HAVE_ROBUST:
        raise RuntimeError("this build of tavric has no robust analytics (tavric/robust), which compute HRV")
    r = _core.hrv_windows(np.asarray(times, np.float64), np.asarray(ibi, np.float32),
                          np.asarray(flags, np.int32), float(window_seconds))
    frame = pd.DataFrame({k: v for k, v in r.items() if k not in ("window_start", "window_end")},
                         index=_utc_index(r["window_end"]))
    frame.insert(0, "window_start", _utc_index(r["window_start"]))
    return frame


def _raise_for(result, strict, recordings):
    code, messages = result["code"], result["messages"]
    if code != 0 and (not recordings or strict):
        problems = messages or [f"exit code {code}"]
        if not recordings:
            raise DecodeError(problems[-1], code, problems)
        # The runs were decoded all the same: say where they are.
        raise DecodeError("; ".join(problems) + f" ({len(recordings)} recordings decoded all the same are in "
                          "error.recordings; strict=False returns them with warnings)", code, problems, recordings)
    for m in messages + result["notes"]:
        warnings.warn(m, DecodeWarning, stacklevel=4)


# A time: seconds since 1970, ISO text, a datetime or a pandas Timestamp (naive is UTC).
Start = Optional[Union[float, str, "datetime.datetime", pd.Timestamp]]


def decode(path: Union[str, os.PathLike], start: Start = None, *, output: Optional[Union[str, os.PathLike]] = None,
           sample_rate: float = 64.0, device_id: str = "", strict: bool = True,
           max_runs: int = _core.DEFAULT_MAX_RUNS, robust: bool = True) -> list[Recording]:
    """Decode a raw packet log with tavric-decode's own pipeline.

    The same runs, folders, files, messages and exit codes as the command
    line: a run header without packets (in a log of several) makes no
    recording, and at most `max_runs` runs are decoded.

    Parameters
    ----------
    path : str or path-like
        The raw packet log (``<deviceId>_<runName>.log``), a regular file.
    start : float, str, datetime or pandas.Timestamp, optional
        When the first run began (seconds since 1970, ISO text or datetime;
        naive is UTC). Without it the run is dated, as by tavric-decode, from
        the file's modification time less its length, and a DecodeWarning
        says so.
    output : str or path-like, optional
        An empty folder to keep the decoder's files in (default: a temporary
        folder that lives as long as the recordings).
    sample_rate : float
        The host's sample rate, as given to setSampleRate (64).
    device_id : str
        The full device ID (default: from the file name or the run header).
    strict : bool
        A log decoded only in part (a truncated last record, records before
        the first run header, more runs than `max_runs`, a log cut short
        while decoded) raises DecodeError; False decodes what it can and
        warns with the decoder's messages.
    max_runs : int
        Decode at most this many runs with packets (``--max-runs``).
    robust : bool
        False decodes only the default analytics (``--no-robust``).

    Returns
    -------
    list of Recording
        One per run with packets, in the log's order; empty when every run
        header has no packets. Use `decode_one` for a log of one run.

    Raises
    ------
    DecodeError
        With the decoder's message and exit code (``.code``) for a missing,
        empty, truncated or non-log file, or one that is not a regular file.

    Notes
    -----
    The decode runs without the interpreter's lock. The library's message
    handler and the default beat detector's integrator are process-wide, so
    decodes on several threads run one after another (each gives what it
    gives alone); a thread pool gains nothing, a process pool does.

    Examples
    --------
    >>> runs = tavric.decode(log, start="2023-11-14T22:13:20.25Z")
    >>> [(r.info["generation"], r.info["run"]) for r in runs]
    [(4, 1)]
    >>> runs[0].bvp.columns[:4].tolist()
    ['bvp_counts', 'red_counts', 'green_counts', 'filled']
    """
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
    result = _core.decode_log(path, folder, seconds, float(sample_rate), str(device_id), int(max_runs), bool(robust))
    recordings = []
    for run in result["runs"]:
        info = {"device_id": run["device_id"], "generation": run["generation"], "versions": list(run["versions"]),
                "start": run["start"], "lost_packets": run["stats"]["lost_packets"], "run": run["number"],
                "start_source": "file modification time" if result["start_from_mtime"] else "given",
                "log": path}
        recordings.append(Recording(run["folder"], run["gaps"], info, keep))
    _raise_for(result, strict, recordings)
    if result["start_from_mtime"]:
        warnings.warn(f"{path}: no start given: dated from the file's modification time less the recording's "
                      f"length ({pd.Timestamp(result['start'], unit='s', tz='UTC')}); pass start= for true times",
                      DecodeWarning, stacklevel=2)
    return recordings


def decode_one(path: Union[str, os.PathLike], start: Start = None, **options: Any) -> Recording:
    """Decode a log of exactly one run.

    Parameters
    ----------
    path, start, **options
        As for `decode`.

    Returns
    -------
    Recording
        The log's one run with packets.

    Raises
    ------
    DecodeError
        As `decode` does, and (code 1) when the log holds no run with
        packets or several.

    Examples
    --------
    >>> rec = tavric.decode_one(log, start=1700000000.25)
    >>> rec.info["device_id"], len(rec.tags)
    ('7C2A04', 2)
    """
    recordings = decode(path, start, **options)
    if len(recordings) != 1:
        raise DecodeError(f"{os.fspath(path)} holds {len(recordings)} runs with packets, not one; "
                          "use tavric.decode for a list of them", 1)
    return recordings[0]


def load(folder: Union[str, os.PathLike]) -> Recording:
    """Read a folder tavric-decode wrote.

    Parameters
    ----------
    folder : str or path-like
        A run's output folder (with summary.json, INFO and the CSV files).

    Returns
    -------
    Recording
        Filled samples come from the CSVs' filled column, gaps with the
        packets each stood for from gaps.csv. Folders of older decoders:
        without gaps.csv the gaps are the runs of filled samples, with packet
        counts 0 (not known); without the filled column nothing is marked.

    Examples
    --------
    >>> decoded = tavric.decode_one(log, start=1700000000.25)   # its folder lives as long as it does
    >>> rec = tavric.load(decoded.folder)
    >>> bool(rec.bvp["filled"].any())
    True
    """
    return Recording(os.fspath(folder))


class _Folder:
    """Removes a temporary folder once no recording uses it."""

    def __init__(self, path):
        self.path = path
        self._finalizer = weakref.finalize(self, shutil.rmtree, path, True)
