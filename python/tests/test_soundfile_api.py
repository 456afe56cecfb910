"""The package's python-soundfile and scipy habits, checked against those libraries on the
same files: kirva.read, seek, len, blocks in soundfile's argument order, spectrograms that
unpack as scipy's."""

import pydoc

import numpy as np
import pytest
import soundfile
from scipy.signal import spectrogram as scipy_spectrogram
from scipy.signal.windows import hamming

import kirva

# (start, stop, frames) as python-soundfile's read takes them.
READ_CASES = [
    (0, None, -1),
    (100, None, -1),
    (-500, None, -1),
    (10, 50, -1),
    (10, -10, -1),
    (50, 10, -1),
    (0, None, 123),
    (-20, None, 7),
    (990, None, 10**12),
    (10**9, None, -1),
]


@pytest.mark.parametrize("kind", ["station", "spectrum_lab", "wav"])
@pytest.mark.parametrize("dtype, always_2d", [("int16", True), ("float64", False)])
def test_read_selects_the_frames_python_soundfile_selects(recordings, kind, dtype, always_2d):
    path, _ = recordings[kind]
    for start, stop, frames in READ_CASES:
        data, info = kirva.read(path, frames, start, stop, dtype=dtype, always_2d=always_2d)
        expected, _ = soundfile.read(path, frames, start, stop, dtype=dtype, always_2d=always_2d)
        assert data.dtype == expected.dtype and data.shape == expected.shape, (start, stop)
        np.testing.assert_array_equal(data, expected)
        assert isinstance(info, kirva.FileInfo) and info.kind == kind
    with pytest.raises(TypeError, match="frames and stop"):
        kirva.read(path, 10, 0, 20)
    with pytest.raises(TypeError):
        kirva.read(path, start=True)


def test_seek_moves_as_python_soundfile_seeks(recordings):
    path, frames = recordings["wav"]
    n = len(frames)
    steps = [
        (0, kirva.SEEK_SET),
        (5000, kirva.SEEK_SET),
        (-7, kirva.SEEK_CUR),
        (-100, kirva.SEEK_END),
        (0, kirva.SEEK_END),
        (3, kirva.SEEK_SET),
        (250, kirva.SEEK_CUR),
    ]
    with kirva.open(path) as rec, soundfile.SoundFile(path) as theirs:
        assert (len(rec), rec.frames, rec.channels, rec.samplerate) == (
            len(theirs),
            theirs.frames,
            theirs.channels,
            theirs.samplerate,
        )
        rec.read()  # to the end: seeking back must work from there
        for offset, whence in steps:
            assert rec.seek(offset, whence) == theirs.seek(offset, whence)
            assert rec.tell() == theirs.tell()
            np.testing.assert_array_equal(rec.read(9), theirs.read(9, dtype="int16"))
        at = rec.tell()
        for offset, whence in [
            (-1, kirva.SEEK_SET),
            (n + 1, kirva.SEEK_SET),
            (1, kirva.SEEK_END),
            (-at - 1, kirva.SEEK_CUR),
        ]:
            with pytest.raises(ValueError, match="outside the recording"):
                rec.seek(offset, whence)
            assert rec.tell() == at
        with pytest.raises(ValueError, match="whence"):
            rec.seek(0, 3)
        np.testing.assert_array_equal(rec.read(), frames[at:])
    with pytest.raises(ValueError, match="closed"):
        rec.seek(0)


def test_seek_reaches_the_frames_of_every_kind_and_keeps_the_marks(recordings):
    for kind, (path, frames) in recordings.items():
        with kirva.open(path) as rec:
            marks = rec.pps
            assert rec.seek(len(frames) // 2) == len(frames) // 2
            np.testing.assert_array_equal(rec.read(5), frames[len(frames) // 2 :][:5], kind)
            assert rec.seek(0) == 0 and rec.tell() == 0
            np.testing.assert_array_equal(rec.read(), frames, kind)
            np.testing.assert_array_equal(rec.pps, marks, kind)


@pytest.mark.parametrize(
    "blocksize, overlap, frames, start",
    [
        (700, 100, -1, 0),
        (4096, 512, -1, 0),
        (1000, 0, 2500, 3000),
        (333, 332, 1000, 10000),
    ],
)
def test_blocks_take_python_soundfile_arguments_in_its_order(
    recordings, blocksize, overlap, frames, start
):
    path, _ = recordings["wav"]
    with kirva.open(path) as rec:
        rec.seek(start)
        ours = list(rec.blocks(blocksize, overlap, frames))
    theirs = list(
        soundfile.blocks(path, blocksize, overlap, frames, start, dtype="int16", always_2d=True)
    )
    assert [len(b) for b in ours] == [len(b) for b in theirs]
    for a, b in zip(ours, theirs):
        np.testing.assert_array_equal(a, b)


def test_blocks_are_bounded_by_the_recording(recordings):
    path, frames = recordings["wav"]
    with kirva.open(path) as rec:
        # Without the bound this would ask for terabytes.
        only = list(rec.blocks(2**40, frames=2**50))
        assert len(only) == 1
        np.testing.assert_array_equal(only[0], frames)
        rec.seek(-10, kirva.SEEK_END)
        assert [len(b) for b in rec.blocks(2**40, 2**39)] == [10]
        # The old order (dtype second) is refused, not taken as an overlap.
        with pytest.raises(TypeError, match="overlap must be an int"):
            rec.blocks(4096, "float64")
    path, frames = recordings["spectrum_lab"]
    with kirva.open(path) as rec:
        mono = list(rec.blocks(400, 0, dtype="float64", always_2d=False))
    assert [b.shape for b in mono] == [(400,), (400,), (200,)]
    np.testing.assert_array_equal(np.concatenate(mono), frames[:, 0] / 32768.0)


def test_spectrogram_unpacks_as_scipy_with_utc_times():
    rate, window, overlap = 5512.5, 256, 64
    x = np.sin(2 * np.pi * 1000.0 * np.arange(6000) / rate) * 8000.0
    start = np.datetime64("2013-03-23T12:35:19.250000")
    f, t, sxx = kirva.spectrogram(x, rate, window, overlap, start=start)
    w = hamming(window, sym=True)
    f_ref, t_ref, s_ref = scipy_spectrogram(
        x,
        fs=rate,
        window=w,
        nperseg=window,
        noverlap=overlap,
        detrend=False,
        scaling="spectrum",
        mode="magnitude",
    )
    np.testing.assert_allclose(f, f_ref, rtol=1e-12)
    np.testing.assert_allclose(t, t_ref, rtol=1e-12)
    np.testing.assert_allclose(sxx, s_ref * w.sum(), rtol=1e-9, atol=1e-7)

    s = kirva.spectrogram(x, rate, window, overlap, start=start)
    utc = s.utc_times
    assert utc.dtype == np.dtype("datetime64[us]") and len(utc) == len(t_ref)
    # The first window's centre: 128 samples at 5512.5 Hz = 23219.954... us after the start.
    assert utc[0] == start + np.timedelta64(23220, "us")
    np.testing.assert_array_equal((utc - start).astype(np.int64), np.rint(t_ref * 1e6))
    assert repr(s) == (
        "<kirva.Spectrogram 129 frequencies x 30 times, 0 to 2756.25 Hz, "
        "window 256, hop 192, 5512.5 Hz, start 2013-03-23T12:35:19.250000>"
    )
    banded = kirva.spectrogram(x, rate, window, overlap, band=(900, 1100))
    assert repr(banded) == (
        "<kirva.Spectrogram 10 frequencies x 30 times, 904.395 to 1098.19 "
        "Hz, window 256, hop 192, 5512.5 Hz>"
    )
    with pytest.raises(ValueError, match="start"):
        banded.utc_times


def test_file_info_help_does_not_spell_out_the_reserved_bytes():
    text = pydoc.render_doc(kirva.FileInfo, renderer=pydoc.plaintext)
    assert "reserved" in text and "\\x00" not in text
    assert kirva.FileInfo().reserved == bytes(256)
