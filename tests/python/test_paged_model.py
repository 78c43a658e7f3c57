"""Random put/remove/link/unlink/compact sequences (fixed seeds) applied alike to an in-memory
database, a writable open and a paged open of two copies of one compacted directory; after every
step all three must answer alike, and read-only opens of both directories too."""

import json
import random

import pytest

from open_modes import follow_random_steps

COLLECTIONS = ["a", "b", "z"]
SLUGS = [f"{c}/{i}" for c in COLLECTIONS for i in range(3)]
EDGE_TYPES = ["likes", "next"]


def observe(db):
    return {
        "counts": (db.node_count(), db.edge_count()),
        "collections": db.collection_names(),
        "slugs": sorted(db.all_slugs()),
        "from": {s: sorted((e.to_slug or "", e.edge_type) for e in db.edges_from(s)) for s in SLUGS},
        "to": {s: sorted((e.from_slug or "", e.edge_type) for e in db.edges_to(s)) for s in SLUGS},
        "between": {
            (x, y): sorted((e.from_slug, e.to_slug, e.edge_type) for e in db.edges_between(x, y))
            for x in COLLECTIONS
            for y in COLLECTIONS
        },
        "schema": sorted(tuple(t) for t in db.edge_schema()),
        "rows": {c: sorted(h.slug for h in db.query(f"SELECT * FROM {c}")) for c in COLLECTIONS},
        "count": {c: json.loads(db.query(f"SELECT COUNT(*) AS n FROM {c}")[0].payload)["n"] for c in COLLECTIONS},
    }


def random_step(rng):
    """One operation as (method name, arguments); compact runs on the directory handles only."""
    kind = rng.choices(["put", "remove", "link", "unlink", "compact"], [4, 3, 4, 2, 1])[0]
    if kind == "put":
        return kind, (rng.choice(SLUGS), json.dumps({"_collection": rng.choice(COLLECTIONS)}))
    if kind == "remove":
        return kind, (rng.choice(SLUGS),)
    if kind in ("link", "unlink"):
        return kind, (rng.choice(SLUGS), rng.choice(SLUGS), rng.choice(EDGE_TYPES))
    return kind, ()


@pytest.mark.parametrize("seed", range(6))
def test_paged_and_writable_opens_follow_the_in_memory_database(tmp_path, seed):
    follow_random_steps(tmp_path, random.Random(seed), 40, random_step, observe, observe)
