"""Data safety over random histories (crash_histories.py): a child killed at random moments, or
writing under a file-size limit, loses no acknowledged write and leaves nothing half applied. The
default run is a few fixed seeds; `make histories` runs many (VARNOKE_HISTORIES)."""

import json
import subprocess
import sys

import pytest

from crash_histories import disk_failure_history, kill_history
from open_modes import DIRECTORY_MODES, open_mode
from twin_histories import history_seeds
from varnoke import DB

KILL_SEEDS, LENGTH = history_seeds(2)
DISK_SEEDS = range(10000 + KILL_SEEDS.start, 10000 + KILL_SEEDS.stop)
# A history's steps run in runs of 12, each ended by a kill or the end of its file-size limit.
RUNS = max(2, LENGTH // 10)


@pytest.mark.parametrize("seed", KILL_SEEDS)
def test_a_killed_writer_keeps_every_acknowledged_step(tmp_path, seed):
    hunt = kill_history(str(tmp_path / "db"), seed, runs=RUNS, steps_per_run=12)
    assert not hunt.finds, "\n".join(hunt.finds)


@pytest.mark.parametrize("seed", DISK_SEEDS)
def test_a_writer_on_a_failing_disk_raises_and_keeps_every_acknowledged_step(tmp_path, seed):
    hunt = disk_failure_history(str(tmp_path / "db"), seed, runs=RUNS, steps_per_run=12)
    assert not hunt.finds, "\n".join(hunt.finds)
    assert hunt.failed_steps > 0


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


FAILING_LOG = r"""
import json, resource, signal, sys
from varnoke import DB

def attempt(call):
    try:
        call()
        return "ok"
    except BaseException as e:
        return type(e).__name__ + ": " + str(e)

db = DB(sys.argv[1])
db.put("h/0", "{}")
signal.signal(signal.SIGXFSZ, signal.SIG_IGN)
soft, hard = resource.getrlimit(resource.RLIMIT_FSIZE)
resource.setrlimit(resource.RLIMIT_FSIZE, (4096, hard))
out = {"put": attempt(lambda: db.put("h/1", json.dumps({"pad": "p" * 8000})))}
resource.setrlimit(resource.RLIMIT_FSIZE, (soft, hard))
out["put after"] = attempt(lambda: db.put("h/2", "{}"))
resource.setrlimit(resource.RLIMIT_FSIZE, (4096, hard))
out["put_many"] = attempt(lambda: db.put_many([("h/3", json.dumps({"pad": "p" * 8000})), ("h/4", "{}")]))
resource.setrlimit(resource.RLIMIT_FSIZE, (soft, hard))
for name, call in [("put", lambda: db.put("h/5", "{}")), ("link", lambda: db.link("h/0", "h/2", "e")),
                   ("insert", lambda: db.execute("INSERT INTO h (_key) VALUES ('6')")),
                   ("compact", db.compact)]:
    out[name + " after batch"] = attempt(call)
out["held"] = [db.get(s) is not None for s in ["h/3", "h/4", "h/5"]]
print(json.dumps(out))
"""


def test_a_batch_whose_log_write_failed_is_taken_back_and_the_handle_writes_on(tmp_path):
    # A batch applies each change as it logs it into the writer's hold; a failed write of the hold
    # left memory ahead of the log. The batch is taken back whole (its frames cut off the log, the
    # handle's state read back from the directory), so later acknowledged writes (and a compaction)
    # go on from the state a reopen has. A failed write of a single change, applied only after it
    # is written, changed nothing to take back.
    path = str(tmp_path / "db")
    done = subprocess.run([sys.executable, "-c", FAILING_LOG, path], capture_output=True, text=True, check=True)
    out = json.loads(done.stdout)
    too_large = "PanicException: varnoke: WAL write failed — disk error: File too large (os error 27)"
    assert out == {
        "put": too_large, "put after": "ok", "put_many": too_large,
        "put after batch": "ok", "link after batch": "ok", "insert after batch": "ok",
        "compact after batch": "ok", "held": [False, False, True],
    }
    with DB(path) as db:
        assert [db.get(s) is not None for s in ["h/0", "h/1", "h/2", "h/3", "h/4", "h/5", "h/6"]] == [
            True, False, True, False, False, True, True]
        assert [e.to_slug for e in db.edges_from("h/0")] == ["h/2"]


CUT_MARKER = r"""
import json, os, resource, signal, sys
from varnoke import DB

path = sys.argv[1]
db = DB(path)
db.put("h/0", json.dumps({"_collection": "h", "n": 0}))
db.compact()
db.put("h/1", json.dumps({"_collection": "h", "n": 1}))
# Room for every new file but the commit marker, which lists them all.
largest = max(os.path.getsize(os.path.join(path, name)) for name in os.listdir(path))
before = {name: open(os.path.join(path, name), "rb").read() for name in sorted(os.listdir(path))}
signal.signal(signal.SIGXFSZ, signal.SIG_IGN)
soft, hard = resource.getrlimit(resource.RLIMIT_FSIZE)
resource.setrlimit(resource.RLIMIT_FSIZE, (largest + 16, hard))
try:
    db.compact()
    outcome = "compacted"
except OSError as e:
    outcome = str(e)
resource.setrlimit(resource.RLIMIT_FSIZE, (soft, hard))
after = {name: open(os.path.join(path, name), "rb").read() for name in sorted(os.listdir(path))}
db.put("h/2", "{}")
print(json.dumps({"outcome": outcome, "same files": before == after}))
"""


def test_a_compaction_whose_commit_marker_cannot_be_written_leaves_the_old_files_alone(tmp_path):
    # The marker's temp file, cut short, stayed behind beside the old set.
    path = str(tmp_path / "db")
    done = subprocess.run([sys.executable, "-c", CUT_MARKER, path], capture_output=True, text=True, check=True)
    assert json.loads(done.stdout) == {"outcome": "File too large (os error 27)", "same files": True}
    with DB(path) as db:
        assert [db.get(f"h/{i}") is not None for i in range(3)] == [True, True, True]
