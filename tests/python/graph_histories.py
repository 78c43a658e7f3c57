"""Random write histories for the graph differential test.

A history runs over a small graph: three collections and a few slugs outside every collection's
name prefix, documents whose `_key` differs from their slug's, typed edges (parallel ones, keyed
ones, edges to slugs never put), written through the node and edge methods and through SQL
(INSERT, UPDATE, DELETE of nodes and edges, MATCH ... INSERT), with CREATE INDEX on a number
field, compactions and reopens in each open mode (writes go through a paged handle too). `Runner`
plays it on a directory database and on an in-memory twin, and keeps a model of its own: the
documents and the edges in insertion order. At every check each graph query's answer from the
subject and from the twin is compared with a brute-force evaluation over the model, exactly where
the query defines an order and as a multiset where it does not; documents are compared too.

Comparisons are grouped by area, which a mismatch names.
"""

import json
import random
import re
from collections import deque
from dataclasses import dataclass, field

from twin_histories import TwinRunner

COLLECTIONS = ["c1", "c2", "c3"]
EDGE_TYPES = ["t1", "t2", "t3"]
MODES = ["path", "read-only", "paged"]
NUMBERS = [0, 1, 2, 2.0, 3, 3.5, -1, 4, 5, 7, -0.0, 1e20, 2**53 + 1]
STRINGS = ["x", "y", "xy", ""]
TAGS = ["a", "b"]
TIMESTAMPS = re.compile(r'"_(created|updated)_unix":-?\d+')


def slug_pool(rng, single):
    """20 to 60 slugs: most under their collection's prefix, some under none ("m/…"); or, for a
    single-collection history, all under "c1/" (whole-database counts may then answer)."""
    size = rng.randint(20, 60)
    slugs = []
    for i in range(size):
        prefix = "c1" if single else "m" if i % 7 == 6 else COLLECTIONS[i % 3]
        slugs.append(f"{prefix}/{i}")
    return slugs


def random_document(rng, slug, single=False):
    prefix = slug.split("/", 1)[0]
    doc = {}
    roll = rng.random()
    if single:
        doc["_collection"] = "c1" if roll < 0.97 else rng.choice(COLLECTIONS)
    elif roll < 0.8:
        doc["_collection"] = prefix if prefix in COLLECTIONS else rng.choice(COLLECTIONS)
    elif roll < 0.93:
        doc["_collection"] = rng.choice(COLLECTIONS)
    if rng.random() < (0.03 if single else 0.15):
        doc["_key"] = "k" + slug.split("/", 1)[1]  # a key other than the slug's
    roll = rng.random()
    if roll < 0.8:
        doc["n"] = rng.choice(NUMBERS)
    elif roll < 0.9:
        doc["n"] = rng.choice(["3", None, True])
    if rng.random() < 0.8:
        doc["s"] = rng.choice(STRINGS)
    if rng.random() < 0.4:
        doc["geometry"] = {"type": "Point", "coordinates": [round(rng.uniform(-3, 3), 3), round(rng.uniform(-3, 3), 3)]}
    return doc


def random_meta(rng):
    meta = {}
    if rng.random() < 0.7:
        meta["w"] = rng.choice([1, 2, 2.5, 3])
    if rng.random() < 0.6:
        meta["tag"] = rng.choice(TAGS)
    if rng.random() < 0.3:
        meta["ok"] = rng.random() < 0.5
    if rng.random() < 0.25:
        meta["_key"] = rng.choice(["e1", "e2"])
    return meta


def random_conditions(rng):
    """Edge attribute conditions: empty (every edge of the triple) or one or two equalities."""
    roll = rng.random()
    if roll < 0.25:
        return {}
    conds = {}
    if roll < 0.7:
        conds["w"] = rng.choice([1, 2, 2.0, 3])
    if roll > 0.5:
        conds["tag"] = rng.choice(TAGS)
    return conds


def random_sets(rng):
    sets = {}
    if rng.random() < 0.7:
        sets["w"] = rng.choice([1, 4, 5.5])
    if not sets or rng.random() < 0.4:
        sets["tag"] = rng.choice(TAGS + ["c"])
    if rng.random() < 0.1:
        sets["_key"] = rng.choice(["e1", "e2"])
    return sets


def sql_value(value):
    if isinstance(value, str):
        return "'" + value.replace("'", "''") + "'"
    if value is None:
        return "null"
    if isinstance(value, bool):
        return "true" if value else "false"
    return repr(value)


def sql_props(props):
    return "{" + ", ".join(f"{k}: {sql_value(v)}" for k, v in props.items()) + "}"


NUMBER_CONDITIONS = [(">", 2), ("<", 3), (">=", 3), ("<=", 1), ("=", 2), ("!=", 3)]


def generate_history(seed, length):
    """Operations as tuples named by their first member (see the `op_` methods of `Runner`)."""
    rng = random.Random(seed)
    single = rng.random() < 0.3
    slugs = slug_pool(rng, single)
    ghosts = [f"c{1 + i % 3}/ghost{i}" for i in range(3)]  # linked to, never put
    ends = slugs + ghosts
    hub = rng.choice(slugs)
    # Some histories hold one edge type only (counts may then come from list sizes).
    types = EDGE_TYPES[:rng.choice([1, 1, 2, 3, 3])]
    ops = [("types", types)]

    def pick():
        return hub if rng.random() < 0.15 else rng.choice(slugs)

    def end():
        return hub if rng.random() < 0.15 else rng.choice(ends)

    def kind():
        return rng.choice(types)

    # A graph to start from: most slugs put, about one edge per slug.
    for slug in slugs:
        if rng.random() < 0.75:
            ops.append(("put", slug, random_document(rng, slug, single)))
    for _ in range(len(slugs)):
        ops.append(("link", pick(), end(), kind()))
    ops.append(("check",))
    for _ in range(length):
        roll = rng.random()
        if roll < 0.22:
            slug = pick()
            ops.append(("put", slug, random_document(rng, slug, single)))
        elif roll < 0.27:
            ops.append(("remove", pick()))
        elif roll < 0.39:
            ops.append(("link", pick(), end(), kind()))
        elif roll < 0.42:
            ops.append(("link_many", [(pick(), end(), kind()) for _ in range(rng.randint(0, 4))]))
        elif roll < 0.5:
            ops.append(("link_meta", pick(), end(), kind(), random_meta(rng)))
        elif roll < 0.52:
            ops.append(("unlink", pick(), end(), kind()))
        elif roll < 0.55:
            ops.append(("unlink_where", pick(), end(), kind(), random_conditions(rng)))
        elif roll < 0.58:
            ops.append(("update_edge", pick(), end(), kind(), random_conditions(rng),
                        random_sets(rng)))
        elif roll < 0.63:
            collection = rng.choice(COLLECTIONS)
            key = str(rng.randrange(len(slugs) + 4))
            fields = {"n": rng.choice([1, 2, 3.5, 6])}
            if rng.random() < 0.6:
                fields["s"] = rng.choice(STRINGS)
            ops.append(("sql_insert", collection, key, fields))
        elif roll < 0.71:
            collection = rng.choice(COLLECTIONS)
            sets = [("n", rng.choice([0, 2, 3, 6.5, 6.5, "3", None, True]))]
            if rng.random() < 0.4:
                sets.append(("s", rng.choice(STRINGS + ["z"])))
            if rng.random() < 0.3:
                sets.append(("n", rng.choice([1, 8])))  # a member named twice
            if rng.random() < 0.08:
                sets.append(("_key", rng.choice(["k1", "k2"])))
            where = None
            if rng.random() < 0.4:
                where = ("_key", "=", rng.choice(["", "", "k"]) + rng.choice(slugs).split("/", 1)[1])
            elif rng.random() < 0.8:
                where = ("n",) + rng.choice(NUMBER_CONDITIONS)
            ops.append(("sql_update", collection, sets, where))
        elif roll < 0.73:
            collection = rng.choice(COLLECTIONS)
            if rng.random() < 0.5:
                where = ("_key", "=", rng.choice(["", "", "k"]) + rng.choice(slugs).split("/", 1)[1])
            else:
                where = ("n", rng.choice([">", "<"]), rng.choice([5, -0.5]))
            ops.append(("sql_delete", collection, where))
        elif roll < 0.77:
            props = random_meta(rng) if rng.random() < 0.5 else {}
            props.pop("_key", None)
            ops.append(("sql_insert_edge", pick(), end(), kind(), props) + ((end(),) if rng.random() < 0.3 else ()))
        elif roll < 0.79:
            props = random_conditions(rng) if rng.random() < 0.5 else None
            ops.append(("sql_delete_edge", pick(), end(), kind(), props))
        elif roll < 0.81:
            sets = {k: v for k, v in random_sets(rng).items() if k != "_key"} or {"w": 1}  # SQL refuses the key
            ops.append(("sql_update_edge", pick(), end(), kind(), sets,
                        random_conditions(rng)))
        elif roll < 0.84:
            where = ("n",) + rng.choice(NUMBER_CONDITIONS) if rng.random() < 0.8 else None
            ops.append(("match_insert", rng.choice(COLLECTIONS), where, end(), kind()))
        elif roll < 0.86:
            ops.append(("create_index", rng.choice(COLLECTIONS), "n"))
        elif roll < 0.9:
            ops.append(("compact",))
        else:
            ops.append(("reopen", rng.choice(MODES)))
            ops.append(("check",))
    ops.append(("check",))
    return ops


# ---- The model and its brute-force answers ---------------------------------------------------


def is_number(value):
    return isinstance(value, (int, float)) and not isinstance(value, bool)


def structural_equal(a, b):
    """JSON equality: 1 and 1.0 differ, as do booleans and numbers."""
    return typed(a) == typed(b)


def typed(value):
    if isinstance(value, bool) or value is None or isinstance(value, str):
        return (type(value).__name__, value)
    if isinstance(value, int):
        return ("int", value)
    if isinstance(value, float):
        return ("float", value)
    if isinstance(value, dict):
        return ("object", tuple(sorted((k, typed(v)) for k, v in value.items())))
    return ("array", tuple(typed(v) for v in value))


MISSING = object()


def pipeline_test(value, op, target):
    """The per-node tests of SELECT, UPDATE, DELETE and MATCH ... INSERT filters."""
    if op in ("=", "!="):
        equal = value is not MISSING and (
            (float(value) == float(target)) if is_number(value) and is_number(target) else structural_equal(value, target))
        return equal if op == "=" else not equal
    if value is MISSING or not is_number(value):
        return False
    value = float(value)  # numbers compare as f64
    return {">": value > target, "<": value < target, ">=": value >= target, "<=": value <= target}[op]


def scalar_test(value, op, target):
    """The value test of MATCH WHERE conditions: a missing member fails whatever the operator."""
    if value is MISSING:
        return False
    if value is None or target is None:
        if value is None and target is None:
            return op == "="
        return op == "!="
    if isinstance(value, bool) and isinstance(target, bool):
        return {"=": value == target, "!=": value != target}.get(op, False)
    kinds = (is_number(value) and is_number(target)) or (isinstance(value, str) and isinstance(target, str))
    if not kinds:
        return False
    if isinstance(value, str):
        value, target = value.encode(), target.encode()
    else:
        value, target = float(value), float(target)  # numbers compare as f64
    return {"=": value == target, "!=": value != target, ">": value > target, "<": value < target,
            ">=": value >= target, "<=": value <= target}[op]


@dataclass
class Edge:
    source: str
    target: str
    type: str
    meta: dict = None  # None: linked without metadata (conditions never match it)
    alive: bool = True


@dataclass
class Model:
    docs: dict = field(default_factory=dict)  # slug -> stored document (without the timestamps)
    members: dict = field(default_factory=dict)  # collection -> slugs in member order
    edges: list = field(default_factory=list)  # every Edge ever linked, in insertion order
    edge_keys: dict = field(default_factory=dict)  # (source, type, _key text) -> Edge

    def collection(self, slug):
        value = self.docs[slug].get("_collection")
        return value if isinstance(value, str) and value else None

    def put(self, slug, doc):
        stored = dict(doc)
        stored.setdefault("_id", slug)
        stored.setdefault("_key", slug.split("/", 1)[1] if "/" in slug else slug)
        if slug in self.docs and self.collection(slug):
            self.members[self.collection(slug)].remove(slug)
        self.docs[slug] = stored
        if self.collection(slug):
            self.members.setdefault(self.collection(slug), []).append(slug)

    def remove(self, slug):
        if slug not in self.docs:
            return
        if self.collection(slug):
            self.members[self.collection(slug)].remove(slug)
        del self.docs[slug]
        gone = [e for e in self.edges if e.alive and slug in (e.source, e.target)]
        for e in gone:
            e.alive = False
        self.forget_keys(gone)

    def live(self):
        return [e for e in self.edges if e.alive]

    def link(self, source, target, type_, meta=None):
        key = meta.get("_key") if meta else None
        if isinstance(key, str) and (source, type_, key) in self.edge_keys:
            self.edge_keys[(source, type_, key)].meta = dict(meta)  # the keyed edge keeps its target
            return
        edge = Edge(source, target, type_, dict(meta) if meta is not None else None)
        self.edges.append(edge)
        if isinstance(key, str):
            self.edge_keys[(source, type_, key)] = edge

    def forget_keys(self, edges):
        """Removed edges take their `_key`s with them; the keys of other edges stay. (The keys of
        every edge of the source and type are not dropped, nor do the keys of a removed node's
        edges stay: a later keyed link adds an edge.)"""
        for k, e in list(self.edge_keys.items()):
            if any(e is x for x in edges):
                del self.edge_keys[k]

    def unlink(self, source, target, type_):
        gone = self.candidates(source, target, type_)
        for e in gone:
            e.alive = False
        self.forget_keys(gone)

    def candidates(self, source, target, type_):
        return [e for e in self.edges if e.alive and (e.source, e.target, e.type) == (source, target, type_)]

    def matching(self, source, target, type_, conds):
        found = []
        for e in self.candidates(source, target, type_):
            if e.meta is None:
                continue
            if all(k in e.meta and (float(e.meta[k]) == float(v) if is_number(e.meta[k]) and is_number(v)
                                    else structural_equal(e.meta[k], v)) for k, v in conds.items()):
                found.append(e)
        return found

    def unlink_where(self, source, target, type_, conds):
        if not conds:
            gone = self.candidates(source, target, type_)
            if gone:
                self.unlink(source, target, type_)
            return len(gone)
        gone = self.matching(source, target, type_, conds)
        for e in gone:
            e.alive = False
        self.forget_keys(gone)
        return len(gone)

    def update_edge(self, source, target, type_, conds, sets):
        hit = self.matching(source, target, type_, conds) if conds else [
            e for e in self.candidates(source, target, type_) if e.meta is not None]
        for e in hit:
            e.meta.update(sets)
            if "_key" in sets:  # an assigned key names the edge from then on, unless another holds it
                self.forget_keys([e])
                identity = (source, type_, sets["_key"])
                if isinstance(sets["_key"], str) and identity not in self.edge_keys:
                    self.edge_keys[identity] = e
        return len(hit)

    # ---- Reading ----

    def out(self, slug, type_):
        return [e for e in self.edges if e.alive and e.source == slug and (type_ is None or e.type == type_)]

    def into(self, slug, type_):
        return [e for e in self.edges if e.alive and e.target == slug and (type_ is None or e.type == type_)]

    def neighbours(self, slug, hop):
        found = []
        if hop.direction in ("out", "both"):
            found += [e.target for e in self.out(slug, hop.type)]
        if hop.direction in ("in", "both"):
            found += [e.source for e in self.into(slug, hop.type)]
        return [n for n in found if n in self.docs]

    def expand(self, starts, hops):
        """Every walk of the chain, as lists of slugs (start first)."""
        rows = [[s] for s in starts if s in self.docs]
        for hop in hops:
            grown = []
            for row in rows:
                if hop.hi == 1:
                    grown += [row + [n] for n in self.neighbours(row[-1], hop)]
                    continue
                frontier = [(row[-1], row[-1])]
                for depth in range(1, hop.hi + 1):
                    step = [(n, node) for node, came in frontier for n in self.neighbours(node, hop)
                            if not (hop.direction == "both" and n == came)]
                    if depth >= hop.lo:
                        grown += [row + [n] for n, _ in step]
                    if not step:
                        break
                    frontier = step
            rows = grown
        return rows

    def shortest(self, start, end, type_, hi):
        """The hop count of the shortest outgoing walk, or None."""
        if start not in self.docs or end not in self.docs:
            return None
        dist = {start: 0}
        queue = deque([start])
        while queue:
            u = queue.popleft()
            if u == end:
                return dist[u]
            if hi is not None and dist[u] >= hi:
                continue
            for e in self.out(u, type_):
                if e.target in self.docs and e.target not in dist:
                    dist[e.target] = dist[u] + 1
                    queue.append(e.target)
        return None


@dataclass
class Hop:
    type: str = None
    lo: int = 1
    hi: int = 1
    direction: str = "out"

    def text(self):
        kind = f":{self.type}" if self.type else ""
        hops = "" if self.hi == 1 else f"*{self.lo}..{self.hi}"
        inner = f"-[{kind}{hops}]-"
        return {"out": inner + ">", "in": "<" + inner, "both": inner}[self.direction]


# ---- Playing a history -----------------------------------------------------------------------


def strip_times(payload):
    if isinstance(payload, dict):
        payload = {k: v for k, v in payload.items() if k not in ("_created_unix", "_updated_unix")}
    return payload


def normal_meta(meta):
    """Edge attributes come back from number columns: 2.0 reads 2; compare numbers as floats."""
    if meta is None:
        return None
    return tuple(sorted((k, float(v) if is_number(v) else v) for k, v in meta.items())) or None


@dataclass
class Runner(TwinRunner):
    model: Model = field(default_factory=Model)
    slugs: set = field(default_factory=set)
    # Slugs whose stored texts both sides wrote from the same put since the subject last compacted
    # or reopened (an UPDATE splices into either text, so it keeps them alike or apart).
    written: set = field(default_factory=set)
    types: list = field(default_factory=lambda: list(EDGE_TYPES))
    indexed: set = field(default_factory=set)  # (collection, field) of each ordered index made
    RNG_SALT = 3

    def play(self, ops):
        for self.step, op in enumerate(ops):
            for value in op[1:]:
                if isinstance(value, str) and "/" in value:
                    self.slugs.add(value)
            getattr(self, "op_" + op[0])(*op[1:])

    def both(self, area, write, expected=None):
        """A write on the subject and the twin; both must return what the model says."""
        outcomes = []
        for db in (self.writable(), self.twin):
            try:
                outcomes.append(write(db))
            except (OSError, ValueError) as e:
                outcomes.append(f"error: {e}")
        if outcomes[0] != outcomes[1] or (expected is not None and outcomes[1] != expected):
            self.mismatch(area, getattr(write, "text", repr(write)), expected, outcomes)

    def sql(self, area, text, expected):
        def write(db):
            return db.execute(text)
        write.text = text
        self.both(area, write, expected)

    # ---- Writes ----

    def op_put(self, slug, doc):
        text = json.dumps(doc)
        self.both("put", lambda db: db.put(slug, text))
        self.model.put(slug, doc)
        self.written.add(slug)

    def op_remove(self, slug):
        self.both("remove", lambda db: db.remove(slug))
        self.model.remove(slug)

    def op_link(self, a, b, t):
        self.both("link", lambda db: db.link(a, b, t))
        self.model.link(a, b, t)

    def op_link_many(self, edges):
        for a, b, _ in edges:
            self.slugs.update((a, b))
        self.both("link_many", lambda db: db.link_many(edges))
        for edge in edges:
            self.model.link(*edge)

    def op_link_meta(self, a, b, t, meta):
        text = json.dumps(meta)
        self.both("link_meta", lambda db: db.link_meta(a, b, t, text))
        self.model.link(a, b, t, meta)

    def op_unlink(self, a, b, t):
        self.both("unlink", lambda db: db.unlink(a, b, t))
        self.model.unlink(a, b, t)

    def op_unlink_where(self, a, b, t, conds):
        text = json.dumps(conds)
        expected = self.model.unlink_where(a, b, t, conds)
        self.both("unlink_where", lambda db: db.unlink_where(a, b, t, text), expected)

    def op_update_edge(self, a, b, t, conds, sets):
        props, values = json.dumps(conds), json.dumps(sets)
        expected = self.model.update_edge(a, b, t, conds, sets)
        self.both("update_edge", lambda db: db.update_edge(a, b, t, props, values), expected)

    def op_sql_insert(self, collection, key, fields):
        names = ["_key"] + list(fields)
        values = [key] + [float(v) if is_number(v) else v for v in fields.values()]
        text = (f"INSERT INTO {collection} ({', '.join(names)}) "
                f"VALUES ({', '.join(sql_value(v) for v in values)})")
        self.sql("insert", text, 1)
        slug = f"{collection}/{key}"
        self.slugs.add(slug)
        self.model.put(slug, {"_collection": collection, **dict(zip(names, values))})
        self.written.add(slug)

    def targets(self, collection, where):
        """The slugs a write statement's pipeline selects: a `_key` equality names the members whose
        `_key` it is, like any other condition."""
        found = list(self.model.members.get(collection, []))
        if where is not None:
            fld, op, value = where
            found = [s for s in found if pipeline_test(self.model.docs[s].get(fld, MISSING), op, value)]
            if (collection, fld) in self.indexed:
                # An index may serve the pipeline in key order, which the model does not know: the
                # model's slugs are taken in the order the twin lists them.
                listed = [h.slug for h in self.twin.query(f"SELECT _key FROM {collection}" + self.where_text(where))]
                found.sort(key=lambda s: listed.index(s) if s in listed else len(listed))
        return found

    @staticmethod
    def where_text(where):
        return "" if where is None else f" WHERE {where[0]} {where[1]} {sql_value(where[2])}"

    def op_sql_update(self, collection, sets, where):
        chosen = self.targets(collection, where)
        text = (f"UPDATE {collection} SET {', '.join(f'{k} = {sql_value(v)}' for k, v in sets)}"
                + self.where_text(where))
        if any(k == "_key" for k, _ in sets):  # refused: the key names the node
            self.sql("update", text, "error: invalid value: UPDATE cannot set _key: it names the node "
                                     "(delete and insert instead)")
            return
        self.sql("update", text, len(chosen))
        for slug in chosen:
            doc = dict(self.model.docs[slug])
            for k, v in sets:
                doc[k] = float(v) if is_number(v) else v
            self.model.put(slug, doc)  # a rewritten node joins its collection's members again at the end
        self.check_documents(chosen)

    def op_sql_delete(self, collection, where):
        chosen = self.targets(collection, where)
        self.sql("delete", f"DELETE FROM {collection}" + self.where_text(where), len(chosen))
        for slug in chosen:
            self.model.remove(slug)

    def op_sql_insert_edge(self, a, b, t, props, more=None):
        meta = {k: float(v) if is_number(v) else v for k, v in props.items()}
        text = f"INSERT ('{a}')-[:{t}{' ' + sql_props(props) if props else ''}]->('{b}')"
        if more:
            self.slugs.add(more)
            text += f", ('{b}')-[:{t}]->('{more}')"
        self.sql("insert edge", text, 2 if more else 1)
        self.model.link(a, b, t, meta or None)
        if more:
            self.model.link(b, more, t)

    def op_sql_delete_edge(self, a, b, t, props):
        if props is None:
            expected = len(self.model.candidates(a, b, t))
            self.model.unlink(a, b, t)
            text = f"DELETE ('{a}')-[:{t}]->('{b}')"
        else:
            expected = self.model.unlink_where(a, b, t, props)
            text = f"DELETE ('{a}')-[:{t} {sql_props(props)}]->('{b}')"
        self.sql("delete edge", text, expected)

    def op_sql_update_edge(self, a, b, t, sets, conds):
        expected = self.model.update_edge(a, b, t, conds, {k: float(v) if is_number(v) else v for k, v in sets.items()})
        where = " WHERE " + " AND ".join(f"{k} = {sql_value(v)}" for k, v in conds.items()) if conds else ""
        text = f"UPDATE ('{a}')-[:{t}]->('{b}') SET {', '.join(f'{k} = {sql_value(v)}' for k, v in sets.items())}{where}"
        self.sql("update edge", text, expected)

    def op_match_insert(self, collection, where, target, t):
        chosen = self.targets(collection, where)
        where_sql = "" if where is None else f" WHERE s.{where[0]} {where[1]} {sql_value(where[2])}"
        self.sql("match insert", f"MATCH (s:{collection}){where_sql} INSERT (s)-[:{t}]->('{target}')", len(chosen))
        for slug in chosen:
            self.model.link(slug, target, t)

    def op_types(self, types):
        self.types = types

    def op_create_index(self, collection, fld):
        if (collection, fld) in self.indexed:
            return
        self.sql("create index", f"CREATE INDEX ON {collection} USING btree ({fld})", None)
        self.indexed.add((collection, fld))

    def op_compact(self):
        super().op_compact()
        self.written.clear()

    def reopen(self, mode):
        super().reopen(mode)
        self.written.clear()

    # ---- Checks ----

    def op_check(self):
        self.check_documents()
        self.check_edges()
        self.check_match()
        self.check_shortest()
        self.check_selects()

    def sides(self):
        return (("twin", self.twin), ("subject", self.subject))

    def check_documents(self, slugs=None):
        for slug in sorted(self.slugs if slugs is None else slugs):
            want = self.model.docs.get(slug)
            texts = []
            for side, db in self.sides():
                text = db.get(slug)
                texts.append(text)
                got = strip_times(json.loads(text)) if text is not None else None
                if typed(got) != typed(want):
                    self.mismatch("documents", f"{side} get {slug}", want, got)
            # Stored texts written the same way since the last compaction must be the same text.
            if slug in self.written and None not in texts and TIMESTAMPS.sub("", texts[0]) != TIMESTAMPS.sub("", texts[1]):
                self.mismatch("stored text", f"get {slug}", texts[0], texts[1])

    def check_edges(self):
        docs = self.model.docs
        for slug in sorted(self.slugs):
            listings = {
                "edges_from": [(slug, e.target if e.target in docs else None, e.type, normal_meta(e.meta))
                               for e in self.model.out(slug, None)],
                "edges_to": [(e.source if e.source in docs else None, slug, e.type, normal_meta(e.meta))
                             for e in self.model.into(slug, None)],
            }
            for name, rows in listings.items():
                want = [repr(r) for r in rows]
                for side, db in self.sides():
                    got = [repr((e.from_slug, e.to_slug, e.edge_type,
                                 normal_meta(json.loads(e.meta_json)) if e.meta_json else None))
                           for e in getattr(db, name)(slug)]
                    # The in-memory twin lists a node's edges in link order; files keep their own.
                    if (got != want) if side == "twin" else (sorted(got) != sorted(want)):
                        self.mismatch("edges", f"{side} {name}({slug!r})", want, got)

    # ---- MATCH ----

    def query(self, db, sql):
        return [json.loads(h.payload) for h in db.query(sql)]

    def compare_rows(self, sql, want, ordered_by=None, limit=None):
        """`want`: the full answer before any LIMIT. Without `ordered_by` (then without LIMIT) rows
        compare as multisets; with it (an output column), the sort keys in order, and the rows of
        each run of one key as a multiset (a run that LIMIT cuts only by its length)."""
        for side, db in self.sides():
            try:
                got = self.query(db, sql)
            except (OSError, ValueError) as e:
                self.mismatch("match", f"{side} {sql}", "rows", f"error: {e}")
                continue
            if ordered_by is None:
                w, g = sorted(repr(typed(r)) for r in want), sorted(repr(typed(r)) for r in got)
            else:
                w, g = runs(want, ordered_by, limit), runs(got, ordered_by, limit, len(want))
            ok = w == g
            if not ok:
                self.mismatch("match", f"{side} {sql}", w, g)

    def starts(self, start):
        if start is None:
            return list(self.model.docs)
        if start.startswith("'"):
            return [start.strip("'")]
        return list(self.model.members.get(start, []))

    def walks(self, start, hops):
        return self.model.expand(self.starts(start), hops)

    def check_match(self):
        m = self.model
        rng = self.rng
        col = rng.choice(COLLECTIONS + ["c1"])
        t = rng.choice(self.types) if rng.random() < 0.85 else rng.choice(EDGE_TYPES)
        u = rng.choice(self.types)
        docs = m.docs

        def val(slug, fld):
            return docs[slug].get(fld, MISSING)

        def out(value):
            return None if value is MISSING else value

        shapes = [
            [Hop(t)], [Hop()], [Hop(t, direction="in")], [Hop(t, direction="both")], [Hop(direction="both")],
            [Hop(t), Hop(u)], [Hop(t), Hop(u, direction="in")], [Hop(t, 1, 3)], [Hop(None, 1, 2)],
            [Hop(t, 2, 2)], [Hop(t, 1, 2, "both")], [Hop(t, 1, 3, "in")], [Hop(t), Hop(u, 1, 2)],
        ]
        for hops in shapes:
            label = rng.choice([None, None] + COLLECTIONS)  # a target's label does not filter
            for start in (col, None):
                walks = self.walks(start, hops)
                pattern = f"({'a:' + start if start else ''})" + "".join(
                    f"{h.text()}({v})" for h, v in zip(hops, "bcd"))
                if label:
                    pattern = pattern[:-1] + f":{label})"
                last = "bcd"[len(hops) - 1]
                self.compare_rows(f"SELECT COUNT(*) AS n FROM MATCH {pattern}", [{"n": len(walks)}])
                self.compare_rows(f"SELECT {last}._key AS k, {last}.n AS v FROM MATCH {pattern}",
                                  [{"k": docs[w[-1]]["_key"], "v": out(val(w[-1], "n"))} for w in walks])
                self.compare_rows(f"SELECT COUNT(DISTINCT {last}._key) AS n FROM MATCH {pattern}",
                                  [{"n": len({json.dumps(docs[w[-1]]['_key']) for w in walks})}])
                for op, value in [(">", 2), ("<=", 2), ("=", "x"), ("!=", 3), (">=", 3)]:
                    kept = [w for w in walks if scalar_test(val(w[-1], "n" if op != "=" else "s"), op, value)]
                    fld = "n" if op != "=" else "s"
                    cond = f"{last}.{fld} {op} {sql_value(value)}"
                    self.compare_rows(f"SELECT COUNT(*) AS n FROM MATCH {pattern} WHERE {cond}", [{"n": len(kept)}])
                    self.compare_rows(f"SELECT {last}._key AS k FROM MATCH {pattern} WHERE {cond}",
                                      [{"k": docs[w[-1]]["_key"]} for w in kept])
                self.compare_rows(f"SELECT DISTINCT {last}.s AS s FROM MATCH {pattern}",
                                  distinct_rows({"s": out(val(w[-1], "s"))} for w in walks))
                self.compare_rows(f"SELECT {last}.s AS s, COUNT(*) AS n FROM MATCH {pattern} GROUP BY {last}.s",
                                  grouped(walks, lambda w: out(val(w[-1], "s")), "s"))
                if len(hops) == 2:
                    kept = [w for w in walks if scalar_test(val(w[1], "n"), ">=", 1) and scalar_test(val(w[2], "s"), "!=", "x")]
                    self.compare_rows(f"SELECT b._key AS b, c._key AS c FROM MATCH {pattern} WHERE b.n >= 1 AND c.s != 'x'",
                                      [{"b": docs[w[1]]["_key"], "c": docs[w[2]]["_key"]} for w in kept])
                if start:
                    kept = [w for w in walks if scalar_test(val(w[0], "n"), "<", 3)]
                    self.compare_rows(f"SELECT a._key AS a, {last}._key AS k FROM MATCH {pattern} WHERE a.n < 3",
                                      [{"a": docs[w[0]]["_key"], "k": docs[w[-1]]["_key"]} for w in kept])
                    self.compare_rows(f"SELECT a._key AS k, COUNT(*) AS n FROM MATCH {pattern} GROUP BY a._key",
                                      grouped(walks, lambda w: docs[w[0]]["_key"]))
                    self.compare_rows(f"SELECT {last}._key AS k, COUNT(*) AS n FROM MATCH {pattern} "
                                      f"GROUP BY {last}._key", grouped(walks, lambda w: docs[w[-1]]["_key"]))
                    self.compare_rows(f"SELECT COUNT(DISTINCT a._key) AS n FROM MATCH {pattern}",
                                      [{"n": len({json.dumps(docs[w[0]]['_key']) for w in walks})}])
                    descending = rng.random() < 0.5
                    limit = rng.choice([None, 1, 4])
                    sorted_rows = sorted(({"k": docs[w[-1]]["_key"], "v": out(val(w[-1], "n"))} for w in walks),
                                         key=lambda r: column_key(r.get("v", MISSING)), reverse=descending)
                    self.compare_rows(f"SELECT {last}._key AS k, {last}.n AS v FROM MATCH {pattern} "
                                      f"ORDER BY {last}.n {'DESC' if descending else 'ASC'}"
                                      + ("" if limit is None else f" LIMIT {limit}"),
                                      sorted_rows, ordered_by="v", limit=limit)
        self.check_keyed_match(col, t)
        self.check_edge_aggregates(col, t)

    def check_edge_aggregates(self, col, t):
        """Aggregates over the edges of one hop (a missing or non-number attribute counts 0)."""
        for hop in (Hop(t), Hop(t, direction="in"), Hop(None, direction="both")):
            values = []
            for start in self.starts(col):
                if start not in self.model.docs:
                    continue
                if hop.direction in ("out", "both"):
                    values += [e.meta.get("w", 0) if e.meta else 0 for e in self.model.out(start, hop.type)
                               if e.target in self.model.docs]
                if hop.direction in ("in", "both"):
                    values += [e.meta.get("w", 0) if e.meta else 0 for e in self.model.into(start, hop.type)
                               if e.source in self.model.docs]
            values = [float(v) if is_number(v) else 0.0 for v in values]
            # The binding route's sum starts from -0.0, which an empty hop keeps.
            want = {"n": len(values), "s": sum(values, -0.0), "lo": min(values) if values else None,
                    "hi": max(values) if values else None}
            pattern = hop.text().replace("[", "[r")
            self.compare_rows(f"SELECT COUNT(*) AS n, SUM(r.w) AS s, MIN(r.w) AS lo, MAX(r.w) AS hi "
                              f"FROM MATCH (a:{col}){pattern}(b)", [want])

    def keyed(self, label, key):
        """The members of `label` whose `_key` is `key`: what a `_key` equality on a labelled node
        names (a document's own `_key`, not its slug's, counts)."""
        return [s for s in self.model.members.get(label, []) if self.model.docs[s].get("_key") == key]

    def check_keyed_match(self, col, t):
        """`_key` equalities: on a labelled start the members holding the key (in WHERE and in the
        node's property map), on an unlabelled start the node of the slug; on a hop's node the nodes
        holding the key, whatever the label (a hop's label restricts nothing)."""
        m = self.model
        docs = m.docs
        for slug in self.rng.sample(sorted(self.slugs), min(4, len(self.slugs))):
            prefix, key = slug.split("/", 1)
            key = self.rng.choice([key, "k" + key])  # the slug's key, or a document's own one
            walks = m.expand(self.keyed(col, key), [Hop(t)])
            want = [{"k": docs[w[-1]]["_key"]} for w in walks]
            self.compare_rows(f"SELECT b._key AS k FROM MATCH (a:{col})-[:{t}]->(b) WHERE a._key = '{key}'", want)
            self.compare_rows(f"SELECT b._key AS k FROM MATCH (a:{col} {{_key: '{key}'}})-[:{t}]->(b)", want)
            self.compare_rows(f"SELECT COUNT(*) AS n FROM MATCH (a:{col})-[:{t}]->(b) WHERE a._key = '{key}'",
                              [{"n": len(walks)}])
            walks = m.expand([slug], [Hop(None, 1, 2)])
            self.compare_rows(f"SELECT COUNT(*) AS n FROM MATCH ('{slug}')-[*1..2]->(b)", [{"n": len(walks)}])
            for label in (prefix, None):
                value = key if label else slug
                walks = [w for w in m.expand(self.starts(col), [Hop(t)]) if docs[w[-1]].get("_key") == value]
                b = f"b:{label}" if label else "b"
                self.compare_rows(f"SELECT a._key AS k FROM MATCH (a:{col})-[:{t}]->({b}) WHERE b._key = '{value}'",
                                  [{"k": docs[w[0]]["_key"]} for w in walks])

    def check_shortest(self):
        pool = sorted(self.model.docs)  # a missing end point only warns on standard error
        for _ in range(4 if pool else 0):
            a, b = self.rng.choice(pool), self.rng.choice(pool)
            for type_, hi in ((None, None), (self.rng.choice(EDGE_TYPES), None), (None, 2)):
                kind = f":{type_}" if type_ else ""
                bound = f"*..{hi}" if hi else "*"
                self.compare_shortest(f"(s)-[p{kind}{bound}]->(e) WHERE s._key = '{a}' AND e._key = '{b}'",
                                      [a], [b], type_, hi)
            # Labelled ends: every member holding the key, the nearest pair.
            (ca, ka), (cb, kb) = (self.rng.choice(COLLECTIONS), self.docs_key(a)), \
                (self.rng.choice(COLLECTIONS), self.docs_key(b))
            self.compare_shortest(f"(s:{ca})-[p*]->(e:{cb}) WHERE s._key = '{ka}' AND e._key = '{kb}'",
                                  self.keyed(ca, ka), self.keyed(cb, kb), None, None)

    def docs_key(self, slug):
        key = self.model.docs[slug].get("_key")
        return key if isinstance(key, str) else slug.split("/", 1)[-1]

    def compare_shortest(self, pattern, starts, ends, type_, hi):
        lengths = [h for h in (self.model.shortest(x, y, type_, hi) for x in starts for y in ends) if h is not None]
        hops = min(lengths, default=None)
        sql = f"SELECT length(p) AS h, nodes(p) AS n FROM MATCH SHORTEST {pattern}"
        for side, db in self.sides():
            got = self.query(db, sql)
            if hops is None:
                ok = got == []
            else:
                ok = len(got) == 1 and got[0]["h"] == hops and self.is_walk(got[0]["n"], type_, starts, ends)
            if not ok:
                self.mismatch("shortest", f"{side} {sql}", hops, got)

    def is_walk(self, nodes, type_, starts, ends):
        if not nodes or nodes[0] not in starts or nodes[-1] not in ends:
            return False
        return all(any(e.target == y for e in self.model.out(x, type_)) for x, y in zip(nodes, nodes[1:]))

    def check_selects(self):
        docs = self.model.docs
        for col in COLLECTIONS:
            members = self.model.members.get(col, [])
            for op, value in NUMBER_CONDITIONS + [("=", "3")]:
                kept = [s for s in members if pipeline_test(docs[s].get("n", MISSING), op, value)]
                sql = f"SELECT _id FROM {col} WHERE n {op} {sql_value(value)}"
                want = sorted(docs[s]["_id"] for s in kept)
                for side, db in self.sides():
                    got = sorted(json.loads(h.payload)["_id"] for h in db.query(sql))
                    if got != want:
                        self.mismatch("select", f"{side} {sql}", want, got)
            # Radius queries have no model here: the twin answers them.
            lon, lat = round(self.rng.uniform(-3, 3), 2), round(self.rng.uniform(-3, 3), 2)
            radius = self.rng.choice([50000.0, 200000.0, 400000.0])
            sql = f"SELECT _id FROM {col} WHERE ST_DWITHIN(geometry, POINT({lon} {lat}), {radius})"
            want, got = (sorted(json.loads(h.payload)["_id"] for h in db.query(sql)) for db in (self.twin, self.subject))
            if got != want:
                self.mismatch("spatial", sql, want, got)
            sql = f"SELECT COUNT(*) AS n FROM {col} WHERE n > 1"
            want = [{"n": sum(1 for s in members if pipeline_test(docs[s].get("n", MISSING), ">", 1))}]
            for side, db in self.sides():
                if self.query(db, sql) != want:
                    self.mismatch("select", f"{side} {sql}", want, self.query(db, sql))


def distinct_rows(rows):
    seen, out = set(), []
    for r in rows:
        if repr(typed(r)) not in seen:
            seen.add(repr(typed(r)))
            out.append(r)
    return out


def grouped(walks, key, name="k"):
    counts = {}
    for w in walks:
        k = json.dumps(key(w))
        counts[k] = counts.get(k, 0) + 1
    return [{name: json.loads(k), "n": n} for k, n in counts.items()]


def column_key(value):
    """MATCH column ordering, ascending: texts (compact JSON; missing is the empty text) before
    numbers."""
    if is_number(value):
        return (1, float(value) + 0.0, b"")  # 0.0 and -0.0 tie
    text = b"" if value is MISSING else json.dumps(value, separators=(",", ":"), ensure_ascii=False).encode()
    return (0, 0.0, text)


def runs(rows, column, limit, total=None):
    """Rows as runs of one sort key, each run a sorted list; the last run only by its length when
    LIMIT cut into it."""
    total = len(rows) if total is None else total
    cut = limit is not None and total > limit
    rows = rows if limit is None else rows[:limit]
    out = []
    for r in rows:
        k = repr(column_key(r.get(column, MISSING)))
        if out and out[-1][0] == k:
            out[-1][1].append(repr(typed(r)))
        else:
            out.append((k, [repr(typed(r))]))
    out = [(k, sorted(rs)) for k, rs in out]
    if cut and out:
        out[-1] = (out[-1][0], len(out[-1][1]))
    return out


def run_history(tmp_path, seed, length):
    ops = generate_history(seed, length)
    runner = Runner(str(tmp_path / "db"), seed)
    try:
        runner.play(ops)
    finally:
        runner.close()
    return runner.mismatches
