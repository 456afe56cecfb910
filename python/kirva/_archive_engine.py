"""Which engine a summary run uses when the user does not say: it starts in this process,
measures its own pace, and moves the rest of the run to a local cluster of one worker per core
only when the measures say the rest finishes clearly sooner there, the cluster's price
included.

The pace here is measured, not assumed: after a short stretch, the seconds the recordings
took here (wall clock), split into the time this process's thread ran on a core, its wait
for one (the machine is busy with other jobs) and the rest (waiting for the disks), and the
cores the machine left idle meanwhile.  The rest of the run is then estimated both ways:
- here: the work left at the measured pace;
- on a cluster: its start and stop (a fixed price, stretched as much as this process's work
  was by the wait for a core), then the work left with its CPU part shared among the
  workers (0.9 of each) but its disk part not (more workers on the same disks do not read
  faster), plus each row's way back from a worker.  The workers are counted on for the
  share of a core this process had plus the idle cores or, on a busy machine, their fair
  share of it beside the other jobs.  This process goes on with the run while the cluster
  starts, at 0.4 of its pace (the start takes more than a core): that part is not the
  cluster's.
It moves when the cluster's estimate is MARGIN times shorter, so a tie stays here; the run
looks again every LOOK_EVERY_S while it stays.  When the cluster is up, the rest is weighed
once more with the start paid, and a cluster that came too late is closed unused.

The work of each recording left (its weight) is told by the constants below: only the ratios
between recordings count (a ten-minute capture is about ten one-minute ones when decoding,
one when reading metadata only), the scale is the measured pace.  The constants were measured
on the development machine (2 cores, shared with other jobs; Debian 12, Dask 2022.12), files
in the page cache, with bench/bench_archive.py:
- decoding: 0.16 s of CPU per GiB and 1.3 ms per recording (summarize_group over the same
  129 GiB as 1,200 ten-minute and 12,000 one-minute captures); without decoding 0.10 ms per
  recording (opening, metadata, stored marks, their fit);
- a row's way from a worker costs this process 0.12 ms, and the scan and writing the row
  0.05 ms whatever the engine;
- a LocalCluster of two workers: importing distributed 0.4 to 1.0 s, starting 1.4 s at load
  0.6 and 4 to 5 s at load 7, stopping 0.2 to 1.0 s;
- two workers finished a long decoding run 1.85 times as fast as one: 0.9 of each core;
- while two workers started, this process read one-minute captures at 0.38 of its pace.
"""

from __future__ import annotations

import os
import time
from dataclasses import dataclass

GIB = 1 << 30

DECODE_S_PER_BYTE = 0.16 / GIB
DECODE_S_PER_RECORDING = 1.3e-3
WORKER_S_PER_RECORDING = 0.10e-3  # open, metadata, stored marks, fit
CLIENT_S_PER_RECORDING = 0.05e-3  # scan and row, in this process whatever the engine
DASK_S_PER_RECORDING = 0.12e-3  # a row's way from a worker, on this process
# Starting a local cluster (importing distributed included) and stopping it, on an idle
# machine: a conservative figure, above what was measured there.
CLUSTER_START_S = 3.0
CLUSTER_STOP_S = 1.0
CORE_SHARE = 0.9
OVERLAP = 0.4  # this process's pace while a cluster starts beside it, part of its own
MARGIN = 1.1  # the cluster must be estimated this many times faster
# The first look comes after this much work here (wall clock) and at least MIN_MEASURED
# recordings after the first one, whose own set-up is not measured: long enough to average
# over many recordings (a one-minute capture decodes in a few milliseconds), short against the
# seconds a cluster costs, so the look loses little.  Then one look each LOOK_EVERY_S.
FIRST_LOOK_S = 0.5
LOOK_EVERY_S = 0.5
MIN_MEASURED = 2


def weight(size: int | None, decoded: bool) -> float:
    """A recording's work, in the constants' seconds: only its ratio to others counts."""
    work = WORKER_S_PER_RECORDING + CLIENT_S_PER_RECORDING
    if decoded:
        work += (size or 0) * DECODE_S_PER_BYTE + DECODE_S_PER_RECORDING
    return work


@dataclass(frozen=True)
class Pace:
    """What a stretch of the run here measured."""

    recordings: int
    work: float  # their weights, summed
    wall_s: float
    cpu_s: float  # this process's thread on a core
    queued_s: float = 0.0  # the same thread waiting for a core (0 where not measured)
    idle_cores: float | None = None  # cores the machine left idle meanwhile (None: unknown)

    @property
    def busy(self) -> float:
        """How much longer than its CPU the work took for want of a free core (1: not)."""
        return (self.cpu_s + self.queued_s) / self.cpu_s if self.cpu_s > 0 else 1.0


@dataclass(frozen=True)
class Outlook:
    """The rest of a run estimated both ways, and whether to move."""

    here_s: float
    there_s: float
    move: bool


def outlook(
    pace: Pace,
    left_recordings: int,
    left_work: float,
    workers: int,
    start_s: float | None = None,
    stop_s: float | None = None,
    machine_cores: int | None = None,
) -> Outlook:
    """The rest of a run (left_recordings of left_work weight) here at the measured pace, and
    on a local cluster of `workers` processes that costs start_s to start (0: it is up) and
    stop_s to stop; by default the conservative prices, stretched as busy as the machine is.
    machine_cores: the cores this process may use (default: workers)."""
    if machine_cores is None:
        machine_cores = workers
    if start_s is None:
        start_s = CLUSTER_START_S * pace.busy
    if stop_s is None:
        stop_s = CLUSTER_STOP_S * pace.busy
    per_work = pace.wall_s / pace.work
    here = left_work * per_work
    side_by_side = min(workers, left_recordings)
    if side_by_side < 2 or per_work <= 0:
        return Outlook(here, float("inf"), False)
    on_core = min(pace.cpu_s, pace.wall_s) / pace.work
    queued = min(pace.queued_s, pace.wall_s - pace.cpu_s) / pace.work
    waiting = max(0.0, per_work - on_core - queued)  # for the disks: not shared
    # The cores the workers can have: the share of one this process had while it could run
    # and the cores left idle meanwhile; or, on a machine busy with other jobs, their fair
    # share of it beside the others (the others' demand told by this process's own share).
    share = pace.cpu_s / (pace.cpu_s + pace.queued_s) if pace.cpu_s > 0 else 1.0
    idle = side_by_side - 1 if pace.idle_cores is None else pace.idle_cores
    cores = share + min(side_by_side - 1, max(0.0, idle))
    if share < 1 and machine_cores:
        others = machine_cores / share - 1
        cores = max(cores, side_by_side * min(1.0, machine_cores / (others + side_by_side)))
    there_per_work = waiting + on_core / (cores * CORE_SHARE)
    # What this process does while the cluster starts is not left for the cluster.
    meanwhile = min(left_work, start_s * OVERLAP / per_work)
    part = (left_work - meanwhile) / left_work
    there = (
        start_s
        + stop_s
        + (left_work - meanwhile) * there_per_work
        + left_recordings * part * DASK_S_PER_RECORDING
    )
    return Outlook(here, there, here > MARGIN * there)


def read_thread_clock() -> tuple[float, float]:
    """This thread's seconds on a core and waiting for one, from the scheduler's figures
    (/proc/thread-self/schedstat); the CPU clock and 0 where those are not to be had."""
    try:
        with open("/proc/thread-self/schedstat", "rb") as f:
            on_core, queued = f.read().split()[:2]
        return int(on_core) / 1e9, int(queued) / 1e9
    except (OSError, ValueError):
        return time.thread_time(), 0.0


def read_idle_s() -> float | None:
    """Seconds that all the machine's cores together spent idle since it started
    (/proc/stat); None where that is not to be had."""
    try:
        with open("/proc/stat", "rb") as f:
            fields = f.readline().split()
        return (int(fields[4]) + int(fields[5])) / os.sysconf("SC_CLK_TCK")  # idle, iowait
    except (OSError, ValueError, IndexError):
        return None


def size_text(n: int) -> str:
    """Bytes as people read them: 340 MiB, 2.2 GiB."""
    for unit, scale in (("TiB", 1 << 40), ("GiB", GIB), ("MiB", 1 << 20), ("KiB", 1 << 10)):
        if n >= scale:
            value = n / scale
            return f"{value:.1f} {unit}" if value < 10 else f"{value:.0f} {unit}"
    return f"{n} B"


def _recordings(n: int) -> str:
    return f"{n} recording{'' if n == 1 else 's'}"


def _seconds(s: float) -> str:
    return f"{s:.1f} s" if s < 10 else f"{s:.0f} s"


def choice_text(recordings: int, total_bytes: int, decoded: bool, cores: int) -> str:
    """The line that tells the user, as the run starts, where it runs and why."""
    what = f"{_recordings(recordings)} to read, "
    what += size_text(total_bytes) + (" to decode" if decoded else "")
    if cores < 2:
        return (
            f"{what}: running in this process (one core: a local cluster cannot share the "
            "work); use --workers N to force a cluster"
        )
    if recordings < 2:
        return (
            f"{what}: running in this process (a single recording is one worker's work); "
            "use --workers N to force a cluster"
        )
    return (
        f"{what}: running in this process, moving to a local cluster of {min(cores, recordings)}"
        " workers only if the measured pace says the rest finishes clearly sooner there "
        "(--workers N forces a cluster, --workers 0 this process)"
    )


def move_text(done: int, pace_s: float, left: int, seen: Outlook, workers: int) -> str:
    """The line that tells the user the run starts a cluster to move to, and why."""
    return (
        f"after {_recordings(done)} here in {_seconds(pace_s)}, the other {left} would take "
        f"about {_seconds(seen.here_s)} here and {_seconds(seen.there_s)} on a local cluster "
        f"of {workers} workers, its start and stop included: starting one, going on here "
        "until it is up"
    )


def handover_text(up_s: float, left: int, seen: Outlook) -> str:
    """The line that tells the user whether the cluster, now up, takes the rest."""
    if seen.move:
        return (
            f"the local cluster is up after {_seconds(up_s)}; it reads the other {left} "
            f"(about {_seconds(seen.there_s)} there, {_seconds(seen.here_s)} here)"
        )
    return (
        f"the local cluster came up after {_seconds(up_s)}, too late to pay for the other "
        f"{left} (about {_seconds(seen.here_s)} here, {_seconds(seen.there_s)} there): "
        "finishing here"
    )
