"""The station-info record of a recording as a frozen dataclass."""

from __future__ import annotations

import dataclasses
import datetime as _datetime
import math
from typing import Any, Dict, Mapping, Tuple, Union

import numpy as np

from . import _kirva
from ._checks import check_int, check_number

# KirvaFileInfo as numpy sees it; kirva.h's C layout (aligned fields, 664 bytes).
FILE_INFO_DTYPE = np.dtype(
    [
        ("version", "<i4"),
        ("format", "<i4"),
        ("n_channels", "<i4"),
        ("n_frames", "<i8"),
        ("sample_rate", "<f8"),
        ("lo_frequency", "<f8"),
        ("start", "<i8"),
        ("duration", "<i8"),
        ("n_pps", "<i8"),
        ("beacon_latitude", "<f8"),
        ("beacon_longitude", "<f8"),
        ("beacon_altitude", "<f8"),
        ("beacon_frequency", "<f8"),
        ("beacon_power", "<f8"),
        ("beacon_polarisation", "<i4"),
        ("antenna_id", "<i4"),
        ("antenna_latitude", "<f8"),
        ("antenna_longitude", "<f8"),
        ("antenna_altitude", "<f8"),
        ("antenna_azimuth", "<f8"),
        ("antenna_elevation", "<f8"),
        ("beacon_code", "S7"),
        ("observer_code", "S7"),
        ("station_code", "S7"),
        ("description", "S235"),
        ("reserved", "V256"),
    ],
    align=True,
)


#: The record's field names and their (dtype, offset) pairs; a structured dtype has both.
_NAMES: Tuple[str, ...] = FILE_INFO_DTYPE.names or ()
_FIELDS: Mapping[str, Any] = dict(FILE_INFO_DTYPE.fields or {})


def _check_layout():
    compiled = _kirva.file_info_layout()
    ours = {name: FILE_INFO_DTYPE.fields[name][1] for name in FILE_INFO_DTYPE.names}
    if FILE_INFO_DTYPE.itemsize != _kirva.FILE_INFO_SIZE or ours != compiled:
        raise ImportError("kirva: the KirvaFileInfo layout of the compiled module differs")


_check_layout()

#: Longest text (in UTF-8 bytes) of each text field: its size in the record less the terminator.
# The receiving antenna's position and angles: known only from a station record.
_ANTENNA_FIELDS = (
    "antenna_latitude",
    "antenna_longitude",
    "antenna_altitude",
    "antenna_azimuth",
    "antenna_elevation",
)
_TEXT_FIELDS = {name: size - 1 for name, size in _kirva.TEXT_FIELD_SIZES.items()}

TimeLike = Union[np.datetime64, _datetime.datetime, int]


def to_microseconds(value: Any, name: str = "time") -> int:
    """Microseconds since 1970 (UTC) from a datetime64, a datetime or an int."""
    if isinstance(value, (bool, np.bool_)):
        raise TypeError(f"{name} must be a numpy.datetime64, a datetime or microseconds")
    if isinstance(value, (int, np.integer)):
        return int(value)
    if isinstance(value, _datetime.datetime):
        if value.tzinfo is not None:
            value = value.astimezone(_datetime.timezone.utc).replace(tzinfo=None)
        value = np.datetime64(value, "us")
    if isinstance(value, np.datetime64):
        if np.isnat(value):
            raise ValueError(f"{name} is NaT")
        return int(value.astype("datetime64[us]").astype(np.int64))
    raise TypeError(
        f"{name} must be a numpy.datetime64, a datetime or microseconds, "
        f"not {type(value).__name__}"
    )


def _text(raw: bytes) -> str:
    return raw.split(b"\0", 1)[0].decode("utf-8", "surrogateescape")


@dataclasses.dataclass(frozen=True)
class FileInfo:
    """The station-info record of a recording (kirva.h's KirvaFileInfo).

    Fields keep their kirva.h names. ``start`` is a numpy.datetime64 in
    microseconds (UTC), ``duration`` a numpy.timedelta64 in microseconds, the
    codes and the description are str (at most 6 and 234 UTF-8 bytes), and
    ``kind`` ("station", "spectrum_lab" or "wav") is the kind flag of
    ``format``. Build one for kirva.write with keyword arguments; every field
    has a default.

    Unknown is unknown: a recording without a station record (a Spectrum Lab file, a
    plain WAV) has NaN antenna position and angles, and, when neither its own chunk nor
    its name gives one, the start NaT (not 1970-01-01). Written back, they are stored as
    the library stores "not known": 0.
    """

    version: int = 3
    format: int = 0
    n_channels: int = 0
    n_frames: int = 0
    sample_rate: float = 0.0
    lo_frequency: float = 0.0
    start: np.datetime64 = np.datetime64(0, "us")
    duration: np.timedelta64 = np.timedelta64(0, "us")
    n_pps: int = 0
    beacon_latitude: float = 0.0
    beacon_longitude: float = 0.0
    beacon_altitude: float = 0.0
    beacon_frequency: float = 0.0
    beacon_power: float = 0.0
    beacon_polarisation: int = 0
    antenna_id: int = 0
    antenna_latitude: float = 0.0
    antenna_longitude: float = 0.0
    antenna_altitude: float = 0.0
    antenna_azimuth: float = 0.0
    antenna_elevation: float = 0.0
    beacon_code: str = ""
    observer_code: str = ""
    station_code: str = ""
    description: str = ""
    # A factory, so that help() and the signature do not spell out 256 zero bytes.
    reserved: bytes = dataclasses.field(default_factory=lambda: bytes(256), repr=False)

    @property
    def kind(self) -> str:
        """ "station", "spectrum_lab" or "wav" (from the kind flag of ``format``)."""
        return _kirva.kind_name(self.format)

    def to_dict(self) -> dict:
        """The fields as a dict (``kind`` included)."""
        d = dataclasses.asdict(self)
        d["kind"] = self.kind
        return d

    @classmethod
    def from_record(cls, record: bytes) -> "FileInfo":
        """The dataclass of a KirvaFileInfo record's bytes."""
        r = np.frombuffer(record, dtype=FILE_INFO_DTYPE)[0]
        values: Dict[str, Any] = {}
        for name in _NAMES:
            v = r[name]
            if name in _TEXT_FIELDS:
                values[name] = _text(bytes(v))
            elif name == "reserved":
                values[name] = bytes(v)
            elif name == "start":
                values[name] = np.datetime64(int(v), "us")
            elif name == "duration":
                values[name] = np.timedelta64(int(v), "us")
            elif _FIELDS[name][0].kind == "f":
                values[name] = float(v)
            else:
                values[name] = int(v)
        if not values["format"] & _kirva.FORMAT_KIRVA:
            # Only a station record states a start of its own and an antenna: elsewhere the
            # library's zeros mean "not known", and say so here (not 1970, not 0 degrees).
            if values["start"] == np.datetime64(0, "us"):
                values["start"] = np.datetime64("NaT", "us")
            for name in _ANTENNA_FIELDS:
                if values[name] == 0.0:
                    values[name] = math.nan
        return cls(**values)

    @classmethod
    def coerce(cls, info: Union["FileInfo", Mapping[str, Any]]) -> "FileInfo":
        """A FileInfo from a FileInfo or a dict with the same keys (``kind`` ignored)."""
        if isinstance(info, FileInfo):
            return info
        if not isinstance(info, Mapping):
            raise TypeError(f"info must be a kirva.FileInfo or a dict, not {type(info).__name__}")
        names = {f.name for f in dataclasses.fields(cls)}
        unknown = set(info) - names - {"kind"}
        if unknown:
            raise ValueError(f"unknown station-info keys: {', '.join(sorted(unknown))}")
        values = {k: v for k, v in info.items() if k in names}
        if "start" in values:
            values["start"] = np.datetime64(to_microseconds(values["start"], "start"), "us")
        if "duration" in values:
            d = values["duration"]
            # numpy's timedelta64 is an np.integer too: it is taken as it is, in microseconds.
            values["duration"] = (
                np.timedelta64(d, "us")  # type: ignore[arg-type]
                if isinstance(d, (int, np.integer))
                else np.timedelta64(d).astype("timedelta64[us]")
            )
        return cls(**values)

    def to_record(self) -> bytes:
        """The KirvaFileInfo record's bytes (fields checked)."""
        r = np.zeros(1, dtype=FILE_INFO_DTYPE)
        for name in _NAMES:
            v = getattr(self, name)
            if name in _TEXT_FIELDS:
                if not isinstance(v, str):
                    raise TypeError(f"{name} must be a str")
                raw = v.encode("utf-8", "surrogateescape")
                if len(raw) > _TEXT_FIELDS[name] or b"\0" in raw:
                    raise ValueError(
                        f"{name} takes at most {_TEXT_FIELDS[name]} bytes " "without NUL"
                    )
                r[name] = raw
            elif name == "reserved":
                if not isinstance(v, (bytes, bytearray)) or len(v) != 256:
                    raise ValueError("reserved must be 256 bytes")
                r[name] = np.void(bytes(v))
            elif name == "start":
                # Unknown is stored as the library stores it: 0.
                unknown = isinstance(v, np.datetime64) and np.isnat(v)
                r[name] = 0 if unknown else to_microseconds(v, "start")
            elif name == "duration":
                r[name] = int(np.timedelta64(v).astype("timedelta64[us]").astype(np.int64))
            else:
                kind = _FIELDS[name][0]
                if kind.kind == "f":
                    number = check_number(v, name)
                    r[name] = 0.0 if name in _ANTENNA_FIELDS and math.isnan(number) else number
                else:
                    info = np.iinfo(kind)
                    if not info.min <= check_int(v, name) <= info.max:
                        raise ValueError(f"{name} is out of range for {kind}")
                    r[name] = int(v)
        return r.tobytes()
