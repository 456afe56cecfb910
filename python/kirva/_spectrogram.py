"""Magnitude spectrograms computed by the library."""

from __future__ import annotations

from typing import Iterator, Optional, Tuple

import numpy as np

from . import _kirva
from ._checks import check_bool, check_int
from ._info import TimeLike, to_microseconds


class Spectrogram:
    """A magnitude spectrogram computed by the library (made by :func:`kirva.spectrogram`).

    Unpacks like scipy.signal.spectrogram's result: ``f, t, Sxx = kirva.spectrogram(...)``
    gives ``frequencies``, ``times`` and ``magnitude``. ``magnitude`` is frequencies x
    times (a view of the library's matrix); ``times`` are the windows' centres in seconds
    from the first sample, ``utc_times`` the same as UTC datetime64[us] when the
    spectrogram was given the ``start`` of its first sample.
    """

    def __init__(
        self, computed: _kirva.Spectrogram, start: Optional[np.datetime64], db: bool = False
    ):
        self._computed = computed
        self._start = start
        self._db = db

    @property
    def magnitude(self) -> np.ndarray:
        """Magnitudes, frequencies x times (rows x columns), a view of the library's matrix:
        |sum w(m) x(k hop + m) exp(-2 pi i j m / N)|, not normalised."""
        return self._computed.magnitude

    @property
    def db(self) -> np.ndarray:
        """Magnitudes in decibels, 20 log10(magnitude) (-inf where it is 0): relative to a
        magnitude of 1; a full-scale sine of amplitude A gives about 20 log10(A 0.54 N / 2)."""
        with np.errstate(divide="ignore"):
            return 20.0 * np.log10(self.magnitude)

    @property
    def times(self) -> np.ndarray:
        """Centre of every window, seconds from the first sample."""
        return self._computed.times

    @property
    def frequencies(self) -> np.ndarray:
        """Frequency of every row, hertz."""
        return self._computed.frequencies

    @property
    def start(self) -> Optional[np.datetime64]:
        """UTC time of the first sample (datetime64[us]), or None when not given."""
        return self._start

    @property
    def utc_times(self) -> np.ndarray:
        """Centre of every window as UTC (datetime64[us], rounded to the microsecond);
        ValueError when the spectrogram was computed without ``start``."""
        if self._start is None:
            raise ValueError(
                "the spectrogram has no start time: compute it with "
                "kirva.spectrogram(..., start=rec.info.start)"
            )
        offsets = np.rint(self.times * 1e6).astype(np.int64).astype("timedelta64[us]")
        return self._start + offsets

    @property
    def dt(self) -> float:
        """Length of one window in seconds (window / sample_rate)."""
        return self._computed.dt

    @property
    def df(self) -> float:
        """Spacing of the rows in hertz (sample_rate / window)."""
        return self._computed.df

    @property
    def hop(self) -> int:
        """Samples between window starts."""
        return self._computed.hop

    @property
    def window(self) -> int:
        """Window and FFT length in samples."""
        return self._computed.window

    @property
    def overlap(self) -> int:
        """Samples that consecutive windows share."""
        return self._computed.overlap

    @property
    def sample_rate(self) -> float:
        """Samples per second."""
        return self._computed.sample_rate

    @property
    def frequency_min(self) -> float:
        """Frequency of the first row, hertz."""
        return self._computed.frequency_min

    @property
    def frequency_max(self) -> float:
        """Frequency of the last row, hertz."""
        return self._computed.frequency_max

    def __iter__(self) -> Iterator[np.ndarray]:
        return iter((self.frequencies, self.times, self.db if self._db else self.magnitude))

    def __repr__(self) -> str:
        rows, cols = self._computed.magnitude.shape
        start = "" if self._start is None else f", start {self._start}"
        return (
            f"<kirva.Spectrogram {rows} frequencies x {cols} times, "
            f"{self.frequency_min:g} to {self.frequency_max:g} Hz, window {self.window}, "
            f"hop {self.hop}, {self.sample_rate:g} Hz{start}>"
        )


def _window_length(window, nperseg) -> int:
    """The window length from ``window`` or scipy's ``nperseg`` (one of the two)."""
    if isinstance(window, (str, tuple)):
        raise TypeError(
            f"window={window!r}: here window is the window length in samples, and the window "
            "is always a symmetric Hamming window; give the length as window=N or nperseg=N"
        )
    if nperseg is not None:
        if window is not None:
            raise TypeError("give the window length once: window or nperseg, not both")
        return check_int(nperseg, "nperseg")
    return 1024 if window is None else check_int(window, "window")


def spectrogram(
    x,
    sample_rate: float,
    window: Optional[int] = None,
    overlap: Optional[int] = None,
    band: Optional[Tuple[float, float]] = None,
    start: Optional[TimeLike] = None,
    *,
    nperseg: Optional[int] = None,
    noverlap: Optional[int] = None,
    db: bool = False,
) -> Spectrogram:
    """Magnitude spectrogram of one channel of samples.

    Windows of ``window`` samples weighted by a symmetric Hamming window;
    consecutive windows share ``overlap`` samples (hop = window - overlap); each
    is transformed by a real FFT; cell (j, k) is
    ``|sum_m w[m] x[k*hop + m] exp(-2 pi i j m / window)|``, unnormalised.
    That is scipy.signal.spectrogram(x, fs, window=hamming(window, sym=True),
    nperseg=window, noverlap=overlap, detrend=False,
    scaling="spectrum", mode="magnitude") times ``hamming(window, sym=True).sum()``.

    ``band=(low, high)`` in hertz keeps the rows from low to high (rounded to
    the nearest bins) without copying. ``x`` is converted to float64 (int16
    samples keep their integer scale).

    scipy's names are accepted where they mean the same: ``nperseg`` for ``window``,
    ``noverlap`` for ``overlap`` (the default overlap is still half the window, not
    scipy's eighth). A window name (``window="hann"``) is refused with TypeError: the
    window is always Hamming. ``db=True`` unpacks the magnitudes in decibels (20 log10,
    -inf where a magnitude is 0); ``Spectrogram.db`` gives them either way.

    The result unpacks as scipy's: ``f, t, Sxx = kirva.spectrogram(x, fs)``.
    ``start`` (datetime64, datetime or microseconds since 1970, UTC) is the time of
    ``x[0]``; with it the result's ``utc_times`` give the windows' centres as UTC.

    >>> rec = kirva.example()
    >>> frames = rec.read()
    >>> f, t, Sxx = kirva.spectrogram(frames[:, 0], rec.sample_rate, window=4800,
    ...                               band=(900, 1100))
    >>> Sxx.shape == (len(f), len(t)), float(f[Sxx.mean(axis=1).argmax()])  # the 1 kHz tone
    (True, 1000.0)
    >>> s = kirva.spectrogram(frames[:, 0], rec.sample_rate, start=rec.info.start)
    >>> s
    <kirva.Spectrogram 513 frequencies x 1405 times, 0 to 24000 Hz, window 1024, hop 512,
    48000 Hz, start 2013-03-23T12:35:18.900000>
    >>> s.utc_times[0]                       # the first window's centre
    numpy.datetime64('2013-03-23T12:35:18.910667')
    """
    a = np.asarray(x)
    if a.ndim != 1:
        raise ValueError("x must be one-dimensional: one channel, e.g. frames[:, 0]")
    if a.dtype.kind not in "iuf":
        raise TypeError(f"x must hold numbers, not {a.dtype}")
    # Before the float64 copy, which for a refused length would be gigabytes.
    if len(a) > 2147483647:
        raise ValueError("at most 2147483647 samples per spectrogram")
    window = _window_length(window, nperseg)
    if noverlap is not None:
        if overlap is not None:
            raise TypeError("give the overlap once: overlap or noverlap, not both")
        overlap = check_int(noverlap, "noverlap")
    overlap = window // 2 if overlap is None else check_int(overlap, "overlap")
    db = check_bool(db, "db")
    if band is not None:
        try:
            low, high = band
            band = (float(low), float(high))
        except (TypeError, ValueError) as e:
            raise TypeError("band must be (low, high) in hertz") from e
    first = None if start is None else np.datetime64(to_microseconds(start, "start"), "us")
    samples = np.ascontiguousarray(a, dtype=np.float64)
    computed = _kirva.spectrogram(samples, float(sample_rate), int(window), int(overlap), band)
    return Spectrogram(computed, first, db)
