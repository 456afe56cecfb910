"""The work on one recording, the same on a laptop and on a cluster's worker.

Every failure of a recording ends in its row's error column; nothing raises out of
summarize(), so a broken file never fails a group or a run.
"""

from __future__ import annotations

import csv
import os
import stat

import numpy as np

import kirva

from ._archive_table import STATION_NUMBERS, empty_row


def _iso(time) -> str | None:
    """ISO 8601 text of a UTC time; None (an empty cell) for a time without one: the most
    negative 64-bit value is numpy's NaT."""
    t = np.datetime64(time, "us")
    if np.isnat(t):
        return None
    return np.datetime_as_string(t, unit="us") + "Z"


def _seconds(duration) -> float:
    if isinstance(duration, np.timedelta64):
        return float(duration / np.timedelta64(1, "us")) / 1e6
    return float(duration) / 1e6


def _error_text(error: BaseException) -> str:
    if isinstance(error, OSError):
        return error.strerror or str(error)
    text = str(error)
    if isinstance(error, ValueError) and text:
        return text
    return f"{type(error).__name__}: {text}" if text else type(error).__name__


def _fill_fit(row: dict, marks, nominal_rate: float) -> None:
    if len(marks) < 2:
        return
    try:
        fit = kirva.fit_pps(marks, nominal_rate)
    except (kirva.KirvaError, ValueError) as error:
        # The marks give no trustworthy rate: the reason, and no figures.
        row["fit_error"] = _error_text(error)
        return
    row["fit_rate"] = float(fit.sample_rate)
    row["fit_ppm"] = float(fit.ppm)
    row["fit_start"] = _iso(fit.start)
    row["fit_residual_rms_us"] = float(fit.residual_rms)
    row["fit_residual_max_us"] = float(fit.residual_max)
    row["fit_used"] = int(fit.n_used)
    row["fit_outliers"] = int(fit.n_outliers)
    row["fit_out_of_order"] = int(fit.n_out_of_order)
    row["fit_missing_s"] = int(fit.n_missing)
    # An uncertainty the marks cannot tell (infinite) is an empty cell.
    row["fit_rate_stderr"] = float(fit.sample_rate_stderr)
    row["fit_ppm_stderr"] = float(fit.ppm_stderr)
    row["fit_start_stderr_us"] = float(fit.start_stderr)
    row["fit_steps"] = len(fit.steps)
    if fit.steps:
        row["fit_step_at"] = _iso(fit.steps[0].time)
        row["fit_step_seconds"] = int(fit.steps[0].seconds)


def _frames_lost(path: str):
    """The frames the recorder listed as lost right after this recording (lost-frames.csv in
    its folder, written by `kirva record`), or "" when the folder has no such list."""
    folder, name = os.path.split(path)
    listing = os.path.join(folder, "lost-frames.csv")
    try:
        with open(listing, newline="", encoding="utf-8") as f:
            return sum(
                int(r.get("frames") or 0)
                for r in csv.DictReader(f)
                if r.get("after_recording") == name
            )
    except (OSError, ValueError):
        return ""


def summarize(
    path: str, size: int | None, mtime_ns: int | None, gps_channel: int | None = None
) -> dict:
    """The row of one recording: metadata, stored marks, the timing fit, or the error."""
    row = empty_row(path)
    row["size"] = size
    row["mtime_ns"] = mtime_ns
    row["gps_channel"] = gps_channel
    try:
        # A FIFO or a device named *.wav would block the worker or read forever.
        mode = os.stat(path).st_mode
        if not stat.S_ISREG(mode):
            raise OSError(0, "Is a directory" if stat.S_ISDIR(mode) else "Not a regular file")
        with kirva.open(path) as recording:
            info = recording.info
            row["kind"] = info.kind
            row["sample_rate"] = float(info.sample_rate)
            row["channels"] = int(info.n_channels)
            row["frames"] = int(info.n_frames)
            # A plain WAV named freely states no start: an empty cell, not 1970.
            if info.kind == "station" or info.start != np.datetime64(0, "us"):
                row["start"] = _iso(info.start)
            row["duration_s"] = _seconds(info.duration)
            row["station_code"] = info.station_code
            row["beacon_code"] = info.beacon_code
            row["n_pps"] = int(info.n_pps)
            if info.kind == "station":
                _fill_station(row, info)
            marks = recording.pps if gps_channel is None else None
        if gps_channel is not None:
            marks = kirva.decode_gps(path, gps_channel)
            row["gps_marks"] = len(marks)
        # Against the standard rate the card was set to: a calibrated file still shows drift.
        row["nominal_rate"] = kirva.nominal_rate(float(info.sample_rate))
        _fill_fit(row, marks, row["nominal_rate"])
        row["frames_lost"] = _frames_lost(path)
        # A recorder is writing it, or stopped before completing it: its marks are in the
        # journal beside it, and what the file says now is not what it will hold.
        if os.path.lexists(path + ".journal"):
            row["error"] = "unfinished: run kirva repair"
    except Exception as error:  # noqa: BLE001 - any failure of a recording is its row's
        row["error"] = _error_text(error)
        _explain(row, path)
        _fill_from_name(row, path)
    return row


def _fill_station(row: dict, info) -> None:
    """The station-info record's description of the station (what the health site shows)."""
    row["observer_code"] = info.observer_code
    row["antenna_id"] = int(info.antenna_id)
    for name in STATION_NUMBERS[1:]:  # after antenna_id
        row[name] = float(getattr(info, name))
    row["description"] = info.description


def _explain(row: dict, path: str) -> None:
    """Adds what the file is to an error that does not say it yet."""
    try:
        why = kirva.explain(path)
    except Exception:  # noqa: BLE001 - the error already stands
        return
    if why and why not in row["error"]:
        row["error"] = f"{row['error']} ({why})"


def _fill_from_name(row: dict, path: str) -> None:
    """What the file name says, for a recording that failed before its metadata was read.

    A broken file then shows as broken on its day and station, not as a missing day.
    """
    try:
        named = kirva.parse_filename(path)
    except (kirva.KirvaError, ValueError, TypeError):
        return
    if row["station_code"] is None:
        row["station_code"] = named.station_code
    if row["beacon_code"] is None:
        row["beacon_code"] = named.beacon_code
    if row["start"] is None:
        row["start"] = _iso(named.start)


def summarize_group(
    group: list[tuple[str, int | None, int | None]], gps_channel: int | None
) -> list[dict]:
    """One task: the rows of a group of recordings, in the group's order."""
    return [summarize(path, size, mtime_ns, gps_channel) for path, size, mtime_ns in group]
