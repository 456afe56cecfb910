"""Where a recording lies on the UTC axis: its clock line and what the line was taken from.

One placement serves every caller that needs a recording's time span (the archive's windows
and gaps, the days table's availability, the health site's timelines): made from the file
itself (place_file, place_recording), from a row of a table written by ``kirva-archive
summary`` (place_row), or from a whole such table at once (place_table, for a year of rows).
All give the same start and rate, since the table stores the same fit; the file's name gives
a start only where the file states none.

Sources, best first:

- "marks": the timing fit over the recording's PPS marks (stored, or decoded from a GPS
  channel when asked);
- "record": the station record's start and rate (a station file without usable marks; a
  Spectrum Lab file whose own chunk gave the start);
- "name": the start from the file name and the header's rate (a plain WAV, a Spectrum Lab file
  without a time of its own).
"""

from __future__ import annotations

import dataclasses
import math
import os
from typing import Any, Mapping, Optional

import numpy as np

from . import _time_axis

#: Time sources, best first (the order an overlap is decided by).
SOURCES = ("marks", "record", "name")

#: Nanoseconds per second, the unit of place_table's spans.
NS = 10**9
#: place_table's "unknown" time: the most negative int64, numpy's NaT.
NAT = np.iinfo(np.int64).min


@dataclasses.dataclass(frozen=True)
class Placement:
    """A recording on the UTC axis: frame f lies at ``start + f / sample_rate``.

    ``start`` is the UTC time of frame 0 (datetime64[us]); ``sample_rate`` the frames per
    second on the UTC axis (the fitted rate when ``time_source`` is "marks"); ``end`` the time
    just after the last frame (the time of frame ``frames``), so consecutive recordings without
    a gap have ``a.end == b.start``.  ``time_source`` is one of SOURCES.
    """

    path: str
    station: str
    start: np.datetime64
    sample_rate: float
    frames: int
    time_source: str
    channels: int = 1
    #: start and end as int microseconds since 1970.
    start_us: int = dataclasses.field(init=False, repr=False, compare=False)
    end_us: int = dataclasses.field(init=False, repr=False, compare=False)

    def __post_init__(self):
        # Windows and indexes compare these many times: computed once, as plain ints.
        start_us = int(np.datetime64(self.start, "us").view(np.int64))
        end_us = _time_axis.time_of_one(start_us, self.sample_rate, self.frames)
        object.__setattr__(self, "start_us", start_us)
        object.__setattr__(self, "end_us", end_us)

    @property
    def end(self) -> np.datetime64:
        return np.datetime64(self.end_us, "us")

    @property
    def rank(self) -> int:
        """0 for the best source ("marks"), 2 for the worst ("name")."""
        return SOURCES.index(self.time_source)

    def time_of(self, frames):
        """UTC times (datetime64[us]) of frame indices (scalar or array; fractions and frames
        outside the recording allowed)."""
        return _time_axis.time_of(self.start_us, self.sample_rate, frames)

    def frame_at(self, times, round: Optional[str] = None):
        """Frames at UTC times: float, or int64 with ``round`` "nearest", "floor" (last frame
        at or before) or "ceil" (first frame at or after)."""
        return _time_axis.frame_at(self.start_us, self.sample_rate, times, round)


def _start_source(kind: str, start_us: int, path: str) -> str:
    """ "record" when the recording's own metadata gave its start, "name" when its name did."""
    if kind == "station":
        return "record"
    if kind == "wav":
        return "name"
    from ._recording import parse_filename
    from ._errors import KirvaError

    try:
        named = parse_filename(path)
    except (KirvaError, ValueError, TypeError):
        return "record"
    return "name" if int(named.start.astype(np.int64)) == start_us else "record"


def _marks_fit(marks, stated_rate: float):
    """The timing fit of the marks as the archive table stores it, or None."""
    from ._timing import fit_pps, nominal_rate
    from ._errors import KirvaError

    if len(marks) < 2:
        return None
    try:
        return fit_pps(marks, nominal_rate(stated_rate))
    except (KirvaError, ValueError):
        return None


def place_recording(recording, gps_channel: Optional[int] = None) -> Optional[Placement]:
    """The placement of an open kirva.Recording, or None when nothing gives its start (a plain
    WAV with a free name).  Marks decoded from ``gps_channel`` replace the stored ones."""
    info = recording.info
    if gps_channel is None:
        marks = recording.pps
    else:
        from ._gps import decode_gps

        marks = decode_gps(recording.path, gps_channel)
    fit = _marks_fit(marks, float(info.sample_rate))
    if fit is not None:
        start, rate, source = fit.start, float(fit.sample_rate), "marks"
    else:
        start = info.start
        if np.isnat(start):
            return None
        start_us = int(start.astype(np.int64))
        rate, source = float(info.sample_rate), _start_source(info.kind, start_us, recording.path)
    return Placement(
        path=recording.path,
        station=info.station_code,
        start=np.datetime64(start, "us"),
        sample_rate=rate,
        frames=int(info.n_frames),
        time_source=source,
        channels=int(info.n_channels),
    )


def place_file(path, gps_channel: Optional[int] = None) -> Optional[Placement]:
    """The placement of the recording at ``path`` (see place_recording)."""
    from ._recording import open as open_recording

    with open_recording(path) as recording:
        return place_recording(recording, gps_channel)


def _cell(row: Mapping[str, Any], key: str):
    value = row.get(key)
    return None if value is None or value == "" else value


def _fitted(fit_start, fit_rate) -> bool:
    """Whether a row's fit places it: a start and a positive rate (as place_table decides)."""
    if fit_start is None or fit_rate is None:
        return False
    rate = float(fit_rate)
    return math.isfinite(rate) and rate > 0


def place_row(row: Mapping[str, Any]) -> Optional[Placement]:
    """The placement of a recording from its row of a ``kirva-archive summary`` table (cells as
    read back from CSV text or JSON Lines), or None for a row that cannot be placed: the
    recording failed, has no station code, no frames or no start."""
    if _cell(row, "error") is not None:
        return None
    station = _cell(row, "station_code")
    frames = _cell(row, "frames")
    rate = _cell(row, "sample_rate")
    if station is None or frames is None or rate is None or int(frames) <= 0:
        return None
    path = os.fsdecode(row["path"])
    if _fitted(_cell(row, "fit_start"), _cell(row, "fit_rate")):
        start_us = _time_axis.parse_utc(str(row["fit_start"]))
        rate, source = float(row["fit_rate"]), "marks"
    elif _cell(row, "start") is not None:
        start_us = _time_axis.parse_utc(str(row["start"]))
        rate = float(rate)
        source = _start_source(str(row.get("kind") or ""), start_us, path)
    else:
        return None
    return Placement(
        path=path,
        station=str(station),
        start=np.datetime64(start_us, "us"),
        sample_rate=rate,
        frames=int(frames),
        time_source=source,
        channels=int(_cell(row, "channels") or 1),
    )


def utc_ns(texts) -> np.ndarray:
    """ISO 8601 UTC texts (a pandas Series) as int64 ns since 1970; NAT where empty or
    unreadable."""
    import pandas as pd

    parsed = pd.to_datetime(texts, utc=True, errors="coerce")
    return parsed.dt.tz_localize(None).to_numpy().astype("datetime64[ns]").astype(np.int64)


def place_table(frame) -> tuple[np.ndarray, np.ndarray]:
    """(first, end) of every row of a summary table (a pandas DataFrame), int64 ns since 1970
    UTC; NAT where unknown: place_row's rule over a whole table at once.

    first is the fitted start, else the stated one; end is the time just after the last frame.
    Unlike place_row, which must be able to read the samples, a row is placed whatever its
    error or station, and without a frame count its stated duration_s gives its length (tables
    made by hand or by older tools).  Uses the columns fit_start, fit_rate, start, sample_rate,
    frames and duration_s (absent columns count as empty).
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
    return first, end


def table_spans(frame) -> tuple[np.ndarray, np.ndarray]:
    """place_table(frame), from the columns span_first and span_end where a reader stored it."""
    if "span_first" in frame and "span_end" in frame:
        return frame["span_first"].to_numpy(), frame["span_end"].to_numpy()
    return place_table(frame)
