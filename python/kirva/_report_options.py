"""The health site's limits and schedule, as the command takes them (no pandas needed here,
so that building the command line stays quick)."""

from __future__ import annotations

import dataclasses
import math


@dataclasses.dataclass(frozen=True)
class Limits:
    max_missing: float = 0.10  # fraction of a recording's seconds without a mark
    max_rms_us: float = 100.0  # residual RMS of the fit, microseconds
    max_ppm: float = 500.0  # the sound card's rate against its nominal one
    attention_days: int = 7  # the attention list covers the last days of the period
    min_availability: float = 0.95  # share of a day's expected seconds below which it is partial
    duty_cycle: float = 1.0  # share of each day a station is meant to record
    warn_ppm: float = 100.0  # drift that marks a station on the index, whatever its state


def format_interval(seconds: int) -> str:
    if seconds % 3600 == 0:
        return f"{seconds // 3600} h"
    if seconds % 60 == 0:
        return f"{seconds // 60} min"
    return f"{seconds} s"


def parse_interval(text: str) -> int:
    """Seconds of "300", "300s", "5m", "5min", "1h" or "1d"; ValueError otherwise."""
    units = {"": 1, "s": 1, "m": 60, "min": 60, "h": 3600, "d": 86400}
    text = text.strip().lower()
    number = text.rstrip("abcdefghijklmnopqrstuvwxyz")
    unit = text[len(number) :]
    if unit not in units:
        raise ValueError(f"unknown unit {unit!r} (s, m, h or d)")
    value = float(number)
    seconds = value * units[unit]
    if not math.isfinite(seconds) or seconds < 1 or seconds != int(seconds):
        raise ValueError("the interval must be a whole number of seconds, at least one")
    return int(seconds)
