"""The examples in the package's docstrings run and print what they show.

Every module of the package is imported and its docstring examples run with doctest, with
``kirva`` and ``np`` (numpy) at hand as a reader has them after ``import kirva``.  They work
on kirva.example(), so they need no file of the reader's own, no network and no display.
"""

from __future__ import annotations

import doctest
import importlib
import pkgutil

import numpy as np
import pytest

import kirva

MODULES = ["kirva"] + sorted(m.name for m in pkgutil.iter_modules(kirva.__path__, "kirva."))
FLAGS = doctest.ELLIPSIS | doctest.NORMALIZE_WHITESPACE
# The public functions and classes a reader meets first show how they are used.
MUST_SHOW = [
    "example",
    "open",
    "read",
    "info",
    "blocks",
    "write",
    "decode_gps",
    "GpsDecoder",
    "fit_pps",
    "nominal_rate",
    "spectrogram",
    "Archive",
]


def examples_of(module_name: str) -> list:
    module = importlib.import_module(module_name)
    finder = doctest.DocTestFinder(exclude_empty=True)
    return finder.find(module, module_name, globs={"kirva": kirva, "np": np})


@pytest.mark.parametrize("module_name", MODULES)
def test_examples_run(module_name, tmp_path, monkeypatch):
    monkeypatch.chdir(tmp_path)  # an example that writes a file writes it here
    runner = doctest.DocTestRunner(optionflags=FLAGS)
    for test in examples_of(module_name):
        runner.run(test)
    result = runner.summarize(verbose=False)
    assert result.failed == 0, f"{result.failed} of {result.attempted} examples failed (above)"


def test_main_functions_have_examples():
    shown = set()
    for module_name in MODULES:
        for test in examples_of(module_name):
            if test.examples:
                shown.add(test.name.rsplit(".", 1)[-1])
    missing = [name for name in MUST_SHOW if name not in shown]
    assert not missing, f"no docstring example for {missing}"
