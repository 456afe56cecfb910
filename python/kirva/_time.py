"""Calendar time as the library converts and formats it."""

from __future__ import annotations

import numpy as np

from . import _kirva
from ._info import TimeLike, to_microseconds

ISO_PATTERN = "%Y-%M-%DT%h:%m:%s.%u"


def mktime(
    year: int,
    month: int,
    day: int,
    hour: int = 0,
    minute: int = 0,
    second: int = 0,
    microsecond: int = 0,
) -> np.datetime64:
    """UTC calendar time as numpy.datetime64[us] (out-of-range fields are normalised:
    30 February is 1 March). Raises ValueError when it cannot be converted.

    >>> kirva.mktime(2013, 2, 30, 12, 35, 19)
    numpy.datetime64('2013-03-02T12:35:19.000000')
    """
    return np.datetime64(_kirva.mktime(year, month, day, hour, minute, second, microsecond), "us")


def format_time(time: TimeLike, pattern: str = ISO_PATTERN) -> str:
    """A time (datetime64, datetime or microseconds since 1970) as text.

    Directives: %Y year, %M month, %D day, %h hour, %m minute, %s second, %u
    microseconds (six digits), %% a percent sign. Raises ValueError for other
    directives and for years outside 0 to 9999.

    >>> kirva.format_time(np.datetime64("2013-03-23T12:35:19.25"))
    '2013-03-23T12:35:19.250000'
    >>> kirva.format_time(kirva.example().info.start, "%D.%M.%Y %h:%m")
    '23.03.2013 12:35'
    """
    if not isinstance(pattern, str):
        raise TypeError("pattern must be a str")
    return _kirva.format_time(to_microseconds(time), pattern)
