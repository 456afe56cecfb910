"""kirva.write never replaces a device, a FIFO or a folder; through a link it writes the file
the link names.  Every special file is made by the test in its own temporary folder."""

import os
import stat

import numpy as np
import pytest

import kirva


def special_outputs(folder):
    """(name, path, still_there) for every kind of output that must stay as it is."""
    fifo = folder / "fifo"
    os.mkfifo(fifo)
    (folder / "folder").mkdir()
    outputs = [("FIFO", fifo, stat.S_ISFIFO), ("folder", folder / "folder", stat.S_ISDIR)]
    node = folder / "null-device"
    try:
        os.mknod(node, stat.S_IFCHR | 0o666, os.makedev(1, 3))
    except PermissionError:
        return outputs  # not root: no device node
    os.symlink(node, folder / "link-to-device")
    outputs += [
        ("device", node, stat.S_ISCHR),
        ("link to a device", folder / "link-to-device", stat.S_ISCHR),
    ]
    return outputs


def test_write_refuses_an_output_that_is_not_a_regular_file(tmp_path):
    outputs = special_outputs(tmp_path)
    before = sorted(os.listdir(tmp_path))
    for what, path, still_there in outputs:
        with pytest.raises(OSError, match=f"'{path}' is not a regular file; not replaced"):
            kirva.write(path, np.zeros((100, 1), np.int16), {"sample_rate": 8000})
        assert still_there(os.stat(path).st_mode), what
        assert sorted(os.listdir(tmp_path)) == before, what


@pytest.mark.parametrize("dangling", [False, True])
def test_write_through_a_link_writes_the_file_it_names(tmp_path, dangling):
    (tmp_path / "real").mkdir()
    target = tmp_path / "real" / "out.wav"
    if not dangling:
        target.write_bytes(b"old")
    link = tmp_path / "link.wav"
    os.symlink("real/out.wav", link)
    kirva.write(link, np.arange(100, dtype=np.int16), {"sample_rate": 8000})
    assert os.readlink(link) == "real/out.wav"
    with kirva.open(target) as rec:
        np.testing.assert_array_equal(rec.read()[:, 0], np.arange(100))
    assert sorted(os.listdir(tmp_path / "real")) == ["out.wav"]
    assert sorted(os.listdir(tmp_path)) == ["link.wav", "real"]


# ---- sizes checked before memory is taken -----------------------------------------------

LIMITED = r"""
import resource, sys
import numpy as np
import kirva
# 2 GB of address space: far less than a float64 copy of 2**31 samples or a 2**40-frame block.
resource.setrlimit(resource.RLIMIT_AS, (2 << 30, 2 << 30))
view = np.broadcast_to(np.int16(0), (2**31 + 1,))  # no memory behind it
try:
    kirva.spectrogram(view, 8000.0)
except ValueError as error:
    print("spectrogram:", error)
with kirva.open(sys.argv[1]) as rec:
    print("blocks:", [b.shape for b in rec.blocks(2**40, frames=2**40)])
"""


def test_refused_lengths_and_huge_blocks_take_no_memory(tmp_path):
    import subprocess
    import sys

    if "asan" in os.environ.get("LD_PRELOAD", ""):
        pytest.skip("the sanitizer's shadow memory needs more address space than the limit")
    path = tmp_path / "small.wav"
    kirva.write(path, np.zeros((1000, 2), np.int16), {"sample_rate": 8000})
    r = subprocess.run(
        [sys.executable, "-c", LIMITED, str(path)], capture_output=True, text=True, timeout=120
    )
    assert r.returncode == 0, r.stderr
    assert r.stdout == (
        "spectrogram: at most 2147483647 samples per spectrogram\n" "blocks: [(1000, 2)]\n"
    )


@pytest.fixture
def small_disk(tmp_path):
    """A 64 KiB file system of the test's own, unmounted afterwards (root only)."""
    import subprocess

    folder = tmp_path / "disk"
    folder.mkdir()
    if (
        subprocess.run(
            ["mount", "-t", "tmpfs", "-o", "size=64k", "tmpfs", str(folder)], capture_output=True
        ).returncode
        != 0
    ):
        pytest.skip("mounting a small file system needs root")
    try:
        yield folder
    finally:
        subprocess.run(["umount", str(folder)], check=True)


def test_a_disk_that_fills_at_close_is_an_error_and_leaves_nothing(small_disk):
    # The frames fit; the mark table, written when the file is completed, does not.
    frames = np.zeros((8000, 1), np.int16)
    pps = np.zeros(6000, kirva.PPS_DTYPE)
    pps["position"] = np.arange(6000)
    pps["time"] = np.datetime64("2013-03-23T12:35:19") + np.arange(6000) * np.timedelta64(1, "ms")
    with pytest.raises(OSError):
        kirva.write(small_disk / "out.wav", frames, {"sample_rate": 8000}, pps=pps)
    assert os.listdir(small_disk) == []
    # The Writer itself says so at close.
    record = kirva.FileInfo.coerce({"sample_rate": 8000, "n_channels": 1}).to_record()
    writer = kirva._kirva.Writer(os.fsencode(small_disk / "w.wav"), record)
    writer.write(frames)
    writer.write_pps(pps)
    with pytest.raises(OSError, match="could not be completed"):
        writer.close()
