#!/usr/bin/python3
"""Times scipy.signal.spectrogram on the recording that bench_spectrogram uses.

Same window (symmetric Hamming), length, half overlap and magnitudes; no detrending.
Run by hand beside bench_spectrogram and compare the figures:

    /usr/bin/python3 bench/spectrogram_scipy.py   (Debian's python3-scipy)
"""
import time

import numpy as np
from scipy.signal import spectrogram
from scipy.signal.windows import hamming

SAMPLE_RATE = 5512.5
N_SAMPLES = 3307500  # ten minutes at 5512.5 Hz
REPEATS = 10


def recording():
    i = np.arange(N_SAMPLES)
    rng = np.random.default_rng(1)
    return 8000.0 * np.sin(2.0 * np.pi * 1000.0 * i / SAMPLE_RATE) + 300.0 * (
        rng.random(N_SAMPLES) - 0.5
    )


def main():
    x = recording()
    for n_fft in (1024, 16384):
        window = hamming(n_fft, sym=True)
        wall, cpu = [], []
        for _ in range(REPEATS):
            start, start_cpu = time.perf_counter(), time.process_time()
            _, _, s = spectrogram(
                x,
                fs=SAMPLE_RATE,
                window=window,
                nperseg=n_fft,
                noverlap=n_fft // 2,
                detrend=False,
                mode="magnitude",
            )
            cpu.append(time.process_time() - start_cpu)
            wall.append(time.perf_counter() - start)
        # Median wall and CPU time, as Google Benchmark reports them for the C++ side.
        print(
            f"scipy.signal.spectrogram N={n_fft}: {s.shape[0]} rows x {s.shape[1]} columns, "
            f"median {np.median(wall) * 1e3:.1f} ms wall, {np.median(cpu) * 1e3:.1f} ms CPU"
        )


if __name__ == "__main__":
    main()
