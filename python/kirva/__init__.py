"""kirva: station recordings, PPS marks, GPS decoding and spectrograms as numpy arrays.

Python interface to libkirva, the library of the Kirva beacon network.

>>> import kirva
>>> data, info = kirva.read("RAD_BEDOUR_20120101_0000_BEABCD_SYS001.wav", start=48000)
>>> with kirva.open("RAD_BEDOUR_20120101_0000_BEABCD_SYS001.wav") as rec:
...     rec.info.start, rec.sample_rate, rec.channels
...     frames = rec.read()            # int16, shape (frames, channels)
...     marks = rec.pps                # structured: position int64, time datetime64[us]
>>> marks = kirva.decode_gps("recording.wav", channel=2)
>>> fit = kirva.fit_pps(marks, kirva.nominal_rate(rec.sample_rate))   # fit.ppm: the drift
>>> f, t, Sxx = kirva.spectrogram(frames[:, 0], rec.sample_rate, band=(900, 1100))
>>> s = kirva.spectrogram(frames[:, 0], rec.sample_rate, start=rec.info.start)
>>> s.magnitude.shape == (len(s.frequencies), len(s.times)); s.utc_times[0]
>>> rec.time_of(48000), rec.frame_at("2012-01-01T00:00:01Z", round="nearest")
>>> data, times = kirva.Archive("/data").read("BEABCD", "2012-01-01T00:03:30Z",
...                                           "2012-01-01T00:07:10Z")

Samples read as float64 use the library's scaling: full scale is +-1.0 (int16
divided by 32768, as python-soundfile gives them). Channels count from 1, as
everywhere in Kirva. The GIL is released while files are read or written,
blocks decoded and spectrograms computed; one Recording or GpsDecoder used
from several threads serialises its calls.
"""

from ._errors import KirvaError
from ._info import FILE_INFO_DTYPE, FileInfo
from ._recording import (
    PPS_DTYPE,
    SEEK_CUR,
    SEEK_END,
    SEEK_SET,
    Recording,
    blocks,
    explain,
    info,
    open,
    parse_filename,
    read,
    write,
)
from ._gps import GpsDecoder, decode_gps
from ._spectrogram import Spectrogram, spectrogram
from ._timing import (
    MARK_OUT_OF_ORDER,
    MARK_OUTLIER,
    MARK_USED,
    TimingFit,
    TimingStep,
    fit_pps,
    nominal_rate,
)
from ._time import format_time, mktime
from ._placement import Placement
from ._archive_window import Archive, Window

__all__ = [
    "KirvaError",
    "FileInfo",
    "FILE_INFO_DTYPE",
    "PPS_DTYPE",
    "Recording",
    "open",
    "read",
    "write",
    "info",
    "blocks",
    "SEEK_SET",
    "SEEK_CUR",
    "SEEK_END",
    "explain",
    "parse_filename",
    "GpsDecoder",
    "decode_gps",
    "Spectrogram",
    "spectrogram",
    "TimingFit",
    "TimingStep",
    "fit_pps",
    "nominal_rate",
    "MARK_USED",
    "MARK_OUTLIER",
    "MARK_OUT_OF_ORDER",
    "format_time",
    "mktime",
    "Placement",
    "Archive",
    "Window",
]

__version__ = "1.0.0"
