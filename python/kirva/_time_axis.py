"""Time of a frame and frame of a time on a clock line (start, sample_rate).

The arithmetic is libkirva's (kirva_time_of_frame, kirva_frame_at_time), so the package and
the toolbox agree to the microsecond on where every frame lies.
"""

from __future__ import annotations

from typing import Any, Optional

import numpy as np

from . import _kirva
from ._info import to_microseconds

#: The choices of frame_at(round=...): None gives fractional frames.
ROUNDINGS = (None, "nearest", "floor", "ceil")


def _scalar_us(value: Any) -> int:
    if isinstance(value, str):
        return parse_utc(value)
    try:
        return to_microseconds(value, "a time")
    except TypeError:
        raise TypeError(
            "a time must be a datetime64, a datetime, ISO 8601 text or microseconds, "
            f"not {type(value).__name__}"
        ) from None


def parse_utc(text: str) -> int:
    """Microseconds since 1970 of ISO 8601 UTC text ("2013-03-23T12:03:30.25Z"; the Z or an
    offset of +00:00 may be left out, other offsets are refused)."""
    t = text.strip()
    if t.endswith(("Z", "z")):
        t = t[:-1]
    elif t.endswith(("+00:00", "+0000")):
        t = t[: t.rindex("+")]
    try:
        value = np.datetime64(t, "us")
    except ValueError:
        raise ValueError(f"{text!r} is not an ISO 8601 UTC time (2013-03-23T12:03:30Z)") from None
    if np.isnat(value):
        raise ValueError(f"{text!r} is not a time")
    return int(value.view(np.int64))


def to_us(times: Any) -> np.ndarray:
    """Microseconds since 1970 (int64 array, 0-d for a scalar) of times given as datetime64
    (any unit), datetime, ISO 8601 text or int microseconds, alone or in a sequence."""
    a = np.asarray(times)
    if a.dtype.kind == "M":
        if np.isnat(a).any():
            raise ValueError("a time is NaT")
        return a.astype("datetime64[us]").astype(np.int64)
    if a.dtype.kind in "iu":
        return a.astype(np.int64)
    if a.dtype.kind == "b":
        raise TypeError("a time must be a datetime64, a datetime, ISO 8601 text or microseconds")
    flat = [_scalar_us(v) for v in np.ravel(a)] if a.dtype.kind in "OUS" else None
    if flat is None:
        raise TypeError(f"times of dtype {a.dtype} are not times")
    return np.asarray(flat, dtype=np.int64).reshape(a.shape)


def time_of(start_us: int, sample_rate: float, frames: Any):
    """UTC times (datetime64[us]) of frames (scalar or array; fractions allowed)."""
    a = np.asarray(frames)
    if a.dtype.kind not in "iuf" or a.dtype.kind == "b":
        raise TypeError(f"frames must be numbers, not {a.dtype}")
    us = _kirva.time_of_frames(int(start_us), float(sample_rate), a.astype(np.float64))
    out = us.view("datetime64[us]")
    return out[()] if out.ndim == 0 else out


def time_of_one(start_us: int, sample_rate: float, frame: float) -> int:
    """Microseconds of one frame (the scalar form of time_of, for indexes of many recordings)."""
    return int(_kirva.time_of_frames(int(start_us), float(sample_rate), np.array(float(frame))))


def frame_at(start_us: int, sample_rate: float, times: Any, round: Optional[str] = None):
    """Frames at UTC times: float frames (``round=None``), or int64 frames: "nearest", "floor"
    (the last frame whose time is at or before), "ceil" (the first at or after).  "floor" and
    "ceil" compare with the times that time_of() gives, microsecond for microsecond."""
    if round not in ROUNDINGS:
        raise ValueError(f"round must be one of None, 'nearest', 'floor', 'ceil', not {round!r}")
    us = to_us(times)
    start_us, sample_rate = int(start_us), float(sample_rate)
    x = _kirva.frames_at_times(start_us, sample_rate, us)
    if round is None:
        return x[()] if x.ndim == 0 else x
    if round == "nearest":
        k = np.rint(x).astype(np.int64)
    else:
        # Times are whole microseconds: frame k's time may be rounded up to `us` or down from
        # it, so the candidate is moved by one frame where time_of() says so.
        half = 0.5e-6 * sample_rate
        if round == "floor":
            k = np.floor(x + half).astype(np.int64)
            k -= _times(start_us, sample_rate, k) > us
            k += _times(start_us, sample_rate, k + 1) <= us
        else:
            k = np.ceil(x - half).astype(np.int64)
            k += _times(start_us, sample_rate, k) < us
            k -= _times(start_us, sample_rate, k - 1) >= us
    return int(k) if k.ndim == 0 else k


def _times(start_us: int, sample_rate: float, frames: np.ndarray) -> np.ndarray:
    return _kirva.time_of_frames(start_us, sample_rate, frames.astype(np.float64))
