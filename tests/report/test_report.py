"""kirva-archive report: the health site of a small archive of real recordings.

The archive: three stations over three UTC days, one recording an hour (captures made by
`kirva simulate`, hard-linked under the station convention's names): BEUCCL lacks six
hours on the first day; BEHUMA's card runs 480 ppm fast, one of its files is broken and its
third day is missing; BEOOST's GPS gives nothing for an hour.  Its summary tables (in this
process and on a two-worker LocalCluster) go through the command, and the pages are read in
headless Chromium as an operator's browser reads them from file://.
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
}
BROKEN = "RAD_BEDOUR_20130324_1000_BEHUMA_SYS001.wav"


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
    captures = os.path.join(top, "captures")
    os.makedirs(captures)
    made = {}
    for kind, extra in [
        ("fine", ["--ppm", "3", "--gps-channel", "1"]),
        ("fast", ["--ppm", "480", "--gps-channel", "1"]),
        # The GPS receiver's output is on channel 2: channel 1 has no marks.
        ("no_gps", ["--ppm", "3", "--gps-channel", "2"]),
    ]:
        made[kind] = os.path.join(captures, kind + ".wav")
        subprocess.run(
            [KIRVA_CLI, "simulate", made[kind], "--seconds", "4", *extra],
            check=True,
            stdout=subprocess.DEVNULL,
        )
    root = os.path.join(top, "archive")
    for station in EXPECTED:
        for d, day in enumerate(DAYS):
            folder = os.path.join(root, station, day)
            os.makedirs(folder)
            for hour in range(24):
                path = os.path.join(folder, name(station, day, hour))
                if station == "BEUCCL" and d == 0 and hour < 6:
                    continue
                if station == "BEHUMA" and d == 2:
                    continue
                if station == "BEHUMA" and os.path.basename(path) == BROKEN:
                    with open(path, "wb") as f:
                        f.write(b"RIFF\x10\0\0\0WAVEjunkjunkjunk")
                    continue
                kind = "fast" if station == "BEHUMA" else "fine"
                if station == "BEOOST" and d == 1 and hour == 5:
                    kind = "no_gps"
                os.link(made[kind], path)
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
        run(["report", tables[mode], "-o", sites[mode], "--title", "Test network"], top)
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
        "station-BEHUMA.html",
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
        (DAYS[2], "BEHUMA", "missing"),
        (DAYS[1], "BEHUMA", "broken"),
        (DAYS[1], "BEOOST", "timing"),
        (DAYS[0], "BEUCCL", "partial"),
    ]


def test_rerun_replaces_the_site_and_options_change_the_verdict(archive, tmp_path):
    site = tmp_path / "site"
    table = archive["tables"]["in_process"]
    run(["report", table, "-o", str(site)], str(tmp_path))
    # A drift limit below the card's 480 ppm makes its days timing; a 30-minute schedule
    # makes every hourly day partial; the period option cuts the matrix.
    run(
        [
            "report",
            table,
            "-o",
            str(site),
            "--max-ppm",
            "400",
            "--schedule",
            "30m",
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
    }
    assert summary["limits"]["max_ppm"] == 400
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
    run(["report", str(table), "-o", str(site)], str(tmp_path))
    page = (site / "station-BEHUMA.html").read_text(encoding="utf-8")
    assert os.path.join("BEHUMA\ufffd", DAYS[1], BROKEN) in page
    summary = json.loads((site / "summary.json").read_text())
    assert summary["stations"]["BEHUMA"]["days"][DAYS[1]]["state"] == "broken"


# Each station of a synthetic table: what its one odd recording on the second day holds, and
# the state that day must take.
RULES = [
    ("FITERR", dict(fit_error="marks out of order", fit_rate=""), "timing"),
    ("MISS11", dict(fit_missing="11"), "timing"),
    ("MISS10", dict(fit_missing="10"), "ok"),  # exactly the limit: not beyond it
    ("RMS150", dict(fit_residual_rms_us="150.5"), "timing"),
    ("PPM600", dict(fit_ppm="-600.0"), "timing"),
    ("NOMARK", dict(fit_rate="", fit_ppm="", fit_missing=""), "timing"),
    ("BROKEN", dict(error="Invalid format", start="", station_code=""), "broken"),
    ("BOTH", dict(error="Invalid format", fit_residual_rms_us="150.5"), "broken"),
    ("SHORT", None, "partial"),  # the recording is not there
]


def test_each_rule_of_a_day_on_a_synthetic_table(tmp_path):
    import kirva.archive as archive

    rows = []
    for station, odd, _ in RULES + [("NOGPS", "all", "ok")]:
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
                    fit_missing="0",
                )
                if odd == "all":  # a station without GPS: no fits at all, not a fault
                    row.update(fit_rate="", fit_ppm="", fit_residual_rms_us="", fit_missing="")
                elif day == DAYS[1] and hour == 7:
                    if odd is None:
                        continue
                    row.update(odd)
                rows.append([row[c] for c in archive.COLUMNS])
    table = tmp_path / "table.csv"
    write_csv(table, archive.COLUMNS, rows)
    site = tmp_path / "site"
    run(["report", str(table), "-o", str(site)], str(tmp_path))
    summary = json.loads((site / "summary.json").read_text())
    states = {s: [d["state"] for d in v["days"].values()] for s, v in summary["stations"].items()}
    assert states == {
        station: ["ok", state] for station, _, state in RULES + [("NOGPS", None, "ok")]
    }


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
    assert partial.get_attribute("title") == f"BEUCCL {DAYS[0]}: partial; 18 of 24 recordings"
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

    matrix.find_element(
        By.CSS_SELECTOR, f'td[data-station="BEHUMA"][data-day="{DAYS[1]}"] a'
    ).click()
    assert browser.current_url.endswith(f"station-BEHUMA.html#d-{DAYS[1]}")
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
                fit_missing="0",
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
