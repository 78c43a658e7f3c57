"""Graph queries and write statements against a brute-force model over random histories (see
graph_histories). The number of histories and their length come from VARNOKE_HISTORIES and
VARNOKE_HISTORY_LENGTH; `make histories HISTORIES=n` runs a long batch."""

import pytest

from graph_histories import run_history
from twin_histories import history_seeds

SEEDS, LENGTH = history_seeds(4)


@pytest.mark.parametrize("seed", SEEDS)
def test_graph_history(tmp_path, seed):
    mismatches = run_history(tmp_path, seed, LENGTH)
    assert not mismatches, f"history {seed}: " + mismatches[0].describe()
