"""Opening and reading recordings of the three kinds."""

import numpy as np
import pytest
import soundfile

import kirva
from conftest import CONVENTION_START, c_open_info, chunk, fmt_chunk, riff


@pytest.mark.parametrize(
    "kind, format_code", [("station", 1026), ("spectrum_lab", 514), ("wav", 258)]
)
def test_info_matches_the_c_library_field_by_field(recordings, libkirva, kind, format_code):
    path, frames = recordings[kind]
    c = c_open_info(libkirva, path)
    with kirva.open(path) as rec:
        info = rec.info
    assert info.kind == kind
    assert info.format == format_code
    for name, _ in c._fields_:
        ours = getattr(info, name)
        theirs = getattr(c, name)
        if name == "start":
            # Unknown (NaT) is the library's 0; only a recording without a record has it.
            ours = 0 if np.isnat(ours) and kind != "station" else int(ours.astype(np.int64))
        elif name.startswith("antenna_") and name != "antenna_id" and kind != "station":
            # Without a station record the antenna is unknown: NaN here, 0 in the library.
            assert np.isnan(ours) and theirs == 0.0, name
            continue
        elif name == "duration":
            ours = int(ours.astype(np.int64))
        elif name == "reserved":
            assert ours == bytes(256)
            continue
        elif isinstance(theirs, bytes):
            theirs = theirs.decode()
        assert ours == theirs, name
    assert info.n_frames == len(frames) and info.n_channels == frames.shape[1]


def test_kind_specific_metadata(recordings):
    with kirva.open(recordings["spectrum_lab"][0]) as rec:
        assert rec.sample_rate == pytest.approx(5512.5925)
        assert rec.info.start == np.datetime64(1339200000250000, "us")
        assert rec.info.station_code == "BEABCD"
    with kirva.open(recordings["wav"][0]) as rec:
        assert rec.sample_rate == 11025.0
        assert rec.info.start == CONVENTION_START
        assert rec.info.antenna_id == 1
        assert rec.info.duration == np.timedelta64(1000000, "us")
    with kirva.open(recordings["station"][0]) as rec:
        assert rec.sample_rate == 5512.5  # the exact rate, not the header's 5512
        assert rec.info.start.dtype == np.dtype("datetime64[us]")
        assert rec.info.description == "Python round trip"
        assert rec.channels == 2 and rec.frames == 3000 and len(rec) == 3000


@pytest.mark.parametrize("kind", ["station", "spectrum_lab", "wav"])
@pytest.mark.parametrize("dtype", ["int16", "float64"])
def test_frames_equal_python_soundfile(recordings, kind, dtype):
    path, frames = recordings[kind]
    expected, _ = soundfile.read(path, dtype=dtype, always_2d=True)
    with kirva.open(path) as rec:
        got = rec.read(dtype=dtype)
    assert got.dtype == np.dtype(dtype) and got.shape == expected.shape
    np.testing.assert_array_equal(got, expected)
    if dtype == "int16":
        np.testing.assert_array_equal(got, frames)
    else:
        np.testing.assert_array_equal(got, frames / 32768.0)


def test_reads_continue_and_stop_at_the_end(recordings):
    path, frames = recordings["station"]
    with kirva.open(path) as rec:
        a = rec.read(1000)
        b = rec.read(1500, dtype=np.float64)
        assert rec.tell() == 2500
        c = rec.read(10000)
        d = rec.read()
    np.testing.assert_array_equal(a, frames[:1000])
    np.testing.assert_array_equal(b, frames[1000:2500] / 32768.0)
    np.testing.assert_array_equal(c, frames[2500:])
    assert d.shape == (0, 2)


def test_read_into_out(recordings):
    path, frames = recordings["station"]
    out = np.full((1200, 2), 7, np.int16)
    with kirva.open(path) as rec:
        got = rec.read(out=out)
        assert np.shares_memory(got, out) and len(got) == 1200
        part = rec.read(100, out=out)
        assert len(part) == 100
        rest = rec.read(out=np.empty((5000, 2)))
    np.testing.assert_array_equal(out[:100], frames[1200:1300])
    np.testing.assert_array_equal(out[100:], frames[100:1200])
    np.testing.assert_array_equal(rest, frames[1300:] / 32768.0)


@pytest.mark.parametrize(
    "blocksize, overlap", [(1, 0), (700, 0), (700, 100), (3000, 2999), (5000, 10)]
)
def test_blocks_cover_the_recording_with_overlap(recordings, blocksize, overlap):
    path, frames = recordings["station"]
    with kirva.open(path) as rec:
        blocks = list(rec.blocks(blocksize, overlap=overlap))
    start = 0
    for block in blocks:
        assert len(block) <= blocksize
        np.testing.assert_array_equal(block, frames[start : start + len(block)])
        start += len(block) - overlap
    assert start + overlap == len(frames)


def test_pps_marks(recordings):
    with kirva.open(recordings["station"][0]) as rec:
        pps = rec.pps
        assert pps.dtype == kirva.PPS_DTYPE
        np.testing.assert_array_equal(pps["position"], [10, 5522, 11035])
        assert pps["time"][0] == np.datetime64("2013-03-23T12:35:20")
        pps["position"][0] = -1  # a copy: the recording keeps its own
        assert rec.pps["position"][0] == 10
    with kirva.open(recordings["wav"][0]) as rec:
        assert len(rec.pps) == 0 and rec.pps.dtype == kirva.PPS_DTYPE


def test_open_failures_raise_kirva_error(tmp_path, recordings):
    float_wav = tmp_path / "float.wav"
    soundfile.write(float_wav, np.zeros((10, 1)), 8000, subtype="FLOAT")
    deep_wav = tmp_path / "deep.wav"
    soundfile.write(deep_wav, np.zeros((10, 1)), 8000, subtype="PCM_24")
    badly_named = tmp_path / "recording.wav"
    soundfile.write(badly_named, np.zeros((10, 1), np.int16), 8000, subtype="PCM_16")
    bad_date = tmp_path / "RAD_BEDOUR_20131399_1235_BEABCD_SYS001.wav"
    soundfile.write(bad_date, np.zeros((10, 1), np.int16), 8000, subtype="PCM_16")
    garbage = tmp_path / "garbage.wav"
    garbage.write_bytes(b"RIFF\x04\x00\x00\x00WAVEjunk")
    pattern = (
        "names follow RAD_<beacon>_<YYYYMMDD>_<hhmm>_<location>_<antenna>.wav, for "
        "example RAD_BEDOUR_20130323_1235_BEABCD_SYS001.wav"
    )
    # (path, any_name, code, message): the library's message first, then what the file is.
    cases = [
        (tmp_path / "missing.wav", True, 20000, None),
        (float_wav, True, 20002, "Invalid format (32-bit float; only 16-bit PCM is read)"),
        (deep_wav, True, 20002, "Invalid format (24-bit PCM; only 16-bit PCM is read)"),
        (badly_named, False, 20002, f"Invalid filename (Invalid filename in the name; {pattern})"),
        (bad_date, False, 20002, f"Invalid date (Invalid date in the name; {pattern})"),
        (garbage, True, 20000, None),
    ]
    for path, any_name, code, message in cases:
        with pytest.raises(kirva.KirvaError) as caught:
            kirva.open(path, any_name=any_name)
        e = caught.value
        assert isinstance(e, OSError)
        assert e.code == code == e.errno, path
        assert e.filename == str(path)
        if message:
            assert e.message == message
        explanation = message.partition(" (")[2][:-1] if message else None
        assert kirva.explain(path, any_name) == explanation


def test_any_name_opens_a_plain_wav_without_start_or_station(tmp_path, recordings):
    capture = tmp_path / "capture.wav"
    soundfile.write(capture, np.ones((100, 2), np.int16), 48000, subtype="PCM_16")
    bad_date = tmp_path / "RAD_BEDOUR_20131399_1235_BEABCD_SYS001.wav"
    soundfile.write(bad_date, np.ones((100, 2), np.int16), 48000, subtype="PCM_16")
    for path in (capture, bad_date):
        with kirva.open(path) as rec:
            assert rec.kind == "wav" and rec.sample_rate == 48000.0 and rec.frames == 100
            assert np.isnat(rec.info.start)  # unknown, not 1970
            assert np.isnan(rec.info.antenna_latitude) and np.isnan(rec.info.antenna_elevation)
            # Nothing of a name that fails part-way: not even its beacon.
            assert rec.info.station_code == "" and rec.info.beacon_code == ""
            assert rec.info.beacon_frequency == 0.0
            assert rec.read().shape == (100, 2)
        assert kirva.explain(path) is None
    # A station name still gives its metadata.
    with kirva.open(recordings["wav"][0]) as rec:
        assert rec.info.start == CONVENTION_START and rec.info.beacon_code == "BEDOUR"


def test_parse_filename_reads_only_the_name(tmp_path):
    named = kirva.parse_filename(tmp_path / "RAD_BEDOUR_20130323_1235_BEABCD_SYS002.wav")
    assert named.station_code == "BEABCD" and named.beacon_code == "BEDOUR"
    assert named.antenna_id == 2
    assert named.start == np.datetime64("2013-03-23T12:35:00", "us")
    with pytest.raises(kirva.KirvaError, match="Invalid time"):
        kirva.parse_filename("RAD_BEDOUR_20130323_2460_BEABCD_SYS001.wav")


def test_bad_arguments(recordings):
    path, _ = recordings["station"]
    rec = kirva.open(path)
    for call, error in [
        (lambda: rec.read(dtype="int32"), ValueError),  # float32 is read
        (lambda: rec.read(dtype="no such type"), TypeError),
        (lambda: rec.read(1.5), TypeError),
        (lambda: rec.read(out=np.empty((10, 3), np.int16)), ValueError),
        (lambda: rec.read(out=np.empty((10, 2), np.int32)), ValueError),
        (lambda: rec.read(out=np.empty((10, 2), np.int16)[::2]), ValueError),
        (lambda: rec.read(out=np.empty(20, np.int16)), ValueError),
        (lambda: rec.read(out=[[0, 0]]), TypeError),
        (lambda: rec.read(20, out=np.empty((10, 2), np.int16)), ValueError),
        (lambda: rec.read(out=np.empty((10, 2)), dtype="int16"), ValueError),
        (lambda: next(rec.blocks(0)), ValueError),
        (lambda: next(rec.blocks(10, overlap=10)), ValueError),
        (lambda: kirva.open(b"a\0b.wav"), ValueError),
        (lambda: kirva.open(""), ValueError),
    ]:
        with pytest.raises(error):
            call()
    readonly = np.empty((10, 2), np.int16)
    readonly.flags.writeable = False
    with pytest.raises(ValueError):
        rec.read(out=readonly)
    assert rec.tell() == 0
    rec.close()
    rec.close()
    assert rec.closed
    with pytest.raises(ValueError, match="closed"):
        rec.read(10)


def test_a_station_file_that_claims_marks_it_does_not_hold(tmp_path, recordings):
    # The "KIR1" chunk of a written file, followed by no "KIR2": the marks cannot be read.
    data = (recordings["station"][0]).read_bytes()
    kir2 = data.rfind(b"KIR2")
    cut = data[:kir2]
    cut = cut[:4] + (len(cut) - 8).to_bytes(4, "little") + cut[8:]
    path = tmp_path / "cut.wav"
    path.write_bytes(cut)
    with kirva.open(path) as rec:
        assert rec.info.n_pps == 3
        with pytest.raises(kirva.KirvaError):
            rec.pps
        assert len(rec.read()) == 3000
    assert kirva.explain(path) == "truncated: the PPS table is missing"


def test_info_is_frozen_and_converts_to_a_dict(recordings):
    with kirva.open(recordings["station"][0]) as rec:
        info = rec.info
    with pytest.raises(Exception):
        info.sample_rate = 1.0
    d = info.to_dict()
    assert d["kind"] == "station" and d["beacon_code"] == "BEDOUR"
    assert kirva.FileInfo.coerce(d) == info


def test_riff_builder_sanity(tmp_path):
    # The byte builder makes files other readers accept.
    p = tmp_path / "x.wav"
    p.write_bytes(riff(fmt_chunk(1, 8000), chunk(b"data", np.arange(10, dtype="<i2").tobytes())))
    data, rate = soundfile.read(p, dtype="int16")
    assert rate == 8000 and list(data) == list(range(10))
