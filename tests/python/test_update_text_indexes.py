"""UPDATE beside every index kind: random UPDATEs of indexed and unindexed members leave the BM25,
GIN, trigram (gist), search, spatial and ordered indexes answering (scores included) exactly as the
same indexes built afresh over the documents the table ends with, in memory, in a writable or paged
directory (its indexes read from the compacted files) and after a reopen."""

import json
import random

import pytest

from open_modes import open_mode
from varnoke import DB

WORDS = ["graph", "node", "edge", "query", "index", "store", "page", "log", "tree", "text", "word", "map"]
INDEXES = [
    "CREATE INDEX ON item USING btree (rank)",
    "CREATE INDEX ON item USING btree (tag)",
    "CREATE INDEX ON item USING gin (body)",
    "CREATE INDEX ON item USING gist (title)",
    "CREATE INDEX ON item USING bm25 (body)",
    "CREATE INDEX ON item USING search (title, body)",
    "CREATE INDEX ON item USING spatial (geometry)",
]
QUERIES = [
    "SELECT _key FROM item WHERE body LIKE '%ode%'",
    "SELECT _key FROM item WHERE body LIKE '%ree%'",
    "SELECT _key FROM item WHERE title LIKE '%page%'",
    "SELECT _key FROM item WHERE title LIKE '%tree%'",
    "SELECT _key FROM item WHERE title ILIKE '%QUERY%'",
    "SELECT _key FROM item WHERE SEARCH('graph')",
    "SELECT _key, SEARCH_SCORE('index store') AS sc FROM item WHERE SEARCH('index store')",
    "SELECT _key, BM25(body, 'edge log') AS sc FROM item WHERE BM25(body, 'edge log') > 0",
    "SELECT _key FROM item WHERE tag = 't1'",
    "SELECT _key FROM item WHERE rank < 12",
    "SELECT _key FROM item WHERE score > 0.5",
    "SELECT _key FROM item WHERE ST_DWITHIN(geometry, POINT(3 3), 400000)",
    "SELECT _key FROM item WHERE ST_DWITHIN(geometry, POINT(8 8), 200000)",
]


def words(rng, n):
    return " ".join(rng.choice(WORDS) for _ in range(n))


def load(db, seed=7, n=60):
    rng = random.Random(seed)
    db.execute("CREATE TABLE item (rank INTEGER, score REAL, tag TEXT, body TEXT, title TEXT)")
    for i in range(n):
        doc = {"_collection": "item", "rank": i, "score": rng.random(), "tag": f"t{i % 4}",
               "body": words(rng, 8), "title": words(rng, 3)}
        if i % 3 == 0:
            doc["geometry"] = {"type": "Point", "coordinates": [i % 7, i % 5]}
        db.put(f"item/k{i}", json.dumps(doc))
    # Declared over the rows, as the trigram signatures are built from the rows held then.
    for sql in INDEXES:
        db.execute(sql)


def updates(seed, count=24):
    """(statement, parameters): mostly members no text index reads, some that one does."""
    rng = random.Random(seed)
    out = []
    for _ in range(count):
        kind = rng.randrange(7)
        if kind <= 1:
            out.append(("UPDATE item SET score = $1 WHERE rank < $2", [rng.random(), rng.randrange(60)]))
        elif kind == 2:
            out.append(("UPDATE item SET tag = $1 WHERE rank = $2", [f"t{rng.randrange(5)}", rng.randrange(60)]))
        elif kind == 3:
            out.append(("UPDATE item SET body = $1 WHERE _key = $2", [words(rng, 8), f"k{rng.randrange(60)}"]))
        elif kind == 4:
            out.append(("UPDATE item SET title = $1, score = $2 WHERE tag = $3",
                        [words(rng, 3), rng.random(), f"t{rng.randrange(4)}"]))
        elif kind == 5:
            point = json.dumps({"type": "Point", "coordinates": [8, 8]})
            out.append(("UPDATE item SET geometry = $1 WHERE rank = $2", [point, rng.randrange(60)]))
        else:
            out.append(("UPDATE item SET score = $1, body = $2 WHERE rank > $3",
                        [rng.random(), words(rng, 8), rng.randrange(55, 60)]))
    return out


def answers(db):
    # The spatial grid lists its hits in cell order, which a grid kept in step and one built afresh
    # need not share: those are compared as sets.
    out = [[(h.slug, json.loads(h.payload).get("sc")) for h in db.query(sql)] for sql in QUERIES]
    out = [sorted(rows) if "ST_DWITHIN" in sql else rows for sql, rows in zip(QUERIES, out)]
    out.append(db.bm25_search("body", "graph node query", 100))
    return out


def rebuilt_answers(db):
    """The answers of a fresh database holding the table's documents, put in the table's order."""
    docs = [(h.slug, h.payload) for h in db.query("SELECT * FROM item")]
    with DB() as fresh:
        fresh.execute("CREATE TABLE item (rank INTEGER, score REAL, tag TEXT, body TEXT, title TEXT)")
        for slug, payload in docs:
            fresh.put(slug, payload)
        for sql in INDEXES:
            fresh.execute(sql)
        return answers(fresh)


def run_updates(db, seed):
    for sql, params in updates(seed):
        db.execute(sql, params)


@pytest.mark.parametrize("seed", [1, 2, 3])
def test_updates_in_memory_answer_as_a_rebuild(seed):
    with DB() as db:
        load(db)
        run_updates(db, seed)
        assert answers(db) == rebuilt_answers(db)


@pytest.mark.parametrize("mode", ["writable", "paged"])
@pytest.mark.parametrize("seed", [1, 2])
def test_updates_over_files_answer_as_a_rebuild_and_after_reopen(tmp_path, mode, seed):
    path = str(tmp_path / "db")
    with DB(path) as db:
        load(db)
        db.compact()
    with open_mode(path, mode) as db:
        run_updates(db, seed)
        want = rebuilt_answers(db)
        assert answers(db) == want
    with open_mode(path, mode) as db:
        assert answers(db) == want
        db.compact()
    # A compaction may list the table and each key of an ordered index anew: compared up to order.
    with DB.open_read_only(path) as db:
        assert [sorted(a) for a in answers(db)] == [sorted(a) for a in want]
