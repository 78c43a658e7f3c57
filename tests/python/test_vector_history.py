"""Vector search after the histories that used to break it: a NaN vector among the others, heavy
removals, a dropped index with its own metric; and the vector files compaction writes: records in
the order of their last position, vecidx.bin kept while it still describes the vectors."""

import math
import os
import random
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
