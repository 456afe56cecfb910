"""Availability and timing of every station on every UTC day, in seconds, from a summary.

    kirva-archive days TABLE... -o DAYS.csv [--duty-cycle 4s/1h]

Each recording is placed on the UTC axis by its fitted start and length (_placement.place_table);
a station's recordings merged on that axis give the seconds covered, the gaps between them
and the seconds recorded twice.  A gap or an overlap shorter than TOLERANCE_NS is rounding,
not a fact.  Pieces that cross midnight count on each day they touch, with their part in
it.  The table is CSV in UTF-8 with fixed precision, so equal summaries give equal bytes.
"""

from __future__ import annotations

import numpy as np
import pandas as pd

from ._placement import NAT, NS, table_spans

DAY_NS = 86400 * NS
TOLERANCE_NS = 10**7  # 10 ms: far above a fit's error, far below a lost block of audio
# Days without any recording longer than this separate periods of a station's (or network's)
# data: what lies beyond is another period, or a misdated file, never a run of empty days.
BULK_GAP_DAYS = 92

# The columns of the days table, in order (see kirva-archive(1) for their meaning).
DAY_COLUMNS = (
    "station",
    "day",
    "recordings",
    "broken",
    "expected_s",
    "covered_s",
    "percent_availability",
    "num_gaps",
    "max_gap_s",
    "num_overlaps",
    "max_overlap_s",
    "frames_lost",
    "marked_s",
    "fit_share",
    "median_fit_residual_rms_us",
    "max_fit_residual_rms_us",
    "median_fit_ppm",
    "worst_fit_ppm",
)
USED = (
    "station",
    "time",
    "error",
    "fit_error",
    "fit_rate",
    "fit_ppm",
    "fit_residual_rms_us",
    "fit_missing_s",
    "fit_start",
    "start",
    "sample_rate",
    "frames",
    "frames_lost",
    "duration_s",
    "gps_marks",
    "n_pps",
    "span_first",
    "span_end",
)
DIGITS = dict(
    expected_s=3,
    covered_s=6,
    percent_availability=3,
    max_gap_s=6,
    max_overlap_s=6,
    marked_s=0,
    fit_share=4,
    median_fit_residual_rms_us=3,
    max_fit_residual_rms_us=3,
    median_fit_ppm=3,
    worst_fit_ppm=3,
    frames_lost=0,
)


def _split_by_day(codes: np.ndarray, first: np.ndarray, end: np.ndarray):
    """Spans cut at UTC midnights: (code, day number, ns inside that day) per piece."""
    d0 = np.floor_divide(first, DAY_NS)
    d1 = np.floor_divide(end - 1, DAY_NS)
    counts = (d1 - d0 + 1).astype(np.int64)
    index = np.repeat(np.arange(len(first)), counts)
    offset = np.arange(len(index)) - np.repeat(np.cumsum(counts) - counts, counts)
    day = d0[index] + offset
    lo = np.maximum(first[index], day * DAY_NS)
    hi = np.minimum(end[index], (day + 1) * DAY_NS)
    return codes[index], day, hi - lo


def _per_day(keys: pd.MultiIndex, codes, days, values, how: str, tolerance: int = 0):
    """sum / count (> tolerance) / max of values per (code, day), aligned on keys."""
    if how == "count":
        keep = values > tolerance
        codes, days, values = codes[keep], days[keep], values[keep]
    s = pd.Series(values, index=pd.MultiIndex.from_arrays([codes, days]))
    grouped = s.groupby(level=[0, 1])
    out = grouped.sum() if how == "sum" else grouped.size() if how == "count" else grouped.max()
    return out.reindex(keys, fill_value=0).to_numpy()


def _runs(c: np.ndarray, s: np.ndarray, e: np.ndarray):
    """Spans sorted by station and start, merged where one starts before the previous end:
    (station, first, end) of each run, and the furthest end before each span."""
    low = np.iinfo(np.int64).min
    new_station = np.r_[True, c[1:] != c[:-1]] if len(c) else np.zeros(0, bool)
    reach = pd.Series(e).groupby(c).cummax().to_numpy() if len(c) else e
    before = np.where(new_station, low, np.r_[low, reach[:-1]] if len(c) else reach)
    starts_run = new_station | (s > before + TOLERANCE_NS)
    run_id = np.cumsum(starts_run) - 1
    run_end = np.full(int(starts_run.sum()), low)
    np.maximum.at(run_end, run_id, e)
    return c[starts_run], s[starts_run], run_end, before, new_station


class Merged:
    """A station's spans merged: runs of covered time, and the stretches recorded twice."""

    def __init__(self, c: np.ndarray, s: np.ndarray, e: np.ndarray):
        order = np.lexsort((e, s, c))
        c, s, e = c[order], s[order], e[order]
        self.run_code, self.run_first, self.run_end, before, new_station = _runs(c, s, e)
        # Recorded twice: the part of a recording before the furthest end so far; such
        # parts that touch are one stretch.
        overlap_end = np.minimum(e, before)
        overlaps = ~new_station & (overlap_end - s > TOLERANCE_NS)
        self.overlap_code, self.overlap_first, self.overlap_end, _, _ = _runs(
            c[overlaps], s[overlaps], overlap_end[overlaps]
        )


def merge_spans(c: np.ndarray, s: np.ndarray, e: np.ndarray) -> Merged:
    """Spans [s, e) (ns) of stations c merged per station."""
    return Merged(c, s, e)


def marks_of(frame: pd.DataFrame) -> np.ndarray:
    """The PPS marks each recording holds: decoded ones with --gps-channel, else stored."""
    decoded = frame["gps_marks"].to_numpy(dtype=np.float64, na_value=np.nan)
    stored = frame["n_pps"].to_numpy(dtype=np.float64, na_value=np.nan)
    return np.where(np.isfinite(decoded), decoded, stored)


def day_metrics(
    frame: pd.DataFrame,
    duty_cycle: float = 1.0,
    first_day: np.datetime64 | None = None,
    last_day: np.datetime64 | None = None,
) -> pd.DataFrame:
    """One row per station and UTC day (DAY_COLUMNS, numbers unrounded).

    frame holds summary rows with `station` and `time` (the day's placement) as place()
    adds them.  The days run from first_day to last_day for every station when given, else
    from each station's first to its last day with a recording.
    """
    # Only the columns used here: a copy of every column of a year costs hundreds of MB.
    rows = frame[[c for c in USED if c in frame]]
    placed = ((rows["station"] != "") & rows["time"].notna()).to_numpy()
    if not placed.all():
        rows = rows.loc[placed]
    names, codes = np.unique(
        rows["station"].to_numpy(dtype=object).astype(str), return_inverse=True
    )
    row_day = rows["time"].to_numpy().astype("datetime64[D]").astype(np.int64)
    if first_day is not None and last_day is not None:
        lo = np.full(len(names), np.datetime64(first_day, "D").astype(np.int64))
        hi = np.full(len(names), np.datetime64(last_day, "D").astype(np.int64))
    else:
        lo = np.full(len(names), np.iinfo(np.int64).max)
        hi = np.full(len(names), np.iinfo(np.int64).min)
        np.minimum.at(lo, codes, row_day)
        np.maximum.at(hi, codes, row_day)
    if first_day is not None and last_day is not None:
        range_code, range_lo, range_hi = np.arange(len(names)), lo, hi
    else:
        # A station's days in stretches split where more than BULK_GAP_DAYS have nothing:
        # a file dated 1970 by an unset clock is a row of its own, not decades of empty days.
        pairs = np.unique(np.stack([codes, row_day]), axis=1) if len(codes) else np.zeros((2, 0))
        pairs = pairs.astype(np.int64)
        starts = np.r_[True, (pairs[0, 1:] != pairs[0, :-1]) | (np.diff(pairs[1]) > BULK_GAP_DAYS)]
        ends = np.r_[starts[1:], True]
        range_code, range_lo, range_hi = pairs[0, starts], pairs[1, starts], pairs[1, ends]
    span = np.maximum(range_hi - range_lo + 1, 0)
    key_codes = np.repeat(range_code, span)
    key_days = np.repeat(range_lo, span) + (
        np.arange(span.sum()) - np.repeat(np.cumsum(span) - span, span)
    )
    keys = pd.MultiIndex.from_arrays([key_codes, key_days])

    # Recordings and their verdicts, on the day of their placement.
    broken = rows["error"].to_numpy(dtype=object) != ""
    readable = ~broken
    rms = rows["fit_residual_rms_us"].to_numpy(dtype=np.float64, na_value=np.nan)
    ppm = rows["fit_ppm"].to_numpy(dtype=np.float64, na_value=np.nan)
    fitted = readable & np.isfinite(rows["fit_rate"].to_numpy(dtype=np.float64, na_value=np.nan))
    fitted &= rows["fit_error"].to_numpy(dtype=object) == ""
    duration = rows["duration_s"].to_numpy(dtype=np.float64, na_value=np.nan)
    whole = np.round(np.nan_to_num(duration))
    missing = rows["fit_missing_s"].to_numpy(dtype=np.float64, na_value=np.nan)
    marks = np.nan_to_num(marks_of(rows))
    marked = np.where(
        fitted, np.maximum(0, whole - np.nan_to_num(missing)), np.minimum(marks, whole)
    )
    marked = np.where(readable, marked, 0)
    lost = rows["frames_lost"].to_numpy(dtype=np.float64, na_value=np.nan)
    per_row = pd.DataFrame(
        dict(
            code=codes,
            day=row_day,
            recordings=1,
            broken=broken.astype(np.int64),
            readable=readable.astype(np.int64),
            fitted=fitted.astype(np.int64),
            marked_s=marked,
            frames_lost=lost,
            rms=np.where(fitted, rms, np.nan),
            ppm=np.where(fitted, ppm, np.nan),
            ppm_abs=np.where(fitted, np.abs(ppm), np.nan),
        )
    )
    grouped = per_row.groupby(["code", "day"])
    stats = grouped.agg(
        recordings=("recordings", "sum"),
        broken=("broken", "sum"),
        readable=("readable", "sum"),
        fitted=("fitted", "sum"),
        marked_s=("marked_s", "sum"),
        median_fit_residual_rms_us=("rms", "median"),
        max_fit_residual_rms_us=("rms", "max"),
        median_fit_ppm=("ppm", "median"),
    )
    stats["frames_lost"] = grouped["frames_lost"].sum(min_count=1)
    # The drift farthest from nominal, with its sign.
    worst = per_row.dropna(subset=["ppm_abs"]).sort_values("ppm_abs", kind="stable")
    stats["worst_fit_ppm"] = worst.groupby(["code", "day"])["ppm"].last()
    stats = stats.reindex(keys)
    for column in ("recordings", "broken", "readable", "fitted", "marked_s"):
        stats[column] = stats[column].fillna(0)

    # The station's readable recordings on the axis, merged.
    first, end = table_spans(rows)
    on_axis = readable & (first != NAT) & (end != NAT) & (end > first)
    merged = merge_spans(codes[on_axis], first[on_axis], end[on_axis])
    run_code, run_first, run_end = merged.run_code, merged.run_first, merged.run_end
    o_codes, o_days, o_ns = _split_by_day(
        merged.overlap_code, merged.overlap_first, merged.overlap_end
    )
    cov_codes, cov_days, cov_ns = _split_by_day(run_code, run_first, run_end)
    # Gaps: what the runs leave of each station's days.
    period_first = lo[run_code] * DAY_NS
    period_end = (hi[run_code] + 1) * DAY_NS
    last_of_station = np.r_[run_code[1:] != run_code[:-1], True] if len(run_code) else run_code
    gap_first = np.r_[np.iinfo(np.int64).min, run_end[:-1]] if len(run_code) else run_end
    first_of_station = np.r_[True, run_code[1:] != run_code[:-1]] if len(run_code) else run_code
    gap_first = np.where(first_of_station, period_first, gap_first)
    gap_first = np.maximum(gap_first, period_first)
    gap_end = np.minimum(run_first, period_end)
    tail_first = np.maximum(run_end[last_of_station], period_first[last_of_station])
    tail_end = period_end[last_of_station]
    empty = np.setdiff1d(np.arange(len(names)), run_code)  # stations with nothing on the axis
    g_codes = np.r_[run_code, run_code[last_of_station], empty]
    g_first = np.r_[gap_first, tail_first, lo[empty] * DAY_NS]
    g_end = np.r_[gap_end, tail_end, (hi[empty] + 1) * DAY_NS]
    real = g_end - g_first > TOLERANCE_NS
    gap_codes, gap_days, gap_ns = _split_by_day(g_codes[real], g_first[real], g_end[real])

    out = pd.DataFrame(index=keys)
    out["station"] = names[key_codes] if len(names) else np.array([], dtype=str)
    out["day"] = np.datetime_as_string(key_days.astype("datetime64[D]"))
    out["recordings"] = stats["recordings"].to_numpy(np.int64)
    out["broken"] = stats["broken"].to_numpy(np.int64)
    out["expected_s"] = 86400.0 * duty_cycle
    out["covered_s"] = _per_day(keys, cov_codes, cov_days, cov_ns, "sum") / NS
    out["percent_availability"] = np.minimum(100.0, out["covered_s"] / out["expected_s"] * 100)
    out["num_gaps"] = _per_day(keys, gap_codes, gap_days, gap_ns, "count", TOLERANCE_NS)
    out["max_gap_s"] = _per_day(keys, gap_codes, gap_days, gap_ns, "max") / NS
    out["num_overlaps"] = _per_day(keys, o_codes, o_days, o_ns, "count", TOLERANCE_NS)
    out["max_overlap_s"] = _per_day(keys, o_codes, o_days, o_ns, "max") / NS
    out["frames_lost"] = stats["frames_lost"].to_numpy()
    out["marked_s"] = stats["marked_s"].to_numpy()
    with np.errstate(invalid="ignore", divide="ignore"):
        out["fit_share"] = stats["fitted"].to_numpy() / stats["readable"].to_numpy()
    for column in (
        "median_fit_residual_rms_us",
        "max_fit_residual_rms_us",
        "median_fit_ppm",
        "worst_fit_ppm",
    ):
        out[column] = stats[column].to_numpy()
    return out.reset_index(drop=True)


def _formatted(values: np.ndarray, digits: int) -> list[str]:
    return [f"{v:.{digits}f}" if np.isfinite(v) else "" for v in values]


def days_csv(days: pd.DataFrame) -> str:
    """The days table as CSV text: fixed digits per column, empty where unknown."""
    import csv
    import io

    columns = []
    for name in DAY_COLUMNS:
        values = days[name].to_numpy()
        if name in DIGITS:
            columns.append(_formatted(values.astype(np.float64), DIGITS[name]))
        else:
            columns.append([str(v) for v in values])
    text = io.StringIO()
    writer = csv.writer(text, lineterminator="\n")
    writer.writerow(DAY_COLUMNS)
    writer.writerows(zip(*columns))
    return text.getvalue()


def parse_duty_cycle(text: str) -> float:
    """The share of the time a station records: "4s/1h", "50%" or "0.5"; ValueError else."""
    from ._report_options import parse_interval

    text = text.strip()
    if "/" in text:
        part, whole = text.split("/", 1)
        value = parse_interval(part) / parse_interval(whole)
    elif text.endswith("%"):
        value = float(text[:-1]) / 100
    else:
        value = float(text)
    if not (0 < value <= 1):
        raise ValueError("a duty cycle is above 0 and at most 1 (100 %)")
    return value
