"""The automatic engine: a run that starts here and moves to a local cluster when its measured
pace says so.  With a fake clock and a fake cluster, every way the move can go; end to end, a
run that moves to a real local cluster and one that stays write the same table as a run in
this process."""

import contextlib
import os
import subprocess

import numpy as np
import pytest

import kirva
from kirva._archive_auto import AutoRun

COMMAND = os.environ.get("KIRVA_ARCHIVE")
MINUTE_CAPTURE = 60 * 48000 * 2 * 2 + 44


class World:
    """A fake clock that the work here and on the fake cluster moves on, and what happened."""

    def __init__(
        self,
        per_recording=2.3e-3,
        up_after=3.0,
        start_error=None,
        cluster_fails_after=None,
        idle_cores=1.0,
    ):
        self.now = 0.0
        self.per_recording = per_recording
        self.up_after = up_after
        self.start_error = start_error
        self.cluster_fails_after = cluster_fails_after
        self.idle_cores = idle_cores
        self.said = []
        self.starts = []
        self.events = []

    def clock(self):
        return self.now

    def thread_clock(self):
        return self.now, 0.0  # all on a core, never waiting for one

    def idle_clock(self):
        return self.now * self.idle_cores

    def sleep(self, seconds):
        self.now += seconds

    def summarize(self, group, gps_channel):
        self.now += self.per_recording * len(group)
        return [{"path": path, "by": "here"} for path, _, _ in group]

    def start(self, workers):
        self.starts.append((workers, self.now))
        return FakeStart(self, self.now)

    @contextlib.contextmanager
    def guard(self):
        self.events.append(("guard", self.now))
        yield
        self.events.append(("released", self.now))

    def check_stop(self):
        self.events.append(("check", self.now))

    def engine(self, workers=2, move_at=None):
        return AutoRun(
            workers,
            True,
            self.start,
            self.said.append,
            guard=self.guard,
            check_stop=self.check_stop,
            move_at=move_at,
            clock=self.clock,
            thread_clock=self.thread_clock,
            idle_clock=self.idle_clock,
            summarize=self.summarize,
            sleep=self.sleep,
        )


class FakeStart:
    def __init__(self, world, began):
        self.world, self.began = world, began

    def poll(self):
        if self.world.start_error is not None:
            raise self.world.start_error
        if self.world.now - self.began >= self.world.up_after:
            return FakeRun(self.world)
        return None

    def abandon(self):
        self.world.events.append(("abandoned", self.world.now))


class FakeRun:
    """Two workers at 0.9 of a core each, three recordings a task."""

    def __init__(self, world):
        self.world = world
        self.tasks = 0

    def results(self, items, gps_channel):
        for k in range(0, len(items), 3):
            if self.world.cluster_fails_after == k:
                raise OSError("the scheduler went away")
            group = items[k : k + 3]
            self.tasks += 1
            self.world.now += self.world.per_recording * len(group) / 1.8
            yield [{"path": path, "by": "cluster"} for path, _, _ in group]

    def close(self):
        self.world.events.append(("closed", self.world.now))


def items(n):
    return [(f"/archive/{k:05d}.wav", MINUTE_CAPTURE, k) for k in range(n)]


def run(world, n, **options):
    engine = world.engine(**options)
    rows = []
    for index, part in engine.results(items(n), 1):
        assert index == len(rows)
        rows.extend(part)
    # Every recording once, in order, whichever engine read it.
    assert [r["path"] for r in rows] == [path for path, _, _ in items(n)]
    return engine, [r["by"] for r in rows]


def test_a_long_run_moves_and_keeps_what_was_done_here():
    world = World()
    engine, by = run(world, 6000)
    here = by.count("here")
    # The first look, after half a second, starts the cluster; the run goes on here until it
    # is up three seconds later, then the cluster reads the rest.
    assert by == ["here"] * here + ["cluster"] * (6000 - here)
    assert world.starts == [(2, pytest.approx(0.5, abs=0.01))]
    assert here == pytest.approx(3.5 / 2.3e-3, abs=4)
    assert engine.workers_used == 2
    assert engine.tasks == here + -(-(6000 - here) // 3)
    assert len(world.said) == 2
    assert world.said[0].startswith("after 219 recordings here in 0.5 s, the other 5781 would")
    assert "starting one, going on here until it is up" in world.said[0]
    assert world.said[1].startswith(
        f"the local cluster is up after 3.0 s; it reads the other {6000 - here}"
    )
    # A stop request waits while the cluster starts, is honoured once it is up, and the
    # cluster is closed at the end.
    names = [name for name, _ in world.events]
    assert names == ["guard", "released", "check", "closed", "check"]
    assert world.events[1][1] == pytest.approx(3.5, abs=0.01)


@pytest.mark.parametrize("n", [200, 2000])
def test_a_short_run_stays_here(n):
    world = World()
    engine, by = run(world, n)
    assert set(by) == {"here"}
    assert world.starts == [] and world.said == []
    assert (engine.workers_used, engine.tasks) == (0, n)


def test_a_busy_machine_keeps_a_long_run_here():
    world = World(idle_cores=0.0)
    _, by = run(world, 6000)
    assert set(by) == {"here"} and world.starts == []


def test_a_cluster_that_does_not_start_leaves_the_run_here():
    world = World(start_error=OSError("no free port"))
    engine, by = run(world, 6000)
    assert set(by) == {"here"} and len(world.starts) == 1
    assert (
        world.said[1] == "the local cluster did not start (no free port); going on in this process"
    )
    assert engine.workers_used == 0


def test_a_cluster_up_too_late_is_closed_unused():
    world = World(up_after=12.5)
    engine, by = run(world, 6000)
    assert set(by) == {"here"}
    assert "too late to pay for the other" in world.said[1]
    assert "finishing here" in world.said[1]
    assert [name for name, _ in world.events] == ["guard", "released", "check", "closed", "check"]
    assert engine.workers_used == 0


def test_a_run_done_here_before_the_cluster_is_up_abandons_it():
    world = World(up_after=1000.0)
    _, by = run(world, 6000)
    assert set(by) == {"here"} and len(world.said) == 1
    assert [name for name, _ in world.events] == ["guard", "abandoned", "released", "check"]


def test_a_cluster_that_fails_leaves_the_rest_here():
    world = World(cluster_fails_after=30)
    _, by = run(world, 6000)
    here = by.index("cluster")
    assert by == ["here"] * here + ["cluster"] * 30 + ["here"] * (6000 - here - 30)
    assert world.said[2] == (
        f"the local cluster failed (the scheduler went away); going on in this process with "
        f"the other {6000 - here - 30}"
    )


def test_asked_to_move_it_waits_for_the_cluster():
    world = World(per_recording=1e-4)
    engine, by = run(world, 20, move_at=5)
    assert by == ["here"] * 5 + ["cluster"] * 15
    assert world.said == [
        "moving to a local cluster of 2 workers after 5 recordings, as KIRVA_ARCHIVE_MOVE_AT asks",
        "the local cluster is up after 3.0 s; it reads the other 15",
    ]


# ---- End to end ---------------------------------------------------------------------------


def write_station(path, k):
    rate = 8000.0
    frames = np.full((2 * int(rate), 1), k, dtype=np.int16)
    marks = np.zeros(2, dtype=[("position", "<i8"), ("time", "<M8[us]")])
    marks["position"] = [100, 100 + int(rate) + k]
    marks["time"] = np.datetime64(1325376000 + 60 * k, "s") + np.array([0, 1], "timedelta64[s]")
    kirva.write(
        path,
        frames,
        {
            "sample_rate": rate,
            "start": np.datetime64(1325376000 + 60 * k, "s"),
            "station_code": "BEUCCL",
        },
        pps=marks,
    )


@pytest.mark.skipif(not COMMAND, reason="KIRVA_ARCHIVE (the command) not set")
@pytest.mark.skipif(len(os.sched_getaffinity(0)) < 2, reason="a local cluster needs 2 cores")
def test_the_command_moves_to_a_cluster_and_writes_the_same_table(tmp_path):
    root = tmp_path / "archive"
    for k in range(12):
        folder = root / f"day{k // 5}"
        folder.mkdir(parents=True, exist_ok=True)
        write_station(str(folder / f"station_{k:04d}.wav"), k)
    (root / "day0" / "broken.wav").write_bytes(b"RIFF....WAVE")

    def summary(name, *extra, env=None):
        out = tmp_path / name
        done = subprocess.run(
            [COMMAND, "summary", str(root), "--out", str(out), *extra],
            capture_output=True,
            text=True,
            timeout=300,
            env=dict(
                os.environ,
                HOME=str(tmp_path),
                DASK_TEMPORARY_DIRECTORY=str(tmp_path),
                **(env or {}),
            ),
        )
        assert done.returncode == 0, done.stderr
        return out.read_bytes(), done.stderr

    reference, _ = summary("here.csv", "--workers", "0")
    moved, said = summary("moved.csv", env={"KIRVA_ARCHIVE_MOVE_AT": "4"})
    assert "13 recordings to read" in said and "running in this process, moving" in said
    assert "moving to a local cluster of 2 workers after 4 recordings" in said
    assert "the local cluster is up after " in said and "it reads the other 9" in said
    assert moved == reference
    stayed, said = summary("stayed.csv")
    # Only where it runs, and the summary line: too little work here to move.
    assert len(said.splitlines()) == 2 and "running in this process, moving" in said
    assert stayed == reference
    assert reference.count(b"\n") == 14  # the header, twelve stations and the broken one
