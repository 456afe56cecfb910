"""kirva.Archive: a station's samples by UTC time across its recordings, on a hand-cut archive
whose samples carry their own true times (utc_fixtures)."""

import os

import numpy as np
import pytest

import kirva
from kirva._archive_table import TableWriter
from kirva._archive_task import summarize
from utc_fixtures import RATE, build_archive, check_samples, us

PERIOD_US = 1e6 / RATE


@pytest.fixture(scope="module")
def tree(tmp_path_factory):
    folder = tmp_path_factory.mktemp("archive")
    paths = build_archive(folder)
    return folder, paths


@pytest.fixture(scope="module")
def archive(tree):
    return kirva.Archive(tree[0])


@pytest.fixture(scope="module")
def table(tree, tmp_path_factory):
    """The tree's summary table, written by kirva-archive's own row and table code."""
    folder, paths = tree
    out = tmp_path_factory.mktemp("table") / "summary.csv"
    with TableWriter(str(out), jsonl=False) as writer:
        for path in sorted(str(p) for p in paths.values()):
            writer.write(summarize(path, None, None))
        writer.commit()
    return out


def test_recordings_are_placed_by_their_marks(archive, tree):
    _, paths = tree
    assert archive.stations() == ["BEABCD", "CZXYZ"]
    table = archive.recordings("BEABCD")
    assert list(table["path"]) == [str(paths[n]) for n in "abcdef"]
    assert list(table["time_source"]) == ["marks"] * 4 + ["record", "marks"]
    # Stated starts are 0.3 s off; the marks put each file within a sample of its truth.
    from utc_fixtures import ARCHIVE

    for (_, row), name in zip(table.iterrows(), "abcdef"):
        start, seconds, ppm, _ = ARCHIVE[name]
        assert abs(int(row["start"].value // 1000) - us(start)) <= PERIOD_US
        true_rate = RATE * (1 + ppm * 1e-6)
        assert row["sample_rate"] == pytest.approx(true_rate, abs=0.01)
        end = us(start) + round(seconds * true_rate) * 1e6 / true_rate
        assert abs(int(row["end"].value // 1000) - end) <= PERIOD_US
    window = archive.recordings("BEABCD", "2013-03-23T23:57:30Z", "2013-03-23T23:58:30Z")
    assert list(window["path"]) == [str(paths["b"]), str(paths["c"])]
    assert archive.unplaced == []


# name: (start, end, recordings read, gap frames, overlaps)
WINDOWS = {
    "inside one file": ("2013-03-23T23:56:10", "2013-03-23T23:56:20", "a", 0, 0),
    "across two files": ("2013-03-23T23:56:50", "2013-03-23T23:57:10", "ab", 0, 0),
    "across three files": ("2013-03-23T23:56:30", "2013-03-23T23:58:30", "abc", 0, 0),
    "the fast card whole": ("2013-03-23T23:58:00", "2013-03-23T23:59:00", "c", 0, 0),
    "across a gap": ("2013-03-23T23:58:50", "2013-03-23T23:59:20", "cd", 84040, 0),
    "across midnight": ("2013-03-23T23:59:50", "2013-03-24T00:00:03.25", "d", 0, 0),
    "across an overlap": ("2013-03-24T00:00:00", "2013-03-24T00:00:20", "de", 0, 1),
    "partly before the first": ("2013-03-23T23:55:55", "2013-03-23T23:56:05", "a", 40000, 0),
    "before the first": ("2013-03-23T23:50:00", "2013-03-23T23:50:10", "", 80000, 0),
    "after the last": ("2013-03-24T00:03:00", "2013-03-24T00:03:10", "", 80000, 0),
    "partly after the last": ("2013-03-24T00:01:50", "2013-03-24T00:02:00", "f", 40000, 0),
}


@pytest.mark.parametrize("name", list(WINDOWS))
def test_windows(archive, tree, name):
    _, paths = tree
    t0, t1, expected, gap_frames, overlaps = WINDOWS[name]
    w = archive.read("BEABCD", t0 + "Z", t1 + "Z")
    assert isinstance(w.data, np.ma.MaskedArray) and w.data.dtype == np.int16
    times = w.times.astype(np.int64)
    assert len(times) == len(w.data)
    # The window spans start to end, one sample to the period (a clock 480 ppm fast gives
    # 0.05 % more samples, and a gap's fill continues the clock before it).
    assert us(t0) <= times[0] < us(t0) + PERIOD_US + 1
    assert us(t1) - 1.01 * PERIOD_US - 1 <= times[-1] < us(t1)
    assert abs(len(w.data) - (us(t1) - us(t0)) / PERIOD_US) <= 2 + 0.0005 * len(w.data)
    assert (np.diff(times) > 0).all()
    # Every sample read lands where its UTC says, within one sample.
    read = check_samples(w)
    masked = int(np.ma.getmaskarray(w.data).sum())
    assert abs(masked - gap_frames) <= 1
    assert read + masked == len(w.data)
    used = [s["path"] for s in w.segments if s["path"] is not None]
    assert used == [str(paths[n]) for n in expected]
    if gap_frames == 0 and overlaps == 0:
        # Recordings that meet (to within a fraction of a frame) lose and repeat no frame.
        frames = dict(zip(*archive.recordings("BEABCD")[["path", "frames"]].values.T))
        parts = [s for s in w.segments if s["path"] is not None]
        for before, after in zip(parts, parts[1:]):
            assert before["first_frame"] + before["frames"] == frames[before["path"]]
            assert after["first_frame"] == 0
    kinds = list(w.gaps["kind"])
    assert kinds.count("overlap") == overlaps
    assert w.gaps[w.gaps["kind"] == "gap"]["frames"].sum() == masked


def test_a_gap_is_reported_as_it_is(archive, tree):
    _, paths = tree
    g = archive.gaps("BEABCD", "2013-03-23T23:58:50Z", "2013-03-23T23:59:20Z")
    assert len(g) == 1
    row = g.iloc[0]
    assert (
        row["kind"] == "gap"
        and row["before"] == str(paths["c"])
        and row["after"] == str(paths["d"])
    )
    assert row["seconds"] == pytest.approx(10.5, abs=2 * PERIOD_US / 1e6)
    assert abs(row["frames"] - 10.5 * RATE * (1 + 480e-6)) <= 1
    assert abs(int(row["end"].value // 1000) - us("2013-03-23T23:59:10.5")) <= PERIOD_US


def test_in_an_overlap_the_copy_with_marks_wins(archive, tree):
    _, paths = tree
    g = archive.gaps("BEABCD", "2013-03-24T00:00:00Z", "2013-03-24T00:00:20Z")
    (row,) = [r for _, r in g.iterrows() if r["kind"] == "overlap"]
    assert row["before"] == str(paths["d"]) and row["after"] == str(paths["e"])
    assert row["seconds"] == pytest.approx(5.0, abs=2 * PERIOD_US / 1e6)
    # Channel 2 says which recording a sample came from: d (4) up to its end, then e (5).
    w = archive.read("BEABCD", "2013-03-24T00:00:00Z", "2013-03-24T00:00:20Z", channel=None)
    assert w.data.shape[1] == 2
    source = np.ma.getdata(w.data)[:, 1]
    switch = int(np.argmax(source == 5))
    assert (source[:switch] == 4).all() and (source[switch:] == 5).all()
    d_end = us("2013-03-23T23:59:10.5") + 60e6
    assert abs(int(w.times[switch].astype(np.int64)) - d_end) <= PERIOD_US
    check_samples(w)


def test_fill_values_and_sample_types(archive):
    span = ("BEABCD", "2013-03-23T23:58:55Z", "2013-03-23T23:59:15Z")
    masked = archive.read(*span)
    filled = archive.read(*span, fill_value=-7)
    assert not isinstance(filled.data, np.ma.MaskedArray)
    gap = np.ma.getmaskarray(masked.data)
    assert gap.any() and (filled.data[gap] == -7).all()
    assert (filled.data[~gap] == masked.data[~gap]).all()
    for dtype in ("float32", "float64"):
        f = archive.read(*span, dtype=dtype, fill_value=np.nan)
        assert f.data.dtype == np.dtype(dtype)
        assert np.isnan(f.data[gap]).all()
        assert np.allclose(f.data[~gap], masked.data[~gap] / 32768.0)
    data, times = archive.read(*span, channel=2)
    assert set(np.unique(data.compressed())) == {3, 4}
    assert times.dtype == np.dtype("datetime64[us]")


def test_a_table_places_recordings_as_the_files_do(archive, table):
    from_table = kirva.Archive(table=table)
    assert from_table.stations() == archive.stations()
    a, b = archive.recordings("BEABCD"), from_table.recordings("BEABCD")
    assert a.equals(b)
    span = ("BEABCD", "2013-03-23T23:56:30Z", "2013-03-24T00:00:20Z")
    wa, wb = archive.read(*span), from_table.read(*span)
    assert (wa.times == wb.times).all() and (wa.data == wb.data).all()


def test_mistakes_are_refused_clearly(archive, tree):
    span = ("2013-03-23T23:56:10Z", "2013-03-23T23:56:20Z")
    cases = [
        (("XXXX", *span), {}, ValueError, "no recordings of station 'XXXX'.*BEABCD, CZXYZ"),
        (("BEABCD", span[1], span[0]), {}, ValueError, "end must lie after start"),
        (("BEABCD", *span), {"channel": 3}, ValueError, "channel 3 does not exist"),
        (("BEABCD", *span), {"dtype": "int32"}, ValueError, "dtype must be"),
        (("BEABCD", *span), {"fill_value": 1.5}, ValueError, "cannot be stored as int16"),
        (("BEABCD", "noon", span[1]), {}, ValueError, "ISO 8601"),
    ]
    for args, kwargs, error, text in cases:
        with pytest.raises(error, match=text):
            archive.read(*args, **kwargs)
    with pytest.raises(TypeError, match="either a folder"):
        kirva.Archive()
    with pytest.raises(FileNotFoundError):
        kirva.Archive(tree[0] / "missing")


def test_what_cannot_be_placed_is_listed(tmp_path):
    import soundfile

    from utc_fixtures import write_recording

    write_recording(tmp_path / "good.wav", 1, "2013-03-23T12:00:00", 5)
    soundfile.write(tmp_path / "capture.wav", np.zeros((100, 1), np.int16), 8000, subtype="PCM_16")
    (tmp_path / "broken.wav").write_bytes(b"RIFF\x04\x00\x00\x00WAVE")
    folder = kirva.Archive(tmp_path)
    assert folder.stations() == ["BEABCD"]
    reasons = {os.path.basename(p): why for p, why in folder.unplaced}
    assert set(reasons) == {"capture.wav", "broken.wav"}
    assert "start" in reasons["capture.wav"] and reasons["broken.wav"]
    # The same from a JSON Lines table: failed rows are listed with their error.
    table = tmp_path / "summary.jsonl"
    with TableWriter(str(table), jsonl=True) as writer:
        for name in ("good.wav", "capture.wav", "broken.wav"):
            writer.write(summarize(str(tmp_path / name), None, None))
        writer.commit()
    from_table = kirva.Archive(table=table)
    assert from_table.recordings("BEABCD").equals(folder.recordings("BEABCD"))
    assert {os.path.basename(p) for p, _ in from_table.unplaced} == set(reasons)


def test_a_whole_table_is_placed_as_row_by_row(table, tmp_path):
    """place_table (the days table and the health site, a year of rows at once) and place_row
    (the windows) are one rule: the same first frame and end for every row both place."""
    import csv

    from kirva._archive_table import COLUMNS
    from kirva._placement import NAT, place_row, place_table
    from kirva._report_table import read_summary

    with open(table, newline="", encoding="utf-8") as f:
        rows = list(csv.DictReader(f))
    fitted = next(r for r in rows if r["fit_start"])
    stated = next(r for r in rows if not r["fit_start"] and r["start"])
    cases = [
        # label, rows, whether both forms place them
        ("rows of real recordings", rows, True),
        ("a fit without a rate: the stated clock", [dict(fitted, fit_rate="")], True),
        ("a zero fitted rate is no clock", [dict(fitted, fit_rate="0")], True),
        ("no start of any kind", [dict(stated, start="")], False),
        ("frames cut by an odd rate", [dict(fitted, frames="48001", fit_rate="47999.37")], True),
    ]
    for label, case_rows, placed in cases:
        # The table form reads the file as the days table and the site do.
        path = tmp_path / "case.csv"
        with open(path, "w", newline="", encoding="utf-8") as f:
            writer = csv.DictWriter(f, COLUMNS, lineterminator="\n")
            writer.writeheader()
            writer.writerows(case_rows)
        first, end = place_table(read_summary(str(path)))
        for k, r in enumerate(case_rows):
            p = place_row(r)
            if not placed:
                assert p is None and first[k] == NAT and end[k] == NAT, label
                continue
            assert p is not None, label
            assert first[k] == p.start_us * 1000, (label, r["path"])
            # The table form keeps nanoseconds; the row form rounds its end to the microsecond.
            assert abs(end[k] - p.end_us * 1000) <= 500, (label, r["path"])
            by_fit = bool(r["fit_start"]) and float(r["fit_rate"] or "nan") > 0
            assert (p.time_source == "marks") == by_fit, label


def test_a_table_places_what_cannot_be_read_by_its_stated_length():
    """Rows the windows cannot read are still placed for the days and the site: a failed
    recording by the start its name gave, a row without frames by its stated duration."""
    import pandas as pd

    from kirva._placement import NAT, NS, place_table

    nan = float("nan")
    frame = pd.DataFrame(
        dict(
            start=[
                "2013-03-23T12:00:00.000000Z",
                "2013-03-23T13:00:00.000000Z",
                "2013-03-23T14:00:00.000000Z",
            ],
            sample_rate=[8000.0, nan, 8000.0],
            frames=[nan, nan, 8000.0],
            duration_s=[60.5, nan, 1.0],
            fit_start=["", "", "2013-03-23T14:00:00.250000Z"],
            fit_rate=[nan, nan, 8000.8],
            error=["", "Invalid file", ""],
        )
    )
    first, end = place_table(frame)
    t0 = int(np.datetime64("2013-03-23T12:00:00", "ns").astype(np.int64))
    assert first[0] == t0 and end[0] == t0 + int(60.5 * NS)
    assert first[1] == t0 + 3600 * NS and end[1] == NAT
    assert first[2] == t0 + 7200 * NS + NS // 4
    assert end[2] == first[2] + round(8000 / 8000.8 * NS)
