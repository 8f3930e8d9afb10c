# %% Decode a recording: one frame per signal, UTC times, units in the column names
import tavric

rec = tavric.decode_one("out/demo/logs/7C2A04_demo.log", start="2023-11-14T22:13:20.25Z")
print(rec)
print(rec.info["lost_packets"], rec.bvp["filled"].sum(), "BVP samples filled for lost packets")
print(rec.bvp.head())
print(rec.robust_heart_rate[["hr_bpm", "confidence"]].describe())

# %% Plot it (works without a display)
fig = rec.plot("recording.png")

# %% HRV over five-minute windows, from the robust path's corrected intervals
hrv = rec.hrv(window="5min")
print(hrv[["intervals", "mean_nn_ms", "sdnn_ms", "rmssd_ms", "lf_hf"]])

# %% EDF+ for other tools: each signal at its own rate, tags, wrist changes and gaps as annotations
import mne

written = rec.to_edf("recording.edf")
raw = mne.io.read_raw_edf("recording.edf")
print(raw.ch_names, written["record_duration"], "s records")
print(raw.annotations.to_data_frame().head())

# %% The same analytics on arrays from any wrist device (PPG counts, acceleration in g)
analysis = tavric.process(rec.bvp["green_counts"].to_numpy(), rec.acc[["x_g", "y_g", "z_g"]].to_numpy(),
                          ppg_rate=64, acc_rate=32, start=rec.info["start"])
print(analysis.heart_rate["hr_bpm"].median(), "bpm median")
