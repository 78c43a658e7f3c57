"""compact(), SQL COMPACT and SET WAL_FORMAT through the public API: a round trip keeps every node,
edge and vector, and the directory reopens (writable and paged) with the same data."""

import json
import os
import random

import pytest

from open_modes import DIRECTORY_MODES, open_copy
from varnoke import DB

SLUGS = [f"n/{i}" for i in range(30)] + ["big"]


def populate(db):
    for i in range(30):
        db.put(f"n/{i}", json.dumps({"_collection": "n", "i": i, "tags": ["a", i], "x": {"y": None}}))
        if i:
            db.link(f"n/{i - 1}", f"n/{i}", "next")
        if i % 4 == 0:
            db.put_vector(f"n/{i}", "emb", [float(i), 0.5, -1.0])
    db.put("big", json.dumps({"text": "z" * 70000}))
    db.link_meta("n/0", "big", "owns", '{"since": 2020}')
    db.link("big", "ghost", "haunts")
    db.remove("n/7")


def state(db):
    return {
        "payloads": {s: (json.loads(db.get(s)) if db.get(s) is not None else None) for s in SLUGS},
        "edges": {s: sorted((e.to_slug, e.edge_type, e.meta_json) for e in db.edges_from(s)) for s in SLUGS},
        "vectors": {s: db.get_vector(s, "emb") for s in SLUGS},
        "counts": (db.node_count(), db.edge_count()),
    }


@pytest.fixture
def path(tmp_path):
    return str(tmp_path / "db")


@pytest.mark.parametrize("how", ["method", "sql", "wal_format"])
def test_compaction_round_trip(path, how):
    with DB(path) as db:
        populate(db)
        before = state(db)
        if how == "method":
            db.compact()
        elif how == "sql":
            db.execute("COMPACT")
        else:
            db.execute("SET WAL_FORMAT = json")
        assert state(db) == before
    assert not os.path.exists(os.path.join(path, "wal.old"))
    assert not os.path.exists(os.path.join(path, "compact.commit"))
    with DB(path) as db:
        assert state(db) == before
    with DB.open_paged(path) as db:
        assert state(db) == before


def test_writes_after_compaction_survive_reopen(path):
    with DB(path) as db:
        populate(db)
        db.compact()
        db.put("n/3", '{"_collection": "n", "late": true}')
        db.remove("n/4")
        db.link("n/3", "n/5", "late")
        expected = state(db)
    with DB(path) as db:
        assert state(db) == expected


def _lists(db, slugs):
    """Each node's outgoing and incoming edges, as multisets (a compaction may change their order)."""
    return {s: (sorted(((e.to_slug, e.edge_type, e.meta_json) for e in db.edges_from(s)), key=repr),
                sorted(((e.from_slug, e.edge_type, e.meta_json) for e in db.edges_to(s)), key=repr)) for s in slugs}


def test_lists_an_open_loaded_take_writes_in_any_order(path):
    """A reopened compacted graph's adjacency lists (a hub's long ones both ways, short ones, parallel
    edges) take links that outgrow them, unlinks, node removals and re-puts, batches, and then a
    compaction and reopen, and list what an in-memory twin given the same calls lists."""
    rng = random.Random(5)
    slugs = ["hub"] + [f"n/{i}" for i in range(80)]
    twin = DB()

    def build(db):
        for s in slugs:
            db.put(s, '{"_collection": "n"}')
        for i in range(300):
            db.link("hub", f"n/{i % 80}", "t")
            db.link(f"n/{i * 7 % 80}", "hub", "t" if i % 3 else "u")
        for i in range(200):
            db.link(f"n/{i % 80}", f"n/{i * 13 % 80}", "u")
        db.link_meta("n/1", "n/2", "m", '{"w": 1}')

    writes = []
    for _ in range(1500):
        a, b = rng.choice(slugs), rng.choice(slugs)
        kind = rng.random()
        if kind < 0.4:
            writes.append(("link", a, b, rng.choice("tu")))
        elif kind < 0.7:
            writes.append(("unlink", a, b, rng.choice("tu")))
        elif kind < 0.8:
            writes.append(("link_many", a, b, "t"))
        elif kind < 0.9:
            writes.append(("remove", b, None, None))
        else:
            writes.append(("put", b, None, None))

    def apply(db, write):
        what, a, b, kind = write
        if what == "link":
            db.link(a, b, kind)
        elif what == "unlink":
            db.unlink(a, b, kind)
        elif what == "link_many":
            db.link_many([(a, b, kind), (b, a, kind), (a, "hub", kind)])
        elif what == "remove":
            db.remove(a)
        else:
            db.put(a, '{"_collection": "n", "again": true}')

    with DB(path) as db:
        build(db)
        db.compact()
    build(twin)
    with DB(path) as db:
        assert _lists(db, slugs) == _lists(twin, slugs)
        for write in writes:
            apply(db, write)
            apply(twin, write)
        assert _lists(db, slugs) == _lists(twin, slugs)
        assert db.edge_count() == twin.edge_count()
        db.compact()
    expected = _lists(twin, slugs)
    with DB(path) as db:
        assert _lists(db, slugs) == expected
    with DB.open_read_only(path) as db:
        assert _lists(db, slugs) == expected


def test_in_memory_compact_is_a_no_op():
    db = DB()
    db.put("a", "{}")
    db.compact()
    assert db.get("a") is not None



WIDE_INTEGERS = ['{"_collection": "n", "big": 123456789012345678901234567890, "nested": [18446744073709551616]}',
                 '{"_collection": "n", "low": -9223372036854775809, "s": "123456789012345678901234567890"}',
                 '{"_collection": "n", "deep": {"a": [1, {"b": -123456789012345678901234567890}]}, "t": "\\"9"}']
EDGE_INTEGERS = '{"_collection": "n", "max": 18446744073709551615, "min": -9223372036854775808}'


@pytest.mark.parametrize("mode", ["writable", "read-only", "paged"])
def test_compaction_keeps_integers_beyond_64_bits_exact(tmp_path, mode):
    """The packed form holds such an integer only as the nearest float: a payload holding one keeps
    its text, in every open mode after the compaction; the others are packed as before."""
    path = str(tmp_path / "db")
    texts = WIDE_INTEGERS + [EDGE_INTEGERS]
    slugs = [f"n/{i}" for i in range(len(texts))]

    def seen(db):
        """The stored texts of the wide payloads, every payload's value and the query rows."""
        texts = [db.get(s) for s in slugs]
        return (texts[:len(WIDE_INTEGERS)], [json.loads(t) for t in texts],
                [h.payload for h in db.query("SELECT * FROM n ORDER BY _key")])

    with DB(path) as db:
        for slug, text in zip(slugs, texts):
            db.put(slug, text)
        before = seen(db)
        db.compact()
        assert seen(db) == before
    assert "123456789012345678901234567890" in before[0][0] and "18446744073709551616" in before[0][0]
    opener = {"writable": DB, "read-only": DB.open_read_only, "paged": DB.open_paged}[mode]
    with opener(path) as db:
        assert seen(db) == before
    with open(os.path.join(path, "payloads.bin"), "rb") as f:
        stored = f.read()
    assert b"123456789012345678901234567890" in stored and b"-9223372036854775809" in stored
    assert b'"max"' not in stored  # the payload whose integers fit is packed


@pytest.mark.parametrize("wal_mode", ["physical", "logical"])
def test_index_options_held_in_a_transaction_keep_it_whole(tmp_path, wal_mode):
    # The options travel in the log entry: the transaction stays whole in the log, replayed and once
    # compacted.
    path = str(tmp_path / "db")
    with DB(path) as db:
        db.execute(f"SET WAL_MODE = {wal_mode}")
        db.execute("CREATE TABLE docs (n INTEGER)")
        db.put_vector("docs/v", "emb", [1.0, 2.0])
        db.execute("BEGIN")
        db.execute("INSERT INTO docs (_key, n) VALUES ('a', 1)")
        db.execute("CREATE INDEX ON docs USING hnsw (emb) WITH (m = 8, metric = 'l2')")
        db.execute("UPDATE docs SET n = 3 WHERE n = 1")
        db.execute("INSERT INTO docs (_key, n) VALUES ('b', 2)")
        db.execute("COMMIT")
    for compacted in (False, True):
        if compacted:
            with DB(path) as db:
                db.compact()
        for mode in DIRECTORY_MODES:
            with open_copy(path, mode, tmp_path, f"{mode}-{compacted}") as db:
                rows = {h.slug: json.loads(h.payload)["n"] for h in db.query("SELECT * FROM docs")}
                assert rows == {"docs/a": 3, "docs/b": 2}, (mode, compacted)


# A name that becomes part of a file name (a vector field, the field of an ordered or BM25 index)
# must leave room for the whole name, ".tmp" of the rewrite included, within 255 bytes. The longest
# that fits is taken and compacts; a longer one is refused before anything is logged.
def insert_vector(db, name):
    db.execute(f"INSERT INTO v (_key, \"{name}\") VALUES ('k{len(name)}', [1.0, 2.0])")


def update_vector(db, name):
    db.execute(f"UPDATE n SET \"{name}\" = [1.0, 2.0] WHERE _key = '1'")


LONG_NAMES = [
    # (what, declare(db, name), longest taken, shortest refused, bytes of the refused file name)
    ("put_vector", lambda db, name: db.put_vector("n/1", name, [1.0, 2.0]), 239, 240, 256),
    ("vector INSERT", insert_vector, 239, 240, 256),
    ("vector UPDATE", update_vector, 239, 240, 256),
    ("bm25", lambda db, name: db.execute(f'CREATE INDEX ON n USING bm25 ("{name}")'), 237, 238, 256),
    # The ordered index's file holds the field in hexadecimal after the collection's hash.
    ("btree", lambda db, name: db.execute(f'CREATE INDEX ON n USING btree ("{name}")'), 100, 130, None),
    ("hash", lambda db, name: db.execute(f'CREATE INDEX ON n USING hash ("{name}")'), 100, 130, None),
]


@pytest.mark.parametrize("what, declare, taken, refused, file_bytes", LONG_NAMES, ids=[c[0] for c in LONG_NAMES])
def test_a_name_too_long_for_its_file_is_refused_before_it_is_logged(path, what, declare, taken, refused, file_bytes):
    wal = os.path.join(path, "wal.log")
    with DB(path) as db:
        populate(db)
        declare(db, "a" * taken)
        before = state(db)
        logged = os.path.getsize(wal)
        with pytest.raises(OSError, match=r" too long: the name of the file made from it would be (\d+) bytes, "
                                          r"over the limit of 255$") as refusal:
            declare(db, "b" * refused)
        if file_bytes is not None:
            assert str(refusal.value).endswith(f"would be {file_bytes} bytes, over the limit of 255")
        assert os.path.getsize(wal) == logged
        assert state(db) == before
        db.compact()
        assert not [name for name in os.listdir(path) if name.endswith(".tmp")]
    with DB(path) as db:
        assert state(db) == before
        if what.startswith(("put_vector", "vector")):
            key = "v/k239" if what == "vector INSERT" else "n/1"
            assert db.get_vector(key, "a" * taken) == [1.0, 2.0]
