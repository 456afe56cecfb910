"""examples/plot_recording.py draws a PNG that a PNG reader accepts."""

import os
import subprocess
import sys

import matplotlib.image
import numpy as np

import kirva
from gps_signal import GpsSignal

EXAMPLE = os.path.join(os.path.dirname(__file__), "..", "..", "examples", "plot_recording.py")


def test_plot_with_decoded_marks(tmp_path):
    rate = 48000
    frames = GpsSignal(channel=2).render(4 * rate + 2000)
    t = np.arange(len(frames)) / rate
    frames[:, 0] = (8000 * np.sin(2 * np.pi * 1500 * t)).astype(np.int16)
    path = tmp_path / "gps.wav"
    kirva.write(
        path,
        frames,
        {
            "sample_rate": rate,
            "beacon_frequency": 49971500.0,
            "lo_frequency": 49970000.0,
            "beacon_code": "BEDOUR",
        },
    )
    png = tmp_path / "out.png"
    run = subprocess.run(
        [sys.executable, EXAMPLE, str(path), str(png), "--gps-channel", "2"],
        capture_output=True,
        text=True,
        env=dict(os.environ),
    )
    assert run.returncode == 0, run.stderr
    assert "4 marks" in run.stdout
    image = matplotlib.image.imread(png)
    assert image.shape[0] > 100 and image.shape[1] > 100
    bad = subprocess.run(
        [sys.executable, EXAMPLE, str(tmp_path / "missing.wav"), str(png)],
        capture_output=True,
        text=True,
    )
    assert bad.returncode == 1 and "missing.wav" in bad.stderr
