r"""The archive table: its columns, its two file forms (CSV, JSON Lines) and the atomic write.

A row is a dict over COLUMNS.  Values are int, float, str or None (empty); rows read back
from an earlier CSV table hold the strings as written, which are written again unchanged, so
a resumed table equals a fresh one byte for byte.

Both forms are valid UTF-8 whatever the file names hold.  In a row, "path" is the exact path
(a str with Python's surrogate escapes for bytes that are not UTF-8); in the file, "path" has
U+FFFD for each such byte and "path_bytes" gives the exact path back: empty when "path" is
exact, else the path with each byte that is not UTF-8 as "\xHH" and each backslash doubled.
"""

from __future__ import annotations

import csv
import io
import json
import math
import os
import sys
from typing import IO, Iterator, Optional

from . import _kirva
from ._output import output_target

# One row per recording (or per folder that could not be listed), in this order.
COLUMNS = (
    "path",  # absolute path of the recording (U+FFFD for bytes not UTF-8)
    "path_bytes",  # the exact path, escaped, when "path" is not (see above)
    "size",  # bytes, as the scan saw it (resume compares it)
    "mtime_ns",  # modification time, ns since 1970 (resume compares it)
    "kind",  # "station", "spectrum_lab" or "wav"
    "sample_rate",  # frames per second, from the metadata
    "channels",
    "frames",
    "frames_lost",  # frames the recorder reported lost; empty: the recording does not say
    "start",  # UTC time of the first frame, ISO 8601 with microseconds
    "duration_s",  # seconds, from the metadata
    "station_code",
    "beacon_code",
    # The station-info record's description of the station, for the health site's pages
    # (so that the site needs the table only, not the recordings).
    "observer_code",
    "antenna_id",
    "antenna_latitude",  # degrees
    "antenna_longitude",  # degrees
    "antenna_altitude",  # metres
    "antenna_azimuth",  # degrees
    "antenna_elevation",  # degrees
    "beacon_frequency",  # Hz
    "description",
    "n_pps",  # marks stored in the recording
    "gps_channel",  # channel decoded for the fit (empty: the stored marks were fitted)
    "gps_marks",  # marks the decoder found on that channel
    "nominal_rate",  # standard rate within 0.1 % of sample_rate, else sample_rate
    "fit_rate",  # frames per second the marks show
    "fit_ppm",  # its departure from nominal_rate, parts per million
    "fit_start",  # UTC time of frame 0 on the fitted line
    "fit_residual_rms_us",
    "fit_residual_max_us",
    "fit_used",  # marks the line was fitted to
    "fit_outliers",
    "fit_out_of_order",
    "fit_missing_s",  # whole seconds without a mark, between the first and last used mark
    "fit_rate_stderr",  # standard error of fit_rate, frames per second (empty: too few marks)
    "fit_ppm_stderr",  # the same in ppm
    "fit_start_stderr_us",  # standard error of fit_start, microseconds
    "fit_steps",  # time steps of the receiver's labels (0, 1, or 2 for a run away and back)
    "fit_step_at",  # UTC time of the first step, on frame 0's side of the fit
    "fit_step_seconds",  # its size: labels after it minus labels before, whole seconds
    "fit_error",  # why there is no fit (or no trustworthy one) although the
    # recording had two marks or more
    "error",  # why the recording (or folder) could not be read; empty when fine
)


#: The station-info record's fields that the table carries for the health site: text, and
#: numbers (antenna_id a whole number, the others floats).
STATION_TEXT = ("observer_code", "description")
STATION_NUMBERS = (
    "antenna_id",
    "antenna_latitude",
    "antenna_longitude",
    "antenna_altitude",
    "antenna_azimuth",
    "antenna_elevation",
    "beacon_frequency",
)

#: Columns of earlier tables under their old names (docs/vocabulary.md): read as today's
#: names, written only under today's.
RENAMED = {"fit_missing": "fit_missing_s"}


def current_names(header) -> list[str]:
    """The column names of an earlier table under today's names."""
    return [RENAMED.get(c, c) for c in header]


#: Key set on a row read from an earlier table that lacks some of today's columns: its
#: recording is read again rather than reused with those cells empty.
INCOMPLETE = "_incomplete"


def _known_header(header) -> bool:
    """Today's columns, or an earlier table's: a subset of them in the same order."""
    known = tuple(c for c in COLUMNS if c in set(header))
    return tuple(header) == known and "path" in known and "error" in known


def valid_text(text: str) -> str:
    """text as valid UTF-8: escaped bytes and lone surrogates become U+FFFD."""
    try:
        raw = text.encode("utf-8", "surrogateescape")
    except UnicodeEncodeError:
        raw = text.encode("utf-8", "surrogatepass")
    return raw.decode("utf-8", "replace")


def escaped_path(path: str) -> str:
    """The path_bytes cell of an exact path: empty when the path is valid UTF-8."""
    if valid_text(path) == path:
        return ""
    out = []
    for c in path:
        if "\udc80" <= c <= "\udcff":
            out.append(f"\\x{ord(c) - 0xdc00:02x}")
        elif c == "\\":
            out.append("\\\\")
        else:
            out.append(c)
    return "".join(out)


def unescaped_path(text: str) -> str:
    """The exact path (with surrogate escapes) from a path_bytes cell."""
    out = []
    i = 0
    while i < len(text):
        if text.startswith("\\x", i) and i + 4 <= len(text):
            out.append(chr(0xDC00 + int(text[i + 2 : i + 4], 16)))
            i += 4
        elif text.startswith("\\\\", i):
            out.append("\\")
            i += 2
        else:
            out.append(text[i])
            i += 1
    return "".join(out)


def _file_row(row: dict) -> dict:
    """A row as the file holds it: only valid UTF-8, the exact path in path_bytes."""
    out = {}
    for c in COLUMNS:
        value = row.get(c)
        out[c] = valid_text(value) if isinstance(value, str) else value
    out["path_bytes"] = escaped_path(row["path"])
    return out


def _exact_row(fields: dict) -> dict:
    """A row read from a file: the exact path back in "path".  A row of a table without the
    fit's uncertainty and steps gets no modification time, so --resume reads its recording
    again rather than keep a row without them."""
    row = {c: fields.get(c, "") for c in COLUMNS}
    if "fit_steps" not in fields:
        row["mtime_ns"] = ""
    if row["path_bytes"]:
        row["path"] = unescaped_path(row["path_bytes"])
    row["path_bytes"] = None
    if any(c not in fields for c in COLUMNS if c != "path_bytes"):
        row[INCOMPLETE] = True
    return row


#: The table name that means standard output.
STDOUT = "-"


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
    temporary file.  Used as a context manager, an exception aborts.  The path "-" is
    standard output, which cannot be replaced whole: rows go out as they are written.
    """

    def __init__(self, path: str, jsonl: bool):
        self.jsonl = jsonl
        self._output: Optional[_kirva.AtomicFile] = None
        self.temp_path: Optional[str] = None
        if path == STDOUT:
            self.path = path
            self._file: IO[str] = io.TextIOWrapper(sys.stdout.buffer, encoding="utf-8", newline="")
        else:
            self.path = os.path.abspath(output_target(path))
            # The recording layer's writer: the table appears whole (and synced) or not at all.
            self._output = _kirva.AtomicFile(os.fsencode(self.path))
            self.temp_path = os.fsdecode(self._output.temp_path)
            self._file = open(self.temp_path, "w", encoding="utf-8", newline="")
        self._done = False
        if not jsonl:
            self._csv = csv.writer(self._file, lineterminator="\n")
            self._csv.writerow(COLUMNS)

    def write(self, row: dict) -> None:
        row = _file_row(row)
        if self.jsonl:
            self._file.write(json.dumps({c: _json_value(row[c]) for c in COLUMNS}) + "\n")
        else:
            self._csv.writerow([cell(row[c]) for c in COLUMNS])

    def _release_stdout(self) -> None:
        # Standard output itself stays open for whoever writes after the table.
        self._file.flush()
        assert isinstance(self._file, io.TextIOWrapper)
        self._file.detach()

    def commit(self) -> None:
        assert not self._done, "the table was committed or aborted already"
        self._done = True
        if self._output is None:
            self._release_stdout()
            return
        self._file.close()
        self._output.commit(True)
        self._output = None
        self.temp_path = None

    def abort(self) -> None:
        if self._done:
            return
        self._done = True
        if self._output is None:
            try:
                self._release_stdout()
            except (OSError, ValueError):
                pass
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


def read_table(path: str, jsonl: bool, notes: list | None = None) -> Iterator[dict]:
    """Rows of an earlier table, as written.  Raises TableError when its columns differ.

    A last row cut off by a crash or a full disk (the file does not end with a line end) is
    passed over, with a note appended to notes: its recording is read again.
    """
    with open(path, encoding="utf-8", errors="surrogateescape", newline="") as file:
        text = file.read()
    cut = text != "" and not text.endswith("\n")
    if cut:
        whole = text[: text.rfind("\n") + 1]
        number = whole.count("\n") + 1
        if notes is not None:
            notes.append(f"line {number} was cut off; its recording is read again")
        text = whole
    if jsonl:
        for number, line in enumerate(text.splitlines(keepends=True), 1):
            if not line.strip():
                continue
            try:
                row = json.loads(line)
            except ValueError as error:
                raise TableError(f"line {number}: {error}") from None
            if not isinstance(row, dict):
                raise TableError(f"line {number}: not a row of this table")
            row = dict(zip(current_names(row), row.values()))
            if not _known_header(row):
                raise TableError(f"line {number}: not a row of this table")
            yield _exact_row(row)
    else:
        reader = csv.reader(io.StringIO(text, newline=""))
        header = next(reader, None)
        if header is None:
            return
        header = current_names(header)
        if not _known_header(header):
            raise TableError("its columns are not those of this table")
        for fields in reader:
            if len(fields) != len(header):
                raise TableError(f"line {reader.line_num}: {len(fields)} fields")
            yield _exact_row(dict(zip(header, fields)))
