"""The network's health as a static site: `kirva-archive report`.

    kirva-archive report TABLE... -o SITE [--schedule 5m] [--from DATE] [--to DATE]
                         [--title TEXT] [--max-missing PCT] [--max-rms US] [--max-ppm PPM]

Reads summary tables, judges every station on every UTC day (_report_health), and writes
index.html (the matrix and what needs attention), a page per station, style.css and
summary.json.  Plain HTML and CSS with inline SVG: no script, nothing from the network, so
the pages read the same from file:// and from any web server.  The folder is written beside
SITE and swapped into place, so a reader never sees half a site; an earlier site is
replaced only when it is one this command wrote.  Nothing on the pages depends on the time
of the run or the tables' names, so equal tables give equal sites, byte for byte.
"""

from __future__ import annotations

import ctypes
import errno
import json
import os
import re
import shutil
import tempfile

import numpy as np
import pandas as pd

from ._report_health import BULK_GAP_DAYS, STATES, Health, assess, describe
from ._report_options import Limits, format_interval
from ._report_svg import MAX_POINTS, NS_PER_DAY, time_chart
from ._archive_days import merge_spans
from ._placement import NAT, table_spans
from ._report_table import place, read_summaries
from ._report_timeline import day_raster, period_timeline

TEMPLATES = os.path.join(os.path.dirname(os.path.abspath(__file__)), "report_site")
MARKER = "kirva-archive report"  # summary.json's "generator": this command's own site
SYMBOL = {"ok": "", "partial": "p", "broken": "B", "timing": "T", "missing": "\u2013"}
MEANING = {
    "ok": "the expected seconds recorded, all readable, timing fine",
    "partial": "fewer seconds recorded than expected",
    "timing": "a recording whose timing cannot be trusted",
    "broken": "a recording that fails to open",
    "missing": "no recording at all",
}
MAX_LISTED = 1000  # failing recordings listed on a station page


class SiteError(Exception):
    """The site cannot be written where it was asked for."""


def display(text: str) -> str:
    """A path read with surrogate escapes, as readable text (undecodable bytes as U+FFFD)."""
    return text.encode("utf-8", "surrogateescape").decode("utf-8", "replace")


def slug(station: str, taken: set[str]) -> str:
    """A file name for a station's page: its code where that is safe, unique in the site."""
    base = re.sub(r"[^A-Za-z0-9_-]", lambda m: f"~{ord(m.group()):x}", station) or "_"
    name, k = base, 1
    while name.lower() in taken:
        k += 1
        name = f"{base}-{k}"
    taken.add(name.lower())
    return f"station-{name}.html"


# ---- The pages' data ----------------------------------------------------------------------


def _months(days: list[str]) -> list[tuple[str, int]]:
    months: list[tuple[str, int]] = []
    for day in days:
        if months and months[-1][0] == day[:7]:
            months[-1] = (months[-1][0], months[-1][1] + 1)
        else:
            months.append((day[:7], 1))
    return months


def _weeks(cells) -> list[tuple[str, list]]:
    """The calendar: (Monday, seven cells) per week, None outside the period."""
    if not cells:
        return []
    first = np.datetime64(cells[0].day)
    weekday = int((first.astype("datetime64[D]").astype(np.int64) - 4) % 7)  # 1970-01-05: Mon
    slots = [None] * weekday + list(cells)
    slots += [None] * (-len(slots) % 7)
    monday = first - np.timedelta64(weekday, "D")
    return [
        (str(monday + np.timedelta64(i, "D")), slots[i : i + 7]) for i in range(0, len(slots), 7)
    ]


def _text(value, digits: int) -> str:
    if value is None or not np.isfinite(value):
        return ""
    return f"{value:.{digits}f}"


def _station_data(
    health: Health,
    station: str,
    rows: pd.DataFrame,
    t0: int,
    t1: int,
    limits: Limits,
    runs: tuple[np.ndarray, np.ndarray],
) -> dict:
    times = rows["time"].to_numpy().astype("datetime64[ns]").astype(np.int64)
    fitted = rows["fit_rate"].notna().to_numpy()
    few = len(rows) <= MAX_POINTS
    labels = None
    if few:
        stamps = np.datetime_as_string(rows["time"].to_numpy().astype("datetime64[s]"))
        names = [os.path.basename(display(p)) for p in rows["path"]]
        labels = [f"{s.replace('T', ' ')} {n}" for s, n in zip(stamps, names)]

    def chart(name, label, column, unit, digits, limit=(), zero=False):
        values = rows[column].to_numpy(dtype=np.float64)
        titles = None
        if labels is not None:
            titles = [f"{lab}: {_text(v, digits)} {unit}" for lab, v in zip(labels, values)]
        return time_chart(name, label, t0, t1, times, values, titles, limit, zero)

    drift = chart("drift", "drift (ppm)", "fit_ppm", "ppm", 1, (-limits.max_ppm, limits.max_ppm))
    rms = chart(
        "rms",
        "residual RMS (\u00b5s)",
        "fit_residual_rms_us",
        "\u00b5s",
        1,
        (limits.max_rms_us,),
        zero=True,
    )
    missing = chart("missing", "seconds without a mark", "unmarked_s", "s", 0, zero=True)

    daily = []
    if len(rows):
        grouped = rows.groupby("day")
        stats = grouped.agg(
            n=("path", "size"),
            fits=("fit_rate", "count"),
            ppm_min=("fit_ppm", "min"),
            ppm_med=("fit_ppm", "median"),
            ppm_max=("fit_ppm", "max"),
            rms_med=("fit_residual_rms_us", "median"),
            rms_max=("fit_residual_rms_us", "max"),
            missing=("unmarked_s", "sum"),
            timing=("timing", "sum"),
            broken=("broken", "sum"),
        )
        for d, s in zip(
            stats.index.to_numpy().astype("datetime64[D]"), stats.itertuples(index=False)
        ):
            daily.append(
                dict(
                    day=str(d),
                    n=int(s.n),
                    fits=int(s.fits),
                    ppm_min=_text(s.ppm_min, 1),
                    ppm_med=_text(s.ppm_med, 1),
                    ppm_max=_text(s.ppm_max, 1),
                    rms_med=_text(s.rms_med, 1),
                    rms_max=_text(s.rms_max, 1),
                    missing=_text(s.missing, 0),
                    timing=int(s.timing),
                    broken=int(s.broken),
                )
            )

    failing_rows = rows.loc[(rows["error"] != "") | rows["timing"]]
    failing_rows = failing_rows.sort_values(["time", "path"], ascending=[False, True])
    failing = [
        dict(
            time=str(t.astype("datetime64[s]")).replace("T", " "),
            path=display(p),
            error=e or r,
        )
        for t, p, e, r in zip(
            failing_rows["time"].to_numpy()[:MAX_LISTED],
            failing_rows["path"][:MAX_LISTED],
            failing_rows["error"][:MAX_LISTED],
            failing_rows["reason"][:MAX_LISTED],
        )
    ]
    why = _why(health.cells[station], failing_rows)

    readable = rows.loc[rows["error"] == ""]
    metadata = []
    if len(readable):
        newest = readable.iloc[int(np.argmax(readable["time"].to_numpy()))]
        metadata = _metadata(newest)
    cells = health.cells[station]
    days = [c.day for c in cells]
    return dict(
        station=station,
        cells=cells,
        weeks=_weeks(cells),
        drift=drift,
        rms=rms,
        missing=missing,
        daily=daily,
        failing=failing,
        failing_total=len(failing_rows),
        why=why,
        timeline=period_timeline(runs[0], runs[1], t0, t1),
        raster=day_raster(runs[0], runs[1], days),
        raster_days=min(len(days), 31),
        metadata=metadata,
        recordings=len(rows),
        interval=format_interval(health.interval[station]),
        timed=bool(fitted.any()),
    )


def _why(cells, failing_rows: pd.DataFrame) -> list[dict]:
    """Every day that is not ok, newest first, with what makes it so: the files with their
    errors or timing faults, or the seconds that are missing."""
    files: dict[str, list] = {}
    for d, p, e, r in zip(
        failing_rows["day"].to_numpy().astype("datetime64[D]"),
        failing_rows["path"],
        failing_rows["error"],
        failing_rows["reason"],
    ):
        files.setdefault(str(d), []).append((display(p), e or r))
    out = []
    listed = 0
    for cell in reversed(cells):
        if cell.state == "ok":
            continue
        day_files = files.get(cell.day, []) if cell.state in ("broken", "timing") else []
        day_files = day_files[: max(0, MAX_LISTED - listed)]
        listed += len(day_files)
        out.append(dict(cell=cell, files=day_files, text=describe(cell)))
    return out


def _metadata(row) -> list[tuple[str, str]]:
    """What the station's newest readable recording says about the station, as the table
    holds it (the recordings themselves are not read: equal tables give equal pages)."""
    import kirva

    path = row["path"]
    items = [
        ("station code", row["station_code"]),
        ("beacon code", row["beacon_code"]),
        ("recording", display(path)),
        ("start (UTC)", str(np.datetime64(row["time"], "s")).replace("T", " ")),
        ("kind", row["kind"]),
        ("sample rate (Hz)", _text(row["sample_rate"], 3)),
        ("channels", _text(row["channels"], 0)),
        ("GPS channel decoded", _text(row["gps_channel"], 0)),
    ]
    try:
        named = kirva.parse_filename(path)
        items.append(("antenna system (file name)", f"SYS{named.antenna_id:03d}"))
    except (kirva.KirvaError, ValueError, TypeError):
        pass
    if row["kind"] == "station":
        items += [
            ("observer code", row["observer_code"]),
            ("antenna", _text(row["antenna_id"], 0)),
        ]
        if np.isfinite(row["antenna_latitude"]):
            items.append(
                (
                    "antenna position",
                    f"{row['antenna_latitude']:.5f}, {row['antenna_longitude']:.5f}, "
                    f"{row['antenna_altitude']:.1f} m",
                )
            )
        if np.isfinite(row["antenna_azimuth"]):
            items.append(
                (
                    "antenna azimuth, elevation (\u00b0)",
                    f"{row['antenna_azimuth']:.1f}, {row['antenna_elevation']:.1f}",
                )
            )
        items += [
            ("beacon frequency (Hz)", _text(row["beacon_frequency"], 1)),
            ("description", row["description"]),
        ]
    return [(k, v) for k, v in items if v not in ("", None)]


def _summary_json(
    health: Health, title: str, total_rows: int, unplaced: list, anomalies: list, files: list
) -> dict:
    limits = health.limits
    return {
        "generator": MARKER,
        "title": title,
        "period": {
            "from": health.days[0] if health.days else None,
            "to": health.days[-1] if health.days else None,
        },
        "recordings": total_rows,
        "limits": {
            "max_missing_percent": limits.max_missing * 100,
            "max_fit_residual_rms_us": limits.max_rms_us,
            "max_fit_ppm": limits.max_ppm,
            "attention_days": limits.attention_days,
            "min_availability_percent": limits.min_availability * 100,
            "duty_cycle": limits.duty_cycle,
            "warn_fit_ppm": limits.warn_ppm,
        },
        "worst_fit_ppm": {s: health.drift[s] for s in health.stations if s in health.drift},
        "states": list(STATES),
        "stations": {
            s: {
                "interval_s": health.interval[s],
                "days": {
                    c.day: {k: v for k, v in c.as_dict().items() if k not in ("station", "day")}
                    for c in health.cells[s]
                },
            }
            for s in health.stations
        },
        "attention": health.attention,
        "unplaced": unplaced,
        "anomalies": anomalies,
        "files": files,
    }


# ---- Writing the folder ---------------------------------------------------------------------


def _exchange(a: str, b: str) -> bool:
    """Swaps two paths in one step (Linux renameat2 RENAME_EXCHANGE); False if unsupported."""
    try:
        libc = ctypes.CDLL(None, use_errno=True)
        renameat2 = libc.renameat2
    except (OSError, AttributeError):
        return False
    at_fdcwd, rename_exchange = -100, 2
    if renameat2(at_fdcwd, os.fsencode(a), at_fdcwd, os.fsencode(b), rename_exchange) == 0:
        return True
    code = ctypes.get_errno()
    if code in (errno.EINVAL, errno.ENOSYS, errno.EOPNOTSUPP):
        return False
    raise OSError(code, os.strerror(code), b)


def _is_our_site(folder: str) -> bool:
    try:
        entries = os.listdir(folder)
    except NotADirectoryError:
        return False
    if not entries:
        return True
    try:
        with open(os.path.join(folder, "summary.json"), encoding="utf-8") as f:
            return json.load(f).get("generator") == MARKER
    except (OSError, ValueError, AttributeError):
        return False


def _our_files(folder: str) -> set[str] | None:
    """The names an earlier run wrote into folder (from its summary.json), None if unknown."""
    try:
        with open(os.path.join(folder, "summary.json"), encoding="utf-8") as f:
            files = json.load(f).get("files")
    except (OSError, ValueError, AttributeError):
        return None
    return set(files) if isinstance(files, list) else None


def _theirs(out: str) -> list[str]:
    """What someone else put into an earlier site: names it did not write itself."""
    ours = _our_files(out)
    names = []
    for name in sorted(os.listdir(out)):
        if ours is not None:
            mine = name in ours
        else:  # a site of an earlier version: its own names by their pattern
            mine = name in ("index.html", "style.css", "summary.json") or (
                name.startswith("station-") and name.endswith(".html")
            )
        if not mine:
            names.append(name)
    return names


def _install(temp: str, out: str) -> None:
    if not os.path.lexists(out):
        os.rename(temp, out)
        return
    if os.path.islink(out) or not os.path.isdir(out) or not _is_our_site(out):
        raise SiteError(f"{out}: exists and is not a site written by {MARKER}; " "not replacing it")
    # Files the operator put into the site (a logo, notes, a .htaccess) move to the new one.
    theirs = _theirs(out)
    clash = [n for n in theirs if os.path.lexists(os.path.join(temp, n))]
    if clash:
        raise SiteError(
            f"{out}: holds {', '.join(clash)}, not written by {MARKER}, under a name the new "
            "site needs; move it away first"
        )
    for name in theirs:
        os.rename(os.path.join(out, name), os.path.join(temp, name))
    try:
        if _exchange(temp, out):
            shutil.rmtree(temp)
            return
        old = temp + ".old"
        os.rename(out, old)
    except BaseException:
        for name in theirs:  # back where they were
            os.rename(os.path.join(temp, name), os.path.join(out, name))
        raise
    os.rename(temp, out)
    shutil.rmtree(old)


def _write(folder: str, name: str, text: str) -> None:
    with open(os.path.join(folder, name), "w", encoding="utf-8", newline="\n") as f:
        f.write(text)


def write_site(
    tables: list[str],
    out: str,
    *,
    schedule: int | None = None,
    first: str | None = None,
    last: str | None = None,
    title: str | None = None,
    limits: Limits = Limits(),
) -> Health:
    """Writes the site of the tables to the folder out; returns the assessment.

    Raises NotASummaryTable, SiteError and OSError (with the file's name).
    """
    import jinja2

    frame = place(read_summaries(tables))
    total_rows = len(frame)
    health = assess(
        frame,
        limits,
        schedule,
        np.datetime64(first, "D") if first else None,
        np.datetime64(last, "D") if last else None,
    )
    title = title or "Kirva network health"

    env = jinja2.Environment(
        loader=jinja2.FileSystemLoader(TEMPLATES),
        autoescape=True,
        trim_blocks=True,
        lstrip_blocks=True,
        keep_trailing_newline=True,
        undefined=jinja2.StrictUndefined,
    )
    taken: set[str] = set()
    pages = {s: slug(s, taken) for s in health.stations}
    anomalies = [
        dict(
            path=display(p),
            station=st,
            time=str(np.datetime64(t, "s")).replace("T", " "),
            error=e,
        )
        for p, st, t, e in zip(
            health.anomalies["path"],
            health.anomalies["station"],
            health.anomalies["time"].to_numpy(),
            health.anomalies["error"],
        )
    ]
    unplaced = [
        dict(path=display(p), error=e or f"timing fit: {fe}")
        for p, e, fe in zip(
            health.unplaced["path"], health.unplaced["error"], health.unplaced["fit_error"]
        )
    ]
    last_day = [health.cells[s][-1].state for s in health.stations] if health.days else []
    today = [
        (state, last_day.count(state))
        for state in ("broken", "timing", "partial", "missing", "ok")
        if last_day.count(state)
    ]
    common = dict(
        title=title,
        days=health.days,
        limits=limits,
        symbol=SYMBOL,
        meaning=MEANING,
        states=["ok", "partial", "timing", "broken", "missing"],
        pages=pages,
        describe=describe,
        total_rows=total_rows,
        interval_given=health.interval_given,
        period=(health.days[0], health.days[-1]) if health.days else None,
        bulk=health.bulk,
        anomalies=anomalies,
        drift=health.drift,
        bulk_gap=BULK_GAP_DAYS,
    )

    out = os.path.abspath(out.rstrip("/") or "/")
    parent = os.path.dirname(out)
    try:
        temp = tempfile.mkdtemp(prefix="." + os.path.basename(out) + ".", suffix=".tmp", dir=parent)
    except OSError as error:
        raise OSError(error.errno, error.strerror, out) from None
    try:
        umask = os.umask(0)
        os.umask(umask)
        os.chmod(temp, 0o777 & ~umask)
        _write(
            temp,
            "index.html",
            env.get_template("index.html").render(
                common,
                stations=health.stations,
                cells=health.cells,
                months=_months(health.days),
                intervals={s: format_interval(health.interval[s]) for s in health.stations},
                attention=health.attention,
                unplaced=unplaced,
                today=today,
            ),
        )
        if health.days:
            t0 = int(np.datetime64(health.days[0], "ns").astype(np.int64))
            t1 = int(np.datetime64(health.days[-1], "ns").astype(np.int64)) + NS_PER_DAY
        # One stable sort by station and time (ties keep the tables' path order), then a
        # slice per station: far cheaper than a group's copy and sort per station.
        rows = health.rows
        codes, names = pd.factorize(rows["station"], sort=True)
        # Every station's covered time, merged on the axis of fitted times.
        span_first, span_end = table_spans(rows)
        on_axis = (rows["error"] == "").to_numpy() & (span_first != NAT) & (span_end > span_first)
        merged = merge_spans(codes[on_axis], span_first[on_axis], span_end[on_axis])
        run_bounds = np.searchsorted(merged.run_code, np.arange(len(names) + 1))
        order = np.lexsort((rows["time"].to_numpy().astype(np.int64), codes))
        rows = rows.take(order)
        bounds = np.searchsorted(codes[order], np.arange(len(names) + 1))
        for k, station in enumerate(names):
            part = rows.iloc[bounds[k] : bounds[k + 1]]
            r = slice(run_bounds[k], run_bounds[k + 1])
            runs = (merged.run_first[r], merged.run_end[r])
            data = _station_data(health, station, part, t0, t1, limits, runs)
            _write(temp, pages[station], env.get_template("station.html").render(common, **data))
        shutil.copyfile(os.path.join(TEMPLATES, "style.css"), os.path.join(temp, "style.css"))
        os.chmod(os.path.join(temp, "style.css"), 0o666 & ~umask)
        files = sorted(os.listdir(temp)) + ["summary.json"]
        summary = _summary_json(health, title, total_rows, unplaced, anomalies, files)
        _write(temp, "summary.json", json.dumps(summary, indent=1, sort_keys=True) + "\n")
        _install(temp, out)
    except BaseException:
        shutil.rmtree(temp, ignore_errors=True)
        raise
    return health
