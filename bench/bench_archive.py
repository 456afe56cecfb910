#!/usr/bin/python3
"""kirva-archive on a LocalCluster: speed-up of two workers over one, and worker memory.

    /usr/bin/python3 bench/bench_archive.py [--build build] [--scratch DIR] [--keep]

1. Speed: 200 one-minute 48 kHz stereo raw captures (GPS signal on channel 1, each clock a
   different number of ppm off), table with --gps-channel 1: the time of the run on a
   LocalCluster of one worker process against the same run on two, cluster start-up left
   out, files in the page cache (read once before).  The in-process run (no Dask) is given
   as well.  Target: two workers at least 1.7 times as fast as one.
2. Memory: the peak resident size of each worker process (its ru_maxrss, start-up included)
   after a table of 200 and of 2000 small recordings (two-second captures), each on a fresh
   two-worker cluster.  Target: flat, the ratio close to 1.

Needs a build with the Python package and the kirva program, whose `simulate` makes the
captures (cmake --build BUILD --target kirva_python_module kirva-cli).  Writes about 2.3 GB of
captures into the scratch folder (default BUILD/bench-archive) and removes them at the end
unless --keep.
"""

import argparse
import os
import resource
import shutil
import subprocess
import sys
import time


def make_captures(tool, folder, count, seconds, first_minute=0):
    os.makedirs(folder, exist_ok=True)
    paths = []
    for k in range(count):
        minute = first_minute + k
        day = 1 + minute // 1440
        name = (
            f"RAD_BEDOUR_201303{day:02d}_{minute // 60 % 24:02d}{minute % 60:02d}"
            "_BEABCD_SYS001.wav"
        )
        path = os.path.join(folder, name)
        if not os.path.exists(path):
            # GPS on channel 1, its first pulse at the minute (0.1 s after the first frame).
            start = time.strftime("%Y-%m-%dT%H:%M:%S", time.gmtime(1364083200 + minute * 60 - 1))
            subprocess.run(
                [
                    tool,
                    "simulate",
                    path,
                    "--seconds",
                    str(seconds),
                    "--ppm",
                    str(k % 50 - 25),
                    "--gps-channel",
                    "1",
                    "--start",
                    f"{start}.9Z",
                ],
                check=True,
                stdout=subprocess.DEVNULL,
            )
        paths.append(path)
    return paths


def read_all(paths):
    for path in paths:
        with open(path, "rb") as f:
            while f.read(1 << 20):
                pass


def worker_peak_rss_mib():
    return resource.getrusage(resource.RUSAGE_SELF).ru_maxrss / 1024


def timed_run(archive, folder, out, n_workers, repeats):
    from distributed import Client

    times = []
    with archive.local_cluster(n_workers) as cluster, Client(cluster) as client:
        client.wait_for_workers(n_workers)
        for _ in range(repeats):
            start = time.perf_counter()
            stats = archive.summary([folder], out, client=client, gps_channel=1)
            times.append(time.perf_counter() - start)
            assert stats.failed == 0, f"{stats.failed} recordings failed"
    return min(times), stats.tasks


def memory_run(archive, folder, out):
    from distributed import Client

    with archive.local_cluster(2) as cluster, Client(cluster) as client:
        client.wait_for_workers(2)
        stats = archive.summary([folder], out, client=client, gps_channel=1)
        assert stats.failed == 0, f"{stats.failed} recordings failed"
        peaks = client.run(worker_peak_rss_mib)
    return max(peaks.values()), stats.recordings, stats.tasks


def main():
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    parser.add_argument("--build", default="build")
    parser.add_argument("--scratch")
    parser.add_argument("--keep", action="store_true")
    parser.add_argument("--repeats", type=int, default=5)
    args = parser.parse_args()
    build = os.path.abspath(args.build)
    sys.path.insert(0, os.path.join(build, "python"))
    os.environ["PYTHONPATH"] = os.path.join(build, "python")
    import kirva.archive as archive

    tool = os.path.join(build, "src", "kirva")
    scratch = os.path.abspath(args.scratch or os.path.join(build, "bench-archive"))
    os.makedirs(scratch, exist_ok=True)
    try:
        print(f"load average before: {os.getloadavg()[0]:.2f} on {os.cpu_count()} cores")
        long_dir = os.path.join(scratch, "long")
        paths = make_captures(tool, long_dir, 200, 60)
        read_all(paths)
        out = os.path.join(scratch, "table.csv")

        start = time.perf_counter()
        archive.summary([long_dir], out, workers=0, gps_channel=1)
        in_process = time.perf_counter() - start
        one, tasks_one = timed_run(archive, long_dir, out, 1, args.repeats)
        two, tasks_two = timed_run(archive, long_dir, out, 2, args.repeats)
        print(f"200 one-minute captures, --gps-channel 1 (best of {args.repeats}):")
        print(f"  in-process          {in_process:8.2f} s")
        print(f"  1 worker            {one:8.2f} s  ({tasks_one} tasks)")
        print(f"  2 workers           {two:8.2f} s  ({tasks_two} tasks)")
        print(f"  speed-up 2 vs 1     {one / two:8.2f}  (target >= 1.7)")

        # The run above is under a second of work, so Dask's fixed costs per run (the first
        # task's latency, the scheduler sharing the cores) weigh on it; the same captures
        # five times over (hard links) show the ratio once they are spread.
        many_dir = os.path.join(scratch, "many")
        os.makedirs(many_dir, exist_ok=True)
        for copy in range(5):
            for path in paths:
                link = os.path.join(many_dir, f"{copy}", os.path.basename(path))
                os.makedirs(os.path.dirname(link), exist_ok=True)
                if not os.path.exists(link):
                    os.link(path, link)
        one_many, tasks_one = timed_run(archive, many_dir, out, 1, args.repeats)
        two_many, tasks_two = timed_run(archive, many_dir, out, 2, args.repeats)
        print("the same, each capture five times (1000 recordings):")
        print(f"  1 worker            {one_many:8.2f} s  ({tasks_one} tasks)")
        print(f"  2 workers           {two_many:8.2f} s  ({tasks_two} tasks)")
        print(f"  speed-up 2 vs 1     {one_many / two_many:8.2f}")
        if not args.keep:
            shutil.rmtree(many_dir, ignore_errors=True)
            shutil.rmtree(long_dir, ignore_errors=True)

        small_dir = os.path.join(scratch, "small")
        make_captures(tool, os.path.join(small_dir, "a"), 200, 2)
        small_200, n200, t200 = memory_run(archive, os.path.join(small_dir, "a"), out)
        make_captures(tool, os.path.join(small_dir, "b"), 1800, 2, first_minute=200)
        small_2000, n2000, t2000 = memory_run(archive, small_dir, out)
        print("peak resident size per worker (largest of two), two-second captures:")
        print(f"  {n200:5d} recordings   {small_200:8.1f} MiB  ({t200} tasks)")
        print(f"  {n2000:5d} recordings   {small_2000:8.1f} MiB  ({t2000} tasks)")
        print(f"  ratio               {small_2000 / small_200:8.3f}  (target: close to 1)")
        print(f"load average after: {os.getloadavg()[0]:.2f}")
    finally:
        if not args.keep:
            shutil.rmtree(scratch, ignore_errors=True)


if __name__ == "__main__":
    main()
