"""A change reaches the same state live and when its log is replayed: random write histories run
on a directory database, then its wal.log alone is opened in a fresh directory, and both handles
must hold the same nodes and payload texts, edges with their metadata, vectors, index declarations
and index-served answers, byte for byte. The histories are those of the crash tests (crash_histories)
without compactions, plus views, UPDATE in every form, texts written with space and a table declared,
altered and dropped beside them; a statement refused part way through must leave the live state as
it was. UPDATE histories also run on a memory database beside the directory, which is reopened
now and then, and compacted and reopened before later writes; every open of it must then hold what
the live handle holds.
VARNOKE_HISTORIES and VARNOKE_HISTORY_LENGTH size a batch (`make histories`)."""

import json
import os
import random
import re
import shutil
import subprocess
import sys

import pytest

from crash_histories import COLLECTION, FILTERS, KEYS, NEAREST, REFUSED_STATEMENTS, SCORED, WORDS, random_step, \
    run_step, sql_text
from open_modes import DIRECTORY_MODES, open_copy, open_mode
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


# ---- UPDATE in every form: live, replayed, in memory ---------------------------------------------

UC = "u"
U_KEYS = [f"k{i}" for i in range(12)]
# UPDATE in the forms its routes take: splices of one member or more (edited in place as coded
# payloads in memory, stored as spliced texts in a directory and replayed from a put or the
# statement), an indexed member, a name assigned twice, a member added, a value the nodes hold
# already, a WHERE that matches nothing, a vector (whole puts), a GeoJSON and an object value.
U_UPDATES = [
    "UPDATE u SET s = 'b' WHERE n > {k}",
    "UPDATE u SET n = {k}, t = 'kiwi {step}' WHERE s = 'a'",
    "UPDATE u SET n = 1, n = {k}, added = 'x{k}' WHERE _key = '{key}'",
    "UPDATE u SET s = 'a' WHERE s = 'a'",
    "UPDATE u SET n = 0 WHERE n > 100",
    "UPDATE u SET emb = [0.5, -0.25, {step}.{k}] WHERE _key = '{key}'",
    """UPDATE u SET geometry = '{{"type": "Point", "coordinates": [{k}, {j}]}}', step = {step} WHERE n = {k}""",
    """UPDATE u SET o = '{{"p": [{k}, 2.5]}}' WHERE n < {k}""",
]
U_QUERIES = [
    "SELECT * FROM u",
    "SELECT * FROM u WHERE n = 3",
    "SELECT * FROM u WHERE n >= 2",
    "SELECT * FROM u WHERE n < 4 ORDER BY n DESC, _key",
    "SELECT * FROM u WHERE s = 'b'",
    "SELECT * FROM u WHERE step > 10",
    "SELECT * FROM u WHERE added = 'x3' OR o->>'p' IS NOT NULL",
    "SELECT * FROM u WHERE _key = 'k3'",
    "SELECT * FROM u WHERE _id = 'u/k4'",
    "SELECT * FROM u WHERE t LIKE '%iw%'",
    "SELECT * FROM u WHERE ST_DWITHIN(geometry, POINT(0 0), 400000)",
    "SELECT _key FROM u WHERE VECTOR_NEAR(emb, [0.1, -0.2, 0.3], 3)",
    "SELECT s, COUNT(*) AS c FROM u GROUP BY s",
]
# Index declarations; text indexes take a memory database's UPDATE off the coded edits.
U_INDEXES = {
    "none": [],
    "btree": ["CREATE INDEX ON u USING btree (n)"],
    "every kind": ["CREATE INDEX ON u USING btree (n)", "CREATE INDEX ON u USING btree (s)",
                   "CREATE INDEX ON u USING bm25 (t)", "CREATE INDEX ON u USING spatial (geometry)"],
}
TIMES = re.compile(r'("_(?:updated|created)_unix":)-?\d+')


def u_text(rng, step, key):
    """A node's text in one of the shapes UPDATE's routes tell apart: as json.dumps writes it, compact,
    with its own `_key`, with a key the splice can only spell (stored as a whole put), nested."""
    doc = {"_collection": UC, "n": rng.randrange(6), "s": rng.choice("ab"), "t": rng.choice(WORDS), "step": step}
    if rng.random() < 0.4:
        doc["geometry"] = {"type": "Point", "coordinates": [rng.randint(-4, 4), rng.randint(-4, 4)]}
    if rng.random() < 0.2:
        doc["o"] = {"p": [1, 2.5], "q": {}}
    if rng.random() < 0.3:
        doc["_key"] = key
    shape = rng.random()
    if shape < 0.4:
        return json.dumps(doc)
    text = json.dumps(doc, separators=(",", ":"))
    return text.replace('"s":', '"\\u0073":', 1) if shape < 0.55 else text


def u_step(rng, step):
    """Puts, a removal now and then, and UPDATEs alone or in a unit."""
    roll = rng.random()
    key = rng.choice(U_KEYS)
    if roll < 0.25:
        return [["put", [f"{UC}/{key}", u_text(rng, step, key)]]]
    if roll < 0.3:
        pairs = [[f"{UC}/{k}", u_text(rng, step, k)] for k in rng.sample(U_KEYS, 3)]
        return [["put_many", [pairs]]]
    if roll < 0.33:
        return [["remove", [f"{UC}/{key}"]]]
    sql = rng.choice(U_UPDATES).format(k=rng.randrange(6), j=rng.randrange(-4, 4), key=key, step=step)
    if roll < 0.5:
        return [["execute", ["BEGIN"]], ["execute", [sql]], ["execute", [rng.choice(["COMMIT", "COMMIT", "ROLLBACK"])]]]
    return [["execute", [sql]]]


def u_observe(db):
    """The stored texts, vectors and query answers, in the handle's own order and texts."""
    slugs = sorted(db.all_slugs())
    return {
        "nodes": [(s, db.get(s)) for s in slugs],
        "vectors": [(s, db.get_vector(s, "emb")) for s in slugs],
        "answers": [(sql, [(h.slug, h.payload) for h in db.query(sql)]) for sql in U_QUERIES],
    }


# A directory's spatial grid lists the nodes a spatial filter finds in its own order.
U_GRID_QUERIES = {sql for sql in U_QUERIES if "ST_" in sql}


def without_times(observed, parse=False):
    """The observation as a memory database must share it: write times left out (masked in the
    texts), and the grid's answers in slug order; or, once a compaction stored the payloads as
    their compact texts and listed the tables anew, the texts parsed and every answer in slug
    order."""
    def text(t):
        if t is None:
            return None
        if not parse:
            return TIMES.sub(r"\1T", t)
        value = json.loads(t)
        if isinstance(value, dict):
            value.pop("_updated_unix", None)
            value.pop("_created_unix", None)
        return value
    return {
        "nodes": [(s, text(t)) for s, t in observed["nodes"]],
        "vectors": observed["vectors"],
        "answers": [(sql, sorted(rows, key=lambda row: (row[0], json.dumps(row[1], sort_keys=True))) if parse or sql in U_GRID_QUERIES else rows)
                    for sql, rows in ((sql, [(s, text(t)) for s, t in rows]) for sql, rows in observed["answers"])],
    }


def play(handles, calls):
    """Runs the step on every handle; all refuse it or none does."""
    refused = []
    for db in handles:
        try:
            run_step(db, calls)
            refused.append(False)
        except OSError:
            refused.append(True)
    assert len(set(refused)) == 1, (calls, refused)


@pytest.mark.parametrize("indexes", list(U_INDEXES))
@pytest.mark.parametrize("wal_mode", ["physical", "logical"])
@pytest.mark.parametrize("seed", SEEDS)
def test_update_reaches_one_state_live_replayed_and_in_memory(tmp_path, seed, wal_mode, indexes):
    """A memory database and a directory database take the same puts and UPDATEs; the directory is
    reopened now and then (its log replayed). Both hold the same texts (write times aside), vectors
    and answers, and the directory's log alone replays to its texts byte for byte. Then the directory
    is compacted and both take more writes, and every open of the directory, which replays the later
    writes over the compacted files, holds what the live handle holds."""
    rng = random.Random(seed)
    path = str(tmp_path / "db")
    memory, live = DB(), DB(path)

    def set_mode(db):
        db.execute(f"SET WAL_MODE = {wal_mode}")

    set_mode(live)
    for sql in U_INDEXES[indexes]:
        play([memory, live], [["execute", [sql]]])
    for step in range(LENGTH):
        play([memory, live], u_step(rng, step))
        if rng.random() < 0.05:
            live.close()
            live = DB(path)
            set_mode(live)
        assert without_times(u_observe(memory)) == without_times(u_observe(live)), step
    try:
        replay_path = str(tmp_path / "replay")
        os.mkdir(replay_path)
        shutil.copyfile(os.path.join(path, "wal.log"), os.path.join(replay_path, "wal.log"))
        with DB(replay_path) as replayed:
            assert u_observe(replayed) == u_observe(live)
        # A compaction may list a table anew: the handle that takes the later writes reads the lists
        # the files hold, as every open after it does.
        live.compact()
        live.close()
        live = DB(path)
        set_mode(live)
        for step in range(LENGTH, LENGTH + LENGTH // 2):
            play([memory, live], u_step(rng, step))
        want = u_observe(live)
        assert without_times(want, parse=True) == without_times(u_observe(memory), parse=True)
        for mode in DIRECTORY_MODES:
            with open_copy(path, mode, tmp_path, mode) as db:
                assert u_observe(db) == want, mode
    finally:
        live.close()
        memory.close()
