"""Which engine a summary run should use when the user does not say: this process or a
local cluster of one worker per core.

A local cluster has a fixed price (importing Dask, starting the scheduler and one worker
process per core, shutting them down) and a price per row (each row crosses from a worker to
this process); it gives back the part of the work the workers share.  The part that stays
here whatever the engine (the scan, writing the rows) is not shared.  So a run that only
reads headers and mark tables stays here at any size: its rows cost this process more on a
cluster than reading them does.  A run that decodes GPS pays for the cluster once its
decoding outweighs the fixed price.

The constants were measured on the development machine (2 cores, shared with other jobs;
Debian 12, Dask 2022.12), files in the page cache, with the first measure of bench/bench_archive.py,
which prints the same figures, and by hand:
- decoding: `kirva._archive_task.summarize_group` over 200 one-minute 48 kHz stereo
  captures (2.1 GiB) with gps_channel=1, less the same without it: 0.24 s of CPU per GiB
  (load average 0.6; 0.25 to 0.35 at load 2.5 to 3.6), more than half of it copying the
  file's data from the page cache; without decoding 0.08 to 0.10 ms per recording for
  opening, metadata, stored marks and their fit;
- this process's share: 10,000 recordings (hard links to those captures) without decoding
  took 1.7 s in process, 1.64 s on one worker and 1.96 s on two already started, so 0.05 ms
  per recording for the scan and the row, and 0.12 ms more per row through Dask;
- decoding has a price per recording too: on one worker, the same 129 GiB took 21 s of CPU
  as 1,200 ten-minute captures and 35 s as 12,000 one-minute ones: 0.16 s per GiB and
  1.3 ms per recording, which give the 0.24 s per GiB of one-minute captures above;
- the fixed price: importing distributed 0.4 s, a LocalCluster of two workers started and
  closed in 1.4 s at load 0.6, 2.4 to 3.3 s at load 2.5 to 3.6; one worker 1.2 to 1.6 s.
  The workers start side by side, one per core, so the price hardly grows with the number
  of cores;
- two workers finished a long decoding run (12,000 recordings, 35 s of CPU) 1.85 times as
  fast as one, for the same CPU: 0.9 of each core.
From the page cache the estimate is what the user waits for.  From disks, decoding is bound
by their sequential reading, which more workers on the same disks do not speed up, so the
estimate errs towards the cluster, whose cost there is only its fixed price.  On a single
core there is nothing to share.
"""

from __future__ import annotations

GIB = 1 << 30

DECODE_S_PER_BYTE = 0.16 / GIB
DECODE_S_PER_RECORDING = 1.3e-3
WORKER_S_PER_RECORDING = 0.10e-3  # open, metadata, stored marks, fit
CLIENT_S_PER_RECORDING = 0.05e-3  # scan and row, in this process whatever the engine
DASK_S_PER_RECORDING = 0.12e-3  # a row's way from a worker, on this process
CLUSTER_FIXED_S = 2.4
CORE_SHARE = 0.9


def estimate(recordings: int, total_bytes: int, decoded: bool, workers: int) -> float:
    """Estimated seconds of a run: in this process (workers=0) or on a local cluster of
    `workers` single-threaded processes started for it."""
    shared = recordings * WORKER_S_PER_RECORDING
    if decoded:
        shared += total_bytes * DECODE_S_PER_BYTE + recordings * DECODE_S_PER_RECORDING
    if workers == 0:
        return shared + recordings * CLIENT_S_PER_RECORDING
    # A recording is one worker's work: fewer recordings than workers leave some idle.
    side_by_side = min(workers, max(1, recordings)) * CORE_SHARE
    here = recordings * (CLIENT_S_PER_RECORDING + DASK_S_PER_RECORDING)
    # This process writes rows while the workers read: the slower of the two sets the pace.
    return CLUSTER_FIXED_S + max(here, shared / side_by_side)


def choose_workers(recordings: int, total_bytes: int, decoded: bool, cores: int) -> int:
    """The engine for a run whose user did not choose one: 0 for this process, else the
    number of local worker processes to start (one per core, at most one per recording)."""
    workers = min(cores, recordings)
    if workers < 2:
        return 0
    cluster = estimate(recordings, total_bytes, decoded, workers)
    return workers if cluster < estimate(recordings, total_bytes, decoded, 0) else 0


def decoding_that_pays(recordings: int, cores: int) -> int | None:
    """The least number of bytes to decode over `recordings` from which a local cluster of
    one worker per core is estimated faster; None when no amount is."""
    high = 1 << 62
    if choose_workers(recordings, high, True, cores) == 0:
        return None
    if choose_workers(recordings, 0, True, cores):
        return 0  # so many recordings that their own decoding pays
    low = 0
    while high - low > max(1, low >> 10):  # to a thousandth: the figure is a rough guide
        middle = (low + high) // 2
        if choose_workers(recordings, middle, True, cores):
            high = middle
        else:
            low = middle
    return high


def size_text(n: int) -> str:
    """Bytes as people read them: 340 MiB, 2.2 GiB."""
    for unit, scale in (("TiB", 1 << 40), ("GiB", GIB), ("MiB", 1 << 20), ("KiB", 1 << 10)):
        if n >= scale:
            value = n / scale
            return f"{value:.1f} {unit}" if value < 10 else f"{value:.0f} {unit}"
    return f"{n} B"


def choice_text(recordings: int, total_bytes: int, decoded: bool, cores: int, workers: int) -> str:
    """The line that tells the user which engine was chosen, and why."""
    what = f"{recordings} recording{'' if recordings == 1 else 's'} to read, "
    what += size_text(total_bytes) + (" to decode" if decoded else "")
    if workers:
        return f"{what}: starting a local cluster of {workers} workers (--workers 0 runs here)"
    if cores < 2:
        why = "one core: a local cluster cannot share the work"
    elif not decoded:
        why = "reading only metadata and marks, a local cluster does not pay"
    else:
        pays = decoding_that_pays(recordings, cores)
        if pays is None:
            why = "too few recordings to share among workers"
        else:
            why = f"a local cluster pays from about {size_text(pays)} of decoding"
    return f"{what}: running in this process ({why}); use --workers N to force a cluster"
