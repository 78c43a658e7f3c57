"""ORDER BY one field with an ordered index, cut by LIMIT: a range on the sort field walked in the
sort's direction up to the page's end, the whole index walked downwards, and an equality on another
indexed field sorted through the index. Over random data of every kind in the sort field, in each
open mode with writes after the compaction, each query's rows and their order, ties included, are
those of the same query written so that no walk can take it, and follow the order of a collection
without indexes (which lists the rows of one value in its own member order)."""

import json
import random

import pytest

from index_histories import rows as answer, typed
from open_modes import open_copy
from varnoke import DB

TABLE = "c"  # indexed on v, rank and grp
TWIN = "u"  # the same documents, no index


def value(r, compound):
    """A sort value of any kind, most of them from small pools so that many rows tie."""
    pick = r.random()
    if pick < 0.3:
        return r.choice([0, 1, 2, 3, -1, 7])
    if pick < 0.55:
        return r.choice([0.5, 1.0, 2.5, -0.0, 0.25, 1e300, -3.5])
    if pick < 0.65:
        return r.choice(["a", "b", "10", ""])
    if pick < 0.72:
        return None
    if pick < 0.8:
        return r.choice([True, False])
    if compound and pick < 0.86:
        return r.choice([[1], {"x": 1}, []])
    return "missing"


def document(collection, key, r, compound):
    doc = {"_collection": collection, "_key": key, "rank": r.randrange(4), "grp": r.randrange(40)}
    v = value(r, compound)
    if v != "missing":
        doc["v"] = v
    return doc


def history(seed, compound):
    """First writes (compacted where the mode has files) and later writes: overwrites, removals and
    new documents. Each operation is (key, document or None). `compound`: where arrays and objects
    come among the values ("first" and later writes, "later" writes only, or none)."""
    r = random.Random(seed)
    first = [(f"k{i:03d}", document(None, f"k{i:03d}", r, compound == "first")) for i in range(120)]
    compound = compound is not None
    later = []
    for i in range(60):
        roll = r.random()
        if roll < 0.5:
            key = f"k{r.randrange(120):03d}"
            later.append((key, document(None, key, r, compound)))
        elif roll < 0.7:
            later.append((f"k{r.randrange(120):03d}", None))
        else:
            later.append((f"n{i:03d}", document(None, f"n{i:03d}", r, compound)))
    return first, later


def apply(db, operations):
    for key, doc in operations:
        for collection in (TABLE, TWIN):
            slug = f"{collection}/{key}"
            if doc is None:
                if db.contains(slug):
                    db.remove(slug)
            else:
                db.put(slug, json.dumps(dict(doc, _collection=collection)))


def create_indexes(db):
    db.execute(f"CREATE INDEX ON {TABLE} USING btree (v)")
    db.execute(f"CREATE INDEX ON {TABLE} USING btree (rank)")
    db.execute(f"CREATE INDEX ON {TABLE} USING btree (grp)")


def number(r):
    return r.choice(["0", "1", "0.5", "2.5", "-1", "3", "1000000", "-0.0", "7"])


def paging(r):
    if r.random() < 0.15:
        return ""
    page = f" LIMIT {r.choice([0, 1, 2, 3, 5, 10, 40])}"
    return page + (f" OFFSET {r.choice([1, 2, 7])}" if r.random() < 0.3 else "")


def query(r):
    """The query over {t}, and the same query written so that no walk can take it (none for ORDER BY
    over the whole collection: any other form lists the members in their own order, which after a
    reopen is not the index's order for rows of one value)."""
    direction = r.choice(["", " ASC", " DESC"])
    columns = r.choice(["_key, v", "_key", "*"])
    page = paging(r)
    shape = r.choice(["range", "range", "whole", "equal"])
    if shape == "range":
        op = r.choice([">", ">=", "<", "<="])
        where = f"v {op} {number(r)}"
        roll = r.random()
        if roll < 0.3:
            where += f" AND v {r.choice(['<', '<=', '>', '>='])} {number(r)}"
        elif roll < 0.45:
            where = f"v BETWEEN {number(r)} AND {number(r)}"
    elif shape == "whole":
        where = ""
    else:
        # Many rows of one rank (the set sorted by walking the index), few of one grp (by reading them).
        where = r.choice([f"rank = {r.randrange(4)}", f"grp = {r.randrange(40)}"])
    if not where:
        return f"SELECT {columns} FROM {{t}} ORDER BY v{direction}{page}", None
    # A test no index answers after the indexed condition: the set keeps the route's order into the
    # Sort, as before the walks took these shapes.
    text = f"SELECT {columns} FROM {{t}} WHERE {where} ORDER BY v{direction}{page}"
    blocked = f"SELECT {columns} FROM {{t}} WHERE {where} AND _key IS NOT NULL ORDER BY v{direction}{page}"
    return text, blocked


def sort_value(payload):
    """A row's value in the sort's order, as the order sees it: arrays and objects tie."""
    if not isinstance(payload, dict) or "v" not in payload:
        return ("absent",)
    v = payload["v"]
    if isinstance(v, (list, dict)):
        return ("compound",)
    if isinstance(v, (int, float)) and not isinstance(v, bool):
        return ("number", float(v) + 0.0)
    return typed(v)


def unpaged(text):
    return text.split(" LIMIT ")[0]


def window(text):
    """(offset, limit) of the query's page; limit None when it has none."""
    if " LIMIT " not in text:
        return 0, None
    page = text.split(" LIMIT ")[1].split(" OFFSET ")
    return (int(page[1]) if len(page) > 1 else 0), int(page[0])


def follows_twin(got, twin_rows, text, exact):
    """The rows follow the unindexed order (`twin_rows`, whole documents without the page): the
    same values in the same order, and within a value keys of the twin's run of that value (all of
    them unless the page cuts the run). With `exact`, the same keys in the same order: in memory
    an index lists the ids of one key in member order."""
    start, limit = window(text)
    stop = len(twin_rows) if limit is None else start + limit
    value_of = {p["_key"]: sort_value(p) for _, p in twin_rows}
    keys = [p["_key"] for _, p in got]
    if exact:
        return keys == [p["_key"] for _, p in twin_rows[start:stop]]
    if [value_of.get(k) for k in keys] != [sort_value(p) for _, p in twin_rows[start:stop]]:
        return False
    runs, taken = {}, {}
    for key, value in value_of.items():
        runs.setdefault(value, set()).add(key)
    for key in keys:
        taken.setdefault(value_of[key], set()).add(key)
    for value, mine in taken.items():
        cut = any(sort_value(p) == value for i, (_, p) in enumerate(twin_rows) if not start <= i < stop)
        if not mine <= runs[value] or (not cut and mine != runs[value]):
            return False
    return True


def same_rows(rows):
    """Rows as their bytes: slug and payload, 1 and 1.0 apart."""
    return [(slug, json.dumps(payload, sort_keys=True)) for slug, payload in rows]


def check(db, seed, exact):
    r = random.Random(seed * 7 + 1)
    problems = []
    for _ in range(70):
        text, blocked = query(r)
        got = answer(db, text.format(t=TABLE))
        if blocked is not None:
            held = answer(db, blocked.format(t=TABLE))
            if same_rows(got) != same_rows(held):
                problems.append(f"{text}: differs from {blocked}\n  got  {got}\n  want {held}")
                continue
        whole = "SELECT * FROM" + unpaged(text).split(" FROM", 1)[1]
        twin = answer(db, whole.format(t=TWIN))
        if not follows_twin(got, twin, text, exact):
            problems.append(f"{text}: does not follow the unindexed order\n  got  {got}\n  want {twin}")
    return problems


# (seed, where arrays and objects come among the values, where the indexes are made)
CASES = [
    (1, None, "before"),
    (2, None, "after"),
    (3, "first", "before"),
    (4, "first", "after"),
    (5, "later", "before"),
    (6, "later", "after"),
    (7, None, "after open"),
    (8, "later", "after open"),
]
MODES = ["memory", "writable", "read-only", "paged"]


@pytest.mark.parametrize("mode", MODES)
@pytest.mark.parametrize("seed,compound,indexed", CASES)
def test_ordered_walks_give_the_sorts_rows(tmp_path, mode, seed, compound, indexed):
    if indexed == "after open" and mode in ("memory", "read-only"):
        pytest.skip("no open comes after the writes")
    first, later = history(seed, compound)
    if mode == "memory":
        db = DB()
        if indexed == "before":
            create_indexes(db)
        apply(db, first)
        if indexed == "after":
            create_indexes(db)
        apply(db, later)
    else:
        path = str(tmp_path / "built")
        with DB(path) as built:
            if indexed == "before":
                create_indexes(built)
            apply(built, first)
            if indexed == "after":
                create_indexes(built)
            built.compact()
            if mode == "read-only":
                apply(built, later)  # left in the log for the open to replay
        db = open_copy(path, mode, tmp_path)
        if mode != "read-only":
            if indexed == "after open":
                create_indexes(db)
            apply(db, later)
    with db:
        problems = check(db, seed, mode == "memory")
    assert not problems, "\n".join(problems[:5])
