"""kirva-archive: the table of a whole archive, in-process and on a LocalCluster.

Runs the installed-style command (KIRVA_ARCHIVE, a script) and the module, on trees of real
recordings of every kind made with the package, python-soundfile and `kirva simulate`.
"""

import csv
import datetime
import glob
import json
import os
import pwd
import shutil
import signal
import struct
import subprocess
import sys
import tempfile
import time

import numpy as np
import psutil
import pytest
import soundfile

import kirva
import kirva.archive as archive

COMMAND = os.environ.get("KIRVA_ARCHIVE")
KIRVA_CLI = os.environ.get("KIRVA_CLI")
LIBRARY = os.environ.get("KIRVA_LIBRARY")  # libkirva under its soname

needs_command = pytest.mark.skipif(not COMMAND, reason="KIRVA_ARCHIVE (the command) not set")
needs_capture = pytest.mark.skipif(
    not KIRVA_CLI, reason="KIRVA_CLI (the kirva program, for simulate) not set"
)

START = 1325376000  # 2012-01-01T00:00:00Z
SL_NAME = "RAD_BEDOUR_20120601_0000_BESLAB_SYS002.wav"


# ---- Recordings ---------------------------------------------------------------------------


def write_station(path, seconds=3, rate=8000.0, ppm=0.0, n_marks=None, station="BEUCCL"):
    """A station recording with PPS marks of a clock `ppm` fast, made by the package."""
    n = int(seconds * rate)
    frames = (np.arange(n * 2, dtype=np.int64) % 200 - 100).astype(np.int16).reshape(n, 2)
    true_rate = rate * (1 + ppm * 1e-6)
    k = np.arange(seconds if n_marks is None else n_marks)
    marks = np.zeros(len(k), dtype=[("position", "<i8"), ("time", "<M8[us]")])
    marks["position"] = np.round(100 + k * true_rate).astype(np.int64)
    marks["time"] = (
        np.datetime64(START, "s")
        + k * np.timedelta64(1, "s")
        + np.timedelta64(int(round(100 / true_rate * 1e6)), "us")
    )
    kirva.write(
        path,
        frames,
        {
            "sample_rate": rate,
            "start": np.datetime64(START, "s"),
            "station_code": station,
            "beacon_code": "BEDOUR",
        },
        pps=marks,
    )


def write_plain(path, seconds=1, rate=8000, channels=1):
    """A plain WAV whose metadata come from its name."""
    soundfile.write(
        path, np.zeros((int(seconds * rate), channels), dtype=np.int16), rate, subtype="PCM_16"
    )


def write_spectrum_lab(path, rate=11025, frames=2205, ut=1339200000.25):
    """A WAV with the Spectrum Lab program's "inf1" chunk (text ended by its NUL); like a plain
    WAV, it takes its station from its name."""
    text = f"sr={rate} rf=49970000.000000 ut={ut:.7f} glat=45.50000 glon=-73.25000".encode()
    text += b"\0" * (2 - len(text) % 2)  # even size: the text ends at its first NUL anyway
    fmt = struct.pack("<HHIIHH", 1, 1, rate, rate * 2, 2, 16)
    data = np.zeros(frames, dtype="<i2").tobytes()
    body = (
        b"WAVE"
        + b"fmt "
        + struct.pack("<I", len(fmt))
        + fmt
        + b"inf1"
        + struct.pack("<I", len(text))
        + text
        + b"data"
        + struct.pack("<I", len(data))
        + data
    )
    with open(path, "wb") as f:
        f.write(b"RIFF" + struct.pack("<I", len(body)) + body)


def make_capture(path, seconds=4, ppm=0.0, start=START):
    """A raw capture by `kirva simulate`: GPS on channel 1, its first pulse at `start`."""
    first_frame = np.datetime64(start, "s") - np.timedelta64(100, "ms")
    subprocess.run(
        [
            KIRVA_CLI,
            "simulate",
            path,
            "--seconds",
            str(seconds),
            "--ppm",
            str(ppm),
            "--gps-channel",
            "1",
            "--start",
            f"{first_frame}Z",
        ],
        check=True,
        stdout=subprocess.DEVNULL,
    )


def capture_name(k):
    """A plain-WAV name by the station convention for the k-th minute from 2013-03-23."""
    when = datetime.datetime(2013, 3, 23) + datetime.timedelta(minutes=k)
    return f"RAD_BEDOUR_{when:%Y%m%d_%H%M}_BEABCD_SYS001.wav"


def build_tree(root):
    """Every kind of recording, two broken ones, things the scan must skip, a blocked folder.

    Returns the blocked folder (still readable: the caller blocks it).
    """
    day = os.path.join(root, "BEUCCL", "2012-01-01")
    os.makedirs(day)
    write_station(os.path.join(day, "station_0000.wav"), ppm=250.0)
    write_station(os.path.join(day, "station_0005.wav"), n_marks=1)
    write_plain(os.path.join(day, "RAD_BEDOUR_20120101_0010_BEUCCL_SYS001.wav"))
    os.makedirs(os.path.join(root, "sl"))
    write_spectrum_lab(os.path.join(root, "sl", SL_NAME))
    os.makedirs(os.path.join(root, "captures"))
    make_capture(os.path.join(root, "captures", capture_name(0)), ppm=200.0)
    os.makedirs(os.path.join(root, "broken"))
    with open(os.path.join(root, "broken", "garbage.wav"), "wb") as f:
        f.write(b"RIFF\x10\0\0\0WAVEjunkjunkjunk")
    # Not read (24-bit), but named: its row keeps the station, beacon and day of the name.
    soundfile.write(
        os.path.join(root, "broken", "RAD_BEDOUR_20120102_0000_BEUCCL_SYS001.wav"),
        np.zeros((800, 1)),
        8000,
        subtype="PCM_24",
    )
    write_plain(os.path.join(root, "broken", "not_a_station_name.wav"))
    os.mkfifo(os.path.join(root, "broken", "fifo.wav"))  # would block a reader for ever
    # Not recordings for the scan: the suffix is case-sensitive; reports are not recordings.
    write_plain(os.path.join(day, "RAD_BEDOUR_20120101_0015_BEUCCL_SYS001.WAV"))
    with open(os.path.join(day, "station_0000.txt"), "w") as f:
        f.write("a report\n")
    blocked = os.path.join(root, "blocked")
    os.makedirs(blocked)
    write_plain(os.path.join(blocked, "RAD_BEDOUR_20120101_0020_BEUCCL_SYS001.wav"))
    return blocked


# ---- Running the command --------------------------------------------------------------------


class AsUser:
    """Runs the command as an ordinary user, for whom mode 000 blocks a folder.

    As root, the command runs as nobody through setpriv, with copies of the command, the
    package and the library in `folder`: the build tree may lie where nobody cannot read it
    (under /root, say).
    """

    def __init__(self, folder):
        self.prefix, self.command, self.env = [], COMMAND, {}
        if os.geteuid() != 0:
            return
        setpriv = shutil.which("setpriv")
        if setpriv is None:
            pytest.skip(
                "running as root without setpriv: a mode-000 folder would still be "
                "readable, so the unreadable-folder case cannot be made real"
            )
        nobody = pwd.getpwnam("nobody")
        self.prefix = [
            setpriv,
            f"--reuid={nobody.pw_uid}",
            f"--regid={nobody.pw_gid}",
            "--clear-groups",
            "--",
        ]
        site, lib = os.path.join(folder, "site"), os.path.join(folder, "lib")
        shutil.copytree(
            os.path.dirname(kirva.__file__),
            os.path.join(site, "kirva"),
            ignore=shutil.ignore_patterns("__pycache__"),
        )
        os.makedirs(lib)
        if LIBRARY:
            shutil.copy(LIBRARY, lib)
        self.command = shutil.copy(COMMAND, folder)
        for top, dirs, files in os.walk(folder):
            for name in dirs + files:
                os.chmod(os.path.join(top, name), 0o755)
        self.env = {"PYTHONPATH": site, "LD_LIBRARY_PATH": lib}
        probe = subprocess.run(
            [*self.prefix, sys.executable, "-c", "import kirva.archive"],
            env=dict(os.environ, **self.env),
            cwd=folder,
            capture_output=True,
            text=True,
        )
        if probe.returncode != 0:
            pytest.skip(
                "user nobody cannot import the package copied to "
                f"{folder}: {probe.stderr.strip()}"
            )

    def run(self, args, cwd):
        env = dict(os.environ, HOME=cwd, DASK_TEMPORARY_DIRECTORY=cwd, **self.env)
        result = subprocess.run(
            [*self.prefix, sys.executable, self.command, *args],
            cwd=cwd,
            env=env,
            capture_output=True,
            text=True,
            timeout=300,
        )
        assert result.returncode == 0, result.stderr
        return result


def run_command(args, cwd):
    env = dict(os.environ, HOME=cwd, DASK_TEMPORARY_DIRECTORY=cwd)
    result = subprocess.run(
        [sys.executable, COMMAND, *args],
        cwd=cwd,
        env=env,
        capture_output=True,
        text=True,
        timeout=300,
    )
    assert result.returncode == 0, result.stderr
    return result


def read_rows(path):
    with open(path, newline="") as f:
        return list(csv.DictReader(f))


@pytest.fixture
def shared_dir():
    """A temporary folder an ordinary user can enter and write (pytest's own is root-only)."""
    path = tempfile.mkdtemp(prefix="kirva-archive-test-")
    os.chmod(path, 0o777)
    yield path
    for folder, dirs, _ in os.walk(path):
        for d in dirs:
            os.chmod(os.path.join(folder, d), 0o777)
    shutil.rmtree(path)


# ---- Tests ---------------------------------------------------------------------------------


@needs_command
@needs_capture
@pytest.mark.parametrize("gps", [False, True], ids=["stored_marks", "gps_channel"])
def test_local_cluster_table_equals_in_process_run(shared_dir, gps):
    root = os.path.join(shared_dir, "archive")
    blocked = build_tree(root)
    for folder, dirs, files in os.walk(root):
        os.chmod(folder, 0o755)
        for name in files:
            os.chmod(os.path.join(folder, name), 0o644)
    os.chmod(blocked, 0)
    user = AsUser(os.path.join(shared_dir, "installed"))
    extra = ["--gps-channel", "1"] if gps else []

    reference = os.path.join(shared_dir, "in_process.csv")
    clustered = os.path.join(shared_dir, "cluster.csv")
    chosen = os.path.join(shared_dir, "chosen.csv")
    user.run(["summary", root, "--out", reference, "--workers", "0", *extra], shared_dir)
    on_cluster = user.run(
        ["summary", root, "--out", clustered, "--workers", "2", *extra], shared_dir
    )
    # Without --workers, this small archive is read here, and the command says so.
    auto = user.run(["summary", root, "--out", chosen, *extra], shared_dir)
    assert "recordings to read" not in on_cluster.stderr
    assert "to read" in auto.stderr and "running in this process" in auto.stderr
    with open(reference, "rb") as a, open(clustered, "rb") as b, open(chosen, "rb") as c:
        assert a.read() == b.read() == c.read()

    rows = {os.path.relpath(r["path"], root): r for r in read_rows(reference)}
    day = os.path.join("BEUCCL", "2012-01-01")
    assert list(rows) == sorted(rows, key=os.fsencode)
    assert set(rows) == {
        os.path.join(day, "station_0000.wav"),
        os.path.join(day, "station_0005.wav"),
        os.path.join(day, "RAD_BEDOUR_20120101_0010_BEUCCL_SYS001.wav"),
        os.path.join("sl", SL_NAME),
        os.path.join("captures", capture_name(0)),
        os.path.join("broken", "garbage.wav"),
        os.path.join("broken", "not_a_station_name.wav"),
        os.path.join("broken", "RAD_BEDOUR_20120102_0000_BEUCCL_SYS001.wav"),
        os.path.join("broken", "fifo.wav"),
        "blocked",
    }

    assert rows["blocked"]["error"] == "Permission denied"
    assert rows[os.path.join("broken", "garbage.wav")]["error"] != ""
    # Any name opens: a plain WAV without start or station, not an error.
    unnamed = rows[os.path.join("broken", "not_a_station_name.wav")]
    assert (unnamed["kind"], unnamed["start"], unnamed["station_code"], unnamed["error"]) == (
        "wav",
        "",
        "",
        "",
    )
    deep = rows[os.path.join("broken", "RAD_BEDOUR_20120102_0000_BEUCCL_SYS001.wav")]
    assert deep["error"] == "Invalid format (24-bit PCM; only 16-bit PCM is read)"
    assert (deep["station_code"], deep["beacon_code"], deep["start"], deep["kind"]) == (
        "BEUCCL",
        "BEDOUR",
        "2012-01-02T00:00:00.000000Z",
        "",
    )
    assert rows[os.path.join("broken", "fifo.wav")]["error"] == "Not a regular file"

    station = rows[os.path.join(day, "station_0000.wav")]
    assert (station["kind"], station["error"]) == ("station", "")
    assert (station["sample_rate"], station["channels"], station["frames"]) == (
        "8000.0",
        "2",
        "24000",
    )
    assert station["start"] == "2012-01-01T00:00:00.000000Z"
    assert (station["station_code"], station["beacon_code"], station["n_pps"]) == (
        "BEUCCL",
        "BEDOUR",
        "3",
    )
    one_mark = rows[os.path.join(day, "station_0005.wav")]
    assert (one_mark["n_pps"], one_mark["fit_rate"], one_mark["fit_error"]) == ("1", "", "")

    plain = rows[os.path.join(day, "RAD_BEDOUR_20120101_0010_BEUCCL_SYS001.wav")]
    assert (plain["kind"], plain["station_code"], plain["start"], plain["n_pps"]) == (
        "wav",
        "BEUCCL",
        "2012-01-01T00:10:00.000000Z",
        "0",
    )
    sl = rows[os.path.join("sl", SL_NAME)]
    # The start is the chunk's time, not the name's.
    assert (sl["kind"], sl["sample_rate"], sl["frames"], sl["start"], sl["station_code"]) == (
        "spectrum_lab",
        "11025.0",
        "2205",
        "2012-06-09T00:00:00.250000Z",
        "BESLAB",
    )

    capture = rows[os.path.join("captures", capture_name(0))]
    assert capture["kind"] == "wav" and capture["error"] == ""
    if gps:
        assert capture["gps_channel"] == "1" and int(capture["gps_marks"]) >= 3
        assert float(capture["fit_ppm"]) == pytest.approx(200.0, abs=10.0)
        assert float(capture["fit_residual_rms_us"]) < 50
        # Station recordings carry no GPS signal on channel 1: no marks, no fit, no error.
        assert (station["gps_marks"], station["fit_rate"], station["error"]) == ("0", "", "")
    else:
        assert station["gps_channel"] == "" and station["gps_marks"] == ""
        assert float(station["fit_ppm"]) == pytest.approx(250.0, abs=1.0)
        assert station["fit_used"] == "3" and station["fit_missing_s"] == "0"
        assert capture["fit_rate"] == ""


@needs_capture
def test_default_engine_reads_a_small_archive_here_and_says_so(tmp_path):
    root = tmp_path / "captures"
    root.mkdir()
    for k in range(4):
        make_capture(str(root / capture_name(k)), seconds=4, ppm=10 * k)
    me = psutil.Process()

    def run(name, **engine):
        said, children, listening = [], set(), set()

        def progress(done, total):
            # Called here as rows arrive, while any cluster of the run is up.
            children.update(p.pid for p in me.children(recursive=True))
            listening.update(listening_addresses(me))

        out = tmp_path / name
        stats = archive.summary(
            [str(root)], str(out), gps_channel=1, progress=progress, say=said.append, **engine
        )
        assert (stats.recordings, stats.failed) == (4, 0)
        return stats.workers, said, children, listening, out.read_bytes()

    workers, said, children, _, chosen = run("chosen.csv")
    assert (workers, children) == (0, set())
    assert len(said) == 1
    assert said[0].startswith("4 recordings to read, ")
    assert "to decode: running in this process" in said[0]

    # Asked for, a cluster starts even for so little, on loopback only, without a word.
    workers, said, children, listening, clustered = run("cluster.csv", workers=1)
    assert (workers, said) == (1, [])
    assert children and listening == {"127.0.0.1"}
    assert clustered == chosen
    _, said, _, _, in_process = run("in_process.csv", workers=0)
    assert said == [] and in_process == chosen


@needs_command
def test_table_to_standard_output(tmp_path):
    root = tmp_path / "archive"
    root.mkdir()
    write_station(str(root / "a.wav"))
    soundfile.write(
        root / "RAD_BEDOUR_20120102_0000_BEUCCL_SYS001.wav",
        np.zeros((80, 1)),
        8000,
        subtype="FLOAT",
    )

    def jsonl(text):
        return [json.loads(line) for line in text.splitlines()]

    for form, parse in [
        ([], lambda text: list(csv.DictReader(text.splitlines()))),
        (["--jsonl"], jsonl),
    ]:
        result = run_command(
            ["summary", str(root), "--out", "-", "--workers", "0", *form], str(tmp_path)
        )
        rows = parse(result.stdout)
        assert [os.path.basename(r["path"]) for r in rows] == [
            "RAD_BEDOUR_20120102_0000_BEUCCL_SYS001.wav",
            "a.wav",
        ]
        assert rows[0]["error"].startswith("Invalid format (32-bit float")
        assert rows[0]["station_code"] == "BEUCCL"
        assert str(rows[1]["n_pps"]) == "3"
        assert "wrote standard output" in result.stderr
        assert os.listdir(tmp_path) == ["archive"]  # no file named "-", no temporary file


def listening_addresses(process):
    addresses = set()
    for p in [process, *process.children(recursive=True)]:
        for c in p.connections(kind="inet"):
            if c.status == psutil.CONN_LISTEN:
                addresses.add(c.laddr.ip)
    return addresses


@needs_capture
def test_killed_worker_tasks_run_again_elsewhere(tmp_path):
    from concurrent.futures import ThreadPoolExecutor

    from distributed import Client

    root = tmp_path / "captures"
    root.mkdir()
    for k in range(8):
        make_capture(str(root / capture_name(k)), seconds=4, ppm=10 * k)
    reference = tmp_path / "reference.csv"
    archive.summary([str(root)], str(reference), workers=0, gps_channel=1)

    held = str(root / capture_name(5))
    started, gate = tmp_path / "started", tmp_path / "gate"

    def hold_one_recording(path, started, gate):
        # In each worker: the task that reaches `path` notes its process and waits for the
        # gate, so the test kills a worker that is in the middle of a task.
        import kirva._archive_task as task

        summarize = task.summarize

        def held_summarize(p, *args):
            if p == path and not os.path.exists(gate):
                with open(started, "w") as f:
                    f.write(str(os.getpid()))
                while not os.path.exists(gate):
                    time.sleep(0.01)
            return summarize(p, *args)

        task.summarize = held_summarize

    with archive.local_cluster(2) as cluster, Client(cluster) as client, ThreadPoolExecutor(
        1
    ) as pool:
        assert listening_addresses(psutil.Process()) == {"127.0.0.1"}
        worker_pids = set(client.run(os.getpid).values())
        client.run(hold_one_recording, held, str(started), str(gate))
        out = tmp_path / "cluster.csv"
        run = pool.submit(
            archive.summary, [str(root)], str(out), client=client, gps_channel=1, group_size=2
        )
        deadline = time.monotonic() + 60
        while not started.exists() and time.monotonic() < deadline:
            time.sleep(0.01)
        time.sleep(0.05)  # the pid is written
        victim = int(started.read_text())
        assert victim in worker_pids
        os.kill(victim, signal.SIGKILL)
        gate.touch()
        stats = run.result(timeout=120)
    assert not psutil.pid_exists(victim)
    assert (stats.recordings, stats.failed) == (8, 0)
    assert out.read_bytes() == reference.read_bytes()


def test_recording_that_kills_every_worker_is_a_row_with_its_error(tmp_path):
    from distributed import Client
    from distributed.diagnostics.plugin import WorkerPlugin

    root = tmp_path / "archive"
    root.mkdir()
    for k in range(6):
        write_station(str(root / f"r{k}.wav"), seconds=2)
    crashing = str(root / "r4.wav")
    reference = tmp_path / "reference.csv"
    archive.summary([str(root)], str(reference), workers=0)

    class CrashOnOneRecording(WorkerPlugin):
        # Set up in every worker, also in those the nanny starts after a crash: reading
        # `crashing` ends the process, as a fault in the library would.
        def __init__(self, path):
            self.path = path

        def setup(self, worker):
            import kirva._archive_task as task

            summarize, path = task.summarize, self.path

            def crash_on_one(p, *args):
                if p == path:
                    os.kill(os.getpid(), signal.SIGKILL)
                return summarize(p, *args)

            task.summarize = crash_on_one

    # Dask gives a task up after its first crash, so the test needs only two.
    with archive.local_cluster(2, scheduler_kwargs={"allowed_failures": 0}) as cluster, Client(
        cluster
    ) as client:
        client.register_worker_plugin(CrashOnOneRecording(crashing))
        out = tmp_path / "cluster.csv"
        stats = archive.summary([str(root)], str(out), client=client, group_size=3)

    expected = read_rows(reference)
    for row in expected:
        if row["path"] == crashing:
            for column in archive.COLUMNS:
                if column not in ("path", "size", "mtime_ns", "gps_channel"):
                    row[column] = ""
            row["error"] = archive.WORKER_DIED
    assert read_rows(out) == expected
    assert (stats.recordings, stats.failed) == (6, 1)


@needs_command
def test_resume_reads_only_new_and_changed_recordings(shared_dir):
    root = os.path.join(shared_dir, "archive")
    os.makedirs(root)
    names = ["a.wav", "b.wav", "c.wav", "gone.wav"]
    for name in names:
        write_station(os.path.join(root, name), seconds=2)
    with open(os.path.join(root, "broken.wav"), "wb") as f:
        f.write(b"not a recording")
    table = os.path.join(shared_dir, "table.csv")
    run_command(["summary", root, "--out", table, "--workers", "0"], shared_dir)

    # Mark the rows in the table: a row that is reused keeps its mark, a row read again
    # loses it.
    rows = read_rows(table)
    for row in rows:
        row["frames"] = "-7"
    with open(table, "w", newline="") as f:
        writer = csv.DictWriter(f, fieldnames=archive.COLUMNS, lineterminator="\n")
        writer.writeheader()
        writer.writerows(rows)

    write_station(os.path.join(root, "b.wav"), seconds=3)  # new size
    st = os.stat(os.path.join(root, "c.wav"))  # same size, new time
    os.utime(os.path.join(root, "c.wav"), ns=(st.st_atime_ns, st.st_mtime_ns + 10**9))
    write_station(os.path.join(root, "d.wav"), seconds=1)  # new
    os.unlink(os.path.join(root, "gone.wav"))  # removed

    result = run_command(
        ["summary", root, "--out", table, "--workers", "0", "--resume"], shared_dir
    )
    # A failed recording is always read again.
    assert "5 recordings (4 read, 1 reused), 1 with errors" in result.stderr
    frames = {os.path.basename(r["path"]): r["frames"] for r in read_rows(table)}
    assert frames == {
        "a.wav": "-7",
        "b.wav": "24000",
        "broken.wav": "",
        "c.wav": "16000",
        "d.wav": "8000",
    }

    # Rows made from other marks are never reused.
    result = run_command(
        ["summary", root, "--out", table, "--workers", "0", "--resume", "--gps-channel", "1"],
        shared_dir,
    )
    assert "(5 read, 0 reused)" in result.stderr


@needs_command
@needs_capture
@pytest.mark.parametrize("workers", ["0", "2"])
def test_interrupt_leaves_previous_table_whole(shared_dir, workers):
    # Many recordings (links to one capture), so the run lasts seconds.
    root = os.path.join(shared_dir, "captures")
    os.makedirs(root)
    first = os.path.join(root, capture_name(0))
    make_capture(first, seconds=20)
    for k in range(1, 600):
        os.link(first, os.path.join(root, capture_name(k)))
    table = os.path.join(shared_dir, "table.csv")
    previous = b"an earlier table\n"
    with open(table, "wb") as f:
        f.write(previous)
    env = dict(os.environ, HOME=shared_dir, DASK_TEMPORARY_DIRECTORY=shared_dir)
    process = subprocess.Popen(
        [
            sys.executable,
            COMMAND,
            "summary",
            root,
            "--out",
            table,
            "--workers",
            workers,
            "--gps-channel",
            "1",
        ],
        cwd=shared_dir,
        env=env,
        stderr=subprocess.PIPE,
        text=True,
    )
    # Rows reach the temporary table in blocks as recordings are done: interrupt once the
    # first block is there, in the middle of the run.
    temporary = os.path.join(shared_dir, ".table.csv.*.tmp")

    def rows_written():
        return any(os.path.getsize(p) > 0 for p in glob.glob(temporary))

    deadline = time.monotonic() + 120
    while not rows_written() and process.poll() is None and time.monotonic() < deadline:
        time.sleep(0.01)
    assert rows_written(), "the run never started writing"
    process.send_signal(signal.SIGINT)
    _, err = process.communicate(timeout=120)
    assert process.returncode == 130, err
    assert "interrupted" in err
    with open(table, "rb") as f:
        assert f.read() == previous
    assert glob.glob(temporary) == []


@needs_command
@pytest.mark.parametrize(
    "args, status, message",
    [
        (["summary", "{missing}", "--out", "{out}"], 2, "No such file or directory"),
        (["summary", "{root}", "--out", "{out}", "--workers", "-1"], 2, "--workers"),
        (
            ["summary", "{root}", "--out", "{out}", "--workers", "0", "--scheduler", "tcp://x:1"],
            2,
            "not allowed with",
        ),
        (["summary", "{root}", "--out", "{out}", "--gps-channel", "0"], 2, "--gps-channel"),
        (
            ["summary", "{root}", "--out", "{out}", "--workers", "0", "--resume", "--jsonl"],
            1,
            "cannot resume",
        ),
        (
            ["summary", "{root}", "--out", "{root}/no/such/folder/t.csv", "--workers", "0"],
            1,
            "No such file or directory",
        ),
    ],
)
def test_command_failures_keep_the_previous_table(tmp_path, args, status, message):
    root = tmp_path / "root"
    root.mkdir()
    write_plain(str(root / "RAD_BEDOUR_20120101_0000_BEABCD_SYS001.wav"))
    out = tmp_path / "t.csv"
    out.write_text("an earlier table\n")
    names = dict(root=root, out=out, missing=tmp_path / "missing")
    result = subprocess.run(
        [sys.executable, COMMAND, *[a.format(**names) for a in args]],
        capture_output=True,
        text=True,
        timeout=120,
    )
    assert result.returncode == status
    assert message in result.stderr
    assert out.read_text() == "an earlier table\n"
    assert [p.name for p in tmp_path.iterdir() if p.name.endswith(".tmp")] == []


@needs_command
@pytest.mark.parametrize("jsonl", [False, True], ids=["csv", "jsonl"])
def test_a_table_with_earlier_column_names_is_still_read(shared_dir, jsonl):
    """A summary written before a column was renamed (fit_missing, today fit_missing_s) is read
    by --resume, days, report and kirva.Archive under today's name, and written with it."""
    root = os.path.join(shared_dir, "archive")
    os.makedirs(root)
    for name in ("a.wav", "b.wav"):
        write_station(os.path.join(root, name), seconds=3)
    suffix = ".jsonl" if jsonl else ".csv"
    table = os.path.join(shared_dir, "table" + suffix)
    form = ["--jsonl"] if jsonl else []
    run_command(["summary", root, "--out", table, "--workers", "0", *form], shared_dir)
    if jsonl:
        with open(table) as f:
            rows = [json.loads(line) for line in f]
    else:
        rows = read_rows(table)
    # An earlier table: the old name, and a value of its own (a recording read again would
    # give 0), so a reused row shows that the old column was read.
    old = [{("fit_missing" if k == "fit_missing_s" else k): v for k, v in r.items()} for r in rows]
    for r in old:
        r["fit_missing"] = 1
    with open(table, "w", newline="") as f:
        if jsonl:
            f.writelines(json.dumps(r) + "\n" for r in old)
        else:
            writer = csv.DictWriter(f, fieldnames=list(old[0]), lineterminator="\n")
            writer.writeheader()
            writer.writerows(old)

    from_table = kirva.Archive(table=table)
    assert from_table.stations() == ["BEUCCL"]
    days = os.path.join(shared_dir, "days.csv")
    run_command(["days", table, "-o", days], shared_dir)
    # Two recordings of 3 s, each with a second without a mark.
    assert [r["marked_s"] for r in read_rows(days)] == ["4"]
    run_command(["report", table, "-o", os.path.join(shared_dir, "site")], shared_dir)

    result = run_command(
        ["summary", root, "--out", table, "--workers", "0", "--resume", *form], shared_dir
    )
    assert "(0 read, 2 reused)" in result.stderr
    if jsonl:
        with open(table) as f:
            rows = [json.loads(line) for line in f]
    else:
        rows = read_rows(table)
    assert all("fit_missing" not in r and str(r["fit_missing_s"]) == "1" for r in rows)
