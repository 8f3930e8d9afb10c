"""Every example in the public API's docstrings runs, on a simulated log,
and shows what it says."""

import doctest

import pytest

import tavric
from tavric import _process, _recording, _stream

PUBLIC = [_recording.decode, _recording.decode_one, _recording.load, _recording.Recording.intervals,
          _recording.Recording.hrv, _recording.Recording.plot, _recording.Recording.to_edf,
          _recording.Recording.to_mne, _process.process, _stream.Stream.from_run_header, _stream.Stream.feed,
          _stream.Stream.close]


@pytest.mark.parametrize("function", PUBLIC, ids=[f.__qualname__ for f in PUBLIC])
def test_the_example_runs(function, logs):
    if function is _process.process and not tavric.HAVE_ROBUST:
        pytest.skip("built without tavric/robust")
    if function is _recording.Recording.to_mne:
        pytest.importorskip("mne")
    assert "Examples\n" in function.__doc__ and "Returns\n" in function.__doc__
    finder = doctest.DocTestFinder(recurse=False)
    [test] = finder.find(function, function.__qualname__, globs={"tavric": tavric, "log": logs[4].path})
    assert test.examples
    runner = doctest.DocTestRunner(optionflags=doctest.ELLIPSIS)
    report = []
    result = runner.run(test, out=report.append)
    assert result.failed == 0, "".join(report)
