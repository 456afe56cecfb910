"""kirva.example(): the capture of `kirva simulate`, stamped with its decoded marks, read back
with python-soundfile and the toolbox."""

import json
import math
import os
import subprocess

import numpy as np
import pytest
import soundfile

import kirva
from kirva import _kirva

PROGRAM = os.environ.get("KIRVA_PROGRAM")
needs_program = pytest.mark.skipif(not PROGRAM, reason="the toolbox was not built")
DEADLINE = 60  # seconds for one run of the toolbox on a few seconds of audio


def run(*args):
    done = subprocess.run(
        [PROGRAM, *args], capture_output=True, text=True, timeout=DEADLINE, check=False
    )
    assert done.returncode == 0, done.stderr
    return done.stdout


@needs_program
@pytest.mark.parametrize(
    "rate, channels, gps_channel, ppm, start, tone",
    [
        (48000, 2, 2, 23.0, "2013-03-23T12:35:18.9Z", 1000.0),
        (44100, 3, 1, -150.0, "2020-02-29T23:59:59.97Z", 0.0),  # noise, late first pulse
    ],
)
def test_capture_is_that_of_kirva_simulate(tmp_path, rate, channels, gps_channel, ppm, start, tone):
    path = tmp_path / "capture.wav"
    args = ["--seconds", "3", "--rate", str(rate), "--channels", str(channels)]
    args += ["--gps-channel", str(gps_channel), "--ppm", str(ppm), "--start", start]
    run("simulate", str(path), *args, *(["--tone", str(tone)] if tone else []))
    expected, file_rate = soundfile.read(path, dtype="int16", always_2d=True)
    start_us = int(np.datetime64(start.rstrip("Z"), "us").astype(np.int64))
    frames = _kirva.simulate_capture(
        3 * rate, rate, channels, gps_channel, ppm, start_us, tone, 200
    )
    assert file_rate == rate
    assert frames.shape == expected.shape
    np.testing.assert_array_equal(frames, expected)


def test_example_is_a_station_recording_of_the_simulated_station():
    with kirva.example() as rec:
        path, pps = rec.path, rec.pps
        assert (rec.kind, rec.name) == ("station", "RAD_BEDOUR_20130323_1235_BEABCD_SYS001.wav")
        assert (rec.info.station_code, rec.info.beacon_code, rec.info.antenna_id) == (
            "BEABCD",
            "BEDOUR",
            1,
        )
    data, rate = soundfile.read(path, dtype="int16", always_2d=True)
    assert (rate, data.shape) == (48000, (15 * 48000, 2))
    # The tone: a 1 kHz sine of amplitude 8000 on channel 1, as `kirva simulate --tone` draws it.
    spectrum = np.abs(np.fft.rfft(data[:48000, 0].astype(float)))
    assert np.argmax(spectrum) == 1000
    assert abs(np.max(np.abs(data[:, 0])) - 8000) <= 1
    # One mark a second, at whole UTC seconds from 12:35:19; the card runs 23 ppm fast, which
    # a plain least-squares line through the marks shows.
    seconds = (pps["time"] - pps["time"][0]) / np.timedelta64(1, "s")
    np.testing.assert_array_equal(seconds, np.arange(15))
    assert pps["time"][0] == np.datetime64("2013-03-23T12:35:19")
    slope = np.polyfit(seconds, pps["position"].astype(float), 1)[0]
    assert (slope / 48000 - 1) * 1e6 == pytest.approx(23, abs=1)


@needs_program
def test_example_marks_are_those_the_toolbox_decodes_and_stores():
    rec = kirva.example(4)
    csv = run("pps", rec.path, "--gps-channel", "2", "--format", "csv").split()
    decoded = [tuple(int(v) for v in line.split(",")[::2]) for line in csv[1:]]
    assert decoded == [(int(p), int(t.astype(np.int64))) for p, t in rec.pps]
    (info,) = json.loads(run("info", "--json", rec.path))
    assert (info["kind"], info["n_pps"], info["n_frames"]) == ("station", 4, 4 * 48000)


def test_example_seconds_make_their_own_file_once():
    first, again, longer = kirva.example(2), kirva.example(2.0), kirva.example(3)
    assert first.path == again.path != longer.path
    assert (len(first), len(first.pps), len(longer), len(longer.pps)) == (96000, 2, 144000, 3)
    np.testing.assert_array_equal(first.read(), longer.read(96000))
    # A file someone removed is made again.
    os.remove(first.path)
    assert len(kirva.example(2).pps) == 2


@pytest.mark.parametrize("seconds", [0, 0.9, 601, math.nan, math.inf, -5])
def test_example_refuses_lengths_that_are_no_example(seconds):
    with pytest.raises(ValueError, match="seconds must lie between 1 and 600"):
        kirva.example(seconds)
