"""A one-page figure of a recording, drawn without pyplot so that it works
under any backend (Agg on a server, inline in a notebook)."""

from matplotlib.figure import Figure


def plot_recording(rec, path=None):
    fig = Figure(figsize=(11, 10), layout="constrained")
    axes = fig.subplots(5, 1, sharex=True)
    bvp, eda, acc = rec.bvp, rec.eda, rec.acc
    axes[0].plot(bvp.index, bvp["bvp_counts"], lw=0.4, color="tab:red")
    axes[0].set_ylabel("BVP (counts)")
    axes[1].plot(eda.index, eda["conductance_uS"], lw=0.8, color="tab:green")
    axes[1].set_ylabel("EDA (µS)")
    for axis, color in zip("xyz", ("tab:blue", "tab:orange", "tab:purple")):
        axes[2].plot(acc.index, acc[f"{axis}_g"], lw=0.4, color=color, label=axis)
    axes[2].set_ylabel("acceleration (g)")
    axes[2].legend(loc="upper right", ncol=3, fontsize="small")
    axes[3].plot(rec.heart_rate.index, rec.heart_rate["hr_bpm"], ".", ms=2, label="default")
    if len(rec.robust_heart_rate):
        axes[3].plot(rec.robust_heart_rate.index, rec.robust_heart_rate["hr_bpm"], lw=1, label="robust")
    axes[3].set_ylabel("heart rate (bpm)")
    axes[3].legend(loc="upper right", fontsize="small")
    axes[4].plot(rec.temperature.index, rec.temperature["temperature_C"], color="tab:brown")
    axes[4].set_ylabel("temperature (°C)")
    start = min((f.index[0] for f in (bvp, eda, acc) if len(f)), default=None)
    end = max((f.index[-1] for f in (bvp, eda, acc) if len(f)), default=None)
    if start is not None:
        # Shade what is off the wrist: everything outside the on-wrist stretches.
        edges = [start] + [t for row in rec.on_wrist.itertuples() for t in (row.start, row.end)] + [end]
        for ax in axes:
            for a, b in zip(edges[0::2], edges[1::2]):
                if b > a:
                    ax.axvspan(a, b, color="0.85", lw=0)
            for t in rec.tags.index:
                ax.axvline(t, color="k", lw=0.8, ls="--")
            for row in rec.gaps.itertuples():
                ax.axvspan(row.start, row.end, color="tab:red", alpha=0.25, lw=0)
    axes[0].set_title(f"{rec.info.get('device_id')} (generation {rec.info.get('generation')}): grey off the "
                      "wrist, red filled for lost packets, dashed tags")
    axes[-1].set_xlabel("time (UTC)")
    if path is not None:
        fig.savefig(path)
    return fig

