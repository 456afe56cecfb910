"""kirva: station recordings, PPS marks, GPS decoding and spectrograms as numpy arrays.

Python interface to libkirva, the library of the Kirva beacon network.

Fifteen seconds of a simulated station (kirva.example()) show the main calls:

>>> import kirva
>>> rec = kirva.example()               # a station recording in a temporary folder
>>> rec.info.station_code, rec.info.start
('BEABCD', numpy.datetime64('2013-03-23T12:35:18.900000'))
>>> frames = rec.read()                 # int16, shape (frames, channels)
>>> frames.shape
(720000, 2)
>>> marks = rec.pps                     # structured: position int64, time datetime64[us]
>>> len(marks), marks[0]["time"]
(15, numpy.datetime64('2013-03-23T12:35:19.000000'))
>>> fit = kirva.fit_pps(marks, kirva.nominal_rate(rec.sample_rate))
>>> round(fit.ppm)                      # the sound card runs 23 ppm fast
23
>>> len(kirva.decode_gps(rec.path, channel=2))    # the same marks, from the GPS channel
15
>>> s = kirva.spectrogram(frames[:, 0], rec.sample_rate, window=4800, start=rec.info.start)
>>> float(s.frequencies[s.magnitude.mean(axis=1).argmax()])   # the beacon's tone, Hz
1000.0
>>> rec.time_of(48000)                  # UTC time of a frame, on the marks' clock
numpy.datetime64('2013-03-23T12:35:19.899999')
>>> rec.frame_at("2013-03-23T12:35:20Z", round="nearest")
52800

kirva.Archive reads a station's signal by UTC time across its recordings.

Samples read as float64 use the library's scaling: full scale is +-1.0 (int16
divided by 32768, as python-soundfile gives them). Channels count from 1, as
everywhere in Kirva. The GIL is released while files are read or written,
blocks decoded and spectrograms computed; one Recording or GpsDecoder used
from several threads serialises its calls.
"""

from ._errors import KirvaError
from ._example import example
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
    "example",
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
