"""The timing fit against GPS receivers' real faults, on rendered captures, and the nominal
rate a calibrated recording's drift is measured against, down to the archive's row."""

import numpy as np
import pytest

import kirva
from gps_signal import GpsSignal, gpgga, gprmc

HOUR, DAY = 3600, 86400
WEEK_ROLLOVER = 1024 * 7 * DAY
TRUE_RATE = 48000.0 * (1 + 23e-6)


def capture_marks(tmp_path, wrong, seconds=30, dropped=()):
    """Marks decoded from a rendered capture whose bursts k carry their time + wrong[k] s."""

    def burst(k, t):
        if k in dropped:
            return ""
        t += wrong.get(k, 0) * 1000000
        return gprmc(t, 50.8, 4.35) + gpgga(t, 50.8, 4.35, 545.4)

    signal = GpsSignal(sample_rate=TRUE_RATE, n_channels=1, channel=1, noise_rms=30, burst=burst)
    path = tmp_path / "capture.wav"
    kirva.write(path, signal.render(int(seconds * 48000)), {"sample_rate": 48000})
    return kirva.decode_gps(path, channel=1)


# (name, wrong labels, dropped bursts, outliers, out of order, missing seconds)
GLITCHES = [
    ("third burst an hour ahead", {2: HOUR}, (), 1, 0, 0),
    ("one burst a day ahead", {15: DAY}, (), 1, 0, 0),
    ("a date 1024 weeks back", {10: -WEEK_ROLLOVER}, (), 1, 0, 0),
    ("a run of four stale times", {20: -1, 21: -2, 22: -3, 23: -4}, (), 0, 4, 0),
    ("first burst a day ahead", {0: DAY}, (), 1, 0, 0),
    ("last burst an hour behind", {29: -HOUR}, (), 1, 0, 0),
    ("two labels swapped", {12: 1, 13: -1}, (), 2, 0, 0),
    ("two bursts 5 s ahead, one lost", {5: 5, 20: 5}, (25,), 2, 0, 1),
]


@pytest.mark.parametrize(
    "name, wrong, dropped, outliers, out_of_order, missing", GLITCHES, ids=[g[0] for g in GLITCHES]
)
def test_glitches_leave_the_rate_and_count_only_absent_pulses(
    tmp_path, name, wrong, dropped, outliers, out_of_order, missing
):
    marks = capture_marks(tmp_path, wrong, dropped=dropped)
    assert len(marks) == 30 - len(dropped)
    fit = kirva.fit_pps(marks, kirva.nominal_rate(48000))
    assert fit.ppm == pytest.approx(23.0, abs=0.5)
    assert (fit.n_outliers, fit.n_out_of_order, fit.n_missing) == (outliers, out_of_order, missing)
    assert fit.n_used == len(marks) - outliers - out_of_order
    assert (fit.flags == kirva.MARK_OUTLIER).sum() == outliers
    # Frame 0 lies 0.1 s before the first pulse (and the mark a frame before that).
    first = np.datetime64(1364042119000000 - 100000, "us")
    assert abs((fit.start - first) / np.timedelta64(1, "us")) < 200


def test_many_wrong_marks_give_no_fit_and_say_why(tmp_path):
    marks = capture_marks(tmp_path, {1: HOUR, 2: 2 * HOUR, 3: 100, 4: -55}, seconds=6)
    with pytest.raises(ValueError, match="only 2 of 6 marks agree|Only 2 of 6 marks agree"):
        kirva.fit_pps(marks, 48000)
    with pytest.raises(ValueError, match="plausible rate"):
        kirva.fit_pps(marks, 44100)


@pytest.mark.parametrize(
    "stated, nominal",
    [
        (48001.104, 48000.0),
        (48023.04, 48000.0),
        (44100.0, 44100.0),
        (44143.0, 44100.0),
        (96050.0, 96000.0),
        (5512.5, 5512.5),
        (48100.0, 48100.0),
    ],
)
def test_nominal_rate(stated, nominal):
    assert kirva.nominal_rate(stated) == nominal


def test_calibrated_recording_shows_its_drift_in_python_and_the_archive(tmp_path):
    from kirva import archive

    # A card 480 ppm fast, calibrated: the file states the rate its marks showed.
    rate = 48000.0 * (1 + 480e-6)
    marks = np.zeros(20, kirva.PPS_DTYPE)
    marks["position"] = np.round(4800 + np.arange(20) * rate).astype(np.int64)
    marks["time"] = (1364042119000000 + np.arange(20) * 1000000).astype("datetime64[us]")
    path = tmp_path / "RAD_BEDOUR_20130323_1235_BEABCD_SYS001.wav"
    kirva.write(
        path,
        np.zeros((int(20.5 * rate), 1), np.int16),
        {"sample_rate": rate, "start": marks["time"][0]},
        pps=marks,
    )
    with kirva.open(path) as rec:
        assert rec.sample_rate == pytest.approx(rate)
        fit = kirva.fit_pps(rec.pps, kirva.nominal_rate(rec.sample_rate))
    # Twenty whole-frame positions know the rate to some 0.03 Hz (0.6 ppm).
    assert fit.nominal_rate == 48000.0 and fit.ppm == pytest.approx(480.0, abs=1.0)

    row = archive.summarize(str(path), None, None)
    assert row["error"] is None and row["fit_error"] is None
    assert row["nominal_rate"] == 48000.0
    assert row["fit_ppm"] == pytest.approx(480.0, abs=1.0)

    # A table no line holds half of: the row says why, with no figures.
    bad = marks.copy()
    bad["time"][1:14] += (np.arange(1, 14) ** 2 * 7919000).astype("timedelta64[us]")
    other = tmp_path / "RAD_BEDOUR_20130323_1236_BEABCD_SYS001.wav"
    kirva.write(other, np.zeros((int(20.5 * rate), 1), np.int16), {"sample_rate": rate}, pps=bad)
    row = archive.summarize(str(other), None, None)
    assert row["error"] is None and row["fit_rate"] is None and row["fit_ppm"] is None
    assert "7 of 20 marks agree" in row["fit_error"]
