#!/usr/bin/python3
"""kirva.Archive against plain file reads, each a ratio against a baseline timed in the same run.

    PYTHONPATH=build/python /usr/bin/python3 bench/bench_archive_window.py [--repeats 5]

- reading a 10-minute window of one station across 3 recordings of 5 minutes (2.5 + 5 + 2.5
  minutes, mono 48 kHz int16) with Archive.read, against kirva.read of the same number of
  frames from one 15-minute recording (target: at most 1.1 times the baseline's time);
- the same window against plain reads of the same stretches of the 3 files (what planning
  and placing cost above reading);
- indexing 100,000 recordings from a summary table (Archive(table=...).stations()), against
  reading the same table's rows alone (the parse every use of the table pays).

Each figure is the median of the repeats (wall time), with the ratio of the best times beside
it (less moved by a busy machine); files are read once first so that every contender reads
from the page cache.
"""

import argparse
import csv
import os
import statistics
import tempfile
import time

import numpy as np

import kirva
from kirva._archive_table import COLUMNS, read_table

RATE = 48000
MINUTES = 5


def compare(ours, theirs, repeats):
    """Median wall times of two contenders, run in turn, each going first every other time:
    the one that runs after the other reuses the memory it freed, which is worth more than
    the difference between them on a loaded machine."""
    times = ([], [])
    pairs = [(ours, times[0]), (theirs, times[1])]
    for i in range(repeats):
        for fn, out in pairs if i % 2 == 0 else pairs[::-1]:
            start = time.perf_counter()
            fn()
            out.append(time.perf_counter() - start)
    compare.best = (min(times[0]), min(times[1]))
    return statistics.median(times[0]), statistics.median(times[1])


def station_file(path, start, seconds, seed):
    n = int(seconds * RATE)
    data = np.random.default_rng(seed).integers(-3000, 3000, (n, 1), dtype=np.int16)
    secs = np.arange(0, seconds, dtype=np.int64)
    marks = np.zeros(len(secs), kirva.PPS_DTYPE)
    marks["position"] = secs * RATE
    marks["time"] = np.datetime64(start, "us") + secs.astype("timedelta64[s]")
    info = dict(
        version=3, sample_rate=float(RATE), start=np.datetime64(start, "us"), station_code="BEABCD"
    )
    kirva.write(path, data, info, pps=marks)


def table_of(path, n):
    """A summary table of n recordings of 20 stations, 5 minutes each, as kirva-archive
    writes it (the fit columns filled)."""
    t0 = np.datetime64("2013-01-01T00:00:00", "us")
    with open(path, "w", newline="") as f:
        w = csv.writer(f, lineterminator="\n")
        w.writerow(COLUMNS)
        for i in range(n):
            station, k = f"ST{i % 20:04d}", i // 20
            start = t0 + np.timedelta64(k * 300, "s")
            row = dict.fromkeys(COLUMNS, "")
            row.update(
                path=f"/data/{station}/{k:06d}.wav",
                kind="station",
                sample_rate="48000.0",
                channels="1",
                frames=str(300 * RATE),
                start=str(start) + "Z",
                duration_s="300.0",
                station_code=station,
                n_pps="300",
                nominal_rate="48000.0",
                fit_rate="48000.512",
                fit_ppm="10.666",
                fit_start=str(start + np.timedelta64(17, "us")) + "Z",
            )
            w.writerow([row[c] for c in COLUMNS])


def main():
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    parser.add_argument("--repeats", type=int, default=10)
    args = parser.parse_args()
    with tempfile.TemporaryDirectory() as folder:
        station = os.path.join(folder, "station")
        os.mkdir(station)
        for i in range(3):
            start = np.datetime64("2013-03-23T12:00:00") + np.timedelta64(i * MINUTES * 60, "s")
            station_file(os.path.join(station, f"{i}.wav"), start, MINUTES * 60, i)
        whole = os.path.join(folder, "whole.wav")
        station_file(whole, np.datetime64("2013-03-23T12:00:00"), 3 * MINUTES * 60, 9)
        archive = kirva.Archive(station)
        t0, t1 = "2013-03-23T12:02:30Z", "2013-03-23T12:12:30Z"
        frames = 10 * 60 * RATE
        first = 150 * RATE
        w = archive.read("BEABCD", t0, t1)  # indexes, and warms the page cache
        assert len(w.data) == frames and len(w.segments) == 3, w.segments
        kirva.read(whole, start=first, frames=frames)

        ours, base = compare(
            lambda: archive.read("BEABCD", t0, t1, fill_value=0),
            lambda: kirva.read(whole, start=first, frames=frames),
            args.repeats,
        )
        ratio = ours / base
        print(
            f"{'Archive.read, 10 min across 3 files':<44} {ours * 1e3:9.1f} ms   "
            f"{'kirva.read, one file':<22} {base * 1e3:9.1f} ms   "
            f"time ratio {ratio:5.2f} (target <= 1.1) {'ok' if ratio <= 1.1 else 'ABOVE TARGET'}"
            f"; best of each {compare.best[0] / compare.best[1]:5.2f}"
        )

        # Where the difference lies: the same three stretches read straight from the files,
        # without planning, is the floor of any reading across files.
        def three_files():
            out = np.empty((frames, 1), dtype=np.int16)
            offset = 0
            for i, (at, n) in enumerate([(first, 150 * RATE), (0, 300 * RATE), (0, 150 * RATE)]):
                with kirva.open(os.path.join(station, f"{i}.wav")) as rec:
                    rec.seek(at)
                    rec.read(out=out[offset : offset + n])
                offset += n
            return out

        ours, base = compare(
            lambda: archive.read("BEABCD", t0, t1, fill_value=0), three_files, args.repeats
        )
        print(
            f"{'Archive.read, 10 min across 3 files':<44} {ours * 1e3:9.1f} ms   "
            f"{'3 plain reads, 3 files':<22} {base * 1e3:9.1f} ms   "
            f"time ratio {ours / base:5.2f} (the cost of planning)"
        )

        table = os.path.join(folder, "summary.csv")
        table_of(table, 100_000)
        ours, base = compare(
            lambda: kirva.Archive(table=table).stations(),
            lambda: sum(1 for _ in read_table(table, False)),
            max(1, args.repeats // 2),
        )
        print(
            f"{'Archive(table=) index, 100,000 rows':<44} {ours * 1e3:9.1f} ms   "
            f"{'reading the rows alone':<22} {base * 1e3:9.1f} ms   "
            f"time ratio {ours / base:5.2f}"
        )


if __name__ == "__main__":
    main()
