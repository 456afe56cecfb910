#!/usr/bin/python3
"""kirva-archive report and days on a network's year: time, peak memory and size of the site.

    /usr/bin/python3 bench/bench_report_site.py [--build build] [--scratch DIR] [--keep]
                                                [--scaling-only]

A synthetic summary table of 5 stations x 365 days x one recording every 5 minutes
(525,600 rows, every column of a real table; a few broken recordings, outages, a GPS that
fails for hours, a card that drifts with temperature) is written once.  Then, each as a
command of its own (interpreter start included), best of --repeats:
  - baseline: the pandas an operator would write first, pd.read_csv(TABLE) of the whole
    table and nothing else;
  - kirva-archive report TABLE -o SITE.
Printed: both times and peak resident sizes, their ratios, and the size of the site.
Target: seconds, not minutes; memory of the order of the baseline's.

Then `kirva-archive days` on the year of one station (105,120 rows) against pd.read_csv of
that table, and the site's scaling: report on tables of S stations x D days (a recording
every 6 hours) for several S and D, CPU seconds per thousand station-days, which stay level
when the time is linear in stations x days (a page per station costs more than a day).
"""

import argparse
import os
import shutil
import subprocess
import sys
import time

import numpy as np
import pandas as pd

STATIONS = ("BEUCCL", "BEHUMA", "BEOOST", "BEDOUR", "BELIEG")
DAYS = 365
INTERVAL = 300
START = np.datetime64("2025-01-01T00:00:00", "us")


def make_table(path, columns):
    rng = np.random.default_rng(7)
    per_station = DAYS * 86400 // INTERVAL
    frames = []
    for k, station in enumerate(STATIONS):
        offsets = np.arange(per_station, dtype=np.int64) * INTERVAL
        # An outage of two days for every station but the first.
        if k:
            gap = (offsets >= (40 + 30 * k) * 86400) & (offsets < (42 + 30 * k) * 86400)
            offsets = offsets[~gap]
        n = len(offsets)
        starts = START + offsets.astype("timedelta64[s]")
        stamps = np.datetime_as_string(starts, unit="us")
        names = [
            f"/archive/{station}/{s[:10]}/RAD_BEDOUR_{s[:4]}{s[5:7]}{s[8:10]}_"
            f"{s[11:13]}{s[14:16]}_{station}_SYS001.wav"
            for s in stamps
        ]
        day_phase = (offsets % 86400) / 86400 * 2 * np.pi
        ppm = 20 * k + 3 * np.sin(day_phase) + rng.normal(0, 0.05, n)
        if k == 2:
            ppm[n // 2 :] += np.linspace(0, 600, n - n // 2)  # an oscillator going off
        rms = np.abs(rng.normal(8, 2, n))
        missing = np.zeros(n)
        frame = pd.DataFrame({c: "" for c in columns}, index=range(n))
        frame["path"] = names
        frame["size"] = 28_800_044
        frame["mtime_ns"] = 1735689600 * 10**9 + offsets * 10**9
        frame["kind"] = "wav"
        frame["sample_rate"] = 48000.0
        frame["channels"] = 2
        frame["frames"] = 14_400_000
        frame["start"] = [s + "Z" for s in stamps]
        frame["duration_s"] = 300.0
        frame["station_code"] = station
        frame["beacon_code"] = "BEDOUR"
        frame["n_pps"] = 0
        frame["gps_channel"] = 1
        frame["gps_marks"] = 300
        frame["fit_rate"] = 48000.0 * (1 + ppm * 1e-6)
        frame["fit_ppm"] = ppm
        frame["fit_start"] = frame["start"]
        frame["fit_residual_rms_us"] = rms
        frame["fit_residual_max_us"] = rms * 3
        frame["fit_used"] = 300
        frame["fit_outliers"] = 0
        frame["fit_out_of_order"] = 0
        frame["fit_missing_s"] = missing
        # A GPS that fails for six hours: no marks, no fit.
        dead = (offsets >= (100 + k) * 86400) & (offsets < (100 + k) * 86400 + 6 * 3600)
        for column in (
            "fit_rate",
            "fit_ppm",
            "fit_start",
            "fit_residual_rms_us",
            "fit_residual_max_us",
            "fit_used",
            "fit_outliers",
            "fit_out_of_order",
            "fit_missing_s",
        ):
            frame.loc[dead, column] = ""
        frame.loc[dead, "gps_marks"] = 0
        # A broken recording every 20 days.
        broken = np.zeros(n, bool)
        broken[:: 20 * 288] = True
        for column in columns:
            if column not in ("path", "size", "mtime_ns", "gps_channel", "error"):
                frame.loc[broken, column] = ""
        frame.loc[broken, "error"] = "Invalid format"
        frames.append(frame)
    table = pd.concat(frames, ignore_index=True).sort_values("path", kind="stable")
    table[list(columns)].to_csv(path, index=False, lineterminator="\n")
    return len(table)


# Runs a command and prints its peak resident size: each measurement in a fresh parent, since
# a process's RUSAGE_CHILDREN keeps the largest child it ever had.
# The CPU time (user and system) is printed too: on a shared machine it says more than the
# wall-clock time.
PEAK = (
    "import resource, subprocess, sys; subprocess.run(sys.argv[1:], check=True, "
    "stdout=subprocess.DEVNULL); r = resource.getrusage(resource.RUSAGE_CHILDREN); "
    "print(r.ru_maxrss, r.ru_utime + r.ru_stime)"
)


def small_table(path, columns, stations, days):
    """stations x days, four recordings a day: every column of a real table, few rows."""
    n = stations * days * 4
    station = np.repeat([f"S{k:05d}" for k in range(stations)], days * 4)
    offsets = np.tile(np.arange(days * 4, dtype=np.int64) * 21600, stations)
    stamps = np.datetime_as_string(START + offsets.astype("timedelta64[s]"), unit="us")
    frame = pd.DataFrame({c: "" for c in columns}, index=range(n))
    frame["path"] = [f"/archive/{s}/{t}.wav" for s, t in zip(station, stamps)]
    frame["kind"] = "wav"
    frame["sample_rate"] = 48000.0
    frame["frames"] = 14_400_000
    frame["start"] = [t + "Z" for t in stamps]
    frame["fit_start"] = frame["start"]
    frame["duration_s"] = 300.0
    frame["station_code"] = station
    frame["fit_rate"] = 48000.5
    frame["fit_ppm"] = 10.0
    frame["fit_residual_rms_us"] = 5.0
    frame["fit_missing_s"] = 0
    frame[list(columns)].to_csv(path, index=False, lineterminator="\n")


def timed(command, repeats):
    best, cpu, peak = None, None, 0
    for _ in range(repeats):
        start = time.perf_counter()
        result = subprocess.run(
            [sys.executable, "-c", PEAK, *command], check=True, capture_output=True, text=True
        )
        elapsed = time.perf_counter() - start
        rss, seconds = result.stdout.split()[-2:]
        peak = max(peak, int(rss))
        best = elapsed if best is None else min(best, elapsed)
        cpu = float(seconds) if cpu is None else min(cpu, float(seconds))
    return best, cpu, peak / 1024


def folder_size(folder):
    return sum(os.path.getsize(os.path.join(folder, f)) for f in os.listdir(folder))


def main():
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    parser.add_argument("--build", default="build")
    parser.add_argument("--scratch")
    parser.add_argument("--keep", action="store_true")
    parser.add_argument("--repeats", type=int, default=3)
    parser.add_argument("--scaling-only", action="store_true", help="only the site's scaling")
    args = parser.parse_args()
    build = os.path.abspath(args.build)
    sys.path.insert(0, os.path.join(build, "python"))
    from kirva.archive import COLUMNS

    scratch = os.path.abspath(args.scratch or os.path.join(build, "bench-report"))
    os.makedirs(scratch, exist_ok=True)
    archive = [sys.executable, os.path.join(build, "python", "kirva-archive")]
    try:
        table = os.path.join(scratch, "year.csv")
        if not os.path.exists(table):
            rows = make_table(table, COLUMNS)
        else:
            rows = sum(1 for _ in open(table)) - 1
        print(f"load average before: {os.getloadavg()[0]:.2f} on {os.cpu_count()} cores")
        env_python = [sys.executable]
        if not args.scaling_only:
            print(f"table: {rows} rows, {os.path.getsize(table) / 2**20:.1f} MiB")
            baseline_t, baseline_c, baseline_m = timed(
                env_python + ["-c", f"import pandas; pandas.read_csv({table!r})"], args.repeats
            )
            site = os.path.join(scratch, "site")
            report_t, report_c, report_m = timed(
                archive + ["report", table, "-o", site], args.repeats
            )
            print(f"best of {args.repeats}, each a command of its own:")
            print("                                    wall      CPU     peak")
            print(
                f"  pandas.read_csv of the table   {baseline_t:6.2f} s {baseline_c:6.2f} s "
                f"{baseline_m:5.0f} MiB"
            )
            print(
                f"  kirva-archive report           {report_t:6.2f} s {report_c:6.2f} s "
                f"{report_m:5.0f} MiB"
            )
            print(
                f"  ratio report / read_csv        {report_t / baseline_t:6.2f}   "
                f"{report_c / baseline_c:6.2f}   {report_m / baseline_m:5.2f}"
            )
            print(f"  site: {len(os.listdir(site))} files, {folder_size(site) / 2**20:.2f} MiB")

            # One station's year: the days table.
            one = os.path.join(scratch, "one-station.csv")
            year = pd.read_csv(table, dtype=str, keep_default_na=False)
            year = year.loc[year["station_code"].isin(["", STATIONS[0]])]
            year.to_csv(one, index=False, lineterminator="\n")
            one_t, one_c, one_m = timed(
                env_python + ["-c", f"import pandas; pandas.read_csv({one!r})"], args.repeats
            )
            days_t, days_c, days_m = timed(
                archive + ["days", one, "-o", os.path.join(scratch, "days.csv")], args.repeats
            )
            print(f"one station's year: {len(year)} rows")
            print(
                f"  pandas.read_csv of the table   {one_t:6.2f} s {one_c:6.2f} s {one_m:5.0f} MiB"
            )
            print(
                f"  kirva-archive days             {days_t:6.2f} s {days_c:6.2f} s "
                f"{days_m:5.0f} MiB"
            )
            print(
                f"  ratio days / read_csv          {days_t / one_t:6.2f}   "
                f"{days_c / one_c:6.2f}   {days_m / one_m:5.2f}"
            )

        # The site's time against stations x days.
        print("site scaling (report, CPU s per 1000 station-days, best of the repeats):")
        # Many stations on one day too: a lookup per station over all station-days made the
        # time grow with the square of the stations there.
        for stations, days in ((200, 14), (400, 14), (800, 14), (400, 28), (1000, 1), (4000, 1)):
            small = os.path.join(scratch, f"s{stations}-d{days}.csv")
            small_table(small, COLUMNS, stations, days)
            wall, cpu, peak = timed(
                archive + ["report", small, "-o", os.path.join(scratch, "small-site")],
                args.repeats,
            )
            print(
                f"  {stations:5d} stations x {days:3d} days: {wall:6.2f} s wall, {cpu:6.2f} s "
                f"CPU, {peak:5.0f} MiB; {cpu / (stations * days) * 1000:6.2f} CPU s per 1000"
            )
        print(f"load average after: {os.getloadavg()[0]:.2f}")
    finally:
        if not args.keep:
            shutil.rmtree(scratch, ignore_errors=True)


if __name__ == "__main__":
    main()
