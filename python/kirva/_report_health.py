"""The state of every station on every UTC day, from the rows of summary tables.

A day takes the worst state that applies, in this order:
  broken   a recording of that day fails to open (it is there, so it does not make the day
           partial);
  timing   a readable recording whose timing cannot be trusted: its fit failed, more than
           a tenth of its seconds have no mark, its residual RMS is above 100 us, or its
           sound card is more than 500 ppm off (the limits are options); a recording
           without any fit counts when the station's other recordings have one, since its
           GPS then gave nothing;
  partial  fewer recordings than the schedule expects (one per interval);
  ok       none of the above;
  missing  no recording at all.
"""

from __future__ import annotations

import dataclasses

import numpy as np
import pandas as pd

from ._report_options import Limits

STATES = ("ok", "partial", "timing", "broken", "missing")
# Attention lists the worst first within a day.
SEVERITY = {"broken": 0, "timing": 1, "partial": 2, "missing": 3, "ok": 4}
DAY_SECONDS = 86400


@dataclasses.dataclass
class Cell:
    station: str
    day: str  # YYYY-MM-DD
    state: str
    recordings: int  # rows placed on that day, broken ones included
    expected: int
    broken: int
    timing: int

    def as_dict(self) -> dict:
        return dataclasses.asdict(self)


@dataclasses.dataclass
class Health:
    days: list[str]
    stations: list[str]
    interval: dict[str, int]  # seconds between recordings, per station
    interval_given: bool
    cells: dict[str, list[Cell]]  # per station, one per day of the period
    attention: list[dict]
    rows: pd.DataFrame  # placed rows of the period, with their verdicts
    unplaced: pd.DataFrame  # rows that name no station or day
    limits: Limits


def judge(frame: pd.DataFrame, limits: Limits) -> pd.DataFrame:
    """Adds `broken`, `timing` and `missing_s` (seconds without a mark) to every row, in place."""
    broken = frame["error"] != ""
    fitted = frame["fit_rate"].notna()
    timed_station = fitted.groupby(frame["station"]).transform("any")
    no_marks = ~broken & ~fitted & timed_station
    with np.errstate(invalid="ignore", divide="ignore"):
        missing_fraction = frame["fit_missing"] / frame["duration_s"]
    bad_fit = fitted & (
        (missing_fraction > limits.max_missing)
        | (frame["fit_residual_rms_us"] > limits.max_rms_us)
        | (frame["fit_ppm"].abs() > limits.max_ppm)
    )
    timing = ~broken & ((frame["fit_error"] != "") | bad_fit | no_marks)
    missing_s = frame["fit_missing"].where(fitted, frame["duration_s"].where(no_marks))
    frame["broken"] = broken
    frame["timing"] = timing
    frame["missing_s"] = missing_s
    return frame


def infer_interval(times: np.ndarray) -> int:
    """The most frequent whole number of seconds between a station's consecutive starts."""
    seconds = np.unique(times.astype("datetime64[s]").astype(np.int64))
    gaps = np.diff(seconds)
    gaps = gaps[gaps > 0]
    if len(gaps) == 0:
        return DAY_SECONDS
    values, counts = np.unique(gaps, return_counts=True)
    return int(values[np.argmax(counts)])  # the smallest of equally frequent ones


def expected_per_day(interval: int) -> int:
    return max(1, DAY_SECONDS // max(1, interval))


def _day_text(day: np.datetime64) -> str:
    return str(np.datetime64(day, "D"))


def assess(
    frame: pd.DataFrame,
    limits: Limits,
    schedule: int | None = None,
    first: np.datetime64 | None = None,
    last: np.datetime64 | None = None,
) -> Health:
    """The matrix of states over [first, last] (UTC days; default: the days of the rows)."""
    placed = (frame["station"] != "") & frame["time"].notna()
    unplaced = frame.loc[~placed, ["path", "error", "fit_error"]]
    # Copies of half a million rows cost seconds: take them only where rows are dropped.
    rows = frame if placed.all() else frame.loc[placed].copy()
    day = rows["time"].to_numpy().astype("datetime64[D]")
    if first is None:
        first = day.min() if len(day) else None
    if last is None:
        last = day.max() if len(day) else None
    if first is None or last is None or last < first:
        days_axis = np.array([], dtype="datetime64[D]")
    else:
        days_axis = np.arange(first, last + np.timedelta64(1, "D"), dtype="datetime64[D]")
    if len(days_axis):
        keep = (day >= days_axis[0]) & (day <= days_axis[-1])
        if not keep.all():
            rows = rows.loc[keep].copy()
            day = day[keep]
    else:
        rows = rows.iloc[:0].copy()
        day = day[:0]
    rows = judge(rows, limits)
    rows["day"] = day
    stations = sorted(set(rows["station"]))

    interval = {}
    for station, times in rows.groupby("station")["time"]:
        interval[station] = schedule if schedule else infer_interval(times.to_numpy())

    counts = rows.groupby(["station", "day"]).agg(
        recordings=("path", "size"), broken=("broken", "sum"), timing=("timing", "sum")
    )
    day_texts = [_day_text(d) for d in days_axis]
    cells: dict[str, list[Cell]] = {}
    for station in stations:
        expected = expected_per_day(interval[station])
        own = counts.loc[station] if station in counts.index.get_level_values(0) else None
        by_day = {}
        if own is not None:
            for d, n, b, t in zip(
                own.index.to_numpy().astype("datetime64[D]"),
                own["recordings"],
                own["broken"],
                own["timing"],
            ):
                by_day[d] = (int(n), int(b), int(t))
        line = []
        for d, text in zip(days_axis, day_texts):
            n, b, t = by_day.get(d, (0, 0, 0))
            if n == 0:
                state = "missing"
            elif b:
                state = "broken"
            elif t:
                state = "timing"
            elif n < expected:
                state = "partial"
            else:
                state = "ok"
            line.append(Cell(station, text, state, n, expected, b, t))
        cells[station] = line

    attention = []
    recent = day_texts[-limits.attention_days :] if limits.attention_days > 0 else []
    recent_set = set(recent)
    for station in stations:
        for cell in cells[station]:
            if cell.day in recent_set and cell.state != "ok":
                attention.append(dict(cell.as_dict(), text=describe(cell)))
    attention.sort(
        key=lambda a: (-int(a["day"].replace("-", "")), SEVERITY[a["state"]], a["station"])
    )
    return Health(
        day_texts, stations, interval, bool(schedule), cells, attention, rows, unplaced, limits
    )


def _count(n: int, noun: str) -> str:
    return f"{n} {noun}" if n == 1 else f"{n} {noun}s"


def describe(cell: Cell) -> str:
    """What a day's cell means, in words (the tooltip and the attention list)."""
    if cell.state == "missing":
        return "no recordings"
    parts = [f"{cell.recordings} of {cell.expected} recordings"]
    if cell.broken:
        parts.append(f"{cell.broken} fail to open" if cell.broken > 1 else "1 fails to open")
    if cell.timing:
        parts.append(_count(cell.timing, "timing fault"))
    return ", ".join(parts)
