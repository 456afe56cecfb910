"""Decoding the GPS timing channel of a recording into PPS marks."""

from __future__ import annotations

from typing import Dict, Tuple

import numpy as np

from . import _kirva
from ._checks import check_int
from ._recording import PathLike, Recording


class GpsDecoder:
    """The library's streaming GPS decoder over one channel of int16 frames.

    ``channel`` counts from 1 among ``channels`` (at most 256, as the toolbox
    takes); ``pulse`` is the
    PPS pulse length in seconds; ``pps_delta`` and ``nmea_delta`` are the edge
    thresholds of the pulse and of the serial data in sample units; ``inverted``
    sets the reversed-polarity bit; ``any_talker`` takes the RMC and GGA
    sentences of any talker ("$GNRMC", "$GLGGA", ...) as multi-constellation
    receivers send them, not only "$GPRMC"/"$GPGGA".

    Pass the recording's frames in order with :meth:`decode`; marks and state
    carry over between blocks, so any split gives the same marks.

    >>> rec = kirva.example()
    >>> decoder = kirva.GpsDecoder(channel=2, channels=rec.channels, sample_rate=rec.sample_rate)
    >>> for block in rec.blocks(4096):
    ...     new_marks = decoder.decode(block)
    >>> decoder
    <kirva.GpsDecoder channel 2/2 48000 Hz, 15 marks>
    >>> decoder.stats["pulses"], decoder.stats["bursts"]
    (15, 15)
    """

    def __init__(
        self,
        channel: int,
        channels: int,
        sample_rate: float,
        bit_rate: float = _kirva.GPS_DEFAULT_BIT_RATE,
        pulse: float = _kirva.GPS_DEFAULT_PULSE,
        pps_delta: int = _kirva.GPS_DEFAULT_PPS_DELTA,
        nmea_delta: int = _kirva.GPS_DEFAULT_NMEA_DELTA,
        inverted: bool = False,
        any_talker: bool = True,
    ):
        self._decoder = _kirva.GpsDecoder(
            check_int(channel, "channel"),
            check_int(channels, "channels"),
            float(sample_rate),
            float(bit_rate),
            float(pulse),
            check_int(pps_delta, "pps_delta"),
            check_int(nmea_delta, "nmea_delta"),
            bool(inverted),
            bool(any_talker),
        )

    def decode(self, block) -> np.ndarray:
        """Decodes the next block, int16 of shape (frames, channels) (or (frames,) for one
        channel); returns the marks found in it (structured: position, time)."""
        a = np.asarray(block)
        if a.dtype != np.int16:
            raise TypeError(
                f"the GPS decoder takes int16 frames, not {a.dtype} "
                "(read the recording with dtype='int16')"
            )
        if a.ndim == 1 and self.channels == 1:
            a = a[:, np.newaxis]
        return self._decoder.decode(np.ascontiguousarray(a))

    def decode_recording(self, recording: Recording, blocksize: int = 1 << 16) -> np.ndarray:
        """Decodes the rest of an open recording (its channel count must match) in blocks of
        ``blocksize`` frames, without returning to Python between blocks; returns the marks
        found. The recording's position moves to its end."""
        if not isinstance(recording, Recording):
            raise TypeError("recording must be a kirva.Recording")
        return self._decoder.decode_recording(recording._file, check_int(blocksize, "blocksize"))

    @property
    def marks(self) -> np.ndarray:
        """Every mark found since the last reset (a copy)."""
        return self._decoder.marks

    @property
    def position(self) -> Tuple[float, float, float]:
        """(latitude, longitude, altitude) of the last burst that gave a mark."""
        return self._decoder.position

    @property
    def frames(self) -> int:
        """Frames decoded since the last reset."""
        return self._decoder.frames

    @property
    def stats(self) -> Dict[str, int]:
        """What the channel showed since the last reset, for telling why it gave few marks:
        ``largest_rise`` (largest rise over two frames, in sample units, to compare with
        ``pps_delta``), ``rises`` (candidate pulses), ``pulses`` (of the right length),
        ``bursts`` read after them, how many failed and why (``no_burst``: no serial data;
        ``no_sentence``; ``garbled``: checksum or cut short; ``other_talker``;
        ``other_sentence``; ``no_rmc``; ``no_fix``: RMC without time), ``marks`` and
        ``frames``."""
        return self._decoder.stats

    @property
    def channel(self) -> int:
        return self._decoder.channel

    @property
    def channels(self) -> int:
        return self._decoder.channels

    @property
    def sample_rate(self) -> float:
        return self._decoder.sample_rate

    def reset(self) -> None:
        """Starts over: no marks, frame positions from 0 at the next block."""
        self._decoder.reset()

    def __repr__(self) -> str:
        return (
            f"<kirva.GpsDecoder channel {self.channel}/{self.channels} "
            f"{self.sample_rate:g} Hz, {len(self.marks)} marks>"
        )


def decode_gps(
    path: PathLike,
    channel: int,
    bit_rate: float = _kirva.GPS_DEFAULT_BIT_RATE,
    pulse: float = _kirva.GPS_DEFAULT_PULSE,
    pps_delta: int = _kirva.GPS_DEFAULT_PPS_DELTA,
    nmea_delta: int = _kirva.GPS_DEFAULT_NMEA_DELTA,
    inverted: bool = False,
    any_talker: bool = True,
    blocksize: int = 1 << 16,
) -> np.ndarray:
    """Decodes the GPS channel ``channel`` (from 1) of the recording at ``path``.

    Reads the recording in blocks of ``blocksize`` frames; the other arguments
    are those of :class:`GpsDecoder`. Returns every mark (structured array:
    position int64, time datetime64[us]).

    >>> marks = kirva.decode_gps(kirva.example().path, channel=2)
    >>> len(marks), marks[0]
    (15, (4799, '2013-03-23T12:35:19.000000'))
    """
    if check_int(blocksize, "blocksize") < 1:
        raise ValueError("blocksize must be a positive int")
    with Recording(path) as rec:
        decoder = GpsDecoder(
            channel,
            rec.channels,
            rec.sample_rate,
            bit_rate,
            pulse,
            pps_delta,
            nmea_delta,
            inverted,
            any_talker,
        )
        return decoder.decode_recording(rec, min(int(blocksize), 1 << 24))
