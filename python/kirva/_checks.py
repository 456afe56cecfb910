"""Argument checks, one per concern, shared by every module of the package.

Python's bool is an int and numpy's bool_ converts to one, but a flag where a count or a
number belongs is a mistake: both are refused here.
"""

from __future__ import annotations

from typing import Any

import numpy as np

#: Sample types that recordings are read as and written from.
SAMPLE_DTYPES = (np.dtype(np.int16), np.dtype(np.float64))


def _is_bool(value: Any) -> bool:
    return isinstance(value, (bool, np.bool_))


def check_int(value: Any, name: str) -> int:
    """``value`` as an int; TypeError for anything that is not an integer (bools included)."""
    if _is_bool(value) or not isinstance(value, (int, np.integer)):
        raise TypeError(f"{name} must be an int, not {type(value).__name__}")
    return int(value)


def check_bool(value: Any, name: str) -> bool:
    """``value`` as a bool; TypeError for anything else (an int where a flag belongs too)."""
    if not _is_bool(value):
        raise TypeError(f"{name} must be a bool, not {type(value).__name__}")
    return bool(value)


def check_number(value: Any, name: str) -> float:
    """``value`` as a float; TypeError for anything that is not a real number (bools included)."""
    if _is_bool(value) or not isinstance(value, (int, float, np.integer, np.floating)):
        raise TypeError(f"{name} must be a number, not {type(value).__name__}")
    return float(value)


def check_dtype(dtype: Any) -> np.dtype:
    """A sample dtype (int16 or float64): TypeError when ``dtype`` names no dtype, ValueError
    for another one."""
    try:
        d = np.dtype(dtype)
    except TypeError as e:
        raise TypeError(f"dtype must be 'int16' or 'float64', not {dtype!r}") from e
    if d not in SAMPLE_DTYPES:
        raise ValueError(f"dtype must be 'int16' or 'float64', not {d}")
    return d


#: Sample types that recordings are read as: float32 is converted from the library's doubles.
READ_DTYPES = SAMPLE_DTYPES + (np.dtype(np.float32),)


def check_read_dtype(dtype: Any) -> np.dtype:
    """A dtype frames are read as (int16, float64 or float32): TypeError when ``dtype`` names
    no dtype, ValueError for another one."""
    try:
        d = np.dtype(dtype)
    except TypeError as e:
        raise TypeError(f"dtype must be 'int16', 'float64' or 'float32', not {dtype!r}") from e
    if d not in READ_DTYPES:
        raise ValueError(f"dtype must be 'int16', 'float64' or 'float32', not {d}")
    return d


def check_fill_value(value: Any, d: np.dtype):
    """A fill value that an array of dtype ``d`` holds exactly (NaN only in floats)."""
    if _is_bool(value) or not isinstance(value, (int, float, np.integer, np.floating)):
        raise TypeError(f"fill_value must be a number, not {type(value).__name__}")
    if d == np.int16:
        if not float(value).is_integer() or not -32768 <= value <= 32767:
            raise ValueError(f"fill_value {value!r} cannot be stored as int16")
        return int(value)
    return float(value)
