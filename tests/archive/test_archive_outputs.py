"""kirva-archive's table never replaces a device, a FIFO or a folder, and says so before it
reads a recording; through a link it writes the file the link names."""

import os
import signal
import stat
import subprocess

import numpy as np
import pytest

import kirva
import kirva.archive as archive

COMMAND = os.environ.get("KIRVA_ARCHIVE")


def recordings(folder):
    folder.mkdir()
    kirva.write(
        folder / "a.wav",
        np.zeros((800, 1), np.int16),
        {"sample_rate": 8000, "start": np.datetime64("2012-01-01T00:00:00")},
    )
    return folder


def special_outputs(folder):
    fifo = folder / "fifo"
    os.mkfifo(fifo)
    (folder / "folder").mkdir()
    outputs = [(fifo, stat.S_ISFIFO), (folder / "folder", stat.S_ISDIR)]
    node = folder / "null-device"
    try:
        os.mknod(node, stat.S_IFCHR | 0o666, os.makedev(1, 3))
    except PermissionError:
        return outputs
    os.symlink(node, folder / "link-to-device")
    return outputs + [(node, stat.S_ISCHR), (folder / "link-to-device", stat.S_ISCHR)]


def test_table_refuses_an_output_that_is_not_a_regular_file(tmp_path, monkeypatch):
    root = recordings(tmp_path / "root")
    out = tmp_path / "out"
    out.mkdir()
    outputs = special_outputs(out)
    before = sorted(os.listdir(out))
    read = []
    monkeypatch.setattr(archive, "summarize_group", lambda group, channel: read.append(group) or [])
    for path, still_there in outputs:
        with pytest.raises(FileExistsError, match=f"'{path}' is not a regular file; not replaced"):
            archive.summary([str(root)], str(path), workers=0)
        assert still_there(os.stat(path).st_mode), path
        assert sorted(os.listdir(out)) == before
    assert read == []  # refused before any recording was read


@pytest.mark.skipif(not COMMAND, reason="KIRVA_ARCHIVE (the command) not set")
def test_command_names_the_table_and_exits_1(tmp_path):
    root = recordings(tmp_path / "root")
    fifo = tmp_path / "fifo"
    os.mkfifo(fifo)
    r = subprocess.run(
        [COMMAND, "summary", str(root), "--out", str(fifo), "--workers", "0"],
        capture_output=True,
        text=True,
        timeout=120,
    )
    assert r.returncode == 1
    assert r.stderr == f"kirva-archive: {fifo}: '{fifo}' is not a regular file; not replaced\n"
    assert stat.S_ISFIFO(os.stat(fifo).st_mode)


def test_table_through_a_link_writes_the_file_it_names(tmp_path):
    root = recordings(tmp_path / "root")
    (tmp_path / "real").mkdir()
    (tmp_path / "real" / "table.csv").write_text("old")
    link = tmp_path / "table.csv"
    os.symlink("real/table.csv", link)
    archive.summary([str(root)], str(link), workers=0)
    assert os.readlink(link) == "real/table.csv"
    assert (tmp_path / "real" / "table.csv").read_text().startswith("path,")
    assert sorted(os.listdir(tmp_path / "real")) == ["table.csv"]


# ---- text that is not UTF-8, starts without a date, tables cut off -------------------------


def write_named(folder, name: bytes, start=np.datetime64("2012-01-01T00:00:00")):
    path = os.path.join(os.fsencode(folder), name)
    kirva.write(
        os.fsdecode(path),
        np.zeros((800, 1), np.int16),
        {"sample_rate": 8000, "start": start, "station_code": "BEUCCL"},
    )
    return os.fsdecode(path)


@pytest.mark.parametrize("jsonl", [False, True])
def test_table_is_utf8_and_names_every_file_exactly(tmp_path, jsonl):
    import pandas

    root = tmp_path / "root"
    root.mkdir()
    names = [b"caf\xe9.wav", b"back\\slash \xff\xfe.wav", "ok \u00e9t\u00e9.wav".encode()]
    for name in names:
        write_named(root, name)
    out = tmp_path / ("table.jsonl" if jsonl else "table.csv")
    archive.summary([str(root)], str(out), workers=0, jsonl=jsonl)

    raw = out.read_bytes()
    raw.decode("utf-8")  # strict: no escaped bytes, no lone surrogates
    assert b"\\ud" not in raw
    table = (
        pandas.read_json(out, lines=True, dtype=False)
        if jsonl
        else pandas.read_csv(out, keep_default_na=False, dtype=str)
    )
    assert len(table) == 3
    exact = set()
    for row in table.itertuples():
        if row.path_bytes:
            assert "\ufffd" in row.path
            exact.add(os.fsencode(archive_unescape(row.path_bytes)))
        else:
            assert "\ufffd" not in row.path
            exact.add(os.fsencode(row.path))
    assert exact == {os.path.join(os.fsencode(root), n) for n in names}
    assert all(os.path.exists(p) for p in exact)
    shown = {os.path.basename(p) for p in table["path"]}
    assert shown == {"caf\ufffd.wav", "back\\slash \ufffd\ufffd.wav", "ok \u00e9t\u00e9.wav"}
    escaped = set(table["path_bytes"]) - {""}
    assert escaped == {f"{root}/caf\\xe9.wav", f"{root}/back\\\\slash \\xff\\xfe.wav"}

    # The health site reads the exact paths back too.
    from kirva._report_table import read_summary

    assert {os.fsencode(p) for p in read_summary(str(out))["path"]} == exact

    # --resume finds the rows of those files again: nothing is read twice.
    stats = archive.summary([str(root)], str(out), workers=0, jsonl=jsonl, resume=True)
    assert (stats.reused, stats.processed) == (3, 0)
    assert out.read_bytes() == raw


def archive_unescape(text):
    """The documented escape of path_bytes undone independently of the package: \\xHH is a
    byte, a doubled backslash is one."""
    out = bytearray()
    i = 0
    while i < len(text):
        if text.startswith("\\x", i):
            out.append(int(text[i + 2 : i + 4], 16))
            i += 4
        elif text.startswith("\\\\", i):
            out += b"\\"
            i += 2
        else:
            out += text[i].encode()
            i += 1
    return os.fsdecode(bytes(out))


def test_a_start_without_a_date_is_an_empty_cell(tmp_path):
    root = tmp_path / "root"
    root.mkdir()
    marker = 1234567890123456
    path = write_named(root, b"min.wav", np.datetime64(marker, "us"))
    data = open(path, "rb").read()
    assert data.count(np.int64(marker).tobytes()) == 1
    with open(path, "wb") as f:
        f.write(data.replace(np.int64(marker).tobytes(), np.int64(-(2**63)).tobytes()))
    out = tmp_path / "table.csv"
    archive.summary([str(root)], str(out), workers=0)
    text = out.read_text()
    assert "NaT" not in text
    row = next(iter(archive_rows(out)))
    assert (row["start"], row["error"], row["station_code"]) == ("", "", "BEUCCL")


def archive_rows(path):
    import csv

    with open(path, newline="", encoding="utf-8") as f:
        return list(csv.DictReader(f))


@pytest.mark.parametrize("jsonl", [False, True])
def test_resume_after_a_table_cut_off_mid_row(tmp_path, jsonl, capsys):
    root = tmp_path / "root"
    root.mkdir()
    for name in (b"a.wav", b"b.wav", b"c.wav"):
        write_named(root, name)
    out = tmp_path / ("table.jsonl" if jsonl else "table.csv")
    archive.summary([str(root)], str(out), workers=0, jsonl=jsonl)
    whole = out.read_bytes()
    lines = whole.splitlines(keepends=True)
    # The last row cut in its middle, as a crash or a full disk leaves it.
    out.write_bytes(b"".join(lines[:-1]) + lines[-1][: len(lines[-1]) // 2])
    stats = archive.summary([str(root)], str(out), workers=0, jsonl=jsonl, resume=True)
    assert (stats.reused, stats.processed) == (2, 1)
    assert stats.notes == [f"line {len(lines)} was cut off; its recording is read again"]
    assert out.read_bytes() == whole
    # A row cut off anywhere but at the end is still refused.
    out.write_bytes(b"".join(lines[:1]) + lines[1][:10] + b"\n" + b"".join(lines[2:]))
    with pytest.raises(archive.TableError):
        archive.summary([str(root)], str(out), workers=0, jsonl=jsonl, resume=True)


# ---- details a one-line mistake would change -------------------------------------------------


def test_duration_and_the_tables_mode(tmp_path):
    root = tmp_path / "root"
    root.mkdir()
    kirva.write(
        root / "a.wav",
        np.zeros((12000, 1), np.int16),
        {"sample_rate": 8000, "start": np.datetime64("2012-01-01T00:00:00")},
    )
    for mask in (0o022, 0o027):
        old = os.umask(mask)
        try:
            out = tmp_path / f"table-{mask:o}.csv"
            archive.summary([str(root)], str(out), workers=0)
        finally:
            os.umask(old)
        assert stat.S_IMODE(os.stat(out).st_mode) == 0o666 & ~mask
    row = archive_rows(out)[0]
    assert float(row["duration_s"]) == pytest.approx(1.5, abs=1e-6)
    assert int(row["frames"]) == 12000


def test_scan_does_not_follow_links_to_folders(tmp_path):
    root = tmp_path / "root"
    (root / "day1").mkdir(parents=True)
    write_named(root / "day1", b"a.wav")
    os.symlink("day1", root / "same-day")  # a second way to the same files
    os.symlink("..", root / "day1" / "up")  # a loop
    os.symlink("day1/a.wav", root / "link.wav")  # a link named *.wav is a recording
    out = tmp_path / "table.csv"
    stats = archive.summary([str(root)], str(out), workers=0)
    paths = sorted(os.path.relpath(r["path"], root) for r in archive_rows(out))
    assert paths == ["day1/a.wav", "link.wav"]
    assert stats.recordings == 2


@pytest.mark.skipif(not COMMAND, reason="KIRVA_ARCHIVE (the command) not set")
def test_sigterm_while_the_cluster_starts_stops_quietly_and_cleans_up(tmp_path):
    import sys
    import time

    root = recordings(tmp_path / "root")
    table = tmp_path / "table.csv"
    table.write_bytes(b"an earlier table\n")
    for delay in (0.1,):
        scratch = tmp_path / f"scratch-{delay}"
        scratch.mkdir()
        env = dict(os.environ, DASK_TEMPORARY_DIRECTORY=str(scratch))
        process = subprocess.Popen(
            [sys.executable, COMMAND, "summary", str(root), "--out", str(table), "--workers", "2"],
            cwd=tmp_path,
            env=env,
            stderr=subprocess.PIPE,
            text=True,
        )
        # The first worker folder shows that the cluster is starting.
        deadline = time.monotonic() + 60
        while (
            not any(scratch.rglob("*")) and process.poll() is None and time.monotonic() < deadline
        ):
            time.sleep(0.005)
        time.sleep(delay)
        process.send_signal(signal.SIGTERM)
        _, err = process.communicate(timeout=120)
        assert process.returncode in (0, 130), err
        assert "Traceback" not in err, err
        assert table.read_bytes() == b"an earlier table\n" or process.returncode == 0
        # Dask keeps its lock files; a worker's own folder is removed as after a whole run.
        left = [p.name for p in scratch.rglob("*") if p.name.startswith("worker-")]
        assert left == [], left


def test_resume_from_a_table_of_fewer_columns_reads_its_recordings_again(tmp_path):
    import csv

    root = tmp_path / "root"
    root.mkdir()
    for name in (b"a.wav", b"b.wav"):
        write_named(root, name)
    out = tmp_path / "table.csv"
    archive.summary([str(root)], str(out), workers=0)
    fresh = out.read_bytes()
    # The same table as an earlier version wrote it, without the station's columns.
    old = [c for c in archive.COLUMNS if c not in ("observer_code", "description", "frames_lost")]
    rows = archive_rows(out)
    with open(out, "w", newline="", encoding="utf-8") as f:
        writer = csv.DictWriter(f, fieldnames=old, extrasaction="ignore", lineterminator="\n")
        writer.writeheader()
        writer.writerows(rows)
    stats = archive.summary([str(root)], str(out), workers=0, resume=True)
    assert (stats.reused, stats.processed) == (0, 2)
    assert out.read_bytes() == fresh
    # Columns in an order no version wrote are refused, as before.
    with open(out, "w", newline="", encoding="utf-8") as f:
        writer = csv.DictWriter(f, fieldnames=old[::-1], extrasaction="ignore")
        writer.writeheader()
    with pytest.raises(archive.TableError, match="its columns are not those of this table"):
        archive.summary([str(root)], str(out), workers=0, resume=True)


def test_frames_the_recorder_lost_reach_the_table(tmp_path):
    # A recorder lists each loss beside its recordings with the file the loss follows.
    root = recordings(tmp_path / "day")
    kirva.write(
        root / "b.wav",
        np.zeros((800, 1), np.int16),
        {"sample_rate": 8000, "start": np.datetime64("2012-01-01T00:01:00")},
    )
    (root / "lost-frames.csv").write_text(
        "start,frames,seconds,cause,after_recording\n"
        "2012-01-01T00:00:00.100000Z,4096,0.512000,buffer full,a.wav\n"
        "2012-01-01T00:00:00.600000Z,800,0.100000,overrun,a.wav\n"
    )
    other = recordings(tmp_path / "elsewhere")
    out = tmp_path / "t.csv"
    archive.summary([str(root), str(other)], str(out), workers=0)
    import pandas as pd

    table = pd.read_csv(out, keep_default_na=False, dtype=str)
    by_path = {p: v for p, v in zip(table["path"], table["frames_lost"])}
    assert by_path[str(root / "a.wav")] == "4896"
    assert by_path[str(root / "b.wav")] == "0"
    # A folder without the list says nothing: an empty cell, not 0.
    assert by_path[str(other / "a.wav")] == ""
