"""Ctrl-C during a long call: SIGINT sent to a child process stops an HNSW index build, a long MATCH
expansion and a compaction with KeyboardInterrupt, and the database directory is left byte for byte
as it was (reopened with DB(path) afterwards, it answers as before)."""

import json
import os
import random
import shutil
import signal
import subprocess
import sys
import textwrap
from pathlib import Path

import pytest

from varnoke import DB

# The directory that holds the package varnoke (its extension is varnoke/__init__.*.so).
BUILD_DIR = os.path.dirname(os.path.dirname(sys.modules["varnoke"].__file__))
NODES = 200_000
VECTORS = 20_000
DIM = 64

# The child opens the directory, runs one call and reports how it ended. Without an interrupt "hnsw"
# and "match" run for many seconds: an HNSW graph with wide neighbour lists and a broad construction
# search; every walk of up to 13 hops over a graph of out-degree 3 (2.4 million rows). The child says
# "polling" from inside the call, and only then does the parent send Ctrl-C: the engine runs signal
# handlers when it polls for interrupts, and only there does using the call's handle raise
# RuntimeError, so a repeating timer's handler says it the first time it finds itself inside. The
# child takes SIGINT itself: started as a background job of a shell, it would inherit SIGINT ignored.
CHILD = textwrap.dedent("""
    import signal, sys, time
    from varnoke import DB
    signal.signal(signal.SIGINT, signal.default_int_handler)
    db = DB(sys.argv[1])
    calls = {
        "hnsw": lambda: db.execute("CREATE INDEX ON docs USING hnsw (emb) WITH (m = 48, ef_construction = 800)"),
        "match": lambda: db.query("SELECT b.n FROM MATCH (a:docs)-[:near*1..13]->(b) WHERE a._key = '0'"),
        "compact": db.compact,
    }

    def polled(signum, frame):
        try:
            db.node_count()
        except RuntimeError:
            if signal.setitimer(signal.ITIMER_REAL, 0) != (0.0, 0.0):
                print("polling", flush=True)

    signal.signal(signal.SIGALRM, polled)
    signal.setitimer(signal.ITIMER_REAL, 0.01, 0.01)
    how = "interrupted"
    try:
        calls[sys.argv[2]]()
        how = "finished"
        time.sleep(60)  # a call that ended first takes the signal here
    except KeyboardInterrupt:
        print(how, flush=True)
    db.close()
""")


def files(path):
    return {p.name: p.read_bytes() for p in sorted(Path(path).iterdir()) if p.is_file()}


@pytest.fixture(scope="module")
def database(tmp_path_factory):
    path = str(tmp_path_factory.mktemp("interrupt") / "db")
    rng = random.Random(7)
    with DB(path) as db:
        db.put_many([(f"docs/{i}", json.dumps({"_collection": "docs", "_key": str(i), "n": i})) for i in range(NODES)])
        db.begin_bulk()
        for i in range(VECTORS):
            db.put_vector(f"docs/{i}", "emb", [rng.random() for _ in range(DIM)])
        db.end_bulk()
        db.link_many([(f"docs/{i}", f"docs/{(i * 7 + k) % 60}", "near") for i in range(60) for k in (1, 2, 3)])
        db.compact()
    return path


def interrupt(path, kind):
    """Runs call `kind` in a child on the directory and sends it SIGINT once the call polls for
    interrupts; how the call ended: "interrupted", or "finished" when it ended first."""
    child = subprocess.Popen([sys.executable, "-c", CHILD, path, kind], stdout=subprocess.PIPE,
                             stderr=subprocess.PIPE, text=True, env={**os.environ, "PYTHONPATH": BUILD_DIR})
    polling = child.stdout.readline()
    if polling == "polling\n":
        child.send_signal(signal.SIGINT)
    out, err = child.communicate(timeout=300)
    assert polling == "polling\n", "the call ended without polling for interrupts: " + err
    assert child.returncode == 0, err
    return out.strip()


def assert_as_before(path):
    with DB(path) as db:
        assert db.node_count() == NODES
        assert db.schema_ddl("docs") is None
        assert len(db.get_vector("docs/5", "emb")) == DIM
        assert len(db.edges_from("docs/0")) == 3
        assert len(db.query("SELECT b.n FROM MATCH (a:docs)-[:near*1..2]->(b) WHERE a._key = '0'")) == 12


@pytest.mark.parametrize("kind", ["hnsw", "match"])
def test_sigint_stops_a_long_call_and_leaves_the_database_as_it_was(database, kind):
    before = files(database)
    assert interrupt(database, kind) == "interrupted"
    assert files(database) == before
    assert_as_before(database)


def test_sigint_during_a_compaction_leaves_one_whole_file_set(database, tmp_path):
    path = str(tmp_path / "db")
    shutil.copytree(database, path)
    with DB(path) as db:  # a log entry for the compaction to take in
        db.put("docs/new", json.dumps({"_collection": "docs", "_key": "new", "n": -1}))
    before = files(path)
    how = interrupt(path, "compact")
    after = files(path)
    if how == "interrupted":  # stopped before it published: the old file set
        # The child's open replayed the log, which appends the replayed payloads to payloads.bin.
        assert after.pop("payloads.bin").startswith(before.pop("payloads.bin"))
        assert after == before
    else:  # done before the signal (a fast machine): the new set, no staged file left
        assert not any(name.endswith(".tmp") for name in after)
    with DB(path) as db:
        assert db.node_count() == NODES + 1
        assert json.loads(db.get("docs/new"))["n"] == -1


@pytest.mark.parametrize("handler_does, raised", [
    ("uses the handle", RuntimeError),  # the handle is held by the call the handler interrupts
    ("raises", ValueError),
])
def test_a_signal_handler_runs_inside_a_long_call_and_its_exception_stops_it(database, handler_does, raised):
    with DB.open_read_only(database) as db:
        def handler(signum, frame):
            try:
                db.node_count()
            except RuntimeError:  # inside the call, which holds the handle (the timer repeats until then)
                if handler_does == "uses the handle":
                    raise
                raise ValueError("from the handler")

        previous = signal.signal(signal.SIGALRM, handler)
        try:
            signal.setitimer(signal.ITIMER_REAL, 0.01, 0.01)
            with pytest.raises(raised):
                db.query("SELECT b.n FROM MATCH (a:docs)-[:near*1..13]->(b) WHERE a._key = '0'")
        finally:
            signal.setitimer(signal.ITIMER_REAL, 0)
            signal.signal(signal.SIGALRM, previous)
        assert db.node_count() == NODES
