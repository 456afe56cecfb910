"""The engine kirva-archive takes when the user does not choose one: the estimate made from a
measured stretch of the run here, as a table of cases."""

import pytest

from kirva._archive_engine import Pace, choice_text, outlook, weight

MINUTE_CAPTURE = 60 * 48000 * 2 * 2 + 44  # one minute of 48 kHz stereo, 16-bit
W = weight(MINUTE_CAPTURE, decoded=True)  # one such capture's work, decoded
M = weight(MINUTE_CAPTURE, decoded=False)  # its metadata and stored marks only


def measured(per_recording_s, n=200, on_core=1.0, queued=0.0, idle=1.0, w=W):
    """A stretch of n recordings here, each taking per_recording_s of wall clock, of which
    the parts on_core on a core and queued waiting for one; idle cores meanwhile."""
    wall = n * per_recording_s
    return Pace(n, n * w, wall, wall * on_core, wall * queued, idle)


@pytest.mark.parametrize(
    "pace, left, workers, moves",
    [
        # One-minute captures decoded at 2.3 ms each on an idle 2-core machine: the cluster's
        # start (and the part done here meanwhile) outweighs what 200 or 2,000 leave to share;
        # 6,000 and more finish clearly sooner on two workers.
        (measured(2.3e-3), 200, 2, False),
        (measured(2.3e-3), 2000, 2, False),
        (measured(2.3e-3), 6000, 2, True),
        (measured(2.3e-3), 100000, 2, True),
        # The same machine with its second core taken by another job: nothing to share.
        (measured(2.3e-3, idle=0.0), 100000, 2, False),
        # A machine so busy this process had half a core: two workers' fair share beside the
        # other jobs pays for a long run only, the start stretched as the work was.
        (measured(4.6e-3, on_core=0.5, queued=0.5, idle=0.0), 6000, 2, False),
        (measured(4.6e-3, on_core=0.5, queued=0.5, idle=0.0), 100000, 2, True),
        # Decoding from disks that give 10 ms per capture: more workers do not read faster.
        (measured(10e-3, on_core=0.1), 100000, 2, False),
        # Metadata only: each row costs more on its way back from a worker than reading it.
        (measured(0.15e-3, w=M), 10**6, 2, False),
        # Slow enough that the start hardly counts: sixteen idle cores take it.
        (measured(2.3e-3, idle=15.0), 20000, 16, True),
        # One core, or one recording left: nothing to share however slow.
        (measured(1.0), 100, 1, False),
        (measured(1.0), 1, 2, False),
    ],
)
def test_move_or_stay(pace, left, workers, moves):
    seen = outlook(pace, left, left * pace.work / pace.recordings, workers)
    assert seen.move is moves
    assert seen.here_s == pytest.approx(left * pace.wall_s / pace.recordings)


def test_a_tie_stays_here():
    """Where both ways are estimated alike, or the cluster only a little faster, the run
    stays: the margin covers the estimate's own error."""
    pace = measured(2.3e-3)
    ties = [
        left
        for left in range(2000, 20000, 50)
        if 1.0 <= (s := outlook(pace, left, left * W, 2)).here_s / s.there_s <= 1.1
    ]
    assert ties, "no size where the two ways are within 10 %"
    assert not any(outlook(pace, left, left * W, 2).move for left in ties)


@pytest.mark.parametrize(
    "left, moves",
    [
        # Once up, its start is paid: only the stop and the share of the work count.
        (3000, True),
        # Too late: the last few recordings are done here before it would have stopped.
        (200, False),
    ],
)
def test_a_cluster_that_is_up(left, moves):
    pace = measured(2.3e-3)
    assert outlook(pace, left, left * W, 2, start_s=0.0).move is moves
    # The same rest was not worth starting a cluster for.
    assert not outlook(pace, left, left * W, 2).move


def test_longer_captures_weigh_more_only_when_decoded():
    # Decoding costs by the byte and by the recording: a ten-minute capture is several
    # one-minute ones, but not ten.
    ten_minutes = 10 * MINUTE_CAPTURE
    assert 4 < weight(ten_minutes, True) / W < 10
    assert weight(ten_minutes, False) == M


@pytest.mark.parametrize(
    "args, expected",
    [
        (
            (200, 200 * MINUTE_CAPTURE, True, 2),
            "200 recordings to read, 2.1 GiB to decode: running in this process, moving to a "
            "local cluster of 2 workers only if the measured pace says",
        ),
        ((200, 200 * MINUTE_CAPTURE, True, 1), "running in this process (one core"),
        ((200, 3 << 20, False, 2), "200 recordings to read, 3.0 MiB: running in this"),
        ((1, 5 << 30, True, 4), "1 recording to read, 5.0 GiB to decode: running in this "),
        ((3, 5 << 30, True, 16), "a local cluster of 3 workers"),
    ],
)
def test_choice_text(args, expected):
    text = choice_text(*args)
    assert expected in text
    assert "--workers N" in text
