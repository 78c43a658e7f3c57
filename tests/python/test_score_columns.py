"""BM25 and SEARCH_SCORE as score columns and as ORDER BY keys: values equal a reference computation
(BM25 with k1 1.2 and b 0.75; the search score of single exact terms), the same in memory, after
compaction, open_read_only and open_paged; a ranking over a large field still scores every member."""

import json

import pytest

from open_modes import open_copy
from varnoke import DB
from test_text_indexes import reference_bm25

TITLES = ["graph engine", "vector search", "graph", "kernel python matrix", "query", "neural network graph",
          "string matrix", "zebra", "", "alpha beta gamma delta"]
BODIES = ["graph database index query engine", "search engine graph", "zebra quartz", "graph graph kernel",
          "python string vector", "alpha beta", "graph network neural graph matrix", "cat cart", "index",
          "delta query graph engine database"]
DOCS = {f"docs/{i}": {"title": t, "body": b} for i, (t, b) in enumerate(zip(TITLES, BODIES))}
BM25_QUERIES = ["graph", "engine database", "zebra", "graph graph matrix", "nothing", "kernel query"]
SEARCH_TERMS = ["graph", "engine", "zebra", "matrix", "query", "delta"]


def words(text):
    return [w for w in text.lower().split() if len(w) >= 3]


def reference_search_score(doc, term):
    """A single exact term over the fields (title, body): full coverage and quality, no proximity
    pair, 1000 when the title holds it (0 for the body only), and the length term from the fields'
    token counts."""
    fields = [words(doc["title"]), words(doc["body"])]
    holding = [i for i, f in enumerate(fields) if term in f]
    if not holding:
        return 0.0
    counts = [len(f) for f in fields]
    if 1 in counts:
        length = 1.0
    else:
        smallest = min((c for c in counts if c), default=0)
        length = 1.0 / smallest if smallest > 1 else 0.0
    score = 1.0 * 1e9 + 1.0 * 1e12
    score += 1000000
    score += (1 - holding[0]) * 1000.0
    score += length
    return score


def fill(db):
    db.execute("CREATE INDEX ON docs USING bm25 (body)")
    db.execute("CREATE INDEX ON docs USING search (title, body)")
    db.begin_bulk()
    for slug, fields in DOCS.items():
        db.put(slug, json.dumps({"_collection": "docs", **fields}))
    db.end_bulk()


def column(db, sql):
    return {h.slug: json.loads(h.payload)["s"] for h in db.query(sql)}


def check(db):
    bodies = {slug: d["body"] for slug, d in DOCS.items()}
    for query in BM25_QUERIES:
        expected = reference_bm25(bodies, query)
        for sql in (f"SELECT *, BM25(body, '{query}') AS s FROM docs",
                    f"SELECT title, BM25(body, '{query}') AS s FROM docs"):
            got = column(db, sql)
            assert set(got) == set(DOCS)
            for slug, score in got.items():
                assert score == pytest.approx(expected.get(slug, 0.0), abs=1e-9), (sql, slug)
        order = [h.slug for h in db.query(f"SELECT * FROM docs ORDER BY BM25(body, '{query}') DESC")]
        assert sorted(order) == sorted(DOCS)
        ranked = [expected.get(slug, 0.0) for slug in order]
        assert ranked == sorted(ranked, reverse=True), query
    for term in SEARCH_TERMS:
        got = column(db, f"SELECT *, SEARCH_SCORE('{term}') AS s FROM docs")
        assert got == {slug: pytest.approx(reference_search_score(d, term), abs=1e-6) for slug, d in DOCS.items()}
        order = [h.slug for h in db.query(f"SELECT * FROM docs ORDER BY SEARCH_SCORE('{term}') DESC")]
        ranked = [reference_search_score(DOCS[slug], term) for slug in order]
        assert ranked == sorted(ranked, reverse=True), term
    # Arithmetic over both kinds, and a score column read back by a later one.
    got = column(db, "SELECT *, BM25(body, 'graph') * 2 + SEARCH_SCORE('graph') / 1000000000000 AS s FROM docs")
    expected = reference_bm25(bodies, "graph")
    for slug, score in got.items():
        want = expected.get(slug, 0.0) * 2 + reference_search_score(DOCS[slug], "graph") / 1e12
        assert score == pytest.approx(want, abs=1e-9)


def test_in_memory():
    with DB() as db:
        fill(db)
        check(db)


@pytest.fixture(scope="module")
def compacted(tmp_path_factory):
    path = str(tmp_path_factory.mktemp("score_columns") / "db")
    with DB(path) as db:
        fill(db)
        db.compact()
    return path


@pytest.mark.parametrize("mode", ["writable", "read-only", "paged"])
def test_after_compaction(compacted, tmp_path, mode):
    with open_copy(compacted, mode, tmp_path) as db:
        check(db)


def test_ranking_scores_members_below_the_hundredth_match():
    """250 documents hold the term, longer ones scoring lower; ten members ranked from 200th on
    are ordered by their own scores, not left at 0 in their input order."""
    bodies = {f"d/{i:03}": "graph " + " ".join(f"w{i}x{j}" for j in range(i % 250)) for i in range(250)}
    with DB() as db:
        db.execute("CREATE INDEX ON d USING bm25 (body)")
        db.begin_bulk()
        for i, (slug, body) in enumerate(bodies.items()):
            db.put(slug, json.dumps({"_collection": "d", "n": i, "body": body}))
        db.end_bulk()
        expected = reference_bm25(bodies, "graph")
        tail = sorted(expected, key=lambda s: -expected[s])[200:210]
        assert all(expected[s] > 0 for s in tail)
        wanted = sorted(tail, key=lambda s: expected[s])
        keys = ", ".join(f"'{s[2:]}'" for s in tail)
        order = [h.slug for h in db.query(f"SELECT * FROM d WHERE _key IN ({keys}) ORDER BY BM25(body, 'graph') ASC")]
        assert order == wanted
        got = column(db, f"SELECT *, BM25(body, 'graph') AS s FROM d WHERE _key IN ({keys}) ORDER BY s")
        assert got == {s: pytest.approx(expected[s], abs=1e-9) for s in tail}


def test_match_bm25_filters_and_score_order():
    """MATCH keeps the rows whose last node passes the BM25 comparison and orders rows by a score of
    that node; rows without a scored node score 0."""
    bodies = {slug: d["body"] for slug, d in DOCS.items()}
    expected = {slug[len("docs/"):]: score for slug, score in reference_bm25(bodies, "graph").items()}
    with DB() as db:
        fill(db)
        db.put("hub/h", json.dumps({"_collection": "hub"}))
        for slug in DOCS:
            db.link("hub/h", slug, "has")
        match = "FROM MATCH (h:hub)-[:has]->(d:docs)"
        for op, threshold, test in ((">", 0, lambda s: s > 0), ("<", 1, lambda s: s < 1), (">=", 0.5, lambda s: s >= 0.5)):
            want = {json.dumps({"k": k}, separators=(",", ":")) for k in (s[len("docs/"):] for s in DOCS)
                    if test(expected.get(k, 0.0))}
            # A pattern of one node alone runs by the other road of MATCH: the same filter.
            for source in (match, "FROM MATCH (d:docs)"):
                got = {r.payload for r in db.query(f"SELECT d._key AS k {source} WHERE BM25(d.body, 'graph') {op} {threshold}")}
                assert got == want, (op, source)
        assert db.query(f"SELECT d._key AS k {match} WHERE BM25(d.title, 'graph') > 0") == []  # no index on title
        for direction, reverse in (("DESC", True), ("ASC", False)):
            rows = db.query(f"SELECT d._key AS k {match} ORDER BY BM25(d.body, 'graph') {direction}")
            keys = [json.loads(r.payload)["k"] for r in rows]
            assert sorted(keys) == sorted(s[len("docs/"):] for s in DOCS)
            ranked = [expected.get(k, 0.0) for k in keys]
            assert ranked == sorted(ranked, reverse=reverse)
            assert all("__pp_key__" not in json.loads(r.payload) for r in rows)
            # Without a label on the last node the row's node comes from its path: same ranking.
            unlabelled = db.query(f"SELECT d._key AS k FROM MATCH (h:hub)-[:has]->(d) ORDER BY BM25(d.body, 'graph') {direction}")
            assert [r.payload for r in unlabelled] == [r.payload for r in rows]
        rows = db.query(f"SELECT d._key AS k {match} ORDER BY SEARCH_SCORE('zebra') DESC LIMIT 2")
        assert sorted(json.loads(r.payload)["k"] for r in rows) == ["2", "7"]


@pytest.mark.parametrize("columns", [
    "title, BM25(body, 'graph') AS s",              # the score after the member
    "title, BM25(body, 'graph') AS a",              # before it
    "title, _key, BM25(body, 'graph') AS b",        # between two
    "title, BM25(body, 'graph') AS title",          # in its place
    "BM25(body, 'graph') AS s, BM25(body, 'zebra') AS s2, BM25(body, 'graph') AS s",  # one name twice
    "nosuch, BM25(body, 'graph') AS s",             # no member in the row
    'title AS "q""t", BM25(body, \'graph\') AS "a""b"',  # names written with escapes
])
@pytest.mark.parametrize("order", ["", " ORDER BY BM25(body, 'graph') DESC LIMIT 4"])
def test_score_members_join_the_row_in_name_order(columns, order):
    """Rows of members with score columns: each row is compact JSON with its members in ascending
    name order, a later column of a name giving its value, the scores those of BM25 alone."""
    db = DB()
    fill(db)
    scores = column(db, "SELECT BM25(body, 'graph') AS s FROM docs")
    rows = db.query(f"SELECT {columns} FROM docs{order}")
    assert rows
    for row in rows:
        value = json.loads(row.payload)
        assert row.payload == json.dumps(value, separators=(",", ":"), sort_keys=True, ensure_ascii=False)
        score_names = [n for n in value if n in ("s", "a", "b", 'a"b') or (n == "title" and "AS title" in columns)]
        for name in score_names:
            assert value[name] == scores[row.slug]
        if "s2" in value:
            assert value["s2"] == column(db, "SELECT BM25(body, 'zebra') AS s FROM docs")[row.slug]
