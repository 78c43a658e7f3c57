"""MATCH … INSERT (edges from every node a MATCH source selects to one target, kept after reopen and
compaction, refusals that store nothing) and EXPLAIN of the MATCH query forms."""

import contextlib
import json
import os

import pytest

from varnoke import DB


def rows(hits):
    return [json.loads(h.payload) for h in hits]


def students(db):
    for key, grade in (("s1", 6), ("s2", 4), ("s3", 5), ("s4", 9)):
        db.put(f"students/{key}", json.dumps({"_collection": "students", "_key": key, "grade": grade}))
    db.put("classes/C1", '{"_collection":"classes","_key":"C1"}')


def linked(db, target="classes/C1"):
    found = {}
    for key in ("s1", "s2", "s3", "s4"):
        for e in db.edges_from(f"students/{key}"):
            assert e.to_slug == target
            found.setdefault(key, []).append((e.edge_type, json.loads(e.meta_json) if e.meta_json else None))
    return found


TARGETS = ["(classes/C1)", "('classes/C1')", "(c:classes {_key: 'C1'})", "(:classes {_key: 'C1'})"]


@pytest.mark.parametrize("target", TARGETS)
def test_match_insert_links_the_selected_nodes_and_replays(tmp_path, target):
    path = str(tmp_path / "db")
    with DB(path) as db:
        students(db)
        sql = f"MATCH (s:students) WHERE s.grade >= 5 AND s.grade != 9 INSERT (s)-[:attends {{since: 2024}}]->{target}"
        assert db.execute(sql) == 2
        assert db.execute("MATCH (s:students) WHERE s._key = 's2' INSERT (s)-[attends](classes/C1)") == 1
        assert db.execute("MATCH (s:students) WHERE s.grade > 100 INSERT (s)-[:attends]->(classes/C1)") == 0
        expected = {"s1": [("attends", {"since": 2024})], "s3": [("attends", {"since": 2024})], "s2": [("attends", None)]}
        assert linked(db) == expected
    with DB(path) as db:
        assert linked(db) == expected
        db.compact()
    with DB(path) as db:
        assert linked(db) == expected
        assert sorted(e.from_slug for e in db.edges_to("classes/C1")) == ["students/s1", "students/s2", "students/s3"]


def test_match_insert_inside_a_transaction(tmp_path):
    path = str(tmp_path / "db")
    with DB(path) as db:
        students(db)
        db.execute("BEGIN")
        db.execute("MATCH (s:students) INSERT (s)-[:attends]->(classes/C1)")
        db.execute("ROLLBACK")
        assert linked(db) == {}
        db.execute("BEGIN")
        db.execute("MATCH (s:students) WHERE s.grade < 5 INSERT (s)-[:attends]->(classes/C1)")
        db.execute("COMMIT")
    with DB(path) as db:
        assert linked(db) == {"s2": [("attends", None)]}


REFUSALS = [
    # a comparison with a value that is not a number would select every student
    ("MATCH (s:students) WHERE s.grade > 'five' INSERT (s)-[:attends]->(classes/C1)",
     "the comparison on 'grade' needs a number"),
    ("MATCH (s:students) WHERE s.grade <= null INSERT (s)-[:attends]->(classes/C1)",
     "the comparison on 'grade' needs a number"),
    # a target without a key would be the slug "classes/"
    ("MATCH (s:students) INSERT (s)-[:attends]->(:classes)", r"target \(:classes\) needs a non-empty text _key"),
    ("MATCH (s:students) INSERT (s)-[:attends]->(:classes {_key: 1})", r"target \(:classes\) needs a non-empty text _key"),
    ("MATCH (s:students) INSERT (s)-[:attends]->(:classes {_key: ''})", r"target \(:classes\) needs a non-empty text _key"),
    ("MATCH (s) INSERT (s)-[:attends]->(classes/C1)", r"source needs a label"),
    ("MATCH (:students) INSERT (s)-[:attends]->(classes/C1)", r"named node like \(p:people\) in MATCH source"),
    ("MATCH (s:students) INSERT (s)-[:attends]->(c)", "variable 'c' without label or slug"),
    ("MATCH (s:students) INSERT (s)-[:attends]->()", "unnamed node"),
    ("MATCH (s:students) WHERE s.grade 5 INSERT (s)-[:attends]->(classes/C1)", "comparison operator"),
    ("MATCH (s:students) INSERT (s)[:attends]->(classes/C1)", "expected -"),
    # a condition on a variable the source does not bind would be applied to the source
    ("MATCH (s:students) WHERE zz.grade = 5 INSERT (s)-[:attends]->(classes/C1)",
     r"invalid value: MATCH \.\.\. INSERT: the WHERE reads 'zz', which the source does not bind \(the source is 's'\)"),
    ("MATCH (s:students) WHERE s.grade = 5 AND c.grade = 5 INSERT (s)-[:attends]->(classes/C1)",
     r"the WHERE reads 'c', which the source does not bind \(the source is 's'\)"),
]


def test_match_insert_refusals_store_nothing(tmp_path):
    path = str(tmp_path / "db")
    with DB(path) as db:
        students(db)
        for sql, message in REFUSALS:
            with pytest.raises(OSError, match=message):
                db.execute(sql)
        assert linked(db) == {} and db.edges_to("classes/") == []
    with DB(path) as db:
        assert linked(db) == {}


def test_explain_of_match_forms(tmp_path):
    path = str(tmp_path / "db")
    with DB(path) as db:
        students(db)
        db.execute("MATCH (s:students) WHERE s.grade >= 5 INSERT (s)-[:attends]->(classes/C1)")
        match = ("SELECT c._key AS c, COUNT(*) AS n FROM MATCH (s:students)-[:attends]->(c) "
                 "GROUP BY c._key")
        assert rows(db.explain(match)) == [{"detail": "hops: 1, returns: 2, group_by: 1", "step": "MATCH Aggregate"}]
        plain = "SELECT s._key AS k FROM MATCH (s:students)"
        assert rows(db.explain(plain)) == [{"detail": "hops: 0, returns: 1, group_by: 0", "step": "MATCH Aggregate"}]
        union = " UNION ".join([plain] * 3)
        assert rows(db.explain(union)) == [{"detail": "arms: 3", "step": "MATCH Aggregate UNION"}]
        shortest = ("SELECT length(p) AS hops FROM MATCH SHORTEST (a)-[p:attends*]->(b) "
                    "WHERE a._key = 's1' AND b._key = 'C1'")
        assert rows(db.explain(shortest)) == [{"step": "Shortest Path"}]
        multi = "SELECT x.grade AS g FROM students AS x, MATCH (s:students)-[:attends]->(c)"
        assert rows(db.explain(multi)) == [{"step": "Multi-FROM Join"}]
        analyzed = rows(db.explain(match, analyze=True))
        assert analyzed[0]["step"] == "MATCH Aggregate"
        assert analyzed[-1]["step"] == "Actual Results" and analyzed[-1]["rows"] == 1
        assert rows(db.explain(multi, analyze=True))[-1]["rows"] == 12


def tree(path):
    return {name: (os.stat(os.path.join(path, name)).st_size, os.stat(os.path.join(path, name)).st_mtime_ns)
            for name in sorted(os.listdir(path))}


def test_explain_analyze_of_match_on_a_read_only_handle_writes_nothing(tmp_path):
    path = str(tmp_path / "db")
    with DB(path) as db:
        students(db)
        db.execute("MATCH (s:students) INSERT (s)-[:attends]->(classes/C1)")
    before = tree(path)
    with DB.open_read_only(path) as ro:
        result = rows(ro.explain("SELECT s._key AS k FROM MATCH (s:students)-[:attends]->(c)", analyze=True))
        assert result[-1]["rows"] == 4
        with pytest.raises(OSError):
            ro.execute("MATCH (s:students) INSERT (s)-[:attends]->(classes/C1)")
    assert tree(path) == before
    with DB(path) as db:
        assert len(linked(db)) == 4 and all(len(v) == 1 for v in linked(db).values())


def test_match_insert_on_a_paged_handle_selects_file_members(tmp_path):
    path = str(tmp_path / "db")
    with DB(path) as db:
        students(db)
        db.compact()
    with DB.open_paged(path) as db:
        assert db.execute("MATCH (s:students) WHERE s.grade >= 5 INSERT (s)-[:attends]->(classes/C1)") == 3
    for opener in (DB.open_paged, DB):
        with opener(path) as db:
            assert linked(db) == {k: [("attends", None)] for k in ("s1", "s3", "s4")}


def letters(db, keys):
    for key in keys:
        db.put(f"p/{key}", json.dumps({"_collection": "p", "s": key, "n": ord(key)}))
    db.put("q/1", '{"_collection":"q"}')


@contextlib.contextmanager
def letter_handle(tmp_path, mode):
    """p/a, p/b and p/c; on a paged handle p/c is written after the compaction, over the files."""
    if mode == "memory":
        db = DB()
        letters(db, "abc")
        yield db
        return
    path = str(tmp_path / "db")
    with DB(path) as db:
        letters(db, "ab" if mode == "paged" else "abc")
        db.compact()
    with (DB.open_paged(path) if mode == "paged" else DB(path)) as db:
        if mode == "paged":
            letters(db, "c")
        yield db


# (source pattern, the keys it selects); the source's own properties select, as in SELECT … FROM MATCH
SOURCES = [
    ("(s:p {s: 'c'})", ["c"]),
    ("(s:p {s: 'c', n: 99})", ["c"]),
    ("(s:p {s: 'c', n: 98})", []),
    ("(s:p {s: 'c'}) WHERE s.n > 100", []),
    ("(s:p {n: 98}) WHERE s.s != 'x'", ["b"]),
    ("(s:p) WHERE s.n >= 98", ["b", "c"]),
]


@pytest.mark.parametrize("mode", ["memory", "writable", "paged"])
def test_match_insert_links_what_the_same_select_selects(tmp_path, mode):
    with letter_handle(tmp_path, mode) as db:
        for i, (source, keys) in enumerate(SOURCES):
            selected = [r["k"] for r in rows(db.query(f"SELECT s._key AS k FROM MATCH {source}"))]
            assert sorted(selected) == keys, source
            assert db.execute(f"MATCH {source} INSERT (s)-[:t{i}]->(q/1)") == len(keys), source
            linked_from = sorted(e.from_slug for e in db.edges_to("q/1") if e.edge_type == f"t{i}")
            assert linked_from == [f"p/{k}" for k in keys], source
