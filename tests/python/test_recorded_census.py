"""Compaction records each collection's key census (the members a lookup by slug cannot find: an own
`_key` unlike the slug's, a slug outside the collection's name, an `_id` of their own) in
snapshot.json, and an open starts from it instead of a pass over the members; the writes after the
compaction, live or replayed from the log, keep it. Random histories (fixed seeds; VARNOKE_HISTORIES
and VARNOKE_HISTORY_LENGTH size them) write plain and odd members, make them plain and odd again,
remove and re-put them and link them, through a writable or a paged handle, compact now and then
(twice or more) and leave log tails to replay. At every checkpoint the directory is opened in each
mode as it is and as a directory written before the record (the member left out of the snapshot),
and the first calls of each fresh handle (`_key` and `_id` lookups, MATCH from a labelled `_key`
start, a hop's `_key` end) answer as the same history in memory does, as the same conditions with
a branch no lookup bounds, and as the same MATCH walked over every edge with the key tested after."""

import json
import os
import random
import shutil

import pytest

from open_modes import DIRECTORY_MODES, open_mode
from twin_histories import history_seeds
from varnoke import DB

SEEDS, LENGTH = history_seeds(4)
# "many odd": more odd members than are worth listing, so that a record may hold no list.
SIZES = {"few odd": (30, 0.2), "many odd": (160, 0.7)}
KEYS = ["0", "1", "2", "3", "5", "7", "12", "own0", "own1", "own2", "x", "29", "nope"]


def document(rng, slug, odd):
    collection, key = slug.split("/")
    if not odd:
        doc = {"_collection": collection, "n": rng.randrange(9)}
        if rng.random() < 0.5:
            doc["_key"] = key
        return doc
    kind = rng.randrange(6)
    if kind == 0:
        return {"_collection": collection, "_key": f"own{rng.randrange(3)}"}  # a key of its own
    if kind == 1:
        return {"_collection": collection, "_key": rng.choice(KEYS)}  # another member's key
    if kind == 2:
        return {"_collection": "d" if collection == "c" else "c", "_key": key}  # a slug outside its name
    if kind == 3:
        return {"_collection": collection, "_key": 7}  # a number
    if kind == 4:
        return {"_collection": collection, "_id": f"c/{rng.choice(KEYS)}"}  # an `_id` of its own
    return {"n": 1}  # in no collection


def random_step(rng, slugs, odd_share):
    kind = rng.choices(["put", "put_many", "remove", "link"], [6, 1, 2, 2])[0]
    if kind == "put":
        slug = rng.choice(slugs)
        return "put", (slug, json.dumps(document(rng, slug, rng.random() < odd_share)))
    if kind == "put_many":
        chosen = rng.sample(slugs, 5)
        return "put_many", ([(s, json.dumps(document(rng, s, rng.random() < odd_share))) for s in chosen],)
    if kind == "remove":
        return "remove", (rng.choice(slugs),)
    return "link", (rng.choice(slugs), rng.choice(slugs), "e")


def hop_rows(db, sql, where=""):
    """(start key, end key) of each row of a one-hop MATCH, sorted (a key may be a number)."""
    rows = [(p["s"], p["t"]) for p in map(json.loads, (h.payload for h in db.query(sql + where)))]
    return sorted(rows, key=json.dumps)


def first_calls(db, keys):
    """The answers of the lookups, each checked against the condition with a branch no lookup
    bounds (the same rows in the same order), and the MATCH key starts and ends against a walk over
    every edge with the key tested here, taken after them; rows as sorted slugs or key pairs."""
    out = {}
    hops = {}  # per one-hop MATCH text: its answers, by (end tested, key)
    for collection in ("c", "d"):
        for k in keys:
            for cond in (f"_key = '{k}'", f"_id = '{collection}/{k}'", f"_key IN ('{k}', 'own1', '3')",
                         f"_key = '{k}' OR _id = 'c/{k}'"):
                sql = f"SELECT _key FROM {collection} WHERE {cond}"
                rows = [h.slug for h in db.query(sql)]
                assert rows == [h.slug for h in db.query(f"{sql} OR zz_never = 1")], sql
                out[sql] = sorted(rows)
            for end, sql in (("a", f"SELECT a._key AS s, b._key AS t FROM MATCH (a:{collection})-[:e]->(b)"),
                             ("b", f"SELECT a._key AS s, b._key AS t FROM MATCH (a:c)-[:e]->(b:{collection})")):
                hops.setdefault(sql, {})[end, k] = hop_rows(db, sql, f" WHERE {end}._key = '{k}'")
    for sql, answers in hops.items():
        walked = hop_rows(db, sql)
        for (end, k), rows in answers.items():
            assert rows == [r for r in walked if r[end == "b"] == k], (sql, end, k)
            out[sql, end, k] = rows
    out["_key = 7"] = sorted(h.slug for h in db.query("SELECT _key FROM c WHERE _key = 7"))
    return out


def without_record(path):
    """The directory as one written before compaction recorded the census: the snapshot's members
    from it on left out (with the checksum, which came later)."""
    name = os.path.join(path, "snapshot.json")
    with open(name, "rb") as f:
        data = f.read()
    start = data.find(b',"key_census":[')
    if start < 0:
        return
    with open(name, "wb") as f:
        f.write(data[:start] + b"}")


def check_opens(path, tmp_path, checkpoint, want, keys):
    for layout in ("recorded", "older"):
        for mode in DIRECTORY_MODES:
            copy = str(tmp_path / f"{checkpoint}-{layout}-{mode}")
            shutil.copytree(path, copy)
            if layout == "older":
                without_record(copy)
            with open_mode(copy, mode) as db:
                assert first_calls(db, keys) == want, (checkpoint, layout, mode)


@pytest.mark.parametrize("size", SIZES)
@pytest.mark.parametrize("seed", SEEDS)
def test_recorded_census_answers_as_a_pass_would(tmp_path, seed, size):
    rng = random.Random(f"{seed}-{size}")
    count, odd_share = SIZES[size]
    slugs = [f"c/{i}" for i in range(count)] + [f"d/{i}" for i in range(count // 3)] + ["c/own0", "d/x"]
    path = str(tmp_path / "db")
    memory = DB()
    initial = [(s, json.dumps(document(rng, s, rng.random() < odd_share))) for s in slugs]
    for db in (memory, DB(path)):
        db.put_many(initial)
        if db is not memory:
            db.compact()
            db.close()
    writer_modes = ["writable", "paged"]
    for checkpoint in range(max(2, LENGTH // 10)):
        writer = open_mode(path, rng.choice(writer_modes))
        keys = rng.sample(KEYS, 4)
        try:
            assert first_calls(writer, keys) == first_calls(memory, keys), checkpoint
            for _ in range(rng.randrange(3, 12)):
                kind, args = random_step(rng, slugs, odd_share)
                getattr(memory, kind)(*args)
                getattr(writer, kind)(*args)
            if rng.random() < 0.6:
                writer.compact()
                # The compacting handle takes the census it recorded.
                assert first_calls(writer, keys) == first_calls(memory, keys), checkpoint
                for _ in range(rng.randrange(0, 4)):  # a log tail after the compaction
                    kind, args = random_step(rng, slugs, odd_share)
                    getattr(memory, kind)(*args)
                    getattr(writer, kind)(*args)
        finally:
            writer.close()
        check_opens(path, tmp_path, checkpoint, first_calls(memory, keys), keys)
    memory.close()
