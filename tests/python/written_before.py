"""A small database written by the build before compaction recorded text checksums and vector
counts in snapshot.json (fixtures/written_before/), and the answers that build gave in each open
mode (fixtures/written_before.json). test_damaged_files.py opens a copy with this build.

Made once with that build: PYTHONPATH=<its build> python tests/python/written_before.py
"""

import hashlib
import json
import os
import shutil
import sys

from varnoke import DB

HERE = os.path.dirname(os.path.abspath(__file__))
DIRECTORY = os.path.join(HERE, "fixtures", "written_before")
ANSWERS = os.path.join(HERE, "fixtures", "written_before.json")
MODES = {"writable": DB, "read-only": DB.open_read_only, "paged": DB.open_paged}


def build(path):
    with DB(path) as db:
        for i in range(12):
            db.put(f"c/{i}", json.dumps({"_collection": "c", "n": i, "big": 2**70 if i == 3 else i}))
            db.put_vector(f"c/{i}", "emb", [i / 12, 1 - i / 12, 0.5])
            db.put_vector(f"c/{i}", "plain", [float(i), 2.0])
        db.put("c/large", json.dumps({"_collection": "c", "n": 99, "text": "lorem ipsum " * 6000}))
        db.execute("CREATE INDEX ON c USING hnsw (emb) WITH (m = 8)")
        for i in range(11):
            db.link_meta(f"c/{i}", f"c/{i + 1}", "next", json.dumps({"w": i}))
        db.compact()
        db.put("c/late", json.dumps({"_collection": "c", "n": 100}))
        db.put_vector("c/late", "plain", [7.0, 7.0])
        db.link("c/late", "c/0", "next")


def short(text):
    """A text over 1000 characters as its digest, so that the recorded answers stay small."""
    if text is None or len(text) <= 1000:
        return text
    return "sha256:" + hashlib.sha256(text.encode()).hexdigest()


def answers(db):
    keys = [f"c/{i}" for i in range(12)] + ["c/large", "c/late"]
    return {
        "get": [short(db.get(k)) for k in keys],
        "plain": [db.get_vector(k, "plain") for k in keys],
        "emb": [db.get_vector(k, "emb") for k in keys],
        "edges": [sorted([e.to_slug, e.meta_json] for e in db.edges_from(k)) for k in keys],
        "rows": sorted(short(h.payload) for h in db.query("SELECT * FROM c")),
        "filtered": sorted(h.slug for h in db.query("SELECT _key FROM c WHERE n >= 5")),
        "near": [h.slug for h in db.query("SELECT _key FROM c WHERE VECTOR_NEAR(emb, [0.45, 0.6, 0.5], 3)")],
        "plain_near": [h.slug for h in db.query("SELECT _key FROM c WHERE VECTOR_NEAR(plain, [3.2, 2.0], 3)")],
    }


if __name__ == "__main__":
    shutil.rmtree(DIRECTORY, ignore_errors=True)
    build(DIRECTORY)
    os.remove(os.path.join(DIRECTORY, "db.lock"))
    want = {}
    for mode, opener in MODES.items():
        copy = DIRECTORY + "-copy"
        shutil.rmtree(copy, ignore_errors=True)
        shutil.copytree(DIRECTORY, copy)
        with opener(copy) as db:
            want[mode] = answers(db)
        shutil.rmtree(copy)
    with open(ANSWERS, "w") as f:
        json.dump(want, f, indent=1)
    sys.exit(0)
