"""kirva-archive report and days: the health of a small archive of real recordings.

The archive: five stations over three UTC days, a recording of four seconds an hour (captures
made by `kirva simulate` with each file's own start, named by the station convention):
BEUCCL lacks six hours on the first day; BEHUMA's card runs 480 ppm fast, one of its files is
broken and its third day is missing; BEOOST's GPS gives nothing for an hour; BENOGP's GPS never
gives a mark; BEFRAG records only three of its four seconds, on the second day only.  The
site states a duty cycle of 4 s an hour.  Its summary tables (in this process and on a
two-worker LocalCluster) go through the command, and the pages are read in headless Chromium
as an operator's browser reads them from file://.
"""

import csv
import json
import os
import shutil
import struct
import subprocess
import sys
import tempfile
import zlib
from concurrent.futures import ThreadPoolExecutor

import psutil
import pytest

COMMAND = os.environ.get("KIRVA_ARCHIVE")
KIRVA_CLI = os.environ.get("KIRVA_CLI")
SCREENSHOT = os.environ.get("KIRVA_REPORT_SCREENSHOT")  # where the index's picture goes
CHROMIUM = shutil.which("chromium")
CHROMEDRIVER = shutil.which("chromedriver")

pytestmark = pytest.mark.skipif(
    not (COMMAND and KIRVA_CLI), reason="KIRVA_ARCHIVE and KIRVA_CLI not set"
)

DAYS = ["2013-03-23", "2013-03-24", "2013-03-25"]
EXPECTED = {
    "BEUCCL": ["partial", "ok", "ok"],
    "BEHUMA": ["ok", "broken", "missing"],
    "BEOOST": ["ok", "timing", "ok"],
    "BENOGP": ["timing", "timing", "timing"],
    "BEFRAG": ["missing", "partial", "missing"],
}
BROKEN = "RAD_BEDOUR_20130324_1000_BEHUMA_SYS001.wav"
NO_MARKS = "RAD_BEDOUR_20130324_0500_BEOOST_SYS001.wav"
DUTY = ["--duty-cycle", "4s/1h"]


def hours(station, d):
    """The hours of a station's day that have a recording (the broken one included)."""
    if station == "BEUCCL" and d == 0:
        return range(6, 24)
    if station == "BEHUMA" and d == 2:
        return range(0)
    if station == "BENOGP":
        return range(0, 24, 6)
    if station == "BEFRAG" and d != 1:
        return range(0)
    return range(24)


def capture(station, d, hour):
    """The kind of capture of a recording: its card's drift, GPS channel and length."""
    if station == "BEHUMA":
        return ["--ppm", "480", "--gps-channel", "1", "--seconds", "4"]
    if station == "BENOGP" or (station == "BEOOST" and d == 1 and hour == 5):
        # The GPS receiver's output is on channel 2: channel 1 has no marks.
        return ["--ppm", "3", "--gps-channel", "2", "--seconds", "4"]
    return ["--ppm", "3", "--gps-channel", "1", "--seconds", "3" if station == "BEFRAG" else "4"]


def name(station, day, hour):
    return f"RAD_BEDOUR_{day.replace('-', '')}_{hour:02d}00_{station}_SYS001.wav"


def run(args, cwd, status=0):
    env = dict(os.environ, HOME=cwd, DASK_TEMPORARY_DIRECTORY=cwd)
    result = subprocess.run(
        [sys.executable, COMMAND, *args],
        cwd=cwd,
        env=env,
        capture_output=True,
        text=True,
        timeout=300,
    )
    assert result.returncode == status, result.stderr
    return result


@pytest.fixture(scope="module")
def archive():
    """The archive, its two tables and their two sites."""
    top = tempfile.mkdtemp(prefix="kirva-report-test-")
    root = os.path.join(top, "archive")
    captures = []
    for station in EXPECTED:
        for d, day in enumerate(DAYS):
            folder = os.path.join(root, station, day)
            os.makedirs(folder)
            for hour in hours(station, d):
                path = os.path.join(folder, name(station, day, hour))
                if os.path.basename(path) == BROKEN:
                    with open(path, "wb") as f:
                        f.write(b"RIFF\x10\0\0\0WAVEjunkjunkjunk")
                    continue
                start = f"{day}T{hour:02d}:00:00Z"
                captures.append(
                    [KIRVA_CLI, "simulate", path, "--start", start, *capture(station, d, hour)]
                )
    # Two at a time: the machine's two cores.
    with ThreadPoolExecutor(2) as pool:
        for done in pool.map(
            lambda c: subprocess.run(c, stdout=subprocess.DEVNULL, timeout=120), captures
        ):
            assert done.returncode == 0, done.args
    tables = {}
    for mode, workers, form in [
        ("in_process", "0", []),
        ("cluster", "2", []),
        ("jsonl", "0", ["--jsonl"]),
    ]:
        tables[mode] = os.path.join(top, mode + (".jsonl" if form else ".csv"))
        run(
            [
                "summary",
                root,
                "--out",
                tables[mode],
                "--workers",
                workers,
                "--gps-channel",
                "1",
                *form,
            ],
            top,
        )
    sites = {}
    for mode in tables:
        sites[mode] = os.path.join(top, "site-" + mode)
        run(["report", tables[mode], "-o", sites[mode], "--title", "Test network", *DUTY], top)
    yield dict(top=top, root=root, tables=tables, sites=sites)
    shutil.rmtree(top)


def site_files(folder):
    files = {}
    for top, _, names in os.walk(folder):
        for n in names:
            path = os.path.join(top, n)
            with open(path, "rb") as f:
                files[os.path.relpath(path, folder)] = f.read()
    return files


def test_sites_of_cluster_and_in_process_tables_are_equal(archive):
    a = site_files(archive["sites"]["in_process"])
    assert sorted(a) == [
        "index.html",
        "station-BEFRAG.html",
        "station-BEHUMA.html",
        "station-BENOGP.html",
        "station-BEOOST.html",
        "station-BEUCCL.html",
        "style.css",
        "summary.json",
    ]
    # The same from the cluster's table, and from the JSON Lines form.
    assert site_files(archive["sites"]["cluster"]) == a
    assert site_files(archive["sites"]["jsonl"]) == a
    # No temporary folder left beside the sites.
    assert [n for n in os.listdir(archive["top"]) if n.endswith(".tmp")] == []

    summary = json.loads(a["summary.json"])
    states = {
        s: [summary["stations"][s]["days"][d]["state"] for d in DAYS] for s in summary["stations"]
    }
    assert states == EXPECTED
    assert summary["stations"]["BEUCCL"]["interval_s"] == 3600
    assert summary["stations"]["BEUCCL"]["days"][DAYS[0]]["recordings"] == 18
    # Attention: the last seven days hold all three; newest first, the worst first per day.
    assert [(x["day"], x["station"], x["state"]) for x in summary["attention"]] == [
        (DAYS[2], "BENOGP", "timing"),
        (DAYS[2], "BEFRAG", "missing"),
        (DAYS[2], "BEHUMA", "missing"),
        (DAYS[1], "BEHUMA", "broken"),
        (DAYS[1], "BENOGP", "timing"),
        (DAYS[1], "BEOOST", "timing"),
        (DAYS[1], "BEFRAG", "partial"),
        (DAYS[0], "BENOGP", "timing"),
        (DAYS[0], "BEUCCL", "partial"),
        (DAYS[0], "BEFRAG", "missing"),
    ]
    # Availability in seconds: 18 of 24 four-second hours, and 3 of 4 seconds every hour.
    days = {s: summary["stations"][s]["days"] for s in summary["stations"]}
    assert days["BEUCCL"][DAYS[0]]["percent_availability"] == pytest.approx(75.0, abs=0.01)
    assert days["BEFRAG"][DAYS[1]]["percent_availability"] == pytest.approx(75.0, abs=0.01)
    assert 99.9 <= days["BEHUMA"][DAYS[0]]["percent_availability"] <= 100
    # The card 480 ppm off is below the timing limit but beyond the warning: marked.
    assert summary["worst_fit_ppm"]["BEHUMA"] == pytest.approx(480, abs=1)
    assert summary["anomalies"] == []


def test_rerun_replaces_the_site_and_options_change_the_verdict(archive, tmp_path):
    site = tmp_path / "site"
    table = archive["tables"]["in_process"]
    run(["report", table, "-o", str(site)], str(tmp_path))
    # A drift limit below the card's 480 ppm makes its days timing; a duty cycle of 8 s an
    # hour makes every day of four-second files partial; the period option cuts the matrix.
    run(
        [
            "report",
            table,
            "-o",
            str(site),
            "--max-ppm",
            "400",
            "--duty-cycle",
            "8s/1h",
            "--from",
            DAYS[1],
            "--to",
            DAYS[2],
        ],
        str(tmp_path),
    )
    summary = json.loads((site / "summary.json").read_text())
    assert summary["period"] == {"from": DAYS[1], "to": DAYS[2]}
    states = {
        s: [summary["stations"][s]["days"][d]["state"] for d in DAYS[1:]]
        for s in summary["stations"]
    }
    assert states == {
        "BEUCCL": ["partial", "partial"],
        "BEHUMA": ["broken", "missing"],
        "BEOOST": ["timing", "partial"],
        "BENOGP": ["timing", "timing"],
        "BEFRAG": ["partial", "missing"],
    }
    assert summary["limits"]["max_fit_ppm"] == 400
    index = (site / "index.html").read_text()
    assert "beyond 400 ppm" in index
    assert sorted(p.name for p in tmp_path.iterdir()) == ["site"]


def test_undecodable_bytes_in_a_path_are_shown_not_fatal(archive, tmp_path):
    # A file name in another encoding reaches the table as its raw bytes.
    table = tmp_path / "table.csv"
    lines = open(archive["tables"]["in_process"], "rb").read().split(b"\n")
    broken = os.fsencode(os.path.join("BEHUMA", DAYS[1], BROKEN))
    lines = [line.replace(broken, broken.replace(b"BEHUMA/", b"BEHUMA\xff/")) for line in lines]
    table.write_bytes(b"\n".join(lines))
    site = tmp_path / "site"
    run(["report", str(table), "-o", str(site), *DUTY], str(tmp_path))
    page = (site / "station-BEHUMA.html").read_text(encoding="utf-8")
    assert os.path.join("BEHUMA\ufffd", DAYS[1], BROKEN) in page
    summary = json.loads((site / "summary.json").read_text())
    assert summary["stations"]["BEHUMA"]["days"][DAYS[1]]["state"] == "broken"


# Each station of a synthetic table: what its one odd recording on the second day holds, and
# the state that day must take.
RULES = [
    ("FITERR", dict(fit_error="marks out of order", fit_rate=""), "timing"),
    ("MISS11", dict(fit_missing_s="11"), "timing"),
    ("MISS10", dict(fit_missing_s="10"), "ok"),  # exactly the limit: not beyond it
    ("RMS150", dict(fit_residual_rms_us="150.5"), "timing"),
    ("PPM600", dict(fit_ppm="-600.0"), "timing"),
    ("NOMARK", dict(fit_rate="", fit_ppm="", fit_missing_s=""), "timing"),
    ("BROKEN", dict(error="Invalid format", start="", station_code=""), "broken"),
    ("BOTH", dict(error="Invalid format", fit_residual_rms_us="150.5"), "broken"),
    ("SHORT", None, "partial"),  # two recordings are not there: 22 of 24 hours, below 95 %
    ("LOW", dict(duration_s="90.0"), "ok"),  # 2390 of 2400 s: above 95 %
]


def test_each_rule_of_a_day_on_a_synthetic_table(tmp_path):
    import kirva.archive as archive

    rows = []
    for station, odd, _ in RULES + [("NOGPS", "all", "timing")]:
        for day in DAYS[:2]:
            for hour in range(24):
                row = dict.fromkeys(archive.COLUMNS, "")
                row.update(
                    path=f"/a/{station}/{name(station, day, hour)}",
                    kind="wav",
                    start=f"{day}T{hour:02d}:00:00.000000Z",
                    duration_s="100.0",
                    station_code=station,
                    beacon_code="BEDOUR",
                    fit_rate="48000.1",
                    fit_ppm="2.5",
                    fit_residual_rms_us="3.0",
                    fit_missing_s="0",
                )
                if odd == "all":  # a station whose GPS never gave a mark: every day is timing
                    row.update(fit_rate="", fit_ppm="", fit_residual_rms_us="", fit_missing_s="")
                elif day == DAYS[1] and hour in (7, 8) and odd is None:
                    continue
                elif day == DAYS[1] and hour == 7:
                    row.update(odd)
                rows.append([row[c] for c in archive.COLUMNS])
    table = tmp_path / "table.csv"
    write_csv(table, archive.COLUMNS, rows)
    site = tmp_path / "site"
    run(["report", str(table), "-o", str(site), "--duty-cycle", "100s/1h"], str(tmp_path))
    summary = json.loads((site / "summary.json").read_text())
    states = {s: [d["state"] for d in v["days"].values()] for s, v in summary["stations"].items()}
    assert states == {
        station: ["ok", state] for station, _, state in RULES if station != "NOGPS"
    } | {"NOGPS": ["timing", "timing"]}
    # The station page names each file behind a timing day with its fault.
    reasons = {
        "FITERR": "fit refused: marks out of order",
        "MISS11": "11 of 100 s without a mark",
        "RMS150": "RMS 150 \u00b5s",  # 150.5 shown whole
        "PPM600": "-600 ppm",
        "NOMARK": "no PPS marks",
    }
    for station, reason in reasons.items():
        page = (site / f"station-{station}.html").read_text()
        assert f'<td class="reason">{reason}</td><td class="path">/a/{station}/' in page


def write_csv(path, header, rows=()):
    with open(path, "w", newline="") as f:
        writer = csv.writer(f, lineterminator="\n")
        writer.writerow(header)
        writer.writerows(rows)


def test_empty_table_gives_a_page_that_says_so(archive, tmp_path):
    with open(archive["tables"]["in_process"]) as f:
        header = next(csv.reader(f))
    table = tmp_path / "empty.csv"
    write_csv(table, header)
    site = tmp_path / "site"
    run(["report", str(table), "-o", str(site)], str(tmp_path))
    index = (site / "index.html").read_text()
    assert 'id="empty"' in index and "the tables hold no rows" in index
    assert 'id="matrix"' not in index
    assert json.loads((site / "summary.json").read_text())["stations"] == {}


@pytest.mark.parametrize(
    "content, message",
    [
        (b"", "empty file, not a summary table"),
        (b"station,day,state\nBEUCCL,2013-03-23,ok\n", "no column path, start, station_code"),
        (b"RIFF\x10\0\0\0WAVEjunkjunkjunk", "not a summary table"),
        (
            b'{"path": "a.wav", "size": 1}\n',
            "not a summary table of kirva-archive (no column start",
        ),
    ],
    ids=["empty_file", "other_csv", "wav", "other_jsonl"],
)
def test_a_table_that_is_not_a_summary_is_refused(tmp_path, content, message):
    table = tmp_path / "table.csv"
    table.write_bytes(content)
    site = tmp_path / "site"
    result = run(["report", str(table), "-o", str(site)], str(tmp_path), status=1)
    assert f"kirva-archive: {table}: " in result.stderr
    assert message in result.stderr
    assert sorted(p.name for p in tmp_path.iterdir()) == ["table.csv"]


def test_a_folder_that_is_not_a_site_is_never_replaced(archive, tmp_path):
    folder = tmp_path / "documents"
    folder.mkdir()
    (folder / "thesis.tex").write_text("years of work")
    result = run(
        ["report", archive["tables"]["in_process"], "-o", str(folder)], str(tmp_path), status=1
    )
    assert "is not a site written by kirva-archive report" in result.stderr
    assert [p.name for p in folder.iterdir()] == ["thesis.tex"]
    assert sorted(p.name for p in tmp_path.iterdir()) == ["documents"]


# ---- In the browser ---------------------------------------------------------------------------


def png_size(data):
    """Width and height of a PNG, after checking its signature and header chunk."""
    assert data[:8] == b"\x89PNG\r\n\x1a\n"
    length, kind = struct.unpack(">I4s", data[8:16])
    assert kind == b"IHDR" and length == 13
    assert zlib.crc32(data[12:29]) == struct.unpack(">I", data[29:33])[0]
    return struct.unpack(">II", data[16:24])


@pytest.fixture(scope="module")
def browser(archive):
    if not (CHROMIUM and CHROMEDRIVER):
        pytest.skip("chromium and chromedriver are not installed")
    from selenium import webdriver
    from selenium.webdriver.chrome.service import Service

    profile = tempfile.mkdtemp(prefix="kirva-report-chromium-")
    options = webdriver.ChromeOptions()
    options.binary_location = CHROMIUM
    for flag in [
        "--headless",
        "--no-sandbox",
        "--disable-gpu",
        "--disable-quic",
        "--no-first-run",
        "--disable-background-networking",
        "--disable-component-update",
        "--disable-sync",
        "--disable-dev-shm-usage",
        f"--user-data-dir={profile}",
        "--window-size=1100,900",
    ]:
        options.add_argument(flag)
    options.set_capability("goog:loggingPrefs", {"browser": "ALL"})
    # Without --allowed-ips (which makes it listen on every interface) the driver listens on
    # loopback only; checked below.
    service = Service(CHROMEDRIVER)
    driver = webdriver.Chrome(service=service, options=options)
    try:
        listening = set()
        driver_process = psutil.Process(service.process.pid)
        for process in [driver_process, *driver_process.children(recursive=True)]:
            try:
                connections = process.connections(kind="inet")
            except psutil.NoSuchProcess:  # a helper process of the browser that has ended
                continue
            listening |= {c.laddr.ip for c in connections if c.status == psutil.CONN_LISTEN}
        assert listening and listening <= {"127.0.0.1", "::1"}, listening
        yield driver
    finally:
        driver.quit()
        shutil.rmtree(profile, ignore_errors=True)


def test_index_in_a_browser_shows_every_state_and_leads_to_the_station(archive, browser):
    from selenium.webdriver.common.by import By

    index = os.path.join(archive["sites"]["in_process"], "index.html")
    browser.get("file://" + index)
    assert browser.title == "Test network"
    # Nothing failed to load or run: no error of any level in the console.
    assert [e for e in browser.get_log("browser") if e["level"] in ("SEVERE", "WARNING")] == []

    matrix = browser.find_element(By.ID, "matrix")
    cells = matrix.find_elements(By.CSS_SELECTOR, "td[data-state]")
    seen = {}
    for cell in cells:
        seen.setdefault(cell.get_attribute("data-station"), {})[
            cell.get_attribute("data-day")
        ] = cell.get_attribute("data-state")
    assert {s: [days[d] for d in DAYS] for s, days in seen.items()} == EXPECTED
    assert all(len(days) == 3 for days in seen.values())
    partial = matrix.find_element(
        By.CSS_SELECTOR, f'td[data-station="BEUCCL"][data-day="{DAYS[0]}"]'
    )
    assert partial.get_attribute("title").startswith(
        f"BEUCCL {DAYS[0]}: partial; 75.0 % of the expected seconds, 18 of 24 recordings, "
    )
    # The states look different: five distinct background colours.
    colours = {
        cell.get_attribute("data-state"): cell.value_of_css_property("background-color")
        for cell in cells
    }
    assert len(set(colours.values())) == 5

    if SCREENSHOT:
        browser.save_screenshot(SCREENSHOT)
        with open(SCREENSHOT, "rb") as f:
            width, height = png_size(f.read())
        assert width >= 800 and height >= 400

    # Drift beyond the warning is marked on the index even where the days are ok.
    marks = {
        e.find_element(By.XPATH, "..")
        .find_element(By.TAG_NAME, "a")
        .text: e.get_attribute("data-drift")
        for e in matrix.find_elements(By.CSS_SELECTOR, "span.drift")
    }
    assert list(marks) == ["BEHUMA"] and 475 <= int(marks["BEHUMA"]) <= 485

    matrix.find_element(
        By.CSS_SELECTOR, f'td[data-station="BEHUMA"][data-day="{DAYS[1]}"] a'
    ).click()
    assert browser.current_url.endswith(f"station-BEHUMA.html#why-{DAYS[1]}")
    assert browser.find_element(By.ID, f"why-{DAYS[1]}").get_attribute("data-state") == "broken"
    assert browser.find_element(By.ID, f"d-{DAYS[1]}").get_attribute("data-state") == "broken"
    assert [e for e in browser.get_log("browser") if e["level"] in ("SEVERE", "WARNING")] == []

    # Every readable recording of the 480 ppm card is a point of the drift picture, drawn
    # within the plot and on the 480 ppm height of its axis.
    drift = browser.find_element(By.CSS_SELECTOR, 'svg[data-chart="drift"]')
    assert drift.is_displayed()
    points = drift.find_elements(By.CSS_SELECTOR, "circle.point")
    assert len(points) == 24 + 23
    values = [float(p.get_attribute("data-value")) for p in points]
    assert all(470 < v < 490 for v in values), values
    ticks = {
        float(t.text): float(t.get_attribute("y"))
        for t in drift.find_elements(By.CSS_SELECTOR, "text.ytick")
    }
    (v0, y0), (v1, y1) = sorted(ticks.items())[0], sorted(ticks.items())[-1]
    for point, value in zip(points, values):
        expected_y = y0 + (value - v0) / (v1 - v0) * (y1 - y0) - 4  # the labels sit 4 lower
        assert float(point.get_attribute("cy")) == pytest.approx(expected_y, abs=1.0)
    # Each point's tooltip names its recording and value.
    title = points[0].find_element(By.TAG_NAME, "title").get_attribute("textContent")
    assert title == f"2013-03-23 00:00:00 {name('BEHUMA', DAYS[0], 0)}: {values[0]:.1f} ppm"
    rows = browser.find_elements(By.CSS_SELECTOR, "#drift-table tbody tr")
    assert [r.find_elements(By.TAG_NAME, "td")[0].text for r in rows] == DAYS[:2]

    failing = browser.find_element(By.ID, "failing")
    assert failing.is_displayed()
    listed = [
        r.find_elements(By.TAG_NAME, "td")
        for r in failing.find_elements(By.CSS_SELECTOR, "tbody tr")
    ]
    assert [(c[0].text, c[2].text) for c in listed] == [
        ("2013-03-24 10:00:00", os.path.join(archive["root"], "BEHUMA", DAYS[1], BROKEN))
    ]
    assert listed[0][1].text != ""


def test_station_page_of_the_failed_gps_shows_the_hour(archive, browser):
    from selenium.webdriver.common.by import By

    browser.get("file://" + os.path.join(archive["sites"]["in_process"], "station-BEOOST.html"))
    assert [e for e in browser.get_log("browser") if e["level"] in ("SEVERE", "WARNING")] == []
    missing = browser.find_element(By.CSS_SELECTOR, 'svg[data-chart="missing"]')
    values = [
        float(p.get_attribute("data-value"))
        for p in missing.find_elements(By.CSS_SELECTOR, "circle.point")
    ]
    # The recording without marks counts all its four seconds; the others none.
    assert sorted(values)[-2:] == [0.0, 4.0] and len(values) == 72
    cells = {
        c.get_attribute("data-day"): c.get_attribute("data-state")
        for c in browser.find_elements(By.CSS_SELECTOR, "#station-calendar td[data-day]")
    }
    assert cells == dict(zip(DAYS, EXPECTED["BEOOST"]))
    rows = {
        r.find_elements(By.TAG_NAME, "td")[0].text: r.find_elements(By.TAG_NAME, "td")[2].text
        for r in browser.find_elements(By.CSS_SELECTOR, "#missing-table tbody tr")
    }
    assert rows == {DAYS[0]: "0", DAYS[1]: "1", DAYS[2]: "0"}


def test_timing_cell_leads_to_the_file_and_the_timeline_breaks_at_gaps(archive, browser):
    from selenium.webdriver.common.by import By

    browser.get("file://" + os.path.join(archive["sites"]["in_process"], "index.html"))
    # The station whose GPS never gave a mark is timing on every day, not ok.
    for day in DAYS:
        cell = browser.find_element(By.CSS_SELECTOR, f'td[data-station="BENOGP"][data-day="{day}"]')
        assert cell.get_attribute("data-state") == "timing"
    fragmented = browser.find_element(
        By.CSS_SELECTOR, f'td[data-station="BEFRAG"][data-day="{DAYS[1]}"]'
    )
    assert "partial; 75.0 % of the expected seconds" in fragmented.get_attribute("title")
    browser.find_element(
        By.CSS_SELECTOR, f'td[data-station="BEOOST"][data-day="{DAYS[1]}"] a'
    ).click()
    assert browser.current_url.endswith(f"station-BEOOST.html#why-{DAYS[1]}")
    assert [e for e in browser.get_log("browser") if e["level"] in ("SEVERE", "WARNING")] == []
    day = browser.find_element(By.ID, f"why-{DAYS[1]}")
    assert day.get_attribute("data-state") == "timing" and day.is_displayed()
    files = browser.find_elements(By.CSS_SELECTOR, f'#why tr.file[data-day="{DAYS[1]}"]')
    assert [
        (f.find_element(By.CLASS_NAME, "reason").text, f.find_element(By.CLASS_NAME, "path").text)
        for f in files
    ] == [("no PPS marks", os.path.join(archive["root"], "BEOOST", DAYS[1], NO_MARKS))]

    # BEUCCL's first six hours are missing: the timelines break there.
    browser.get("file://" + os.path.join(archive["sites"]["in_process"], "station-BEUCCL.html"))
    period = browser.find_element(By.CSS_SELECTOR, 'svg[data-chart="timeline"]')
    assert period.is_displayed()
    bars = [
        (b.get_attribute("data-from"), b.get_attribute("data-to"))
        for b in period.find_elements(By.CSS_SELECTOR, "rect.covered")
    ]
    assert bars and bars[0][0] == f"{DAYS[0]} 06:00:00"
    raster = browser.find_element(By.CSS_SELECTOR, 'svg[data-chart="days"]')
    rows = raster.find_elements(By.CSS_SELECTOR, "g.day")
    assert [r.get_attribute("data-day") for r in rows] == DAYS
    first_day = rows[0].find_elements(By.CSS_SELECTOR, "rect.covered")
    second_day = rows[1].find_elements(By.CSS_SELECTOR, "rect.covered")
    # One bar per four-second recording, each starting on its hour.
    assert [b.get_attribute("data-from")[11:] for b in first_day] == [
        f"{h:02d}:00:00" for h in range(6, 24)
    ]
    assert len(second_day) == 24
    # Drawn where its time is: the 06:00 bar a quarter of the way along the day's track.
    track = rows[0].find_element(By.CSS_SELECTOR, "rect.track")
    x0, width = track.rect["x"], track.rect["width"]
    assert first_day[0].rect["x"] == pytest.approx(x0 + width / 4, abs=1.5)


def test_days_table_from_either_engine_is_the_same_and_reads_in_pandas(archive, tmp_path):
    import pandas as pd

    out = {}
    for mode in ("in_process", "cluster", "jsonl"):
        out[mode] = tmp_path / f"{mode}.csv"
        run(["days", archive["tables"][mode], "-o", str(out[mode]), *DUTY], str(tmp_path))
    data = out["in_process"].read_bytes()
    data.decode("utf-8")
    assert out["cluster"].read_bytes() == data
    assert out["jsonl"].read_bytes() == data
    days = pd.read_csv(out["in_process"], keep_default_na=False, na_values=[""])
    rows = {(r.station, r.day): r for r in days.itertuples()}
    assert len(rows) == len(days)  # one row per station and day
    assert sorted({s for s, _ in rows}) == sorted(EXPECTED)
    uccl = rows["BEUCCL", DAYS[0]]
    assert uccl.expected_s == 96.0 and uccl.recordings == 18
    assert uccl.percent_availability == pytest.approx(75.0, abs=0.01)
    # 00:00 to 06:00, the breaks between the eighteen recordings, and after the last.
    assert uccl.num_gaps == 19 and uccl.max_gap_s == pytest.approx(6 * 3600, abs=0.01)
    assert uccl.num_overlaps == 0 and uccl.fit_share == 1.0
    assert uccl.marked_s == 18 * 4
    assert rows["BEFRAG", DAYS[1]].covered_s == pytest.approx(24 * 3, abs=0.01)
    assert rows["BEHUMA", DAYS[1]].broken == 1 and rows["BEHUMA", DAYS[1]].recordings == 24
    assert rows["BEHUMA", DAYS[0]].worst_fit_ppm == pytest.approx(480, abs=1)
    nogps = rows["BENOGP", DAYS[1]]
    assert (nogps.marked_s, nogps.fit_share) == (0, 0.0) and pd.isna(
        nogps.median_fit_residual_rms_us
    )
    assert days["frames_lost"].isna().all()  # the recorder's count is not in station files


def test_site_reads_only_the_table(tmp_path):
    """Equal tables give equal sites, byte for byte, with or without the recordings."""
    import numpy as np

    import kirva
    import kirva.archive as archive

    root = tmp_path / "archive"
    root.mkdir()
    record = dict(
        sample_rate=8000,
        station_code="BEABCD",
        beacon_code="BEDOUR",
        observer_code="OBS1",
        antenna_id=2,
        antenna_latitude=50.797,
        antenna_longitude=4.357,
        antenna_altitude=105.5,
        antenna_azimuth=165.0,
        antenna_elevation=30.0,
        beacon_frequency=49970000.0,
        description="Yagi on the roof",
    )
    for hour in range(3):
        start = np.datetime64(f"2013-03-23T{hour:02d}:00:00", "us")
        marks = [(k * 8000, start + np.timedelta64(k, "s")) for k in range(10)]
        kirva.write(
            root / f"RAD_BEDOUR_20130323_{hour:02d}00_BEABCD_SYS002.wav",
            np.zeros((80000, 1), np.int16),
            dict(record, start=start),
            np.array(marks, dtype=[("position", "<i8"), ("time", "<M8[us]")]),
        )
    table = tmp_path / "table.csv"
    archive.summary([str(root)], str(table), workers=0)
    run(["report", str(table), "-o", str(tmp_path / "with")], str(tmp_path))
    os.rename(root, tmp_path / "away")
    run(["report", str(table), "-o", str(tmp_path / "without")], str(tmp_path))
    with_files = site_files(tmp_path / "with")
    assert site_files(tmp_path / "without") == with_files
    # The station's record reached the page through the table.
    page = with_files["station-BEABCD.html"].decode()
    for field, value in [
        ("observer code", "OBS1"),
        ("antenna", "2"),
        ("antenna system (file name)", "SYS002"),
        ("antenna position", "50.79700, 4.35700, 105.5 m"),
        ("antenna azimuth, elevation (\u00b0)", "165.0, 30.0"),
        ("beacon frequency (Hz)", "49970000.0"),
        ("description", "Yagi on the roof"),
    ]:
        assert f'<th scope="row">{field}</th><td>{value}</td>' in page


@pytest.mark.parametrize(
    "args, status, message",
    [
        (["{missing}", "-o", "{site}"], 1, "{missing}: No such file or directory"),
        (
            ["{table}", "-o", "{tmp}/no/such/folder/site"],
            1,
            "{tmp}/no/such/folder/site: No such file or directory",
        ),
        (["{table}", "-o", "{site}", "--schedule", "5 parsecs"], 2, "--schedule"),
        (
            ["{table}", "-o", "{site}", "--from", "2013-03-25", "--to", "2013-03-23"],
            2,
            "--to 2013-03-23 is before --from 2013-03-25",
        ),
        (["{table}", "-o", "{site}", "--max-ppm", "0"], 2, "must be above zero"),
    ],
    ids=["missing_table", "missing_folder", "schedule", "period", "limit"],
)
def test_command_errors(archive, tmp_path, args, status, message):
    names = dict(
        missing=tmp_path / "missing.csv",
        site=tmp_path / "site",
        tmp=tmp_path,
        table=archive["tables"]["in_process"],
    )
    result = run(["report", *[a.format(**names) for a in args]], str(tmp_path), status=status)
    assert message.format(**names) in result.stderr
    assert list(tmp_path.iterdir()) == []


def test_a_year_opens_at_its_newest_days_and_prints_within_a4(browser, tmp_path):
    import base64

    import numpy as np
    from selenium.webdriver.common.by import By
    from selenium.webdriver.common.print_page_options import PrintOptions

    import kirva.archive as archive

    days = [str(d) for d in np.arange(np.datetime64("2024-01-01"), np.datetime64("2025-01-01"))]
    rows = []
    for station in ("BEUCCL", "BEHUMA"):
        for day in days:
            row = dict.fromkeys(archive.COLUMNS, "")
            row.update(
                path=f"/a/{name(station, day, 0)}",
                start=f"{day}T00:00:00.000000Z",
                station_code=station,
                duration_s="60.0",
                fit_rate="8000.0",
                fit_ppm="1.0",
                fit_residual_rms_us="2.0",
                fit_missing_s="0",
            )
            rows.append([row[c] for c in archive.COLUMNS])
    table = tmp_path / "year.csv"
    write_csv(table, archive.COLUMNS, rows)
    site = tmp_path / "site"
    run(["report", str(table), "-o", str(site)], str(tmp_path))

    browser.set_window_size(1100, 900)
    browser.get("file://" + str(site / "index.html"))
    width = browser.execute_script("return window.innerWidth")
    newest, oldest = [
        browser.find_element(By.CSS_SELECTOR, f'td[data-station="BEHUMA"][data-day="{day}"]')
        for day in (days[-1], days[0])
    ]
    # The last day is in view without scrolling; the first lies beyond the left edge.
    assert 0 < newest.rect["x"] + newest.rect["width"] <= width
    assert oldest.rect["x"] < 0
    # Printed, the whole matrix fits the width of an A4 page (186 mm inside the margins).
    browser.execute_cdp_cmd("Emulation.setEmulatedMedia", {"media": "print"})
    browser.set_window_size(703 + 1100 - width, 900)
    assert browser.execute_script("return document.documentElement.scrollWidth") <= 703
    options = PrintOptions()
    options.page_width, options.page_height = 21.0, 29.7
    pdf = base64.b64decode(browser.print_page(options))
    assert pdf.startswith(b"%PDF") and b"/MediaBox [0 0 595" in pdf
    browser.execute_cdp_cmd("Emulation.setEmulatedMedia", {"media": ""})
