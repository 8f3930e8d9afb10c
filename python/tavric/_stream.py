"""A live wristband: notifications in, samples and results out as they come."""

from __future__ import annotations

import shutil
import tempfile
import weakref
from collections import namedtuple

import warnings
from typing import Any, Optional, Sequence

import numpy as np

from . import _core
from ._recording import DecodeWarning, _seconds


def _payload_bytes(data):
    """The notification as bytes: bytes-like objects as they are; any other
    array or sequence of integers element by element (bytes() of an int64
    array would give its 8-byte words), each a byte value 0..255."""
    if isinstance(data, (bytes, bytearray, memoryview)) and not (
            isinstance(data, memoryview) and data.itemsize != 1):
        return bytes(data)
    values = np.asarray(data)
    if values.dtype == np.uint8 or values.dtype == np.int8:
        return values.astype(np.uint8).tobytes()
    if values.ndim != 1 or not np.issubdtype(values.dtype, np.integer):
        raise ValueError(f"a notification is a 1-D sequence of byte values, got {values.dtype} of shape "
                         f"{values.shape}")
    if values.size and (values.min() < 0 or values.max() > 255):
        raise ValueError("a notification's values must be bytes (0..255), got values from "
                         f"{values.min()} to {values.max()}")
    return values.astype(np.uint8).tobytes()

Event = namedtuple("Event", "kind time value raw")
Event.__doc__ = """One thing the library produced for a notification.
kind: "bvp" (value: filtered BVP, raw: (red, green) counts), "eda" (µS; raw:
(on_wrist,)), "acc" (value: (x, y, z) in g; raw: counts), "temperature" (°C;
raw: (reading,)), "battery" (fraction; raw: (reading,)), "tag" (raw: (word,)),
"heart_rate" (bpm; raw: (quality,)), "ibi" (s; raw: (validity,)), "step"
(cadence per minute; raw: (type,)); from the robust analytics
"robust_heart_rate" (bpm, NaN when none; raw: (confidence, status)),
"robust_ibi" (s; raw: (flag,)), "robust_steps" (cadence in steps per minute;
raw: (steps,)). time: s since 1970, the library's clock."""

# Characteristic indices, as the library numbers them.
CHARACTERISTICS = {"bvp": 0, "eda": 1, "acc": 2, "temperature": 3, "battery": 4, "tag": 5, "error_report": 6}


class Stream:
    """Feeds a wristband's notifications, one at a time as a BLE client
    (bleak, for instance) delivers them, through the library as the app does,
    and returns what each produced:

        stream = tavric.Stream("7C2A04", generation=4, versions=(1, 2, 0, 2, 318))
        # or, from the 21-byte run header a raw packet log starts with:
        stream = tavric.Stream.from_run_header(open("7C2A04_run.log", "rb").read(21))
        def on_notify(index, data):           # data: the 20-byte value
            for event in stream.feed(data, index):
                ...

    index: the characteristic index (0 BVP, 1 EDA, 2 acceleration, 3
    temperature, 4 battery, 5 tag, 6 error report; CHARACTERISTICS). data: the
    notification's 20 payload bytes, or a host array of 21 bytes or more
    whose first byte is the host's prefix. Times come from the library's
    clock (now), as in a live run; with start (s since 1970, ISO text or
    datetime) they are dated from it as tavric.decode dates a log, so that a
    replayed stream gives exactly the decoder's values and times.

    versions: the device record's version2..version6, as the wristband
    reported them. They choose how packets are read (generation 3: BVP as
    deltas or not; generation 4: EDA at 4 or 16 Hz), so generations 3 and 4
    refuse to guess them: pass them, or use from_run_header. A shorter list
    is padded with 0, with a DecodeWarning saying which EDA format that
    assumes."""

    def __init__(self, device_id: str, generation: int, versions: Optional[Sequence[int]] = None,
                 sample_rate: float = 64.0, start: Any = None) -> None:
        generation = int(generation)
        if versions is None:
            if generation in (3, 4):
                raise ValueError(f"generation {generation} needs the device record's versions (version2..version6): "
                                 "they choose how its packets are read (generation 3: BVP deltas; 4: 4 or 16 Hz "
                                 "EDA); pass versions=, or use Stream.from_run_header")
            versions = (0, 0, 0, 0, 0)
        versions = [int(v) for v in versions]
        if len(versions) > 5:
            raise ValueError(f"versions are version2..version6, five numbers; got {len(versions)}")
        if len(versions) < 5:
            padded = versions + [0] * (5 - len(versions))
            if generation == 4:
                eda = "16 Hz" if padded[3] == 2 and padded[4] > 317 else "4 Hz"
                warnings.warn(f"versions has {len(versions)} of its five numbers; the rest taken as 0, which "
                              f"assumes the {eda} EDA format", DecodeWarning, stacklevel=2)
            versions = padded
        self.device_id, self.generation, self.versions = str(device_id), generation, tuple(versions)
        folder = ""
        if start is not None:
            # The offline set-up writes its interval files into a folder.
            folder = tempfile.mkdtemp(prefix="tavric-stream-")
            weakref.finalize(self, shutil.rmtree, folder, True)
        self._live = _core.LiveStream(self.device_id, generation, list(versions), float(sample_rate),
                                      _seconds(start), folder)

    @classmethod
    def from_run_header(cls, header: bytes, device_id: Optional[str] = None, **options: Any) -> Stream:
        """A Stream for the wristband a run header describes.

        Parameters
        ----------
        header : bytes
            The 21-byte run header record a raw packet log starts with.
        device_id : str, optional
            The full device ID (default: the header's three ID bytes as six
            hex digits).
        **options
            Stream's other keywords (sample_rate, start).

        Returns
        -------
        Stream
            With the header's generation and versions.

        Examples
        --------
        >>> with open(log, "rb") as f:
        ...     stream = tavric.Stream.from_run_header(f.read(21), start=1700000000.25)
        >>> stream.generation, len(stream.versions)
        (4, 5)
        """
        described = _core.parse_run_header(bytes(header))
        return cls(device_id or described["device_id"], described["generation"], described["versions"], **options)

    def feed(self, data: Any, index: int) -> list[Event]:
        """Hand one notification to the library.

        Parameters
        ----------
        data : bytes or array_like of int
            The 20 payload bytes, or a host array of 21 or more whose first
            byte is the host's prefix; an integer array is read value by
            value, each a byte (0..255).
        index : int
            The characteristic index, 0..6 (`CHARACTERISTICS`).

        Returns
        -------
        list of Event
            What the notification produced, in order.

        Examples
        --------
        >>> stream = tavric.Stream("7C2A04", 4, (0, 0, 0, 0, 0), start=1700000000)
        >>> stream.feed(bytes(20), 2)    # an empty acceleration packet
        []
        """
        data = _payload_bytes(data)
        if len(data) > 20:
            data = data[1:21]
        if len(data) != 20:
            raise ValueError(f"a notification carries 20 payload bytes, got {len(data)}")
        return self._events(*self._live.feed(data, int(index)))

    def close(self) -> list[Event]:
        """End the stream.

        Returns
        -------
        list of Event
            What the robust analytics still held (the last window's estimate,
            intervals waiting for correction). Feeding after close starts a
            new series.

        Examples
        --------
        >>> tavric.Stream("7C2A04", 2, start=1700000000).close()
        []
        """
        return self._events(*self._live.finish())

    @staticmethod
    def _events(kinds, times, a, b, c):
        events = []
        for i, kind in enumerate(kinds):
            if kind == "acc":
                raw = (int(a[i]), int(b[i]), int(c[i]))
                events.append(Event(kind, times[i], tuple(v / 64.0 for v in raw), raw))
            elif kind == "bvp":
                events.append(Event(kind, times[i], float(a[i]), (int(b[i]), int(c[i]))))
            elif kind == "tag":
                events.append(Event(kind, times[i], None, (int(a[i]),)))
            elif kind == "robust_heart_rate":
                events.append(Event(kind, times[i], float(a[i]), (float(b[i]), int(c[i]))))
            elif kind == "robust_steps":
                events.append(Event(kind, times[i], float(b[i]), (int(a[i]),)))
            else:
                events.append(Event(kind, times[i], float(a[i]), (int(b[i]),)))
        return events

    def __call__(self, index, data):
        """feed(data, index), in the order of a bleak notification handler."""
        return self.feed(data, index)
