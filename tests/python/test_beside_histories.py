"""Random histories of a writer process with reader processes opening its directory beside it (see
beside_histories). VARNOKE_BESIDE_HISTORIES sets the number of histories (two by default; `make
histories` runs many), VARNOKE_HISTORY_LENGTH their length and VARNOKE_FIRST_SEED the first seed."""

import multiprocessing
import os

import pytest

from beside_histories import run_history
from twin_histories import history_seeds
from varnoke import DB

_, LENGTH = history_seeds(0)
FIRST = int(os.environ.get("VARNOKE_FIRST_SEED", "0"))
SEEDS = range(FIRST, FIRST + int(os.environ.get("VARNOKE_BESIDE_HISTORIES", "2")))


@pytest.mark.parametrize("seed", SEEDS)
def test_readers_beside_a_writer_see_acknowledged_prefixes(tmp_path, seed):
    findings, opens = run_history(multiprocessing.get_context("spawn"), tmp_path / "db", seed, LENGTH)
    assert not findings, f"history {seed}: " + "\n".join(findings[:3])
    assert opens["read-only"] > 0


def test_a_read_only_open_keeps_quiet_about_a_unit_the_writer_is_committing(tmp_path, capfd):
    """A unit reaches the log in one write at COMMIT: a reader beside the writer may find any part
    of it. It sees the state before the unit and prints nothing; a writable open of such a log (a
    crash) still warns."""
    path, wal = str(tmp_path / "db"), str(tmp_path / "db" / "wal.log")
    with DB(path) as db:
        db.put("h/0", '{"n": 0}')
        start = os.path.getsize(wal)
        db.execute("BEGIN")
        db.execute("INSERT INTO h (_key, n) VALUES ('1', 1)")
        db.execute("UPDATE h SET n = 5")
        db.execute("COMMIT")
    whole = open(wal, "rb").read()
    for cut in range(start + 1, len(whole)):
        open(wal, "wb").write(whole[:cut])
        with DB.open_read_only(path) as db:
            assert (db.all_slugs(), db.get("h/0").startswith('{"n": 0')) == (["h/0"], True), cut
        assert open(wal, "rb").read() == whole[:cut]
        assert capfd.readouterr().err == "", cut
    DB(path).close()
    assert "had an incomplete transaction" in capfd.readouterr().err
