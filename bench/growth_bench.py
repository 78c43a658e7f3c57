"""How the cost of one operation grows with the size of the database, beside a peer doing the same.

For each size (`--sizes`, 10k and 100k by default; add 1000000 for the large row) one collection
`item` of N documents is built in a directory and compacted: a unique `rank` (a permutation of
0..N-1) with a btree index, a `body` of 4 to 12 words drawn with Zipf frequencies from 20,000 words
with a BM25 index, a GeoJSON point with a spatial index (the area grows with N, so that a radius
holds about as many points at every size), a 16-dimension vector `emb` with an HNSW index
(m = 16, ef_construction = 100, ef_search = 64, l2), and 5 `rel` edges from every document to
pseudo-random others. The peers hold the same data: sqlite3 a file database with the documents
(key primary key, an index on rank, the JSON text) and an edge table indexed by source;
tantivy the bodies (one writer thread, one segment); hnswlib the vectors (the same m,
ef_construction and ef).

Rows (per operation; the peer in brackets):
  get               db.get(slug)                                 [sqlite3 SELECT by primary key]
  select _key       SELECT * ... WHERE _key = $1                 [sqlite3 SELECT by primary key]
  range 100         SELECT * ... WHERE rank >= a AND rank < a+100 [sqlite3, index on rank]
  count             SELECT COUNT(*) FROM item                    [sqlite3 COUNT(*)]
  2-hop             COUNT(*) of MATCH (a)-[:rel]->(b)-[:rel]->(c) from one key (25 paths)
                                                                 [sqlite3 self-join on the edge table]
  bm25 rare/common  bm25_search top-10 of a rare / the most common word
                                                                 [tantivy top-10, hit addresses]
  vector_near       SELECT * ... WHERE VECTOR_NEAR(emb, $1, 10)  [hnswlib knn_query k = 10]
  radius            SELECT * ... WHERE ST_DWITHIN(geometry, POINT, 50 km) (about 20 rows)
  put / overwrite   put of a new / an existing document, in a bulk scope (no sync per put)
                                                                 [sqlite3 INSERT / INSERT OR REPLACE,
                                                                  one transaction, synchronous=OFF]
  open full / read-only / paged + query
                    DB(path), DB.open_read_only(path), DB.open_paged(path) and its first indexed
                    query, each in a fresh process (best of `--rounds` processes)
                                                                 [sqlite3 connect + first indexed query]

Timing: warm, then `--rounds` rounds with varnoke and its peer taking turns on the same batch of
calls (bench/interleaved.py, time.perf_counter); the best round over the batch gives the time per
call. Pin the process (and so its children) with taskset: both sides then use the same CPUs.
Answers are asserted: get, select, range, count, 2-hop and the opens' first query return what
sqlite3 returns; both BM25 top-10s are top-10s of the scores recomputed from the corpus (as
bench/text_bench.py checks them); both vector searches find at least 90% of the exact 10 nearest
(numpy); the radius rows are those within the radius on a sphere, give or take 1% of the radius
near the edge; after the puts both sides hold the same documents.

The table gives the time per call at each size, the growth per 10x of the data
((t_large / t_small) ^ (1 / log10(N_large / N_small)), from the smallest to the largest size), the
peer's time and growth, and the ratio at the largest size (peer time / varnoke time, above 1:
varnoke faster). A row growing more than 1.5x per 10x while its peer does not (or without a peer)
is flagged with "!". The open rows read the whole store, so their growth is that of the time per
document (the growth of the time divided by 10: 1.0 is linear in the data); sqlite3's open reads
only what its first query needs, and its column keeps the growth of the time.

--open-parts times only the three opens, of directories holding the documents alone, then the
documents and one part more each (btree, edges, bm25, spatial, vectors with their HNSW index), then
all of them: the growth per 10x of the time per document of each ("per doc", 1.0: linear) shows
which part's loading outgrows the data.

Run: PYTHONPATH=build taskset -c 0,1 python3 bench/growth_bench.py [--sizes 10000,100000,1000000]
         [--rounds 3] [--dir PATH] [--open-parts]
"""

import argparse
import json
import math
import os
import random
import shutil
import sqlite3
import subprocess
import sys
import tempfile
import time

import numpy as np

import varnoke
from interleaved import best_of
from text_bench import Bm25Reference, check_top_k, load_tantivy, make_words, varnoke_idf, zipf_weights

try:
    import tantivy
except ImportError:  # optional peer
    tantivy = None
try:
    import hnswlib
except ImportError:  # optional peer
    hnswlib = None

EDGES = 5
DIM = 16
M, EF_CONSTRUCTION, EF_SEARCH = 16, 100, 64
RADIUS = 50_000.0  # metres
EARTH = 6_371_008.8  # mean radius, metres
BATCH = 200  # calls per timed batch (fewer for the slower rows)
QUERIES = 50
GROWTH_FLAG = 1.5


# ---- data -----------------------------------------------------------------------------------------

CORPUS_WORDS = 20_000


def query_words():
    """The most common word of the corpus and a rare one, as Data draws them."""
    words = make_words(CORPUS_WORDS, random.Random(42))
    return words[0], words[3000]


class Data:
    def __init__(self, n, seed=7):
        rng = random.Random(seed)
        self.n = n
        words = make_words(CORPUS_WORDS, random.Random(42))
        weights = zipf_weights(len(words))
        self.common, self.rare = query_words()
        self.bodies = [" ".join(rng.choices(words, weights, k=rng.randint(4, 12))) for _ in range(n)]
        ranks = list(range(n))
        rng.shuffle(ranks)
        self.ranks = ranks
        # Constant density: the longitude span grows with n (360 degrees at 1M).
        span = 360.0 * n / 1_000_000
        self.lons = [-180.0 + rng.random() * span for _ in range(n)]
        self.lats = [rng.uniform(-40.0, 40.0) for _ in range(n)]
        self.span = span
        self.edges = [(i, (i * 7919 + k * 104729 + 1) % n) for i in range(n) for k in range(EDGES)]
        gen = np.random.default_rng(seed)
        self.vectors = gen.standard_normal((n, DIM)).astype(np.float32)
        self.queries = gen.standard_normal((QUERIES, DIM)).astype(np.float32)

    def doc(self, i, rank=None, body=None):
        return {"_collection": "item", "rank": self.ranks[i] if rank is None else rank,
                "body": self.bodies[i] if body is None else body,
                "geometry": {"type": "Point", "coordinates": [self.lons[i], self.lats[i]]}}

    def text(self, i, **kw):
        return json.dumps(self.doc(i, **kw), separators=(",", ":"))


PARTS = ("btree", "edges", "bm25", "spatial", "vectors")


def build_varnoke(path, data, parts=PARTS):
    """The documents and the `parts` named (all of them for the timed rows), compacted."""
    with varnoke.DB(path) as db:
        db.execute("CREATE TABLE item (rank INTEGER, body TEXT)")
        for part, field in (("btree", "rank"), ("bm25", "body"), ("gin", "body"), ("spatial", "geometry")):
            if part in parts:
                db.execute(f"CREATE INDEX ON item USING {part} ({field})")
        chunk = 50_000
        for lo in range(0, data.n, chunk):
            db.put_many([(f"item/{i}", data.text(i)) for i in range(lo, min(data.n, lo + chunk))])
        if "edges" in parts:
            for lo in range(0, len(data.edges), chunk * EDGES):
                db.link_many([(f"item/{a}", f"item/{b}", "rel") for a, b in data.edges[lo:lo + chunk * EDGES]])
        if "vectors" in parts:
            db.begin_bulk()
            for i in range(data.n):
                db.put_vector(f"item/{i}", "emb", data.vectors[i].tolist())
            db.end_bulk()
            db.execute(f"CREATE INDEX ON item USING hnsw (emb) WITH (metric = 'l2', m = {M}, "
                       f"ef_construction = {EF_CONSTRUCTION})")
        db.compact()


def build_sqlite(path, data):
    con = sqlite3.connect(path)
    con.execute("CREATE TABLE item (key TEXT PRIMARY KEY, rank INTEGER, payload TEXT)")
    con.execute("CREATE TABLE rel (src INTEGER, dst INTEGER)")
    with con:
        con.executemany("INSERT INTO item VALUES (?, ?, ?)",
                        ((str(i), data.ranks[i], data.text(i)) for i in range(data.n)))
        con.executemany("INSERT INTO rel VALUES (?, ?)", data.edges)
    con.execute("CREATE INDEX item_rank ON item (rank)")
    con.execute("CREATE INDEX rel_src ON rel (src)")
    con.commit()
    con.close()


def build_hnswlib(data):
    index = hnswlib.Index(space="l2", dim=DIM)
    index.init_index(max_elements=data.n, M=M, ef_construction=EF_CONSTRUCTION, random_seed=1)
    index.add_items(data.vectors, np.arange(data.n))
    index.set_ef(EF_SEARCH)
    return index


# ---- opening, each in a fresh process ---------------------------------------------------------------

OPEN_CHILD = r"""
import json, sys, time
mode, path, rank = sys.argv[1], sys.argv[2], int(sys.argv[3])
if mode == "sqlite3":
    import sqlite3
    t0 = time.perf_counter()
    con = sqlite3.connect(path)
    rows = con.execute("SELECT key FROM item WHERE rank = ?", (rank,)).fetchall()
    seconds = time.perf_counter() - t0
    keys = [k for (k,) in rows]
else:
    import varnoke
    t0 = time.perf_counter()
    if mode == "paged":
        db = varnoke.DB.open_paged(path)
        rows = db.query(f"SELECT _key FROM item WHERE rank = {rank}")
    else:
        db = varnoke.DB.open_read_only(path) if mode == "read-only" else varnoke.DB(path)
    seconds = time.perf_counter() - t0
    if mode != "paged":
        rows = db.query(f"SELECT _key FROM item WHERE rank = {rank}")
    keys = [h.slug.rsplit("/", 1)[1] for h in rows]
    db.close()
print(json.dumps({"seconds": seconds, "keys": keys}))
"""


def open_child(mode, path, rank):
    out = subprocess.run([sys.executable, "-c", OPEN_CHILD, mode, path, str(rank)], check=True,
                         capture_output=True, text=True, env=os.environ)
    return json.loads(out.stdout)


def measure_opens(vpath, spath, data, rounds):
    """mode -> best seconds; the modes take turns, each run in a fresh process."""
    rank = data.ranks[data.n // 2]
    best = {}
    modes = (("full", vpath), ("read-only", vpath), ("paged", vpath))
    for _ in range(rounds):
        for mode, path in modes + ((("sqlite3", spath),) if spath else ()):
            got = open_child(mode, path, rank)
            if got["keys"] != [str(data.n // 2)]:
                raise AssertionError(f"open {mode}: first query returned {got['keys']}")
            best[mode] = min(best.get(mode, float("inf")), got["seconds"])
    return best


# ---- queries --------------------------------------------------------------------------------------

def slug_number(slug):
    return int(slug.rsplit("/", 1)[1])


def pair(name, mine, theirs, rounds, per, check):
    """Times varnoke's and the peer's batch in turns; `check(mine, theirs)` asserts the answers.
    Returns (varnoke seconds per call, peer seconds per call or None)."""
    engines = {"varnoke": mine}
    if theirs is not None:
        engines["peer"] = theirs
    timings = best_of(engines, rounds)
    check(timings["varnoke"][1], timings["peer"][1] if theirs is not None else None)
    return timings["varnoke"][0] / per, (timings["peer"][0] / per if theirs is not None else None)


def expect_equal(name):
    def check(a, b):
        if a != b:
            raise AssertionError(f"{name}: varnoke {str(a)[:200]} != peer {str(b)[:200]}")
    return check


def measure_queries(db, con, data, rounds, tindex, hindex):
    n, rng = data.n, random.Random(data.n)
    rows = {}
    keys = [rng.randrange(n) for _ in range(BATCH)]

    rows["get"] = pair(
        "get",
        lambda: [json.loads(db.get(f"item/{k}"))["rank"] for k in keys],
        lambda: [json.loads(con.execute("SELECT payload FROM item WHERE key = ?", (str(k),)).fetchone()[0])["rank"]
                 for k in keys],
        rounds, len(keys), expect_equal("get"))

    by_key = db.prepare("SELECT * FROM item WHERE _key = $1")
    rows["select _key"] = pair(
        "select _key",
        lambda: [json.loads(h.payload)["rank"] for k in keys for h in db.query_prepared(by_key, [str(k)])],
        lambda: [json.loads(p)["rank"] for k in keys
                 for (p,) in con.execute("SELECT payload FROM item WHERE key = ?", (str(k),))],
        rounds, len(keys), expect_equal("select _key"))

    starts = [rng.randrange(max(1, n - 100)) for _ in range(QUERIES)]
    rng_q = db.prepare("SELECT * FROM item WHERE rank >= $1 AND rank < $2")
    rows["range 100"] = pair(
        "range 100",
        lambda: [sorted(slug_number(h.slug) for h in db.query_prepared(rng_q, [a, a + 100])) for a in starts],
        lambda: [sorted(int(k) for k, _ in con.execute("SELECT key, payload FROM item WHERE rank >= ? AND rank < ?",
                                                        (a, a + 100))) for a in starts],
        rounds, len(starts), expect_equal("range 100"))

    rows["count"] = pair(
        "count",
        lambda: json.loads(db.query("SELECT COUNT(*) AS n FROM item")[0].payload)["n"],
        lambda: con.execute("SELECT COUNT(*) FROM item").fetchone()[0],
        rounds, 1, expect_equal("count"))

    hop_q = db.prepare("SELECT COUNT(*) AS n FROM MATCH (a:item)-[:rel]->(b)-[:rel]->(c) WHERE a._key = $1")
    hop_keys = keys[:QUERIES]
    rows["2-hop"] = pair(
        "2-hop",
        lambda: [json.loads(db.query_prepared(hop_q, [str(k)])[0].payload)["n"] for k in hop_keys],
        lambda: [con.execute("SELECT COUNT(*) FROM rel r1 JOIN rel r2 ON r2.src = r1.dst WHERE r1.src = ?",
                             (k,)).fetchone()[0] for k in hop_keys],
        rounds, len(hop_keys), expect_equal("2-hop"))

    reference = Bm25Reference(data.bodies, [data.rare, data.common])
    for label, word in (("bm25 rare", data.rare), ("bm25 common", data.common)):
        scores = reference.scores({word}, varnoke_idf)
        theirs = None
        if tindex is not None:
            searcher = tindex.searcher()
            parsed = tindex.parse_query(word, ["body"])
            if searcher.num_segments == 1:  # filled in order: a hit's address is its document number
                theirs = lambda: [searcher.search(parsed, 10, count=False).hits  # noqa: E731
                                  for _ in range(QUERIES)]
            else:
                theirs = lambda: [[searcher.doc(a)["id"][0] for _, a in searcher.search(parsed, 10, count=False).hits]  # noqa: E731
                                  for _ in range(QUERIES)]

        def check(mine, peer, word=word, scores=scores):
            for hits in mine:
                check_top_k("varnoke", word, [slug_number(s) for s, _ in hits], scores, 10, 1e-9)
            for hits in peer or []:
                hits = [h if isinstance(h, int) else h[1].doc for h in hits]
                check_top_k("tantivy", word, hits, scores, 10, 1e-5)
        # Each side's hits are turned into document numbers after the timed calls.
        rows[label] = pair(label,
                           lambda word=word: [db.bm25_search("body", word, 10) for _ in range(QUERIES)],
                           theirs, rounds, QUERIES, check)

    db.set_hnsw_ef_search(EF_SEARCH)
    near = db.prepare("SELECT * FROM item WHERE VECTOR_NEAR(emb, $1, 10)")
    vectors = [q.tolist() for q in data.queries]
    exact = []
    for q in data.queries:
        d = ((data.vectors - q) ** 2).sum(axis=1)
        exact.append(set(np.argpartition(d, 10)[:10].tolist()))

    def recall_check(mine, peer):
        mine = [[slug_number(h.slug) for h in hits] for hits in mine]
        peer = None if peer is None else [labels[0].tolist() for labels, _ in peer]
        for name, answers in (("varnoke", mine), ("hnswlib", peer)):
            if answers is None:
                continue
            recall = sum(len(set(a) & e) for a, e in zip(answers, exact)) / (10 * len(exact))
            if recall < 0.9:
                raise AssertionError(f"vector_near: {name} recall {recall:.3f} < 0.9")
    rows["vector_near"] = pair(
        "vector_near",
        lambda: [db.query_prepared(near, [v]) for v in vectors],
        (lambda: [hindex.knn_query(q, k=10) for q in data.queries]) if hindex is not None else None,
        rounds, len(vectors), recall_check)

    centres = [(rng.uniform(-35.0, 35.0), -180.0 + 1.0 + rng.random() * max(data.span - 2.0, 0.0))
               for _ in range(QUERIES)]

    lats, lons = np.radians(np.array(data.lats)), np.radians(np.array(data.lons))

    def radius_check(mine, _):
        for (lat, lon), hits in zip(centres, mine):
            got = np.zeros(n, dtype=bool)
            got[[slug_number(h.slug) for h in hits]] = True
            p, lam = math.radians(lat), math.radians(lon)
            a = np.sin((lats - p) / 2) ** 2 + math.cos(p) * np.cos(lats) * np.sin((lons - lam) / 2) ** 2
            d = 2 * EARTH * np.arcsin(np.minimum(1.0, np.sqrt(a)))
            wrong = np.flatnonzero(((d < 0.99 * RADIUS) & ~got) | ((d > 1.01 * RADIUS) & got))
            if wrong.size:
                raise AssertionError(f"radius at {lat}, {lon}: document {wrong[0]} at {d[wrong[0]]:.0f} m")
    rows["radius"] = pair(
        "radius",
        lambda: [db.query(f"SELECT * FROM item WHERE ST_DWITHIN(geometry, POINT({lon!r} {lat!r}), {RADIUS!r})")
                 for lat, lon in centres],
        None, rounds, len(centres), radius_check)
    return rows


def measure_puts(db, con, data, rounds):
    """put of new documents and overwrite of existing ones, batches in turns, then the stores compared."""
    con.execute("PRAGMA synchronous = OFF")
    counter = iter(range(data.n, data.n + 10 ** 9))
    rows = {}

    def new_batch():
        fresh = [next(counter) for _ in range(BATCH)]
        return [(f"item/{i}", str(i), json.dumps({"_collection": "item", "rank": i, "body": "new words here",
                                                  "geometry": {"type": "Point", "coordinates": [0.5, 0.5]}}))
                for i in fresh]

    rng = random.Random(data.n + 1)
    olds = [rng.randrange(data.n) for _ in range(BATCH)]

    def old_batch():
        bump = next(counter)
        return [(f"item/{i}", str(i), data.text(i, rank=data.n * 10 + bump)) for i in olds]

    for label, make, sql in (("put", new_batch, "INSERT INTO item VALUES (?, ?, ?)"),
                             ("overwrite", old_batch, "INSERT OR REPLACE INTO item VALUES (?, ?, ?)")):
        batches = {}

        def mine():
            batch = batches["v"] = make()
            db.begin_bulk()
            for slug, _, text in batch:
                db.put(slug, text)
            db.end_bulk()

        def theirs():
            batch = batches["s"] = make()
            with con:
                con.executemany(sql, [(key, json.loads(text)["rank"], text) for _, key, text in batch])
        rows[label] = pair(label, mine, theirs, rounds, BATCH, lambda a, b: None)

    # Both sides were given batches of the same shape; the documents now stored must agree in number
    # and each side must read back what it was given last.
    if json.loads(db.query("SELECT COUNT(*) AS n FROM item")[0].payload)["n"] != \
            con.execute("SELECT COUNT(*) FROM item").fetchone()[0]:
        raise AssertionError("put: the stores hold different numbers of documents")
    for slug, key, text in batches["v"]:
        if json.loads(db.get(slug))["rank"] != json.loads(text)["rank"]:
            raise AssertionError(f"overwrite: {slug} does not read back")
    return rows


# ---- table ------------------------------------------------------------------------------------------

def fmt(seconds):
    if seconds is None:
        return "-"
    if seconds >= 0.1:
        return f"{seconds:.2f} s"
    if seconds >= 1e-4:
        return f"{seconds * 1e3:.2f} ms"
    return f"{seconds * 1e6:.1f} us"


def growth(times, sizes):
    if len(sizes) < 2 or times[0] is None or times[-1] is None:
        return None
    return (times[-1] / times[0]) ** (1.0 / math.log10(sizes[-1] / sizes[0]))


def per_document(g, sizes):
    """A growth per 10x of a whole-store cost (an open) as the growth of its cost per document."""
    return None if g is None else g / 10.0


def print_table(sizes, results, peers):
    names = list(results[sizes[0]])
    head = "".join(f"{f'{n:,}':>11}" for n in sizes)
    print(f"\n{'row':<24}{head}  {'per 10x':>8}  | peer{'':<10}{head}  {'per 10x':>8}  {'ratio':>6}")
    for name in names:
        mine = [results[n][name][0] for n in sizes]
        theirs = [results[n][name][1] for n in sizes]
        g, pg = growth(mine, sizes), growth(theirs, sizes)
        if name.startswith("open"):  # varnoke's open reads the whole store: its cost per document
            g = per_document(g, sizes)
        flag = "!" if g is not None and g > GROWTH_FLAG and (pg is None or pg <= GROWTH_FLAG) else " "
        ratio = f"{theirs[-1] / mine[-1]:6.3g}" if theirs[-1] is not None else "     -"
        print(f"{name:<24}" + "".join(f"{fmt(t):>11}" for t in mine)
              + f"  {g if g is None else round(g, 2)!s:>7}{flag} | {peers.get(name, '-'):<14}"
              + "".join(f"{fmt(t):>11}" for t in theirs)
              + f"  {pg if pg is None else round(pg, 2)!s:>8}  {ratio}")


PEERS = {"get": "sqlite3", "select _key": "sqlite3", "range 100": "sqlite3", "count": "sqlite3",
         "2-hop": "sqlite3", "bm25 rare": "tantivy", "bm25 common": "tantivy", "vector_near": "hnswlib",
         "radius": "-", "put": "sqlite3", "overwrite": "sqlite3", "open full": "sqlite3",
         "open read-only": "sqlite3", "open paged + query": "sqlite3"}


def run_size(n, rounds, root):
    started = time.perf_counter()
    data = Data(n)
    vpath, spath = os.path.join(root, f"v{n}"), os.path.join(root, f"s{n}.db")
    build_varnoke(vpath, data)
    build_sqlite(spath, data)
    tindex = load_tantivy(data.bodies, heap_size=1_000_000_000) if tantivy is not None else None
    hindex = build_hnswlib(data) if hnswlib is not None else None
    built = time.perf_counter() - started
    opens = measure_opens(vpath, spath, data, rounds)
    db = varnoke.DB(vpath)
    con = sqlite3.connect(spath)
    try:
        rows = measure_queries(db, con, data, rounds, tindex, hindex)
        rows.update(measure_puts(db, con, data, rounds))
    finally:
        db.close()
        con.close()
    rows["open full"] = (opens["full"], opens["sqlite3"])
    rows["open read-only"] = (opens["read-only"], opens["sqlite3"])
    rows["open paged + query"] = (opens["paged"], opens["sqlite3"])
    print(f"{n:,} documents: built in {built:.0f} s, measured in {time.perf_counter() - started - built:.0f} s; "
          f"load average {os.getloadavg()[0]:.1f}", flush=True)
    return rows


def open_parts(sizes, rounds, root):
    """The opens of directories holding the documents and one part more each, to see which part's
    loading grows faster than the data."""
    layouts = [("documents", ())] + [(f"+ {p}", (p,)) for p in PARTS] + [("all", PARTS)]
    times = {}
    for n in sizes:
        data = Data(n)
        for name, parts in layouts:
            path = os.path.join(root, f"parts{n}")
            build_varnoke(path, data, parts)
            times[(n, name)] = measure_opens(path, None, data, rounds)
            shutil.rmtree(path)
        print(f"{n:,} documents done; load average {os.getloadavg()[0]:.1f}", flush=True)
    head = "".join(f"{f'{n:,}':>11}" for n in sizes)
    print(f"\n{'directory':<14}" + "".join(f"  {mode:<{11 * len(sizes)}}{'per doc':>8}" for mode in ("full", "read-only", "paged")))
    print(f"{'':<14}" + f"{head}{'':>10}" * 3)
    for name, _ in layouts:
        line = f"{name:<14}"
        for mode in ("full", "read-only", "paged"):
            col = [times[(n, name)][mode] for n in sizes]
            g = per_document(growth(col, sizes), sizes)
            line += "".join(f"{fmt(t):>11}" for t in col) + f"{g if g is None else round(g, 2)!s:>10}"
        print(line)


def main():
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    parser.add_argument("--sizes", default="10000,100000", help="comma-separated document counts")
    parser.add_argument("--rounds", type=int, default=3)
    parser.add_argument("--dir", default=None, help="where the databases are built (a temporary folder in it)")
    parser.add_argument("--open-parts", action="store_true",
                        help="only the opens, of directories holding the documents and one part more each")
    args = parser.parse_args()
    sizes = sorted(int(s) for s in args.sizes.split(","))
    cpus = sorted(os.sched_getaffinity(0))
    print(f"CPUs {cpus}, best of {args.rounds}, load average {os.getloadavg()[0]:.1f}; peers: sqlite3 "
          f"{sqlite3.sqlite_version}, tantivy {'yes' if tantivy else 'missing'}, "
          f"hnswlib {'yes' if hnswlib else 'missing'}")
    root = tempfile.mkdtemp(prefix="growth_bench_", dir=args.dir)
    try:
        if args.open_parts:
            open_parts(sizes, args.rounds, root)
            return
        results = {n: run_size(n, args.rounds, root) for n in sizes}
    finally:
        shutil.rmtree(root, ignore_errors=True)
    print_table(sizes, results, PEERS)


if __name__ == "__main__":
    main()
