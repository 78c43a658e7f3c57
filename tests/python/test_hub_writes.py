"""Removals, deletions and relinks beside a node of 100k edges, in every open mode: the hub's
adjacency (in order), the removed nodes' edges and the counts equal a plain-list reference."""

import itertools
import json
import random

import pytest

from open_modes import open_copy
from varnoke import DB

DEGREE = 100_000
HUB = "people/hub"


def person(i):
    return f"people/p{i}"


class Reference:
    """The hub's outgoing edges in adjacency order (an insertion-ordered dict keyed by a serial,
    so that a removal stays cheap) and the live people."""

    def __init__(self):
        self.people = set(range(DEGREE))
        self.reset([(person(i), "knows") for i in range(DEGREE)])

    def reset(self, edges):
        self.edges = {}
        self.serial = itertools.count()
        self.serials = {}  # slug -> serials of its edges
        for slug, edge_type in edges:
            self.link(slug, edge_type)

    @property
    def out(self):
        return list(self.edges.values())

    def remove(self, i):
        self.people.discard(i)
        for serial in self.serials.pop(person(i), []):
            del self.edges[serial]

    def unlink(self, i, edge_type):
        serials = self.serials.get(person(i), [])
        for serial in [s for s in serials if self.edges[s][1] == edge_type]:
            del self.edges[serial]
            serials.remove(serial)

    def link(self, slug, edge_type):
        serial = next(self.serial)
        self.edges[serial] = (slug, edge_type)
        self.serials.setdefault(slug, []).append(serial)


def build(db):
    db.put(HUB, json.dumps({"_collection": "people", "_key": "hub"}))
    db.put_many([(person(i), json.dumps({"_collection": "people", "_key": f"p{i}", "i": i})) for i in range(DEGREE)])
    db.link_many([(HUB, person(i), "knows") for i in range(DEGREE)])


def writes(rng, ref):
    """A batch of writes beside the hub: removals (API and SQL), unlinks, relinks and parallel
    edges of another type, applied to the reference as they are chosen."""
    chosen = rng.sample(sorted(ref.people), 60)
    steps = []
    for n, i in enumerate(chosen):
        kind = n % 5
        if kind == 0:
            steps.append(lambda db, i=i: db.remove(person(i)))
            ref.remove(i)
        elif kind == 1:
            steps.append(lambda db, i=i: db.execute("DELETE FROM people WHERE _key = $1", [f"p{i}"]))
            ref.remove(i)
        elif kind == 2:  # unlink + link: the edge moves to the end
            steps.append(lambda db, i=i: (db.unlink(HUB, person(i), "knows"), db.link(HUB, person(i), "knows")))
            ref.unlink(i, "knows")
            ref.link(person(i), "knows")
        elif kind == 3:  # a parallel edge of another type, then the first edge goes
            steps.append(lambda db, i=i: (db.link(HUB, person(i), "likes"), db.unlink(HUB, person(i), "knows")))
            ref.link(person(i), "likes")
            ref.unlink(i, "knows")
        else:  # a parallel edge, then the node with both
            steps.append(lambda db, i=i: (db.link(HUB, person(i), "likes"), db.remove(person(i))))
            ref.link(person(i), "likes")
            ref.remove(i)
    return steps, chosen


def check(db, ref, touched):
    assert [(e.to_slug, e.edge_type) for e in db.edges_from(HUB)] == ref.out
    rows = db.query("SELECT p._key AS k FROM MATCH (h:people)-[]->(p) WHERE h._key = 'hub'")
    assert [json.loads(r.payload)["k"] for r in rows] == [slug.partition("/")[2] for slug, _ in ref.out]
    into = {person(i): [] for i in touched}
    for slug, t in ref.out:
        if slug in into:
            into[slug].append((HUB, t))
    for i in touched:
        assert [(e.from_slug, e.edge_type) for e in db.edges_to(person(i))] == into[person(i)]
        assert db.contains(person(i)) == (i in ref.people)
    assert db.node_count() == len(ref.people) + 1
    assert db.edge_count() == len(ref.out)


def run(db, steps):
    for step in steps:
        step(db)


def compacted_order(path, tmp_path):
    """The hub's edges as a compacted directory lists them (its files keep their own order)."""
    with open_copy(path, "read-only", tmp_path, "compacted") as db:
        return [(e.to_slug, e.edge_type) for e in db.edges_from(HUB)]


@pytest.mark.parametrize("mode", ["memory", "writable", "read-only", "paged"])
def test_writes_beside_a_hub_keep_its_adjacency(mode, tmp_path):
    rng = random.Random(7)
    ref = Reference()
    first, touched = writes(rng, ref)
    if mode == "memory":
        with DB() as db:
            build(db)
            run(db, first)
            second, more = writes(rng, ref)
            run(db, second)
            check(db, ref, touched + more)
        return
    path = str(tmp_path / "db")
    with DB(path) as db:
        build(db)
        run(db, first)
        if mode != "writable":
            db.compact()
    if mode != "writable":
        order = compacted_order(path, tmp_path)
        assert sorted(order) == sorted(ref.out)
        ref.reset(order)
    second, more = writes(rng, ref)
    touched += more
    if mode == "read-only":
        with DB(path) as db:
            run(db, second)
    opened = {"writable": DB, "read-only": DB.open_read_only, "paged": DB.open_paged}[mode](path)
    with opened as db:
        if mode != "read-only":
            run(db, second)  # paged: on top of the file adjacency
        check(db, ref, touched)
