"""The engine of a summary run whose user did not choose one: it reads the recordings here, one
by one, measuring its pace, and hands the rest to a local cluster when the measures say the
rest finishes clearly sooner there (see _archive_engine for the estimate).

The cluster starts in the background while this process goes on with the run, so a start
that is slow, fails or comes too late costs little: the rows done here stay as they are, in
order, and only the recordings not yet read go to the cluster.  A cluster that fails to start,
or fails later, leaves the rest of the run to this process, with a note to the user.
"""

from __future__ import annotations

import contextlib
import time
from typing import Callable, Iterator

from ._archive_engine import (
    FIRST_LOOK_S,
    LOOK_EVERY_S,
    MIN_MEASURED,
    Pace,
    handover_text,
    move_text,
    outlook,
    read_idle_s,
    read_thread_clock,
    weight,
)
from ._archive_task import summarize_group

Item = tuple  # (path, size, mtime_ns)


class AutoRun:
    """Yields (index, rows) in the order of the items, like the other runners.

    start(workers) begins a cluster's start and returns its handle: poll() gives None while it
    starts, then the cluster's run (results(items, gps_channel) yields lists of rows in order,
    tasks, close()), or raises when the start failed or passed its deadline; abandon() closes
    whatever comes up.  guard() is held while a cluster starts (the command defers stop
    requests then) and check_stop() is called once it is up.  move_at, for tests, moves to a
    cluster after that many recordings whatever the measures say, and waits for it.  cores:
    those this process may use (default: workers).
    """

    n_threads = 1

    def __init__(
        self,
        workers: int,
        decoded: bool,
        start: Callable,
        say: Callable[[str], None] | None = None,
        *,
        guard: Callable = contextlib.nullcontext,
        check_stop: Callable[[], None] = lambda: None,
        move_at: int | None = None,
        cores: int | None = None,
        clock: Callable[[], float] = time.perf_counter,
        thread_clock: Callable[[], tuple[float, float]] = read_thread_clock,
        idle_clock: Callable[[], float | None] = read_idle_s,
        summarize: Callable = summarize_group,
        sleep: Callable[[float], None] = time.sleep,
        poll_s: float = 0.05,
    ):
        self.workers = workers
        self.decoded = decoded
        self.start = start
        self.say = say or (lambda text: None)
        self.guard = guard
        self.check_stop = check_stop
        self.move_at = move_at
        self.cores = cores or workers  # the cores this process may use
        self.clock = clock
        self.thread_clock = thread_clock
        self.idle_clock = idle_clock
        self.summarize = summarize
        self.sleep = sleep
        self.poll_s = poll_s
        self.workers_used = 0  # worker processes that took part of the run
        self.tasks = 0
        self._starting = None  # a cluster's start under way
        self._started_at = 0.0
        self._guarded = contextlib.ExitStack()
        self._run = None  # the cluster that took the rest

    # ---- the cluster's start ----

    def _launch(self) -> None:
        self._guarded.enter_context(self.guard())
        self._started_at = self.clock()
        self._starting = self.start(self.workers)

    def _settled(self) -> None:
        self._starting = None
        self._guarded.close()
        self.check_stop()

    def _poll(self):
        """The cluster once it is up, else None (still starting, or failed: then said)."""
        try:
            run = self._starting.poll()
        except Exception as error:  # noqa: BLE001 - any failure to start leaves the run here
            self._settled()
            self.say(f"the local cluster did not start ({error}); going on in this process")
            return None
        if run is not None:
            self._settled()
        return run

    # ---- the run ----

    def results(self, items: list[Item], gps_channel) -> Iterator[tuple[int, list]]:
        n = len(items)
        weights = [weight(size, self.decoded) for _, size, _ in items]
        left_work = sum(weights)
        stretch = None  # (wall, on core, queued, idle, work left, index) where the measure began
        pace = None  # the measure when a start began
        next_look = 0.0
        tried = False  # one cluster start at most in a run
        i = 0
        while i < n:
            if self._starting is not None:
                run = self._poll()
                if run is not None:
                    seen = outlook(
                        pace, n - i, left_work, self.workers, start_s=0.0, machine_cores=self.cores
                    )
                    self.say(handover_text(self.clock() - self._started_at, n - i, seen))
                    if seen.move:
                        yield from self._on_cluster(run, items, i, gps_channel)
                        return
                    run.close()
            if i == self.move_at and not tried:
                tried = True
                self.say(
                    f"moving to a local cluster of {self.workers} workers after {i} "
                    "recordings, as KIRVA_ARCHIVE_MOVE_AT asks"
                )
                self._launch()
                run = None
                while self._starting is not None and run is None:
                    self.sleep(self.poll_s)
                    run = self._poll()
                if run is not None:
                    self.say(
                        f"the local cluster is up after {self.clock() - self._started_at:.1f} s;"
                        f" it reads the other {n - i}"
                    )
                    yield from self._on_cluster(run, items, i, gps_channel)
                    return
            rows = self.summarize([items[i]], gps_channel)
            self.tasks += 1
            yield i, rows
            left_work -= weights[i]
            i += 1
            if tried or i == n:
                continue
            now = self.clock()
            if stretch is None:  # the first recording's own set-up is not measured
                stretch = (now, *self.thread_clock(), self.idle_clock(), left_work, i)
                next_look = now + FIRST_LOOK_S
                continue
            if now < next_look or i - stretch[5] < MIN_MEASURED:
                continue
            next_look = now + LOOK_EVERY_S
            on_core, queued = self.thread_clock()
            idle = self.idle_clock()
            measured = Pace(
                recordings=i - stretch[5],
                work=stretch[4] - left_work,
                wall_s=now - stretch[0],
                cpu_s=on_core - stretch[1],
                queued_s=queued - stretch[2],
                idle_cores=None
                if idle is None or stretch[3] is None
                else (idle - stretch[3]) / (now - stretch[0]),
            )
            seen = outlook(measured, n - i, left_work, self.workers, machine_cores=self.cores)
            if seen.move:
                tried = True
                pace = measured
                self.say(move_text(i, now - stretch[0], n - i, seen, self.workers))
                self._launch()
        self.close()
        self.check_stop()

    def _on_cluster(self, run, items, i, gps_channel):
        self._run = run
        self.workers_used = self.workers
        index = i
        try:
            for rows in run.results(items[i:], gps_channel):
                yield index, rows
                index += len(rows)
        except Exception as error:  # noqa: BLE001 - the rest is read here instead
            self.say(
                f"the local cluster failed ({error or type(error).__name__}); going on in this "
                f"process with the other {len(items) - index}"
            )
            for k in range(index, len(items)):
                self.tasks += 1
                yield k, self.summarize([items[k]], gps_channel)
        self.tasks += run.tasks
        self.close()
        self.check_stop()

    def close(self) -> None:
        """Stops any cluster of the run, or one still starting once it is up (within its
        deadline)."""
        starting, self._starting = self._starting, None
        run, self._run = self._run, None
        try:
            if starting is not None:
                starting.abandon()
            if run is not None:
                run.close()
        finally:
            self._guarded.close()
