"""Fixtures of the kirva package's tests: recordings of every kind built in code, and the C
library itself through ctypes, to compare with what the package gives."""

from __future__ import annotations

import ctypes
import os
import struct
import sys

import numpy as np
import pytest

sys.path.insert(0, os.path.dirname(__file__))

import kirva  # noqa: E402

CONVENTION_NAME = "RAD_BEDOUR_20120101_0000_BEABCD_SYS001.wav"
CONVENTION_START = np.datetime64(1325376000000000, "us")  # 2012-01-01T00:00 UTC


# ---- WAV files byte by byte ------------------------------------------------------------------
def chunk(cid: bytes, body: bytes) -> bytes:
    return cid + struct.pack("<I", len(body)) + body + (b"\0" if len(body) % 2 else b"")


def riff(*chunks: bytes) -> bytes:
    body = b"WAVE" + b"".join(chunks)
    return b"RIFF" + struct.pack("<I", len(body)) + body


def fmt_chunk(channels: int, rate: int, bits: int = 16, tag: int = 1) -> bytes:
    block = channels * bits // 8
    return chunk(b"fmt ", struct.pack("<HHIIHH", tag, channels, rate, rate * block, block, bits))


def pattern_frames(n_frames: int, channels: int, seed: int = 7) -> np.ndarray:
    """Full-range int16 frames, a different pattern in every channel."""
    rng = np.random.default_rng(seed)
    frames = rng.integers(-32768, 32768, size=(n_frames, channels), dtype=np.int16)
    frames[:4] = [[-32768] * channels, [32767] * channels, [0] * channels, [-1] * channels]
    return frames


def station_info(**fields) -> kirva.FileInfo:
    """A station record with a distinct value in every stored field."""
    values = dict(
        version=3,
        sample_rate=5512.5,
        lo_frequency=49970000.0,
        start=np.datetime64("2013-03-23T12:35:19.250000"),
        beacon_latitude=50.1,
        beacon_longitude=4.6,
        beacon_altitude=123.0,
        beacon_frequency=49970000.0,
        beacon_power=150.0,
        beacon_polarisation=3,
        antenna_id=5,
        antenna_latitude=50.8,
        antenna_longitude=-4.3,
        antenna_altitude=545.0,
        antenna_azimuth=12.5,
        antenna_elevation=30.0,
        beacon_code="BEDOUR",
        observer_code="OBS123",
        station_code="BEABCD",
        description="Python round trip",
    )
    values.update(fields)
    return kirva.FileInfo(**values)


@pytest.fixture
def recordings(tmp_path):
    """One recording of each kind: {kind: (path, frames)}."""
    out = {}
    frames = pattern_frames(3000, 2)
    marks = np.zeros(3, kirva.PPS_DTYPE)
    marks["position"] = [10, 5522, 11035]
    marks["time"] = np.datetime64("2013-03-23T12:35:20") + np.arange(3) * np.timedelta64(1, "s")
    station = tmp_path / "station.wav"
    kirva.write(station, frames, station_info(), pps=marks)
    out["station"] = (station, frames)

    sl_dir = tmp_path / "sl"
    sl_dir.mkdir()
    sl = sl_dir / CONVENTION_NAME
    sl_frames = pattern_frames(1000, 1, seed=3)
    sl.write_bytes(
        riff(
            fmt_chunk(1, 5512),
            chunk(b"inf1", b"sr=22050.37 ut=1339200000.25"),
            chunk(b"data", sl_frames.tobytes()),
        )
    )
    out["spectrum_lab"] = (sl, sl_frames)

    wav_dir = tmp_path / "wav"
    wav_dir.mkdir()
    wav = wav_dir / CONVENTION_NAME
    wav_frames = pattern_frames(11025, 3, seed=5)
    import soundfile

    soundfile.write(wav, wav_frames, 11025, subtype="PCM_16")
    out["wav"] = (wav, wav_frames)
    return out


# ---- the C library through ctypes -------------------------------------------------------------
class CFileInfo(ctypes.Structure):
    _fields_ = [
        ("version", ctypes.c_int32),
        ("format", ctypes.c_int32),
        ("n_channels", ctypes.c_int32),
        ("n_frames", ctypes.c_int64),
        ("sample_rate", ctypes.c_double),
        ("lo_frequency", ctypes.c_double),
        ("start", ctypes.c_int64),
        ("duration", ctypes.c_int64),
        ("n_pps", ctypes.c_int64),
        ("beacon_latitude", ctypes.c_double),
        ("beacon_longitude", ctypes.c_double),
        ("beacon_altitude", ctypes.c_double),
        ("beacon_frequency", ctypes.c_double),
        ("beacon_power", ctypes.c_double),
        ("beacon_polarisation", ctypes.c_int32),
        ("antenna_id", ctypes.c_int32),
        ("antenna_latitude", ctypes.c_double),
        ("antenna_longitude", ctypes.c_double),
        ("antenna_altitude", ctypes.c_double),
        ("antenna_azimuth", ctypes.c_double),
        ("antenna_elevation", ctypes.c_double),
        ("beacon_code", ctypes.c_char * 7),
        ("observer_code", ctypes.c_char * 7),
        ("station_code", ctypes.c_char * 7),
        ("description", ctypes.c_char * 235),
        ("reserved", ctypes.c_char * 256),
    ]


class CError(ctypes.Structure):
    _fields_ = [("code", ctypes.c_int32), ("message", ctypes.c_char_p)]


def _loaded_libkirva() -> str:
    """The libkirva.so.1 that the compiled module loaded."""
    import kirva._kirva  # noqa: F401

    with open("/proc/self/maps") as maps:
        for line in maps:
            if "libkirva.so" in line:
                return line.split()[-1]
    raise RuntimeError("libkirva is not loaded")


@pytest.fixture(scope="session")
def libkirva():
    lib = ctypes.CDLL(_loaded_libkirva())
    lib.kirva_open_file.restype = ctypes.c_void_p
    lib.kirva_open_file.argtypes = [
        ctypes.c_char_p,
        ctypes.c_uint,
        ctypes.POINTER(CFileInfo),
        ctypes.POINTER(ctypes.POINTER(CError)),
    ]
    lib.kirva_close_file.argtypes = [ctypes.c_void_p]
    lib.kirva_free_error.argtypes = [ctypes.POINTER(CError)]
    return lib


def c_open_info(lib, path) -> CFileInfo:
    info = CFileInfo()
    error = ctypes.POINTER(CError)()
    handle = lib.kirva_open_file(os.fsencode(path), 16, ctypes.byref(info), ctypes.byref(error))
    assert handle, error.contents.message
    lib.kirva_close_file(handle)
    return info
