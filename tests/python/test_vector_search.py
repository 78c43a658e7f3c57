"""VECTOR_NEAR, vector ordering and vector score columns through SQL: recall against an exact scan
under every metric, the same answers in every open mode and after compaction, REINDEX and damage to
vecidx.bin, and one graph membership rule for every build path."""

import json
import math
import os
import random
import re
import shutil

import pytest

from open_modes import DIRECTORY_MODES, open_copy
from vector_metrics import distance
from varnoke import DB

DIM = 8
COUNT = 1500
METRICS = ["cosine", "l2", "dot", "l1"]


def clustered(count, seed):
    rng = random.Random(seed)
    centres = [[rng.gauss(0, 2) for _ in range(DIM)] for _ in range(20)]
    return [[x + rng.gauss(0, 0.3) for x in centres[i % len(centres)]] for i in range(count)]


VECTORS = clustered(COUNT, 1)
QUERIES = [[x + random.Random(i).gauss(0, 0.1) for x in VECTORS[i * 37 % COUNT]] for i in range(20)]


def exact(metric, query, k=10):
    order = sorted(range(COUNT), key=lambda i: distance(metric, query, VECTORS[i]))
    return [f"docs/{i}" for i in order[:k]]


def literal(vector):
    return "[" + ", ".join(repr(x) for x in vector) + "]"


def near(db, query, k=10):
    return [h.slug for h in db.query(f"SELECT * FROM docs WHERE VECTOR_NEAR(emb, {literal(query)}, {k})")]


def answers(db):
    return [near(db, q) for q in QUERIES]


def fill(db, metric, index_first):
    """The graph from the inserts (index declared first) or from the bulk build (declared last)."""
    create = f"CREATE INDEX ON docs USING hnsw (emb) WITH (metric = '{metric}', m = 12)"
    if index_first:
        db.execute(create)
    db.begin_bulk()
    for i, v in enumerate(VECTORS):
        db.put(f"docs/{i}", '{"_collection": "docs"}')
        db.put_vector(f"docs/{i}", "emb", v)
    db.end_bulk()
    if not index_first:
        db.execute(create)


def recall(found, truth):
    return sum(len(set(f) & set(t)) for f, t in zip(found, truth)) / sum(len(t) for t in truth)


@pytest.fixture(scope="module")
def built(tmp_path_factory):
    """Per metric: a compacted directory and the answers of the handle that built it."""
    root = tmp_path_factory.mktemp("vector_search")
    out = {}
    for metric in METRICS:
        path = str(root / metric)
        with DB(path) as db:
            fill(db, metric, index_first=metric in ("cosine", "dot"))
            before = answers(db)
            db.compact()
            after = answers(db)
        out[metric] = (path, before, after)
    return out


@pytest.mark.parametrize("metric", METRICS)
def test_recall_against_an_exact_scan(built, metric):
    path, before, after = built[metric]
    truth = [exact(metric, q) for q in QUERIES]
    assert recall(before, truth) >= 0.95
    assert after == before
    assert os.path.exists(os.path.join(path, "vecidx.bin"))


@pytest.mark.parametrize("mode", ["writable", "read-only", "paged"])
@pytest.mark.parametrize("metric", METRICS)
def test_same_answers_in_every_open_mode(built, metric, mode, tmp_path):
    path, before, _ = built[metric]
    with open_copy(path, mode, tmp_path) as db:
        assert answers(db) == before


@pytest.mark.parametrize(
    "damage",
    [
        lambda b: b[:11],
        lambda b: b[: len(b) // 2],
        lambda b: b[:-1],
        lambda b: b"VRVEC002" + b[8:],
        lambda b: b[:8] + b"\xff\xff\xff\xff" + b[12:],  # more entries than the file holds
        lambda b: b[:12] + b"\xff\xff" + b[14:],  # a name past the end
        lambda b: b[:40] + b"\xff" * 8 + b[48:],  # a node count whose size overflows
        lambda b: b[:-40] + b"\xff" * 4 + b[-36:],  # a node index out of range
        lambda b: bytes(random.Random(5).getrandbits(8) for _ in range(len(b))),
    ],
)
def test_damaged_vecidx_falls_back_to_the_graph(built, damage, tmp_path):
    path, before, _ = built["l2"]
    copy = str(tmp_path / "damaged")
    shutil.copytree(path, copy)
    name = os.path.join(copy, "vecidx.bin")
    with open(name, "rb") as f:
        data = f.read()
    with open(name, "wb") as f:
        f.write(damage(data))
    for opener in (DB, DB.open_read_only, DB.open_paged):
        with opener(copy) as db:
            assert answers(db) == before


def test_reindex_and_writes_after_compaction(built, tmp_path):
    path, before, _ = built["l2"]
    with open_copy(path, "writable", tmp_path, "copy") as db:
        db.execute("REINDEX ON docs USING hnsw (emb)")
        assert answers(db) == before
        # A vector put after the compaction is found at once, and after a reopen.
        db.put("docs/new", '{"_collection": "docs"}')
        db.put_vector("docs/new", "emb", QUERIES[0])
        assert near(db, QUERIES[0])[0] == "docs/new"
        db.remove("docs/new")
        assert "docs/new" not in near(db, QUERIES[0])
        db.put("docs/new", '{"_collection": "docs"}')
        db.put_vector("docs/new", "emb", QUERIES[1])
    with DB(str(tmp_path / "copy")) as db:
        assert near(db, QUERIES[1])[0] == "docs/new"


def test_one_membership_rule_for_every_build_path(tmp_path):
    """A vector stored for a node of a collection that does not declare the field is in the graph
    whether the insert, CREATE INDEX, REINDEX or a reopen built it."""
    path = str(tmp_path / "db")
    query = [9.0] * DIM
    with DB(path) as db:
        db.execute("CREATE INDEX ON docs USING hnsw (emb)")
        for i, v in enumerate(VECTORS[:300]):
            db.put(f"docs/{i}", '{"_collection": "docs"}')
            db.put_vector(f"docs/{i}", "emb", v)
        db.put("other/x", '{"_collection": "other"}')
        db.put_vector("other/x", "emb", query)

        def nearest():
            return db.query(f"SELECT * FROM docs WHERE VECTOR_NEAR(emb, {literal(query)}, 1)")

        sql = f"SELECT * FROM other WHERE VECTOR_NEAR(emb, {literal(query)}, 1)"
        assert [h.slug for h in db.query(sql)] == ["other/x"]
        assert nearest() == []  # the nearest node is not a member of docs
        db.execute("REINDEX ON docs USING hnsw (emb)")
        assert [h.slug for h in db.query(sql)] == ["other/x"]
    with DB(path) as db:
        assert [h.slug for h in db.query(sql)] == ["other/x"]


def test_vector_ordering_and_scores(tmp_path):
    path = str(tmp_path / "db")
    with DB(path) as db:
        for i, v in enumerate([[1.0, 0.0], [0.0, 1.0], [3.0, 4.0]]):
            db.put(f"p/{i}", '{"_collection": "p"}')
            db.put_vector(f"p/{i}", "emb", v)
        db.put("p/none", '{"_collection": "p"}')
        db.compact()
        # Put after the store went to its file: ordering reads through the store.
        db.put("p/late", '{"_collection": "p"}')
        db.put_vector("p/late", "emb", [0.1, 0.1])
        order = [h.slug for h in db.query("SELECT * FROM p ORDER BY emb <-> [0, 0]")]
        assert order[:4] == ["p/late", "p/0", "p/1", "p/2"] and order[4] == "p/none"
        rows = db.query("SELECT _key, VECTOR_L2(emb, [0, 0]) AS a, VECTOR_L2(emb, [3, 4]) AS b FROM p WHERE _key = '2'")
        scores = json.loads(rows[0].payload)
        assert (scores["a"], scores["b"]) == (25.0, 0.0)  # two queries on one field, two values
        top = db.query("SELECT * FROM p ORDER BY VECTOR_DOT(emb, [1, 1]) DESC LIMIT 1")
        assert top[0].slug == "p/2"


# Payloads of every JSON shape, so that rows read from packed files must give the texts that the
# caller's own texts give.
DOCUMENTS = [
    '{"_collection": "docs", "n": %d, "t": "tab\\there \\"q\\" \\\\ \\u0001 caf\\u00e9 \\u20ac \\ud83d\\ude00"}',
    '{"_collection": "docs", "n": %d, "f": [1.5, -0.0, 1e-7, 1e16, 123456789012345.6, 5e-324], "big": 18446744073709551615}',
    '{"_collection": "docs", "n": %d, "nested": {"z": {"b": [[], {}, null, true, false]}, "a": -9223372036854775808}}',
    '{"n": %d, "_collection": "docs", "\\u00e9": 1, "Z": 2, "a b": {"": ""}}',
]


def vector_rows(db, queries):
    """Slugs and payload texts, the put times (which differ between the databases) left out."""
    sql = "SELECT * FROM docs WHERE VECTOR_NEAR(emb, $1, 5)"
    times = re.compile(r'"_(created|updated)_unix":\d+')
    return [[(h.slug, times.sub("", h.payload)) for h in db.query(sql, [q])] for q in queries]


def test_vector_parameter_rows_in_every_open_mode(tmp_path):
    """Rows of a vector bound as $1 (slugs, payload texts, members of other collections left out)
    are the same in memory, in a directory, and after compaction with later writes in every mode."""
    vectors = VECTORS[:300]
    queries = [vectors[i] for i in (0, 1, 2, 3, 150, 299)]

    def fill_and_change(db, compact):
        db.execute("CREATE INDEX ON docs USING hnsw (emb)")
        for i, v in enumerate(vectors):
            db.put(f"docs/{i}", DOCUMENTS[i % len(DOCUMENTS)] % i)
            db.put_vector(f"docs/{i}", "emb", v)
        db.put("other/near", '{"_collection": "other"}')
        db.put_vector("other/near", "emb", [x + 0.001 for x in queries[1]])
        if compact:
            db.compact()
        db.put("docs/2", '{"_collection": "docs", "changed": "after \\u00e9"}')
        db.remove("docs/150")
        db.put("docs/late", '{"_collection": "docs", "late": [1.25]}')
        db.put_vector("docs/late", "emb", [x + 0.001 for x in queries[3]])

    with DB() as db:
        fill_and_change(db, compact=False)
        expected = vector_rows(db, queries)
    assert any(len(rows) < 5 for rows in expected)  # other/near is left out
    path = str(tmp_path / "db")
    with DB(path) as db:
        fill_and_change(db, compact=True)
        assert vector_rows(db, queries) == expected
    for mode in DIRECTORY_MODES:
        with open_copy(path, mode, tmp_path, mode) as db:
            assert vector_rows(db, queries) == expected, mode


@pytest.mark.parametrize("function", ["VECTOR_L2", "VECTOR_L1", "VECTOR_COSINE", "VECTOR_DOT"])
@pytest.mark.parametrize("direction", ["ASC", "DESC"])
def test_nodes_without_a_vector_have_no_distance(function, direction, tmp_path):
    """They sort after every node with a vector, in either direction, and their score is null."""
    path = str(tmp_path / "db")
    vectors = {"p/a": [1.0, 0.0], "p/b": [0.0, 2.0], "p/c": [-3.0, -4.0], "p/d": [0.5, 0.5]}
    with DB(path) as db:
        db.put("p/none1", '{"_collection": "p"}')
        for slug, v in vectors.items():
            db.put(slug, '{"_collection": "p"}')
            db.put_vector(slug, "emb", v)
        db.compact()
        db.put("p/none2", '{"_collection": "p"}')
    sql = f"SELECT _key, {function}(emb, $1) AS s FROM p ORDER BY {function}(emb, $1) {direction}"
    for mode in DIRECTORY_MODES:
        with open_copy(path, mode, tmp_path, mode) as db:
            rows = [json.loads(h.payload) for h in db.query(sql, [[0.0, 1.0]])]
            scores = [r["s"] for r in rows]
            assert sorted(r["_key"] for r in rows[4:]) == ["none1", "none2"]
            assert scores[4:] == [None, None]
            numbers = scores[:4]
            assert None not in numbers and numbers == sorted(numbers, reverse=direction == "DESC")
    with DB() as db:
        db.put("p/none1", '{"_collection": "p"}')
        for slug, v in vectors.items():
            db.put(slug, '{"_collection": "p"}')
            db.put_vector(slug, "emb", v)
        rows = [json.loads(h.payload) for h in db.query(sql, [[0.0, 1.0]])]
        assert [r["s"] for r in rows][4:] == [None] and rows[4]["_key"] == "none1"


def test_distance_order_puts_nodes_without_a_distance_last(tmp_path):
    """ORDER BY emb <-> q: a node whose vector holds a NaN has no distance, like a node without a
    vector; both follow every node that has one, and the others stay in distance order wherever
    the listing puts the NaN node (it is stored first here)."""
    path = str(tmp_path / "db")
    with DB(path) as db:
        db.put("p/nan", '{"_collection": "p"}')
        db.put_vector("p/nan", "emb", [float("nan"), 0.5])
        for slug, v in {"p/far": [9.0, 9.0], "p/mid": [2.0, 2.0], "p/near": [0.1, 0.1]}.items():
            db.put(slug, '{"_collection": "p"}')
            db.put_vector(slug, "emb", v)
        db.compact()
        db.put("p/none", '{"_collection": "p"}')
    sql = "SELECT _key FROM p ORDER BY emb <-> [0.0, 0.0]"
    for mode in ("memory",) + tuple(DIRECTORY_MODES):
        if mode == "memory":
            db = DB()
            with DB(path) as source:
                for slug in source.all_slugs():
                    db.put(slug, source.get(slug))
                    vector = source.get_vector(slug, "emb")
                    if vector is not None:
                        db.put_vector(slug, "emb", vector)
        else:
            db = open_copy(path, mode, tmp_path, mode)
        with db:
            keys = [json.loads(h.payload)["_key"] for h in db.query(sql)]
            assert keys[:3] == ["near", "mid", "far"], mode
            assert sorted(keys[3:]) == ["nan", "none"], mode


# ---- vectors without a node, and one length per field ---------------------------------------------

def on_circle(angle):
    return [math.cos(angle), math.sin(angle)]


ORPHAN_QUERY = on_circle(1.01)
# Every node's vector lies on the unit circle, so each metric orders them by angle from the query:
# d/25 (0.01 away), d/26, d/24, d/27, d/23, ...
NEAREST_NODES = ["d/25", "d/26", "d/24", "d/27", "d/23", "d/28", "d/22"]


def put_with_orphans(db, index):
    """Nodes d/0..d/39, and vectors nearer the query than any of them that no node holds: put for
    slugs without a node, and stored again for a node after its removal."""
    if index:
        db.execute("CREATE INDEX ON d USING hnsw (emb) WITH (metric = 'l2', m = 4)")
    for i in range(40):
        db.put(f"d/{i}", '{"_collection": "d"}')
        db.put_vector(f"d/{i}", "emb", on_circle(0.04 * i))
    for j in range(12):
        db.put_vector(f"d/orphan{j}", "emb", on_circle(1.01 + 0.0005 * (j - 6)))
    db.remove("d/30")
    db.put_vector("d/30", "emb", on_circle(1.0101))


def near_keys(db, k):
    return [h.slug for h in db.query(f"SELECT _key FROM d WHERE VECTOR_NEAR(emb, {literal(ORPHAN_QUERY)}, {k})")]


ORPHAN_MODES = ["memory", "memory with hnsw", "writable", "read-only", "paged", "paged with later writes"]


@pytest.mark.parametrize("mode", ORPHAN_MODES)
def test_vectors_without_a_node_take_no_place(mode, tmp_path):
    """The k nearest are taken among the vectors of existing nodes: by the exact scan, the graph
    and the compact index of a compacted directory alike."""
    if mode.startswith("memory"):
        db = DB()
        put_with_orphans(db, index=mode.endswith("hnsw"))
    else:
        path = str(tmp_path / "db")
        with DB(path) as built:
            put_with_orphans(built, index=True)
            built.compact()
        assert os.path.exists(os.path.join(path, "vecidx.bin"))
        db = open_copy(path, mode.split(" ")[0], tmp_path, "copy")
        if mode.endswith("later writes"):
            db.put_vector("d/orphan-late", "emb", ORPHAN_QUERY)
            db.put("d/far", '{"_collection": "d"}')
            db.put_vector("d/far", "emb", on_circle(3.0))
    with db:
        assert db.get_vector("d/orphan0", "emb") is not None and db.get_vector("d/30", "emb") is not None
        for k in (1, 5, 7):
            assert near_keys(db, k) == NEAREST_NODES[:k], k
        assert len(near_keys(db, 100)) == 40 if mode.endswith("later writes") else 39


def refuse_other_length(db):
    with pytest.raises(OSError, match="^vector has 3 elements but the field holds vectors of 2$"):
        db.put_vector("d/2", "emb", [1.0, 0.0, 0.0])
    with pytest.raises(OSError, match="^vector has 1 elements but the field holds vectors of 2$"):
        db.put_vector("d/1", "emb", [1.0])  # the node's own vector replaced by another length


@pytest.mark.parametrize("mode", ["memory", "memory with hnsw", "writable", "paged"])
def test_one_vector_length_per_field_in_every_mode(mode, tmp_path):
    """A vector of another length than the field's is refused before anything is logged, in memory
    as in a directory, before and after a compaction."""
    path = str(tmp_path / "db")
    os.mkdir(path)  # an empty directory: open_paged opens an existing one
    db = DB() if mode.startswith("memory") else (DB(path) if mode == "writable" else DB.open_paged(path))
    with db:
        if mode.endswith("hnsw"):
            db.execute("CREATE INDEX ON d USING hnsw (emb)")
        db.put("d/1", '{"_collection": "d"}')
        db.put("d/2", '{"_collection": "d"}')
        db.put_vector("d/1", "emb", [0.0, 1.0])
        refuse_other_length(db)
        db.put_vector("d/2", "other", [1.0, 0.0, 0.0])  # another field has its own length
        assert [h.slug for h in db.query("SELECT _key FROM d WHERE VECTOR_NEAR(emb, [1, 0], 2)")] == ["d/1"]
        if mode.startswith("memory"):
            return
        db.compact()
        refuse_other_length(db)
    with DB.open_paged(path) as db:
        refuse_other_length(db)
        assert db.get_vector("d/1", "emb") == [0.0, 1.0] and db.get_vector("d/2", "emb") is None


# The vectors of field emb through three lengths: (removed, put) per step.
LENGTH_STEPS = [
    ([], {"d/a": [float(i) for i in range(1, 8)], "d/b": [0.5] * 7}),
    (["d/a", "d/b"], {"d/c": [1.0, 0.0, 0.0, 0.0]}),  # no vector left: the next one sets 4
    (["d/c"], {"d/d": [7.0] * 7, "d/e": [6.0] * 7}),
]


def held_after(step):
    held = {}
    for removed, put in LENGTH_STEPS[:step + 1]:
        for slug in removed:
            held.pop(slug)
        held.update(put)
    return held


def check_lengths(db, step, writable):
    """What the field holds after `step`: each vector, the nearest by a query of its length, and a
    vector or query of another length refused."""
    held = held_after(step)
    length = len(next(iter(held.values())))
    for slug in ("d/a", "d/b", "d/c", "d/d", "d/e"):
        assert db.get_vector(slug, "emb") == held.get(slug), (step, slug)
    query = "SELECT _key FROM d WHERE VECTOR_NEAR(emb, $1, 5)"
    assert sorted(h.slug for h in db.query(query, [[1.0] * length])) == sorted(held)
    other = 11 - length  # 4 or 7
    with pytest.raises(OSError, match=f"^vector has {other} elements but the field holds vectors of {length}$"):
        db.query(query, [[1.0] * other])
    if writable:
        with pytest.raises(OSError, match=f"^vector has {other} elements but the field holds vectors of {length}$"):
            db.put_vector("d/z", "emb", [1.0] * other)


def take_length_step(db, step):
    removed, put = LENGTH_STEPS[step]
    for slug in removed:
        db.remove(slug)
    for slug, data in put.items():
        db.put(slug, '{"_collection": "d"}')
        db.put_vector(slug, "emb", data)


@pytest.mark.parametrize("mode", ["memory", "memory with hnsw", "writable", "writable compacted", "paged compacted"])
def test_a_field_without_vectors_takes_the_next_length(mode, tmp_path):
    """A field holds vectors of one length while it holds any; once its last vector is removed the
    next vector sets its length. Alike in memory and on a live directory handle, after every reopen
    (writable, read-only, paged), with the first vectors in the compacted files or in the log, and
    once everything is compacted."""
    if mode.startswith("memory"):
        with DB() as db:
            if mode.endswith("hnsw"):
                db.execute("CREATE INDEX ON d USING hnsw (emb)")
            for step in range(len(LENGTH_STEPS)):
                take_length_step(db, step)
                check_lengths(db, step, True)
        return
    path = str(tmp_path / "db")
    writer = DB.open_paged if mode.startswith("paged") else DB

    def check_every_open(step):
        for opener, writable in ((DB, True), (DB.open_read_only, False), (DB.open_paged, True)):
            with opener(path) as db:
                check_lengths(db, step, writable)

    with DB(path) as db:
        db.execute("CREATE INDEX ON d USING hnsw (emb)")
        if mode.endswith("compacted"):
            db.compact()
    for step in range(len(LENGTH_STEPS)):
        with writer(path) as db:
            take_length_step(db, step)
            check_lengths(db, step, True)
            if step == 0 and mode.endswith("compacted"):
                db.compact()
        check_every_open(step)
    with DB(path) as db:
        db.compact()
    check_every_open(len(LENGTH_STEPS) - 1)
