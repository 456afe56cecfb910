"""The timing fit over PPS marks, and calendar time."""

import datetime

import numpy as np
import pytest

import kirva


def drifting_marks(n, rate, start_us, jitter_us=0.0, seed=4):
    rng = np.random.default_rng(seed)
    m = np.zeros(n, kirva.PPS_DTYPE)
    m["position"] = np.round(np.arange(n) * rate).astype(np.int64) + 1000
    t = start_us + np.arange(n) * 1000000 + np.round(rng.normal(0, jitter_us, n)).astype(np.int64)
    m["time"] = t.astype("datetime64[us]")
    return m


def test_fit_finds_the_rate_and_start():
    rate = 48000.0 * (1 + 12e-6)
    marks = drifting_marks(600, rate, 1364042119000000, jitter_us=2.0)
    fit = kirva.fit_pps(marks, 48000)
    assert fit.sample_rate == pytest.approx(rate, rel=1e-9)
    assert fit.ppm == pytest.approx(12.0, abs=0.01)
    # Frame 0 lies 1000 frames before the first mark.
    expected_start = 1364042119000000 - 1000 / rate * 1e6
    assert abs(int(fit.start.astype(np.int64)) - expected_start) < 5
    assert fit.n_marks == fit.n_used == 600 and fit.n_outliers == 0 and fit.n_missing == 0
    # Whole-frame positions add up to +-10 us of rounding to the 2 us jitter.
    assert 2.0 < fit.residual_rms < 10.0 and fit.residual_max >= fit.residual_rms
    assert fit.residuals.shape == (600,) and (fit.flags == kirva.MARK_USED).all()


def test_outliers_missing_seconds_and_disorder():
    marks = drifting_marks(100, 48000.0, 1364042119000000)
    marks["time"][10] += np.timedelta64(300000, "us")  # a bad mark
    marks = np.delete(marks, [50, 51, 52])  # three seconds without a mark
    marks = np.insert(marks, 20, marks[5])  # a mark out of order
    fit = kirva.fit_pps(marks, 48000)
    assert fit.n_outliers == 1 and fit.flags[10] == kirva.MARK_OUTLIER
    assert fit.n_out_of_order == 1 and fit.flags[20] == kirva.MARK_OUT_OF_ORDER
    # The three seconds deleted; the outlier's pulse is in its place, only its label is wrong.
    assert fit.n_missing == 3 and fit.n_used == len(marks) - 2
    assert fit.residuals[10] == pytest.approx(300000, rel=1e-3)
    # The same table as plain (position, microseconds) pairs.
    pairs = np.stack([marks["position"], marks["time"].astype(np.int64)], axis=1)
    assert kirva.fit_pps(pairs, 48000) == fit


@pytest.mark.parametrize(
    "marks, rate, error",
    [
        (drifting_marks(1, 48000.0, 0), 48000, ValueError),
        (drifting_marks(0, 48000.0, 0), 48000, ValueError),
        (drifting_marks(10, 48000.0, 0), 0, ValueError),
        (drifting_marks(10, 48000.0, 0), float("inf"), ValueError),
        (np.zeros(10), 48000, TypeError),
    ],
)
def test_fit_refuses(marks, rate, error):
    with pytest.raises(error):
        kirva.fit_pps(marks, rate)


def test_mktime_and_format_time():
    assert kirva.mktime(2012, 1, 1) == np.datetime64("2012-01-01T00:00:00.000000")
    assert kirva.mktime(2013, 6, 15, 12, 34, 56, 789).astype(np.int64) == 1371299696000789
    assert kirva.mktime(2012, 2, 30) == kirva.mktime(2012, 3, 1)
    t = 1325376000123456
    for value in (
        t,
        np.datetime64(t, "us"),
        np.datetime64("2012-01-01T00:00:00.123456"),
        datetime.datetime(2012, 1, 1, 0, 0, 0, 123456),
        datetime.datetime(
            2012, 1, 1, 1, 0, 0, 123456, tzinfo=datetime.timezone(datetime.timedelta(hours=1))
        ),
    ):
        assert kirva.format_time(value) == "2012-01-01T00:00:00.123456"
    for pattern, text in [
        ("%D/%M/%Y %h:%m", "01/01/2012 00:00"),
        ("", ""),
        ("100%%", "100%"),
        ("%u%u%u", "123456" * 3),
    ]:
        assert kirva.format_time(t, pattern) == text
    for pattern in ("%x", "%y", "50%"):
        with pytest.raises(ValueError):
            kirva.format_time(t, pattern)
    with pytest.raises(TypeError):
        kirva.format_time("2012-01-01")
    with pytest.raises(ValueError):
        kirva.format_time(np.datetime64("NaT"))
    with pytest.raises(TypeError):
        kirva.mktime(2**40, 1, 1)
