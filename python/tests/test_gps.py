"""The GPS decoder on synthesized timing signals, split into random blocks."""

import json
import os
import subprocess

import numpy as np
import pytest

import kirva
from gps_signal import GpsSignal, nmea_latitude


def expected_marks(signal, n_frames):
    """The marks of every pulse in n_frames; callers end signals where no burst is cut off."""
    marks = []
    k = 0
    while signal.pulse_frame(k) < n_frames:
        marks.append(signal.expected_mark(k))
        k += 1
    out = np.zeros(len(marks), kirva.PPS_DTYPE)
    out["position"] = [p for p, _ in marks]
    out["time"] = np.array([t for _, t in marks], "datetime64[us]")
    return out


def decode_in_blocks(decoder, frames, rng):
    """Decodes frames split at random points, single frames included."""
    cuts = np.sort(rng.integers(0, len(frames), size=40))
    cuts = np.concatenate([[0], cuts, cuts[:3] + 1, [len(frames)]])
    cuts = np.unique(np.clip(cuts, 0, len(frames)))
    found = [decoder.decode(frames[a:b]) for a, b in zip(cuts[:-1], cuts[1:])]
    return np.concatenate(found)


CASES = {
    "clean stereo": dict(),
    "noisy, rounded, AC-coupled": dict(
        noise_rms=80, low_pass_hz=9000, ac_coupling_hz=1.5, channel=2
    ),
    "inverted": dict(inverted=True),
    "mono 44.1 kHz 9600 baud": dict(n_channels=1, sample_rate=44100, bit_rate=9600),
    "multi-constellation talker": dict(talker="GN"),
}


@pytest.mark.parametrize("name", CASES)
def test_marks_do_not_depend_on_the_block_split(name):
    options = CASES[name]
    signal = GpsSignal(**options)
    o = signal.options
    n_frames = int(4.05 * o.sample_rate)  # four whole pulses and bursts
    frames = signal.render(n_frames)
    expected = expected_marks(signal, n_frames)
    assert len(expected) == 4

    def make():
        return kirva.GpsDecoder(
            o.channel, o.n_channels, o.sample_rate, bit_rate=o.bit_rate, inverted=o.inverted
        )

    whole = make()
    np.testing.assert_array_equal(whole.decode(frames), expected)
    rng = np.random.default_rng(hash(name) % 2**32)
    for _ in range(3):
        split = make()
        np.testing.assert_array_equal(decode_in_blocks(split, frames, rng), expected)
        np.testing.assert_array_equal(split.marks, expected)
        assert split.frames == n_frames
    lat, lon, alt = whole.position
    assert lat == pytest.approx(nmea_latitude(o.latitude), abs=1e-9)
    assert lon == pytest.approx(nmea_latitude(o.longitude), abs=1e-9)
    assert alt == pytest.approx(o.altitude)


def test_other_talkers_only_with_any_talker():
    signal = GpsSignal(talker="GN")
    frames = signal.render(3 * 48000)
    assert len(kirva.GpsDecoder(1, 2, 48000).decode(frames)) == 3
    assert len(kirva.GpsDecoder(1, 2, 48000, any_talker=False).decode(frames)) == 0
    gp = GpsSignal().render(3 * 48000)
    assert len(kirva.GpsDecoder(1, 2, 48000, any_talker=False).decode(gp)) == 3


def test_wrong_channel_or_polarity_finds_nothing():
    frames = GpsSignal(channel=2).render(3 * 48000)
    assert len(kirva.GpsDecoder(1, 2, 48000).decode(frames)) == 0
    assert len(kirva.GpsDecoder(2, 2, 48000, inverted=True).decode(frames)) == 0


def test_stats_tell_a_weak_signal_from_a_missing_one():
    weak = GpsSignal(pps_amplitude=1600, nmea_amplitude=600, noise_rms=20).render(4 * 48000)
    d = kirva.GpsDecoder(1, 2, 48000)
    assert len(d.decode(weak)) == 0
    s = d.stats
    assert s["frames"] == 4 * 48000 and s["rises"] == 0 and s["marks"] == 0
    assert 1500 <= s["largest_rise"] < 8000
    lowered = kirva.GpsDecoder(1, 2, 48000, pps_delta=s["largest_rise"] // 2, nmea_delta=300)
    assert len(lowered.decode(weak)) == 4
    assert lowered.stats["pulses"] == 4 and lowered.stats["marks"] == 4

    missing = GpsSignal(pps_amplitude=0, nmea_amplitude=0, noise_rms=20).render(4 * 48000)
    d = kirva.GpsDecoder(1, 2, 48000)
    d.decode(missing)
    assert d.stats["largest_rise"] < 200 and d.stats["pulses"] == 0
    d.reset()
    assert d.stats["frames"] == 0 and d.stats["largest_rise"] == 0


def test_reset_starts_positions_from_zero():
    signal = GpsSignal()
    frames = signal.render(3 * 48000)
    d = kirva.GpsDecoder(1, 2, 48000)
    first = d.decode(frames)
    d.reset()
    assert len(d.marks) == 0 and d.frames == 0 and d.position == (0.0, 0.0, 0.0)
    np.testing.assert_array_equal(d.decode(frames), first)
    empty = d.decode(np.zeros((0, 2), np.int16))
    assert empty.dtype == kirva.PPS_DTYPE and len(empty) == 0


def test_decode_gps_over_a_file_in_blocks(tmp_path):
    signal = GpsSignal(channel=2, noise_rms=30)
    n_frames = int(5.05 * 48000)
    frames = signal.render(n_frames)
    path = tmp_path / "gps.wav"
    kirva.write(path, frames, {"sample_rate": 48000})
    expected = expected_marks(signal, n_frames)
    for blocksize in (1000, 65536, 10**7):
        np.testing.assert_array_equal(
            kirva.decode_gps(path, channel=2, blocksize=blocksize), expected
        )
    with pytest.raises(ValueError):
        kirva.decode_gps(path, channel=3)
    with pytest.raises(ValueError):
        kirva.decode_gps(path, channel=2, blocksize=0)
    # Part of the recording block by block, the rest in one go: the same marks.
    with kirva.open(path) as rec:
        d = kirva.GpsDecoder(2, 2, rec.sample_rate)
        head = [d.decode(b) for b in rec.blocks(30011, frames=100000)]
        tail = d.decode_recording(rec, blocksize=7777)
        assert rec.tell() == n_frames
    np.testing.assert_array_equal(np.concatenate(head + [tail]), expected)
    with kirva.open(path) as rec:
        with pytest.raises(ValueError):
            kirva.GpsDecoder(1, 1, 48000).decode_recording(rec)
    with pytest.raises(kirva.KirvaError):
        kirva.decode_gps(tmp_path / "missing.wav", channel=1)


@pytest.mark.parametrize(
    "kwargs, error",
    [
        (dict(channel=0, channels=2), ValueError),
        (dict(channel=3, channels=2), ValueError),
        (dict(channel=1, channels=257), ValueError),
        (dict(channel=1, channels=0), ValueError),
        (dict(channel=1.0, channels=2), TypeError),
        (dict(channel=1, channels=2, sample_rate=0), ValueError),
        (dict(channel=1, channels=2, sample_rate=float("nan")), ValueError),
        (dict(channel=1, channels=2, bit_rate=38401), ValueError),
        (dict(channel=1, channels=2, bit_rate=0), ValueError),
        (dict(channel=1, channels=2, pulse=-0.1), ValueError),
        (dict(channel=1, channels=2, pps_delta=0), ValueError),
        (dict(channel=1, channels=2, nmea_delta=40000), ValueError),
        (dict(channel=1, channels=2, pulse=1000.0), ValueError),  # a burst beyond the bit store
    ],
)
def test_bad_decoder_parameters(kwargs, error):
    kwargs.setdefault("sample_rate", 48000)
    with pytest.raises(error):
        kirva.GpsDecoder(**kwargs)


def test_bad_blocks():
    d = kirva.GpsDecoder(1, 2, 48000)
    for block, error in [
        (np.zeros((10, 2)), TypeError),
        (np.zeros((10, 3), np.int16), ValueError),
        (np.zeros(10, np.int16), ValueError),
        (np.zeros((2, 5, 2), np.int16), ValueError),
    ]:
        with pytest.raises(error):
            d.decode(block)
    # A strided view is copied, not refused.
    frames = GpsSignal().render(3 * 48000)
    wide = np.zeros((len(frames), 4), np.int16)
    wide[:, ::2] = frames
    assert len(d.decode(wide[:, ::2])) == 3
    mono = kirva.GpsDecoder(1, 1, 48000)
    assert len(mono.decode(np.ascontiguousarray(frames[:, 0]))) == 3


def test_channel_ten_of_ten_decodes_as_the_toolbox_decodes_it(tmp_path):
    # Frames wider than the library's decoder reads in place: the shared recording layer copies
    # the GPS channel out, for the package as for `kirva pps`.
    signal = GpsSignal(n_channels=10, channel=10, noise_rms=30)
    n_frames = int(4.05 * 48000)
    path = tmp_path / "wide.wav"
    kirva.write(path, signal.render(n_frames), {"sample_rate": 48000})
    expected = expected_marks(signal, n_frames)
    marks = kirva.decode_gps(path, channel=10, blocksize=7777)
    np.testing.assert_array_equal(marks, expected)
    with kirva.open(path) as rec:
        d = kirva.GpsDecoder(10, 10, rec.sample_rate)
        np.testing.assert_array_equal(
            decode_in_blocks(d, rec.read(), np.random.default_rng(3)), expected
        )
    program = os.environ.get("KIRVA_PROGRAM")
    if program:
        run = subprocess.run(
            [program, "pps", str(path), "--gps-channel", "10", "--format", "json"],
            capture_output=True,
            text=True,
            timeout=60,
        )
        assert run.returncode == 0, run.stderr
        listed = json.loads(run.stdout)["marks"]
        assert [m["position"] for m in listed] == marks["position"].tolist()
        assert [m["time_us"] for m in listed] == marks["time"].astype(np.int64).tolist()
