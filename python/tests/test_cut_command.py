"""`kirva cut` end to end: the built program cuts a window out of a hand-cut archive; the output
is read with python-soundfile and kirva, its samples checked against the true times they carry,
and `kirva timing` run on it."""

import json
import os
import subprocess

import numpy as np
import pytest
import soundfile

import kirva
from utc_fixtures import RATE, check_samples, us, write_recording

PROGRAM = os.environ.get("KIRVA_PROGRAM")
pytestmark = pytest.mark.skipif(not PROGRAM, reason="the toolbox was not built")
PPM = 12.0


@pytest.fixture(scope="module")
def folder(tmp_path_factory):
    """One card 12 ppm fast: p and q meet, r follows a 10 s gap, s (no marks) overlaps r."""
    root = tmp_path_factory.mktemp("cut")
    (root / "day").mkdir()
    write_recording(root / "day" / "p.wav", 1, "2013-03-23T12:00:00", 60, PPM)
    write_recording(root / "day" / "q.wav", 2, "2013-03-23T12:01:00.000004", 60, PPM)
    write_recording(root / "day" / "r.wav", 3, "2013-03-23T12:02:10", 30, PPM)
    write_recording(root / "s.wav", 4, "2013-03-23T12:02:30", 20, 0.0, marks=False)
    write_recording(root / "other.wav", 5, "2013-03-23T12:00:00", 30, station="CZXYZ")
    return root


def cut(folder, out, t0, t1, *extra):
    return subprocess.run(
        [
            PROGRAM,
            "cut",
            str(folder),
            "--station",
            "BEABCD",
            "--from",
            t0,
            "--to",
            t1,
            "-o",
            str(out),
            *extra,
        ],
        capture_output=True,
        text=True,
        timeout=120,
    )


class OutputWindow:
    """The cut file's samples with the times its own record and marks give them."""

    def __init__(self, path):
        with kirva.open(path) as rec:
            data = rec.read()
            self.source = rec.time_source
            self.times = rec.time_of(np.arange(len(data)))
        zero = (data == 0).all(axis=1)
        self.data = np.ma.MaskedArray(data, mask=np.repeat(zero[:, None], 2, axis=1))


def test_a_window_across_files_and_a_gap(folder, tmp_path):
    out = tmp_path / "window.wav"
    t0, t1 = "2013-03-23T12:00:30Z", "2013-03-23T12:02:20.5Z"
    run = cut(folder, out, t0, t1, "--json")
    assert run.returncode == 0, run.stderr
    report = json.loads(run.stdout)
    assert "gap from 2013-03-23T12:02:00" in run.stderr and "zero-filled" in run.stderr
    (gap,) = report["gaps"]
    assert gap["kind"] == "gap" and gap["seconds"] == pytest.approx(10.0, abs=2e-4)
    assert abs(gap["frames"] - 10 * RATE * (1 + PPM * 1e-6)) <= 1
    assert [s["path"] and os.path.basename(s["path"]) for s in report["segments"]] == [
        "p.wav",
        "q.wav",
        None,
        "r.wav",
    ]
    assert report["time_source"] == "marks"

    # Read as any WAV reader does, and against the archive's own reading of the window.
    frames, rate = soundfile.read(out, dtype="int16")
    assert rate == RATE and frames.shape == (report["frames"], 2)
    window = kirva.Archive(folder).read("BEABCD", t0, t1, channel=None, fill_value=0)
    np.testing.assert_array_equal(frames, window.data)

    # Placed by its own marks, every sample of the cut lies where its true time says.
    placed = OutputWindow(out)
    assert placed.source == "marks"
    assert abs(int(placed.times[0].astype(np.int64)) - us(t0)) <= 1e6 / RATE
    assert check_samples(placed) == report["frames"] - gap["frames"]

    timing = subprocess.run(
        [PROGRAM, "timing", str(out), "--json"], capture_output=True, text=True, timeout=120
    )
    assert timing.returncode == 0, timing.stderr
    (fit,) = json.loads(timing.stdout)
    # p's marks from 12:00:30, q's from 12:01:01 (it starts 4 us after 12:01:00), r's to 12:02:20.
    assert report["n_pps"] == fit["fit_used"] == 30 + 59 + 11
    assert fit["fit_outliers"] == 0 and abs(fit["fit_ppm"] - PPM) < 2
    assert fit["fit_start"] == report["start"]


def test_an_overlap_keeps_the_copy_with_marks(folder, tmp_path):
    out = tmp_path / "overlap.wav"
    run = cut(folder, out, "2013-03-23T12:02:20Z", "2013-03-23T12:02:50Z", "--json")
    assert run.returncode == 0, run.stderr
    (overlap,) = json.loads(run.stdout)["gaps"]
    assert overlap["kind"] == "overlap" and overlap["before"].endswith("r.wav")
    assert "r.wav kept" in run.stderr
    frames, _ = soundfile.read(out, dtype="int16")
    switch = int(np.argmax(frames[:, 1] == 4))
    assert (frames[:switch, 1] == 3).all() and (frames[switch:, 1] == 4).all()
    assert abs(switch - 20 * RATE * (1 + PPM * 1e-6)) <= 1


def test_a_cut_inside_the_folder_is_not_its_own_source(folder, tmp_path):
    inside = folder / "cut.wav"
    window = ("2013-03-23T12:00:10Z", "2013-03-23T12:00:20Z")
    try:
        first = cut(folder, inside, *window, "--json")
        assert first.returncode == 0, first.stderr
        # Replaced, it does not overlap the recordings it was cut from.
        again = cut(folder, inside, *window, "--json", "--force")
        assert again.returncode == 0, again.stderr
        assert json.loads(again.stdout)["gaps"] == []
        assert [s["path"] for s in json.loads(again.stdout)["segments"]] == [
            str(folder / "day" / "p.wav")
        ]
    finally:
        inside.unlink(missing_ok=True)


def test_refusals(folder, tmp_path):
    out = tmp_path / "refused.wav"
    cases = [
        # arguments, exit status, text on standard error
        (("2013-03-23T12:01:50Z", "2013-03-23T12:02:20Z", "--no-gaps"), 1, "--no-gaps"),
        (
            ("2013-03-23T11:00:00Z", "2013-03-23T11:10:00Z"),
            1,
            "no data from 2013-03-23T11:00:00.000000Z to 2013-03-23T11:10:00.000000Z; its data "
            "after starts at 2013-03-23T12:00:00",
        ),
        (
            ("2013-03-23T12:05:00Z", "2013-03-23T12:06:00Z"),
            1,
            "its data before ends at 2013-03-23T12:02:50",
        ),
        (("2013-03-23 12:00:00", "2013-03-23T12:01:00Z"), 2, "ISO 8601"),
        (("2013-03-23T12:01:00Z", "2013-03-23T12:00:00Z"), 2, "--to must lie after --from"),
    ]
    for args, status, text in cases:
        run = cut(folder, out, *args)
        assert run.returncode == status, (args, run.stderr)
        assert text in run.stderr, run.stderr
        assert not out.exists()
    run = subprocess.run(
        [
            PROGRAM,
            "cut",
            str(folder),
            "--station",
            "NONE",
            "--from",
            "2013-03-23T12:00:00Z",
            "--to",
            "2013-03-23T12:01:00Z",
            "-o",
            str(out),
        ],
        capture_output=True,
        text=True,
        timeout=120,
    )
    assert run.returncode == 1 and "no recordings of station NONE" in run.stderr
