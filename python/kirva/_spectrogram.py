"""Magnitude spectrograms computed by the library."""

from __future__ import annotations

from typing import Optional, Tuple

import numpy as np

from . import _kirva
from ._checks import check_int

#: The compiled spectrogram: ``magnitude`` (frequencies x times, a view of the
#: library's matrix), ``times``, ``frequencies``, ``dt``, ``df``, ``hop``,
#: ``window``, ``overlap``, ``sample_rate``, ``frequency_min``, ``frequency_max``.
Spectrogram = _kirva.Spectrogram


def spectrogram(x, sample_rate: float, window: int = 1024, overlap: int = 512,
                band: Optional[Tuple[float, float]] = None) -> Spectrogram:
    """Magnitude spectrogram of one channel of samples.

    Windows of ``window`` samples weighted by a symmetric Hamming window;
    consecutive windows share ``overlap`` samples (hop = window - overlap); each
    is transformed by a real FFT; cell (j, k) is ``|sum_m w[m] x[k*hop + m] exp(-2 pi i j m / window)|``,
    unnormalised. That is scipy.signal.spectrogram(x, fs, window=hamming(window,
    sym=True), nperseg=window, noverlap=overlap, detrend=False,
    scaling="spectrum", mode="magnitude") times ``hamming(window, sym=True).sum()``.

    ``band=(low, high)`` in hertz keeps the rows from low to high (rounded to
    the nearest bins) without copying. ``x`` is converted to float64 (int16
    samples keep their integer scale).
    """
    a = np.asarray(x)
    if a.ndim != 1:
        raise ValueError("x must be one-dimensional: one channel, e.g. frames[:, 0]")
    if a.dtype.kind not in "iuf":
        raise TypeError(f"x must hold numbers, not {a.dtype}")
    window = check_int(window, "window")
    overlap = check_int(overlap, "overlap")
    if band is not None:
        try:
            low, high = band
            band = (float(low), float(high))
        except (TypeError, ValueError) as e:
            raise TypeError("band must be (low, high) in hertz") from e
    samples = np.ascontiguousarray(a, dtype=np.float64)
    return _kirva.spectrogram(samples, float(sample_rate), int(window), int(overlap), band)
