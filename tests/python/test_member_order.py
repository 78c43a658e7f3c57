"""Member order, COUNT(*) and LIMIT answers against a plain model on random write sequences.

The model keeps one Python list per collection: a put appends the node to its collection's list
after taking it out of the list it was in (a re-put moves it to the end), a removal takes it out.
Every few operations the database must answer `SELECT _key FROM c` (no ORDER BY), COUNT(*), LIMIT
and OFFSET, an equality filter on a field that may be indexed, all_slugs and collection_names as the
model says, across index creation, compaction and reopening. An indexed field keeps a list per
value in the same way. A database reopened after a compaction lists the members and the indexed
ids its snapshot holds in the order of the snapshot, so the model takes those orders over once it
has checked that they hold the same nodes.
"""

import json
import random

import pytest

from varnoke import DB

COLLECTIONS = ["a", "b", "c"]


class Model:
    def __init__(self):
        self.members = {c: [] for c in COLLECTIONS}
        self.nodes = {}  # slug -> (collection or None, flag)
        self.indexed = {}  # collection -> {flag: slugs in the order of the flag index}

    def put(self, slug, collection, flag):
        self.remove(slug)
        if collection is not None:
            self.members[collection].append(slug)
            if collection in self.indexed:
                self.indexed[collection][flag].append(slug)
        self.nodes[slug] = (collection, flag)

    def remove(self, slug):
        old = self.nodes.pop(slug, None)
        if old and old[0] is not None:
            self.members[old[0]].remove(slug)
            if old[0] in self.indexed:
                self.indexed[old[0]][old[1]].remove(slug)

    def create_index(self, collection):
        if collection not in self.indexed:
            self.indexed[collection] = {flag: self.filtered(collection, flag) for flag in (True, False)}

    def filtered(self, collection, flag):
        return [s for s in self.members[collection] if self.nodes[s][1] == flag]

    def adopt_order(self, db):
        for c in COLLECTIONS:
            listed = slugs(db.query(f"SELECT _key FROM {c}"))
            assert sorted(listed) == sorted(self.members[c])
            self.members[c] = listed
            for flag, ids in self.indexed.get(c, {}).items():
                listed = slugs(db.query(f"SELECT _key FROM {c} WHERE flag = {str(flag).lower()}"))
                assert sorted(listed) == sorted(ids)
                ids[:] = listed

    def flagged(self, collection, flag):
        if collection in self.indexed:
            return self.indexed[collection][flag]
        return self.filtered(collection, flag)


def slugs(hits):
    return [h.slug for h in hits]


def check(db, model):
    for c in COLLECTIONS:
        members = model.members[c]
        assert slugs(db.query(f"SELECT _key FROM {c}")) == members
        assert json.loads(db.query(f"SELECT COUNT(*) FROM {c}")[0].payload) == {"count": len(members)}
        assert slugs(db.query(f"SELECT * FROM {c} LIMIT 3")) == members[:3]
        assert slugs(db.query(f"SELECT _key FROM {c} LIMIT 2 OFFSET 1")) == members[1:3]
        assert slugs(db.query(f"SELECT _key FROM {c} WHERE flag = true")) == model.flagged(c, True)
        assert slugs(db.query(f"SELECT _key FROM {c} WHERE flag = false LIMIT 4")) == model.flagged(c, False)[:4]
    assert sorted(db.all_slugs()) == sorted(model.nodes)
    assert db.collection_names() == sorted({c for c, _ in model.nodes.values() if c is not None})
    assert db.node_count() == len(model.nodes)


def step(db, model, rng, path):
    """One random operation; returns the database to go on with (reopening gives a new handle)."""
    roll = rng.random()
    collection = rng.choice(COLLECTIONS)
    slug = f"{rng.choice(COLLECTIONS)}/{rng.randrange(40)}"
    if roll < 0.55:
        # New, overwrite, or a move to another collection; now and then no collection at all.
        target = None if rng.random() < 0.05 else collection
        flag = rng.random() < 0.5
        doc = {"flag": flag, "n": rng.randrange(1000)}
        if target is not None:
            doc["_collection"] = target
        db.put(slug, json.dumps(doc))
        model.put(slug, target, flag)
    elif roll < 0.7:
        db.remove(slug)
        model.remove(slug)
    elif roll < 0.85:
        key = rng.randrange(40)
        db.execute(f"DELETE FROM {collection} WHERE _key = $1", [str(key)])
        # The members whose `_key` (their slug's key) it is, whatever collection their slug names.
        for member in [m for m in model.members[collection] if m.split("/", 1)[1] == str(key)]:
            model.remove(member)
    elif roll < 0.9:
        if collection not in model.indexed:
            db.execute(f"CREATE INDEX ON {collection} USING btree (flag)")
            model.create_index(collection)
    elif roll < 0.95 and path is not None:
        db.compact()
    elif path is not None:
        db.close()
        db = DB(path)
        model.adopt_order(db)
    return db


@pytest.mark.parametrize("seed", range(5))
def test_member_order_follows_the_model(tmp_path, seed):
    rng = random.Random(seed)
    # Odd seeds run on a directory (synced writes, so fewer of them) to compact and reopen.
    path = str(tmp_path / "db") if seed % 2 else None
    db = DB(path) if path else DB()
    for c in COLLECTIONS:
        db.execute(f"CREATE TABLE {c} (flag BOOLEAN, n INTEGER)")
    model = Model()
    try:
        for i in range(200 if path else 400):
            db = step(db, model, rng, path)
            if i % 10 == 9:
                check(db, model)
        check(db, model)
    finally:
        db.close()


def test_long_lists_keep_their_order_through_many_moves():
    """Lists long enough to take the indexed form, with enough removals to be squeezed many times."""
    rng = random.Random(7)
    db = DB()
    db.execute("CREATE TABLE a (flag BOOLEAN)")
    db.execute("CREATE INDEX ON a USING btree (flag)")
    model = Model()
    model.create_index("a")
    for i in range(3000):
        slug = f"a/{rng.randrange(600)}"
        if rng.random() < 0.2:
            db.remove(slug)
            model.remove(slug)
        else:
            target = rng.choice(["a", "a", "a", "b"])
            flag = rng.random() < 0.3
            db.put(slug, json.dumps({"_collection": target, "flag": flag}))
            model.put(slug, target, flag)
        if i % 500 == 499:
            check(db, model)
    check(db, model)
