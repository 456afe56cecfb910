"""The timing fit at its edges, against independent references: a pulse present under a wrong
or stale label, time steps of the receiver's labels, the standard errors of rate and start
(numpy's least squares, scipy's linear regression), and a line that holds less than half of
the marks but far more than any other (a RANSAC written here)."""

import numpy as np
import pytest
from scipy import stats

import kirva

T0 = 1704067200000000  # 2024-01-01T00:00:00Z, microseconds
SECOND = 1000000


def marks_of(positions, times):
    m = np.zeros(len(positions), kirva.PPS_DTYPE)
    m["position"] = np.asarray(positions, np.int64)
    m["time"] = np.asarray(times, np.int64).astype("datetime64[us]")
    return m


def clean(n, rate=48000.0, first_frame=4800.0):
    k = np.arange(n)
    return marks_of(np.round(first_frame + k * rate), T0 + k * SECOND)


def us(t):
    return int(np.datetime64(t, "us").astype(np.int64))


def ten_with_sixth_an_hour_late():
    m = clean(10, first_frame=0.0)
    m["time"][5] += np.timedelta64(3600 * SECOND, "us")
    return m


# (name, marks, used, outliers, out of order, missing)
PRESENT = [
    ("sixth of ten an hour late", ten_with_sixth_an_hour_late(), 9, 1, 0, 0),
    (
        "stale label 10 frames late",
        marks_of([0, 48010, 96000], [T0, T0, T0 + 2 * SECOND]),
        2,
        0,
        1,
        0,
    ),
    ("the second truly empty", marks_of([0, 96000], [T0, T0 + 2 * SECOND]), 2, 0, 0, 1),
]


@pytest.mark.parametrize("name, marks, used, outliers, out_of_order, missing", PRESENT)
def test_a_present_pulse_is_never_a_missing_second(
    name, marks, used, outliers, out_of_order, missing
):
    fit = kirva.fit_pps(marks, 48000)
    assert (fit.n_used, fit.n_outliers, fit.n_out_of_order, fit.n_missing) == (
        used,
        outliers,
        out_of_order,
        missing,
    )


def per_side_reference(positions, times, side):
    """One slope, an offset per side, by numpy's least squares; with the covariance."""
    x = (positions - positions.mean()).astype(float)
    y = (times - T0).astype(float)
    design = np.column_stack([x, side == 0, side == 1]).astype(float)
    coef, *_ = np.linalg.lstsq(design, y, rcond=None)
    return coef, design, x, y


@pytest.mark.parametrize("seed", [0, 1, 2])
@pytest.mark.parametrize(
    "n, first, last, seconds",
    [(300, 210, 300, 1), (300, 150, 300, 1), (100, 40, 100, 2), (120, 0, 30, 18)],
    ids=["last 90 of 300 +1 s", "a tie +1 s", "the majority +2 s", "the first 30 +18 s"],
)
def test_a_time_step_is_found_and_fitted_per_side(n, first, last, seconds, seed):
    rate = 48000.0 * (1 - 37e-6)
    rng = np.random.default_rng(seed)
    positions = np.round(4800 + np.arange(n) * rate + rng.normal(0, 2, n)).astype(np.int64)
    times = T0 + np.arange(n) * SECOND
    side = np.zeros(n, int)
    side[first:last] = 1
    labels = times + side * seconds * SECOND
    marks = marks_of(positions, labels)
    fit = kirva.fit_pps(marks[rng.permutation(n)] if seed else marks, 48000)
    assert (fit.n_used, fit.n_outliers, fit.n_missing) == (n, 0, 0)

    coef, design, x, y = per_side_reference(positions, labels, side)
    assert fit.sample_rate == pytest.approx(1e6 / coef[0], abs=1e-6)
    # Frame 0's side is that of the first mark.
    zero_side = side[0]
    start = T0 + coef[1 + zero_side] - positions.mean() * coef[0]
    assert us(fit.start) == pytest.approx(start, abs=1.0)
    assert us(fit.start) == pytest.approx(T0 - 0.1e6 + zero_side * seconds * SECOND, abs=100)

    assert len(fit.steps) == 1
    (step,) = fit.steps
    at = first if first > 0 else last
    assert step.position == positions[at]
    assert step.seconds == (seconds if first > 0 else -seconds)
    assert abs(us(step.time) - (times[at] + zero_side * seconds * SECOND)) < 100

    # The standard error of the rate from the covariance of the same model.
    residual = y - design @ coef
    s2 = residual @ residual / (n - 3)
    cov = s2 * np.linalg.inv(design.T @ design)
    slope_se = np.sqrt(cov[0, 0])
    assert fit.sample_rate_stderr == pytest.approx(fit.sample_rate * slope_se / coef[0], rel=0.02)


def test_the_order_of_the_table_never_matters():
    marks = clean(300)
    marks["time"][150:] += np.timedelta64(SECOND, "us")
    fits = [
        kirva.fit_pps(marks[np.random.default_rng(s).permutation(300)], 48000) for s in range(4)
    ]
    assert all(f == fits[0] for f in fits)


def test_interleaved_lines_of_equal_size_are_refused():
    marks = clean(100)
    marks["time"][1::2] += np.timedelta64(2 * SECOND, "us")
    with pytest.raises(ValueError, match="Two lines of time against position hold 50 marks each"):
        kirva.fit_pps(marks, 48000)


def numpy_line(x, y):
    """Slope, intercept and their standard errors by numpy's least squares."""
    (slope, intercept), unscaled = np.polyfit(x, y, 1, cov="unscaled")
    residual = y - (slope * x + intercept)
    s2 = residual @ residual / (len(x) - 2)
    return slope, intercept, np.sqrt(s2 * unscaled[0, 0]), np.sqrt(s2 * unscaled[1, 1])


@pytest.mark.parametrize("jitter_us, n", [(500.0, 600), (50.0, 3600)])
def test_standard_errors_agree_with_references(jitter_us, n):
    rng = np.random.default_rng(int(jitter_us))
    marks = clean(n)
    marks["time"] += np.round(rng.normal(0, jitter_us, n)).astype("timedelta64[us]")
    fit = kirva.fit_pps(marks, 48000)
    x = marks["position"].astype(float)
    y = (marks["time"].astype(np.int64) - T0).astype(float)
    slope, _, slope_se, intercept_se = numpy_line(x, y)
    assert fit.n_used == n
    assert fit.sample_rate == pytest.approx(1e6 / slope, abs=1e-6)
    assert fit.sample_rate_stderr == pytest.approx(fit.sample_rate * slope_se / slope, rel=1e-3)
    assert fit.ppm_stderr == pytest.approx(fit.sample_rate_stderr / 48000 * 1e6, rel=1e-9)
    assert fit.start_stderr == pytest.approx(intercept_se, rel=1e-3)
    if jitter_us >= 500:
        # scipy's regression agrees where its correlation coefficient keeps its digits.
        reference = stats.linregress(x, y)
        assert fit.sample_rate_stderr == pytest.approx(
            fit.sample_rate * reference.stderr / reference.slope, rel=1e-3
        )
        assert fit.start_stderr == pytest.approx(reference.intercept_stderr, rel=1e-3)


@pytest.mark.parametrize("n, true_ppm", [(2, 0.0), (3, 2.2), (3, 724.0)])
def test_a_few_marks_never_claim_certainty(n, true_ppm):
    marks = clean(n, rate=48000.0 * (1 + true_ppm * 1e-6))
    fit = kirva.fit_pps(marks, 48000)
    assert fit.residual_rms < 11.0
    # The true rate lies within some standard errors, which are never below 1 ppm here.
    assert fit.ppm_stderr > 1.0
    assert abs(fit.ppm - true_ppm) <= 4 * fit.ppm_stderr
    if n == 2:
        assert np.isinf(fit.ppm_stderr) and np.isinf(fit.start_stderr)


def ransac_rate(marks, rng, tolerance_us=1e5, rounds=2000):
    """The rate of the line most marks lie on, from random pairs, refined by least squares."""
    x = marks["position"].astype(float)
    y = (marks["time"].astype(np.int64) - T0).astype(float)
    best = None
    for _ in range(rounds):
        i, j = rng.choice(len(x), 2, replace=False)
        if x[i] == x[j]:
            continue
        slope = (y[j] - y[i]) / (x[j] - x[i])
        inliers = np.abs(y - (y[i] + slope * (x - x[i]))) < tolerance_us
        if best is None or inliers.sum() > best.sum():
            best = inliers
    slope, _ = np.polyfit(x[best], y[best], 1)
    return 1e6 / slope, int(best.sum())


def test_a_line_far_ahead_of_any_other_stands_without_a_majority():
    rng = np.random.default_rng(51)
    rate = 48000.0 * (1 + 17e-6)
    marks = clean(3600, rate=rate)
    wrong = rng.random(3600) < 0.51
    marks["time"][wrong] = (T0 + rng.integers(-86400, 86400, wrong.sum()) * SECOND + 123457).astype(
        "datetime64[us]"
    )
    assert wrong.sum() > 1800
    reference_rate, inliers = ransac_rate(marks, rng)
    fit = kirva.fit_pps(marks, 48000)
    assert fit.n_used == inliers == 3600 - wrong.sum()
    assert fit.sample_rate == pytest.approx(reference_rate, abs=1e-6)
    assert fit.ppm == pytest.approx(17.0, abs=0.001)
    assert fit.n_rival * 10 < fit.n_used


def test_the_archive_row_carries_the_step_and_the_uncertainty(tmp_path):
    from kirva import archive

    marks = clean(60)
    marks["time"][40:] += np.timedelta64(SECOND, "us")
    path = tmp_path / "RAD_BEDOUR_20240101_0000_BEABCD_SYS001.wav"
    kirva.write(path, np.zeros((61 * 48000, 1), np.int16), {"sample_rate": 48000.0}, pps=marks)
    row = archive.summarize(str(path), None, None)
    assert row["error"] is None and row["fit_error"] is None
    assert row["fit_steps"] == 1 and row["fit_step_seconds"] == 1
    assert row["fit_step_at"] == "2024-01-01T00:00:40.000000Z"
    assert row["fit_outliers"] == 0 and row["fit_used"] == 60
    assert 0 < row["fit_ppm_stderr"] < 0.5
    assert row["fit_rate_stderr"] == pytest.approx(row["fit_ppm_stderr"] * 0.048)
    assert 0 < row["fit_start_stderr_us"] < 20
    for c in ("fit_steps", "fit_step_at", "fit_step_seconds", "fit_ppm_stderr"):
        assert c in archive.COLUMNS

    two = tmp_path / "RAD_BEDOUR_20240101_0001_BEABCD_SYS001.wav"
    kirva.write(two, np.zeros((3 * 48000, 1), np.int16), {"sample_rate": 48000.0}, pps=clean(2))
    row = archive.summarize(str(two), None, None)
    assert row["fit_steps"] == 0 and row["fit_step_at"] is None
    # An uncertainty the marks cannot tell: an empty cell.
    assert archive.cell(row["fit_ppm_stderr"]) == ""


def test_resume_reads_again_the_recordings_of_a_table_without_the_new_columns(tmp_path):
    import csv

    from kirva import archive

    root = tmp_path / "root"
    root.mkdir()
    marks = clean(30)
    marks["time"][20:] += np.timedelta64(2 * SECOND, "us")
    for minute in (0, 1):
        kirva.write(
            root / f"RAD_BEDOUR_20240101_000{minute}_BEABCD_SYS001.wav",
            np.zeros((31 * 48000, 1), np.int16),
            {"sample_rate": 48000.0},
            pps=marks,
        )
    out = tmp_path / "table.csv"
    archive.summary([str(root)], str(out), workers=0)
    fresh = out.read_bytes()
    with open(out, newline="") as f:
        rows = list(csv.DictReader(f))
    assert [r["fit_steps"] for r in rows] == ["1", "1"]
    assert [r["fit_step_seconds"] for r in rows] == ["2", "2"]
    # The same table as an earlier version wrote it: without the new columns.
    new = ("fit_rate_stderr", "fit_ppm_stderr", "fit_start_stderr_us")
    new += ("fit_steps", "fit_step_at", "fit_step_seconds")
    old_columns = [c for c in rows[0] if c not in new]
    with open(out, "w", newline="") as f:
        writer = csv.DictWriter(f, old_columns, extrasaction="ignore", lineterminator="\n")
        writer.writeheader()
        writer.writerows(rows)
    stats = archive.summary([str(root)], str(out), workers=0, resume=True)
    assert (stats.reused, stats.processed) == (0, 2)
    assert out.read_bytes() == fresh
    # A table with them is taken over as it is.
    stats = archive.summary([str(root)], str(out), workers=0, resume=True)
    assert (stats.reused, stats.processed) == (2, 0)
    assert out.read_bytes() == fresh
