"""Time of a frame and frame of a time: TimingFit, Recording and the C functions beneath."""

import ctypes
from fractions import Fraction

import numpy as np
import pytest

import kirva
from conftest import CONVENTION_NAME, CError, pattern_frames, station_info

DAY = 86400


@pytest.fixture(scope="module")
def day_fit():
    """The fit of a day of marks from a card 37 ppm fast whose frame 0 is not on a microsecond."""
    rate = 48000.0 * (1 + 37e-6)
    start = Fraction(1364083200_000_000) + Fraction(1, 3)
    m = np.zeros(DAY + 1, kirva.PPS_DTYPE)
    secs = np.arange(DAY + 1, dtype=np.int64)
    m["position"] = np.round((secs * 1e6 + 1e6 - 1 / 3) * rate / 1e6).astype(np.int64)
    m["time"] = (1364083200_000_000 + 1_000_000 + secs * 1_000_000).astype("datetime64[us]")
    return kirva.fit_pps(m, 48000), rate, start


def exact_time(start_us: int, rate: float, frame) -> int:
    """start + frame / rate in exact rational arithmetic, rounded to the microsecond."""
    t = Fraction(start_us) + Fraction(frame) * 10**6 / Fraction(rate)
    return int(t + Fraction(1, 2)) if t >= 0 else -int(-t + Fraction(1, 2))


def test_a_day_round_trips_within_a_microsecond(day_fit):
    fit, _, _ = day_fit
    rng = np.random.default_rng(1)
    frames = np.concatenate(
        [[0, 1, 2**31, int(DAY * fit.sample_rate) - 1], rng.uniform(0, DAY * 48000, 2000)]
    )
    frames[4:1004] = np.floor(frames[4:1004])  # whole frames and fractions
    times = fit.time_of(frames)
    assert times.dtype == np.dtype("datetime64[us]") and times.shape == frames.shape
    start_us = int(fit.start.astype(np.int64))
    # Against exact arithmetic: the rounding of a rational, not of our doubles.
    for f, t in zip(frames[:200], times[:200].astype(np.int64)):
        assert abs(int(t) - exact_time(start_us, fit.sample_rate, float(f))) <= 1
    back = fit.frame_at(times)
    assert np.abs(back - frames).max() <= 0.5e-6 * fit.sample_rate + 1e-6
    again = fit.time_of(back)
    assert np.abs(again.astype(np.int64) - times.astype(np.int64)).max() <= 1
    # The other way round: any time, to a frame and back.
    t = (start_us + rng.integers(0, DAY * 10**6, 500)).astype("datetime64[us]")
    assert np.abs(fit.time_of(fit.frame_at(t)).astype(np.int64) - t.astype(np.int64)).max() <= 1


def test_the_fit_finds_the_true_clock_at_the_day_s_end(day_fit):
    fit, rate, start = day_fit
    last = int(DAY * rate)
    truth = start + Fraction(last) * 10**6 / Fraction(rate)
    assert abs(int(fit.time_of(last).astype(np.int64)) - float(truth)) < 2


@pytest.mark.parametrize("mode", ["floor", "ceil", "nearest"])
def test_rounding_modes_agree_with_time_of(day_fit, mode):
    fit, _, _ = day_fit
    rng = np.random.default_rng(2)
    start_us = int(fit.start.astype(np.int64))
    t = start_us + rng.integers(-(10**6), DAY * 10**6, 3000)
    # Times that are exactly the time of a frame are the edge cases that matter.
    t[:1000] = fit.time_of(rng.integers(0, DAY * 48000, 1000)).astype(np.int64)
    k = fit.frame_at(t.view("datetime64[us]"), round=mode)
    assert k.dtype == np.int64
    at = fit.time_of(k).astype(np.int64)
    if mode == "floor":
        assert (at <= t).all() and (fit.time_of(k + 1).astype(np.int64) > t).all()
    elif mode == "ceil":
        assert (at >= t).all() and (fit.time_of(k - 1).astype(np.int64) < t).all()
    else:
        assert (np.abs(at - t) <= 1e6 / fit.sample_rate / 2 + 1).all()


def test_scalars_text_and_datetimes(day_fit):
    fit, _, _ = day_fit
    t = fit.time_of(48000)
    assert isinstance(t, np.datetime64)
    text = np.datetime_as_string(t, unit="us") + "Z"
    assert fit.frame_at(text, round="nearest") == 48000
    assert isinstance(fit.frame_at(t), float)
    assert fit.frame_at(t.astype(object), round="nearest") == 48000  # datetime.datetime
    with pytest.raises(ValueError, match="round must be"):
        fit.frame_at(t, round="up")
    with pytest.raises(ValueError, match="ISO 8601"):
        fit.frame_at("yesterday")
    with pytest.raises(ValueError, match="NaT"):
        fit.frame_at(np.datetime64("NaT"))


def test_recording_says_where_its_time_comes_from(tmp_path, recordings):
    import soundfile

    marked = tmp_path / "marked.wav"
    rate = 8000.0 * (1 + 100e-6)
    m = np.zeros(5, kirva.PPS_DTYPE)
    m["position"] = np.round(np.arange(5) * rate).astype(np.int64) + 100
    m["time"] = np.datetime64("2013-03-23T12:00:01") + np.arange(5) * np.timedelta64(1, "s")
    info = station_info(sample_rate=8000.0, start=np.datetime64("2013-03-23T12:00:00.5"))
    kirva.write(marked, pattern_frames(40000, 1), info, pps=m)
    unmarked = tmp_path / "unmarked.wav"
    kirva.write(unmarked, pattern_frames(100, 1), info)
    free = tmp_path / "free.wav"
    soundfile.write(free, pattern_frames(100, 1), 8000, subtype="PCM_16")
    cases = [
        # path, source, time of frame 100, to within (us): marks lie on whole frames
        (marked, "marks", np.datetime64("2013-03-23T12:00:01"), 63),
        (unmarked, "record", np.datetime64("2013-03-23T12:00:00.5125"), 1),
        (recordings["wav"][0], "name", np.datetime64("2012-01-01T00:00:00.009070"), 1),
        (recordings["spectrum_lab"][0], "record", None, 0),
    ]
    for path, source, at_100, within in cases:
        with kirva.open(path) as rec:
            assert rec.time_source == source, path
            assert rec.name == path.name
            if at_100 is not None:
                assert abs(rec.time_of(100) - at_100) <= np.timedelta64(within, "us"), path
            assert rec.frame_at(rec.time_of(100), round="nearest") == 100
    with kirva.open(free) as rec:
        assert rec.time_source is None and rec.placement() is None
        with pytest.raises(ValueError, match="start time"):
            rec.time_of(0)
    assert CONVENTION_NAME == recordings["wav"][0].name


def test_c_functions_refuse_what_has_no_time(libkirva):
    lib = libkirva
    lib.kirva_time_of_frame.argtypes = [
        ctypes.c_int64,
        ctypes.c_double,
        ctypes.c_double,
        ctypes.POINTER(ctypes.c_int64),
        ctypes.POINTER(ctypes.POINTER(CError)),
    ]
    lib.kirva_frame_at_time.argtypes = [
        ctypes.c_int64,
        ctypes.c_double,
        ctypes.c_int64,
        ctypes.POINTER(ctypes.c_double),
        ctypes.POINTER(ctypes.POINTER(CError)),
    ]
    t, f = ctypes.c_int64(), ctypes.c_double()
    assert lib.kirva_time_of_frame(10**15, 48000.0, 48000.0, ctypes.byref(t), None) == 0
    assert t.value == 10**15 + 10**6
    assert lib.kirva_frame_at_time(10**15, 48000.0, 10**15 - 500000, ctypes.byref(f), None) == 0
    assert f.value == -24000.0
    cases = [
        (lib.kirva_time_of_frame, (0, 0.0, 1.0, ctypes.byref(t)), "sample rate"),
        (lib.kirva_time_of_frame, (0, float("nan"), 1.0, ctypes.byref(t)), "sample rate"),
        (lib.kirva_time_of_frame, (0, 48000.0, float("inf"), ctypes.byref(t)), "out of range"),
        (lib.kirva_time_of_frame, (2**62, 1.0, 2.0**62, ctypes.byref(t)), "out of range"),
        (lib.kirva_frame_at_time, (-(2**63), 48000.0, 2**62, ctypes.byref(f)), "too far"),
    ]
    for function, args, text in cases:
        error = ctypes.POINTER(CError)()
        assert function(*args, ctypes.byref(error)) == -1
        assert error.contents.code == 20001 and text in error.contents.message.decode()
        lib.kirva_free_error(error)
