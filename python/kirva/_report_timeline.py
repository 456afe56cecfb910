"""A station's availability as inline SVG: bars of covered time, breaks where it has none.

Two pictures from the same merged runs (_archive_days.Merged): the whole period on one bar,
and a raster of the newest days, one bar each over 24 hours with hour ticks.  Runs closer
than half a pixel are drawn as one bar, so a year stays at most a bar per pixel column; each
bar carries its UTC start and end as data attributes and a tooltip.
"""

from __future__ import annotations

from html import escape

import numpy as np

from ._report_svg import NS_PER_DAY, _time_ticks

WIDTH = 860
LEFT, RIGHT = 88, 16
BAR = 16
ROW = 20
RASTER_DAYS = 31  # the raster shows the newest days of the period


def _iso(ns: int) -> str:
    return str(np.datetime64(int(ns), "ns").astype("datetime64[s]")).replace("T", " ")


def _bars(first: np.ndarray, end: np.ndarray, t0: int, t1: int, y: float) -> list[str]:
    plot_w = WIDTH - LEFT - RIGHT
    keep = (end > t0) & (first < t1)
    first, end = np.maximum(first[keep], t0), np.minimum(end[keep], t1)
    if not len(first):
        return []
    scale = plot_w / max(1, t1 - t0)
    x0 = (first - t0) * scale
    x1 = (end - t0) * scale
    # Runs less than half a pixel apart become one bar.
    new = np.r_[True, x0[1:] > np.maximum.accumulate(x1)[:-1] + 0.5]
    starts = np.flatnonzero(new)
    lows = x0[starts]
    highs = np.maximum.reduceat(x1, starts)
    ends_ns = np.maximum.reduceat(end, starts)
    out = []
    for k, (lo, hi) in enumerate(zip(lows, highs)):
        a, b = _iso(first[starts[k]]), _iso(ends_ns[k])
        out.append(
            f'<rect class="covered" x="{LEFT + lo:.2f}" y="{y:.1f}" '
            f'width="{max(hi - lo, 0.6):.2f}" height="{BAR}" data-from="{a}" data-to="{b}">'
            f"<title>{a} to {b} UTC</title></rect>"
        )
    return out


def period_timeline(first: np.ndarray, end: np.ndarray, t0: int, t1: int) -> str:
    """One bar over the period [t0, t1) (ns since 1970) with day or month ticks."""
    plot_w = WIDTH - LEFT - RIGHT
    top = 6
    height = top + BAR + 30
    out = [
        f'<svg xmlns="http://www.w3.org/2000/svg" class="timeline" data-chart="timeline" '
        f'viewBox="0 0 {WIDTH} {height}" role="img" aria-label="recorded time over the period">',
        f'<rect class="track" x="{LEFT}" y="{top}" width="{plot_w}" height="{BAR}"/>',
        f'<text class="rowlabel" x="{LEFT - 6}" y="{top + BAR - 4}">period</text>',
    ]
    for t, text in _time_ticks(t0, t1):
        if t0 <= t < t1:
            x = LEFT + (t - t0) / max(1, t1 - t0) * plot_w
            out.append(
                f'<line class="tick" x1="{x:.1f}" x2="{x:.1f}" y1="{top}" y2="{top + BAR + 4}"/>'
                f'<text class="xtick" x="{x:.1f}" y="{top + BAR + 18}">{escape(text)}</text>'
            )
    out += _bars(first, end, t0, t1, top)
    out.append("</svg>")
    return "\n".join(out)


def day_raster(first: np.ndarray, end: np.ndarray, days: list[str]) -> str:
    """A bar per UTC day (the newest RASTER_DAYS of days), 00:00 to 24:00 with hour ticks."""
    days = days[-RASTER_DAYS:]
    plot_w = WIDTH - LEFT - RIGHT
    top = 20
    height = top + ROW * len(days) + 6
    out = [
        f'<svg xmlns="http://www.w3.org/2000/svg" class="timeline" data-chart="days" '
        f'viewBox="0 0 {WIDTH} {height}" role="img" aria-label="recorded time per UTC day">'
    ]
    for hour in range(25):
        x = LEFT + hour / 24 * plot_w
        out.append(
            f'<line class="{"tick" if hour % 6 else "tick major"}" x1="{x:.1f}" x2="{x:.1f}" '
            f'y1="{top - 4}" y2="{top + ROW * len(days)}"/>'
        )
        if hour % 3 == 0:
            out.append(f'<text class="xtick" x="{x:.1f}" y="{top - 8}">{hour:02d}</text>')
    for k, day in enumerate(days):
        y = top + k * ROW + (ROW - BAR) / 2
        t0 = int(np.datetime64(day, "ns").astype(np.int64))
        out.append(f'<g class="day" data-day="{day}">')
        out.append(
            f'<rect class="track" x="{LEFT}" y="{y:.1f}" width="{plot_w}" height="{BAR}"/>'
            f'<text class="rowlabel" x="{LEFT - 6}" y="{y + BAR - 4:.1f}">{day}</text>'
        )
        out += _bars(first, end, t0, t0 + NS_PER_DAY, y)
        out.append("</g>")
    out.append("</svg>")
    return "\n".join(out)
