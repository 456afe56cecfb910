"""Defaults and counts that a one-line mistake would change while the broader tests pass: the
talker rule of decode_gps, the fit's separate counts and the unit of its start, the fit's
treatment of repeated marks and of its outlier threshold."""

import numpy as np
import pytest

import kirva
from gps_signal import GpsSignal

RATE = 48000.0
T0 = np.datetime64("2013-03-23T12:35:19", "us")


def test_decode_gps_with_its_defaults_takes_a_multi_constellation_receiver(tmp_path):
    signal = GpsSignal(talker="GN")
    frames = signal.render(int(3.05 * RATE))
    path = tmp_path / "gn.wav"
    kirva.write(path, frames, {"sample_rate": RATE})
    marks = kirva.decode_gps(path, 1)
    assert len(marks) == 3
    assert marks["time"][0] == T0
    assert len(kirva.decode_gps(path, 1, any_talker=False)) == 0


def marks(n, rate=RATE, first=T0, jitter_us=None, seed=1):
    m = np.zeros(n, kirva.PPS_DTYPE)
    m["position"] = np.round(4800 + np.arange(n) * rate).astype(np.int64)
    t = first + np.arange(n) * np.timedelta64(1, "s")
    if jitter_us is not None:
        rng = np.random.default_rng(seed)
        t = t + rng.normal(0, jitter_us, n).round().astype("timedelta64[us]")
    m["time"] = t
    return m


def test_fit_counts_outliers_and_marks_out_of_order_apart():
    m = marks(40)
    m["time"][[7, 19, 30]] += np.timedelta64(5000, "us")  # three outliers
    m["time"][25] = m["time"][24]  # a stuck second: a repeated time, set aside as out of order
    fit = kirva.fit_pps(m, RATE)
    assert (fit.n_outliers, fit.n_out_of_order) == (3, 1)
    assert fit.n_used == 40 - 3 - 1
    assert np.count_nonzero(fit.flags == kirva.MARK_OUTLIER) == 3


def test_fit_start_is_frame_zeros_time_in_microseconds():
    fit = kirva.fit_pps(marks(20), RATE)
    assert fit.start.dtype == np.dtype("datetime64[us]")
    # Frame 0 lies 4800 frames (0.1 s) before the first mark.
    assert fit.start == T0 - np.timedelta64(100000, "us")


@pytest.mark.parametrize("what", ["same position", "same time"])
def test_fit_sets_a_repeated_mark_aside(what):
    m = marks(30)
    extra = m[10].copy()
    if what == "same position":
        extra["time"] += np.timedelta64(1, "s")  # one pulse labelled twice
    else:
        extra["position"] += 37  # a doubled pulse a few frames later
    twice = np.insert(m, 11, extra)
    fit = kirva.fit_pps(twice, RATE)
    assert fit.n_marks == 31
    assert fit.n_used == 30
    assert fit.residual_max < 1.0
    assert fit.sample_rate == pytest.approx(RATE, abs=1e-6)


def test_fit_threshold_keeps_ordinary_jitter_and_single_frame_steps():
    # 10,000 marks with 200 us of jitter: no mark is an outlier of that spread.
    fit = kirva.fit_pps(marks(10000, jitter_us=200), RATE)
    assert fit.n_outliers == 0
    # Marks exactly a second apart, a few moved by one frame: within the two-frame floor.
    m = marks(200)
    m["position"][[17, 90, 150]] += 1
    m["position"][[40, 120]] -= 1
    fit = kirva.fit_pps(m, RATE)
    assert fit.n_outliers == 0
    assert fit.n_used == 200
