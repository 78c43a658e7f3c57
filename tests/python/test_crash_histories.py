"""Data safety over random histories (crash_histories.py): a child killed at random moments, or
writing under a file-size limit, loses no acknowledged write and leaves nothing half applied. The
default run is a few fixed seeds; `make histories` runs many (VARNOKE_HISTORIES)."""

import json
import shutil

import pytest

from crash_histories import disk_failure_history, kill_history
from open_modes import DIRECTORY_MODES, open_mode
from twin_histories import history_seeds
from varnoke import DB

KILL_SEEDS, _ = history_seeds(2)
DISK_SEEDS, _ = history_seeds(2)


@pytest.mark.parametrize("seed", KILL_SEEDS)
def test_a_killed_writer_keeps_every_acknowledged_step(tmp_path, seed):
    finds = kill_history(str(tmp_path / "db"), seed, runs=4, steps_per_run=12)
    assert not finds, "\n".join(finds)


@pytest.mark.parametrize("seed", DISK_SEEDS)
def test_a_writer_on_a_failing_disk_raises_and_keeps_every_acknowledged_step(tmp_path, seed):
    finds = disk_failure_history(str(tmp_path / "db"), 10000 + seed, runs=3, steps_per_run=12)
    assert not finds, "\n".join(finds)


# ---- what the hunt found ------------------------------------------------------------------------


@pytest.mark.parametrize("compact", [False, True])
@pytest.mark.parametrize("mode", DIRECTORY_MODES)
def test_a_document_over_64_kib_keeps_its_columns_once_on_disk(tmp_path, mode, compact):
    # A projection reads a large payload's tail first; the file backends took that read for a
    # damaged location and dropped the row.
    path = str(tmp_path / "db")
    with DB(path) as db:
        db.put("h/1", json.dumps({"_collection": "h", "n": 1}))
        db.put("h/2", json.dumps({"_collection": "h", "pad": "p" * 70000, "n": 2}))
        if compact:
            db.compact()
    with open_mode(path, mode) as db:
        assert sorted(hit.payload for hit in db.query("SELECT _key, n FROM h")) == [
            '{"_key":"1","n":1}', '{"_key":"2","n":2}']
