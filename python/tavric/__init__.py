"""libtavric for Python: decode a wristband's raw packet log into pandas
frames, run the motion-robust analytics on arrays from any wrist device,
follow a live stream of notifications, and export EDF+.

    import tavric
    rec = tavric.decode_one("out/demo/logs/7C2A04_demo.log", start="2023-11-14T22:13:20Z")
    runs = tavric.decode("7C2A04_day.log", start=...)   # always a list, one per run
    rec.bvp, rec.eda, rec.acc, rec.heart_rate, rec.robust_heart_rate, rec.info
    rec.hrv(window="5min"); rec.plot(); rec.to_edf("run.edf")

Every frame has a UTC DatetimeIndex named "time" and units in its column
names (bvp_counts, conductance_uS, x_g, temperature_C, hr_bpm, ibi_s, ...).
"""

from ._recording import DecodeError, DecodeWarning, Recording, decode, decode_one, load
from ._process import ACC_RATES, PPG_RATES, Analysis, process
from ._eda import eda_process
from ._stream import Event, Stream
from . import _core

HAVE_ROBUST = bool(_core.HAVE_ROBUST)
# The library's own version, which the build made from the project's.
__version__ = _core.__version__

__all__ = ["decode", "decode_one", "load", "process", "eda_process", "Recording", "Analysis", "Stream", "Event",
           "DecodeError", "DecodeWarning", "HAVE_ROBUST", "PPG_RATES", "ACC_RATES"]
