"""Vector search after the histories that used to break it: a NaN vector among the others, heavy
removals, a dropped index with its own metric, a column renamed onto a field holding vectors; the
vector files compaction writes: records in the order of their last position, vecidx.bin kept while
it still describes the vectors; and the writes a log holds after a compaction, replayed into the
graph the snapshot restored."""

import json
import math
import os
import random
import shutil
import struct

import pytest

from open_modes import DIRECTORY_MODES, open_copy
from vector_metrics import distance
from varnoke import DB

DIM = 12


def clustered(count, seed):
    rng = random.Random(seed)
    centres = [[rng.gauss(0, 2) for _ in range(DIM)] for _ in range(40)]
    return [[x + rng.gauss(0, 0.4) for x in centres[i % len(centres)]] for i in range(count)]


def exact(metric, query, vectors, k=10):
    """The k nearest slugs of {slug: vector}, vectors with NaN left out."""
    finite = {s: v for s, v in vectors.items() if not any(math.isnan(x) for x in v)}
    return sorted(finite, key=lambda s: distance(metric, query, finite[s]))[:k]


def near(db, query, k=10):
    return [h.slug for h in db.query("SELECT * FROM docs WHERE VECTOR_NEAR(emb, $1, $2)", [query, k])]


def recall(db, metric, queries, vectors, k=10):
    hits = total = 0
    for q in queries:
        truth = exact(metric, q, vectors, k)
        found = near(db, q, k)
        assert len(found) == min(k, len(vectors))
        hits += len(set(found) & set(truth))
        total += len(truth)
    return hits / total


def put_all(db, vectors):
    for slug, v in vectors.items():
        db.put(slug, '{"_collection": "docs"}')
        db.put_vector(slug, "emb", v)


def index(metric):
    return f"CREATE INDEX ON docs USING hnsw (emb) WITH (metric = '{metric}')"


@pytest.mark.parametrize("metric", ["l2", "l1", "dot", "cosine"])
@pytest.mark.parametrize("index_first", [True, False], ids=["inserts", "bulk-build"])
def test_a_nan_vector_stored_first_changes_no_other_answer(metric, index_first, tmp_path):
    data = clustered(1500, 3)
    vectors = {"docs/nan": [float("nan")] * DIM}
    vectors.update({f"docs/{i}": v for i, v in enumerate(data)})
    queries = [[x + 0.05 for x in data[i * 71]] for i in range(20)]
    path = str(tmp_path / "db")
    with DB(path) as db:
        if index_first:
            db.execute(index(metric))
        put_all(db, vectors)
        if not index_first:
            db.execute(index(metric))
        assert recall(db, metric, queries, vectors) >= 0.95
        assert all("docs/nan" not in near(db, q) for q in queries)
        db.compact()
    for mode in DIRECTORY_MODES:  # served by the compact index
        with open_copy(path, mode, tmp_path, mode) as db:
            assert recall(db, metric, queries, vectors) >= 0.95, mode


# What removals leave, and the lowest recall at the default search breadth of a graph that an open
# builds anew from the log. The graph left by the removals themselves is the same in every run. A
# graph built at open inserts the vectors in the order of the store's hash map, which differs from
# process to process; with four well-separated clusters left ("whole clusters"), some orders leave a
# cluster out of reach of queries far from all four: over 20000 orders its recall ranged from 0.887
# to 1 (below 0.95 in 2% of them), over 300 processes from 0.907.
REMOVALS = {
    "random 90%": (lambda slugs: random.Random(9).sample(slugs, len(slugs) * 9 // 10), 0.95),
    "first 90% in put order": (lambda slugs: slugs[: len(slugs) * 9 // 10], 0.95),
    "whole clusters": (lambda slugs: [s for i, s in enumerate(slugs) if i % 40 < 36], 0.8),
    "all but 7": (lambda slugs: slugs[7:], 0.95),
}


@pytest.mark.parametrize("pattern", list(REMOVALS))
def test_search_stays_right_after_heavy_removals(pattern, tmp_path):
    removed, rebuilt_recall = REMOVALS[pattern]
    data = clustered(4000, 5)
    vectors = {f"docs/{i}": v for i, v in enumerate(data)}
    queries = [[x + 0.05 for x in data[i * 97]] for i in range(20)] + clustered(10, 11)
    path = str(tmp_path / "db")
    with DB(path) as db:
        db.execute(index("l2"))
        put_all(db, vectors)
        for slug in removed(list(vectors)):
            db.remove(slug)
            del vectors[slug]
        assert recall(db, "l2", queries, vectors) >= 0.95
    with DB(path) as db:  # the log replayed
        assert recall(db, "l2", queries, vectors) >= rebuilt_recall
        db.compact()
        assert recall(db, "l2", queries, vectors) >= rebuilt_recall
    for mode in DIRECTORY_MODES:  # the snapshot's graph and the compact index
        with open_copy(path, mode, tmp_path, mode) as db:
            assert recall(db, "l2", queries, vectors) >= rebuilt_recall, mode


def test_a_dropped_index_keeps_its_metric_in_every_state(tmp_path):
    """After DROP INDEX the field's searches are exact under the metric the index was made with,
    live, after a reopen, after compaction and after compaction and a reopen in every mode."""
    rng = random.Random(4)
    vectors = {f"docs/{i}": [rng.uniform(-1, 1) * (1 + i % 7) for _ in range(DIM)] for i in range(300)}
    queries = [[rng.uniform(-3, 3) for _ in range(DIM)] for _ in range(10)]
    expected = [exact("l2", q, vectors) for q in queries]
    assert expected != [exact("cosine", q, vectors) for q in queries]
    path = str(tmp_path / "db")
    with DB(path) as db:
        db.execute(index("l2"))
        put_all(db, vectors)
        db.execute("DROP INDEX ON docs USING hnsw (emb)")
        assert [near(db, q) for q in queries] == expected
    with DB(path) as db:
        assert [near(db, q) for q in queries] == expected
        db.compact()
        assert [near(db, q) for q in queries] == expected
    for mode in DIRECTORY_MODES:
        with open_copy(path, mode, tmp_path, mode) as db:
            assert [near(db, q) for q in queries] == expected, mode
    with DB(path) as db:  # a second compaction carries it on
        db.compact()
    with DB(path) as db:
        assert [near(db, q) for q in queries] == expected


def records(data):
    """(node id, record bytes) of a vector file, in file order."""
    out, at = [], 0
    while at < len(data):
        node, dim = struct.unpack_from("<QH", data, at)
        end = at + 12 + 4 * dim
        out.append((node, data[at:end]))
        at = end
    return out


def test_compaction_writes_vector_records_in_the_order_of_their_last_position(tmp_path):
    """Each node's last record, in the order those records had (a/1 before b/1 after a/1, a/1,
    b/1), the same bytes on every run; a removed node's records go."""
    path = str(tmp_path / "db")
    file = os.path.join(path, "vectors_emb.bin")
    rng = random.Random(2)
    with DB(path) as db:
        db.put_vector("a/1", "emb", [1.0, 2.0])
        db.put_vector("a/1", "emb", [3.0, 4.0])
        db.put_vector("b/1", "emb", [5.0, 6.0])
        for _ in range(60):
            db.put_vector(f"n/{rng.randrange(25)}", "emb", [rng.random(), rng.random()])
        db.put("n/3", '{"_collection": "n"}')
        db.put_vector("n/3", "emb", [99.0, 99.0])
        db.remove("n/3")
        with open(file, "rb") as f:
            before = records(f.read())
        db.compact()
    removed = before[-1][0]
    latest = {}
    for position, (node, record) in enumerate(before):
        latest[node] = (position, record)
    expected = b"".join(record for node, (_, record) in sorted(latest.items(), key=lambda e: e[1][0]) if node != removed)
    with open(file, "rb") as f:
        after = f.read()
    assert after == expected
    assert [r[12:] for _, r in records(after)[:2]] == [struct.pack("<2f", 3.0, 4.0), struct.pack("<2f", 5.0, 6.0)]


@pytest.fixture(scope="module")
def compacted(tmp_path_factory):
    """A compacted directory with a vecidx.bin, its vectors and queries."""
    path = str(tmp_path_factory.mktemp("vecidx") / "db")
    data = clustered(1200, 8)
    vectors = {f"docs/{i}": v for i, v in enumerate(data)}
    with DB(path) as db:
        db.execute(index("l2"))
        put_all(db, vectors)
        db.put("docs/plain", '{"_collection": "docs"}')
        db.compact()
    return path, vectors, [[x + 0.05 for x in data[i * 53]] for i in range(20)]


def file_identity(name):
    st = os.stat(name)
    with open(name, "rb") as f:
        return st.st_ino, st.st_mtime_ns, f.read()


@pytest.mark.parametrize("mode", ["writable", "paged"])
def test_vecidx_is_kept_through_compaction_while_its_vectors_stay(compacted, mode, tmp_path):
    path, vectors, queries = compacted
    name = str(tmp_path / mode / "vecidx.bin")
    with open_copy(path, mode, tmp_path, mode) as db:
        kept = file_identity(name)
        answers = [near(db, q) for q in queries]
        # Writes that leave the vectors as they are: a new node, and a removed node without a vector.
        db.put("docs/other", '{"_collection": "docs"}')
        db.remove("docs/plain")
        db.compact()
        assert file_identity(name) == kept
        assert [near(db, q) for q in queries] == answers
    for reopen in DIRECTORY_MODES:
        with open_copy(str(tmp_path / mode), reopen, tmp_path, f"{mode}-{reopen}") as db:
            assert [near(db, q) for q in queries] == answers, reopen
    with open_copy(str(tmp_path / mode), mode, tmp_path, f"{mode}-changed") as db:
        db.put("docs/new", '{"_collection": "docs"}')
        db.put_vector("docs/new", "emb", queries[0])
        db.compact()
        assert near(db, queries[0])[0] == "docs/new"
    changed = str(tmp_path / f"{mode}-changed")
    assert file_identity(os.path.join(changed, "vecidx.bin"))[2] != kept[2]
    for reopen in DIRECTORY_MODES:
        with open_copy(changed, reopen, tmp_path, f"{mode}-changed-{reopen}") as db:
            assert near(db, queries[0])[0] == "docs/new", reopen


def test_a_field_a_rename_declares_indexes_the_vectors_it_held(tmp_path):
    """A column renamed onto a field that already holds vectors declares that field's HNSW index:
    the graph the next put makes holds every vector of the field, live and after a reopen."""
    rng = random.Random(8)
    vectors = {f"docs/{i}": [rng.uniform(-1, 1) for _ in range(DIM)] for i in range(300)}
    queries = [[rng.uniform(-1, 1) for _ in range(DIM)] for _ in range(20)]
    slugs = list(vectors)
    path = str(tmp_path / "db")

    def found_share(db):
        hits = [set(near_field(db, "emb2", q)) & set(exact("cosine", q, vectors)) for q in queries]
        return sum(map(len, hits)) / (10 * len(queries))

    with DB(path) as db:
        db.execute("CREATE TABLE docs (emb TEXT)")
        db.execute("CREATE INDEX ON docs USING hnsw (emb)")
        db.begin_bulk()
        for slug in slugs[:280]:
            db.put(slug, '{"_collection": "docs"}')
            db.put_vector(slug, "emb2", vectors[slug])
        db.end_bulk()
        db.execute("ALTER TABLE docs RENAME COLUMN emb TO emb2")
        for slug in slugs[280:]:
            db.put(slug, '{"_collection": "docs"}')
            db.put_vector(slug, "emb2", vectors[slug])
        assert found_share(db) >= 0.95
    for mode in DIRECTORY_MODES:
        with open_copy(path, mode, tmp_path, mode) as db:
            assert found_share(db) >= 0.95, mode


class LoggedWrites:
    """Writes on the live handle of a compacted directory, which its log carries to the next open;
    `vectors` follows them: the vector of each node there is, by field."""

    def __init__(self, db, vectors):
        self.db, self.vectors, self.rng, self.made = db, vectors, random.Random(12), 0

    def put_new(self, count, field="emb"):
        for v in clustered(count, 100 + self.made):
            slug = f"docs/new{self.made}"
            self.made += 1
            self.db.put(slug, '{"_collection": "docs"}')
            self.db.put_vector(slug, field, v)
            self.vectors[field][slug] = v

    def replace(self, count):
        for slug, v in zip(self.rng.sample(sorted(self.vectors["emb"]), count), clustered(count, 200)):
            self.db.put_vector(slug, "emb", v)
            self.vectors["emb"][slug] = v

    def remove(self, count):
        for slug in self.rng.sample(sorted(self.vectors["emb"]), count):
            self.db.remove(slug)
            for held in self.vectors.values():
                held.pop(slug, None)

    def put_without_vectors(self, count):
        for slug in self.rng.sample(sorted(self.vectors["emb"]), count):
            self.db.put(slug, '{"_collection": "docs", "kept": true}')
        self.db.put("docs/plain2", '{"_collection": "docs"}')

    def remove_and_put_back(self, count):
        slugs = self.rng.sample(sorted(self.vectors["emb"]), count)
        for slug in slugs:
            self.db.remove(slug)
        for slug, v in zip(slugs, clustered(count, 300)):
            self.db.put(slug, '{"_collection": "docs"}')
            self.db.put_vector(slug, "emb", v)
            self.vectors["emb"][slug] = v
            self.vectors["emb2"].pop(slug, None)

    def drop_table(self):
        self.db.execute("DROP TABLE docs")
        for held in self.vectors.values():
            held.clear()


# Each case's writes, and whether the reopened graph equals the live one. The replay keeps the
# restored graph up to date in place, but the vector files an open reads already hold every vector
# the live handle appended, so an insert or a build during the replay measures the later vectors of
# the nodes the log changes after it: where the log replaces vectors or builds a graph, the graph
# holds the same nodes as the live one, searched as well, with other lists. A replay changes a
# graph of 1500 nodes in place up to 187 times (an eighth, on the one CPU a build of that size
# uses); past that the graph is built once after the replay.
REPLAYED_WRITES = {
    "vectors put": (lambda w: w.put_new(60), True),
    "vectors put and replaced": (lambda w: (w.put_new(60), w.replace(40)), False),
    "nodes removed": (lambda w: w.remove(150), True),
    "nodes put again without vectors": (lambda w: w.put_without_vectors(80), True),
    "removed nodes put back with vectors": (lambda w: w.remove_and_put_back(50), False),
    "index dropped": (lambda w: (w.db.execute("DROP INDEX ON docs USING hnsw (emb)"), w.put_new(30)), True),
    "index dropped and declared again": (lambda w: (
        w.db.execute("DROP INDEX ON docs USING hnsw (emb)"), w.put_new(30),
        w.db.execute("CREATE INDEX ON docs USING hnsw (emb) WITH (metric = 'l2', m = 8)"), w.put_new(20)), False),
    "second field indexed": (lambda w: (
        w.db.execute("CREATE INDEX ON docs USING hnsw (emb2) WITH (metric = 'l2')"), w.put_new(40, "emb2")), False),
    "table dropped": (lambda w: (w.drop_table(), w.put_new(20)), True),
    "more inserts than a replay makes in place": (lambda w: w.put_new(300), False),
    "most nodes removed": (lambda w: w.remove(1000), False),
}


def near_field(db, field, query, k=10):
    return [h.slug for h in db.query(f"SELECT * FROM docs WHERE VECTOR_NEAR({field}, $1, $2)", [query, k])]


def graphs(db, path):
    """The HNSW graphs a compaction of the handle writes, nodes as a map."""
    db.compact()
    with open(os.path.join(path, "snapshot.json"), "rb") as f:
        text = f.read().decode("utf-8", "replace")
    snap = json.JSONDecoder().raw_decode(text[text.index("{"):])[0]
    return {h["field"]: h for h in snap.get("hnsw_indexes") or []}


@pytest.fixture(scope="module")
def indexed(tmp_path_factory):
    """A compacted directory: 1500 vectors under an HNSW index (l2), and vectors of a second field
    without an index for half the nodes."""
    path = str(tmp_path_factory.mktemp("indexed") / "db")
    data = clustered(1500, 6)
    vectors = {"emb": {f"docs/{i}": v for i, v in enumerate(data)},
               "emb2": {f"docs/{i}": v[::-1] for i, v in enumerate(data[:750])}}
    with DB(path) as db:
        db.execute(index("l2"))
        db.begin_bulk()
        put_all(db, vectors["emb"])
        for slug, v in vectors["emb2"].items():
            db.put_vector(slug, "emb2", v)
        db.end_bulk()
        db.put("docs/plain", '{"_collection": "docs"}')
        db.compact()
    return path, vectors


@pytest.mark.parametrize("case", list(REPLAYED_WRITES))
def test_writes_after_compaction_reach_the_restored_graph(indexed, case, tmp_path):
    """The writes a log holds after a compaction, replayed over the graph the snapshot restored, in
    every open mode: VECTOR_NEAR answers as the live handle did where the graph equals the live
    one, and as well (recall within 0.01) where it does not."""
    built, held = indexed
    writes, same_graph = REPLAYED_WRITES[case]
    path = str(tmp_path / "live")
    shutil.copytree(built, path)
    vectors = {field: dict(v) for field, v in held.items()}
    # Near the stored vectors of each field, where a graph's recall does not hang on its build order.
    queries = {field: [[x + 0.05 for x in v] for v in list(held_then.values())[::50]]
               for field, held_then in held.items()}

    def answers(db):
        return {field: [near_field(db, field, q) for q in queries[field]] for field in vectors}

    with DB(path) as live:
        writes(LoggedWrites(live, vectors))
        want = answers(live)
        shutil.copytree(path, str(tmp_path / "logged"))
        live_graphs = graphs(live, path)
    for mode in DIRECTORY_MODES:
        with open_copy(str(tmp_path / "logged"), mode, tmp_path, mode) as db:
            got = answers(db)
            # The graphs a compaction of the reopened handle writes down.
            reopened_graphs = graphs(db, str(tmp_path / mode)) if mode != "read-only" else live_graphs
        if same_graph:
            assert got == want, mode
        for field, held_now in vectors.items():
            live_recall = recall_of(want[field], queries[field], held_now)
            assert recall_of(got[field], queries[field], held_now) >= live_recall - 0.01, (mode, field)
        assert reopened_graphs.keys() == live_graphs.keys(), mode
        if same_graph:
            assert reopened_graphs == live_graphs, mode
        for field, snap in reopened_graphs.items():
            live_snap = live_graphs[field]
            assert sorted(snap["graph"]["nodes"]) == sorted(live_snap["graph"]["nodes"]), (mode, field)
            settings = {k: v for k, v in snap.items() if k != "graph"}
            assert settings == {k: v for k, v in live_snap.items() if k != "graph"}, (mode, field)


def recall_of(found, queries, vectors, k=10):
    """The share of the exact l2 answers found; 1 for a field without vectors."""
    truth = [exact("l2", q, vectors, k) for q in queries]
    assert [len(f) for f in found] == [len(t) for t in truth]
    return sum(len(set(f) & set(t)) for f, t in zip(found, truth)) / max(1, sum(len(t) for t in truth))
