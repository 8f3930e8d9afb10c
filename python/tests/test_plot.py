"""Recording.plot draws long signals as bins of their minimum and maximum:
every sample, to the last, is inside the drawn envelope."""

import numpy as np
import pandas as pd
import pytest

from tavric import _plot


@pytest.mark.parametrize("n", [2 * _plot.MAX_BINS + 1, 3 * _plot.MAX_BINS + 7, 15 * 60 * 16 * 7 + 5])
def test_the_envelope_covers_the_whole_signal(n):
    index = pd.date_range("2023-11-14T22:13:20Z", periods=n, freq="62.5ms")
    y = np.sin(np.arange(n) / 50.0)
    y[-1] = 5.0  # the last sample is the largest: dropping the end drops it
    y[0] = -5.0
    y[n // 3] = np.nan
    x, e = _plot._envelope(index, y)
    assert len(x) == len(e) <= 2 * _plot.MAX_BINS
    assert np.nanmax(e) == 5.0 and np.nanmin(e) == -5.0
    days = _plot._days(index)
    assert x[0] == days[0] and x[-1] == days[-1]
    assert not np.isnan(e).any()
