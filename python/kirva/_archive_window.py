"""A station's signal by UTC time across its recordings: kirva.Archive.

Recordings are placed by their clocks (kirva.Placement: the PPS fit, else the record, else the
name), never by file names or file order.  A window is cut into pieces, each taken from one
recording, and the stretches no recording covers become gaps.

Overlaps: where two recordings of a station cover the same time, the copy with the better
clock wins (marks, then record, then name: a PPS fit places samples to microseconds, a stated
start only to what the recorder believed); between clocks of the same kind the earlier
recording keeps running and the later one takes over where it ends, so there is one splice
per overlap and no sample of the running recording is dropped for a copy that is no better.

Time axis: every sample keeps the time its own recording's clock gives it (no resampling).
Inside one piece samples are 1 / rate apart at that recording's fitted rate; at a splice the
step is whatever the two clocks say (within a sample of the nominal period when they agree).
Fill samples in a gap continue the clock of the recording before the gap (the one after it for
a gap at the window's start), so every sample of the result, filled or not, has a time.
"""

from __future__ import annotations

import dataclasses
import math
import os
from typing import Iterator, Optional

import numpy as np

from ._archive_scan import scan
from ._archive_table import read_table
from ._checks import check_fill_value, check_int, check_read_dtype
from ._placement import Placement, place_file, place_row
from ._time_axis import to_us

#: Frames read from a recording at a time while a window is assembled: memory follows the
#: block, never the window's length times the channels.
_BLOCK = 1 << 16


def _one_time(value, name: str) -> int:
    us = to_us(value)
    if us.ndim != 0:
        raise TypeError(f"{name} must be one time, not {us.shape[0]} of them")
    return int(us)


def _iso(us: int) -> np.datetime64:
    return np.datetime64(int(us), "us")


@dataclasses.dataclass
class _StationIndex:
    placements: list  # sorted by start
    starts: np.ndarray  # int64 microseconds, sorted
    ends: np.ndarray  # int64 microseconds, in the same order
    longest: int  # microseconds of the longest recording

    @classmethod
    def of(cls, placements: list) -> "_StationIndex":
        placements = sorted(placements, key=lambda p: (p.start_us, p.rank, os.fsencode(p.path)))
        starts = np.array([p.start_us for p in placements], dtype=np.int64)
        ends = np.array([p.end_us for p in placements], dtype=np.int64)
        longest = int((ends - starts).max()) if len(placements) else 0
        return cls(placements, starts, ends, longest)

    def overlapping(self, t0: int, t1: int) -> list:
        lo = int(np.searchsorted(self.starts, t0 - self.longest, "left"))
        hi = int(np.searchsorted(self.starts, t1, "left"))
        return [self.placements[i] for i in range(lo, hi) if self.ends[i] > t0]

    def nearest(self, t0: int, t1: int) -> Placement:
        """The recording closest in time to a window that none overlaps."""
        i = int(np.searchsorted(self.starts, t1, "left"))  # those before i end by t0
        candidates = []
        if i > 0:
            j = int(np.argmax(self.ends[:i]))
            candidates.append((t0 - int(self.ends[j]), j))
        if i < len(self.placements):
            candidates.append((int(self.starts[i]) - t1, i))
        return self.placements[min(candidates)[1]]


@dataclasses.dataclass(frozen=True)
class _Segment:
    """Frames k0..k1-1 of a recording's clock: read from its file, or filled."""

    placement: Placement
    k0: int
    k1: int
    filled: bool

    @property
    def frames(self) -> int:
        return self.k1 - self.k0


@dataclasses.dataclass
class Window:
    """The samples of one station over a UTC window, as Archive.read() gives them.

    ``data`` holds the frames (a numpy masked array, masked where no recording covers the
    time, when read with ``fill_value=None``); ``times`` (computed when first asked for) the
    UTC time of every frame, datetime64[us]; ``gaps`` the gaps and overlaps met (as
    Archive.gaps()); ``segments`` where each stretch of the result comes from.  Unpacks as
    ``data, times = archive.read(...)``.
    """

    station: str
    start: np.datetime64
    end: np.datetime64
    data: np.ndarray
    _rows: list = dataclasses.field(repr=False)
    _segments: list = dataclasses.field(repr=False)
    _times: Optional[np.ndarray] = dataclasses.field(default=None, repr=False)

    @property
    def gaps(self):
        """The gaps and overlaps of the window, as Archive.gaps() gives them."""
        import pandas as pd

        return _gap_table(pd, self._rows)

    @property
    def times(self) -> np.ndarray:
        if self._times is None:
            parts = [
                s.placement.time_of(np.arange(s.k0, s.k1, dtype=np.int64)) for s in self._segments
            ]
            self._times = np.concatenate(parts) if parts else np.zeros(0, dtype="datetime64[us]")
        return self._times

    @property
    def sample_rate(self) -> Optional[float]:
        """The rate of the first recording's clock (each piece keeps its own: see segments)."""
        return self._segments[0].placement.sample_rate if self._segments else None

    @property
    def segments(self) -> list:
        """One dict per stretch of the result, in time order: offset (first index in data),
        frames, path (None for a filled gap), first_frame (in that recording), time_source,
        sample_rate."""
        out, offset = [], 0
        for s in self._segments:
            out.append(
                {
                    "offset": offset,
                    "frames": s.frames,
                    "path": None if s.filled else s.placement.path,
                    "first_frame": None if s.filled else s.k0,
                    "time_source": s.placement.time_source,
                    "sample_rate": s.placement.sample_rate,
                }
            )
            offset += s.frames
        return out

    def __iter__(self) -> Iterator:
        return iter((self.data, self.times))

    def __len__(self) -> int:
        return len(self.data)


class Archive:
    """The recordings of a folder tree (or of a ``kirva-archive summary`` table), by station
    and UTC time.

    >>> import os
    >>> archive = kirva.Archive(os.path.dirname(kirva.example().path))   # a folder tree
    >>> archive.stations()
    ['BEABCD']
    >>> w = archive.read("BEABCD", "2013-03-23T12:35:32Z", "2013-03-23T12:35:35Z")
    >>> len(w.data), int(w.data.mask.sum())      # masked where no recording covers the time
    (144003, 52817)
    >>> w.gaps[["start", "end", "frames", "kind"]]   # the recording ends at 12:35:33.9
                           start                 end  frames kind
    0 2013-03-23 12:35:33.899677 2013-03-23 12:35:35   52817  gap

    ``Archive(table="summary.csv")`` indexes from a table written by ``kirva-archive
    summary`` (CSV or JSON Lines) without opening a file; ``Archive(root)`` walks the folder
    (files whose names end in ".wav") and opens each recording once (its record and PPS
    marks, which it fits), when first asked.  A station file is a station's by its record,
    other recordings by their names.  ``gps_channel`` places recordings by the marks
    decoded from that channel (slow: every file is decoded) instead of their stored ones.
    Recordings that cannot be placed (no start, no station, unreadable) are listed in
    ``unplaced`` with the reason.

    Times are numpy.datetime64, datetime.datetime (naive means UTC), ISO 8601 UTC text
    ("2013-03-23T12:03:30.5Z") or int microseconds since 1970.  A window is half-open: it
    holds the frames whose times t satisfy start <= t < end.
    """

    def __init__(
        self,
        root=None,
        *,
        table=None,
        gps_channel: Optional[int] = None,
    ):
        if (root is None) == (table is None):
            raise TypeError("give either a folder (root) or a summary table (table=)")
        if gps_channel is not None:
            gps_channel = check_int(gps_channel, "gps_channel")
            if gps_channel < 1:
                raise ValueError("gps_channel counts from 1")
        if root is not None:
            roots = [root] if isinstance(root, (str, bytes, os.PathLike)) else list(root)
            self._roots: Optional[list] = [os.fsdecode(os.fspath(r)) for r in roots]
            for r in self._roots:
                if not os.path.exists(r):
                    raise FileNotFoundError(2, "No such file or directory", r)
        else:
            self._roots = None
        self._table = None if table is None else os.fsdecode(os.fspath(table))
        if self._table is not None and not os.path.isfile(self._table):
            raise FileNotFoundError(2, "No such file or directory", self._table)
        self._gps_channel = gps_channel
        self._index: Optional[dict] = None
        self._unplaced: list = []

    # -- the index --------------------------------------------------------------------------
    def _placements(self) -> Iterator[Placement]:
        if self._table is not None:
            jsonl = self._table.endswith((".jsonl", ".json"))
            for row in read_table(self._table, jsonl):
                placement = place_row(row)
                if placement is None:
                    self._unplaced.append((row["path"], row.get("error") or "no start or station"))
                else:
                    yield placement
            return
        found, errors = scan(self._roots or [])
        self._unplaced.extend((e.path, e.error) for e in errors)
        for f in found:
            try:
                placement = place_file(f.path, self._gps_channel)
            except Exception as error:  # noqa: BLE001 - a broken file is listed, not fatal
                self._unplaced.append((f.path, str(error)))
                continue
            if placement is None or not placement.station or placement.frames <= 0:
                self._unplaced.append((f.path, "nothing gives its start, station or frames"))
            else:
                yield placement

    def _stations(self) -> dict:
        if self._index is None:
            by_station: dict = {}
            for p in self._placements():
                by_station.setdefault(p.station, []).append(p)
            self._index = {s: _StationIndex.of(ps) for s, ps in by_station.items()}
        return self._index

    def _station(self, station: str) -> _StationIndex:
        if not isinstance(station, str):
            raise TypeError(f"station must be a str, not {type(station).__name__}")
        index = self._stations()
        if station not in index:
            known = ", ".join(sorted(index)) or "none"
            raise ValueError(f"no recordings of station {station!r} (stations: {known})")
        return index[station]

    @property
    def unplaced(self) -> list:
        """(path, reason) of every recording the index could not place."""
        self._stations()
        return list(self._unplaced)

    def stations(self) -> list:
        """The station codes that have recordings, sorted."""
        return sorted(self._stations())

    def _window(self, start, end) -> tuple:
        t0, t1 = _one_time(start, "start"), _one_time(end, "end")
        if t1 <= t0:
            raise ValueError("end must lie after start")
        return t0, t1

    def recordings(self, station: str, start=None, end=None):
        """The recordings of a station that overlap the window (all without one), in time
        order: a pandas.DataFrame with path, start, end (datetime64[us], end = just after the
        last frame), sample_rate (on the UTC axis), frames, channels and time_source
        ("marks", "record", "name")."""
        import pandas as pd

        index = self._station(station)
        if start is None and end is None:
            chosen = index.placements
        else:
            t0 = index.starts.min() if start is None else _one_time(start, "start")
            t1 = index.ends.max() if end is None else _one_time(end, "end")
            chosen = index.overlapping(int(t0), int(t1))
        return pd.DataFrame(
            {
                "path": [p.path for p in chosen],
                "start": np.array([p.start for p in chosen], dtype="datetime64[us]"),
                "end": np.array([p.end for p in chosen], dtype="datetime64[us]"),
                "sample_rate": np.array([p.sample_rate for p in chosen], dtype=float),
                "frames": np.array([p.frames for p in chosen], dtype=np.int64),
                "channels": np.array([p.channels for p in chosen], dtype=np.int64),
                "time_source": [p.time_source for p in chosen],
            }
        )

    # -- windows ----------------------------------------------------------------------------
    def _plan(self, station: str, t0: int, t1: int) -> tuple:
        """The segments of a window (time order) and its gap and overlap rows."""
        index = self._station(station)
        chosen = index.overlapping(t0, t1)
        pieces = _pieces(chosen, t0, t1)
        segments: list = []
        rows: list = []
        if not pieces:
            clock = index.nearest(t0, t1)
            k0, k1 = clock.frame_at(t0, "ceil"), clock.frame_at(t1, "ceil")
            _fill(segments, rows, clock, k0, k1, t0, t1, None, None)
            return segments, rows
        first = pieces[0]
        k = first.placement.frame_at(t0, "ceil")
        t_first = _time(first.placement, first.k0)
        _fill(segments, rows, first.placement, k, first.k0, t0, t_first, None, first.placement.path)
        for before, after in zip(pieces, pieces[1:]):
            segments.append(before)
            clock = before.placement
            gap_start = _time(clock, before.k1)
            gap_end = _time(after.placement, after.k0)
            x = float(clock.frame_at(gap_end)) - before.k1
            n = _gap_frames(x, clock.sample_rate)
            _fill(
                segments,
                rows,
                clock,
                before.k1,
                before.k1 + n,
                gap_start,
                gap_end,
                clock.path,
                after.placement.path,
            )
        last = pieces[-1]
        segments.append(last)
        k = last.placement.frame_at(t1, "ceil")
        t_last = _time(last.placement, last.k1)
        _fill(segments, rows, last.placement, last.k1, k, t_last, t1, last.placement.path, None)
        rows.extend(_overlaps(chosen, t0, t1))
        rows.sort(key=lambda r: (r["start"], r["kind"]))
        return segments, rows

    def gaps(self, station: str, start, end):
        """Gaps and overlaps of a station's recordings inside the window, in time order: a
        pandas.DataFrame with start, end (datetime64[us]), seconds, frames (of the clock
        before a gap; of the overlapping stretch), kind ("gap" or "overlap"), and the paths
        before and after (for an overlap: the copy that wins, then the one that yields).
        A stretch shorter than one sample is neither.  The window's own edges count: a
        window that starts before the first recording starts with a gap."""
        import pandas as pd

        t0, t1 = self._window(start, end)
        _, rows = self._plan(station, t0, t1)
        return _gap_table(pd, rows)

    def read(
        self,
        station: str,
        start,
        end,
        channel: Optional[int] = 1,
        dtype="int16",
        fill_value=None,
    ) -> Window:
        """The station's samples from ``start`` to ``end`` (UTC, half-open) across its
        recordings: a kirva.Window (``data, times = archive.read(...)``).

        ``channel`` counts from 1; None gives every channel, shape (frames, channels).
        ``dtype`` is "int16" (the stored samples), "float32" or "float64" (full scale
        +-1.0).  Where no recording covers the time the result holds ``fill_value``, or, when
        it is None, is a numpy masked array masked there (ObsPy's merge does the same).  The
        window always spans start to end: a stretch before the first recording or after the
        last is a gap like any other (all of the window, when no recording overlaps it).
        """
        d = check_read_dtype(dtype)
        t0, t1 = self._window(start, end)
        segments, rows = self._plan(station, t0, t1)
        channels = {s.placement.channels for s in segments}
        if channel is None:
            if len(channels) != 1:
                raise ValueError("the recordings have different channel counts: name a channel")
            width = channels.pop()
        else:
            channel = check_int(channel, "channel")
            if not 1 <= channel <= min(channels):
                raise ValueError(
                    f"channel {channel} does not exist (recordings have {min(channels)})"
                )
            width = 0
        if fill_value is not None:
            fill_value = check_fill_value(fill_value, d)
        total = sum(s.frames for s in segments)
        shape = (total, width) if width else (total,)
        # Every frame is written below (read, or filled), so nothing is zeroed twice.
        out = np.empty(shape, dtype=d)
        mask = np.zeros(total, dtype=bool) if fill_value is None else None
        offset = 0
        for s in segments:
            part = out[offset : offset + s.frames]
            if s.filled:
                if mask is None:
                    part[...] = fill_value
                else:
                    part[...] = 0
                    mask[offset : offset + s.frames] = True
            else:
                _read_into(part, s, channel, d)
            offset += s.frames
        data: np.ndarray
        if mask is not None:
            full = mask if not width else np.repeat(mask[:, None], width, axis=1)
            data = np.ma.MaskedArray(out, mask=full)
        else:
            data = out
        return Window(station, _iso(t0), _iso(t1), data, rows, segments)


def _time(p: Placement, k: int) -> int:
    return int(p.time_of(k).astype(np.int64))


def _gap_frames(x: float, sample_rate: float) -> int:
    """Frames in a gap of x frame periods: none below one period (times are whole
    microseconds, so one period may measure up to a microsecond short)."""
    return int(round(x)) if x >= 1.0 - 1e-6 * sample_rate else 0


def _fill(
    segments: list,
    rows: list,
    clock: Placement,
    k0: int,
    k1: int,
    t_start: int,
    t_end: int,
    before: Optional[str],
    after: Optional[str],
):
    if k1 <= k0:
        return
    segments.append(_Segment(clock, int(k0), int(k1), True))
    rows.append(
        {
            "start": t_start,
            "end": t_end,
            "seconds": (t_end - t_start) / 1e6,
            "frames": int(k1 - k0),
            "kind": "gap",
            "before": before,
            "after": after,
        }
    )


def _pieces(chosen: list, t0: int, t1: int) -> list:
    """Disjoint stretches of the recordings in time order, each from the copy that wins it."""
    taken: list = []  # disjoint (a, b) microsecond intervals, sorted
    pieces = []
    for p in sorted(chosen, key=lambda p: (p.rank, p.start_us, os.fsencode(p.path))):
        a, b = p.start_us, p.end_us
        free, cursor = [], a
        for ta, tb in taken:
            if tb <= cursor or ta >= b:
                continue
            if ta > cursor:
                free.append((cursor, ta))
            cursor = max(cursor, tb)
        if cursor < b:
            free.append((cursor, b))
        for fa, fb in free:
            # A frame belongs to the stretch its time falls in, to half a period: recordings
            # that meet within a microsecond or two lose no frame and repeat none.
            k0 = max(int(math.ceil(float(p.frame_at(fa)) - 0.5)), 0)
            k1 = min(int(math.ceil(float(p.frame_at(fb)) - 0.5)), p.frames)
            if k1 > k0:
                pieces.append(_Segment(p, k0, k1, False))
        taken = sorted(taken + [(a, b)])
    pieces.sort(key=lambda s: _time(s.placement, s.k0))
    # The window's edges: the first frame at or after t0, the frames before t1.
    out = []
    for s in pieces:
        k0 = max(s.k0, s.placement.frame_at(t0, "ceil"))
        k1 = min(s.k1, s.placement.frame_at(t1, "ceil"))
        if k1 > k0:
            out.append(_Segment(s.placement, k0, k1, False))
    return out


def _overlaps(chosen: list, t0: int, t1: int) -> list:
    """Overlap rows of the recordings (start order), clipped to the window."""
    rows = []
    ordered = sorted(chosen, key=lambda p: (p.start_us, p.rank, os.fsencode(p.path)))
    running: Optional[Placement] = None
    for p in ordered:
        if running is not None:
            end_running = running.end_us
            a = max(p.start_us, t0)
            b = min(end_running, p.end_us, t1)
            frames = (b - a) * min(p.sample_rate, running.sample_rate) / 1e6
            if b > a and frames >= 1.0 - 1e-6 * p.sample_rate:
                winner, loser = (p, running) if p.rank < running.rank else (running, p)
                rows.append(
                    {
                        "start": a,
                        "end": b,
                        "seconds": (b - a) / 1e6,
                        "frames": int(round(frames)),
                        "kind": "overlap",
                        "before": winner.path,
                        "after": loser.path,
                    }
                )
        if running is None or p.end_us > running.end_us:
            running = p
    return rows


def _gap_table(pd, rows: list):
    return pd.DataFrame(
        {
            "start": np.array([r["start"] for r in rows], dtype=np.int64).view("datetime64[us]"),
            "end": np.array([r["end"] for r in rows], dtype=np.int64).view("datetime64[us]"),
            "seconds": np.array([r["seconds"] for r in rows], dtype=float),
            "frames": np.array([r["frames"] for r in rows], dtype=np.int64),
            "kind": [r["kind"] for r in rows],
            "before": [r["before"] for r in rows],
            "after": [r["after"] for r in rows],
        }
    )


def _read_into(part: np.ndarray, s: _Segment, channel: Optional[int], d: np.dtype) -> None:
    """Frames s.k0..s.k1 of the segment's recording into part, block by block."""
    from ._recording import open as open_recording

    read_type = np.int16 if d == np.int16 else np.float64
    with open_recording(s.placement.path) as rec:
        rec.seek(s.k0)
        whole = channel is None or rec.channels == 1
        if whole and part.dtype == read_type and part.flags.c_contiguous:
            target = part if part.ndim == 2 else part[:, np.newaxis]
            n = rec.read(out=target).shape[0]
            _check_count(n, s)
            return
        block = np.empty((min(_BLOCK, s.frames), rec.channels), dtype=read_type)
        done = 0
        while done < s.frames:
            want = min(_BLOCK, s.frames - done)
            got = rec.read(want, out=block).shape[0]
            if got == 0:
                break
            if channel is None:
                part[done : done + got] = block[:got]
            else:
                part[done : done + got] = block[:got, channel - 1]
            done += got
        _check_count(done, s)


def _check_count(n: int, s: _Segment) -> None:
    if n != s.frames:
        raise OSError(
            f"{s.placement.path}: {n} of {s.frames} frames could be read "
            "(the file changed since it was indexed?)"
        )
