"""Summary tables read for the health site: only the columns it uses, as pandas columns.

A year of a network is half a million rows, so the tables are read by pandas' C parser with
the columns it needs and nothing else.  Columns that later versions of the summary add (or
leave out) are taken when present: the site works from the columns every summary table has.
"""

from __future__ import annotations

import csv
import json
import os

import numpy as np
import pandas as pd

from ._archive_table import unescaped_path

# Every summary table has these; a file without them is not one.
REQUIRED = (
    "path",
    "start",
    "station_code",
    "beacon_code",
    "duration_s",
    "fit_rate",
    "fit_ppm",
    "fit_residual_rms_us",
    "fit_missing",
    "error",
)
# Used when present.
OPTIONAL = ("kind", "sample_rate", "channels", "gps_channel", "n_pps", "fit_error", "path_bytes")
TEXT = ("path", "start", "station_code", "beacon_code", "error", "kind", "fit_error", "path_bytes")
NUMBERS = (
    "duration_s",
    "fit_rate",
    "fit_ppm",
    "fit_residual_rms_us",
    "fit_missing",
    "sample_rate",
    "channels",
    "gps_channel",
    "n_pps",
)

# The station convention's file name; its fields place a recording that could not be read.
NAME_PATTERN = (
    r"(?:^|/)RAD_(?P<beacon>[^_/]{1,6})_(?P<date>\d{8})_(?P<time>\d{4})_"
    r"(?P<station>[^_/]{6})_(?P<antenna>SYS\d{3})[^/]*$"
)


class NotASummaryTable(Exception):
    """A file that is not a table written by `kirva-archive summary`; .path names it."""

    path = ""


def _is_jsonl(path: str) -> bool:
    with open(path, "rb") as f:
        return f.read(1) == b"{"


def _header(path: str, jsonl: bool) -> list[str]:
    with open(path, encoding="utf-8", errors="surrogateescape", newline="") as f:
        if jsonl:
            line = f.readline()
            try:
                row = json.loads(line)
            except ValueError:
                raise NotASummaryTable("its first line is not a JSON row") from None
            if not isinstance(row, dict):
                raise NotASummaryTable("its first line is not a JSON row")
            return list(row)
        try:
            return next(csv.reader(f), [])
        except csv.Error as error:
            raise NotASummaryTable(f"not a CSV table ({error})") from None


def read_summary(path: str) -> pd.DataFrame:
    """The rows of one summary table (CSV or JSON Lines), with the columns the site uses.

    Text columns hold "" where the table is empty, number columns NaN.  Raises
    NotASummaryTable with the reason, OSError when the file cannot be read.
    """
    if os.path.isdir(path):
        raise IsADirectoryError(21, "Is a directory", path)
    jsonl = _is_jsonl(path)
    header = _header(path, jsonl)
    if not header:
        raise NotASummaryTable("empty file, not a summary table of kirva-archive")
    absent = [c for c in REQUIRED if c not in header]
    if absent:
        raise NotASummaryTable(
            "not a summary table of kirva-archive (no column " + ", ".join(absent) + ")"
        )
    wanted = [c for c in REQUIRED + OPTIONAL if c in header]
    try:
        if jsonl:
            frame = pd.read_json(
                path, lines=True, dtype=False, encoding="utf-8", encoding_errors="surrogateescape"
            )
            frame = frame.reindex(columns=wanted)
        else:
            frame = pd.read_csv(
                path,
                usecols=wanted,
                encoding="utf-8",
                encoding_errors="surrogateescape",
                dtype={c: str for c in wanted if c in TEXT},
                keep_default_na=False,
                na_values={c: [""] for c in wanted if c in NUMBERS},
                engine="c",
            )
    except (ValueError, pd.errors.ParserError) as error:
        raise NotASummaryTable(f"not a summary table of kirva-archive ({error})") from None
    if "path_bytes" in frame:
        # The exact path of a name that is not UTF-8 (newer tables show it with U+FFFD).
        exact = frame["path_bytes"].fillna("").astype(str)
        escaped = exact != ""
        if escaped.any():
            frame.loc[escaped, "path"] = exact[escaped].map(unescaped_path)
    for column in REQUIRED + OPTIONAL:
        if column not in frame:
            frame[column] = "" if column in TEXT else np.nan
        elif column in TEXT:
            if frame[column].dtype != object or frame[column].isna().any():
                frame[column] = frame[column].fillna("").astype(str)
        elif frame[column].dtype != np.float64:
            try:
                frame[column] = pd.to_numeric(frame[column]).astype(np.float64)
            except (ValueError, TypeError):
                raise NotASummaryTable(
                    f"column {column} holds text where numbers belong, "
                    "not a summary table of kirva-archive"
                ) from None
    return frame


def read_summaries(paths: list[str]) -> pd.DataFrame:
    """Several tables as one; a recording in more than one keeps its row of the last table."""
    frames = []
    for path in paths:
        try:
            frames.append(read_summary(path))
        except NotASummaryTable as error:
            error.path = path
            raise
    if len(frames) == 1:
        return frames[0]
    frame = pd.concat(frames, ignore_index=True).drop_duplicates("path", keep="last")
    return frame.reset_index(drop=True)


def place(frame: pd.DataFrame) -> pd.DataFrame:
    """Adds `station` and `time` (datetime64, UTC) to every row that can be placed, in place.

    The table's own station code and start come first; a recording that could not be read
    has them empty (or, from newer tables, filled from its name), so its name by the station
    convention places it.  Rows that neither gives keep station "" and time NaT.
    """
    # The tables' times are ISO 8601 in UTC ("...Z"): pandas' ISO parser reads them fastest.
    parsed = pd.to_datetime(frame["start"], utc=True, errors="coerce")
    time = pd.Series(parsed.dt.tz_localize(None).to_numpy(), index=frame.index)
    station = frame["station_code"].copy()
    lost = time.isna() | (station == "")
    if lost.any():
        named = frame.loc[lost, "path"].str.extract(NAME_PATTERN)
        named_time = pd.to_datetime(
            named["date"] + named["time"], format="%Y%m%d%H%M", errors="coerce"
        )
        fill_time = lost & time.isna()
        time[fill_time] = named_time[fill_time[lost].to_numpy()].to_numpy()
        fill_station = lost & (station == "")
        named_station = named["station"].fillna("")
        station[fill_station] = named_station[fill_station[lost].to_numpy()].to_numpy()
    frame["station"] = station
    frame["time"] = time
    return frame
