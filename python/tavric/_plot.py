"""A one-page figure of a recording, drawn without pyplot so that it works
under any backend (Agg on a server, inline in a notebook)."""

import numpy as np
from matplotlib import dates
from matplotlib.figure import Figure

# More points per line than a page can show only cost time: longer signals
# are drawn as the minimum and maximum of each of this many bins.
MAX_BINS = 4000
NS_PER_DAY = 86400e9


def _days(index):
    # matplotlib's date numbers (days since 1970) straight from the
    # nanoseconds: converting Timestamps one by one takes seconds an hour.
    return index.asi8 / NS_PER_DAY


def _envelope(index, values):
    """x, y of a line through every sample, or through the minimum and the
    maximum of each bin of a long signal: at most MAX_BINS bins of equal
    length, the last one holding what is left, so nothing at the end is
    dropped. Each bin is drawn from its first sample's time to its last's."""
    x, y = _days(index), np.asarray(values, dtype=float)
    if len(y) <= 2 * MAX_BINS:
        return x, y
    size = -(-len(y) // MAX_BINS)
    starts = np.arange(0, len(y), size)
    ends = np.minimum(starts + size, len(y)) - 1
    # fmin/fmax skip NaN (a sample the filters have not settled on yet).
    low, high = np.fmin.reduceat(y, starts), np.fmax.reduceat(y, starts)
    return np.column_stack([x[starts], x[ends]]).ravel(), np.column_stack([low, high]).ravel()


def plot_recording(rec, path=None):
    fig = Figure(figsize=(11, 10), layout="constrained")
    axes = fig.subplots(5, 1, sharex=True)
    bvp, eda, acc = rec.bvp, rec.eda, rec.acc
    axes[0].plot(*_envelope(bvp.index, bvp["bvp_counts"]), lw=0.4, color="tab:red")
    axes[0].set_ylabel("BVP (counts)")
    axes[1].plot(*_envelope(eda.index, eda["conductance_uS"]), lw=0.8, color="tab:green")
    axes[1].set_ylabel("EDA (µS)")
    for axis, color in zip("xyz", ("tab:blue", "tab:orange", "tab:purple")):
        axes[2].plot(*_envelope(acc.index, acc[f"{axis}_g"]), lw=0.4, color=color, label=axis)
    axes[2].set_ylabel("acceleration (g)")
    axes[2].legend(loc="upper right", ncol=3, fontsize="small")
    axes[3].plot(_days(rec.heart_rate.index), rec.heart_rate["hr_bpm"], ".", ms=2, label="default")
    if len(rec.robust_heart_rate):
        axes[3].plot(_days(rec.robust_heart_rate.index), rec.robust_heart_rate["hr_bpm"], lw=1, label="robust")
    axes[3].set_ylabel("heart rate (bpm)")
    axes[3].legend(loc="upper right", fontsize="small")
    axes[4].plot(*_envelope(rec.temperature.index, rec.temperature["temperature_C"]), color="tab:brown")
    axes[4].set_ylabel("temperature (°C)")
    firsts = [f.index[0] for f in (bvp, eda, acc) if len(f)]
    lasts = [f.index[-1] for f in (bvp, eda, acc) if len(f)]
    if firsts:
        # Shade what is off the wrist: everything outside the on-wrist stretches.
        edges = [min(firsts)] + [t for row in rec.on_wrist.itertuples() for t in (row.start, row.end)] + [max(lasts)]
        edges = [t.value / NS_PER_DAY for t in edges]
        gaps = [(row.start.value / NS_PER_DAY, row.end.value / NS_PER_DAY) for row in rec.gaps.itertuples()]
        for ax in axes:
            for a, b in zip(edges[0::2], edges[1::2]):
                if b > a:
                    ax.axvspan(a, b, color="0.85", lw=0)
            for t in _days(rec.tags.index):
                ax.axvline(t, color="k", lw=0.8, ls="--")
            for a, b in gaps:
                ax.axvspan(a, b, color="tab:red", alpha=0.25, lw=0)
    axes[-1].xaxis.set_major_locator(dates.AutoDateLocator())
    axes[-1].xaxis.set_major_formatter(dates.ConciseDateFormatter(axes[-1].xaxis.get_major_locator()))
    axes[0].set_title(f"{rec.info.get('device_id')} (generation {rec.info.get('generation')}): grey off the "
                      "wrist, red filled for lost packets, dashed tags; times UTC")
    axes[-1].set_xlabel("time (UTC)")
    if path is not None:
        fig.savefig(path)
    return fig
