"""A small simulated station recording, for examples and first steps without a receiver."""

from __future__ import annotations

import atexit
import os
import shutil
import tempfile
import threading
from typing import Optional

import numpy as np

from . import _kirva
from ._gps import GpsDecoder
from ._recording import Recording, write

# The station of the README's workflow: a 1 kHz beacon tone on channel 1 (the beacon's
# frequency lies 1000 Hz above the receiver's LO) and the GPS receiver's output on channel 2,
# from a sound card 23 ppm fast, starting 0.1 s before a whole second.
_RATE = 48000
_PPM = 23.0
_TONE_HZ = 1000.0
_GPS_NOISE = 200.0
_START = np.datetime64("2013-03-23T12:35:18.900000", "us")
_NAME = "RAD_BEDOUR_20130323_1235_BEABCD_SYS001.wav"
_RECORD = dict(
    version=3,
    sample_rate=float(_RATE),
    start=_START,
    beacon_code="BEDOUR",
    beacon_frequency=49970000.0,
    lo_frequency=49969000.0,
    station_code="BEABCD",
    antenna_id=1,
    observer_code="OBS1",
    antenna_latitude=50.841234,
    antenna_longitude=-4.358333,
    antenna_altitude=545.4,
    antenna_azimuth=135.5,
    antenna_elevation=42.0,
    description="kirva.example(): simulated capture",
)
# Ten minutes are 110 MB of frames in memory while the file is made; longer is no example.
_MAX_SECONDS = 600.0

_lock = threading.Lock()
_folder: Optional[str] = None
_folder_pid = 0


def _remove_folder(folder: str, pid: int) -> None:
    if os.getpid() == pid:  # not from a forked child, whose parent still uses it
        shutil.rmtree(folder, ignore_errors=True)


def _examples_folder() -> str:
    """One temporary folder per process for the files made, removed when Python exits."""
    global _folder, _folder_pid
    if _folder is None or _folder_pid != os.getpid():
        _folder, _folder_pid = tempfile.mkdtemp(prefix="kirva-example-"), os.getpid()
        atexit.register(_remove_folder, _folder, _folder_pid)
    return _folder


def _make(path: str, seconds: float) -> None:
    n_frames = int(round(seconds * _RATE))
    start_us = int(_START.astype(np.int64))
    frames = _kirva.simulate_capture(n_frames, _RATE, 2, 2, _PPM, start_us, _TONE_HZ, _GPS_NOISE)
    marks = GpsDecoder(channel=2, channels=2, sample_rate=_RATE).decode(frames)
    write(path, frames, _RECORD, pps=marks)


def example(seconds: float = 15.0) -> Recording:
    """Some seconds of a simulated station, as a station recording open for reading.

    What ``kirva simulate`` writes for a station without a receiver: a 48000 Hz
    recording of two channels, a 1 kHz beacon tone on channel 1 and the GPS receiver's
    output (a PPS pulse every second, then $GPRMC and $GPGGA at 4800 bit/s) on channel
    2, from a sound card that runs 23 ppm fast; with the PPS marks decoded from channel
    2 stored in it, as ``kirva stamp --keep-gps-channel`` stores them; station BEABCD
    listening to beacon BEDOUR, 2013-03-23 from 12:35:18.9 UTC. The same ``seconds``
    give the same samples on every call.

    ``seconds`` lies between 1 and 600; each whole second holds one pulse and its burst,
    so gives one mark. The default, 15 s (2.9 MB), is what marks on whole frames need to
    show the card's 23 ppm to within half a ppm. The file lies in a temporary folder made
    once per process and removed when Python exits; ``rec.path`` names it, for the
    functions that take a path.

    >>> rec = kirva.example()
    >>> rec.name, rec.kind, rec.channels, rec.sample_rate, len(rec)
    ('RAD_BEDOUR_20130323_1235_BEABCD_SYS001.wav', 'station', 2, 48000.0, 720000)
    >>> rec.pps[:2]["time"]
    array(['2013-03-23T12:35:19.000000', '2013-03-23T12:35:20.000000'],
          dtype='datetime64[us]')
    >>> round(kirva.fit_pps(rec.pps, rec.sample_rate).ppm)
    23
    """
    s = float(seconds)
    if not 1.0 <= s <= _MAX_SECONDS:
        raise ValueError(f"seconds must lie between 1 and {_MAX_SECONDS:g}, not {seconds!r}")
    with _lock:
        folder = os.path.join(_examples_folder(), f"{s:g}s")
        path = os.path.join(folder, _NAME)
        if not os.path.exists(path):
            os.makedirs(folder, exist_ok=True)
            _make(path, s)
    return Recording(path)
