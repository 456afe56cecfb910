"""Threads: the GIL is released around reads, decoding and spectrograms; one object used from
two threads serialises its calls."""

import threading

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
