"""SELECT over one collection against the brute-force model of sql_model, over random write
histories in memory and in every open mode of a directory. VARNOKE_HISTORIES sets the number of
histories (`make histories HISTORIES=n` runs a long batch), VARNOKE_HISTORY_LENGTH their length."""

import pytest

from sql_model import history_seeds, run_history

SEEDS, LENGTH = history_seeds(8)


@pytest.mark.parametrize("seed", SEEDS)
def test_history(tmp_path, seed):
    mismatches, ops = run_history(tmp_path, seed, LENGTH)
    assert not mismatches, mismatches[0].describe(ops)
