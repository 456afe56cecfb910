"""Creating station recordings from arrays, read back by the package, python-soundfile and sox."""

import os
import subprocess

import numpy as np
import pytest
import soundfile

import kirva
from conftest import pattern_frames, station_info


def marks_of(n, rate=5512.5):
    m = np.zeros(n, kirva.PPS_DTYPE)
    m["position"] = np.round(np.arange(n) * rate + 17).astype(np.int64)
    m["time"] = np.datetime64("2013-03-23T12:35:20") + np.arange(n) * np.timedelta64(1, "s")
    return m


def test_round_trip_with_marks_and_every_field(tmp_path):
    frames = pattern_frames(20000, 3)
    info = station_info()
    marks = marks_of(4)
    path = tmp_path / "out.wav"
    kirva.write(path, frames, info, pps=marks)
    with kirva.open(path) as rec:
        got = rec.info
        np.testing.assert_array_equal(rec.read(), frames)
        np.testing.assert_array_equal(rec.pps, marks)
    expected = info.to_dict()
    expected.update(
        format=1026,
        n_channels=3,
        n_frames=20000,
        n_pps=4,
        kind="station",
        duration=np.timedelta64(int(20000 / 5512.5 * 1e6 + 0.5), "us"),
    )
    assert got.to_dict() == expected
    assert sorted(os.listdir(tmp_path)) == ["out.wav"]  # nothing left beside it


@pytest.mark.parametrize(
    "data, expected",
    [
        (np.array([[0.0], [0.5], [-1.0], [1.0], [-0.25]]), [0, 16384, -32767, 32767, -8192]),
        (np.array([0.0, 2.0, -7.5], np.float32), [0, 32767, -32767]),  # clipped, 1-D is mono
    ],
)
def test_float_data_is_full_scale_at_one(tmp_path, data, expected):
    path = tmp_path / "f.wav"
    kirva.write(path, data, {"sample_rate": 8000})
    with kirva.open(path) as rec:
        np.testing.assert_array_equal(rec.read()[:, 0], expected)


def test_info_from_a_partial_dict_with_other_time_types(tmp_path):
    import datetime

    path = tmp_path / "d.wav"
    start = datetime.datetime(2020, 5, 6, 7, 8, 9, 123456, tzinfo=datetime.timezone.utc)
    kirva.write(
        path,
        np.zeros((100, 2), np.int16),
        {"sample_rate": 48000, "start": start, "beacon_code": "BEIEPE"},
        pps=np.array([[5, 1588748890000000]]),
    )
    with kirva.open(path) as rec:
        assert rec.info.start == np.datetime64("2020-05-06T07:08:09.123456")
        assert rec.info.beacon_code == "BEIEPE" and rec.info.n_channels == 2
        assert rec.pps["time"][0] == np.datetime64(1588748890000000, "us")


def test_files_written_from_python_read_by_soundfile_and_sox(tmp_path):
    frames = pattern_frames(5000, 2)
    path = tmp_path / "s.wav"
    kirva.write(path, frames, station_info(sample_rate=8000.0), pps=marks_of(2, 8000))
    data, rate = soundfile.read(path, dtype="int16")
    assert rate == 8000
    np.testing.assert_array_equal(data, frames)
    raw = subprocess.run(
        ["sox", str(path), "-t", "raw", "-e", "signed", "-b", "16", "-L", "-"],
        check=True,
        capture_output=True,
    ).stdout
    np.testing.assert_array_equal(np.frombuffer(raw, "<i2").reshape(-1, 2), frames)
    soxi = subprocess.run(["soxi", "-c", str(path)], check=True, capture_output=True, text=True)
    assert soxi.stdout.strip() == "2"


def test_bad_arguments_create_nothing(tmp_path):
    good = np.zeros((10, 2), np.int16)
    for data, info, pps, error in [
        (np.zeros((10, 2), np.int32), {"sample_rate": 8000}, None, TypeError),
        (np.zeros((10, 2, 2), np.int16), {"sample_rate": 8000}, None, ValueError),
        (np.array([[np.nan]]), {"sample_rate": 8000}, None, ValueError),
        (good, {"sample_rate": 8000, "n_channels": 3}, None, ValueError),
        (good, {}, None, ValueError),
        (good, {"sample_rate": -1}, None, ValueError),
        (good, {"sample_rate": 8000, "colour": "red"}, None, ValueError),
        (good, {"sample_rate": 8000, "beacon_code": "TOOLONG"}, None, ValueError),
        (good, {"sample_rate": 8000, "antenna_id": 2**40}, None, ValueError),
        (good, {"sample_rate": 8000, "antenna_id": 1.5}, None, TypeError),
        (good, {"sample_rate": 8000, "start": "yesterday"}, None, TypeError),
        (good, [1, 2], None, TypeError),
        (good, {"sample_rate": 8000}, np.zeros(3), TypeError),
        (good, {"sample_rate": 8000}, np.zeros(2, [("a", "i8")]), ValueError),
    ]:
        with pytest.raises(error):
            kirva.write(tmp_path / "x.wav", data, info, pps=pps)
    assert os.listdir(tmp_path) == []


def test_a_failed_creation_raises_kirva_error_and_leaves_nothing(tmp_path):
    with pytest.raises(kirva.KirvaError) as caught:
        kirva.write(
            tmp_path / "no" / "such" / "x.wav", np.zeros((1, 1), np.int16), {"sample_rate": 8000}
        )
    assert caught.value.code == 20000
    # Too many channels for the layer (the record takes them, libsndfile does not).
    with pytest.raises((kirva.KirvaError, ValueError)):
        kirva.write(tmp_path / "x.wav", np.zeros((1, 300), np.int16), {"sample_rate": 8000})
    assert os.listdir(tmp_path) == []


def test_an_existing_file_is_replaced_only_when_the_new_one_is_complete(tmp_path):
    path = tmp_path / "keep.wav"
    kirva.write(path, np.ones((5, 1), np.int16), {"sample_rate": 8000})
    before = path.read_bytes()
    with pytest.raises(ValueError):
        kirva.write(path, np.array([[np.inf]]), {"sample_rate": 8000})
    assert path.read_bytes() == before
    kirva.write(path, np.full((7, 1), 3, np.int16), {"sample_rate": 8000})
    with kirva.open(path) as rec:
        assert rec.frames == 7
