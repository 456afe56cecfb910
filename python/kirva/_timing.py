"""The timing fit of a PPS table: what the marks say about the recording's clock."""

from __future__ import annotations

import dataclasses

import numpy as np

from . import _kirva
from ._recording import PPS_DTYPE, _marks_for_writing

MARK_USED = _kirva.MARK_USED
MARK_OUTLIER = _kirva.MARK_OUTLIER
MARK_OUT_OF_ORDER = _kirva.MARK_OUT_OF_ORDER


@dataclasses.dataclass(frozen=True)
class TimingFit:
    """A least-squares line of mark time against frame position (kirva.h's KirvaTimingFit).

    ``sample_rate`` is the rate the marks show, ``ppm`` its offset from
    ``nominal_rate``, ``start`` the UTC time of frame 0 on the line
    (datetime64[us]); residuals are in microseconds. ``residuals`` and
    ``flags`` (MARK_USED, MARK_OUTLIER, MARK_OUT_OF_ORDER) have one entry per
    mark given.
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
    residuals: np.ndarray = dataclasses.field(repr=False, compare=False)
    flags: np.ndarray = dataclasses.field(repr=False, compare=False)


def fit_pps(marks, nominal_rate: float) -> TimingFit:
    """Fits PPS marks (structured array position/time, or (n, 2) int64) against the
    nominal rate in frames per second. Raises ValueError when fewer than two marks can
    be used or the rate is not a positive number."""
    table = _marks_for_writing(marks)
    assert table.dtype == PPS_DTYPE
    r = _kirva.fit_pps(table, float(nominal_rate))
    r["start"] = np.datetime64(r["start"], "us")
    return TimingFit(**r)
