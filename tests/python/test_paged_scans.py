"""Scans of a paged open answer as the other modes do after writes over the mapped files: re-puts
(in place, into another collection, with a `_key` of their own), UPDATEs, removals and new
members. Each query runs twice, the second time from the member lists, columns
and keys the first one kept. `SELECT _key` rows are also checked against the documents themselves
in every mode, for nodes whose `_key` is their slug's and for nodes whose `_key` is not."""

import json
import shutil

import pytest

from open_modes import check_writes_over_files
from varnoke import DB

COUNT = 4500  # above the size from which scans keep member lists and columns

QUERIES = [
    "SELECT _key FROM c",
    "SELECT _key FROM c LIMIT 700",
    "SELECT name, score, tag FROM c LIMIT 300",
    "SELECT COUNT(*) FROM c",
    "SELECT name, score FROM c WHERE rank = 7",
    "SELECT COUNT(*) FROM c WHERE score > 100 AND score < 400",
    "SELECT _key FROM c WHERE rank >= 95",
    "SELECT name FROM c ORDER BY name LIMIT 5",
    "SELECT name FROM c ORDER BY rank DESC, name LIMIT 7",
    "SELECT tag, COUNT(*) FROM c GROUP BY tag",
    "SELECT DISTINCT tag FROM c",
    "SELECT SUM(score), AVG(rank), MIN(rank), MAX(rank) FROM c",
    "SELECT COUNT(*) FROM c WHERE name LIKE 'n12%'",
    "SELECT COUNT(DISTINCT rank) FROM c",
    "SELECT _key FROM d",
]

# Documents whose `_key` the slug does not give: their own key, a number, none but a stamped one,
# a key with a quote, non-ASCII, a repeated member (the last one counts).
ODD = {
    "c/odd1": '{"_collection":"c","_key":"other","name":"o1","rank":7,"score":150,"tag":"a"}',
    "c/5": '{"_collection":"c","_key":5,"name":"o2","rank":7,"score":160,"tag":"b"}',
    'c/q"t': '{"_collection":"c","_key":"q\\"t","name":"o3","rank":7,"score":170,"tag":"c"}',
    "c/\u00e9": '{"_collection":"c","_key":"\u00e9","name":"o4","rank":7,"score":180,"tag":"d"}',
    "c/twice": '{"_collection":"c","_key":"first","name":"o5","_key":"twice","rank":8,"score":190}',
    "c/nokey": '{"_collection":"c","name":"o6","rank":9,"score":200}',
}


def document(i, rank_shift=0):
    return json.dumps({"_collection": "c", "_key": str(i), "name": f"n{i}", "rank": (i + rank_shift) % 100,
                       "score": (i * 7919) % 1003 / 2, "tag": "abcd"[i % 4]})


def build(db):
    for i in range(COUNT):
        db.put(f"c/{i}", document(i))
    for slug, text in ODD.items():
        db.put(slug, text)
    for i in range(40):
        db.put(f"d/{i}", json.dumps({"_collection": "d", "_key": str(i), "rank": i}))


def run(db):
    """Writes over the compacted nodes, with scans between them that keep lists, columns and keys."""
    answers(db)
    for i in range(0, COUNT, 97):
        db.put(f"c/{i}", document(i, 3))  # moves to the end of the list
    for i in range(5, COUNT, 389):
        db.remove(f"c/{i}")
    db.put("c/11", json.dumps({"_collection": "d", "_key": "11", "rank": 7}))  # into another collection
    db.put("c/12", json.dumps({"_collection": "c", "_key": "not12", "name": "m", "rank": 7, "score": 150}))
    answers(db)
    db.put("c/13", json.dumps({"_collection": "c", "_key": "renamed", "name": "n13", "rank": 7}))
    db.execute("UPDATE c SET rank = 7 WHERE name = 'n14'")
    db.put("c/odd1", json.dumps({"_collection": "c", "_key": "odd1", "rank": 7}))  # now the slug's key
    db.remove("c/odd1")
    db.put("c/odd1", json.dumps({"_collection": "c", "_key": "again", "rank": 7}))
    db.remove("c/5")
    for i in range(COUNT, COUNT + 60):
        db.put(f"c/{i}", document(i))


def answers(db):
    """Each query's rows (slug and payload), run twice."""
    out = []
    for sql in QUERIES:
        first = [(h.slug, h.payload) for h in db.query(sql)]
        assert [(h.slug, h.payload) for h in db.query(sql)] == first, sql
        out.append(first)
    return out


def unordered(all_answers):
    """What memory and the files agree on: their member orders differ, so LIMIT without ORDER BY
    takes other members (only the count is compared) and DISTINCT rows other nodes' slugs."""
    def shown(sql, rows):
        if "LIMIT" in sql and "ORDER" not in sql:
            return len(rows)
        return sorted(payload for _, payload in rows) if "DISTINCT tag" in sql else sorted(rows)
    return [shown(sql, rows) for sql, rows in zip(QUERIES, all_answers)]


def test_paged_scans_answer_as_memory_after_writes_over_the_files(tmp_path):
    check_writes_over_files(tmp_path, build, run, answers, unordered)


def projected_keys_match_documents(db):
    documents = {h.slug: json.loads(h.payload) for h in db.query("SELECT * FROM c")}
    for _ in range(2):  # the second run reads the keys the first one found in the slugs
        rows = {h.slug: json.loads(h.payload) for h in db.query("SELECT _key FROM c")}
        assert rows == {slug: {"_key": doc["_key"]} if "_key" in doc else {} for slug, doc in documents.items()}


@pytest.mark.parametrize("mode", ["memory", "writable", "read-only", "paged"])
def test_projected_keys_in_every_mode(tmp_path, mode):
    path = str(tmp_path / "db")
    with DB(path) as db:
        build(db)
        db.compact()
    opener = {"memory": None, "writable": DB, "read-only": DB.open_read_only, "paged": DB.open_paged}[mode]
    if opener is None:
        db = DB()
        build(db)
    else:
        db = opener(path)
    with db:
        projected_keys_match_documents(db)
        if mode == "read-only":
            return
        # Nodes whose keys the slugs gave are written over: a `_key` of their own, a number, none
        # but the stamped one, an UPDATE of another member; an odd one takes its slug's key.
        db.put("c/3", json.dumps({"_collection": "c", "_key": "three", "rank": 1}))
        db.put("c/4", json.dumps({"_collection": "c", "rank": 1}))
        db.put("c/6", json.dumps({"_collection": "c", "_key": 6, "rank": 1}))
        db.execute("UPDATE c SET rank = 2 WHERE name = 'n7'")
        db.put("c/odd1", json.dumps({"_collection": "c", "_key": "odd1", "rank": 1}))
        db.remove("c/9")
        projected_keys_match_documents(db)


def test_paged_handle_scans_across_its_compactions(tmp_path):
    """The lists and keys a paged handle kept go with the files a compaction replaces: its scans
    then answer as a fresh paged open of a copy of the new files."""
    path = str(tmp_path / "db")
    with DB(path) as db:
        build(db)
        db.compact()
    with DB.open_paged(path) as db:
        for round_ in range(2):
            answers(db)
            for i in range(round_, COUNT, 7):
                db.put(f"c/{i}", document(i, round_ + 1))
            db.remove(f"c/{round_ + 20}")
            db.put(f"c/{round_ + 30}", json.dumps({"_collection": "c", "_key": "own", "rank": 7, "score": 150}))
            db.put(f"c/{COUNT + round_}", document(COUNT + round_))
            answers(db)
            db.compact()
            copy = str(tmp_path / f"copy{round_}")
            shutil.copytree(path, copy)
            with DB.open_paged(copy) as fresh:
                assert answers(db) == answers(fresh)
