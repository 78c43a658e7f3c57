"""SEARCH over a collection's search index: the answers follow the matching rule (every query term
in the document, exactly or, when the dictionary lacks it, within the edit distance) checked here
against a brute-force reading, and they are the same however the directory was written (compacted,
not, both) and however it is opened (writable, read-only, paged, paged with later writes), after a
damaged search.bin too."""

import json
import os
import random
import shutil

import pytest

from open_modes import open_copy
from varnoke import DB

WORDS = ["alpha", "beta", "gamma", "delta", "database", "graph", "search", "index", "internationally",
         "cat", "cart", "query", "engine", "vector", "string", "matrix", "neural", "network", "café",
         "σοφία", "zebra", "quartz", "python", "kernel"]


def zipf_text(rng, n):
    weights = [1 / (i + 1) for i in range(len(WORDS))]
    return " ".join(rng.choices(WORDS, weights, k=n))


def first_operations():
    rng = random.Random(1)
    ops = [("put", f"d/{i}", {"title": zipf_text(rng, 3), "body": zipf_text(rng, 12)}) for i in range(60)]
    ops += [("put", f"o/{i}", {"_collection": "other", "title": zipf_text(rng, 2)}) for i in range(10)]
    ops += [("put", "d/num", {"title": 42, "body": ["graph"]})]
    return ops


def later_operations():
    """After the compaction: rewrites, removals, new nodes, a removed node put again, a node that
    leaves the collection."""
    rng = random.Random(2)
    return [
        ("put", "d/0", {"title": "zebra quartz", "body": "internationaly"}),
        ("remove", "d/1", None),
        ("put", "d/new", {"title": "neural netwrk", "body": zipf_text(rng, 5)}),
        ("remove", "d/5", None),
        ("put", "d/5", {"title": "python kernel", "body": "cat"}),
        ("put", "d/7", {"_collection": "other", "title": "moved away"}),
        ("remove", "o/3", None),
    ]


def document(slug, fields):
    doc = {"_collection": "docs"}
    doc.update(fields)
    return json.dumps(doc)


def apply(db, operations):
    db.begin_bulk()
    for op, slug, fields in operations:
        if op == "put":
            db.put(slug, document(slug, fields))
        else:
            db.remove(slug)
    db.end_bulk()


def create_indexes(db):
    db.execute("CREATE INDEX ON docs USING search (title, body)")
    db.execute("CREATE INDEX ON other USING search (title)")


QUERIES = [("graph", None), ("databse", None), ("cat", None), ("catt", None), ("catt", 1), ("cart", 0),
           ("internatoinally", None), ("internationaly", None), ("alpha beta", None), ("zebra quartz", None),
           ("cafe", None), ("cafés", None), ("σοφια", None), ("netwrk", None), ("ntwork", 2), ("moved", None),
           ("xx", None), ("graph gamma delta", 1), ("serch indx", None), ("python", 0)]


# ---- the rule, read by brute force ------------------------------------------------------------------

def terms(text):
    out = []
    word = ""
    for ch in text.lower() + " ":
        if ch.isalnum():
            word += ch
            continue
        if len(word.encode()) >= 3 and word not in out:
            out.append(word)
        word = ""
    return out


def distance(a, b):
    row = list(range(len(b) + 1))
    for i, ca in enumerate(a, 1):
        prev, row[0] = row[0], i
        for j, cb in enumerate(b, 1):
            prev, row[j] = row[j], min(row[j] + 1, row[j - 1] + 1, prev + (ca != cb))
    return row[-1]


def expected(documents, collection, query, typo):
    docs = {slug: set(terms(" ".join(v for k, v in fields.items() if k in ("title", "body") and isinstance(v, str)
                                     and (collection == "docs" or k == "title"))))
            for slug, (coll, fields) in documents.items() if coll == collection}
    dictionary = set().union(*docs.values()) if docs else set()
    out = set()
    query_terms = terms(query)
    for slug, words in docs.items():
        ok = bool(query_terms)
        for term in query_terms:
            d = typo if typo is not None else (0 if len(term.encode()) <= 4 else 1 if len(term.encode()) <= 8 else 2)
            if term in dictionary:
                ok = ok and term in words
            else:
                ok = ok and any(distance(term, w) <= d for w in words)
        if ok:
            out.add(slug)
    return out


def state(operations):
    documents = {}
    for op, slug, fields in operations:
        if op == "put":
            documents[slug] = (fields.get("_collection", "docs"), fields)
        else:
            documents.pop(slug, None)
    return documents


def search_sql(collection, query, typo):
    quoted = query.replace("'", "''")
    return f"SELECT _key FROM {collection} WHERE SEARCH('{quoted}'" + (f", typo => {typo})" if typo is not None else ")")


def answers(db):
    out = {}
    for collection in ("docs", "other"):
        for query, typo in QUERIES:
            out[collection, query, typo] = {hit.slug for hit in db.query(search_sql(collection, query, typo))}
    return out


EXPECTED = {}


def check(db, operations):
    key = repr(operations)
    if key not in EXPECTED:
        documents = state(operations)
        EXPECTED[key] = {(c, q, t): expected(documents, c, q, t) for c in ("docs", "other") for q, t in QUERIES}
    got = answers(db)
    problems = []
    for (collection, query, typo), slugs in got.items():
        want = EXPECTED[key][collection, query, typo]
        if slugs != want:
            problems.append(f"{collection} {query!r} typo={typo}: got {sorted(slugs)} want {sorted(want)}")
    assert not problems, "\n".join(problems)
    return got


# ---- modes --------------------------------------------------------------------------------------------

def build(path, layout):
    with DB(path) as db:
        create_indexes(db)
        apply(db, first_operations())
        if layout != "memory":
            db.compact()
        if layout == "first":
            return
        apply(db, later_operations())
        if layout == "file":
            db.compact()


@pytest.fixture(scope="module")
def dirs(tmp_path_factory):
    root = tmp_path_factory.mktemp("search_modes")
    out = {}
    for layout in ("file", "memory", "both", "first"):
        out[layout] = str(root / layout)
        build(out[layout], layout)
    return out


def test_in_memory_answers_follow_the_rule():
    with DB() as db:
        create_indexes(db)
        apply(db, first_operations())
        check(db, first_operations())
        apply(db, later_operations())
        check(db, first_operations() + later_operations())


@pytest.mark.parametrize("layout", ["file", "memory", "both"])
@pytest.mark.parametrize("mode", ["writable", "read-only", "paged"])
def test_answers_in_every_open_mode(dirs, tmp_path, layout, mode):
    with open_copy(dirs[layout], mode, tmp_path) as db:
        check(db, first_operations() + later_operations())


def test_paged_writes_keep_the_file_documents(dirs, tmp_path):
    """Puts and removes on a paged handle change only their own documents: the documents held in
    the topology files stay searchable, also after a compaction and a reopen."""
    operations = first_operations() + later_operations()
    with open_copy(dirs["first"], "paged", tmp_path) as db:
        apply(db, later_operations())
        check(db, operations)
        db.compact()
        check(db, operations)
    path = str(tmp_path / "db")
    for reopen in (DB, DB.open_paged, DB.open_read_only):
        with reopen(path) as db:
            check(db, operations)


@pytest.mark.parametrize("damage", ["missing", "empty", "short", "magic", "body", "garbage"])
def test_a_damaged_file_is_rebuilt(dirs, tmp_path, damage):
    operations = first_operations() + later_operations()
    source = str(tmp_path / "src")
    shutil.copytree(dirs["file"], source)
    path = os.path.join(source, "search.bin")
    data = open(path, "rb").read()
    assert data[:8] == b"VRSRCH01"
    damaged = {"empty": b"", "short": data[:11], "magic": b"VRSRCHXX" + data[8:],
               "body": data[:len(data) // 2], "garbage": bytes(random.Random(3).randrange(256) for _ in range(4000))}
    if damage == "missing":
        os.remove(path)
    else:
        with open(path, "wb") as f:
            f.write(damaged[damage])
    for mode in ("read-only", "paged", "writable"):
        shutil.rmtree(tmp_path / "db", ignore_errors=True)
        with open_copy(source, mode, tmp_path) as db:
            check(db, operations)
    # A writable open writes the rebuilt indexes back.
    assert open(os.path.join(tmp_path, "db", "search.bin"), "rb").read()[:8] == b"VRSRCH01"


def test_declarations():
    with DB() as db:
        db.put("d/1", document("d/1", {"title": "graph engine", "body": "alpha"}))
        db.execute("CREATE INDEX ON docs USING search (title)")
        assert {h.slug for h in db.query("SELECT * FROM docs WHERE SEARCH('alpha')")} == set()
        # The last declared list is the one kept current by later writes.
        db.execute("CREATE INDEX ON docs USING search (title, body)")
        assert {h.slug for h in db.query("SELECT * FROM docs WHERE SEARCH('alpha')")} == {"d/1"}
        db.put("d/2", document("d/2", {"title": "x", "body": "alpha beta"}))
        assert {h.slug for h in db.query("SELECT * FROM docs WHERE SEARCH('alpha')")} == {"d/1", "d/2"}
        db.execute("DROP INDEX ON docs USING search (body)")
        assert {h.slug for h in db.query("SELECT * FROM docs WHERE SEARCH('graph')")} == {"d/1"}
        db.execute("DROP INDEX ON docs USING search (title)")
        assert {h.slug for h in db.query("SELECT * FROM docs WHERE SEARCH('graph')")} == set()


def test_compaction_writes_no_file_without_an_index(tmp_path):
    with DB(str(tmp_path / "db")) as db:
        db.put("d/1", document("d/1", {"title": "graph"}))
        db.compact()
    assert not os.path.exists(tmp_path / "db" / "search.bin")


def test_declarations_made_after_the_file_was_written(tmp_path):
    """A reopen that finds search.bin older than the log's index declarations follows the
    declarations."""
    path = str(tmp_path / "db")
    with DB(path) as db:
        db.put("d/1", document("d/1", {"title": "graph", "body": "alpha"}))
        db.put("o/1", document("o/1", {"_collection": "other", "title": "graph"}))
        db.execute("CREATE INDEX ON docs USING search (title)")
        db.execute("CREATE INDEX ON other USING search (title)")
        db.compact()
        db.execute("CREATE INDEX ON docs USING search (title, body)")
        db.execute("DROP INDEX ON other USING search (title)")
    for reopen in (DB, DB.open_read_only, DB.open_paged):
        with reopen(path) as db:
            assert {h.slug for h in db.query("SELECT * FROM docs WHERE SEARCH('alpha')")} == {"d/1"}
            assert {h.slug for h in db.query("SELECT * FROM other WHERE SEARCH('graph')")} == set()
