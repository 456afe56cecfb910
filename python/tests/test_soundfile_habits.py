"""More of python-soundfile's and scipy's habits, checked against those libraries on the same
files: module functions info() and blocks(), float32, fill_value past the end, scipy's
spectrogram keywords and decibels."""

import numpy as np
import pytest
import soundfile
from scipy.signal import spectrogram as scipy_spectrogram
from scipy.signal.windows import hamming

import kirva


@pytest.mark.parametrize("kind", ["station", "wav"])
def test_reads_as_python_soundfile_reads(recordings, kind):
    path, _ = recordings[kind]
    n = soundfile.info(path).frames
    cases = [
        # read arguments: frames, start, dtype, fill_value
        (-1, 0, "float32", None),
        (100, n - 40, "float32", 0.5),
        (100, n - 40, "int16", -7),
        (100, n - 40, "float64", None),
        (300, n, "int16", 3),
    ]
    for frames, start, dtype, fill in cases:
        data, _ = kirva.read(path, frames, start, dtype=dtype, fill_value=fill)
        expected, _ = soundfile.read(
            path, frames, start, dtype=dtype, fill_value=fill, always_2d=True
        )
        assert data.dtype == expected.dtype and data.shape == expected.shape, (frames, start)
        np.testing.assert_array_equal(data, expected)
    info = kirva.info(path)
    assert (info.n_frames, info.n_channels) == (n, soundfile.info(path).channels)
    with kirva.open(path) as rec:
        assert rec.name == path.name


@pytest.mark.parametrize(
    "blocksize, overlap, frames, start, dtype, fill",
    [
        (1000, 0, -1, 0, "int16", None),
        (700, 100, -1, 5, "float32", 0.0),
        (4096, 10, 2500, 3, "int16", -1),
    ],
)
def test_blocks_as_python_soundfile_gives_them(
    recordings, blocksize, overlap, frames, start, dtype, fill
):
    path, _ = recordings["station"]
    ours = list(kirva.blocks(path, blocksize, overlap, frames, start, dtype=dtype, fill_value=fill))
    theirs = list(
        soundfile.blocks(
            path, blocksize, overlap, frames, start, dtype=dtype, always_2d=True, fill_value=fill
        )
    )
    assert len(ours) == len(theirs)
    for a, b in zip(ours, theirs):
        assert a.dtype == b.dtype
        np.testing.assert_array_equal(a, b)


def test_scipy_keywords_and_decibels():
    rng = np.random.default_rng(5)
    x = rng.normal(size=20000)
    s = kirva.spectrogram(x, 8000.0, nperseg=256, noverlap=200)
    t = kirva.spectrogram(x, 8000.0, 256, 200)
    np.testing.assert_array_equal(s.magnitude, t.magnitude)
    assert kirva.spectrogram(x, 8000.0, nperseg=256).overlap == 128
    w = hamming(256, sym=True)
    _, _, ref = scipy_spectrogram(
        x,
        8000.0,
        window=w,
        nperseg=256,
        noverlap=200,
        detrend=False,
        scaling="spectrum",
        mode="magnitude",
    )
    _, _, db = kirva.spectrogram(x, 8000.0, nperseg=256, noverlap=200, db=True)
    np.testing.assert_allclose(db, 20 * np.log10(ref * w.sum()), atol=1e-9)
    np.testing.assert_allclose(s.db, db)
    refusals = [
        (dict(window="hann"), "window is the window length"),
        (dict(window=("tukey", 0.25)), "window is the window length"),
        (dict(window=256, nperseg=256), "window or nperseg"),
        (dict(overlap=10, noverlap=10), "overlap or noverlap"),
        (dict(db=1), "db must be a bool"),
    ]
    for kwargs, text in refusals:
        with pytest.raises(TypeError, match=text):
            kirva.spectrogram(x, 8000.0, **kwargs)


def test_unknown_values_are_unknown_and_stored_as_the_library_stores_them(tmp_path, libkirva):
    from conftest import c_open_info

    capture = tmp_path / "capture.wav"
    soundfile.write(capture, np.zeros((10, 1), np.int16), 8000, subtype="PCM_16")
    info = kirva.info(capture)
    assert np.isnat(info.start) and np.isnan(info.antenna_altitude)
    copy = tmp_path / "copy.wav"
    kirva.write(copy, np.zeros((10, 1), np.int16), info)
    stored = c_open_info(libkirva, copy)
    assert stored.start == 0 and stored.antenna_latitude == 0.0 and stored.antenna_azimuth == 0.0
    # A station file's own record is taken as it is, zeros included.
    assert kirva.info(copy).antenna_latitude == 0.0 and kirva.info(copy).start == np.datetime64(
        0, "us"
    )
