"""A live wristband: notifications in, samples and results out as they come."""

from collections import namedtuple

from . import _core

Event = namedtuple("Event", "kind time value raw")
Event.__doc__ = """One thing the library produced for a notification.
kind: "bvp" (value: filtered BVP, raw: (red, green) counts), "eda" (µS; raw:
(on_wrist,)), "acc" (value: (x, y, z) in g; raw: counts), "temperature" (°C;
raw: (reading,)), "battery" (fraction; raw: (reading,)), "tag" (raw: (word,)),
"heart_rate" (bpm; raw: (quality,)), "ibi" (s; raw: (validity,)), "step"
(cadence per minute; raw: (type,)). time: s since 1970, the library's clock."""

# Characteristic indices, as the library numbers them.
CHARACTERISTICS = {"bvp": 0, "eda": 1, "acc": 2, "temperature": 3, "battery": 4, "tag": 5, "error_report": 6}


class Stream:
    """Feeds a wristband's notifications, one at a time as a BLE client
    (bleak, for instance) delivers them, through the library as the app does,
    and returns what each produced:

        stream = tavric.Stream("7C2A04", generation=4)
        def on_notify(index, data):           # data: the 20-byte value
            for event in stream.feed(data, index):
                ...

    index: the characteristic index (0 BVP, 1 EDA, 2 acceleration, 3
    temperature, 4 battery, 5 tag, 6 error report; CHARACTERISTICS). data: the
    notification's 20 payload bytes, or a host array of 21 bytes or more
    whose first byte is the host's prefix. Times come from the library's
    clock (now), as in a live run."""

    def __init__(self, device_id, generation, versions=(0, 0, 0, 0, 0), sample_rate=64.0):
        self._live = _core.LiveStream(str(device_id), int(generation), [int(v) for v in versions],
                                      float(sample_rate))

    def feed(self, data, index):
        data = bytes(data)
        if len(data) > 20:
            data = data[1:21]
        if len(data) != 20:
            raise ValueError(f"a notification carries 20 payload bytes, got {len(data)}")
        kinds, times, a, b, c = self._live.feed(data, int(index))
        events = []
        for i, kind in enumerate(kinds):
            if kind == "acc":
                raw = (int(a[i]), int(b[i]), int(c[i]))
                events.append(Event(kind, times[i], tuple(v / 64.0 for v in raw), raw))
            elif kind == "bvp":
                events.append(Event(kind, times[i], float(a[i]), (int(b[i]), int(c[i]))))
            elif kind == "tag":
                events.append(Event(kind, times[i], None, (int(a[i]),)))
            else:
                events.append(Event(kind, times[i], float(a[i]), (int(b[i]),)))
        return events

    def __call__(self, index, data):
        """feed(data, index), in the order of a bleak notification handler."""
        return self.feed(data, index)
