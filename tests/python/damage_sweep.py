"""A compacted directory holding every kind of file, the answers the damage sweep compares, and the
child that opens damaged copies of it (test_damage_sweep.py).

Run as a child process:
    python damage_sweep.py SOURCE WORK WANT_JSON CASES_JSON
Each case is [file name, kind, seed, mode]; the child copies SOURCE to WORK, damages the file (kind
"cut": cut short; "flip": one bit flipped; "byte": one byte replaced; "digit": one decimal digit
written as another), opens it in the mode, runs
the queries and, on a writable open, a write and a compaction. It prints "start CASE" before and
"result [CASE, OUTCOME, DETAIL]" after each case, so a parent that sees no result knows which case
ended the child.
"""

import json
import os
import random
import shutil
import sys

from varnoke import DB

OPENERS = {"writable": DB, "read-only": DB.open_read_only, "paged": DB.open_paged}
WORDS = ["alpha", "beta", "gamma", "delta", "graph", "search", "zebra", "quartz"]
NODES = 60
NEAR = "[" + ", ".join(["0.5"] * 8) + "]"
# Documents over 64 KiB, which compaction stores as text rather than packed.
LARGE = 3
LARGE_TEXT = 70000
QUERIES = [
    "SELECT COUNT(*) AS n FROM MATCH (a:c)-[:knows]->(b)",
    "SELECT a._key AS a, b._key AS b FROM MATCH (a:c)-[:next]->(b) WHERE a.rank = 3",
    "SELECT COUNT(*) AS n FROM c",
    "SELECT _key FROM c WHERE rank >= 3 AND rank < 6",
    "SELECT _key FROM c WHERE tag = 't3'",
    "SELECT _key FROM c WHERE ST_DWITHIN(geometry, POINT(10.5 40.5), 30000)",
    "SELECT _key FROM c WHERE ST_DWITHIN(geometry, POINT(10.2 40.8), 60000)",
    "SELECT _key FROM c WHERE SEARCH('zebra')",
    "SELECT _key FROM c WHERE title LIKE '%ta g%'",
    "SELECT _key FROM c WHERE BM25(body, 'graph zebra') > 0.1",
    f"SELECT _key FROM c WHERE VECTOR_NEAR(emb, {NEAR}, 5)",
    "SELECT _key FROM c WHERE VECTOR_NEAR(plain, [0.5, 0.5, 0.5], 5)",
    "SELECT * FROM big",
    "SELECT _key FROM big WHERE n >= 1",
]


def document(i, rng):
    doc = {"_collection": "c", "rank": i % 13, "tag": f"t{i % 7}",
           "title": " ".join(rng.choices(WORDS, k=2)), "body": " ".join(rng.choices(WORDS, k=6))}
    x, y = 10 + rng.random(), 40 + rng.random()
    if i % 5 == 4:
        ring = [[x, y], [x + 0.1, y], [x + 0.1, y + 0.1], [x, y + 0.1], [x, y]]
        doc["geometry"] = {"type": "Polygon", "coordinates": [ring]}
    else:
        doc["geometry"] = {"type": "Point", "coordinates": [x, y]}
    return doc


def build(path):
    rng = random.Random(7)
    with DB(path) as db:
        for sql in ["CREATE INDEX ON c USING btree (rank)", "CREATE INDEX ON c USING bm25 (body)",
                    "CREATE INDEX ON c USING search (title)", "CREATE INDEX ON c USING spatial (geometry)",
                    "CREATE INDEX ON c USING gin (tag)", "CREATE INDEX ON c USING gist (title)"]:
            db.execute(sql)
        for i in range(NODES):
            db.put(f"c/{i}", json.dumps(document(i, rng)))
            db.put_vector(f"c/{i}", "emb", [rng.random() for _ in range(8)])
            db.put_vector(f"c/{i}", "plain", [rng.random() for _ in range(3)])  # a field without HNSW
        for i in range(LARGE):
            db.put(f"big/{i}", json.dumps({"_collection": "big", "n": i, "text": " ".join(rng.choices(WORDS, k=LARGE_TEXT // 6))}))
        db.execute("CREATE INDEX ON c USING hnsw (emb) WITH (m = 8, metric = 'l2')")
        for i in range(NODES):
            db.link_meta(f"c/{i}", f"c/{(i * 7 + 3) % NODES}", "knows", json.dumps({"w": i}))
            db.link(f"c/{i}", f"c/{(i + 1) % NODES}", "next")
        db.link("c/0", "ext/ghost", "knows")
        db.compact()


def answers(db):
    out = {}
    for sql in QUERIES:
        out[sql] = sorted(h.payload if "COUNT" in sql or "MATCH" in sql else h.slug for h in db.query(sql))
    out["get"] = [db.get(f"c/{i}") for i in range(0, NODES, 7)] + [db.get(f"big/{i}") for i in range(LARGE)]
    out["vectors"] = [db.get_vector(f"c/{i}", "plain") for i in range(0, NODES, 3)]
    out["edges"] = [sorted(map(str, db.edges_from(f"c/{i}"))) for i in range(0, NODES, 11)]
    out["bm25"] = db.bm25_search("body", "alpha beta", 10)
    return json.loads(json.dumps(out))


def damaged(data, kind, rng):
    if not data:
        return data
    if kind == "cut":
        return data[:rng.randrange(len(data))]
    if kind == "digit":  # one decimal digit of a text file written as another
        places = [at for at, byte in enumerate(data) if 0x30 <= byte <= 0x39]
        if places:
            at = rng.choice(places)
            return data[:at] + bytes([0x30 + (data[at] - 0x30 + rng.randrange(1, 10)) % 10]) + data[at + 1:]
    at = rng.randrange(len(data))
    value = data[at] ^ (1 << rng.randrange(8)) if kind == "flip" else rng.randrange(256)
    return data[:at] + bytes([value]) + data[at + 1:]


def run_case(source, work, want, case):
    name, kind, seed, mode = case
    shutil.rmtree(work, ignore_errors=True)
    shutil.copytree(source, work)
    path = os.path.join(work, name)
    with open(path, "rb") as f:
        data = f.read()
    with open(path, "wb") as f:
        f.write(damaged(data, kind, random.Random(seed)))
    try:
        db = OPENERS[mode](work)
    except OSError as error:
        return "open-error", str(error)[:200]
    with db:
        try:
            got = answers(db)
        except OSError as error:
            return "query-error", str(error)[:200]
        outcome = "same" if got == want[mode] else "differs"
        detail = [key for key in got if got[key] != want[mode].get(key)]
        if mode == "writable":
            try:
                db.put("c/new", json.dumps({"_collection": "c", "rank": 1, "body": "alpha", "title": "new",
                                            "geometry": {"type": "Point", "coordinates": [10.5, 40.5]}}))
                db.link("c/new", "c/1", "knows")
                db.compact()
                answers(db)
            except OSError as error:
                detail = f"after a write: {str(error)[:200]}"
        return outcome, detail


def main():
    source, work, want_path, cases = sys.argv[1], sys.argv[2], sys.argv[3], json.loads(sys.argv[4])
    with open(want_path) as f:
        want = json.load(f)
    for case in cases:
        print("start", json.dumps(case), flush=True)
        try:
            outcome, detail = run_case(source, work, want, case)
        except Exception as error:  # anything but OSError is a fault the parent reports
            outcome, detail = "unexpected", repr(error)[:300]
        print("result", json.dumps([case, outcome, detail]), flush=True)


if __name__ == "__main__":
    main()
