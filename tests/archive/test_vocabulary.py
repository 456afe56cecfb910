"""One name per quantity: every output of the family names the timing fit and the day's figures
as docs/vocabulary.md lists them.

The test reads the page itself, so the page and the programs cannot drift apart: it runs the
built `kirva timing` and `kirva-archive` (summary, days, report) on a small station recording,
reads kirva.h's fit records and the Python fit's attributes, and checks each against the
page's columns, both ways, and that no output still uses a name the page lists as old.
"""

import csv
import dataclasses
import json
import os
import pathlib
import re
import subprocess
import sys

import numpy as np
import pytest

import kirva

ROOT = pathlib.Path(__file__).resolve().parents[2]
COMMAND = os.environ.get("KIRVA_ARCHIVE")
KIRVA_CLI = os.environ.get("KIRVA_CLI")

pytestmark = pytest.mark.skipif(
    not COMMAND or not KIRVA_CLI, reason="KIRVA_ARCHIVE and KIRVA_CLI (the programs) not set"
)

START = 1325376000  # 2012-01-01T00:00:00Z


def _tables(text: str) -> dict[str, list[dict[str, str]]]:
    """The page's tables by the heading above them: a list of rows, each {column: cell}."""
    tables: dict[str, list[dict[str, str]]] = {}
    heading, header = "", None
    for line in text.splitlines():
        if line.startswith("## "):
            heading, header = line[3:].strip(), None
        elif line.startswith("|"):
            cells = [c.strip() for c in line.strip().strip("|").split("|")]
            if header is None:
                header = [c.split()[0] for c in cells]  # "C (`kirva.h`)" -> "C"
            elif not set(line) <= set("|-: "):
                tables.setdefault(heading, []).append(dict(zip(header, cells)))
        else:
            header = None
    return tables


def _names(rows, column) -> set[str]:
    """The names in backticks of a column (lower case: no type or module names)."""
    return {n for r in rows for n in re.findall(r"`([a-z_0-9]+)`", r[column])}


@pytest.fixture(scope="module")
def page():
    tables = _tables((ROOT / "docs" / "vocabulary.md").read_text(encoding="utf-8"))
    fit = tables["The timing fit of one recording"]
    days = tables["Availability and timing per station and day"]
    old = tables["Names of earlier versions"]
    assert len(fit) >= 15 and len(days) >= 8 and old, "the page's tables are missing"
    # The old names of each output, by the words of its "Where" cell.
    return dict(
        fit=fit, days=days, old=lambda where: _names([r for r in old if where in r["Where"]], "Old")
    )


def _run(args, cwd):
    result = subprocess.run(
        args,
        cwd=cwd,
        env=dict(os.environ, HOME=str(cwd)),
        capture_output=True,
        text=True,
        timeout=120,
    )
    return result


@pytest.fixture(scope="module")
def outputs(tmp_path_factory):
    """What the programs write for one station recording with a missing mark."""
    work = tmp_path_factory.mktemp("vocabulary")
    root = work / "archive"
    root.mkdir()
    rate, seconds = 8000.0, 6
    n = int(rate * seconds)
    k = np.array([0, 1, 2, 4, 5])  # second 3 has no pulse
    marks = np.zeros(len(k), dtype=kirva.PPS_DTYPE)
    marks["position"] = 100 + k * 8000
    marks["time"] = np.datetime64(START, "s") + k * np.timedelta64(1, "s")
    marks["time"] += np.timedelta64(12500, "us")
    path = root / "s.wav"
    kirva.write(
        path,
        np.zeros((n, 1), np.int16),
        {
            "sample_rate": rate,
            "start": np.datetime64(START, "s"),
            "station_code": "BEUCCL",
            "beacon_code": "BEDOUR",
        },
        pps=marks,
    )
    timing = _run([KIRVA_CLI, "timing", str(path), "--json"], work)
    assert timing.returncode == 0, timing.stderr
    table = _run([KIRVA_CLI, "timing", str(path), "--table"], work)
    assert table.returncode == 0, table.stderr
    summary, days, site = work / "summary.csv", work / "days.csv", work / "site"
    archive = [sys.executable, COMMAND]
    for args in (
        ["summary", str(root), "--out", str(summary), "--workers", "0"],
        ["days", str(summary), "-o", str(days)],
        ["report", str(summary), "-o", str(site)],
    ):
        result = _run(archive + args, work)
        assert result.returncode == 0, (args, result.stderr)
    with open(summary, newline="", encoding="utf-8") as f:
        summary_row = next(csv.DictReader(f))
    with open(days, newline="", encoding="utf-8") as f:
        days_header = next(csv.reader(f))
    return dict(
        timing=json.loads(timing.stdout)[0],
        table_header=table.stdout.splitlines()[0].split(),
        summary_row=summary_row,
        days_header=days_header,
        site=json.loads((site / "summary.json").read_text()),
    )


def test_timing_json_and_table_use_the_pages_names(page, outputs):
    names = _names(page["fit"], "JSON")
    keys = set(outputs["timing"])
    assert names - {"error"} <= keys, "named on the page, missing from kirva timing --json"
    assert {k for k in keys if k.startswith("fit_")} <= names, "not on the page"
    assert not keys & page["old"]("kirva timing --json"), "old names in kirva timing --json"
    assert not set(outputs["table_header"]) & page["old"]("--table"), outputs["table_header"]
    assert outputs["timing"]["fit_missing_s"] == 1  # the value is the one the name promises
    assert set(outputs["table_header"][1:]) <= names, outputs["table_header"]


def test_archive_tables_use_the_pages_names(page, outputs):
    row = outputs["summary_row"]
    names = _names(page["fit"], "CSV")
    assert names <= set(row), "named on the page, missing from the summary table"
    assert {c for c in row if c.startswith("fit_")} <= names, "not on the page"
    assert page["old"]("summary table") and not set(row) & page["old"]("summary table")
    assert row["fit_missing_s"] == "1"

    days_names = _names(page["days"], "CSV")
    header = set(outputs["days_header"])
    assert days_names <= header, "named on the page, missing from the days table"
    figures = {c for c in header if "fit" in c or "ppm" in c or "rms" in c or c.endswith("_s")}
    assert figures <= days_names, "not on the page"
    assert page["old"]("days table") and not header & page["old"]("days table")


def test_health_site_summary_uses_the_pages_names(page, outputs):
    site = outputs["site"]
    names = _names(page["days"], "Site")
    keys = set(site) | set(site["limits"])
    for station in site["stations"].values():
        for cell in station["days"].values():
            keys |= set(cell)
    assert names <= keys, "named on the page, missing from the site's summary.json"
    figures = {k for k in keys if "fit" in k or "ppm" in k or "rms" in k or k.endswith("_s")}
    assert figures - {"interval_s"} <= names, "not on the page"
    assert page["old"]("summary.json") and not keys & page["old"]("summary.json")


def test_c_and_python_fit_records_are_mapped_on_the_page(page):
    header = (ROOT / "kirva" / "src" / "kirva.h").read_text(encoding="utf-8")
    fields = set()
    for record in ("KirvaTimingFit", "KirvaTimingFitExt"):
        body = re.search(r"typedef struct %s \{(.*?)\} %s;" % (record, record), header, re.S)
        assert body, record
        code = re.sub(r"/\*.*?\*/", "", body.group(1), flags=re.S)
        fields |= set(re.findall(r"(\w+)(?:\[\d+\])?;", code))
    fields.discard("fit")  # KirvaTimingFitExt's copy of the record itself
    prototype = re.search(r"int kirva_fit_pps\((.*?)\);", header, re.S).group(1)
    arguments = set(re.findall(r"\b(\w+),", prototype))
    c_names = _names(page["fit"], "C")
    assert fields <= c_names, "kirva.h's fit fields missing from the page"
    assert c_names <= fields | arguments, "the page names C fields kirva.h does not have"

    attributes = {f.name for f in dataclasses.fields(kirva.TimingFit)}
    assert attributes == _names(page["fit"], "Python")
