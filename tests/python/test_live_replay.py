"""A change reaches the same state live and when its log is replayed: random write histories run
on a directory database, then its wal.log alone is opened in a fresh directory, and both handles
must hold the same nodes and payload texts, edges with their metadata, vectors, index declarations
and index-served answers, byte for byte. The histories are those of the crash tests (crash_histories)
without compactions, plus views, UPDATE in every form, texts written with space and a table declared,
altered and dropped beside them; a statement refused part way through must leave the live state as
it was;
VARNOKE_HISTORIES and VARNOKE_HISTORY_LENGTH size a batch (`make histories`)."""

import json
import os
import random
import shutil
import subprocess
import sys

import pytest

from crash_histories import COLLECTION, FILTERS, KEYS, NEAREST, REFUSED_STATEMENTS, SCORED, random_step, run_step, \
    sql_text
from open_modes import DIRECTORY_MODES, open_mode
from twin_histories import history_seeds
from vector_metrics import distance
from varnoke import DB

SEEDS, LENGTH = history_seeds(6)
VECTOR_FIELDS = ["emb"]
VIEW_QUERIES = [f"SELECT _key, t, n FROM {COLLECTION} WHERE n > 2",
                f"SELECT _key, geometry, s FROM {COLLECTION} WHERE s = 'a'",
                f"SELECT a._key AS id, a.t AS t, b.s AS s FROM MATCH (a:{COLLECTION})-[:m]->(b)"]


# UPDATE in the forms its two routes take (splices of one or more members, a name assigned twice, a
# member added, a vector), logged as one entry or as puts by the WAL mode the history last set.
UPDATE_FORMS = [
    "UPDATE {c} SET s = 'b' WHERE n > {k}",
    "UPDATE {c} SET n = NULL, t = 'kiwi pear' WHERE s = 'a'",
    "UPDATE {c} SET n = 1, n = {k}, added = 'x{k}' WHERE _key = '{key}'",
    "UPDATE {c} SET emb = [0.5, -0.25, {step}.{k}] WHERE _key = '{key}'",  # one node: no equal distances
    "UPDATE {c} SET step = {step} WHERE n >= 0",
    """UPDATE {c} SET geometry = '{{"type": "Point", "coordinates": [{k}, {step}]}}', s = ' {{"x": [{k}]}} ' """
    "WHERE n > {k}",
]


def update_step(rng, step):
    """An UPDATE of one of the forms, alone or in a unit, or a put of a text written with space as
    json.dumps writes it (which an UPDATE edits in place in memory)."""
    roll = rng.random()
    if roll < 0.25:
        doc = {"_collection": COLLECTION, "n": rng.randrange(7), "s": rng.choice("ab"), "step": step}
        return [["put", [f"{COLLECTION}/{rng.randrange(10)}", json.dumps(doc)]]]
    sql = rng.choice(UPDATE_FORMS).format(c=COLLECTION, k=rng.randrange(7), key=rng.randrange(10), step=step)
    if roll < 0.4:
        return [["execute", ["BEGIN"]], ["execute", [sql]], ["execute", ["COMMIT"]]]
    return [["execute", [sql]]]


def hnsw_with_step(rng):
    """An HNSW declaration with some of its build settings named."""
    options = {"m": f"m = {rng.randint(2, 24)}", "ef_construction": f"ef_construction = {rng.randint(1, 300)}",
               "metric": f"metric = '{rng.choice(['cosine', 'l2', 'dot', 'l1'])}'"}
    named = rng.sample(sorted(options), rng.randint(1, 3))
    sql = f"CREATE INDEX ON {COLLECTION} USING hnsw (emb) WITH ({', '.join(options[n] for n in named)})"
    if rng.random() < 0.3:
        return [["execute", ["BEGIN"]], ["execute", [sql]], ["execute", [rng.choice(["COMMIT", "ROLLBACK"])]]]
    return [["execute", [sql]]]


SIDE_TABLE_STATEMENTS = [
    "CREATE TABLE side (a TEXT, b INTEGER)",
    "INSERT INTO side (_key, a, b) VALUES ('k{k}', 'x{step}', {k})",
    "ALTER TABLE side ADD COLUMN c TEXT",
    "ALTER TABLE side DROP COLUMN IF EXISTS c",
    "ALTER TABLE side RENAME COLUMN a TO a2",
    "ALTER TABLE side ALTER COLUMN b TYPE TEXT",
    "DROP TABLE IF EXISTS side",
]


def schema_step(rng, step):
    """A table declared, altered, filled and dropped beside the history's collection, refusals
    (a column missing, a table not there) included, alone or in a unit."""
    sql = rng.choice(SIDE_TABLE_STATEMENTS).format(k=rng.randrange(4), step=step)
    if rng.random() < 0.2:
        return [["execute", ["BEGIN"]], ["execute", [sql]], ["execute", ["COMMIT"]]]
    return [["execute", [sql]]]


def replayable_step(rng, step):
    """A step of a crash history that leaves the log whole (no compaction), or a view statement."""
    roll = rng.random()
    if roll < 0.15:
        return update_step(rng, step)
    if roll < 0.2:
        return hnsw_with_step(rng)
    roll = rng.random()
    if roll < 0.1:
        return schema_step(rng, step)
    roll = rng.random()
    if roll < 0.05:
        name = f"v{rng.randrange(2)}"
        autoindex = " AUTOINDEX" if rng.random() < 0.7 else ""
        return [["execute", [f"CREATE MATERIALIZED VIEW {name}{autoindex} AS {rng.choice(VIEW_QUERIES)}"]]]
    if roll < 0.08:
        return [["execute", [f"REFRESH MATERIALIZED VIEW v{rng.randrange(2)}"]]]
    while True:
        calls = random_step(rng, step)
        if calls[0][0] != "compact":
            return calls


def state(db):
    """Everything the log must carry, in the handle's own order and texts."""
    slugs = sorted(db.all_slugs())
    return {
        "counts": (db.node_count(), db.edge_count()),
        "nodes": [(s, db.get(s)) for s in slugs],
        "edges": [(s, [(e.to_slug, e.edge_type, e.meta_json) for e in db.edges_from(s)],
                   [(e.from_slug, e.edge_type, e.meta_json) for e in db.edges_to(s)]) for s in slugs],
        "vectors": [(s, f, db.get_vector(s, f)) for s in slugs for f in VECTOR_FIELDS],
        "schemas": [(c, db.schema_ddl(c)) for c in db.collection_names()],
        "answers": [(sql, [(h.slug, h.payload) for h in db.query(sql)]) for sql in FILTERS + [NEAREST] + SCORED],
    }


# The declaration list each recorded build kind belongs to.
BUILD_LISTS = {"btree": "range", "bm25": "bm25", "gin": "fulltext"}


def snapshot(db, path):
    db.compact()
    with open(os.path.join(path, "snapshot.json"), "rb") as f:
        text = f.read().decode("utf-8", "replace")
    return json.JSONDecoder().raw_decode(text[text.index("{"):])[0]


def hnsw_settings(snap):
    """Each HNSW index's field with the settings it was built with."""
    return sorted((h["field"], h["m"], h["ef_construction"], h["metric"]) for h in snap.get("hnsw_indexes") or [])


def declarations(db, path):
    """The tables and index declarations a compaction writes down, with the HNSW build settings. The
    build a dropped declaration had recorded stays in a live schema until that schema is rebuilt, and
    means nothing there."""
    snap = snapshot(db, path)
    schemas = snap["schemas"]
    for schema in schemas:
        indexes = schema["indexes"]
        built = {key: version for key, version in indexes.pop("build_versions", {}).items()
                 if key.split(":", 1)[1] in indexes.get(BUILD_LISTS[key.split(":", 1)[0]], [])}
        if built:
            indexes["build_versions"] = built
    return {"declarations": sorted(schemas, key=lambda schema: schema["collection"]), "hnsw": hnsw_settings(snap)}


def differences(live, replayed):
    out = []
    for area in live:
        if live[area] != replayed[area]:
            want = [item for item in live[area] if item not in replayed[area]]
            got = [item for item in replayed[area] if item not in live[area]]
            out.append(f"{area}: live only {want[:3]!r}, replayed only {got[:3]!r}")
    return out


def refusal_changes(live, rng):
    """A statement refused part way through, alone or in a unit: what it changed (nothing, when it
    was refused as it should be)."""
    a, b = (sql_text(key.split("/")[1]) for key in rng.sample(KEYS, 2))
    sql = rng.choice(REFUSED_STATEMENTS).format(c=COLLECTION, a=a, b=b, k=rng.randrange(7))
    calls = [["execute", [sql]]]
    if rng.random() < 0.3:
        calls = [["execute", ["BEGIN"]], *calls, ["execute", ["COMMIT"]]]
    before = state(live)
    try:
        run_step(live, calls)
    except OSError:
        return [f"refused {sql}: {found}" for found in differences(before, state(live))]
    return []


def run_history(tmp_path, seed, length):
    rng = random.Random(seed)
    live_path, replay_path = str(tmp_path / "live"), str(tmp_path / "replay")
    refusals = []
    with DB(live_path) as live:
        for step in range(length):
            if rng.random() < 0.05:
                refusals += refusal_changes(live, rng)
                continue
            try:
                run_step(live, replayable_step(rng, step))
            except OSError:
                pass
        assert "snapshot" not in " ".join(os.listdir(live_path))
        os.mkdir(replay_path)
        shutil.copyfile(os.path.join(live_path, "wal.log"), os.path.join(replay_path, "wal.log"))
        with DB(replay_path) as replayed:
            found = refusals + differences(state(live), state(replayed))
            return found + differences(declarations(live, live_path), declarations(replayed, replay_path))


@pytest.mark.parametrize("seed", SEEDS)
def test_a_replayed_log_holds_the_live_state(tmp_path, seed):
    found = run_history(tmp_path, seed, LENGTH)
    assert not found, f"history {seed}:\n" + "\n".join(found)


# The process that declared an HNSW index with its own settings dies with them only in the log (no
# compaction); every open, and an open of the log alone, builds with those settings again.
CRASHING_WRITER = """
import os, sys
from varnoke import DB
path, create, in_txn, vectors = sys.argv[1], sys.argv[2], sys.argv[3] == "1", eval(sys.argv[4])
db = DB(path)
half = len(vectors) // 2
for slug, v in vectors[:half]:  # built over by the declaration, the rest inserted into its graph
    db.put(slug, '{"_collection": "docs"}')
    db.put_vector(slug, "emb", v)
if in_txn:
    db.execute("BEGIN")
db.execute(create)
if in_txn:
    db.execute("COMMIT")
for slug, v in vectors[half:]:
    db.put(slug, '{"_collection": "docs"}')
    db.put_vector(slug, "emb", v)
os._exit(0)
"""

SNAP_METRIC = {"l2": "L2", "dot": "Dot", "l1": "L1"}


@pytest.mark.parametrize("in_txn", [False, True], ids=["alone", "in-transaction"])
@pytest.mark.parametrize("metric", ["l2", "dot", "l1"])
def test_hnsw_settings_survive_a_crash_before_any_compaction(tmp_path, metric, in_txn):
    rng = random.Random(5)
    vectors = [(f"docs/{i}", [round(rng.uniform(-1, 1) * (1 + i % 5), 3) for _ in range(4)]) for i in range(40)]
    queries = [[round(rng.uniform(-3, 3), 3) for _ in range(4)] for _ in range(8)]

    def exact(m, q):
        return sorted((s for s, _ in vectors), key=lambda s: distance(m, q, dict(vectors)[s]))[:5]

    expected = [exact(metric, q) for q in queries]
    assert expected != [exact("cosine", q) for q in queries]
    path = str(tmp_path / "db")
    create = f"CREATE INDEX ON docs USING hnsw (emb) WITH (metric = '{metric}', m = 6, ef_construction = 64)"
    env = dict(os.environ, PYTHONPATH=os.pathsep.join(sys.path))
    subprocess.run([sys.executable, "-c", CRASHING_WRITER, path, create, "1" if in_txn else "0", repr(vectors)],
                   check=True, env=env)
    assert not [name for name in os.listdir(path) if name.startswith("snapshot")]
    log_alone = str(tmp_path / "wal-only")
    os.mkdir(log_alone)
    shutil.copyfile(os.path.join(path, "wal.log"), os.path.join(log_alone, "wal.log"))
    for mode, where in [*[(m, path) for m in DIRECTORY_MODES], ("log alone", log_alone)]:
        copy = str(tmp_path / mode.replace(" ", "-"))
        shutil.copytree(where, copy)
        with (DB(copy) if mode == "log alone" else open_mode(copy, mode)) as db:
            found = [[h.slug for h in db.query("SELECT * FROM docs WHERE VECTOR_NEAR(emb, $1, 5)", [q])]
                     for q in queries]
            assert found == expected, mode
            if mode in ("writable", "log alone"):
                snap = snapshot(db, copy)
                assert hnsw_settings(snap) == [("emb", 6, 64, SNAP_METRIC[metric])], mode
                assert [s["indexes"]["vector"] for s in snap["schemas"] if s["collection"] == "docs"] == [["emb"]]
