"""MATCH counts and shortest paths over edges whose ends are not always stored nodes: links to slugs
never put, later puts of them, removals and unlinks, applied alike to an in-memory database, a
writable open and a paged open of one compacted directory (compacted again now and then, reopened,
read-only opens beside). After every step each answers as walks over the stored nodes alone do."""

import json
import random
from collections import deque

import pytest

from open_modes import follow_random_steps

KEYS = [str(i) for i in range(7)]


class Model:
    """Stored nodes and edges; a removed node takes its edges with it."""

    def __init__(self):
        self.nodes, self.edges = set(), []

    def put(self, slug, _text):
        self.nodes.add(slug)

    def remove(self, slug):
        if slug in self.nodes:
            self.nodes.discard(slug)
            self.edges = [e for e in self.edges if slug not in e[:2]]

    def link(self, a, b, t):
        self.edges.append((a, b, t))

    def unlink(self, a, b, t):
        self.edges = [e for e in self.edges if e != (a, b, t)]

    def steps(self, node, t):
        """The stored nodes one hop of type t (any with None) from node reaches, once per edge."""
        return [b for a, b, u in self.edges if a == node and (t is None or u == t) and b in self.nodes]

    def walks(self, node, types):
        """Walks from a stored node along the hop types in turn."""
        ends = [node] if node in self.nodes else []
        for t in types:
            ends = [b for a in ends for b in self.steps(a, t)]
        return ends

    def shortest(self, a, b, t):
        if a not in self.nodes or b not in self.nodes:
            return None
        seen, queue = {a: 0}, deque([a])
        while queue:
            u = queue.popleft()
            if u == b:
                return seen[u]
            for v in self.steps(u, t):
                if v not in seen:
                    seen[v] = seen[u] + 1
                    queue.append(v)
        return None


def count(db, query):
    return json.loads(db.query(query)[0].payload)["n"]


def observe(db):
    out = {}
    for k in KEYS:
        where = f"WHERE a._key = '{k}'"
        out[k] = (count(db, f"SELECT COUNT(*) AS n FROM MATCH (a:p)-[:t]->(b) {where}"),
                  count(db, f"SELECT COUNT(*) AS n FROM MATCH (a:p)-[:t]->(b)-[:t]->(c) {where}"),
                  count(db, f"SELECT COUNT(*) AS n FROM MATCH (a:p)-[]->(b)-[:t]->(c) {where}"),
                  count(db, f"SELECT COUNT(*) AS n FROM MATCH (a:p)-[:t*1..3]->(c) {where}"),
                  count(db, f"SELECT COUNT(DISTINCT c._key) AS n FROM MATCH (a:p)-[:t]->(b)-[:t]->(c) {where}"))
    out["all"] = (count(db, "SELECT COUNT(*) AS n FROM MATCH (a:p)-[:t]->(b)-[:t]->(c)"),
                  count(db, "SELECT COUNT(DISTINCT c._key) AS n FROM MATCH (a:p)-[:t*1..2]->(c)"),
                  sorted((json.loads(h.payload)["k"], json.loads(h.payload)["d"]) for h in db.query(
                      "SELECT a._key AS k, COUNT(*) AS d FROM MATCH (a:p)-[:t]->(b) GROUP BY a._key")))
    for a, b in zip(KEYS, KEYS[2:] + KEYS[:2]):
        ends = f"WHERE a._key = '{a}' AND b._key = '{b}'"
        direct = db.query(f"SELECT length(r) AS n FROM MATCH SHORTEST (a:p)-[r:t*]->(b:p) {ends}")
        path = db.query(f"SELECT nodes(r) AS n FROM MATCH SHORTEST (a:p)-[r:t*]->(b:p) {ends}")
        out[a + b] = ([json.loads(h.payload)["n"] for h in direct], [len(json.loads(h.payload)["n"]) - 1 for h in path])
    return out


def expected(model):
    out = {}
    for k in KEYS:
        a = f"p/{k}"
        out[k] = (len(model.walks(a, ["t"])), len(model.walks(a, ["t", "t"])), len(model.walks(a, [None, "t"])),
                  sum(len(model.walks(a, ["t"] * n)) for n in (1, 2, 3)), len(set(model.walks(a, ["t", "t"]))))
    starts = sorted(model.nodes)
    pairs = [(s[2:], len(model.walks(s, ["t"]))) for s in starts if model.walks(s, ["t"])]
    out["all"] = (sum(len(model.walks(s, ["t", "t"])) for s in starts),
                  len({c for s in starts for c in model.walks(s, ["t"]) + model.walks(s, ["t", "t"])}),
                  sorted(pairs))
    for a, b in zip(KEYS, KEYS[2:] + KEYS[:2]):
        length = model.shortest(f"p/{a}", f"p/{b}", "t")
        out[a + b] = ([], []) if length is None else ([length], [length])
    return out


def random_step(rng, types):
    kind = rng.choices(["put", "remove", "link", "unlink", "compact"], [3, 2, 6, 2, 1])[0]
    slug = lambda: f"p/{rng.choice(KEYS)}"
    if kind == "put":
        return kind, (slug(), json.dumps({"_collection": "p"}))
    if kind == "remove":
        return kind, (slug(),)
    if kind in ("link", "unlink"):
        return kind, (slug(), slug(), rng.choice(types))
    return kind, ()


@pytest.mark.parametrize("seed, types", [(0, ["t"]), (1, ["t"]), (2, ["t", "u"]), (3, ["t", "u"])])
def test_walks_reach_stored_nodes_only_in_every_open_mode(tmp_path, seed, types):
    model = Model()
    follow_random_steps(tmp_path, random.Random(seed), 45, lambda rng: random_step(rng, types), observe,
                        lambda memory: expected(model), also=(model,))
