"""Whole archives: one table row per recording, on Dask distributed or in this process.

    kirva-archive summary ROOT... --out TABLE.csv [--workers N | --scheduler ADDRESS]
                          [--gps-channel N] [--resume] [--jsonl]
    kirva-archive report TABLE... -o SITE [--schedule 5m] [--from DATE] [--to DATE] ...
    kirva-archive days TABLE... -o DAYS.csv [--duty-cycle 4s/1h]

The recordings of the trees (files ending in ".wav") are split into groups of neighbouring
paths, one task per group, so a run over hundreds of thousands of files stays a few thousand
tasks for the scheduler.  At most a window of groups is in flight and the rows are written in
path order as they arrive, so the client's memory stays flat as well.  The table is written
beside its name and renamed at the end: an interrupted or failed run leaves the previous
table as it was.

The same functions run a LocalCluster (worker processes on loopback only), an existing
cluster, or, with workers=0, everything in this process without Dask (the reference path).
Unless told, a run starts here and moves the rest to a local cluster only when its measured
pace says the rest finishes clearly sooner there (see _archive_auto and _archive_engine): a
small archive is done here before a local cluster would have started.  For tests,
KIRVA_ARCHIVE_MOVE_AT=N makes such a run move after N recordings whatever the measures say.
"""

from __future__ import annotations

import argparse
import contextlib
import logging
import math
import os
import signal
import sys
import time
from collections import deque
from dataclasses import dataclass, field
from typing import Callable, Iterable

from ._archive_auto import AutoRun
from ._archive_engine import choice_text
from ._archive_scan import Found, RootNotFound, path_key, scan
from ._archive_table import (
    COLUMNS,
    INCOMPLETE,
    STDOUT,
    TableError,
    TableWriter,
    cell,
    empty_row,
    read_table,
)
from ._archive_task import summarize, summarize_group
from ._output import output_target

__all__ = ["COLUMNS", "RunStats", "local_cluster", "main", "scan", "summarize", "summary"]

PROG = "kirva-archive"

# A task should be worth its scheduling (about a millisecond of scheduler time each) yet
# small enough that the last groups spread over every worker.
GROUPS_PER_THREAD = 8
MAX_GROUP = 256

# The error of a recording whose task killed its worker every time it was tried.
WORKER_DIED = "the worker process died while reading this recording"


# No group finishing for this long means the cluster is stuck (a worker hung on a disk, every
# worker gone without the scheduler noticing): the run stops with an error, not a wait for
# ever.  A group is at most MAX_GROUP recordings, minutes of work even when decoding.
TASK_TIMEOUT_S = 1800.0
# Starting and stopping a local cluster takes seconds; a minute more means it is stuck.
CLUSTER_TIMEOUT_S = 120.0


class SchedulerUnreachable(Exception):
    """The scheduler given by address did not answer."""


class ClusterStalled(Exception):
    """The cluster did not finish any task, start or stop within its deadline."""


@dataclass
class RunStats:
    recordings: int = 0  # rows for recordings (without the folders that could not be listed)
    processed: int = 0  # recordings read in this run
    reused: int = 0  # rows taken over from the earlier table
    failed: int = 0  # rows with an error, folders included
    folders_failed: int = 0
    tasks: int = 0
    workers: int | None = None  # local worker processes started (0: none); None: a given cluster
    notes: list = field(default_factory=list)  # about the earlier table, for the user


def local_cluster(n_workers: int, **kwargs):
    """A LocalCluster of n_workers single-threaded processes listening on 127.0.0.1 only.

    Each worker is a process of its own, because the work is CPU-bound Python around the
    library.  Every listening socket of it (scheduler, nannies, workers, their HTTP
    endpoints) is bound to loopback.
    """
    import dask
    from distributed import LocalCluster

    # Dask sets a small malloc trim threshold in its workers to hand memory back to the
    # system; that also turns off glibc's adaptive mmap threshold, so every block buffer
    # becomes an mmap and fresh pages, a third more CPU for a decoding run.  The workers'
    # memory here is small and flat: keep glibc's defaults.
    environ = dict(dask.config.get("distributed.nanny.pre-spawn-environ", {}))
    environ.pop("MALLOC_TRIM_THRESHOLD_", None)
    options = dict(
        n_workers=n_workers,
        threads_per_worker=1,
        processes=True,
        host="127.0.0.1",
        dashboard_address="127.0.0.1:0",
        worker_dashboard_address="127.0.0.1:0",
        silence_logs=logging.CRITICAL,
    )
    options.update(kwargs)
    with dask.config.set({"distributed.nanny.pre-spawn-environ": environ}):
        return LocalCluster(**options)


class _LocalStart:
    """A local cluster starting in a thread, so that this process can go on meanwhile.

    Dask waits for its workers without a deadline; here every wait has one: poll() and wait()
    raise ClusterStalled once the start has taken beyond timeout, and a cluster that comes up
    after that, or after abandon(), is closed by the starting thread.
    """

    def __init__(self, n_workers: int, timeout: float = CLUSTER_TIMEOUT_S):
        import threading

        self.n_workers = n_workers
        self.timeout = timeout
        self.began = time.monotonic()
        self._result: dict = {}
        self._lock = threading.Lock()
        self._gave_up = False
        self._thread = threading.Thread(target=self._start, name="kirva-cluster-start", daemon=True)
        self._thread.start()

    def _start(self) -> None:
        try:
            cluster = local_cluster(self.n_workers)
        except BaseException as error:  # noqa: BLE001 - handed to the waiting thread
            self._result["error"] = error
            return
        with self._lock:
            self._result["cluster"] = cluster
            unwanted = self._gave_up
        if unwanted:
            with contextlib.suppress(Exception):
                _stop_cluster(cluster)

    def _late(self) -> ClusterStalled:
        self.abandon(wait=False)
        return ClusterStalled(
            f"the local cluster of {self.n_workers} workers did not start within {self.timeout:g} s"
        )

    def _taken(self):
        if "error" in self._result:
            raise self._result["error"]
        return self._result.pop("cluster")  # the caller's now: abandon() leaves it be

    def poll(self):
        """The cluster once it is up, None while it starts."""
        if not self._thread.is_alive():
            return self._taken()
        if time.monotonic() - self.began > self.timeout:
            raise self._late()
        return None

    def wait(self):
        """The cluster, waiting for it up to the start's deadline."""
        self._thread.join(max(0.0, self.began + self.timeout - time.monotonic()))
        if self._thread.is_alive():
            raise self._late()
        return self._taken()

    def abandon(self, wait: bool = True) -> None:
        """The cluster is not wanted: closed now if it is up, else by the starting thread
        when it comes up, waited for (wait=True) within the start's and the stop's deadlines."""
        with self._lock:
            self._gave_up = True
            cluster = self._result.pop("cluster", None)
        if cluster is not None:
            _stop_cluster(cluster)
        elif wait:
            left = self.began + self.timeout - time.monotonic()
            self._thread.join(max(0.0, left) + CLUSTER_TIMEOUT_S)


def _started_cluster(n_workers: int, timeout: float = CLUSTER_TIMEOUT_S):
    """local_cluster(n_workers), or ClusterStalled when it has not started within timeout."""
    return _LocalStart(n_workers, timeout).wait()


class _LocalRun:
    """The rest of an automatic run on a local cluster that came up: groups of the recordings
    left, as a forced cluster would run them."""

    def __init__(self, cluster):
        from distributed import Client

        self.cluster = cluster
        try:
            self.client = Client(cluster)
        except BaseException:
            _stop_cluster(cluster)
            raise
        self.tasks = 0

    def results(self, items, gps_channel):
        engine = _OnDask(self.client)
        size = group_size_for(len(items), engine.n_threads)
        groups = [items[i : i + size] for i in range(0, len(items), size)]
        self.tasks = len(groups)
        for _, rows in engine.results(groups, gps_channel, 4 * engine.n_threads + 4):
            yield rows

    def close(self) -> None:
        try:
            self.client.close()
        finally:
            _stop_cluster(self.cluster)


class _StartForAuto:
    """The handle AutoRun polls: a _LocalStart whose cluster comes with its client."""

    def __init__(self, n_workers: int):
        self.starting = _LocalStart(n_workers)

    def poll(self):
        cluster = self.starting.poll()
        return None if cluster is None else _LocalRun(cluster)

    def abandon(self) -> None:
        self.starting.abandon()


def _stop_cluster(cluster, timeout: float = CLUSTER_TIMEOUT_S) -> None:
    """Closes a local cluster, or raises ClusterStalled when that takes beyond timeout."""
    try:
        cluster.close(timeout=timeout)
    except TimeoutError:
        raise ClusterStalled(f"the local cluster did not stop within {timeout:g} s") from None
    cluster.__exit__(None, None, None)  # closed already: only its event loop stops


def group_size_for(n_recordings: int, n_threads: int) -> int:
    return max(1, min(MAX_GROUP, math.ceil(n_recordings / (max(1, n_threads) * GROUPS_PER_THREAD))))


def _groups(todo: list[Found], size: int) -> list[list[tuple]]:
    return [
        [(f.path, f.size, f.mtime_ns) for f in todo[i : i + size]]
        for i in range(0, len(todo), size)
    ]


def _move_at() -> int | None:
    """KIRVA_ARCHIVE_MOVE_AT=N, for tests: an automatic run moves to a local cluster after N
    recordings whatever its measures say."""
    value = os.environ.get("KIRVA_ARCHIVE_MOVE_AT", "")
    try:
        return int(value) if value else None
    except ValueError:
        raise ValueError(f"KIRVA_ARCHIVE_MOVE_AT={value}: not a number of recordings") from None


def _reusable(previous: dict, found: Found, gps_channel: int | None) -> dict | None:
    row = previous.get(found.path)
    # A failed recording is read again: what made it fail (permissions, a worker's death,
    # a disk) may be gone without its size or time changing.
    if row is None or cell(row["error"]) != "" or row.get(INCOMPLETE):
        return None
    if (
        cell(row["size"]) != cell(found.size)
        or cell(row["mtime_ns"]) != cell(found.mtime_ns)
        or found.size is None
        or cell(row["gps_channel"]) != cell(gps_channel)
    ):
        return None
    return row


def _load_previous(out: str, jsonl: bool, notes: list) -> dict:
    try:
        return {row["path"]: row for row in read_table(out, jsonl, notes)}
    except FileNotFoundError:
        return {}


class _InProcess:
    """Runs groups one after the other here: the reference path, no Dask involved."""

    n_threads = 1

    def results(self, groups, gps_channel, window):
        for index, group in enumerate(groups):
            yield index, summarize_group(group, gps_channel)


class _OnDask:
    """Runs groups on a Dask client, at most `window` groups ahead of the next one written.

    A task whose workers keep dying (Dask gives it up as KilledWorker) holds a recording
    that crashes the process, or shared a worker with one.  Its group is split into single
    recordings; a single that fails too becomes a suspect and runs again alone, with nothing
    else in flight, so its death then proves the fault is its own and only its row carries
    it.  Any other failure of a task (the scheduler lost, say) fails the run.
    """

    def __init__(self, client, task_timeout: float = TASK_TIMEOUT_S):
        self.client = client
        self.n_threads = max(1, sum(client.nthreads().values()))
        self.task_timeout = task_timeout

    def results(self, groups, gps_channel, window):
        from distributed import as_completed, wait
        from distributed.scheduler import KilledWorker

        client = self.client
        pending = as_completed()
        owner = {}  # future in flight -> (group index, part index or None, alone)
        parts = {}  # group index -> rows of its singles so far (None: not yet)
        ready = {}  # group index -> rows
        suspects = deque()  # (group index, part index) to run again alone
        next_submit = 0
        next_yield = 0

        def submit(items, index, part=None, alone=False):
            future = client.submit(summarize_group, items, gps_channel, pure=False)
            owner[future] = (index, part, alone)
            pending.add(future)

        while next_yield < len(groups):
            if not suspects:
                while next_submit < len(groups) and next_submit < next_yield + window:
                    submit(groups[next_submit], next_submit)
                    next_submit += 1
            elif not owner:
                index, part = suspects.popleft()
                submit([groups[index][part]], index, part, alone=True)
            try:
                wait(list(owner), timeout=self.task_timeout, return_when="FIRST_COMPLETED")
            except TimeoutError:
                raise ClusterStalled(
                    f"no task of the cluster finished within {self.task_timeout:g} s "
                    f"({len(owner)} in flight); its workers are stuck or gone"
                ) from None
            future = next(pending)
            index, part, alone = owner.pop(future)
            try:
                rows = future.result()
            except KilledWorker:
                rows = None
            future.release()
            if part is None and rows is not None:
                ready[index] = rows
            elif part is None:
                parts[index] = [None] * len(groups[index])
                if len(groups[index]) == 1:
                    suspects.append((index, 0))
                else:
                    for k in range(len(groups[index])):
                        submit([groups[index][k]], index, k)
            else:
                if rows is not None:
                    parts[index][part] = rows[0]
                elif alone:
                    parts[index][part] = _failed_row(groups[index][part], gps_channel)
                else:
                    suspects.append((index, part))
                if all(r is not None for r in parts[index]):
                    ready[index] = parts.pop(index)
            while next_yield in ready:
                yield next_yield, ready.pop(next_yield)
                next_yield += 1


def _failed_row(item, gps_channel) -> dict:
    path, size, mtime_ns = item
    row = empty_row(path)
    row.update(size=size, mtime_ns=mtime_ns, gps_channel=gps_channel)
    row["error"] = WORKER_DIED
    return row


def summary(
    roots: Iterable[str],
    out: str,
    *,
    workers: int | None = None,
    scheduler: str | None = None,
    client=None,
    gps_channel: int | None = None,
    resume: bool = False,
    jsonl: bool = False,
    group_size: int | None = None,
    progress: Callable[[int, int], None] | None = None,
    say: Callable[[str], None] | None = None,
) -> RunStats:
    """Writes the table of every recording under roots to out ("-": standard output).

    workers=0 runs in this process; workers=N starts a LocalCluster of N processes on
    loopback; None (the default) starts in this process and moves the rest to a cluster of one
    worker per core when the measured pace says it finishes clearly sooner there; say(text) is
    told where the run goes and why (and, with a note, when a cluster fails and the run goes
    on here).
    scheduler connects to an existing cluster; client uses a connected distributed.Client as
    it is.  progress(done, total) is called as recordings are finished.  Raises RootNotFound
    (a FileNotFoundError) for a missing root, TableError when resume meets an earlier table
    of another form, OSError when the table cannot be written.
    """
    if gps_channel is not None and gps_channel < 1:
        raise ValueError("the GPS channel counts from 1")
    if resume and out == STDOUT:
        raise ValueError("resume reads the earlier table: give a file, not -")
    if out != STDOUT:
        output_target(out)  # a wrong output fails before the recordings are read
    found, scan_errors = scan(list(roots))
    notes: list[str] = []
    previous = _load_previous(out, jsonl, notes) if resume else {}

    stats = RunStats(recordings=len(found), folders_failed=len(scan_errors), notes=notes)
    reused = {}
    todo = []
    for f in found:
        row = _reusable(previous, f, gps_channel)
        if row is None:
            todo.append(f)
        else:
            reused[f.path] = row
    del previous  # the earlier table's rows are not needed any more
    stats.reused = len(reused)
    stats.processed = len(todo)
    local_workers = 0
    auto = None
    if client is None and scheduler is None:
        if workers is None:
            cores = len(os.sched_getaffinity(0))
            to_read = sum(f.size or 0 for f in todo)
            decoded = gps_channel is not None
            if say is not None and todo:  # nothing to read: nothing to choose
                say(choice_text(len(todo), to_read, decoded, cores))
            if min(cores, len(todo)) >= 2:
                auto = AutoRun(
                    min(cores, len(todo)),
                    decoded,
                    _StartForAuto,
                    say,
                    guard=_start_up,
                    check_stop=_stop_if_asked,
                    move_at=_move_at(),
                    cores=cores,
                )
        else:
            local_workers = workers
        stats.workers = local_workers

    with TableWriter(out, jsonl) as writer:

        def run(engine) -> int:
            return _run(
                engine,
                writer,
                found,
                scan_errors,
                reused,
                todo,
                gps_channel,
                group_size,
                progress,
                stats,
            )

        if client is not None:
            stats.failed = run(_OnDask(client))
        elif scheduler is not None:
            from distributed import Client

            try:
                remote = Client(scheduler, timeout="30s")
            except OSError as error:
                raise SchedulerUnreachable(f"{scheduler}: {error}") from None
            with remote:
                stats.failed = run(_OnDask(remote))
        elif auto is not None:
            try:
                stats.failed = run(auto)
            finally:
                auto.close()
            stats.workers = auto.workers_used
        elif local_workers == 0:
            stats.failed = run(_InProcess())
        else:
            from distributed import Client

            with contextlib.ExitStack() as running:
                with _start_up():
                    cluster = _started_cluster(local_workers)
                    running.callback(_stop_cluster, cluster)
                    local = running.enter_context(Client(cluster))
                _stop_if_asked()  # after the start-up, so the cluster closes cleanly
                stats.failed = run(_OnDask(local))
        writer.commit()
    return stats


def _run(
    runner, writer, found, scan_errors, reused, todo, gps_channel, group_size, progress, stats
) -> int:
    if isinstance(runner, AutoRun):
        results = runner.results([(f.path, f.size, f.mtime_ns) for f in todo], gps_channel)
    else:
        size = group_size or group_size_for(len(todo), runner.n_threads)
        groups = _groups(todo, size)
        stats.tasks = len(groups)
        window = 4 * runner.n_threads + 4
        results = runner.results(groups, gps_channel, window)

    # Merge three sorted streams by path: reused rows, new rows (the groups are consecutive
    # slices of the sorted list) and the folders that could not be listed.
    failed = 0
    done = 0
    total = len(found)
    fresh: list[dict] = []
    fresh_at = 0
    errors = iter(scan_errors)
    next_error = next(errors, None)

    def emit(row):
        nonlocal failed
        if row["error"] not in (None, ""):
            failed += 1
        writer.write(row)

    for f in found:
        while next_error is not None and path_key(next_error.path) < path_key(f.path):
            row = empty_row(next_error.path)
            row["error"] = next_error.error
            emit(row)
            next_error = next(errors, None)
        row = reused.get(f.path)
        if row is None:
            if fresh_at == len(fresh):
                _, fresh = next(results)
                fresh_at = 0
            row = fresh[fresh_at]
            fresh_at += 1
        emit(row)
        done += 1
        if progress is not None:
            progress(done, total)
    while next_error is not None:
        row = empty_row(next_error.path)
        row["error"] = next_error.error
        emit(row)
        next_error = next(errors, None)
    if isinstance(runner, AutoRun):
        stats.tasks = runner.tasks
    return failed


# ---- The command ------------------------------------------------------------------------


class _TerminalProgress:
    """A one-line counter on standard error, redrawn at most ten times a second."""

    def __init__(self):
        self.last = 0.0

    def __call__(self, done, total):
        now = time.monotonic()
        if done == total or now - self.last >= 0.1:
            self.last = now
            sys.stderr.write(f"\r{PROG}: {done}/{total} recordings")
            if done == total:
                sys.stderr.write("\n")
            sys.stderr.flush()


def _parser() -> argparse.ArgumentParser:
    parser = argparse.ArgumentParser(
        prog=PROG, description="Tables of whole recording archives, on Dask distributed."
    )
    commands = parser.add_subparsers(dest="command", metavar="COMMAND", required=True)
    s = commands.add_parser(
        "summary",
        help="one row per recording: metadata, marks, timing fit, error",
        description="Writes one row per recording (files ending in .wav) under the ROOTs, "
        "sorted by path: metadata, stored mark count, the timing fit of the "
        "marks, and the error of a recording that cannot be read.",
    )
    s.add_argument("roots", nargs="+", metavar="ROOT", help="folder tree or recording")
    s.add_argument(
        "--out",
        required=True,
        metavar="TABLE",
        help="the table to write (CSV, or JSON Lines with --jsonl); - writes it "
        "to standard output",
    )
    where = s.add_mutually_exclusive_group()
    where.add_argument(
        "--workers",
        type=int,
        metavar="N",
        help="worker processes of a local cluster on 127.0.0.1; 0 runs in this "
        "process without Dask (default: auto, starts in this process and moves the rest to "
        "a cluster of one worker per core when the measured pace says it finishes clearly "
        "sooner there; told on standard error)",
    )
    where.add_argument(
        "--scheduler",
        metavar="ADDRESS",
        help="an existing Dask scheduler, for example tcp://HOST:8786",
    )
    s.add_argument(
        "--gps-channel",
        type=int,
        metavar="N",
        help="fit the marks decoded from this channel (from 1) instead of the " "stored ones",
    )
    s.add_argument(
        "--resume",
        action="store_true",
        help="keep the rows of the existing TABLE whose recording has the same "
        "size and modification time and no error; read only the others",
    )
    s.add_argument("--jsonl", action="store_true", help="write JSON Lines instead of CSV")
    from . import _report_command

    _report_command.add_parser(commands)
    _report_command.add_days_parser(commands)
    return parser


def _count(n: int, noun: str) -> str:
    return f"{n} {noun}" if n == 1 else f"{n} {noun}s"


# A stop request while a local cluster starts waits until it is up: interrupted half-way,
# Dask prints tracebacks from its threads and leaves worker folders behind.
_stop = {"starting": 0, "asked": False}


@contextlib.contextmanager
def _start_up():
    _stop["starting"] += 1
    try:
        yield
    finally:
        _stop["starting"] -= 1


def _stop_if_asked() -> None:
    if _stop["asked"] and not _stop["starting"]:
        _stop["asked"] = False
        raise KeyboardInterrupt


def _on_terminate(signum, frame):
    if _stop["starting"] and not _stop["asked"]:  # a second request stops at once
        _stop["asked"] = True
        return
    raise KeyboardInterrupt


def _say(text: str) -> None:
    sys.stderr.write(f"{PROG}: {text}\n")


def main(argv: list[str] | None = None) -> int:
    parser = _parser()
    args = parser.parse_args(argv)
    if args.command == "report":
        from . import _report_command

        signal.signal(signal.SIGTERM, _on_terminate)  # the earlier site stays whole
        return _report_command.run(args, PROG, sys.stderr)
    if args.command == "days":
        from . import _report_command

        return _report_command.run_days(args, PROG, sys.stderr)
    if args.workers is not None and args.workers < 0:
        parser.error("--workers must be 0 or more")
    if args.gps_channel is not None and args.gps_channel < 1:
        parser.error("--gps-channel counts from 1")
    if args.resume and args.out == STDOUT:
        parser.error("--resume reads the earlier TABLE: give a file, not -")
    where = "standard output" if args.out == STDOUT else args.out
    # A termination request cleans up like Ctrl-C: the previous table stays whole.
    signal.signal(signal.SIGTERM, _on_terminate)
    signal.signal(signal.SIGINT, _on_terminate)
    progress = _TerminalProgress() if sys.stderr.isatty() else None
    try:
        stats = summary(
            args.roots,
            args.out,
            workers=args.workers,
            scheduler=args.scheduler,
            gps_channel=args.gps_channel,
            resume=args.resume,
            jsonl=args.jsonl,
            progress=progress,
            say=_say,
        )
    except KeyboardInterrupt:
        sys.stderr.write(f"\n{PROG}: interrupted; {where} left as it was\n")
        return 130
    except RootNotFound as error:
        sys.stderr.write(f"{PROG}: {error.filename}: {error.strerror}\n")
        return 2
    except SchedulerUnreachable as error:
        sys.stderr.write(f"{PROG}: {error}\n")
        return 1
    except TableError as error:
        sys.stderr.write(f"{PROG}: {args.out}: cannot resume from it: {error}\n")
        return 1
    except OSError as error:
        name = error.filename or args.out
        sys.stderr.write(f"{PROG}: {name}: {error.strerror or error}\n")
        return 1
    except Exception as error:  # noqa: BLE001 - a cluster that cannot be reached, and the like
        sys.stderr.write(f"{PROG}: {error or type(error).__name__}\n")
        return 1
    for note in stats.notes:
        sys.stderr.write(f"{PROG}: {args.out}: {note}\n")
    sys.stderr.write(
        f"{PROG}: {_count(stats.recordings, 'recording')} ({stats.processed} read, "
        f"{stats.reused} reused), {stats.failed} with errors, "
        f"{_count(stats.folders_failed, 'folder')} unreadable; wrote {where}\n"
    )
    return 0


if __name__ == "__main__":
    sys.exit(main())
