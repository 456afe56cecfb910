"""Time charts as inline SVG text, written directly.

A chart here is a few axes, ticks and a cloud of points: a page of string formatting, where
matplotlib's SVG backend would bring seconds of start-up per run, ids and metadata that
change between runs (the site must be byte-for-byte reproducible) and a file per figure
several times larger.  Numbers are printed with fixed precision, so equal inputs give
equal text.

Up to MAX_POINTS points are drawn one by one, each with its time and value as a tooltip and
as data attributes; beyond that, each pixel column draws one vertical stroke from its lowest
to its highest value, so a year of five-minute recordings stays a small file that still shows
every outlier.
"""

from __future__ import annotations

import math
from html import escape

import numpy as np

WIDTH = 860
HEIGHT = 230
LEFT, RIGHT, TOP, BOTTOM = 64, 16, 14, 40
MAX_POINTS = 2000
NS_PER_DAY = 86400 * 10**9


def nice_ticks(low: float, high: float, count: int = 5) -> list[float]:
    """Round tick values covering [low, high]."""
    if not (math.isfinite(low) and math.isfinite(high)):
        return [0.0, 1.0]
    if high <= low:
        if low == 0:
            high = 1.0  # magnitudes that are all zero: keep the axis at and above zero
        else:
            pad = abs(low) * 0.1
            low, high = low - pad, high + pad
    raw = (high - low) / count
    magnitude = 10 ** math.floor(math.log10(raw))
    step = next(m * magnitude for m in (1, 2, 2.5, 5, 10) if m * magnitude >= raw)
    first = math.floor(low / step) * step
    ticks = []
    value = first
    while value < high + step * 0.999:
        ticks.append(round(value, 10))
        value += step
    return ticks


def _number(value: float) -> str:
    text = f"{value:.6g}"
    return "0" if text == "-0" else text


def _time_ticks(t0: int, t1: int) -> list[tuple[int, str]]:
    """(ns since 1970, label) for day or month boundaries across [t0, t1]."""
    days = (t1 - t0) / NS_PER_DAY
    d0 = np.datetime64(t0, "ns").astype("datetime64[D]")
    d1 = np.datetime64(t1, "ns").astype("datetime64[D]")
    if days <= 62:
        step = max(1, math.ceil(days / 10))
        ticks = np.arange(d0, d1 + 1, step)
        return [(int(d.astype("datetime64[ns]").astype(np.int64)), str(d)[5:]) for d in ticks]
    m0 = d0.astype("datetime64[M]")
    m1 = d1.astype("datetime64[M]")
    months = np.arange(m0, m1 + 1)
    step = max(1, math.ceil(len(months) / 12))
    return [(int(m.astype("datetime64[ns]").astype(np.int64)), str(m)) for m in months[::step]]


def time_chart(
    name: str,
    label: str,
    t0: int,
    t1: int,
    times: np.ndarray,
    values: np.ndarray,
    titles: list[str] | None = None,
    limits: tuple[float, ...] = (),
    zero: bool = False,
) -> str:
    """An SVG chart of values (y) against times (ns since 1970, x) over [t0, t1).

    label names the y axis with its unit; limits are drawn as dashed lines where they fall
    inside the values' range; zero keeps 0 on the axis (counts and magnitudes).
    """
    plot_w = WIDTH - LEFT - RIGHT
    plot_h = HEIGHT - TOP - BOTTOM
    ok = np.isfinite(values)
    times, values = times[ok], values[ok]
    if titles is not None:
        titles = [t for t, keep in zip(titles, ok) if keep]
    if len(values):
        low, high = float(values.min()), float(values.max())
    else:
        low, high = 0.0, 1.0
    if zero:
        low, high = min(low, 0.0), max(high, 0.0)
    ticks = nice_ticks(low, high)
    y0, y1 = ticks[0], ticks[-1]
    span_t = max(1, t1 - t0)

    def x_of(t):
        return LEFT + (np.asarray(t, dtype=np.float64) - t0) / span_t * plot_w

    def y_of(v):
        return TOP + plot_h - (np.asarray(v, dtype=np.float64) - y0) / (y1 - y0) * plot_h

    out = [
        f'<svg xmlns="http://www.w3.org/2000/svg" class="chart" data-chart="{name}" '
        f'viewBox="0 0 {WIDTH} {HEIGHT}" role="img" aria-label="{escape(label)}">',
        f'<rect class="plot" x="{LEFT}" y="{TOP}" width="{plot_w}" height="{plot_h}"/>',
    ]
    for tick in ticks:
        y = float(y_of(tick))
        out.append(
            f'<line class="grid" x1="{LEFT}" x2="{LEFT + plot_w}" y1="{y:.1f}" '
            f'y2="{y:.1f}"/><text class="ytick" x="{LEFT - 6}" y="{y + 4:.1f}">'
            f"{_number(tick)}</text>"
        )
    for t, text in _time_ticks(t0, t1):
        if t < t0 or t >= t1:
            continue
        x = float(x_of(t))
        out.append(
            f'<line class="grid" x1="{x:.1f}" x2="{x:.1f}" y1="{TOP}" '
            f'y2="{TOP + plot_h}"/><text class="xtick" x="{x:.1f}" '
            f'y="{TOP + plot_h + 16}">{escape(text)}</text>'
        )
    for limit in limits:
        if y0 <= limit <= y1:
            y = float(y_of(limit))
            out.append(
                f'<line class="limit" x1="{LEFT}" x2="{LEFT + plot_w}" y1="{y:.1f}" '
                f'y2="{y:.1f}"><title>limit {_number(limit)}</title></line>'
            )
    out.append(
        f'<text class="ylabel" x="12" y="{TOP + plot_h / 2:.1f}" '
        f'transform="rotate(-90 12 {TOP + plot_h / 2:.1f})">{escape(label)}</text>'
    )
    out.append(f'<text class="xlabel" x="{LEFT + plot_w / 2:.1f}" y="{HEIGHT - 4}">' "UTC</text>")
    if len(values) == 0:
        out.append(
            f'<text class="nodata" x="{LEFT + plot_w / 2:.1f}" '
            f'y="{TOP + plot_h / 2:.1f}">no values</text>'
        )
    elif len(values) <= MAX_POINTS:
        xs, ys = x_of(times), y_of(values)
        for k in range(len(values)):
            title = escape(titles[k]) if titles is not None else ""
            out.append(
                f'<circle class="point" cx="{xs[k]:.1f}" cy="{ys[k]:.1f}" r="2.5" '
                f'data-value="{_number(float(values[k]))}"><title>{title}</title>'
                "</circle>"
            )
    else:
        column = np.clip(((times - t0) / span_t * plot_w).astype(np.int64), 0, plot_w - 1)
        order = np.argsort(column, kind="stable")
        column, sorted_values = column[order], values[order]
        starts = np.flatnonzero(np.r_[True, column[1:] != column[:-1]])
        lows = np.minimum.reduceat(sorted_values, starts)
        highs = np.maximum.reduceat(sorted_values, starts)
        parts = []
        for c, lo, hi in zip(column[starts], y_of(lows), y_of(highs)):
            # A column of equal values still draws a visible dot.
            top = min(hi, lo - 1.5)
            parts.append(f"M{LEFT + c + 0.5:.1f} {lo:.1f}V{top:.1f}")
        out.append(
            f'<path class="range" d="{"".join(parts)}"><title>lowest to highest '
            f"value of each pixel column ({len(values)} recordings)</title></path>"
        )
    out.append("</svg>")
    return "\n".join(out)
