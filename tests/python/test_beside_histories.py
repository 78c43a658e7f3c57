"""Random histories of a writer process with reader processes opening its directory beside it (see
beside_histories). VARNOKE_BESIDE_HISTORIES sets the number of histories (two by default; `make
histories` runs many), VARNOKE_HISTORY_LENGTH their length and VARNOKE_FIRST_SEED the first seed."""

import multiprocessing
import os

import pytest

from beside_histories import run_history
from twin_histories import history_seeds

_, LENGTH = history_seeds(0)
FIRST = int(os.environ.get("VARNOKE_FIRST_SEED", "0"))
SEEDS = range(FIRST, FIRST + int(os.environ.get("VARNOKE_BESIDE_HISTORIES", "2")))


@pytest.mark.parametrize("seed", SEEDS)
def test_readers_beside_a_writer_see_acknowledged_prefixes(tmp_path, seed):
    findings, opens = run_history(multiprocessing.get_context("spawn"), tmp_path / "db", seed, LENGTH)
    assert not findings, f"history {seed}: " + "\n".join(findings[:3])
    assert opens["read-only"] > 0
