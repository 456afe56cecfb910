"""Summary tables read for the health site: only the columns it uses, as pandas columns.

A year of a network is half a million rows, so the tables are read by pandas' C parser with
the columns it needs and nothing else.  Columns that later versions of the summary add (or
leave out) are taken when present: the site works from the columns every summary table has.
"""

from __future__ import annotations

import csv
import io
import json
import os
import stat

import numpy as np
import pandas as pd

from ._placement import place_table
from ._archive_table import (
    RENAMED,
    STATION_NUMBERS,
    STATION_TEXT,
    current_names,
    unescaped_path,
)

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
    "fit_missing_s",
    "error",
)
# Used when present.
OPTIONAL = (
    "kind",
    "sample_rate",
    "channels",
    "frames",
    "frames_lost",
    "gps_channel",
    "gps_marks",
    "n_pps",
    "fit_start",
    "fit_error",
    "fit_steps",
    "fit_step_seconds",
    "path_bytes",
    *STATION_TEXT,
    *STATION_NUMBERS,
)
TEXT = (
    "path",
    "start",
    "station_code",
    "beacon_code",
    "error",
    "kind",
    "fit_start",
    "fit_error",
    "path_bytes",
    *STATION_TEXT,
)
NUMBERS = (
    "duration_s",
    "fit_rate",
    "fit_ppm",
    "fit_residual_rms_us",
    "fit_missing_s",
    "sample_rate",
    "channels",
    "frames",
    "frames_lost",
    "gps_channel",
    "gps_marks",
    "n_pps",
    "fit_steps",
    "fit_step_seconds",
    *STATION_NUMBERS,
)
# Beyond these magnitudes a number is not a measurement but a damaged table.
PLAUSIBLE = {"fit_ppm": 1e6, "fit_residual_rms_us": 1e9, "fit_rate": 1e9, "duration_s": 1e9}


class NotASummaryTable(Exception):
    """A file that is not a table written by `kirva-archive summary`; .path names it."""

    path = ""


def _source(path: str):
    """The table as something to read from twice: the path of a regular file, else its bytes.

    A pipe (`report <(cat table.csv)`) or a FIFO can be read only once.
    """
    if os.path.isdir(path):
        raise IsADirectoryError(21, "Is a directory", path)
    if stat.S_ISREG(os.stat(path).st_mode):
        return path
    with open(path, "rb") as f:
        return f.read()


def _open_text(source):
    if isinstance(source, bytes):
        return io.TextIOWrapper(
            io.BytesIO(source), encoding="utf-8", errors="surrogateescape", newline=""
        )
    return open(source, encoding="utf-8", errors="surrogateescape", newline="")


def _is_jsonl(source) -> bool:
    if isinstance(source, bytes):
        return source[:1] == b"{"
    with open(source, "rb") as f:
        return f.read(1) == b"{"


def _header(source, jsonl: bool) -> list[str]:
    with _open_text(source) as f:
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


def _file_chunks(path: str, size: int):
    with open(path, "rb") as f:
        while True:
            data = f.read(size)
            if not data:
                return
            yield np.frombuffer(data, np.uint8)


def _short_record(source, n_fields: int, chunk: int = 1 << 24) -> int | None:
    """The number (from 1, the header) of the first record with fewer than n_fields fields.

    Counts the commas outside quotes of each record with numpy, a chunk at a time: the
    parity of the quotes seen so far tells inside from outside, doubled quotes included.
    """
    if isinstance(source, bytes):
        chunks = (
            np.frombuffer(source, np.uint8)[at : at + chunk] for at in range(0, len(source), chunk)
        )
    else:
        chunks = _file_chunks(source, chunk)
    parity = 0
    carry = 0  # commas of the record running into this chunk
    carry_bytes = 0  # and its bytes
    record = 0
    last = 10
    for part in chunks:
        quotes = np.cumsum(part == 34, dtype=np.uint8)  # wraps at 256: parity is kept
        outside = ((quotes + parity) & 1) == 0
        commas = np.flatnonzero((part == 44) & outside)
        ends = np.flatnonzero((part == 10) & outside)
        before = np.searchsorted(commas, ends)
        counts = np.diff(np.r_[0, before])
        lengths = np.diff(np.r_[-1, ends]) - 1
        if len(counts):
            counts[0] += carry
            lengths[0] += carry_bytes
            # A blank line (pandas passes over it) is not a row cut short.
            short = np.flatnonzero((counts + 1 < n_fields) & (lengths > 1))
            if len(short):
                return record + int(short[0]) + 1
            carry = len(commas) - int(before[-1])
            carry_bytes = len(part) - 1 - int(ends[-1])
        else:
            carry += len(commas)
            carry_bytes += len(part)
        record += len(ends)
        parity = int(quotes[-1] + parity) & 1 if len(part) else parity
        last = int(part[-1]) if len(part) else last
    if last != 10 and carry + 1 < n_fields and carry_bytes > 1:
        return record + 1
    return None


def read_summary(path: str) -> pd.DataFrame:
    """The rows of one summary table (CSV or JSON Lines), with the columns the site uses.

    Text columns hold "" where the table is empty, number columns NaN.  Raises
    NotASummaryTable with the reason, OSError when the file cannot be read.
    """
    source = _source(path)
    jsonl = _is_jsonl(source)
    # An earlier table's old column names are read as today's.
    header = current_names(_header(source, jsonl))
    if not header:
        raise NotASummaryTable("empty file, not a summary table of kirva-archive")
    absent = [c for c in REQUIRED if c not in header]
    if absent:
        raise NotASummaryTable(
            "not a summary table of kirva-archive (no column " + ", ".join(absent) + ")"
        )
    wanted = [c for c in REQUIRED + OPTIONAL if c in header]
    data = io.BytesIO(source) if isinstance(source, bytes) else source
    try:
        if jsonl:
            frame = pd.read_json(
                data, lines=True, dtype=False, encoding="utf-8", encoding_errors="surrogateescape"
            ).rename(columns=RENAMED)
            absent = [c for c in REQUIRED if c not in frame]
            if absent or (len(frame) and frame[list(REQUIRED)].isna().all(axis=1).any()):
                raise NotASummaryTable("a line is not a row of a summary table of kirva-archive")
            frame = frame.reindex(columns=wanted)
        else:
            frame = pd.read_csv(
                data,
                header=0,
                names=header,
                usecols=wanted,
                encoding="utf-8",
                encoding_errors="surrogateescape",
                dtype={c: str for c in wanted if c in TEXT},
                keep_default_na=False,
                na_values={c: [""] for c in wanted if c in NUMBERS},
                engine="c",
            )
            # pandas fills a row cut short with empty cells: find it by its fields.
            line = _short_record(source, len(header))
            if line is not None:
                raise NotASummaryTable(
                    f"line {line} has fewer fields than the header's {len(header)}: "
                    "a damaged table"
                )
    except (ValueError, pd.errors.ParserError) as error:
        text = " ".join(str(error).split())
        raise NotASummaryTable(f"not a summary table of kirva-archive ({text})") from None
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
    for column, limit in PLAUSIBLE.items():
        values = frame[column].to_numpy()
        wrong = np.abs(values) > limit
        if wrong.any():
            k = int(np.argmax(wrong))
            where = f"row {k + 1}" if jsonl else f"line {k + 2}"
            raise NotASummaryTable(
                f"{where}: {column} {values[k]:g} is beyond any measurement "
                f"(at most {limit:g} in size): a damaged table"
            )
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

    time is where the recording's first frame lies on the UTC axis (_placement.place_table: its
    fitted start, else its stated one).  A recording that could not be read has neither
    (or, from newer tables, has them from its name), so its name by the station convention
    places it, parsed by the library's own rule.  Rows that neither gives keep station ""
    and time NaT.
    """
    first, end = place_table(frame)
    frame["span_first"] = first  # kept: the days and the timelines use the same spans
    frame["span_end"] = end
    time = pd.Series(first.astype("datetime64[ns]"), index=frame.index)
    station = frame["station_code"].copy()
    lost = (time.isna() | (station == "")).to_numpy()
    if lost.any():
        import kirva

        for k in np.flatnonzero(lost):
            try:
                named = kirva.parse_filename(frame["path"].iat[k])
            except (kirva.KirvaError, ValueError, TypeError):
                continue
            if pd.isna(time.iat[k]):
                time.iat[k] = np.datetime64(named.start, "ns")
            if station.iat[k] == "":
                station.iat[k] = named.station_code
    frame["station"] = station
    frame["time"] = time
    return frame
