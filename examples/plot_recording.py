#!/usr/bin/python3
"""Plots the spectrogram of a recording's beacon band with its PPS marks on a UTC time axis.

    /usr/bin/python3 examples/plot_recording.py RECORDING.wav OUT.png [--gps-channel N]

The marks come from the recording's own PPS table, or, with --gps-channel, from decoding that
channel. With two marks or more the time axis follows their timing fit (the recording's true
rate and start); otherwise it starts at the recording's start time. The recording is read in
blocks, so memory follows the picture, not the recording's length.
"""

import argparse
import sys

import matplotlib

matplotlib.use("Agg")
import matplotlib.dates as mdates  # noqa: E402
import matplotlib.pyplot as plt  # noqa: E402
import numpy as np  # noqa: E402

import kirva  # noqa: E402

MAX_COLUMNS = 3000  # columns drawn; longer recordings keep each group's loudest cell


def arguments():
    p = argparse.ArgumentParser(description=__doc__.split("\n\n")[0])
    p.add_argument("recording")
    p.add_argument("png", help="the picture to write")
    p.add_argument("--gps-channel", type=int, help="decode the marks from this channel (from 1)")
    p.add_argument(
        "--channel",
        type=int,
        help="channel to analyse (default: the first one " "that is not the GPS channel)",
    )
    p.add_argument(
        "--band",
        type=float,
        nargs=2,
        metavar=("LOW", "HIGH"),
        help="band in Hz (default: 200 Hz around the beacon's audio frequency)",
    )
    p.add_argument(
        "--window",
        type=int,
        help="FFT length (default: a power of two that gives " "the band about 64 rows)",
    )
    return p.parse_args()


def beacon_band(info, sample_rate):
    """200 Hz around the beacon's audio frequency when the record gives one, else everything."""
    audio = abs(info.beacon_frequency - info.lo_frequency)
    if info.beacon_frequency > 0 and 100 < audio < sample_rate / 2 - 100:
        return audio - 100, audio + 100
    return 0.0, sample_rate / 2


def auto_window(band, sample_rate, n_frames):
    """A power of two that gives the band about 64 rows, within the recording's length."""
    wanted = 64 * sample_rate / max(band[1] - band[0], 1.0)
    window = 1 << max(int(np.ceil(np.log2(wanted))), 4)
    return int(min(window, 1 << 16, max(16, 1 << int(np.log2(max(n_frames, 16))))))


def band_spectrogram(rec, channel, window, band):
    """Band magnitudes of the whole recording, block by block; (magnitude, column frames)."""
    hop = window // 2
    windows_per_block = 512
    overlap = window - hop
    columns, centres = [], []
    first = 0
    for block in rec.blocks(hop * windows_per_block + overlap, dtype="float64", overlap=overlap):
        if len(block) >= window:
            s = kirva.spectrogram(block[:, channel - 1], rec.sample_rate, window, overlap, band)
            columns.append(s.magnitude.copy())
            centres.append(first + np.arange(s.magnitude.shape[1]) * hop + window / 2)
            frequencies = s.frequencies
        first += len(block) - overlap
    if not columns:
        raise SystemExit(f"{rec.path}: shorter than one window of {window} frames")
    magnitude = np.concatenate(columns, axis=1)
    frames = np.concatenate(centres)
    group = -(-magnitude.shape[1] // MAX_COLUMNS)
    if group > 1:
        n = magnitude.shape[1] // group * group
        magnitude = magnitude[:, :n].reshape(len(frequencies), -1, group).max(axis=2)
        frames = frames[:n].reshape(-1, group).mean(axis=1)
    return magnitude, frames, frequencies


def main():
    args = arguments()
    try:
        rec = kirva.open(args.recording)
    except kirva.KirvaError as e:
        sys.exit(f"plot_recording: {args.recording}: {e.message}")
    with rec:
        info = rec.info
        if args.gps_channel is not None:
            marks = kirva.decode_gps(args.recording, args.gps_channel)
            source = f"decoded from channel {args.gps_channel}"
        else:
            marks = rec.pps
            source = "from the recording"
        channel = args.channel or next(
            (c for c in range(1, rec.channels + 1) if c != args.gps_channel), 1
        )
        if not 1 <= channel <= rec.channels:
            sys.exit(f"plot_recording: the recording has channels 1 to {rec.channels}")
        band = tuple(args.band) if args.band else beacon_band(info, rec.sample_rate)
        window = args.window or auto_window(band, rec.sample_rate, rec.frames)
        magnitude, frames, frequencies = band_spectrogram(rec, channel, window, band)

    # Frame positions to UTC: the marks' timing fit when there is one, else start + frames/rate.
    rate, start = rec.sample_rate, info.start
    fit_text = ""
    if len(marks) >= 2:
        try:
            fit = kirva.fit_pps(marks, kirva.nominal_rate(rec.sample_rate))
            rate, start = fit.sample_rate, fit.start
            fit_text = f", fitted rate {fit.sample_rate:.4f} Hz ({fit.ppm:+.2f} ppm)"
        except ValueError:
            pass

    def utc(positions):
        offset = (np.asarray(positions, dtype=np.float64) / rate * 1e6).astype(np.int64)
        return (start + offset.astype("timedelta64[us]")).astype("datetime64[ms]").astype(object)

    times = mdates.date2num(utc(frames))
    level = 20 * np.log10(np.maximum(magnitude, 1e-9))
    fig, ax = plt.subplots(figsize=(12, 5), dpi=100)
    mesh = ax.pcolormesh(
        times,
        frequencies,
        level,
        shading="nearest",
        cmap="viridis",
        vmin=np.percentile(level, 5),
        vmax=level.max(),
    )
    fig.colorbar(mesh, ax=ax, label="magnitude (dB)")
    for t in mdates.date2num(utc(marks["position"])):
        ax.axvline(t, color="white", linewidth=0.6, alpha=0.7)
    ax.xaxis.set_major_formatter(mdates.DateFormatter("%H:%M:%S"))
    ax.set_xlabel(f"UTC, {kirva.format_time(start, '%Y-%M-%D')}")
    ax.set_ylabel("frequency (Hz)")
    ax.set_title(
        f"{info.beacon_code or 'recording'} at {info.station_code or '?'}, "
        f"channel {channel}; {len(marks)} PPS marks {source}{fit_text}",
        fontsize=10,
    )
    fig.tight_layout()
    fig.savefig(args.png)
    print(
        f"{args.png}: {magnitude.shape[0]} rows x {magnitude.shape[1]} columns, "
        f"{len(marks)} marks"
    )


if __name__ == "__main__":
    main()
