#!/usr/bin/env python3
"""Writes the seed corpora of fuzz/corpus/chunks and fuzz/corpus/sl_text: a few valid station
files in both byte orders and some damaged ones, and Spectrum Lab texts."""
import os
import struct
import sys

root = sys.argv[1] if len(sys.argv) > 1 else os.path.join(os.path.dirname(__file__), "..", "..")
chunks = os.path.join(root, "fuzz", "corpus", "chunks")
sl_text = os.path.join(root, "fuzz", "corpus", "sl_text")
os.makedirs(chunks, exist_ok=True)
os.makedirs(sl_text, exist_ok=True)


def chunk(e, cid, body, pad=True):
    out = cid + struct.pack(e + "I", len(body)) + body
    return out + (b"\0" if pad and len(body) % 2 else b"")


def station(e, n_marks=2, inf1=b"sr=8000 rf=5000\0"):
    fmt = struct.pack(e + "HHIIHH", 1, 1, 8000, 16000, 2, 16)
    kir1 = struct.pack(e + "Hddqq", 3, 8000.0, 0.0, 1339200000000000, n_marks).ljust(626, b"\0")
    data = b"".join(struct.pack(e + "h", v) for v in range(-50, 50, 7))
    kir2 = b"".join(
        struct.pack(e + "qq", 8000 * i, 1339200000000000 + 10**6 * i) for i in range(n_marks)
    )
    body = (
        b"WAVE"
        + chunk(e, b"fmt ", fmt)
        + chunk(e, b"inf1", inf1, pad=False)
        + chunk(e, b"KIR1", kir1)
        + chunk(e, b"data", data)
        + chunk(e, b"KIR2", kir2, pad=False)
    )
    return (b"RIFF" if e == "<" else b"RIFX") + struct.pack(e + "I", len(body)) + body


files = {
    "station_riff.wav": station("<"),
    "station_rifx.wav": station(">"),
    "odd_inf1.wav": station("<", inf1=b"sr=44100 sd=3600.500000000\0"),
    "kir2_short.wav": station("<", n_marks=2)[:-20],
    "truncated_header.wav": station("<")[:30],
    "kir2_huge.wav": station("<")[:-40] + b"KIR2\xf0\xff\xff\xff" + b"\1" * 8,
    "not_riff.bin": b"FORM\0\0\0\x10AIFFjunkjunk",
}


def grown(content, unit=0, repeat=0, extend_pages=0):
    """An input that fuzz_chunks grows: the last `unit` bytes repeated, then a sparse tail."""
    return content + b"KZX1" + struct.pack("<HII", unit, repeat, extend_pages)


def plain_head(n_marks=0):
    fmt = struct.pack("<HHIIHH", 1, 1, 8000, 16000, 2, 16)
    kir1 = struct.pack("<Hddqq", 3, 8000.0, 0.0, 1339200000000000, n_marks).ljust(626, b"\0")
    return (
        b"RIFF\xff\xff\xff\xffWAVE"
        + chunk("<", b"fmt ", fmt)
        + (chunk("<", b"KIR1", kir1) if n_marks else b"")
        + chunk("<", b"data", bytes(40))
    )


# Hostile files: many tiny chunks, and sizes near 4 GiB over a sparse 1 GiB file.
files.update(
    {
        "many_empty_kir1.wav": grown(plain_head() + b"KIR1\0\0\0\0", 8, 5000),
        "many_empty_kir1_below_limit.wav": grown(plain_head() + b"KIR1\0\0\0\0", 8, 4000),
        "many_junk_chunks.wav": grown(plain_head() + b"junk\0\0\0\0", 8, 20000),
        "inf1_huge_sparse.wav": grown(plain_head() + b"inf1\xff\xff\xff\xff", extend_pages=262144),
        "inf1_long_without_nul.wav": grown(
            plain_head() + b"inf1\xa0\x86\x01\x00sr=8000 x", 1, 100000
        ),
        "kir2_huge_sparse.wav": grown(
            plain_head(n_marks=1000) + b"KIR2\xf0\xff\xff\xff", extend_pages=262144
        ),
        "odd_list_before_kir1.wav": station("<")[:12]
        + chunk("<", b"LIST", b"INFOINAM\1\0\0\0x")
        + station("<")[12:],
    }
)

for name, content in files.items():
    with open(os.path.join(chunks, name), "wb") as f:
        f.write(content)

texts = {
    "example.txt": b"sr=5512.5 rf=49970000.000000000000 ut=1339200000.2500000 glat=45.50000 "
    b"glon=-73.25000 masl=100.0 kmh=0.0",
    "unknown_key.txt": b"foo=1.5 sr=8000",
    "no_space.txt": b"sr=8000rf=1",
    "stops.txt": b"sr=8000 x1=5",
    "nul.txt": b"sr=1\0sr=2",
    "hex_inf.txt": b"sd=0x1p4 rf=inf ut=nan",
}
for name, content in texts.items():
    with open(os.path.join(sl_text, name), "wb") as f:
        f.write(content)
