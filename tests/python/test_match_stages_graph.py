"""A WITH stage starts from the node its variable carries, and SELECT graph holds the matches of
every WHERE condition; an ORDER BY score scores the node of each row. Odd nodes (a document's own `_key` naming another node, a `_collection`
unlike the slug's, none at all) reached by a first MATCH are walked from themselves by the next
stage, so `... WITH b MATCH (b)-...` gives the rows of the one chain `(a)-...->(b)-...`; the graph
form gives exactly the edges and end nodes of the rows the row form returns. Fixed cases with their
rows in memory, in a live directory, after compaction (writable, read-only, paged, with later
writes), and random graphs whose stage and graph forms are compared with the chain and row forms
(their number scales with VARNOKE_HISTORIES)."""

import json
import random

import pytest

from open_modes import opened_after_writes
from twin_histories import history_seeds
from varnoke import DB

MODES = ["memory", "live", "writable", "read-only", "paged"]

def point(x):
    return {"type": "Point", "coordinates": [x, 0]}


# p/oddkey holds the `_key` of p/zz; p/other lies in q; p/bare in no collection; p/twin1 and p/twin2
# hold the same document.
NODES = {
    "p/a": {"_collection": "p", "v": 1},
    "p/b": {"_collection": "p", "v": 2, "geometry": point(5)},
    "p/c": {"_collection": "p", "v": 3},
    "p/oddkey": {"_collection": "p", "_key": "zz", "v": 4, "geometry": point(1)},
    "p/zz": {"_collection": "p", "v": 5, "geometry": point(9)},
    "p/other": {"_collection": "q", "v": 6, "geometry": point(3)},
    "p/bare": {"v": 7, "geometry": point(2)},
    "p/twin1": {"_collection": "p", "_key": "tw", "_id": "p/tw", "v": 8},
    "p/twin2": {"_collection": "p", "_key": "tw", "_id": "p/tw", "v": 8},
    "s/a": {"_collection": "s", "v": 1},
    "s/b": {"_collection": "s", "v": 2},
    "s/c": {"_collection": "s", "v": 3, "geometry": {"type": "Point", "coordinates": [2.35, 48.86]}},
}
EDGES = [("p/a", x, "e") for x in ("p/b", "p/oddkey", "p/other", "p/bare", "p/twin1", "p/twin2")] + \
    [(x, "p/a", "back") for x in ("p/b", "p/oddkey", "p/other", "p/bare", "p/twin1", "p/twin2")] + \
    [(x, "p/c", "e") for x in ("p/b", "p/oddkey", "p/other", "p/bare", "p/zz", "p/twin1", "p/twin2")] + \
    [("p/zz", "p/b", "back"), ("p/c", "p/b", "back")]
META_EDGES = [("s/a", "s/b", "e", {"w": 1}), ("s/b", "s/c", "e", {"w": 2})]


def write(db, nodes, edges, meta_edges):
    # One batch: the twins' documents, stamped alike, read the same.
    db.put_many([(slug, json.dumps(NODES[slug])) for slug in nodes])
    for a, b, kind in edges:
        db.link(a, b, kind)
    for a, b, kind, meta in meta_edges:
        db.link_meta(a, b, kind, json.dumps(meta))


SINGLES = [slug for slug in NODES if "twin" not in slug]


def first_half(db):
    write(db, SINGLES[::2], [], META_EDGES[:1])


def second_half(db):
    write(db, SINGLES[1::2] + ["p/twin1", "p/twin2"], EDGES, META_EDGES[1:])


def open_db(tmp_path, mode, first, later):
    if mode == "live":
        db = DB(str(tmp_path / "live"))
        first(db)
        later(db)
        return db
    return opened_after_writes(tmp_path, mode, first, later)


def rows(db, query):
    return [json.loads(h.payload) for h in db.query(query)]


def sorted_rows(db, query):
    return sorted(rows(db, query), key=lambda r: json.dumps(r, sort_keys=True))


def ids(*pairs):
    return sorted(({"b": b, "d": d} for b, d in pairs), key=lambda r: json.dumps(r, sort_keys=True))


ODD_ENDS = ["p/b", "p/oddkey", "p/other", "p/bare", "p/tw", "p/tw"]

# (the stage form, the one-chain form, their rows)
STAGE_CASES = [
    ("SELECT b._id AS b, d._id AS d FROM MATCH (a:p)-[:e]->(b) WHERE a._key = 'a' WITH b MATCH (b)-[:back]->(d)",
     "SELECT b._id AS b, d._id AS d FROM MATCH (a:p)-[:e]->(b)-[:back]->(d) WHERE a._key = 'a'",
     ids(*((b, "p/a") for b in ODD_ENDS))),
    ("SELECT b._id AS b, d._id AS d FROM MATCH (a:p)-[:e]->(b) WHERE a._key = 'a' WITH b MATCH (b)-[:e]->(d) "
     "WHERE b._key = 'zz'",
     "SELECT b._id AS b, d._id AS d FROM MATCH (a:p)-[:e]->(b)-[:e]->(d) WHERE a._key = 'a' AND b._key = 'zz'",
     ids(("p/oddkey", "p/c"))),
    ("SELECT b._id AS b, d._id AS d FROM MATCH (a:p)-[:e]->(b) WHERE a._key = 'a' WITH b MATCH (b:p)-[:e]->(d) "
     "WHERE d._key = 'c'",
     "SELECT b._id AS b, d._id AS d FROM MATCH (a:p)-[:e]->(b)-[:e]->(d) WHERE a._key = 'a' AND d._key = 'c'",
     ids(*((b, "p/c") for b in ODD_ENDS))),
    ("SELECT b._id AS b, d._id AS d FROM MATCH (a:p)-[:e]->(b) WHERE a._key = 'a' WITH b MATCH (b)-[:e]->(x) "
     "WITH b, x MATCH (x)-[:back]->(d)",
     "SELECT b._id AS b, d._id AS d FROM MATCH (a:p)-[:e]->(b)-[:e]->(x)-[:back]->(d) WHERE a._key = 'a'",
     ids(*((b, "p/b") for b in ODD_ENDS))),
    ("SELECT b._id AS b, d._id AS d FROM MATCH (a:p)-[:e]->(b) WHERE b.v > 3 WITH b MATCH (b) WHERE b.v < 8 "
     "WITH b MATCH (b)-[:e]->(d)",
     "SELECT b._id AS b, d._id AS d FROM MATCH (a:p)-[:e]->(b)-[:e]->(d) WHERE b.v > 3 AND b.v < 8",
     ids(("p/oddkey", "p/c"), ("p/other", "p/c"), ("p/bare", "p/c"))),
    # Every end but p/b has one edge e, to p/c: the rows of the walk through it are the rows without it.
    ("SELECT b._id AS b, d._id AS d FROM MATCH (a:p)-[:e]->(b) WHERE a._key = 'a' AND b.v > 3 "
     "WITH b MATCH (b)-[:e]->(x) WITH b MATCH (b)-[:back]->(d)",
     "SELECT b._id AS b, d._id AS d FROM MATCH (a:p)-[:e]->(b)-[:back]->(d) WHERE a._key = 'a' AND b.v > 3",
     ids(*((b, "p/a") for b in ODD_ENDS[1:]))),
    # A variable in the middle of a walk carries its own node, not the walk's last one: b of a first
    # MATCH of two hops, and x of a stage's walk of two.
    ("SELECT b._id AS b, d._id AS d FROM MATCH (a:p)-[:e]->(b)-[:e]->(c) WHERE a._key = 'a' "
     "WITH b MATCH (b)-[:back]->(d)",
     "SELECT b._id AS b, d._id AS d FROM MATCH (a:p)-[:e]->(b)-[:back]->(d) WHERE a._key = 'a'",
     ids(*((b, "p/a") for b in ODD_ENDS))),
    ("SELECT b._id AS b, d._id AS d FROM MATCH (a:p)-[:e]->(b) WHERE a._key = 'a' "
     "WITH b MATCH (b)-[:e]->(x)-[:back]->(y) WITH b, x MATCH (x)-[:back]->(d)",
     "SELECT b._id AS b, d._id AS d FROM MATCH (a:p)-[:e]->(b)-[:e]->(x)-[:back]->(d) WHERE a._key = 'a'",
     ids(*((b, "p/b") for b in ODD_ENDS))),
]

# Grouped WITH: a node is a group of its own, also beside a node whose document reads the same.
GROUPED = ("SELECT b.v AS v, n, d._id AS d FROM MATCH (a:p)-[:e]->(b) WHERE a._key = 'a' "
           "WITH b, COUNT(*) AS n MATCH (b)-[:back]->(d)")
GROUPED_ROWS = sorted([{"v": v, "n": 1, "d": "p/a"} for v in (2, 4, 6, 7, 8, 8)], key=lambda r: json.dumps(r))
# The same groups from the middle of a walk of two hops.
GROUPED_MIDDLE = ("SELECT b.v AS v, n, d._id AS d FROM MATCH (a:p)-[:e]->(b)-[:e]->(c) WHERE a._key = 'a' "
                  "WITH b, COUNT(*) AS n MATCH (b)-[:back]->(d)")

S_EDGES = {("s/a", "s/b"): {"attrs": {"w": 1}, "from": "s/a", "to": "s/b", "type": "e"},
           ("s/b", "s/c"): {"attrs": {"w": 2}, "from": "s/b", "to": "s/c", "type": "e"}}


def graph_of(*pairs):
    edges = [S_EDGES[pair] for pair in pairs]
    return edges, sorted({slug for pair in pairs for slug in pair})


# A score ordering scores each row's own node.
SCORED = ("SELECT b._id AS b FROM MATCH (a:p)-[:e]->(b:p) WHERE a._key = 'a' "
          "ORDER BY ST_DISTANCE(b.geometry, POINT(0 0)) ASC")
SCORED_ROWS = [{"b": b} for b in ("p/oddkey", "p/bare", "p/other", "p/b", "p/tw", "p/tw")]

# (graph form, its edges and node slugs, the row form and its rows)
GRAPH_CASES = [
    ("SELECT graph FROM MATCH (a:s)-[:e]->(b) WHERE b.v = 3", graph_of(("s/b", "s/c")),
     "SELECT a._id AS a, b._id AS b FROM MATCH (a:s)-[:e]->(b) WHERE b.v = 3", [{"a": "s/b", "b": "s/c"}]),
    ("SELECT graph FROM MATCH (a:s)-[:e]->(b) WHERE b.v = 99", graph_of(),
     "SELECT a._id AS a, b._id AS b FROM MATCH (a:s)-[:e]->(b) WHERE b.v = 99", []),
    ("SELECT graph FROM MATCH (a:s)-[:e]->(b)", graph_of(("s/a", "s/b"), ("s/b", "s/c")),
     "SELECT a._id AS a, b._id AS b FROM MATCH (a:s)-[:e]->(b)", [{"a": "s/a", "b": "s/b"}, {"a": "s/b", "b": "s/c"}]),
    ("SELECT graph FROM MATCH (a:s)-[r:e]->(b) WHERE r.w > 1", graph_of(("s/b", "s/c")),
     "SELECT a._id AS a, b._id AS b FROM MATCH (a:s)-[r:e]->(b) WHERE r.w > 1", [{"a": "s/b", "b": "s/c"}]),
    ("SELECT graph FROM MATCH (a:s)-[:e]->(b)-[:e]->(c) WHERE b.v = 2 AND a.v = 1",
     graph_of(("s/a", "s/b"), ("s/b", "s/c")),
     "SELECT a._id AS a, b._id AS b FROM MATCH (a:s)-[:e]->(b)-[:e]->(c) WHERE b.v = 2 AND a.v = 1",
     [{"a": "s/a", "b": "s/b"}]),
    ("SELECT graph FROM MATCH (a:s)-[:e]->(b) WHERE ST_DWITHIN(b.geometry, POINT(2.35 48.86), 1000)",
     graph_of(("s/b", "s/c")),
     "SELECT a._id AS a, b._id AS b FROM MATCH (a:s)-[:e]->(b) WHERE ST_DWITHIN(b.geometry, POINT(2.35 48.86), 1000)",
     [{"a": "s/b", "b": "s/c"}]),
    ("SELECT graph FROM MATCH (a:s) WHERE a.v > 1", ([], ["s/b", "s/c"]),
     "SELECT a._id AS a FROM MATCH (a:s) WHERE a.v > 1", [{"a": "s/b"}, {"a": "s/c"}]),
    # The start LIMIT counts the starts that pass the start's conditions.
    ("SELECT graph FROM MATCH (a:s)-[:e]->(b) WHERE a.v > 1 LIMIT 1", graph_of(("s/b", "s/c")),
     "SELECT a._id AS a, b._id AS b FROM MATCH (a:s)-[:e]->(b) WHERE a.v > 1", [{"a": "s/b", "b": "s/c"}]),
    ("SELECT graph FROM MATCH (a:p)-[:e]->(b) WHERE b._key = 'zz'",
     ([{"attrs": {}, "from": "p/a", "to": "p/oddkey", "type": "e"}], ["p/a", "p/oddkey"]),
     "SELECT a._id AS a, b._id AS b FROM MATCH (a:p)-[:e]->(b) WHERE b._key = 'zz'", [{"a": "p/a", "b": "p/oddkey"}]),
]


@pytest.fixture(params=MODES)
def db(request, tmp_path):
    handle = open_db(tmp_path, request.param, first_half, second_half)
    yield handle
    handle.close()


def test_stage_starts_from_the_node_it_carries(db):
    for stage, chain, want in STAGE_CASES:
        assert sorted_rows(db, stage) == want, stage
        assert sorted_rows(db, chain) == want, chain
    assert sorted_rows(db, GROUPED) == GROUPED_ROWS
    assert sorted_rows(db, GROUPED_MIDDLE) == GROUPED_ROWS


def test_score_order_scores_each_rows_own_node(db):
    assert rows(db, SCORED) == SCORED_ROWS


def test_graph_form_holds_the_matches_of_every_condition(db):
    for graph, (edges, slugs), row_form, want in GRAPH_CASES:
        (got,) = rows(db, graph)
        assert sorted(got["edges"], key=json.dumps) == sorted(edges, key=json.dumps), graph
        assert sorted(n["slug"] for n in got["nodes"]) == sorted(slugs), graph
        assert sorted_rows(db, row_form) == sorted(want, key=json.dumps), row_form


# ---- random graphs --------------------------------------------------------------------------------

SEEDS, _ = history_seeds(4)
TYPES = ["e", "f"]
OPS = ["=", "<>", "<", ">", "<=", ">="]


def random_graph(rng):
    """Members of p, some odd: another member's `_key` or a key of no member, another collection or
    none, another's `_id`; edges of two types with a weight."""
    count = rng.randrange(6, 14)
    slugs = [f"p/n{i}" for i in range(count)]
    docs = {}
    for slug in slugs:
        doc = {"_collection": "p", "v": rng.randrange(5)}
        pick = rng.random()
        if pick < 0.15:
            doc["_key"] = rng.choice(slugs).split("/")[1]
        elif pick < 0.2:
            doc["_key"] = "nowhere"
        elif pick < 0.3:
            doc["_collection"] = "q"
        elif pick < 0.4:
            del doc["_collection"]
        elif pick < 0.45:
            doc["_id"] = rng.choice(slugs)
        docs[slug] = doc
    edges = []
    for _ in range(rng.randrange(count, 3 * count)):
        edges.append((rng.choice(slugs), rng.choice(slugs), rng.choice(TYPES), {"w": rng.randrange(3)}))
    return docs, edges


def random_cond(rng, var, keys):
    if rng.random() < 0.3:
        return f"{var}._key = '{rng.choice(keys)}'"
    return f"{var}.v {rng.choice(OPS)} {rng.randrange(5)}"


def hop(rng, kind):
    return rng.choice([f"-[:{kind}]->", f"<-[:{kind}]-", f"-[:{kind}]-"])


def stage_pair(rng, keys):
    """A stage form and its one-chain form."""
    first, second = hop(rng, rng.choice(TYPES)), hop(rng, rng.choice(TYPES))
    conds = [random_cond(rng, v, keys) for v in "ab" for _ in range(rng.randrange(2))]
    in_stage = [c for c in conds if rng.random() < 0.5]
    early = [c for c in conds if c not in in_stage]
    late = in_stage + [random_cond(rng, "d", keys) for _ in range(rng.randrange(2))]
    items = "SELECT a._id AS a, b._id AS b, b.v AS bv, d._id AS d, d.v AS dv FROM MATCH "
    where = lambda cs: (" WHERE " + " AND ".join(cs)) if cs else ""
    label = rng.choice(["", ":p"])
    stage = f"{items}(a:p){first}(b){where(early)} WITH a, b MATCH (b{label}){second}(d){where(late)}"
    chain = f"{items}(a:p){first}(b){second}(d){where(early + late)}"
    return stage, chain


def graph_pair(rng, keys):
    """A graph form and the row form of its paths."""
    hops = [hop(rng, rng.choice(TYPES)) for _ in range(rng.randrange(1, 3))]
    names = ["b", "c"][:len(hops)]
    pattern = "(a:p)"
    for i, (h, name) in enumerate(zip(hops, names)):
        edge = f"r{i}" if rng.random() < 0.5 else ""
        pattern += h.replace(":", f"{edge}:") + f"({name})"
    edge_vars = [f"r{i}" for i in range(len(hops)) if f"r{i}:" in pattern]
    conds = [random_cond(rng, v, keys) for v in ["a", *names] if rng.random() < 0.5]
    conds += [f"{r}.w {rng.choice(OPS)} {rng.randrange(3)}" for r in edge_vars if rng.random() < 0.5]
    where = (" WHERE " + " AND ".join(conds)) if conds else ""
    return (f"SELECT graph FROM MATCH {pattern}{where}",
            f"SELECT nodes(p) AS n, relationships(p) AS r FROM MATCH p = {pattern}{where}")


def graph_from_rows(path_rows):
    edges, seen_edges, slugs = [], set(), []
    for row in path_rows:
        for slug in row["n"]:
            if slug not in slugs:
                slugs.append(slug)
        for rel in row["r"]:
            if (rel["from"], rel["to"], rel["type"]) not in seen_edges:
                seen_edges.add((rel["from"], rel["to"], rel["type"]))
                edges.append(rel)
    return edges, slugs


def check_random(db, rng, keys, queries):
    for _ in range(queries):
        stage, chain = stage_pair(rng, keys)
        assert sorted_rows(db, stage) == sorted_rows(db, chain), stage
        graph, row_form = graph_pair(rng, keys)
        (got,) = rows(db, graph)
        assert (got["edges"], [n["slug"] for n in got["nodes"]]) == graph_from_rows(rows(db, row_form)), graph


@pytest.mark.parametrize("seed", SEEDS)
@pytest.mark.parametrize("mode", MODES)
def test_random_stages_and_graphs_equal_chains_and_rows(tmp_path, seed, mode):
    rng = random.Random(seed)
    docs, edges = random_graph(rng)
    slugs = list(docs)
    keys = [s.split("/")[1] for s in slugs] + ["nowhere"]
    half = len(slugs) // 2

    def first(db):
        for slug in slugs[:half]:
            db.put(slug, json.dumps(docs[slug]))

    def later(db):
        for slug in slugs[half:]:
            db.put(slug, json.dumps(docs[slug]))
        for a, b, kind, meta in edges:
            db.link_meta(a, b, kind, json.dumps(meta))

    with open_db(tmp_path, mode, first, later) as db:
        check_random(db, random.Random(seed * 7919 + 1), keys, 30)
