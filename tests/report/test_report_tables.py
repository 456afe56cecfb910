"""kirva-archive days and report on synthetic summary tables: the seconds of each day against
a reference counted second by second, and tables that are odd or damaged."""

import csv
import json
import os
import subprocess
import sys

import numpy as np
import pytest

COMMAND = os.environ.get("KIRVA_ARCHIVE")

pytestmark = pytest.mark.skipif(not COMMAND, reason="KIRVA_ARCHIVE not set")


def run(args, cwd, status=0, shell=False):
    env = dict(os.environ, HOME=str(cwd))
    command = [sys.executable, COMMAND, *args]
    if shell:  # bash, for a process substitution
        command = ["bash", "-c", " ".join(command)]
    result = subprocess.run(command, cwd=cwd, env=env, capture_output=True, text=True, timeout=120)
    assert result.returncode == status, result.stderr
    return result


def columns():
    import kirva.archive as archive

    return archive.COLUMNS


def row(station, start_s, seconds, **extra):
    """A summary row of a readable recording whose fit places it at start_s (s since 1970)."""
    start = np.datetime_as_string(np.datetime64(int(start_s * 1e6), "us"), unit="us") + "Z"
    r = dict.fromkeys(columns(), "")
    r.update(
        path=f"/a/{station}/{start_s}-{seconds}.wav",
        kind="station",
        sample_rate="8000.0",
        frames=str(int(round(seconds * 8000))),
        # The stated start is an hour off: the fitted one places the recording.
        start=np.datetime_as_string(np.datetime64(int(start_s * 1e6) + 3600 * 10**6, "us")) + "Z",
        fit_start=start,
        duration_s=str(float(seconds)),
        station_code=station,
        beacon_code="BEDOUR",
        fit_rate="8000.0",
        fit_ppm="1.0",
        fit_residual_rms_us="2.0",
        fit_missing_s="0",
    )
    r.update(extra)
    return r


def write_table(path, rows):
    with open(path, "w", newline="", encoding="utf-8") as f:
        writer = csv.writer(f, lineterminator="\n")
        writer.writerow(columns())
        writer.writerows([[r[c] for c in columns()] for r in rows])


def reference(spans, day0, n_days):
    """Covered seconds, gaps and overlaps per day, counted on a boolean array of seconds."""
    seconds = n_days * 86400
    count = np.zeros(seconds, np.int64)
    for a, b in spans:
        count[a - day0 * 86400 : b - day0 * 86400] += 1
    out = []
    for d in range(n_days):
        c = count[d * 86400 : (d + 1) * 86400]

        def runs(mask):
            edges = np.diff(np.r_[0, mask.astype(np.int8), 0])
            return np.flatnonzero(edges == -1) - np.flatnonzero(edges == 1)

        gaps, overlaps = runs(c == 0), runs(c > 1)
        out.append(
            (
                int((c > 0).sum()),
                len(gaps),
                int(gaps.max()) if len(gaps) else 0,
                len(overlaps),
                int(overlaps.max()) if len(overlaps) else 0,
            )
        )
    return out


def test_days_seconds_against_a_count_second_by_second(tmp_path):
    import pandas as pd

    rng = np.random.default_rng(3)
    day0 = int(np.datetime64("2020-02-28", "D").astype(np.int64))
    n_days = 3
    spans, rows = [], []
    for k in range(60):
        # Whole seconds, so the reference's one-second cells are exact; some cross midnight,
        # some repeat a stretch (a second recorder), a few are a single second.
        a = day0 * 86400 + int(rng.integers(0, n_days * 86400 - 7200))
        b = a + int(rng.choice([1, 300, 3600, 7200]))
        spans.append((a, b))
        rows.append(row("BESYNT", a, b - a))
    spans.append(spans[5])  # an exact duplicate file
    rows.append(dict(row("BESYNT", *spans[5]), path="/a/BESYNT/dup.wav"))
    rows[-1]["duration_s"] = str(float(spans[5][1] - spans[5][0]))
    rows[-1]["frames"] = str((spans[5][1] - spans[5][0]) * 8000)
    # The days run from the first recording's day to the last one's.
    first_day = min(a for a, _ in spans) // 86400
    last_day = max(a for a, _ in spans) // 86400
    table = tmp_path / "t.csv"
    write_table(table, rows)
    run(["days", str(table), "-o", str(tmp_path / "days.csv")], tmp_path)
    days = pd.read_csv(tmp_path / "days.csv")
    expected = reference(spans, first_day, last_day - first_day + 1)
    assert list(days["day"]) == [str(np.datetime64(d, "D")) for d in range(first_day, last_day + 1)]
    got = list(
        zip(
            days["covered_s"].round(3),
            days["num_gaps"],
            days["max_gap_s"].round(3),
            days["num_overlaps"],
            days["max_overlap_s"].round(3),
        )
    )
    assert got == expected
    assert (days["percent_availability"] == (days["covered_s"] / 864).round(3)).all()
    assert days["recordings"].sum() == len(rows)


def test_misdated_recordings_are_anomalies_not_decades_of_days(tmp_path):
    rows = []
    for d in range(10):
        for h in range(24):
            rows.append(row("BEUCCL", (18000 + d) * 86400 + h * 3600, 3600))
    lost = dict(row("BEUCCL", 0, 3600), path="/a/BEUCCL/RAD_BEDOUR_19700101_0000_BEUCCL_SYS001.wav")
    rows.append(lost)
    table = tmp_path / "t.csv"
    write_table(table, rows)
    site = tmp_path / "site"
    run(["report", str(table), "-o", str(site)], tmp_path)
    summary = json.loads((site / "summary.json").read_text())
    first, last = str(np.datetime64(18000, "D")), str(np.datetime64(18009, "D"))
    assert summary["period"] == {"from": first, "to": last}
    assert [a["path"] for a in summary["anomalies"]] == [lost["path"]]
    index = (site / "index.html").read_text()
    assert "the days that hold the bulk of the recordings" in index
    assert lost["path"] in index
    assert sum(f.stat().st_size for f in site.iterdir()) < 2_000_000
    # Asked for, the period shows it.
    run(
        ["report", str(table), "-o", str(site), "--from", "1970-01-01", "--to", "1970-01-02"],
        tmp_path,
    )
    summary = json.loads((site / "summary.json").read_text())
    assert summary["anomalies"] == []
    assert summary["stations"]["BEUCCL"]["days"]["1970-01-01"]["state"] == "partial"
    # The days table keeps the lone day as a row of its own, not decades of empty days.
    run(["days", str(table), "-o", str(tmp_path / "days.csv")], tmp_path)
    lines = (tmp_path / "days.csv").read_text().splitlines()
    assert len(lines) == 1 + 1 + 10 and lines[1].startswith("BEUCCL,1970-01-01,1,")


def test_damaged_tables_are_refused_and_a_pipe_is_read(tmp_path):
    good = [row("BEUCCL", 18000 * 86400 + h * 3600, 3600) for h in range(24)]
    write_table(tmp_path / "good.csv", good)
    for value, command in (("1e308", "report"), ("-1e308", "days")):
        write_table(tmp_path / "huge.csv", good[:3] + [dict(good[3], fit_ppm=value)])
        out = str(tmp_path / ("site" if command == "report" else "d.csv"))
        r = run([command, str(tmp_path / "huge.csv"), "-o", out], tmp_path, status=1)
        shown = value.replace("1e308", "1e+308")
        assert f"huge.csv: line 5: fit_ppm {shown} is beyond any measurement" in r.stderr
        assert "Traceback" not in r.stderr and not os.path.exists(out)
    text = (tmp_path / "good.csv").read_text().splitlines()
    text[7] = ",".join(text[7].split(",")[:9])  # a row cut short
    (tmp_path / "ragged.csv").write_text("\n".join(text) + "\n")
    r = run(["report", str(tmp_path / "ragged.csv"), "-o", str(tmp_path / "site")], tmp_path, 1)
    assert "ragged.csv: line 8 has fewer fields than the header's" in r.stderr
    assert not (tmp_path / "site").exists()
    # A table read from a pipe (process substitution) gives the site of the file; a path
    # with a comma and a blank last line are no damage.
    good[0]["path"] = "/a/BEUCCL/a, b.wav"
    write_table(tmp_path / "good.csv", good)
    with open(tmp_path / "good.csv", "a") as f:
        f.write("\n")
    run(["report", str(tmp_path / "good.csv"), "-o", str(tmp_path / "from-file")], tmp_path)
    run(
        ["report", f"<(cat {tmp_path / 'good.csv'})", "-o", str(tmp_path / "from-pipe")],
        tmp_path,
        shell=True,
    )
    for name in ("index.html", "station-BEUCCL.html"):
        assert (tmp_path / "from-pipe" / name).read_bytes() == (
            tmp_path / "from-file" / name
        ).read_bytes()


def test_regenerating_a_site_keeps_what_the_operator_put_into_it(tmp_path):
    write_table(
        tmp_path / "a.csv", [row("BEUCCL", 18000 * 86400 + h * 3600, 3600) for h in range(24)]
    )
    site = tmp_path / "site"
    run(["report", str(tmp_path / "a.csv"), "-o", str(site)], tmp_path)
    (site / "logo.png").write_bytes(b"\x89PNG logo")
    (site / "notes").mkdir()
    (site / "notes" / "2020.txt").write_text("antenna replaced")
    run(["report", str(tmp_path / "a.csv"), "-o", str(site)], tmp_path)
    assert (site / "logo.png").read_bytes() == b"\x89PNG logo"
    assert (site / "notes" / "2020.txt").read_text() == "antenna replaced"
    assert json.loads((site / "summary.json").read_text())["generator"] == "kirva-archive report"
    # A file of theirs under a name the new site needs: refused, named, nothing changed.
    (site / "station-BEHUMA.html").write_text("my own page")
    write_table(
        tmp_path / "b.csv",
        [row(s, 18000 * 86400 + h * 3600, 3600) for s in ("BEUCCL", "BEHUMA") for h in range(24)],
    )
    before = sorted(os.listdir(site))
    r = run(["report", str(tmp_path / "b.csv"), "-o", str(site)], tmp_path, status=1)
    assert "station-BEHUMA.html, not written by kirva-archive report" in r.stderr
    assert sorted(os.listdir(site)) == before
    assert (site / "station-BEHUMA.html").read_text() == "my own page"
    assert [n for n in os.listdir(tmp_path) if n.endswith(".tmp")] == []


def test_a_time_step_is_a_timing_fault_named_on_the_page(tmp_path):
    # 90 of 300 marks one second off is a step the fit recognises: the day is not ok.
    day = 18000 * 86400
    rows = [row("BEUCCL", day + h * 3600, 3600) for h in range(24)]
    rows[5] = dict(rows[5], fit_steps="1", fit_step_seconds="1")
    table = tmp_path / "t.csv"
    write_table(table, rows)
    site = tmp_path / "site"
    run(["report", str(table), "-o", str(site)], tmp_path)
    summary = json.loads((site / "summary.json").read_text())
    cell = summary["stations"]["BEUCCL"]["days"][str(np.datetime64(18000, "D"))]
    assert cell["state"] == "timing"
    page = (site / "station-BEUCCL.html").read_text()
    assert rows[5]["path"] in page
    assert "time step of +1 s" in page
