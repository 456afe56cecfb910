#!/usr/bin/python3
"""kirva-archive: the engine it chooses, two workers against one, and worker memory.

    /usr/bin/python3 bench/bench_archive.py [--build build] [--scratch DIR] [--keep]
                 [--rounds 5] [--copies 60] [--scaling-rounds 3] [--auto-rounds 2]
                 [--parts 1234]

The archive: 200 one-minute 48 kHz stereo raw captures (GPS signal on channel 1, each clock
a different number of ppm off), 2.1 GiB, in the page cache (read once before); every table is
made with --gps-channel 1.  Figures are medians of interleaved rounds, with their range, and
the load average of the shared machine before and after each part.

1. The estimator's constants (kirva/_archive_engine.py), measured again: the cost of a
   recording with and without decoding in this process, and a LocalCluster's start-up and
   shutdown for one and two workers, each timed apart.
2. The small archive from the command line, as a user waits for it: --workers 0, the
   default (auto) and --workers 1.  Target: the default no slower than --workers 0 (it runs
   in this process and says so) and faster than --workers 1.
3. Two workers against one where the work dominates: 20 ten-minute captures (2.1 GiB)
   --copies times over (hard links: 1,200 recordings and 129 GiB to decode by default, tens
   of seconds of CPU per run), on a cluster of one worker and one of two, each started once
   before the rounds and closed after them (start-up and shutdown reported apart).  Target:
   2 workers at least 1.8 times as fast as 1 on 2 cores.  The baseline, in the same rounds:
   the same groups on pools of one and of two plain processes without Dask, the ceiling of
   what the machine gives two processes right now.  Long captures keep the client's
   share (about 0.2 ms per row, with the scheduler, in this process) small; it and any other
   job on the machine share the cores with the workers: see the load average and the cores
   each run obtained.
5. The automatic choice, as a user waits for it from the command line: 200, 2,000 and 6,000
   one-minute captures (the 200 and hard links to them), each with --workers 0, the default
   (auto: starts here, moves to a cluster when its measured pace says so) and --workers 2,
   interleaved over --auto-rounds rounds.  Target: auto within 1.1 times the faster of the
   two forced engines at each size.  (Run only when asked for: --parts 5.)
4. Memory: the peak resident size of each worker process (its ru_maxrss, start-up included)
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
import statistics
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


def load():
    return f"load average {os.getloadavg()[0]:.2f} on {os.cpu_count()} cores"


def spread(values, unit="s", digits=2):
    """Median and range of a list of figures."""
    return (
        f"{statistics.median(values):.{digits}f} {unit} "
        f"({min(values):.{digits}f} to {max(values):.{digits}f})"
    )


def ratio_spread(slow, fast):
    """Median and range of the ratio of two interleaved series, round by round."""
    ratios = [s / f for s, f in zip(slow, fast)]
    return f"{statistics.median(ratios):.2f} ({min(ratios):.2f} to {max(ratios):.2f})"


def worker_peak_rss_mib():
    return resource.getrusage(resource.RUSAGE_SELF).ru_maxrss / 1024


def worker_cpu_s():
    usage = resource.getrusage(resource.RUSAGE_SELF)
    return usage.ru_utime + usage.ru_stime


# ---- 1. The estimator's constants --------------------------------------------------------


def calibrate(engine, folder, rounds):
    from distributed import Client

    from kirva._archive_scan import scan
    from kirva._archive_task import summarize_group

    found, _ = scan([folder])
    items = [(f.path, f.size, f.mtime_ns) for f in found]
    gib = sum(f.size for f in found) / (1 << 30)
    cpu = {None: [], 1: []}
    for _ in range(rounds):
        for channel in cpu:
            start = time.process_time()
            summarize_group(items, channel)
            cpu[channel].append(time.process_time() - start)
    plain = [t / len(items) * 1e3 for t in cpu[None]]
    decoding = [(d - p) / gib for d, p in zip(cpu[1], cpu[None])]
    print(f"1. the estimator's constants ({load()})")
    print(
        f"  per recording, CPU   {spread(plain, 'ms', 3)}  [WORKER_S_PER_RECORDING "
        f"{engine.WORKER_S_PER_RECORDING * 1e3:.3f} ms]"
    )
    modelled = (
        engine.DECODE_S_PER_BYTE * (1 << 30) + engine.DECODE_S_PER_RECORDING * len(items) / gib
    )
    print(
        f"  decoding, CPU        {spread(decoding, 's/GiB', 3)}  [DECODE_S_PER_BYTE and "
        f"_PER_RECORDING: {modelled:.3f} s/GiB of one-minute captures]"
    )

    start_up = {1: [], 2: []}
    shutdown = {1: [], 2: []}
    import kirva.archive as archive

    for _ in range(rounds):
        for n in start_up:
            begin = time.perf_counter()
            cluster = archive.local_cluster(n)
            client = Client(cluster)
            client.wait_for_workers(n)
            up = time.perf_counter()
            client.close()
            cluster.close()
            start_up[n].append(up - begin)
            shutdown[n].append(time.perf_counter() - up)
    for n in start_up:
        print(
            f"  {n} worker{'s' if n > 1 else ' '} start-up     {spread(start_up[n])}, "
            f"shutdown {spread(shutdown[n])}"
        )
    two = statistics.median(start_up[2]) + statistics.median(shutdown[2])
    print(
        f"  2 workers in all     {two:.2f} s + importing distributed (not timed here)  "
        f"[CLUSTER_START_S + CLUSTER_STOP_S {engine.CLUSTER_START_S + engine.CLUSTER_STOP_S:.2f} s"
        ", on an idle machine]"
    )


# ---- 2. The small archive from the command line ------------------------------------------


def timed_summary(command, folder, out, extra, env):
    """One `kirva-archive summary` of folder with the engine options extra: its wall time,
    its standard error and the table it wrote (removed afterwards)."""
    start = time.perf_counter()
    result = subprocess.run(
        [sys.executable, command, "summary", folder, "--out", out, "--gps-channel", "1", *extra],
        env=env,
        capture_output=True,
        text=True,
        check=True,
    )
    seconds = time.perf_counter() - start
    with open(out, "rb") as f:
        table = f.read()
    os.unlink(out)
    return seconds, result.stderr, table


def command_runs(command, folder, scratch, rounds):
    env = dict(os.environ, HOME=scratch, DASK_TEMPORARY_DIRECTORY=scratch)
    engines = {"--workers 0": ["--workers", "0"], "auto": [], "--workers 1": ["--workers", "1"]}
    times = {name: [] for name in engines}
    said = ""
    tables = {}
    for _ in range(rounds):
        for name, extra in engines.items():
            out = os.path.join(scratch, f"small-{len(tables)}.csv")
            seconds, stderr, table = timed_summary(command, folder, out, extra, env)
            times[name].append(seconds)
            if name == "auto":
                said = stderr.splitlines()[0]
            tables[name] = table
    assert len(set(tables.values())) == 1, "the engines wrote different tables"
    print(f"2. 200 one-minute captures from the command line, {rounds} rounds ({load()}):")
    for name, values in times.items():
        print(f"  {name:12s} {spread(values)}")
    print(f"  auto says: {said}")
    print(
        f"  --workers 1 / auto   {ratio_spread(times['--workers 1'], times['auto'])}  "
        "(target > 1)"
    )
    print(
        f"  --workers 0 / auto   {ratio_spread(times['--workers 0'], times['auto'])}  "
        "(target about 1)"
    )


# ---- 5. The automatic choice at three sizes ----------------------------------------------


def linked_archive(paths, folder, copies):
    """copies folders of hard links to paths: copies * len(paths) recordings."""
    for copy in range(copies):
        sub = os.path.join(folder, f"{copy:03d}")
        os.makedirs(sub, exist_ok=True)
        for path in paths:
            link = os.path.join(sub, os.path.basename(path))
            if not os.path.exists(link):
                os.link(path, link)
    return folder


def auto_runs(command, paths, scratch, rounds):
    env = dict(os.environ, HOME=scratch, DASK_TEMPORARY_DIRECTORY=scratch)
    engines = {"--workers 0": ["--workers", "0"], "auto": [], "--workers 2": ["--workers", "2"]}
    print(f"5. the automatic choice from the command line, {rounds} rounds ({load()}):")
    for copies in (1, 10, 30):
        folder = linked_archive(paths, os.path.join(scratch, f"auto-{copies}"), copies)
        n = copies * len(paths)
        times = {name: [] for name in engines}
        said = []
        tables = set()
        for k in range(rounds):
            order = list(engines.items())
            for name, extra in order if k % 2 == 0 else order[::-1]:
                out = os.path.join(scratch, "auto.csv")
                seconds, stderr, table = timed_summary(command, folder, out, extra, env)
                times[name].append(seconds)
                if name == "auto":
                    said.append([line for line in stderr.splitlines()[1:-1]])
                tables.add(table)
        assert len(tables) == 1, f"the engines wrote different tables for {n} recordings"
        medians = {name: statistics.median(values) for name, values in times.items()}
        faster = min(medians["--workers 0"], medians["--workers 2"])
        print(f"  {n} recordings ({load()}):")
        for name, values in times.items():
            print(f"    {name:12s} {spread(values)}")
        print(f"    auto / faster  {medians['auto'] / faster:.2f}  (target <= 1.1)")
        for k, lines in enumerate(said):
            print(f"    auto, round {k + 1}: " + (" | ".join(lines) or "stayed here"))
        shutil.rmtree(folder, ignore_errors=True)


# ---- 3. Two workers against one where the work dominates ---------------------------------


def scaling(archive, paths, scratch, copies, rounds):
    import multiprocessing

    from distributed import Client

    from kirva._archive_scan import scan
    from kirva._archive_task import summarize_group

    many = linked_archive(paths, os.path.join(scratch, "many"), copies)
    print(
        f"3. two workers against one, {copies * len(paths)} recordings, {rounds} rounds, "
        "clusters started once:"
    )
    print(f"  before: {load()}")
    # The machine's own ceiling, without Dask: the same groups on pools of one and of two
    # plain processes, started once too.
    found, _ = scan([many])
    items = [(f.path, f.size, f.mtime_ns) for f in found]
    size = archive.group_size_for(len(items), 2)
    groups = [(items[i : i + size], 1) for i in range(0, len(items), size)]
    spawn = multiprocessing.get_context("spawn")
    pools = {n: spawn.Pool(n) for n in (1, 2)}
    for pool in pools.values():
        pool.starmap(summarize_group, groups[:2])  # imported and warm
    bare = {1: [], 2: []}
    clusters = {}
    start_up, shutdown = {}, {}
    try:
        for n in (1, 2):
            begin = time.perf_counter()
            cluster = archive.local_cluster(n)
            client = Client(cluster)
            client.wait_for_workers(n)
            start_up[n] = time.perf_counter() - begin
            clusters[n] = (cluster, client)
        times = {1: [], 2: []}
        cpu = {1: [], 2: []}
        overhead = {1: [], 2: []}  # this process's CPU: the client's, and the scheduler's
        tasks = {}
        tables = {}
        for _ in range(rounds):
            for n, pool in pools.items():
                begin = time.perf_counter()
                pool.starmap(summarize_group, groups, chunksize=1)
                bare[n].append(time.perf_counter() - begin)
            for n, (_, client) in clusters.items():
                out = os.path.join(scratch, f"many-{n}.csv")
                before = sum(client.run(worker_cpu_s).values())
                before_here = worker_cpu_s()
                begin = time.perf_counter()
                stats = archive.summary([many], out, client=client, gps_channel=1)
                times[n].append(time.perf_counter() - begin)
                cpu[n].append(sum(client.run(worker_cpu_s).values()) - before)
                overhead[n].append(worker_cpu_s() - before_here)
                assert stats.failed == 0, f"{stats.failed} recordings failed"
                tasks[n] = stats.tasks
                with open(out, "rb") as f:
                    tables[n] = f.read()
        assert tables[1] == tables[2], "one worker and two wrote different tables"
    finally:
        for pool in pools.values():
            pool.terminate()
        for n, (cluster, client) in clusters.items():
            begin = time.perf_counter()
            client.close()
            cluster.close()
            shutdown[n] = time.perf_counter() - begin
    for n in (1, 2):
        print(
            f"  {n} worker{'s' if n > 1 else ' '}  run {spread(times[n])}, workers' CPU "
            f"{spread(cpu[n], 's', 1)}, {tasks[n]} tasks; start-up {start_up[n]:.2f} s, "
            f"shutdown {shutdown[n]:.2f} s"
        )
    print(f"  speed-up 2 vs 1      {ratio_spread(times[1], times[2])}  (target >= 1.8)")
    print(
        f"  without Dask         1 process {spread(bare[1])}, 2 processes {spread(bare[2])}: "
        f"{ratio_spread(bare[1], bare[2])}, the machine's ceiling for the speed-up"
    )
    # The speed-up is the cores the machine gave two workers over those it gave one, divided
    # by what the same work cost in CPU on two: the second shows the cost of sharing the work,
    # the first what other jobs on the machine left.
    cores = {n: [c / t for c, t in zip(cpu[n], times[n])] for n in times}
    print(
        f"  cores used           1 worker {spread(cores[1], '', 2)}, "
        f"2 workers {spread(cores[2], '', 2)}"
    )
    print(f"  workers' CPU 2 vs 1  {ratio_spread(cpu[2], cpu[1])}  (1: sharing costs nothing)")
    print(
        f"  client and scheduler 1 worker {spread(overhead[1], 's', 1)}, "
        f"2 workers {spread(overhead[2], 's', 1)} of CPU"
    )
    for k in range(len(times[1])):
        print(
            f"  round {k + 1}: without Dask {bare[1][k] / bare[2][k]:.2f}, "
            f"1 worker {times[1][k]:.2f} s, 2 workers {times[2][k]:.2f} s, "
            f"{times[1][k] / times[2][k]:.2f}"
        )
    print(f"  after: {load()}")
    shutil.rmtree(many, ignore_errors=True)


# ---- 4. Worker memory --------------------------------------------------------------------


def memory_run(archive, folder, out):
    from distributed import Client

    with archive.local_cluster(2) as cluster, Client(cluster) as client:
        client.wait_for_workers(2)
        stats = archive.summary([folder], out, client=client, gps_channel=1)
        assert stats.failed == 0, f"{stats.failed} recordings failed"
        peaks = client.run(worker_peak_rss_mib)
    return max(peaks.values()), stats.recordings, stats.tasks


def memory(archive, tool, scratch):
    out = os.path.join(scratch, "table.csv")
    small_dir = os.path.join(scratch, "small")
    make_captures(tool, os.path.join(small_dir, "a"), 200, 2)
    small_200, n200, t200 = memory_run(archive, os.path.join(small_dir, "a"), out)
    make_captures(tool, os.path.join(small_dir, "b"), 1800, 2, first_minute=200)
    small_2000, n2000, t2000 = memory_run(archive, small_dir, out)
    print("4. peak resident size per worker (largest of two), two-second captures:")
    print(f"  {n200:5d} recordings   {small_200:8.1f} MiB  ({t200} tasks)")
    print(f"  {n2000:5d} recordings   {small_2000:8.1f} MiB  ({t2000} tasks)")
    print(f"  ratio               {small_2000 / small_200:8.3f}  (target: close to 1)")


def main():
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    parser.add_argument("--build", default="build")
    parser.add_argument("--scratch")
    parser.add_argument("--keep", action="store_true")
    parser.add_argument("--rounds", type=int, default=5)
    parser.add_argument("--copies", type=int, default=60)
    parser.add_argument("--scaling-rounds", type=int, default=3)
    parser.add_argument("--auto-rounds", type=int, default=2)
    parser.add_argument(
        "--parts", default="1234", help="which parts to run, for example 35 (default: 1234)"
    )
    args = parser.parse_args()
    build = os.path.abspath(args.build)
    sys.path.insert(0, os.path.join(build, "python"))
    os.environ["PYTHONPATH"] = os.path.join(build, "python")
    import kirva._archive_engine as engine
    import kirva.archive as archive

    tool = os.path.join(build, "src", "kirva")
    command = os.path.join(build, "python", "kirva-archive")
    scratch = os.path.abspath(args.scratch or os.path.join(build, "bench-archive"))
    os.makedirs(scratch, exist_ok=True)
    try:
        print(f"start: {load()}")
        long_dir = os.path.join(scratch, "long")
        paths = make_captures(tool, long_dir, 200, 60)
        read_all(paths)
        if "1" in args.parts:
            calibrate(engine, long_dir, args.rounds)
        if "2" in args.parts:
            command_runs(command, long_dir, scratch, args.rounds)
        if "5" in args.parts:
            auto_runs(command, paths, scratch, args.auto_rounds)
        if not args.keep:
            shutil.rmtree(long_dir, ignore_errors=True)
        if "3" in args.parts:
            longer_dir = os.path.join(scratch, "longer")
            longer = make_captures(tool, longer_dir, 20, 600)
            read_all(longer)
            scaling(archive, longer, scratch, args.copies, args.scaling_rounds)
            if not args.keep:
                shutil.rmtree(longer_dir, ignore_errors=True)
        if "4" in args.parts:
            memory(archive, tool, scratch)
        print(f"end: {load()}")
    finally:
        if not args.keep:
            shutil.rmtree(scratch, ignore_errors=True)


if __name__ == "__main__":
    main()
