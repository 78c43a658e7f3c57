"""Graph queries and write statements against a brute-force model over random histories (see
graph_histories). The number of histories and their length come from VARNOKE_HISTORIES and
VARNOKE_HISTORY_LENGTH; `make histories HISTORIES=n` runs a long batch."""

import os

import pytest

from graph_histories import run_history

HISTORIES = int(os.environ.get("VARNOKE_HISTORIES", "4"))
LENGTH = int(os.environ.get("VARNOKE_HISTORY_LENGTH", "40"))
FIRST_SEED = int(os.environ.get("VARNOKE_FIRST_SEED", "0"))


def describe(m):
    return (f"area {m.area}, step {m.step}, mode {m.mode}\n  {m.sql}\n  expected {m.expected!r}\n"
            f"  got      {m.got!r}")


@pytest.mark.parametrize("seed", range(FIRST_SEED, FIRST_SEED + HISTORIES))
def test_graph_history(tmp_path, seed):
    mismatches = run_history(tmp_path, seed, LENGTH)
    assert not mismatches, f"history {seed}: " + describe(mismatches[0])
