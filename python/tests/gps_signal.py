"""Synthesized GPS timing signals for the decoder's tests and benchmarks.

Once a second a positive-going PPS pulse, then a burst of 8N1 serial NMEA
sentences, in one channel of interleaved int16 frames; the other channels carry
loud noise. The serial line rests low; a rise begins a character (start bit);
data bits go least significant first, a 0 bit at the high level and a 1 bit at
the low level; the stop bit is low. Optionally the polarity is inverted, the
signal passes a first-order low-pass (rounded edges) and a first-order high-pass
(a sound card's AC coupling), and noise is added. The same signal as the C++
helper of the GoogleTest suites, computed with numpy a second at a time.
"""

from __future__ import annotations

import dataclasses
import datetime
import math
from typing import Callable, Optional

import numpy as np
from scipy.signal import lfilter


def nmea_checksum(body: str) -> str:
    s = 0
    for c in body.encode("ascii"):
        s ^= c
    return f"{s:02X}"


def nmea_sentence(body: str) -> str:
    return f"${body}*{nmea_checksum(body)}\r\n"


def _split(value: float):
    magnitude = abs(value)
    degrees = int(magnitude)
    minutes = round((magnitude - degrees) * 60.0 * 10000.0) / 10000.0
    if minutes >= 60.0:
        minutes -= 60.0
        degrees += 1
    return degrees, minutes, value < 0.0


def _angle(value: float, digits: int, positive: str, negative: str) -> str:
    d, m, neg = _split(value)
    return f"{d:0{digits}d}{m:07.4f},{negative if neg else positive}"


def _utc(t_us: int) -> datetime.datetime:
    return datetime.datetime(1970, 1, 1) + datetime.timedelta(seconds=t_us // 1000000)


def gprmc(t_us: int, latitude: float, longitude: float, talker: str = "GP") -> str:
    u = _utc(t_us)
    return nmea_sentence(
        f"{talker}RMC,{u:%H%M%S}.00,A,{_angle(latitude, 2, 'N', 'S')},"
        f"{_angle(longitude, 3, 'E', 'W')},0.02,31.66,{u:%d%m%y},,,A"
    )


def gpgga(t_us: int, latitude: float, longitude: float, altitude: float, talker: str = "GP") -> str:
    u = _utc(t_us)
    return nmea_sentence(
        f"{talker}GGA,{u:%H%M%S}.00,{_angle(latitude, 2, 'N', 'S')},"
        f"{_angle(longitude, 3, 'E', 'W')},1,08,0.9,{altitude:.1f},M,46.9,M,,"
    )


def nmea_latitude(value: float) -> float:
    """A latitude or longitude after the round trip through the sentences' fields."""
    d, m, neg = _split(value)
    v = d + m / 60.0
    return -v if neg else v


def serial_levels(text: str) -> np.ndarray:
    """Line level of every bit of an 8N1 text: 1 high, 0 low."""
    levels = []
    for byte in text.encode("ascii"):
        levels.append(1)
        levels.extend(0 if (byte >> b) & 1 else 1 for b in range(8))
        levels.append(0)
    return np.array(levels, dtype=np.uint8)


@dataclasses.dataclass
class GpsSignalOptions:
    sample_rate: float = 48000.0
    bit_rate: float = 4800.0
    pps_duration: float = 0.1
    n_channels: int = 2
    channel: int = 1
    first_pulse: float = 0.1
    first_time: int = 1364042119000000  # 2013-03-23 12:35:19 UTC, microseconds
    nmea_delay: float = 0.01
    pps_amplitude: float = 16000.0
    nmea_amplitude: float = 6000.0
    latitude: float = 50.841234
    longitude: float = -4.358333
    altitude: float = 545.4
    inverted: bool = False
    low_pass_hz: float = 0.0
    ac_coupling_hz: float = 0.0
    noise_rms: float = 0.0
    seed: int = 1
    talker: str = "GP"
    burst: Optional[Callable[[int, int], str]] = None


class GpsSignal:
    def __init__(self, options: Optional[GpsSignalOptions] = None, **kwargs):
        self.options = o = options or GpsSignalOptions(**kwargs)
        if o.burst is None:
            o.burst = lambda k, t: (
                gprmc(t, o.latitude, o.longitude, o.talker)
                + gpgga(t, o.latitude, o.longitude, o.altitude, o.talker)
            )
        self._pulse_frames = int(math.floor(o.pps_duration * o.sample_rate + 0.5))
        self._burst_offset = self._pulse_frames + o.nmea_delay * o.sample_rate
        self._bit_len = o.sample_rate / o.bit_rate
        self._rng = np.random.default_rng(o.seed)

    def pulse_frame(self, k: int) -> int:
        """First frame at the high level of pulse k."""
        return int(math.floor((self.options.first_pulse + k) * self.options.sample_rate + 0.5))

    def expected_mark(self, k: int):
        """(position, time in microseconds) that pulse k should give."""
        return self.pulse_frame(k) - 1, self.options.first_time + k * 1000000

    def burst_text(self, k: int) -> str:
        return self.options.burst(k, self.options.first_time + k * 1000000)

    def clean(self, n_frames: int) -> np.ndarray:
        """The clean line level of the first n_frames frames."""
        o = self.options
        v = np.zeros(n_frames)
        k = 0
        while self.pulse_frame(k) < n_frames:
            start = self.pulse_frame(k)
            stop = min(self.pulse_frame(k + 1), n_frames)
            offset = np.arange(stop - start)
            piece = np.zeros(stop - start)
            piece[offset < self._pulse_frames] = o.pps_amplitude
            levels = serial_levels(self.burst_text(k))
            u = offset - self._burst_offset
            inside = u >= 0
            bit = np.floor(np.where(inside, u, 0) / self._bit_len).astype(np.int64)
            inside &= bit < len(levels)
            piece[inside] = np.where(levels[bit[inside]] == 1, o.nmea_amplitude, 0.0)
            v[start:stop] = piece
            k += 1
        return v

    def render(self, n_frames: int) -> np.ndarray:
        """(n_frames, n_channels) int16 frames from the start of the signal."""
        o = self.options
        v = self.clean(n_frames)
        dt = 1.0 / o.sample_rate
        if o.low_pass_hz > 0:
            rc = 1.0 / (2.0 * math.pi * o.low_pass_hz)
            g = dt / (rc + dt)
            v = lfilter([g], [1.0, -(1.0 - g)], v)
        if o.ac_coupling_hz > 0:
            rc = 1.0 / (2.0 * math.pi * o.ac_coupling_hz)
            h = rc / (rc + dt)
            v = lfilter([h, -h], [1.0, -h], v)
        if o.noise_rms > 0:
            v = v + o.noise_rms * self._rng.standard_normal(n_frames)
        if o.inverted:
            v = -v
        sample = np.clip(np.sign(v) * np.floor(np.abs(v) + 0.5), -32767, 32767).astype(np.int16)
        frames = self._rng.integers(-32768, 32768, size=(n_frames, o.n_channels), dtype=np.int16)
        frames[:, o.channel - 1] = sample
        return frames
