"""tavric.Stream: notifications one at a time give what the decoder gives."""

import os

import numpy as np
import pytest

import tavric
from conftest import START


def notifications(path):
    with open(path) as f:
        for line in f:
            if line.strip() and not line.startswith("#"):
                index, hexbytes = line.split(None, 1)
                yield int(index), bytes.fromhex(hexbytes)


def test_a_streamed_recording_gives_the_decoders_values(logs):
    log = logs[4]
    rec = tavric.decode_one(log.path, start=START)
    versions = [int(v) for v in log.header["versions"].split(",")[1:]]
    stream = tavric.Stream(log.header["device_id"], 4, versions, start=START)
    got = {}
    for index, host in notifications(log.packets):
        # bleak hands over the 20-byte value; the packet file holds the host array.
        payload = host[1:21]
        for event in stream(index, payload):
            got.setdefault(event.kind, []).append(event)
    # The decoder ends its run the same way.
    for event in stream.close():
        got.setdefault(event.kind, []).append(event)
    frames = {"bvp": rec.bvp, "eda": rec.eda, "temperature": rec.temperature, "heart_rate": rec.heart_rate,
              "ibi": rec.ibi, "robust_heart_rate": rec.robust_heart_rate}
    pairs = [("bvp", rec.bvp["bvp_counts"]), ("eda", rec.eda["conductance_uS"]),
             ("temperature", rec.temperature["temperature_C"]), ("heart_rate", rec.heart_rate["hr_bpm"]),
             ("ibi", rec.ibi["ibi_s"])]
    if tavric.HAVE_ROBUST:
        pairs.append(("robust_heart_rate", rec.robust_heart_rate["hr_bpm"]))
    for kind, column in pairs:
        values = np.array([e.value for e in got.get(kind, [])], dtype=np.float32)
        np.testing.assert_array_equal(values, column.to_numpy(np.float32), err_msg=kind)
        times = np.round(np.array([e.time for e in got.get(kind, [])]) * 1e6).astype(np.int64)
        np.testing.assert_array_equal(times, frames[kind].index.asi8 // 1000, err_msg=kind)
    acc = np.array([e.raw for e in got["acc"]])
    np.testing.assert_array_equal(acc, rec.acc[["x_counts", "y_counts", "z_counts"]].to_numpy())
    assert [e.raw[0] for e in got["tag"]] == list(rec.tags["word"])


def test_a_live_stream_is_dated_by_the_clock(logs):
    import time
    stream = tavric.Stream("7C2A04", 4, (0, 0, 0, 0, 0))
    events = [e for index, host in list(notifications(logs[4].packets))[:200] for e in stream.feed(host, index)]
    bvp = np.array([e.time for e in events if e.kind == "bvp"])
    assert len(bvp) > 100 and np.all(np.diff(bvp) > 0) and abs(bvp[0] - time.time()) < 60


@pytest.mark.parametrize("data,index,message", [
    (b"\x00" * 19, 0, "20 payload bytes"),
    (b"\x00" * 20, 7, "characteristic index"),
    (b"\x00" * 20, -1, "characteristic index"),
])
def test_bad_notifications_are_refused(data, index, message):
    stream = tavric.Stream("7C2A04", 4, (0, 0, 0, 0, 0))
    with pytest.raises(ValueError, match=message):
        stream.feed(data, index)


def test_bad_devices_are_refused():
    for kwargs in (dict(device_id="7C2A04", generation=5), dict(device_id="7C", generation=4, versions=[0] * 5),
                   dict(device_id="7C2A04", generation=4, versions=[0] * 5, sample_rate=0)):
        with pytest.raises(ValueError):
            tavric.Stream(**kwargs)


def test_a_notification_as_an_integer_array_is_read_byte_by_byte(logs):
    log = logs[4]
    sent = list(notifications(log.packets))[:300]
    versions = [0] * 5
    as_bytes, as_int64 = tavric.Stream("7C2A04", 4, versions, start=START), tavric.Stream("7C2A04", 4, versions,
                                                                                          start=START)
    # The samples only: the beat detector's integrator is shared by the two
    # streams of one process, so their intervals may differ.
    samples = ("bvp", "eda", "acc", "temperature", "battery", "tag")
    for index, host in sent:
        a = [e for e in as_bytes.feed(host[1:21], index) if e.kind in samples]
        b = [e for e in as_int64.feed(np.frombuffer(host[1:21], np.uint8).astype(np.int64), index)
             if e.kind in samples]
        assert repr(a) == repr(b)
    with pytest.raises(ValueError, match="0..255"):
        as_bytes.feed(np.full(20, 256, np.int64), 0)


def statm_rss_mb():
    with open("/proc/self/statm") as f:
        return int(f.read().split()[1]) * os.sysconf("SC_PAGE_SIZE") / 1e6


@pytest.mark.skipif(not tavric.HAVE_ROBUST, reason="built without tavric/robust")
def test_a_refused_stream_says_why_frees_its_session_and_prints_nothing(capfd):
    # At 1024 Hz the heart-rate tracker, which takes at most 1000 Hz, refuses.
    def refuse():
        with pytest.raises(ValueError, match="1024 Hz"):
            tavric.Stream("7C2A04", 4, [0] * 5, sample_rate=1024)
    refuse()
    before = statm_rss_mb()
    for _ in range(100):
        refuse()
    grown = statm_rss_mb() - before
    out, _ = capfd.readouterr()
    assert out == ""
    assert grown < 30, f"{grown:.0f} MB more after 100 refused streams"


def test_versions_are_never_guessed(logs):
    log = logs[4]
    with open(log.path, "rb") as f:
        header = f.read(21)
    versions = tuple(int(v) for v in log.header["versions"].split(",")[1:])
    # The versions choose the EDA format: the defaults once gave the 4 Hz one
    # to a 16 Hz wristband, with no word said.
    for generation in (3, 4):
        with pytest.raises(ValueError, match="needs the device record's versions"):
            tavric.Stream("7C2A04", generation)
    with pytest.warns(tavric.DecodeWarning, match="assumes the 4 Hz EDA format"):
        tavric.Stream("7C2A04", 4, versions[:3])
    from_header = tavric.Stream.from_run_header(header, start=START)
    assert (from_header.generation, from_header.versions) == (4, versions)
    rec = tavric.decode_one(log.path, start=START)
    eda = [e.value for index, host in notifications(log.packets) for e in from_header.feed(host, index)
           if e.kind == "eda"]
    np.testing.assert_array_equal(np.array(eda, np.float32), rec.eda["conductance_uS"].to_numpy(np.float32))
    with pytest.raises(ValueError, match="not a run header"):
        tavric.Stream.from_run_header(b"\0" * 21)
