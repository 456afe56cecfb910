#!/usr/bin/python3
"""A small network archive to try kirva-archive on: three stations, three UTC days, one
recording an hour, with the troubles a network meets (the archive of the health site's
screenshot in docs/).

    examples/make_network.py KIRVA OUT

KIRVA is the kirva program (build/src/kirva, or kirva installed): each recording is a capture
of four seconds made with `kirva simulate` at its own hour (the site places recordings by their
fitted times, not their names), under the station convention's name in OUT/STATION/DAY/:
BEUCCL lacks six hours on the first day; BEHUMA's sound card runs 480 ppm fast, one of its files
is broken and its last day is missing; the GPS of BEOOST gives nothing for an hour.  Then:

    kirva-archive summary OUT --out OUT.csv --gps-channel 1
    kirva-archive report OUT.csv -o SITE --duty-cycle 4s/1h
"""

import os
import subprocess
import sys

DAYS = ["2013-03-23", "2013-03-24", "2013-03-25"]


def main():
    if len(sys.argv) != 3:
        sys.exit(__doc__)
    tool, out = sys.argv[1], sys.argv[2]
    os.makedirs(out)
    # The GPS on channel 1 of 2, except for no_gps, whose channel 1 carries no marks.
    kinds = {
        "fine": ["--ppm", "3", "--gps-channel", "1"],
        "fast": ["--ppm", "480", "--gps-channel", "1"],
        "no_gps": ["--ppm", "3", "--gps-channel", "2"],
    }
    for station in ("BEUCCL", "BEHUMA", "BEOOST"):
        for d, day in enumerate(DAYS):
            if station == "BEHUMA" and d == 2:
                continue
            folder = os.path.join(out, station, day)
            os.makedirs(folder)
            for hour in range(6 if station == "BEUCCL" and d == 0 else 0, 24):
                path = os.path.join(
                    folder,
                    f"RAD_BEDOUR_{day.replace('-', '')}_{hour:02d}00_" f"{station}_SYS001.wav",
                )
                if station == "BEHUMA" and d == 1 and hour == 10:
                    with open(path, "wb") as f:
                        f.write(b"RIFF\x10\0\0\0WAVEjunkjunkjunk")
                    continue
                kind = "fast" if station == "BEHUMA" else "fine"
                if station == "BEOOST" and d == 1 and hour == 5:
                    kind = "no_gps"
                subprocess.run(
                    [
                        tool,
                        "simulate",
                        path,
                        "--seconds",
                        "4",
                        "--start",
                        f"{day}T{hour:02d}:00:00Z",
                    ]
                    + kinds[kind],
                    check=True,
                    stdout=subprocess.DEVNULL,
                )


if __name__ == "__main__":
    main()
