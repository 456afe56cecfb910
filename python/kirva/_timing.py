"""The timing fit of a PPS table: what the marks say about the recording's clock."""

from __future__ import annotations

import dataclasses
from typing import Optional

import numpy as np

from . import _kirva, _time_axis
from ._recording import PPS_DTYPE, _marks_for_writing

MARK_USED = _kirva.MARK_USED
MARK_OUTLIER = _kirva.MARK_OUTLIER
MARK_OUT_OF_ORDER = _kirva.MARK_OUT_OF_ORDER


def nominal_rate(stated_rate: float) -> float:
    """The rate a sound card was set to, from the rate a recording states.

    The standard rate (8000, 11025, 16000, 22050, 32000, 44100, 48000, 88200,
    96000, 176400 or 192000 Hz) within 0.1 % of ``stated_rate``, or
    ``stated_rate`` itself. A calibrated station file states the rate its
    marks showed (48001.104 Hz, say); its drift is measured against 48000 Hz:

    >>> kirva.nominal_rate(48001.104), kirva.nominal_rate(12345.0)
    (48000.0, 12345.0)
    >>> rec = kirva.example()
    >>> round(kirva.fit_pps(rec.pps, kirva.nominal_rate(rec.sample_rate)).ppm)
    23
    """
    return float(_kirva.nominal_rate(float(stated_rate)))


@dataclasses.dataclass(frozen=True)
class TimingStep:
    """A time step: the receiver's labels jump by ``seconds`` (whole seconds,
    labels after minus labels before) at the mark at frame ``position``,
    whose UTC time on frame 0's side of the fit is ``time``
    (datetime64[us])."""

    position: int
    time: np.datetime64
    seconds: int


@dataclasses.dataclass(frozen=True)
class TimingFit:
    """The line of mark time against frame position that the marks agree on
    (kirva.h's KirvaTimingFit).

    ``sample_rate`` is the rate the marks show; ``ppm`` is its offset from
    ``nominal_rate``, the rate given to fit_pps (for a recording, usually
    nominal_rate(rec.sample_rate), so that a calibrated file still shows its
    card's drift). ``start`` is the UTC time of frame 0 on the line
    (datetime64[us]); residuals are in microseconds. ``residuals`` and
    ``flags`` have one entry per mark given: MARK_USED; MARK_OUTLIER, a mark
    off the line (a wrong time label, a false pulse); MARK_OUT_OF_ORDER, a
    mark that repeats the position or time of the one before it (a stale
    time). ``n_missing`` counts the seconds between the first and last used
    mark without a pulse, on the line: a pulse whose label is wrong is an
    outlier, not a missing second.

    ``sample_rate_stderr`` (frames per second), ``ppm_stderr`` and
    ``start_stderr`` (microseconds) are the standard errors of the rate and
    the start, never below what marks on whole frames can know; ``inf`` when
    the marks leave nothing to measure their scatter by (two marks). ``steps``
    lists the time steps (TimingStep): a run of marks a whole number of
    seconds (1 to 60) off the line, fitted with the same rate and its own
    offset; ``start`` is then that of the side holding frame 0. ``n_rival`` is
    the number of marks on the best other line (0 when none holds two).
    """

    sample_rate: float
    nominal_rate: float
    ppm: float
    start: np.datetime64
    residual_rms: float
    residual_max: float
    n_marks: int
    n_used: int
    n_outliers: int
    n_out_of_order: int
    n_missing: int
    sample_rate_stderr: float
    ppm_stderr: float
    start_stderr: float
    steps: tuple
    n_rival: int
    residuals: np.ndarray = dataclasses.field(repr=False, compare=False)
    flags: np.ndarray = dataclasses.field(repr=False, compare=False)

    def time_of(self, frames):
        """UTC times (datetime64[us]) of frame indices on the fitted line, scalar or array
        (fractions and frames outside the recording allowed)."""
        return _time_axis.time_of(int(self.start.astype(np.int64)), self.sample_rate, frames)

    def frame_at(self, times, round: Optional[str] = None):
        """Frame indices at UTC times on the fitted line: floats (``round=None``), or int64
        with ``round`` "nearest", "floor" (the last frame at or before each time) or "ceil"
        (the first at or after).  ``fit.time_of(fit.frame_at(t))`` is t to the microsecond."""
        return _time_axis.frame_at(int(self.start.astype(np.int64)), self.sample_rate, times, round)


def fit_pps(marks, nominal_rate: float) -> TimingFit:
    """Fits PPS marks (structured array position/time, or (n, 2) int64, in any
    order) against the nominal rate in frames per second.

    The line is the one most marks agree with at a rate within 1000 ppm of the
    nominal rate, so wrong GPS seconds anywhere (first, last, a run) are set
    aside as outliers. Raises ValueError with the reason when the marks give
    no trustworthy rate (fewer than two marks, fewer than half of them on one
    line, a rate more than 1000 ppm from nominal) or the rate is not a
    positive number.

    Without a majority a line still stands when it holds two fifths of the
    marks and ten times as many as any other line; two lines holding as many
    marks, and forming no time step, are refused.

    >>> rec = kirva.example()
    >>> fit = kirva.fit_pps(rec.pps, 48000)
    >>> round(fit.ppm), fit.n_used, fit.n_outliers, fit.n_missing, fit.start
    (23, 15, 0, 0, numpy.datetime64('2013-03-23T12:35:18.900022'))
    >>> marks = rec.pps.copy()
    >>> marks["time"][2] += np.timedelta64(3600, "s")      # a GPS second an hour off
    >>> fit = kirva.fit_pps(marks, 48000)
    >>> fit.n_used, fit.n_outliers, fit.flags[2] == kirva.MARK_OUTLIER
    (14, 1, True)
    >>> kirva.fit_pps(rec.pps[:1], 48000)
    Traceback (most recent call last):
    ...
    ValueError: At least two marks are needed for a timing fit
    """
    table = _marks_for_writing(marks)
    assert table.dtype == PPS_DTYPE
    r = _kirva.fit_pps(table, float(nominal_rate))
    r["start"] = np.datetime64(r["start"], "us")
    r["steps"] = tuple(
        TimingStep(int(p), np.datetime64(int(t), "us"), int(s)) for p, t, s in r["steps"]
    )
    return TimingFit(**r)
