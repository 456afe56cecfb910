"""Threads: the GIL is released around reads, decoding and spectrograms; one object used from
two threads serialises its calls."""

import sys
import threading
import time

import numpy as np

import kirva
from conftest import pattern_frames
from gps_signal import GpsSignal


def run_threads(targets):
    errors = []

    def wrap(target):
        try:
            target()
        except BaseException as e:  # reported in the main thread
            errors.append(e)

    threads = [threading.Thread(target=wrap, args=(t,)) for t in targets]
    for t in threads:
        t.start()
    for t in threads:
        t.join()
    assert not errors, errors


def test_two_threads_reading_two_recordings_give_what_one_thread_gives(tmp_path):
    paths = []
    for k in range(2):
        path = tmp_path / f"r{k}.wav"
        kirva.write(path, pattern_frames(200000, 2, seed=k), {"sample_rate": 48000})
        paths.append(path)
    alone = [kirva.open(p).read(dtype="float64") for p in paths]
    results = [None, None]

    def reader(k):
        def read():
            with kirva.open(paths[k]) as rec:
                results[k] = np.concatenate(list(rec.blocks(4096, dtype="float64")))

        return read

    for _ in range(3):
        run_threads([reader(0), reader(1)])
        for k in range(2):
            np.testing.assert_array_equal(results[k], alone[k])


def test_one_recording_shared_by_two_threads_is_never_torn(tmp_path):
    # Each frame's first sample is its own index: every block read must be a contiguous run,
    # and the two threads together must see every frame exactly once.
    n = 60000
    frames = np.zeros((n, 2), np.int16)
    frames[:, 0] = np.arange(n) % 32768
    frames[:, 1] = np.arange(n) // 32768
    path = tmp_path / "shared.wav"
    kirva.write(path, frames, {"sample_rate": 8000})
    rec = kirva.open(path)
    seen = [[], []]

    def reader(k):
        def read():
            while True:
                block = rec.read(97)
                if len(block) == 0:
                    return
                seen[k].append(block[:, 0].astype(np.int64) + 32768 * block[:, 1])

        return read

    run_threads([reader(0), reader(1)])
    assert rec.tell() == n
    every = np.sort(np.concatenate(seen[0] + seen[1]))
    np.testing.assert_array_equal(every, np.arange(n))
    for block in seen[0] + seen[1]:
        assert (np.diff(block) == 1).all()
    rec.close()


def test_decoders_and_spectrograms_in_parallel():
    frames = GpsSignal().render(3 * 48000)
    expected = kirva.GpsDecoder(1, 2, 48000).decode(frames)
    x = frames[:, 1].astype(np.float64)
    reference = kirva.spectrogram(x, 48000, 512, 256).magnitude.copy()
    marks = [None] * 2
    spectra = [None] * 2
    shared = kirva.GpsDecoder(1, 2, 48000)
    shared_marks = []

    def work(k):
        def run():
            d = kirva.GpsDecoder(1, 2, 48000)
            marks[k] = np.concatenate([d.decode(b) for b in np.array_split(frames, 50)])
            spectra[k] = kirva.spectrogram(x, 48000, 512, 256).magnitude
            # A shared decoder takes whole blocks in turn: it never corrupts, marks stay valid.
            for b in np.array_split(frames, 7):
                shared_marks.append(shared.decode(b))

        return run

    run_threads([work(0), work(1)])
    for k in range(2):
        np.testing.assert_array_equal(marks[k], expected)
        np.testing.assert_array_equal(spectra[k], reference)
    found = np.concatenate(shared_marks)
    assert len(found) == len(shared.marks)
    assert (np.diff(shared.marks["position"]) > 0).all()


def test_the_gil_is_released_inside_long_calls(tmp_path):
    # With a switch interval far longer than the test, the interpreter never takes the GIL
    # from a thread: another thread runs only while the GIL is released.  A second thread's
    # ticks during a call into the library therefore show that the call released it.
    rate = 48000
    frames = GpsSignal().render(20 * rate)
    path = tmp_path / "long.wav"
    kirva.write(path, frames, {"sample_rate": rate})
    x = np.tile(frames[:, 1].astype(np.float64), 2)

    def read():
        with kirva.open(path) as rec:
            rec.read(dtype="float64")

    def decode():
        kirva.decode_gps(path, channel=1)

    def spectrogram():
        kirva.spectrogram(x, rate, 64, 32)

    interval = sys.getswitchinterval()
    sys.setswitchinterval(100.0)
    try:
        for call in (read, decode, spectrogram):
            ticks = []
            inside = []
            done = threading.Event()

            def caller():
                # A loaded machine may not schedule the ticker during a given call: try a few
                # calls before concluding.  A call that keeps the GIL never shows a tick.
                for _ in range(20):
                    before = len(ticks)
                    call()
                    inside.append(len(ticks) - before)
                    if sum(inside) > 0:
                        break
                done.set()

            def ticker():
                while not done.is_set():
                    ticks.append(1)
                    time.sleep(0)  # lets the caller have the GIL back when its call ends

            run_threads([caller, ticker])
            assert sum(inside) > 0, call.__name__
    finally:
        sys.setswitchinterval(interval)
