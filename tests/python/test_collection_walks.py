"""edges_between, edge_schema, edge_types_from_collection and SHOW TABLES walk the members of the
collections they name rather than every node. Random histories (nodes moving between collections,
removed and put again, edges into missing nodes, repeated edges, one or several edge types) are
played in memory and over a compacted directory opened writable, read-only and paged, with writes
after the compaction; each answer must equal the one built from the per-node listings
(`edges_from`, `get`) and a model of which node lies in which collection."""

import json
import random
from collections import Counter, defaultdict

import pytest

from varnoke import DB

COLLECTIONS = ["a", "b", "ab", "B"]
SLUGS = [f"{prefix}/{i}" for prefix in ("a", "b", "x") for i in range(10)]


def random_value(rng):
    return rng.choice([rng.randrange(-5, 5), rng.random(), rng.choice(["", "s", "long text " * 3]), None, True,
                       False, [1, 2], {"k": 1}])


def random_ops(rng, count, edge_types):
    ops = []
    for _ in range(count):
        kind = rng.choices(["put", "remove", "link", "link_meta", "unlink"], [6, 1, 6, 1, 1])[0]
        if kind == "put":
            doc = {name: random_value(rng) for name in ("v", "w", "s") if rng.random() < 0.7}
            collection = rng.choice(COLLECTIONS + [None])  # None: a node outside every collection
            if collection is not None:
                doc["_collection"] = collection
            ops.append(("put", rng.choice(SLUGS), json.dumps(doc)))
        elif kind == "remove":
            ops.append(("remove", rng.choice(SLUGS)))
        elif kind == "link_meta":
            ops.append(("link_meta", rng.choice(SLUGS), rng.choice(SLUGS), rng.choice(edge_types),
                        json.dumps({"w": rng.randrange(3)})))
        else:
            # Targets beyond the slugs are never nodes.
            target = rng.choice(SLUGS + ["x/none"])
            ops.append((kind, rng.choice(SLUGS), target, rng.choice(edge_types)))
    return ops


def apply(db, ops):
    for op, *args in ops:
        getattr(db, op)(*args)


def model(ops):
    """The collection of every live node (None for a node without one)."""
    live = {}
    for op, *args in ops:
        if op == "put":
            live[args[0]] = json.loads(args[1]).get("_collection")
        elif op == "remove":
            live.pop(args[0], None)
    return live


def hit(e):
    return (e.from_slug, e.to_slug, e.edge_type, e.meta_json)


def check_edges_between(db, live):
    for source_collection in COLLECTIONS + ["none"]:
        for target_collection in COLLECTIONS + ["none"]:
            got = [hit(e) for e in db.edges_between(source_collection, target_collection)]
            per_source = {
                s: [hit(e) for e in db.edges_from(s) if live.get(e.to_slug) == target_collection]
                for s, c in live.items() if c == source_collection
            }
            assert Counter(got) == Counter(r for rows in per_source.values() for r in rows)
            # The rows of one source come together, in the order of its outgoing list.
            sources = [row[0] for row in got]
            runs = [s for i, s in enumerate(sources) if i == 0 or sources[i - 1] != s]
            assert len(runs) == len(set(runs))
            for s in runs:
                assert [row for row in got if row[0] == s] == per_source[s]


def check_edge_summaries(db, live):
    schema, types = set(), defaultdict(set)
    for s, c in live.items():
        if c is None:
            continue
        for e in db.edges_from(s):
            types[c].add(e.edge_type)
            if live.get(e.to_slug) is not None:
                schema.add((c, e.edge_type, live[e.to_slug]))
    assert db.edge_schema() == sorted(schema)
    for c in COLLECTIONS + ["none", ""]:
        assert db.edge_types_from_collection(c) == sorted(types[c])


def show_tables(db):
    return [json.loads(h.payload) for h in db.query("SHOW TABLES")]


def check_show_tables(db, live, exact_sizes):
    counts = Counter(c for c in live.values() if c is not None)
    tables = show_tables(db)
    assert [(t["name"], t["count"]) for t in tables] == sorted(list(counts.items()) + [("declared", 0)])
    if exact_sizes:
        sizes = Counter()
        for s, c in live.items():
            if c is not None:
                sizes[c] += len(db.get(s).encode())
        assert {t["name"]: t["size_bytes"] for t in tables} == {**sizes, "declared": 0}


def check_all(db, live, exact_sizes):
    check_edges_between(db, live)
    check_edge_summaries(db, live)
    check_show_tables(db, live, exact_sizes)


# (seed, edge types, compacted): one edge type lets the summaries stop once they found every
# answer there can be; several make them walk the whole collection.
CASES = [(seed, types, compacted) for seed, types in [(0, ["k"]), (1, ["k", "likes", "K"]), (2, ["k"]),
                                                    (3, ["k", "likes"])] for compacted in (False, True)]


@pytest.mark.parametrize("seed, edge_types, compacted", CASES)
def test_collection_walks_answer_as_the_per_node_listings(tmp_path, seed, edge_types, compacted):
    rng = random.Random(seed)
    first, later = random_ops(rng, 120, edge_types), random_ops(rng, 60, edge_types)
    live = model(first + later)
    declare = "CREATE TABLE declared (n INTEGER)"

    with DB() as db:
        db.execute(declare)
        apply(db, first + later)
        check_all(db, live, exact_sizes=True)

    # Compacted, the files hold packed payloads whose sizes the listings cannot tell.
    exact = not compacted
    full, paged = str(tmp_path / "full"), str(tmp_path / "paged")
    for path in (full, paged):
        with DB(path) as db:
            db.execute(declare)
            apply(db, first)
            if compacted:
                db.compact()
    with DB(full) as db:
        apply(db, later)
        check_all(db, live, exact)
    with DB(full) as db:
        check_all(db, live, exact)
    with DB.open_read_only(full) as db:
        check_all(db, live, exact)
        read_only_tables = show_tables(db)
    with DB.open_paged(paged) as db:
        apply(db, later)
        check_all(db, live, exact)
        if compacted:
            # The same documents under the same compaction: the paged walk of the files and the
            # read-only walk of memory count the same bytes.
            assert show_tables(db) == read_only_tables
