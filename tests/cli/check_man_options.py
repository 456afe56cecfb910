#!/usr/bin/python3
"""The manual page kirva(1) and the toolbox's --help list the same options.

Runs the built program: `kirva --help` lists the subcommands, `kirva SUB --help` each one's
options (long and short names) and positionals.  Every subcommand needs an entry in the
manual's SYNOPSIS and under COMMANDS.  Each option must appear in the subcommand's SYNOPSIS
entry and in its description: its entry under COMMANDS, or the GPS OPTIONS section where its
synopsis names GPS-OPTIONS (the program's own options: DESCRIPTION).  An option counts where
the page sets it in bold on its own (".B \\-\\-json", "\\fB\\-o\\fR"); a bold run
that begins with a word ("kirva stamp \\-\\-calibrate", "mkdir \\-p") quotes another
command and documents nothing here.  The positionals are the synopsis's italic words that are
not an option's value, and must be those of --help.

Prints every difference, in both directions, and exits 1 when there is one.

Usage: check_man_options.py KIRVA_PROGRAM MAN_PAGE
"""

from __future__ import annotations

import os
import re
import shlex
import subprocess
import sys
from dataclasses import dataclass, field

# --help and -h are CLI11's own on every subcommand; the page says once that all take --help.
UNIVERSAL = {"-h", "--help"}
OPTION = re.compile(r"(?<![\w-])(--[A-Za-z0-9][\w-]*|-[A-Za-z])(?![\w-])")
# Two-letter font macros alternate their arguments between two fonts.
ALTERNATING = {"BR", "RB", "BI", "IB", "IR", "RI"}
RUN_DEADLINE = 30  # seconds for one --help; it prints and exits at once


# ---- the program's side --------------------------------------------------------------------
def run_help(program: str, *args: str) -> str:
    try:
        done = subprocess.run(
            [program, *args, "--help"],
            capture_output=True,
            text=True,
            timeout=RUN_DEADLINE,
            env=dict(os.environ, LC_ALL="C.UTF-8"),
        )
    except subprocess.TimeoutExpired:
        sys.exit(f"{program} {' '.join(args)} --help: no answer within {RUN_DEADLINE} s")
    if done.returncode != 0:
        sys.exit(f"{program} {' '.join(args)} --help: exit status {done.returncode}\n{done.stderr}")
    return done.stdout


def help_sections(text: str) -> dict[str, list[str]]:
    """CLI11's help: 'Options:', 'Positionals:', 'Subcommands:' headings, each followed by
    entries indented by two spaces (wrapped descriptions are indented further)."""
    sections: dict[str, list[str]] = {}
    current = None
    for line in text.splitlines():
        heading = re.fullmatch(r"([A-Z][A-Za-z ]*):\s*", line)
        if heading:
            current = heading.group(1).lower()
            sections[current] = []
        elif current and re.match(r"  \S", line):
            words = line.split()
            # CLI11 shows a positional that takes several values as "NAME TYPE ... ".
            several = current == "positionals" and "..." in words[1:]
            sections[current].append(words[0] + ("..." if several else ""))
        elif current and line and not line.startswith(" "):
            current = None  # a footer or another paragraph
    return sections


@dataclass
class HelpEntry:
    options: set[str] = field(default_factory=set)
    positionals: list[str] = field(default_factory=list)


def program_side(program: str) -> tuple[list[str], dict[str, HelpEntry]]:
    top = help_sections(run_help(program))
    subcommands = top.get("subcommands", [])
    if not subcommands:
        sys.exit(f"{program} --help lists no subcommands")
    entries = {}
    for name in [""] + subcommands:
        sections = help_sections(run_help(program, *([name] if name else [])))
        entry = HelpEntry()
        for first in sections.get("options", []):
            entry.options.update(n for n in first.split(",") if n.startswith("-"))
        entry.positionals = sections.get("positionals", [])
        entries[name] = entry
    return subcommands, entries


# ---- the manual's side ---------------------------------------------------------------------
def unescape(text: str) -> str:
    text = text.replace("\\-", "-").replace("\\e", "\\").replace("\\&", "").replace("\\ ", " ")
    return re.sub(r"\\\(..", "", text)


def segments(line: str) -> list[tuple[str, str]]:
    """A troff line as (font, text) pieces, font 'B', 'I' or 'R'."""
    if line.startswith("."):
        macro, _, rest = line[1:].partition(" ")
        try:
            args = shlex.split(rest.replace("\\", "\\\\"), posix=True)
        except ValueError:
            args = rest.split()
        if macro in ("B", "I"):
            return inline(" ".join(args), macro)
        if macro in ALTERNATING:
            out = []
            for i, arg in enumerate(args):
                out += inline(arg, macro[i % 2])
            return out
        return []  # .TP, .PP, .SH and the like carry no running text here
    return inline(line, "R")


def inline(text: str, font: str) -> list[tuple[str, str]]:
    out = []
    for i, piece in enumerate(re.split(r"\\f([BIRP])", text)):
        if i % 2:
            font = "R" if piece == "P" else piece
        elif piece:
            out.append((font, unescape(piece)))
    return out


def documented_options(pieces: list[tuple[str, str]]) -> set[str]:
    found = set()
    for font, text in pieces:
        if font == "B" and text.strip().startswith("-"):
            found.update(OPTION.findall(text))
    return found


def synopsis_positionals(pieces: list[tuple[str, str]]) -> list[str]:
    """Italic words of a synopsis entry that are not the value of the option before them;
    alternatives joined by "|" ("FILE|FOLDER"), "..." added where it takes several."""
    names: list[str] = []
    after_option = False
    last_positional = join = False
    for font, text in pieces:
        for word in text.split():
            if last_positional and font != "B" and word == "...":
                names[-1] += "..."
                continue
            if last_positional and font == "R" and word == "|":
                join = True
                continue
            if font == "B":
                after_option = word.startswith("-")
                last_positional = join = False
            elif font == "I":
                positional = not after_option and word != "GPS-OPTIONS"
                if positional and re.search(r"\w", word):
                    if join:
                        names[-1] += "|" + word
                    else:
                        names.append(word)
                last_positional, join = positional, False
                after_option = False
            elif re.search(r"[\w\[\]]", word):
                after_option = False  # the end of "[--pps]", or a value in roman ("text|csv]")
                last_positional = join = False
    return names


@dataclass
class ManEntry:
    synopsis: set[str] = field(default_factory=set)
    described: set[str] = field(default_factory=set)
    positionals: list[str] = field(default_factory=list)
    gps_options: bool = False
    parts: set[str] = field(default_factory=set)  # "SYNOPSIS", "COMMANDS"


def man_side(path: str) -> dict[str, ManEntry]:
    with open(path, encoding="utf-8") as f:
        lines = f.read().splitlines()
    sections: dict[str, list[str]] = {}
    current = ""
    for line in lines:
        if line.startswith(".SH "):
            current = line[4:].strip().strip('"')
            sections[current] = []
        elif current:
            sections[current].append(line)

    entries: dict[str, ManEntry] = {}

    # SYNOPSIS: one entry per "kirva SUB" up to the next ".br".
    entry_pieces: list[tuple[str, str]] = []
    name = None
    for line in sections.get("SYNOPSIS", []) + [".br"]:
        if line.startswith(".br"):
            if name is not None:
                e = entries.setdefault(name, ManEntry())
                e.parts.add("SYNOPSIS")
                e.synopsis |= documented_options(entry_pieces)
                e.positionals += synopsis_positionals(entry_pieces[1:])
                e.gps_options |= any("GPS-OPTIONS" in t for _, t in entry_pieces)
            name, entry_pieces = None, []
            continue
        pieces = segments(line)
        if name is None and pieces and pieces[0][1].split()[:1] == ["kirva"]:
            name = " ".join(pieces[0][1].split()[1:])
        entry_pieces += pieces

    # COMMANDS: each ".TP" heading's first bold word names the subcommand of the text after it.
    name = None
    heading = False
    for line in sections.get("COMMANDS", []):
        if line.startswith(".TP"):
            heading = True
            continue
        pieces = segments(line)
        if heading and pieces:
            name = pieces[0][1].split()[0]
            entries.setdefault(name, ManEntry()).parts.add("COMMANDS")
            heading = False
        if name is not None:
            entries.setdefault(name, ManEntry()).described |= documented_options(pieces)

    gps = set()
    for line in sections.get("GPS OPTIONS", []):
        gps |= documented_options(segments(line))
    for e in entries.values():
        if e.gps_options:
            e.synopsis |= gps
            e.described |= gps
    # The program's own options are described with the program.
    top = entries.setdefault("", ManEntry())
    for line in sections.get("DESCRIPTION", []):
        top.described |= documented_options(segments(line))
    return entries


def same_positional(help_word: str, man_word: str) -> bool:
    """OUT.png documents OUT; FILE... documents a FILE that takes several values, and only
    that; FILE|FOLDER documents the same alternatives."""
    several = help_word.endswith("...")
    if man_word.endswith("...") != several:
        return False
    help_names = help_word.rstrip(".").upper().split("|")
    man_names = man_word.rstrip(".").upper().split("|")
    return len(help_names) == len(man_names) and all(
        m == h or m.startswith(h + ".") for h, m in zip(help_names, man_names)
    )


def compare(program: str, man_page: str) -> list[str]:
    subcommands, helps = program_side(program)
    man = man_side(man_page)
    problems = []
    for name in subcommands:
        if name not in man:
            problems.append(f"kirva {name}: missing from the manual page")
        else:
            for part in sorted({"SYNOPSIS", "COMMANDS"} - man[name].parts):
                problems.append(f"kirva {name}: no entry in the manual page's {part}")
    for name in man:
        if name and name not in helps:
            problems.append(f"kirva {name}: in the manual page but not in kirva --help")
    for name, h in helps.items():
        if name not in man:
            continue
        label = f"kirva {name}".strip()
        m = man[name]
        for part, documented in (("SYNOPSIS", m.synopsis), ("description", m.described)):
            for option in sorted(h.options - documented - UNIVERSAL):
                problems.append(f"{label}: {option} is in --help but not in the {part}")
            if not name and part == "description":
                continue  # DESCRIPTION also speaks of the subcommands' options
            for option in sorted(documented - h.options - UNIVERSAL):
                problems.append(f"{label}: {option} is in the {part} but not in --help")
        for p in h.positionals:
            if not any(same_positional(p, n) for n in m.positionals):
                problems.append(f"{label}: positional {p} is in --help but not in the SYNOPSIS")
        for n in m.positionals:
            if not any(same_positional(p, n) for p in h.positionals):
                problems.append(f"{label}: positional {n} is in the SYNOPSIS but not in --help")
    return problems


def main() -> int:
    if len(sys.argv) != 3:
        print(__doc__.strip().splitlines()[-1], file=sys.stderr)
        return 2
    problems = compare(sys.argv[1], sys.argv[2])
    for p in problems:
        print(p)
    if problems:
        print(f"{len(problems)} differences between {sys.argv[2]} and --help", file=sys.stderr)
        return 1
    print("kirva(1) and --help agree")
    return 0


if __name__ == "__main__":
    sys.exit(main())
