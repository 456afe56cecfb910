"""Every wait of kirva-archive on a cluster has a deadline: a stuck cluster ends the run with
a clear error instead of hanging it."""

import threading
import time

import pytest

import kirva.archive as archive


RELEASE = threading.Event()


def stuck(group, gps_channel):
    """A task of a worker hung on a dead disk (until the test lets it go)."""
    RELEASE.wait(30)
    return []


def test_a_cluster_that_finishes_no_task_ends_the_run(monkeypatch):
    from distributed import Client, LocalCluster

    monkeypatch.setattr(archive, "summarize_group", stuck)
    with LocalCluster(
        n_workers=1,
        threads_per_worker=1,
        processes=False,
        dashboard_address=None,  # in this process: no socket listens at all
    ) as cluster, Client(cluster) as client:
        engine = archive._OnDask(client, task_timeout=0.5)
        started = time.monotonic()
        with pytest.raises(
            archive.ClusterStalled,
            match=r"no task of the cluster finished "
            r"within 0\.5 s \(2 in flight\); its workers are stuck or gone",
        ):
            list(engine.results([[("a", 1, 1)], [("b", 1, 1)]], None, window=4))
        assert time.monotonic() - started < 20
        RELEASE.set()


def _late_local_cluster(monkeypatch):
    """Makes a local cluster come up only after a second; the event is set when it is closed."""
    closed = threading.Event()

    class Late:
        def close(self, timeout=None):
            closed.set()

        def __exit__(self, *exc):
            return False

    def slow(n_workers):
        time.sleep(1.0)
        return Late()

    monkeypatch.setattr(archive, "local_cluster", slow)
    return closed


def test_a_local_cluster_that_does_not_start_in_time_is_an_error(monkeypatch):
    closed = _late_local_cluster(monkeypatch)
    with pytest.raises(
        archive.ClusterStalled,
        match="the local cluster of 2 workers did not " r"start within 0\.2 s",
    ):
        archive._started_cluster(2, timeout=0.2)
    # The cluster that came up after all is not left running.
    assert closed.wait(10)


def test_a_local_cluster_that_does_not_stop_in_time_is_an_error():
    class Stuck:
        def close(self, timeout=None):
            raise TimeoutError

        def __exit__(self, *exc):
            raise AssertionError("a stuck cluster is not waited for again")

    with pytest.raises(archive.ClusterStalled, match=r"did not stop within 3 s"):
        archive._stop_cluster(Stuck(), timeout=3)


def test_a_local_cluster_polled_while_the_run_goes_on_has_a_deadline_too(monkeypatch):
    closed = _late_local_cluster(monkeypatch)
    starting = archive._LocalStart(2, timeout=0.2)
    assert starting.poll() is None  # still starting: the run goes on meanwhile
    time.sleep(0.3)
    with pytest.raises(archive.ClusterStalled, match=r"did not start within 0\.2 s"):
        starting.poll()
    assert closed.wait(10)
