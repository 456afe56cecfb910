"""The engine kirva-archive takes when the user does not choose one: the estimate alone."""

import pytest

from kirva._archive_engine import choice_text, choose_workers, decoding_that_pays

MINUTE_CAPTURE = 60 * 48000 * 2 * 2 + 44  # one minute of 48 kHz stereo, 16-bit
FIVE_MINUTES = 5 * MINUTE_CAPTURE
ONE_SECOND = 48000 * 2 * 2 + 44
TB = 10**12


@pytest.mark.parametrize(
    "recordings, total_bytes, decoded, cores, expected",
    [
        # A small archive: a cluster would still be starting when this process is done.
        (200, 200 * MINUTE_CAPTURE, True, 2, 0),
        (200, 200 * MINUTE_CAPTURE, False, 2, 0),
        (200, 200 * MINUTE_CAPTURE, True, 64, 0),
        # Nothing to read (a resumed run with nothing new).
        (0, 0, True, 8, 0),
        # Days of captures to decode: one worker per core.
        (5000, 5000 * FIVE_MINUTES, True, 2, 2),
        (5000, 5000 * FIVE_MINUTES, True, 16, 16),
        # One core has nothing to share, however long the run.
        (5000, 5000 * FIVE_MINUTES, True, 1, 0),
        # A recording is one worker's: one huge file stays here, two need only two workers.
        (1, TB, True, 8, 0),
        (2, 2 * TB, True, 8, 2),
        # Many short captures to decode: each one's own decoding cost (opening the channel,
        # the decoder's set-up and its marks' fit), not their few bytes, makes the cluster pay.
        (100000, 100000 * ONE_SECOND, True, 2, 2),
        # Headers and mark tables only: the rows cost this process more through a cluster.
        (10**6, 10**6 * FIVE_MINUTES, False, 16, 0),
    ],
)
def test_engine_choice(recordings, total_bytes, decoded, cores, expected):
    assert choose_workers(recordings, total_bytes, decoded, cores) == expected


@pytest.mark.parametrize("recordings, cores", [(2, 2), (200, 2), (200, 16), (1000, 4)])
def test_threshold_told_to_the_user_is_where_the_choice_turns(recordings, cores):
    pays = decoding_that_pays(recordings, cores)
    assert pays is not None
    assert choose_workers(recordings, pays - max(1, pays // 500), True, cores) == 0
    assert choose_workers(recordings, pays, True, cores) > 0


@pytest.mark.parametrize("recordings, cores", [(1, 8), (200, 1)])
def test_no_threshold_where_no_cluster_can_pay(recordings, cores):
    assert decoding_that_pays(recordings, cores) is None


@pytest.mark.parametrize(
    "args, expected",
    [
        (
            (200, 200 * MINUTE_CAPTURE, True, 2, 0),
            "200 recordings to read, 2.1 GiB to decode: running in this process (a local "
            "cluster pays from about ",
        ),
        ((200, 200 * MINUTE_CAPTURE, True, 1, 0), "running in this process (one core"),
        ((200, 3 << 20, False, 2, 0), "200 recordings to read, 3.0 MiB: running in this"),
        ((1, 5 << 30, True, 4, 0), "1 recording to read, 5.0 GiB to decode: running in"),
        ((5000, 300 << 30, True, 2, 2), "300 GiB to decode: starting a local cluster of 2"),
    ],
)
def test_choice_text(args, expected):
    text = choice_text(*args)
    assert expected in text
    assert ("--workers N" in text) == (args[-1] == 0)
