"""Reading and creating recordings."""

from __future__ import annotations

import os
import dataclasses
from typing import Any, Iterator, Mapping, Optional, Tuple, Union

import numpy as np

from . import _kirva
from ._checks import (
    check_bool,
    check_fill_value,
    check_int,
    check_number,
    check_read_dtype,
)
from ._errors import KirvaError
from ._info import FileInfo

#: One PPS mark: the frame index of the pulse and its UTC time.
PPS_DTYPE = np.dtype([("position", "<i8"), ("time", "<M8[us]")])

PathLike = Union[str, bytes, os.PathLike]

#: Reference points of Recording.seek(), as in os and python-soundfile.
SEEK_SET, SEEK_CUR, SEEK_END = os.SEEK_SET, os.SEEK_CUR, os.SEEK_END


class Recording:
    """An open recording (station, Spectrum Lab or plain WAV), read from the start or from
    any frame (seek()).

    Made by :func:`kirva.open`; a context manager. ``info`` is the station
    record, ``read()`` returns frames as (frames, channels) arrays, ``blocks()``
    iterates over them, ``pps`` holds the recording's PPS marks.
    """

    def __init__(self, path: PathLike, any_name: bool = True):
        self._path = os.fspath(path)
        self._file = _kirva.File(os.fsencode(self._path), bool(any_name))
        self._info = FileInfo.from_record(self._file.record)
        self._pps: Optional[np.ndarray] = None
        self._placements: dict = {}

    # -- metadata -------------------------------------------------------------------------
    @property
    def info(self) -> FileInfo:
        """The station-info record (a frozen kirva.FileInfo)."""
        return self._info

    @property
    def path(self):
        """The path the recording was opened from."""
        return self._path

    @property
    def name(self) -> str:
        """The file name without its folder (python-soundfile's SoundFile.name is the path
        given; here that is ``path``)."""
        return str(os.path.basename(self._path))

    # -- time of a frame ------------------------------------------------------------------
    def placement(self, gps_channel: Optional[int] = None):
        """The recording on the UTC axis (a kirva.Placement): the timing fit of its stored
        marks, or of the marks decoded from ``gps_channel`` when given; else its record's
        start and rate; else its name's start.  None when nothing gives a start (a plain WAV
        with a free name).  ``placement().time_source`` says which: "marks", "record", "name"."""
        from ._placement import place_recording

        if gps_channel not in self._placements:
            self._placements[gps_channel] = place_recording(self, gps_channel)
        return self._placements[gps_channel]

    def _placed(self):
        p = self.placement()
        if p is None:
            raise ValueError(f"{self.name}: nothing gives this recording's start time")
        return p

    @property
    def time_source(self) -> Optional[str]:
        """What time_of() and frame_at() use: "marks" (the fit of the stored PPS marks),
        "record" (the station record's start and rate) or "name" (the file name's start);
        None when nothing gives a start."""
        p = self.placement()
        return None if p is None else p.time_source

    def time_of(self, frames):
        """UTC times (datetime64[us]) of frame indices, scalar or array, from the recording's
        clock (see time_source).

        >>> rec = kirva.example()
        >>> rec.time_source
        'marks'
        >>> rec.time_of([0, 48000])   # frame 0 and one nominal second later
        array(['2013-03-23T12:35:18.900022', '2013-03-23T12:35:19.899999'],
              dtype='datetime64[us]')
        """
        return self._placed().time_of(frames)

    def frame_at(self, times, round: Optional[str] = None):
        """Frame indices at UTC times (datetime64, datetime, ISO 8601 text or microseconds):
        floats for ``round=None``; int64 with ``round`` "nearest", "floor" (the last frame
        at or before the time) or "ceil" (the first frame at or after it).  The inverse of
        time_of(): ``rec.time_of(rec.frame_at(t))`` is t to the microsecond.

        >>> rec = kirva.example()
        >>> rec.frame_at("2013-03-23T12:35:20Z", round="nearest")
        52800
        """
        return self._placed().frame_at(times, round)

    @property
    def sample_rate(self) -> float:
        """Frames per second (the station record's exact rate; may carry a fraction)."""
        return self._info.sample_rate

    @property
    def samplerate(self) -> float:
        """Frames per second, python-soundfile's name for ``sample_rate``."""
        return self._info.sample_rate

    @property
    def channels(self) -> int:
        """Number of channels in a frame."""
        return self._info.n_channels

    @property
    def frames(self) -> int:
        """Number of frames in the recording."""
        return self._info.n_frames

    def __len__(self) -> int:
        """Number of frames in the recording, as len() of a python-soundfile SoundFile."""
        return self._info.n_frames

    @property
    def kind(self) -> str:
        """ "station", "spectrum_lab" or "wav"."""
        return self._info.kind

    @property
    def pps(self) -> np.ndarray:
        """The recording's PPS marks: a structured array (position int64, time datetime64[us]).

        Empty for recordings without marks; read once and cached (a copy is returned).
        """
        if self._pps is None:
            self._pps = self._file.read_pps()
        return self._pps.copy()

    # -- frames ---------------------------------------------------------------------------
    def tell(self) -> int:
        """Index of the next frame that read() returns."""
        return self._file.position

    def seek(self, frames: int, whence: int = SEEK_SET) -> int:
        """Moves to another frame, as python-soundfile's seek: ``frames`` counts from the
        start (``whence=SEEK_SET``, os.SEEK_SET), the current frame (SEEK_CUR) or the end
        (SEEK_END). Returns the new frame index (0 to len(rec), the end included).

        The library moves there directly, without reading the frames in between.
        ValueError for a frame outside the recording (the position is then unchanged).
        """
        frames = check_int(frames, "frames")
        whence = check_int(whence, "whence")
        if whence not in (SEEK_SET, SEEK_CUR, SEEK_END):
            raise ValueError("whence must be SEEK_SET, SEEK_CUR or SEEK_END")
        base = (0, self.tell(), self._info.n_frames)[whence]
        target = base + frames
        if not 0 <= target <= self._info.n_frames:
            raise ValueError(
                f"frame {target} lies outside the recording " f"(0 to {self._info.n_frames})"
            )
        if not self._file.seek(target):
            raise KirvaError(_kirva.ERROR_SYSTEM, "The recording cannot be positioned", self._path)
        return target

    def seekable(self) -> bool:
        """True: every recording the library opens can be positioned (see seek())."""
        return True

    def read(
        self,
        frames: int = -1,
        dtype=None,
        always_2d: bool = True,
        out: Optional[np.ndarray] = None,
        fill_value=None,
    ) -> np.ndarray:
        """Reads the next frames as an array of shape (frames, channels).

        ``frames=-1`` reads to the end (or fills ``out``). ``dtype`` is "int16"
        (the default), "float64" or "float32" (full scale +-1.0). ``always_2d=False``
        gives a mono recording as a one-dimensional array, as python-soundfile does.
        ``out``, when given, is a C-contiguous (n, channels) array of that dtype that
        receives the frames; the part filled is returned. Fewer frames come back at the
        end of the recording, unless ``fill_value`` is given: then the frames asked for
        past the end hold it (as in python-soundfile).
        """
        frames = check_int(frames, "frames")
        always_2d = check_bool(always_2d, "always_2d")
        if out is not None:
            if not isinstance(out, np.ndarray):
                raise TypeError("out must be a numpy.ndarray")
            d = check_read_dtype(out.dtype)
            if dtype is not None and check_read_dtype(dtype) != d:
                raise ValueError(f"out has dtype {d}, not {np.dtype(dtype)}")
            if frames >= 0:
                if out.ndim != 2 or frames > out.shape[0]:
                    raise ValueError("out has room for fewer frames than asked for")
                target = out[:frames]
            else:
                target = out
        else:
            d = check_read_dtype("int16" if dtype is None else dtype)
            rows = frames if frames >= 0 and fill_value is not None else self._frames_left(frames)
            target = np.empty((rows, self.channels), dtype=d)
        fill = None if fill_value is None else check_fill_value(fill_value, d)
        n = self._read_into(target)
        if fill is not None and n < len(target):
            target[n:] = fill
            n = len(target)
        data = target[:n]
        return data if always_2d or self.channels != 1 else data[:, 0]

    def _read_into(self, target: np.ndarray) -> int:
        """Frames into target (int16, float64 or float32); the number read."""
        if target.dtype != np.float32:
            return self._file.read_into(target)
        # The library reads doubles: float32 goes through a block, so memory follows it.
        block = np.empty((min(len(target), 1 << 16), self.channels), dtype=np.float64)
        done = 0
        while done < len(target):
            want = min(len(block), len(target) - done)
            n = self._file.read_into(block[:want])
            target[done : done + n] = block[:n]
            done += n
            if n < want:
                break
        return done

    def _frames_left(self, frames: int) -> int:
        """``frames`` (all when negative) bounded by the frames left after the position."""
        remaining = max(self._info.n_frames - self.tell(), 0)
        return remaining if frames < 0 else min(frames, remaining)

    def _prepare_read(self, start: int, stop: Optional[int], frames: int) -> int:
        """Positions the recording at ``start`` and returns the frames to read, from
        ``frames`` or ``stop`` (one of the two), with python-soundfile's meaning: negative
        ``start`` and ``stop`` count from the end, as in a slice."""
        start = check_int(start, "start")
        frames = check_int(frames, "frames")
        if stop is not None:
            stop = check_int(stop, "stop")
            if frames >= 0:
                raise TypeError("only one of frames and stop may be given")
        start, stop, _ = slice(start, stop).indices(self._info.n_frames)
        stop = max(stop, start)
        self.seek(start)
        return stop - start if frames < 0 else frames

    def blocks(
        self,
        blocksize: int,
        overlap: int = 0,
        frames: int = -1,
        dtype="int16",
        always_2d: bool = True,
        fill_value=None,
    ) -> Iterator[np.ndarray]:
        """Iterates over the rest of the recording in blocks of ``blocksize`` frames, with
        python-soundfile's arguments in its order.

        Each block after the first starts with the last ``overlap`` frames of
        the one before; the last block may be shorter, unless ``fill_value`` is given:
        then it is filled up to ``blocksize`` with it. Every block is a new
        array. ``frames`` limits the number of new frames read (-1: all); it is
        bounded by the frames left, and so is every block's memory. ``dtype`` is
        "int16", "float64" or "float32".
        ``always_2d=False`` gives the blocks of a mono recording one-dimensional.
        """
        blocksize = check_int(blocksize, "blocksize")
        overlap = check_int(overlap, "overlap")
        frames = check_int(frames, "frames")
        always_2d = check_bool(always_2d, "always_2d")
        if blocksize < 1:
            raise ValueError("blocksize must be at least 1")
        if not 0 <= overlap < blocksize:
            raise ValueError("overlap must be from 0 to blocksize - 1")
        d = check_read_dtype(dtype)
        fill = None if fill_value is None else check_fill_value(fill_value, d)
        return self._blocks(
            blocksize, overlap, self._frames_left(frames), d, always_2d or self.channels != 1, fill
        )

    def _blocks(
        self, blocksize: int, overlap: int, remaining: int, d: np.dtype, two_d: bool, fill
    ) -> Iterator[np.ndarray]:
        tail = np.empty((0, self.channels), dtype=d)
        while remaining > 0:
            fresh = min(blocksize - len(tail), remaining)
            block = np.empty((len(tail) + fresh, self.channels), dtype=d)
            block[: len(tail)] = tail
            n = self._read_into(block[len(tail) :])
            remaining -= n
            if n == 0:
                break
            block = block[: len(tail) + n]
            if fill is not None and len(block) < blocksize:
                block = np.concatenate(
                    [block, np.full((blocksize - len(block), self.channels), fill, dtype=d)]
                )
            yield block if two_d else block[:, 0]
            if n < fresh:
                break
            tail = block[len(block) - overlap :] if overlap else tail[:0]

    # -- lifetime -------------------------------------------------------------------------
    def close(self) -> None:
        """Closes the recording; further reads raise ValueError."""
        self._file.close()

    @property
    def closed(self) -> bool:
        return self._file.closed

    def __enter__(self) -> "Recording":
        return self

    def __exit__(self, *exc) -> None:
        self.close()

    def __repr__(self) -> str:
        state = "closed" if self.closed else "open"
        return (
            f"<kirva.Recording {self._path!r} {self.kind} {self.channels} ch "
            f"{self.sample_rate:g} Hz {self.frames} frames, {state}>"
        )


def open(path: PathLike, any_name: bool = True) -> Recording:  # noqa: A001
    """Opens a recording for reading; raises kirva.KirvaError when it cannot be opened.

    Any WAV of 16-bit PCM opens, whatever its name: a station name
    (RAD_BEDOUR_20130323_1235_BEABCD_SYS001.wav) gives its metadata, another name none (a
    plain WAV then has start 0 and no station data). ``any_name=False`` requires the station
    name of Spectrum Lab and plain WAV files, as kirva-report does. The error's message says
    what a file is when it is not read (``Invalid format (24-bit PCM; only 16-bit PCM is
    read)``).

    >>> with kirva.open(kirva.example().path) as rec:
    ...     print(rec.kind, rec.sample_rate, rec.channels, len(rec), len(rec.pps))
    ...     first_second = rec.read(48000)
    station 48000.0 2 720000 15
    >>> first_second.shape, first_second.dtype
    ((48000, 2), dtype('int16'))
    """
    return Recording(path, any_name)


def explain(path: PathLike, any_name: bool = True) -> Optional[str]:
    """Why the file does not read whole, in words, or None.

    For example "24-bit PCM; only 16-bit PCM is read", or "truncated: the data chunk ends at
    frame 1000 of 48000; the PPS table is missing" for a station file cut short (which opens,
    with the frames it holds).
    """
    return _kirva.explain_file(os.fsencode(os.fspath(path)), bool(any_name))


def parse_filename(path: PathLike) -> FileInfo:
    """The metadata a station file name gives (beacon, start, station, antenna).

    The file is not read. Raises kirva.KirvaError ("Invalid filename", "Invalid date", ...)
    for a name that does not follow RAD_<beacon>_<YYYYMMDD>_<hhmm>_<location>_<antenna>.wav.
    """
    return FileInfo.from_record(_kirva.parse_filename(os.fsencode(os.fspath(path))))


def read(
    path: PathLike,
    frames: int = -1,
    start: int = 0,
    stop: Optional[int] = None,
    dtype="int16",
    always_2d: bool = True,
    fill_value=None,
) -> Tuple[np.ndarray, FileInfo]:
    """Reads a recording (or part of it) at once: returns ``(data, info)``, the frames and
    the station record (``info.sample_rate`` is the rate).

    Arguments as python-soundfile's read: ``start`` and ``stop`` (negative: from the end)
    or ``start`` and ``frames`` select the frames; ``dtype`` is "int16" (the default: the
    stored samples), "float64" or "float32" (full scale +-1.0); data has the shape (frames,
    channels), or (frames,) for a mono recording with ``always_2d=False``. With
    ``fill_value``, ``frames`` asked for past the end hold it (else fewer come back).

    >>> data, info = kirva.read(kirva.example().path, start=48000, stop=96000, dtype="float32")
    >>> data.shape, data.dtype, info.sample_rate
    ((48000, 2), dtype('float32'), 48000.0)
    """
    with Recording(path) as rec:
        n = rec._prepare_read(start, stop, frames)
        return rec.read(n, dtype=dtype, always_2d=always_2d, fill_value=fill_value), rec.info


def info(path: PathLike) -> FileInfo:
    """The station record of a recording (python-soundfile's info(): here a kirva.FileInfo,
    whose ``sample_rate``, ``n_channels``, ``n_frames`` and ``duration`` answer the same
    questions).

    >>> info = kirva.info(kirva.example().path)
    >>> info.beacon_code, info.station_code, info.n_frames, info.duration
    ('BEDOUR', 'BEABCD', 720000, numpy.timedelta64(15000000,'us'))
    """
    with Recording(path) as rec:
        return rec.info


def blocks(
    path: PathLike,
    blocksize: int,
    overlap: int = 0,
    frames: int = -1,
    start: int = 0,
    stop: Optional[int] = None,
    dtype="int16",
    always_2d: bool = True,
    fill_value=None,
) -> Iterator[np.ndarray]:
    """Blocks of a recording, as python-soundfile's blocks(): opens it, selects ``start`` to
    ``stop`` (or ``frames`` from ``start``) and yields Recording.blocks(); the file is closed
    when the iteration ends.

    >>> path = kirva.example().path
    >>> peaks = [abs(b[:, 0]).max() for b in kirva.blocks(path, 48000, dtype="float32")]
    >>> len(peaks), round(float(max(peaks)), 2)     # 15 seconds; the tone at 8000 / 32768
    (15, 0.24)
    """
    with Recording(path) as rec:
        n = rec._prepare_read(start, stop, frames)
        yield from rec.blocks(blocksize, overlap, n, dtype, always_2d, fill_value)


def _frames_for_writing(data) -> np.ndarray:
    a = np.asarray(data)
    if a.ndim == 1:
        a = a[:, np.newaxis]
    if a.ndim != 2 or a.shape[1] < 1:
        raise ValueError("data must have the shape (frames, channels) or (frames,)")
    if a.dtype == np.int16:
        return np.ascontiguousarray(a)
    if a.dtype.kind == "f":
        a = np.ascontiguousarray(a, dtype=np.float64)
        if not np.isfinite(a).all():
            raise ValueError("data holds NaN or infinite values")
        # Full scale is +-1.0; beyond it the 16-bit samples would wrap around.
        return np.clip(a, -1.0, 1.0)
    raise TypeError(f"data must be int16 or floating point, not {a.dtype}")


def _marks_for_writing(pps) -> np.ndarray:
    if pps is None:
        return np.zeros(0, dtype=PPS_DTYPE)
    a = np.asarray(pps)
    if a.dtype.names is not None:
        if not {"position", "time"} <= set(a.dtype.names):
            raise ValueError("pps needs the fields position and time")
        out = np.empty(a.shape, dtype=PPS_DTYPE)
        out["position"] = a["position"]
        t = a["time"]
        out["time"] = (
            t.astype("datetime64[us]")
            if t.dtype.kind == "M"
            else t.astype(np.int64).view("datetime64[us]")
        )
    elif a.ndim == 2 and a.shape[1:] == (2,) and a.dtype.kind in "iu":
        out = np.ascontiguousarray(a, dtype=np.int64).view(PPS_DTYPE).reshape(-1)
    elif a.size == 0:
        out = np.zeros(0, dtype=PPS_DTYPE)
    else:
        raise TypeError(
            "pps must be a structured array (position, time) or an (n, 2) " "integer array"
        )
    if out.ndim != 1:
        raise ValueError("pps must be one-dimensional")
    return np.ascontiguousarray(out)


def write(path: PathLike, data, info: Union[FileInfo, Mapping[str, Any]], pps=None) -> None:
    """Creates a station recording at ``path`` from frames, a station record and PPS marks.

    ``data`` is (frames, channels) or (frames,): int16, or floating point with
    full scale +-1.0 (clipped beyond it). ``info`` is a kirva.FileInfo or a
    dict with its keys; ``n_channels`` (when not 0) must match the data,
    ``sample_rate`` is required, ``n_frames``, ``duration`` and ``n_pps``
    follow from the data and the marks. ``pps`` is a structured array with
    ``position`` and ``time`` (datetime64 or microseconds) or an (n, 2) int64
    array. The file appears whole or not at all: it is written beside the
    target and renamed into place when complete. An existing ``path`` that is not a
    regular file (a device, a FIFO) is never replaced (KirvaError); a
    symbolic link keeps its place and the file it names is written.

    >>> rec = kirva.example()
    >>> record = {"sample_rate": rec.sample_rate, "start": rec.info.start,
    ...           "beacon_code": "BEDOUR", "station_code": "BEABCD"}
    >>> kirva.write("tone.wav", rec.read()[:, 0], record, pps=rec.pps)   # channel 1 alone
    >>> kirva.info("tone.wav").n_channels, len(kirva.open("tone.wav").pps)
    (1, 15)
    """
    frames = _frames_for_writing(data)
    record = FileInfo.coerce(info)
    channels = frames.shape[1]
    if record.n_channels not in (0, channels):
        raise ValueError(f"info says {record.n_channels} channels, data has {channels}")
    if check_number(record.sample_rate, "info.sample_rate") <= 0:
        raise ValueError("info.sample_rate must be a positive number of frames per second")
    marks = _marks_for_writing(pps)
    rate = float(record.sample_rate)
    record = dataclasses.replace(
        record,
        n_channels=channels,
        n_frames=len(frames),
        n_pps=len(marks),
        duration=np.timedelta64(int(len(frames) / rate * 1e6 + 0.5), "us"),
    )
    raw = record.to_record()

    try:
        output = _kirva.AtomicFile(os.fsencode(path))
    except OSError as error:
        # The recording cannot be created there: the library's error, as an open would give.
        raise KirvaError(_kirva.ERROR_SYSTEM, error.strerror, os.fsdecode(path)) from None
    try:
        writer = _kirva.Writer(output.temp_path, raw)
        try:
            writer.write(frames)
            writer.write_pps(marks)
        finally:
            writer.close()
        output.commit(True)
    except BaseException:
        output.discard()
        raise
