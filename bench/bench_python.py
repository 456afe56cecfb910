#!/usr/bin/python3
"""Benchmarks of the Python package, each a ratio against a baseline timed in the same run.

    PYTHONPATH=build/python /usr/bin/python3 bench/bench_python.py \
        [--decode-loop build/bench/kirva-decode-loop] [--repeats 5] [--minutes 10]

- reading a stereo 48 kHz recording into numpy, against python-soundfile on the same file
  (int16 and float64);
- kirva.spectrogram on a recording's length at 5512.5 Hz, against scipy.signal.spectrogram with
  the same window, overlap and no detrending;
- kirva.decode_gps over a file, against a C++ loop over the library doing the same block decode
  (kirva-decode-loop);
- two threads reading and decoding two files, against one thread doing both in turn, with
  hashlib (which releases the GIL) as a control of the parallelism the machine offers.

Each figure is the median of the repeats (wall time); files are read once first so that every
contender reads from the page cache.
"""

import argparse
import hashlib
import os
import statistics
import subprocess
import sys
import tempfile
import threading
import time

import numpy as np
import soundfile
from scipy.signal import spectrogram as scipy_spectrogram
from scipy.signal.windows import hamming

import kirva

sys.path.insert(0, os.path.join(os.path.dirname(__file__), "..", "python", "tests"))
from gps_signal import GpsSignal  # noqa: E402


def compare(ours, theirs, repeats):
    """Median wall times of two contenders, run in turn so that both see the same load."""
    times = ([], [])
    for _ in range(repeats):
        for fn, out in ((ours, times[0]), (theirs, times[1])):
            start = time.perf_counter()
            fn()
            out.append(time.perf_counter() - start)
    return statistics.median(times[0]), statistics.median(times[1])


def report(name, ours, baseline, baseline_name, target):
    ratio = baseline / ours
    verdict = "ok" if ratio >= target else "BELOW TARGET"
    print(
        f"{name:<44} {ours * 1e3:9.1f} ms   {baseline_name:<26} {baseline * 1e3:9.1f} ms   "
        f"ratio {ratio:5.2f} (target {target}) {verdict}"
    )
    return ratio


def gps_recording(path, minutes, rate=48000):
    signal = GpsSignal(
        sample_rate=rate,
        n_channels=2,
        channel=2,
        noise_rms=40,
        low_pass_hz=9000,
        ac_coupling_hz=1.5,
    )
    frames = signal.render(int(minutes * 60 * rate))
    kirva.write(path, frames, {"sample_rate": rate, "beacon_code": "BEDOUR"})


def bench_read(path, repeats):
    soundfile.read(path, dtype="int16")
    for dtype in ("int16", "float64"):

        def ours():
            with kirva.open(path) as rec:
                rec.read(dtype=dtype)

        ours_t, theirs_t = compare(ours, lambda: soundfile.read(path, dtype=dtype), repeats)
        report(
            f"read 48 kHz stereo into numpy ({dtype})", ours_t, theirs_t, "python-soundfile", 0.95
        )


def bench_spectrogram(minutes, repeats):
    rate = 5512.5
    n = int(minutes * 60 * rate)
    rng = np.random.default_rng(1)
    x = 8000.0 * np.sin(2 * np.pi * 1000.0 * np.arange(n) / rate) + 300 * (rng.random(n) - 0.5)
    w = hamming(1024, sym=True)
    ours_t, theirs_t = compare(
        lambda: kirva.spectrogram(x, rate, 1024, 512),
        lambda: scipy_spectrogram(
            x, fs=rate, window=w, nperseg=1024, noverlap=512, detrend=False, mode="magnitude"
        ),
        repeats,
    )
    report("spectrogram 5512.5 Hz, 1024/512", ours_t, theirs_t, "scipy.signal.spectrogram", 3.0)


def bench_decode(path, minutes, decode_loop, repeats):
    expected_marks = len(kirva.decode_gps(path, channel=2))
    assert expected_marks >= int(minutes * 60) - 1, expected_marks
    if decode_loop is None or not os.path.exists(decode_loop):
        print("decode_gps: no kirva-decode-loop given (build with KIRVA_BENCH=ON); skipped")
        return
    loop_times = []

    def loop():
        out = subprocess.run(
            [decode_loop, path, "2"], check=True, capture_output=True, text=True
        ).stdout.split()
        assert int(out[0]) == expected_marks
        loop_times.append(float(out[1]))  # its own figure, without the process start

    ours_t, _ = compare(lambda: kirva.decode_gps(path, channel=2), loop, repeats)
    report(
        "decode_gps over a file",
        ours_t,
        statistics.median(loop_times),
        "C++ block loop (library)",
        0.9,
    )


def bench_threads(paths, repeats):
    def work(path):
        # Frames as float64 through a reused block buffer (memory follows the block, not the
        # recording), then the marks.
        buffer = np.empty((1 << 16, 2))
        with kirva.open(path) as rec:
            while len(rec.read(out=buffer)) == len(buffer):
                pass
        kirva.decode_gps(path, channel=2)

    def one_thread():
        for p in paths:
            work(p)

    def two_threads():
        threads = [threading.Thread(target=work, args=(p,)) for p in paths]
        for t in threads:
            t.start()
        for t in threads:
            t.join()

    cpu = {one_thread: [], two_threads: []}

    def timed(fn):
        def run():
            start, start_cpu = time.perf_counter(), time.process_time()
            fn()
            cpu[fn].append((time.process_time() - start_cpu) / (time.perf_counter() - start))

        return run

    two_t, one_t = compare(timed(two_threads), timed(one_thread), repeats)
    report("two files: read + decode, two threads", two_t, one_t, "one thread, in turn", 1.6)
    # CPU time over wall time: near 2 with two threads when both compute at once (the GIL
    # released) on an otherwise idle machine; one thread shows what the machine gave us.
    print(
        f"{'':<44} CPU/wall: two threads {statistics.median(cpu[two_threads]):.2f}, "
        f"one thread {statistics.median(cpu[one_thread]):.2f}"
    )

    # The ceiling the machine allows at this moment: hashlib releases the GIL for large
    # buffers, so its two-thread ratio is what any GIL-free work can reach here.
    data = b"\0" * (32 << 20)

    def hashing():
        for _ in range(6):
            hashlib.sha256(data).digest()

    def hashing_twice():
        hashing()
        hashing()

    def hashing_in_two_threads():
        threads = [threading.Thread(target=hashing) for _ in range(2)]
        for t in threads:
            t.start()
        for t in threads:
            t.join()

    two_h, one_h = compare(hashing_in_two_threads, hashing_twice, repeats)
    report("control: hashlib.sha256, two threads", two_h, one_h, "one thread, in turn", 1.6)


def main():
    p = argparse.ArgumentParser(description=__doc__.split("\n\n")[0])
    p.add_argument("--decode-loop", help="path of the kirva-decode-loop program")
    p.add_argument("--repeats", type=int, default=5)
    p.add_argument("--minutes", type=float, default=10.0)
    p.add_argument("--dir", help="folder for the scratch recordings (default: the system's)")
    args = p.parse_args()
    print(
        f"kirva benchmarks: {args.minutes:g}-minute recordings, median of {args.repeats}, "
        f"{os.cpu_count()} CPUs"
    )
    with tempfile.TemporaryDirectory(dir=args.dir) as folder:
        a = os.path.join(folder, "a.wav")
        b = os.path.join(folder, "b.wav")
        gps_recording(a, args.minutes)
        gps_recording(b, args.minutes)
        bench_read(a, args.repeats)
        bench_spectrogram(args.minutes, args.repeats)
        bench_decode(a, args.minutes, args.decode_loop, args.repeats)
        bench_threads([a, b], args.repeats)


if __name__ == "__main__":
    main()
