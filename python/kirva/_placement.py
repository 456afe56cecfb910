"""Where a recording lies on the UTC axis: its clock line and what the line was taken from.

One placement serves every caller that needs a recording's time span (the archive's windows
and gaps, availability counts): made from the file itself (place_file, place_recording) or
from a row of a table written by ``kirva-archive summary`` (place_row), the two give the same
start and rate, since the table stores the same fit.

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
import os
from typing import Any, Mapping, Optional

import numpy as np

from . import _time_axis

#: Time sources, best first (the order an overlap is decided by).
SOURCES = ("marks", "record", "name")


@dataclasses.dataclass(frozen=True)
class Placement:
    """A recording on the UTC axis: frame f lies at ``start + f / sample_rate``.

    ``start`` is the UTC time of frame 0 (datetime64[us]); ``sample_rate`` the frames per
    second on the UTC axis (the fitted rate for "marks"); ``end`` the time just after the last
    frame (the time of frame ``frames``), so consecutive recordings without a gap have
    ``a.end == b.start``.
    """

    path: str
    station: str
    start: np.datetime64
    sample_rate: float
    frames: int
    source: str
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
        return SOURCES.index(self.source)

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
        source=source,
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
    if _cell(row, "fit_start") is not None and _cell(row, "fit_rate") is not None:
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
        source=source,
        channels=int(_cell(row, "channels") or 1),
    )
