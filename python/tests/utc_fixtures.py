"""Hand-cut archives for the UTC-time tests: station recordings whose samples say their own
true UTC time, so a test can check every sample's place without trusting the code under test.

Channel 1 of every frame holds (true time in units of 10 us) mod 30000; channel 2 holds the
recording's number.  Recordings are written with kirva.write, their PPS marks put where a
perfect GPS receiver would: at the frame nearest each whole UTC second.
"""

from __future__ import annotations

import numpy as np

import kirva

UNIT_US = 10
WRAP = 30000
RATE = 8000


def us(text: str) -> int:
    return int(np.datetime64(text.rstrip("Z"), "us").astype(np.int64))


def frame_values(start_us: int, true_rate: float, n: int) -> np.ndarray:
    t = start_us + np.arange(n) * (1e6 / true_rate)
    return (np.floor(t / UNIT_US).astype(np.int64) % WRAP).astype(np.int16)


def write_recording(
    path,
    number: int,
    start: str,
    seconds: float,
    ppm: float = 0.0,
    marks: bool = True,
    station: str = "BEABCD",
    stated_start: str | None = None,
):
    """A station recording of `seconds` true seconds whose card runs `ppm` fast."""
    start_us = us(start)
    true_rate = RATE * (1 + ppm * 1e-6)
    n = int(round(seconds * true_rate))
    data = np.empty((n, 2), dtype=np.int16)
    data[:, 0] = frame_values(start_us, true_rate, n)
    data[:, 1] = number
    pps = None
    if marks:
        first = -(-start_us // 1_000_000) * 1_000_000
        secs = np.arange(first, start_us + n * 1e6 / true_rate, 1_000_000, dtype=np.int64)
        pps = np.zeros(len(secs), kirva.PPS_DTYPE)
        pps["position"] = np.round((secs - start_us) * true_rate / 1e6).astype(np.int64)
        pps["time"] = secs.astype("datetime64[us]")
    info = dict(
        version=3,
        sample_rate=float(RATE),
        start=np.datetime64(us(stated_start or start), "us"),
        station_code=station,
        beacon_code="BEDOUR",
    )
    kirva.write(path, data, info, pps=pps)
    return path


# name: (start, seconds, ppm, marks)
ARCHIVE = {
    "a": ("2013-03-23T23:56:00", 60, 0.0, True),
    "b": ("2013-03-23T23:57:00", 60, 20.0, True),  # a clock that disagrees a little
    "c": ("2013-03-23T23:58:00", 60, 480.0, True),  # a card 480 ppm fast
    # 10.5 s without a recording
    "d": ("2013-03-23T23:59:10.5", 60, -35.0, True),  # across midnight
    "e": ("2013-03-24T00:00:05.5", 60, 0.0, False),  # overlaps d by 5 s; record only
    # 19.5 s without a recording
    "f": ("2013-03-24T00:01:25", 30, 0.0, True),
}


def build_archive(folder) -> dict:
    """The recordings of ARCHIVE in folder (in subfolders by day, named freely): {name: path}."""
    out = {}
    for number, (name, (start, seconds, ppm, marks)) in enumerate(sorted(ARCHIVE.items()), 1):
        day = folder / start[:10]
        day.mkdir(parents=True, exist_ok=True)
        # A stated start 0.3 s wrong: only the marks place the file right.
        stated = None
        if marks:
            stated = str(np.datetime64(us(start) + 300_000, "us"))
        out[name] = write_recording(
            day / f"{name}.wav", number, start, seconds, ppm, marks, stated_start=stated
        )
    # Another station in the same tree.
    other = folder / "other"
    other.mkdir()
    out["other"] = write_recording(other / "x.wav", 9, "2013-03-23T23:56:30", 20, station="CZXYZ")
    return out


def check_samples(window, rate=RATE):
    """Every unmasked sample's value agrees with its time to within one sample; returns the
    number of samples checked."""
    data = np.ma.getdata(window.data)
    mask = np.ma.getmaskarray(window.data)
    values = data if data.ndim == 1 else data[:, 0]
    mask = mask if mask.ndim == 1 else mask[:, 0]
    times = window.times.astype(np.int64)
    expected = (times // UNIT_US) % WRAP
    diff = (values.astype(np.int64) - expected + WRAP // 2) % WRAP - WRAP // 2
    tolerance = 1e6 / rate / UNIT_US + 1
    bad = np.flatnonzero(~mask & (np.abs(diff) > tolerance))
    assert bad.size == 0, (
        f"{bad.size} samples off their time, first at {bad[0]}: "
        f"{diff[bad[0]] * UNIT_US} us at {window.times[bad[0]]}"
    )
    return int((~mask).sum())
