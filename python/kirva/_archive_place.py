"""Where a recording's frames lie on the UTC axis, from its summary row.

One rule, kept here alone so that every reader of the tables places a recording the same
way: its first frame at the fitted start of its PPS fit, its length its frames divided by
the fitted rate.  A recording without a fit falls back on its stated start and its frames
at its stated rate (or its stated duration).  The file's name is never used.
"""

from __future__ import annotations

import numpy as np
import pandas as pd

NS = 10**9


def utc_ns(texts: pd.Series) -> np.ndarray:
    """ISO 8601 UTC texts as int64 ns since 1970; NaT (int64 min) where empty or unreadable."""
    parsed = pd.to_datetime(texts, utc=True, errors="coerce")
    return parsed.dt.tz_localize(None).to_numpy().astype("datetime64[ns]").astype(np.int64)


NAT = np.iinfo(np.int64).min


def placement(frame: pd.DataFrame) -> tuple[np.ndarray, np.ndarray]:
    """(first, end) of every row's frames, int64 ns since 1970 UTC; NAT where unknown.

    end is the time just after the last frame.  Uses the columns fit_start, fit_rate,
    start, sample_rate, frames and duration_s (absent columns count as empty).
    """
    n = len(frame)

    def numbers(column):
        if column not in frame:
            return np.full(n, np.nan)
        return frame[column].to_numpy(dtype=np.float64, na_value=np.nan)

    def times(column):
        if column not in frame:
            return np.full(n, NAT, dtype=np.int64)
        return utc_ns(frame[column])

    fit_start = times("fit_start")
    fit_rate = numbers("fit_rate")
    fitted = (fit_start != NAT) & np.isfinite(fit_rate) & (fit_rate > 0)
    first = np.where(fitted, fit_start, times("start"))
    rate = np.where(fitted, fit_rate, numbers("sample_rate"))
    frames = numbers("frames")
    with np.errstate(invalid="ignore", divide="ignore"):
        seconds = np.where(np.isfinite(frames) & (rate > 0), frames / rate, numbers("duration_s"))
    known = (first != NAT) & np.isfinite(seconds) & (seconds >= 0) & (seconds < 1e8)
    length = np.where(known, np.round(np.where(known, seconds, 0) * NS), 0).astype(np.int64)
    end = np.where(known, first + length, NAT)
    first = np.where(known | (first != NAT), first, NAT)
    return first, end


def spans(frame: pd.DataFrame) -> tuple[np.ndarray, np.ndarray]:
    """placement(frame), from the columns span_first and span_end where a reader stored it."""
    if "span_first" in frame and "span_end" in frame:
        return frame["span_first"].to_numpy(), frame["span_end"].to_numpy()
    return placement(frame)
