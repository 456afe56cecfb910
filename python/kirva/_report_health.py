"""The state of every station on every UTC day, from the rows of summary tables.

A day takes the worst state that applies, in this order:
  broken   a recording of that day fails to open (it is there, so it does not make the day
           partial);
  timing   a readable recording whose timing cannot be trusted: no fit (no PPS marks, too
           few, or the fit refused them), more than a tenth of its seconds without a mark,
           a residual RMS above 100 us, or a sound card more than 500 ppm off (the limits
           are options).  A station that never had a mark is a timing fault on every day;
  partial  less than 95 % (an option) of the day's expected seconds covered by recordings,
           placed by their fitted times (_archive_days);
  ok       none of the above;
  missing  no recording and no second covered.
The period shown defaults to the days that hold the bulk of the recordings: a recording
dated decades away (a clock that was never set) is an anomaly to list, not a reason to draw
decades of missing days.
"""

from __future__ import annotations

import dataclasses

import numpy as np
import pandas as pd

from ._archive_days import BULK_GAP_DAYS, day_metrics, marks_of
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
    percent_availability: float = 0.0  # percent of the expected seconds covered
    covered_s: float = 0.0
    num_gaps: int = 0
    max_gap_s: float = 0.0
    num_overlaps: int = 0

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
    anomalies: pd.DataFrame  # placed rows far outside the bulk of the data, not shown
    bulk: bool  # the period is the bulk's (neither --from nor --to given)
    drift: dict[str, float]  # per station: the drift farthest from nominal, ppm


def judge(frame: pd.DataFrame, limits: Limits) -> pd.DataFrame:
    """Adds `broken`, `timing` and `unmarked_s` (seconds without a mark: fit_missing_s, or the
    whole duration_s of a recording without a fit) to every row, in place,
    and `reason`: why a row is a timing fault ("" for the others)."""
    broken = frame["error"] != ""
    fitted = frame["fit_rate"].notna() & (frame["fit_error"] == "")
    no_fit = ~broken & ~fitted
    with np.errstate(invalid="ignore", divide="ignore"):
        missing_fraction = frame["fit_missing_s"] / frame["duration_s"]
    many_missing = fitted & (missing_fraction > limits.max_missing)
    high_rms = fitted & (frame["fit_residual_rms_us"] > limits.max_rms_us)
    far_ppm = fitted & (frame["fit_ppm"].abs() > limits.max_ppm)
    # A receiver whose labels jumped by whole seconds for good: the fit holds, but which side
    # tells the time is a judgement, not a measurement.
    steps = frame["fit_steps"] if "fit_steps" in frame else pd.Series(np.nan, index=frame.index)
    stepped = fitted & (steps.fillna(0) > 0)
    timing = ~broken & (no_fit | many_missing | high_rms | far_ppm | stepped)
    unmarked_s = frame["fit_missing_s"].where(fitted, frame["duration_s"].where(no_fit))
    reason = np.full(len(frame), "", dtype=object)
    if timing.any():
        at = np.flatnonzero(timing.to_numpy())
        marks = marks_of(frame)[at]
        fit_error = frame["fit_error"].to_numpy()[at]
        has_fit = fitted.to_numpy()[at]
        flags = [s.to_numpy()[at] for s in (many_missing, high_rms, far_ppm, stepped)]
        step_size = (
            frame["fit_step_seconds"]
            if "fit_step_seconds" in frame
            else pd.Series(np.nan, index=frame.index)
        ).to_numpy()[at]
        values = [
            frame[c].to_numpy()[at]
            for c in ("fit_missing_s", "duration_s", "fit_residual_rms_us", "fit_ppm")
        ]
        for j, k in enumerate(at):
            why = []
            if fit_error[j]:
                why.append(f"fit refused: {fit_error[j]}")
            elif not has_fit[j]:
                n = marks[j]
                if not np.isfinite(n) or n == 0:
                    why.append("no PPS marks")
                else:
                    why.append(f"{n:.0f} PPS mark, too few for a fit")
            if flags[0][j]:
                why.append(f"{values[0][j]:.0f} of {values[1][j]:.0f} s without a mark")
            if flags[1][j]:
                why.append(f"RMS {values[2][j]:.0f} \u00b5s")
            if flags[2][j]:
                why.append(f"{values[3][j]:.0f} ppm")
            if flags[3][j]:
                size = step_size[j]
                why.append(f"time step of {size:+.0f} s" if np.isfinite(size) else "a time step")
            reason[k] = "; ".join(why)
    frame["broken"] = broken
    frame["timing"] = timing
    frame["unmarked_s"] = unmarked_s
    frame["reason"] = reason
    return frame


def bulk_days(day: np.ndarray) -> tuple[np.datetime64, np.datetime64] | None:
    """First and last day of the run of days holding most rows, where runs are split by
    more than BULK_GAP_DAYS days without any row (the later run on a tie)."""
    if len(day) == 0:
        return None
    values, counts = np.unique(day.astype("datetime64[D]"), return_counts=True)
    split = np.flatnonzero(np.diff(values.astype(np.int64)) > BULK_GAP_DAYS) + 1
    bounds = np.r_[0, split, len(values)]
    sizes = np.add.reduceat(counts, bounds[:-1])
    k = len(sizes) - 1 - int(np.argmax(sizes[::-1]))
    return values[bounds[k]], values[bounds[k + 1] - 1]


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
    """The matrix of states over [first, last] (UTC days; default: the bulk of the rows)."""
    placed = (frame["station"] != "") & frame["time"].notna()
    unplaced = frame.loc[~placed, ["path", "error", "fit_error"]]
    # Copies of half a million rows cost seconds: take them only where rows are dropped.
    rows = frame if placed.all() else frame.loc[placed].copy()
    day = rows["time"].to_numpy().astype("datetime64[D]")
    bulk = bulk_days(day)
    anomalies = rows.iloc[:0]
    if bulk is not None:
        if first is None and last is None:
            outside = (day < bulk[0]) | (day > bulk[1])
            anomalies = rows.loc[outside, ["path", "station", "time", "error"]]
        if first is None:
            first = bulk[0] if last is None or bulk[0] <= last else day.min()
        if last is None:
            last = bulk[1] if bulk[1] >= first else day.max()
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
    drift = {}
    fitted = rows.loc[rows["fit_rate"].notna() & (rows["fit_error"] == "")]
    if len(fitted):
        worst = fitted.assign(size=fitted["fit_ppm"].abs()).sort_values("size", kind="stable")
        for station, ppm in worst.groupby("station")["fit_ppm"].last().items():
            # Rounded: pandas' CSV parser and JSON's may differ in the last bit.
            drift[station] = round(float(ppm), 3)

    metrics = (
        day_metrics(rows, limits.duty_cycle, days_axis[0], days_axis[-1])
        if len(days_axis) and len(rows)
        else None
    )
    timing = rows.groupby(["station", "day"])["timing"].sum()
    timing_of = {(s, str(np.datetime64(d, "D"))): int(n) for (s, d), n in timing.items() if n}
    day_texts = [_day_text(d) for d in days_axis]
    cells: dict[str, list[Cell]] = {}
    if metrics is not None:
        for station, part in metrics.groupby("station", sort=True):
            expected = expected_per_day(interval[station])
            line = []
            for m in part.itertuples(index=False):
                n, b = int(m.recordings), int(m.broken)
                t = timing_of.get((station, m.day), 0)
                availability = round(float(m.percent_availability), 3)
                if n == 0 and m.covered_s == 0:
                    state = "missing"
                elif b:
                    state = "broken"
                elif t:
                    state = "timing"
                elif availability < limits.min_availability * 100:
                    state = "partial"
                else:
                    state = "ok"
                line.append(
                    Cell(
                        station,
                        m.day,
                        state,
                        n,
                        expected,
                        b,
                        t,
                        availability,
                        round(float(m.covered_s), 3),
                        int(m.num_gaps),
                        round(float(m.max_gap_s), 3),
                        int(m.num_overlaps),
                    )
                )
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
        day_texts,
        stations,
        interval,
        bool(schedule),
        cells,
        attention,
        rows,
        unplaced,
        limits,
        anomalies,
        bulk is not None and len(anomalies) > 0,
        drift,
    )


def _count(n: int, noun: str) -> str:
    return f"{n} {noun}" if n == 1 else f"{n} {noun}s"


def describe(cell: Cell) -> str:
    """What a day's cell means, in words (the tooltip and the attention list)."""
    if cell.state == "missing":
        return "no recordings"
    parts = [
        f"{cell.percent_availability:.1f} % of the expected seconds",
        f"{cell.recordings} of {cell.expected} recordings",
    ]
    if cell.num_gaps:
        parts.append(_count(cell.num_gaps, "gap") + f", the longest {_duration(cell.max_gap_s)}")
    if cell.broken:
        parts.append(f"{cell.broken} fail to open" if cell.broken > 1 else "1 fails to open")
    if cell.timing:
        parts.append(_count(cell.timing, "timing fault"))
    return ", ".join(parts)


def _duration(seconds: float) -> str:
    if seconds >= 3600:
        return f"{seconds / 3600:.1f} h"
    if seconds >= 60:
        return f"{seconds / 60:.1f} min"
    return f"{seconds:.1f} s"
