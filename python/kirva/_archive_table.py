"""The archive table: its columns, its two file forms (CSV, JSON Lines) and the atomic write.

A row is a dict over COLUMNS.  Values are int, float, str or None (empty); rows read back
from an earlier CSV table hold the strings as written, which are written again unchanged, so
a resumed table equals a fresh one byte for byte.
"""

from __future__ import annotations

import csv
import json
import math
import os
from typing import IO, Iterator, Optional

from . import _kirva

# One row per recording (or per folder that could not be listed), in this order.
COLUMNS = (
    "path",                 # absolute path of the recording
    "size",                 # bytes, as the scan saw it (resume compares it)
    "mtime_ns",             # modification time, ns since 1970 (resume compares it)
    "kind",                 # "station", "spectrum_lab" or "wav"
    "sample_rate",          # frames per second, from the metadata
    "channels",
    "frames",
    "start",                # UTC time of the first frame, ISO 8601 with microseconds
    "duration_s",           # seconds, from the metadata
    "station_code",
    "beacon_code",
    "n_pps",                # marks stored in the recording
    "gps_channel",          # channel decoded for the fit (empty: the stored marks were fitted)
    "gps_marks",            # marks the decoder found on that channel
    "fit_rate",             # frames per second the marks show
    "fit_ppm",              # its departure from the metadata's rate, parts per million
    "fit_start",            # UTC time of frame 0 on the fitted line
    "fit_residual_rms_us",
    "fit_residual_max_us",
    "fit_used",             # marks the line was fitted to
    "fit_outliers",
    "fit_out_of_order",
    "fit_missing",          # whole seconds without a mark
    "fit_error",            # why there is no fit although the recording had two marks or more
    "error",                # why the recording (or folder) could not be read; empty when fine
)


class TableError(Exception):
    """An earlier table that cannot be used for --resume."""


def empty_row(path: str) -> dict:
    row = dict.fromkeys(COLUMNS)
    row["path"] = path
    return row


def cell(value) -> str:
    """Text of a value in the CSV form: repr for floats, so every digit survives."""
    if value is None:
        return ""
    if isinstance(value, float):
        return repr(value) if math.isfinite(value) else ""
    return str(value)


def _json_value(value):
    if isinstance(value, float) and not math.isfinite(value):
        return None
    return value


class TableWriter:
    """Writes a table beside its final name and renames it into place on commit().

    Until commit() the previous table (if any) stays as it was; abort() removes the
    temporary file.  Used as a context manager, an exception aborts.
    """

    def __init__(self, path: str, jsonl: bool):
        self.path = os.path.abspath(path)
        self.jsonl = jsonl
        # The recording layer's writer: the table appears whole (and synced) or not at all.
        self._output: Optional[_kirva.AtomicFile] = _kirva.AtomicFile(os.fsencode(self.path))
        self.temp_path: Optional[str] = os.fsdecode(self._output.temp_path)
        self._file: IO[str] = open(self.temp_path, "w", encoding="utf-8",
                                   errors="surrogateescape", newline="")
        if not jsonl:
            self._csv = csv.writer(self._file, lineterminator="\n")
            self._csv.writerow(COLUMNS)

    def write(self, row: dict) -> None:
        if self.jsonl:
            self._file.write(json.dumps({c: _json_value(row[c]) for c in COLUMNS}) + "\n")
        else:
            self._csv.writerow([cell(row[c]) for c in COLUMNS])

    def commit(self) -> None:
        assert self._output is not None, "the table was committed or aborted already"
        self._file.close()
        self._output.commit(True)
        self._output = None
        self.temp_path = None

    def abort(self) -> None:
        if self._output is None:
            return
        self._file.close()
        self._output.discard()
        self._output = None
        self.temp_path = None

    def __enter__(self):
        return self

    def __exit__(self, kind, value, traceback):
        self.abort()
        return False


def read_table(path: str, jsonl: bool) -> Iterator[dict]:
    """Rows of an earlier table, as written.  Raises TableError when its columns differ."""
    with open(path, encoding="utf-8", errors="surrogateescape", newline="") as file:
        if jsonl:
            for number, line in enumerate(file, 1):
                if not line.strip():
                    continue
                try:
                    row = json.loads(line)
                except ValueError as error:
                    raise TableError(f"line {number}: {error}") from None
                if not isinstance(row, dict) or tuple(row) != COLUMNS:
                    raise TableError(f"line {number}: not a row of this table")
                yield row
        else:
            reader = csv.reader(file)
            header = next(reader, None)
            if header is None:
                return
            if tuple(header) != COLUMNS:
                raise TableError("its columns are not those of this table")
            for fields in reader:
                if len(fields) != len(COLUMNS):
                    raise TableError(f"line {reader.line_num}: {len(fields)} fields")
                yield dict(zip(COLUMNS, fields))
