"""Spectrograms against scipy.signal.spectrogram."""

import numpy as np
import pytest
from scipy.signal import spectrogram as scipy_spectrogram
from scipy.signal.windows import hamming

import kirva

RATE = 5512.5


def signal(n=8000, seed=2):
    i = np.arange(n)
    rng = np.random.default_rng(seed)
    return 8000.0 * np.sin(2 * np.pi * 1000.0 * i / RATE) + 300.0 * (rng.random(n) - 0.5)


@pytest.mark.parametrize("window, overlap", [(1024, 512), (256, 0), (255, 200), (64, 63)])
def test_equals_scipy_times_the_window_sum(window, overlap):
    """kirva's magnitude is the unnormalised |FFT| of the Hamming-weighted window:
    scipy's "spectrum" scaling divides by sum(w), its "density" scaling by sqrt(fs sum(w^2))."""
    x = signal()
    w = hamming(window, sym=True)
    s = kirva.spectrogram(x, RATE, window, overlap)
    f, t, spectrum = scipy_spectrogram(
        x,
        fs=RATE,
        window=w,
        nperseg=window,
        noverlap=overlap,
        detrend=False,
        scaling="spectrum",
        mode="magnitude",
    )
    _, _, density = scipy_spectrogram(
        x,
        fs=RATE,
        window=w,
        nperseg=window,
        noverlap=overlap,
        detrend=False,
        scaling="density",
        mode="magnitude",
    )
    assert s.magnitude.shape == spectrum.shape
    np.testing.assert_allclose(s.magnitude, spectrum * w.sum(), rtol=1e-9, atol=1e-7)
    np.testing.assert_allclose(
        s.magnitude, density * np.sqrt(RATE * (w * w).sum()), rtol=1e-9, atol=1e-7
    )
    np.testing.assert_allclose(s.times, t, rtol=1e-12)
    np.testing.assert_allclose(s.frequencies, f, rtol=1e-12)
    assert s.df == RATE / window and s.dt == window / RATE and s.hop == window - overlap


def test_the_tone_is_where_it_should_be():
    s = kirva.spectrogram(signal(), RATE, 1024, 512)
    peak = s.frequencies[np.argmax(s.magnitude.mean(axis=1))]
    assert abs(peak - 1000.0) <= s.df / 2


def test_band_is_a_view_of_the_same_rows():
    x = signal()
    full = kirva.spectrogram(x, RATE, 256, 128)
    band = kirva.spectrogram(x, RATE, 256, 128, band=(900, 1100))
    first = int(900 / full.df + 0.5)
    last = int(1100 / full.df + 0.5)
    np.testing.assert_array_equal(band.magnitude, full.magnitude[first : last + 1])
    np.testing.assert_array_equal(band.frequencies, full.frequencies[first : last + 1])
    assert band.frequency_min == first * full.df and band.frequency_max == last * full.df
    # No copy: the array is a view of the library's matrix, kept alive by the compiled result.
    m = band.magnitude
    assert m.base is band._computed and not m.flags.owndata
    assert band.magnitude.ctypes.data == m.ctypes.data
    del band
    assert np.isfinite(m).all() and m.shape[0] == last - first + 1


def test_integer_samples_keep_their_scale():
    x = (signal() / 4).astype(np.int16)
    np.testing.assert_array_equal(
        kirva.spectrogram(x, RATE, 128, 64).magnitude,
        kirva.spectrogram(x.astype(float), RATE, 128, 64).magnitude,
    )


def test_edge_counts():
    s = kirva.spectrogram(np.ones(4), 8000, 4, 0)
    np.testing.assert_allclose(s.magnitude[:, 0], [1.7, 0.69 * np.sqrt(2), 0], atol=1e-12)
    one = kirva.spectrogram(np.array([-3.0, 2.0]), 8000, 1, 0)
    np.testing.assert_array_equal(one.magnitude, [[3.0, 2.0]])


@pytest.mark.parametrize(
    "args, kwargs, error",
    [
        ((np.ones(100), RATE), dict(window=101), ValueError),
        ((np.ones(100), RATE), dict(window=0), ValueError),
        ((np.ones(100), RATE), dict(window=10, overlap=10), ValueError),
        ((np.ones(100), RATE), dict(window=10, overlap=-1), ValueError),
        ((np.ones(100), 0.0), dict(window=10, overlap=0), ValueError),
        ((np.ones((100, 2)), RATE), dict(window=10, overlap=0), ValueError),
        ((np.array(["a"] * 100), RATE), dict(window=10, overlap=0), TypeError),
        ((np.ones(100), RATE), dict(window=10.0, overlap=0), TypeError),
        ((np.ones(100), RATE), dict(window=10, overlap=0, band=(200, 100)), ValueError),
        ((np.ones(100), RATE), dict(window=10, overlap=0, band=(-5000, -4000)), ValueError),
        ((np.ones(100), RATE), dict(window=10, overlap=0, band=100), TypeError),
    ],
)
def test_bad_arguments(args, kwargs, error):
    with pytest.raises(error):
        kirva.spectrogram(*args, **kwargs)
