"""The `report` subcommand of kirva-archive: its options, and the run with its messages.

The site's own modules (pandas and Jinja2 among their imports) load only when the command
runs, so `kirva-archive summary` starts as quickly as before.
"""

from __future__ import annotations

import argparse
import os

import numpy as np

from ._report_options import Limits, parse_interval


def _day(text: str) -> str:
    try:
        return str(np.datetime64(text, "D"))
    except ValueError:
        raise argparse.ArgumentTypeError(f"not a date (YYYY-MM-DD): {text!r}") from None


def _interval(text: str) -> int:
    try:
        return parse_interval(text)
    except ValueError as error:
        raise argparse.ArgumentTypeError(f"{text!r}: {error}") from None


def _positive(text: str) -> float:
    try:
        value = float(text)
    except ValueError:
        raise argparse.ArgumentTypeError(f"not a number: {text!r}") from None
    if not value > 0 or not np.isfinite(value):
        raise argparse.ArgumentTypeError(f"must be above zero: {text!r}")
    return value


def _duty(text: str) -> float:
    from ._archive_days import parse_duty_cycle

    try:
        return parse_duty_cycle(text)
    except ValueError as error:
        raise argparse.ArgumentTypeError(f"{text!r}: {error}") from None


def _percent(text: str) -> float:
    value = _positive(text)
    if value > 100:
        raise argparse.ArgumentTypeError(f"a percentage is at most 100: {text!r}")
    return value


def add_duty_cycle(parser) -> None:
    parser.add_argument(
        "--duty-cycle",
        type=_duty,
        metavar="SHARE",
        default=1.0,
        help="the share of each day a station is meant to record, as 4s/1h, 50%% or 0.5: "
        "the expected seconds of a day are 86400 times it (default: 1, the whole day)",
    )


def _count(n: int, noun: str) -> str:
    return f"{n} {noun}" if n == 1 else f"{n} {noun}s"


def add_parser(commands) -> None:
    defaults = Limits()
    r = commands.add_parser(
        "report",
        help="a static web site of every station's health, day by day",
        description="Writes a static site (HTML, CSS, inline SVG, no scripts) from summary "
        "tables: index.html with a matrix of stations by UTC days coloured by "
        "state (ok, partial, timing, broken, missing) and what needs attention, "
        "a page per station, and summary.json with the same as data.",
    )
    r.add_argument(
        "tables",
        nargs="+",
        metavar="TABLE",
        help="a table written by `kirva-archive summary` (CSV or JSON Lines)",
    )
    r.add_argument(
        "-o",
        "--out",
        required=True,
        metavar="SITE",
        help="the folder to write; an earlier site there is replaced whole",
    )
    r.add_argument(
        "--schedule",
        type=_interval,
        metavar="INTERVAL",
        help="one recording expected per INTERVAL (300, 300s, 5m, 1h; default: "
        "the interval most recordings of each station show)",
    )
    r.add_argument(
        "--from",
        dest="first",
        type=_day,
        metavar="DATE",
        help="first UTC day shown (default: the first day of the period that holds the "
        "bulk of the recordings; recordings far outside it are listed as anomalies)",
    )
    r.add_argument(
        "--to",
        dest="last",
        type=_day,
        metavar="DATE",
        help="last UTC day shown (default: the last day of the period that holds the "
        "bulk of the recordings)",
    )
    r.add_argument("--title", metavar="TEXT", help="the site's title")
    r.add_argument(
        "--max-missing",
        type=_positive,
        metavar="PERCENT",
        default=defaults.max_missing * 100,
        help="timing fault above this share of a recording's seconds without a "
        "mark (default: %(default)g)",
    )
    r.add_argument(
        "--max-rms",
        type=_positive,
        metavar="US",
        default=defaults.max_rms_us,
        help="timing fault above this residual RMS of the fit, in microseconds "
        "(default: %(default)g)",
    )
    r.add_argument(
        "--max-ppm",
        type=_positive,
        metavar="PPM",
        default=defaults.max_ppm,
        help="timing fault beyond this drift of the sound card, in parts per "
        "million (default: %(default)g)",
    )
    r.add_argument(
        "--min-availability",
        type=_percent,
        metavar="PERCENT",
        default=defaults.min_availability * 100,
        help="a day is partial below this share of its expected seconds " "(default: %(default)g)",
    )
    add_duty_cycle(r)
    r.add_argument(
        "--warn-ppm",
        type=_positive,
        metavar="PPM",
        default=defaults.warn_ppm,
        help="mark a station on the index whose sound card drifts beyond this, whatever "
        "its state (default: %(default)g)",
    )
    r.add_argument(
        "--attention-days",
        type=int,
        metavar="N",
        default=defaults.attention_days,
        help="the attention list covers the last N days (default: %(default)s)",
    )


def run(args, prog: str, stderr) -> int:
    if args.first and args.last and args.last < args.first:
        stderr.write(f"{prog}: --to {args.last} is before --from {args.first}\n")
        return 2
    limits = Limits(
        max_missing=args.max_missing / 100,
        max_rms_us=args.max_rms,
        max_ppm=args.max_ppm,
        attention_days=max(0, args.attention_days),
        min_availability=args.min_availability / 100,
        duty_cycle=args.duty_cycle,
        warn_ppm=args.warn_ppm,
    )
    from ._report import SiteError, write_site
    from ._report_table import NotASummaryTable

    try:
        health = write_site(
            args.tables,
            args.out,
            schedule=args.schedule,
            first=args.first,
            last=args.last,
            title=args.title,
            limits=limits,
        )
    except KeyboardInterrupt:
        stderr.write(f"\n{prog}: interrupted; {args.out} left as it was\n")
        return 130
    except NotASummaryTable as error:
        stderr.write(f"{prog}: {error.path}: {error}\n")
        return 1
    except SiteError as error:
        stderr.write(f"{prog}: {error}\n")
        return 1
    except OSError as error:
        stderr.write(f"{prog}: {error.filename or args.out}: {error.strerror or error}\n")
        return 1
    bad = sum(1 for s in health.stations for c in health.cells[s] if c.state != "ok")
    stderr.write(
        f"{prog}: {_count(len(health.stations), 'station')} over "
        f"{_count(len(health.days), 'day')}, {bad} not ok; wrote {args.out}\n"
    )
    return 0


# ---- kirva-archive days ---------------------------------------------------------------------


def add_days_parser(commands) -> None:
    d = commands.add_parser(
        "days",
        help="availability and timing per station and UTC day, in seconds",
        description="Writes a CSV table of one row per station and UTC day, from summary "
        "tables: the seconds covered by recordings (placed by their fitted start and "
        "length), percent_availability, gaps, overlaps, lost frames and timing. "
        "kirva-archive(1) defines every column.",
    )
    d.add_argument(
        "tables",
        nargs="+",
        metavar="TABLE",
        help="a table written by `kirva-archive summary` (CSV or JSON Lines)",
    )
    d.add_argument(
        "-o",
        "--out",
        required=True,
        metavar="DAYS",
        help="the CSV table to write; - writes it to standard output",
    )
    add_duty_cycle(d)


def run_days(args, prog: str, stderr) -> int:
    import sys

    from ._archive_days import day_metrics, days_csv
    from ._output import output_target
    from ._report_table import NotASummaryTable, place, read_summaries

    try:
        if args.out != "-":
            output_target(args.out)
        frame = place(read_summaries(args.tables))
        days = day_metrics(frame, args.duty_cycle)
        text = days_csv(days)
        if args.out == "-":
            sys.stdout.write(text)
            sys.stdout.flush()
        else:
            from . import _kirva

            out = _kirva.AtomicFile(os.fsencode(os.path.abspath(output_target(args.out))))
            try:
                with open(os.fsdecode(out.temp_path), "w", encoding="utf-8", newline="") as f:
                    f.write(text)
                out.commit(True)
            except BaseException:
                out.discard()
                raise
    except KeyboardInterrupt:
        stderr.write(f"\n{prog}: interrupted; {args.out} left as it was\n")
        return 130
    except NotASummaryTable as error:
        stderr.write(f"{prog}: {error.path}: {error}\n")
        return 1
    except OSError as error:
        stderr.write(f"{prog}: {error.filename or args.out}: {error.strerror or error}\n")
        return 1
    stations = len(set(days["station"]))
    stderr.write(
        f"{prog}: {_count(stations, 'station')}, {_count(len(days), 'station-day')}; "
        f"wrote {args.out}\n"
    )
    return 0
