"""The compiled module checks every argument itself: called directly with bad ones it raises,
it never reaches the library's assertions (which would end the interpreter)."""

import numpy as np
import pytest

import kirva
from kirva import _kirva


def test_file_and_writer_refuse_bad_buffers(tmp_path):
    path = tmp_path / "x.wav"
    kirva.write(path, np.arange(20, dtype=np.int16).reshape(10, 2), {"sample_rate": 8000})
    f = _kirva.File(bytes(path))
    for out, error in [
        (np.empty((4, 2), ">i2"), TypeError),
        (np.empty((4, 2), np.int32), TypeError),
        (np.empty((4, 3), np.int16), ValueError),
        (np.empty(8, np.int16), ValueError),
        (np.empty((4, 2, 1), np.int16), ValueError),
        (np.empty((8, 2), np.int16)[::2], ValueError),
    ]:
        with pytest.raises(error):
            f.read_into(out)
    # An int16 dtype that is equal but not the same object is accepted.
    out = np.empty((4, 2), np.dtype("<i2").newbyteorder("="))
    assert f.read_into(out) == 4 and f.position == 4
    assert f.read_into(np.empty((0, 2), np.int16)) == 0
    f.close()
    with pytest.raises(ValueError):
        f.read_into(np.empty((4, 2), np.int16))
    with pytest.raises(ValueError):
        f.read_pps()

    record = kirva.FileInfo(sample_rate=8000, n_channels=1).to_record()
    for args, error in [
        ((bytes(tmp_path / "w.wav"), record[:-1]), ValueError),
        (
            (bytes(tmp_path / "w.wav"), kirva.FileInfo(sample_rate=8000, n_channels=0).to_record()),
            ValueError,
        ),
        (
            (
                bytes(tmp_path / "w.wav"),
                kirva.FileInfo(sample_rate=float("nan"), n_channels=1).to_record(),
            ),
            ValueError,
        ),
    ]:
        with pytest.raises(error):
            _kirva.Writer(*args)
    w = _kirva.Writer(bytes(tmp_path / "w.wav"), record)
    for frames, error in [
        (np.zeros((3, 2), np.int16), ValueError),
        (np.zeros((3, 1), np.float32), TypeError),
    ]:
        with pytest.raises(error):
            w.write(frames)
    for marks, error in [(np.zeros(3), TypeError), (np.zeros((2, 2), np.int64), ValueError)]:
        with pytest.raises(error):
            w.write_pps(marks)
    w.write(np.zeros((0, 1), np.int16))
    w.write_pps(np.zeros(0, kirva.PPS_DTYPE))
    w.close()
    with pytest.raises(ValueError):
        w.write(np.zeros((3, 1), np.int16))


def test_decoder_spectrogram_and_fit_refuse_bad_arguments():
    d = _kirva.GpsDecoder(1, 2, 48000.0, 4800.0, 0.1, 8000, 3000, False, True)
    for block, error in [
        (np.zeros((4, 2), ">i2"), TypeError),
        (np.zeros((4, 2), np.int32), TypeError),
        (np.zeros((8, 2), np.int16)[::2], ValueError),
    ]:
        with pytest.raises(error):
            d.decode(block)
    with pytest.raises(ValueError):
        _kirva.GpsDecoder(9, 2, 48000.0, 4800.0, 0.1, 8000, 3000, False, True)
    for samples in (np.zeros(10, np.float32), np.zeros(20)[::2], np.zeros((5, 2))):
        with pytest.raises(TypeError):
            _kirva.spectrogram(samples, 8000.0, 4, 2)
    for marks in (np.zeros(4), np.zeros((2, 2), np.int64)):
        with pytest.raises((TypeError, ValueError)):
            _kirva.fit_pps(marks, 48000.0)
    with pytest.raises(ValueError):
        _kirva.format_time(0, "a\0b")
