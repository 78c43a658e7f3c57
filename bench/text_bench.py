"""Full-text search against tantivy, sqlite3 FTS5 and duckdb, one run.

Documents (100k by default) are generated from a word list with Zipf frequencies, 8 to 40 words
each. Every comparison is one function, run on the same corpus and reporting times and ratios:

  - bm25_top10:   BM25 top-10 queries/s: varnoke `bm25_search` vs tantivy (`searcher.search`,
                  limit 10) vs sqlite3 FTS5 `ORDER BY bm25(docs) LIMIT 10`;
  - like_gin:     `LIKE '%term%'` with a GIN index vs sqlite3's LIKE scan and duckdb's LIKE;
  - index_build:  loading the documents and building the index: varnoke put_many + CREATE INDEX
                  USING bm25 vs tantivy's writer vs FTS5 inserts in one transaction;
  - single_puts:  10k single puts into a collection with BM25 and GIN indexes, timed per block of
                  1000 as the collection grows (the per-put cost should stay flat).

Peers that are not installed are skipped (pip install tantivy duckdb; scripts/bootstrap --bench).
Run: PYTHONPATH=build python3 bench/text_bench.py [count]
"""

import json
import random
import sqlite3
import sys
import tempfile
import time

import varnoke

try:
    import tantivy
except ImportError:  # optional peer
    tantivy = None
try:
    import duckdb
except ImportError:  # optional peer
    duckdb = None

COUNT = int(sys.argv[1]) if len(sys.argv) > 1 and sys.argv[1].isdigit() else 100_000
VOCABULARY = 20_000
QUERY_COUNT = 200
LIKE_TERMS = 20
SINGLE_PUTS = 10_000
BLOCK = 1_000


# ---- corpus ---------------------------------------------------------------------------------------

def make_words(count, rng):
    letters = "abcdefghijklmnopqrstuvwxyz"
    words = set()
    while len(words) < count:
        words.add("".join(rng.choice(letters) for _ in range(rng.randint(3, 10))))
    return sorted(words)


def zipf_weights(count, s=1.07):
    return [1.0 / (rank ** s) for rank in range(1, count + 1)]


def make_corpus(count, seed=42):
    rng = random.Random(seed)
    words = make_words(VOCABULARY, rng)
    weights = zipf_weights(len(words))
    docs = [" ".join(rng.choices(words, weights, k=rng.randint(8, 40))) for _ in range(count)]
    # Queries of one to three words, mostly from the middle of the frequency range.
    queries = [" ".join(rng.choice(words[20:2000]) for _ in range(rng.randint(1, 3))) for _ in range(QUERY_COUNT)]
    like_terms = [rng.choice(words[50:3000])[:5] for _ in range(LIKE_TERMS)]
    return words, docs, queries, like_terms


def timed(fn):
    start = time.perf_counter()
    out = fn()
    return time.perf_counter() - start, out


def report(title, rows):
    """rows: (engine, seconds, unit count, unit name); ratios are against varnoke."""
    print(f"\n{title}")
    base = rows[0][1] if rows else None
    for engine, seconds, units, unit in rows:
        rate = f"{units / seconds:,.0f} {unit}/s" if seconds > 0 else "-"
        ratio = f"{seconds / base:.2f}x varnoke time" if base else ""
        print(f"  {engine:<22} {seconds * 1000:10.1f} ms  {rate:>22}  {ratio}")


# ---- engines ------------------------------------------------------------------------------------

def load_varnoke(docs, kinds):
    db = varnoke.DB()
    for kind in kinds:
        db.execute(f"CREATE INDEX ON docs USING {kind} (body)")
    db.put_many([(f"docs/{i}", json.dumps({"_collection": "docs", "body": d})) for i, d in enumerate(docs)])
    return db


def load_fts5(docs):
    con = sqlite3.connect(":memory:")
    con.execute("CREATE VIRTUAL TABLE docs USING fts5(body)")
    with con:
        con.executemany("INSERT INTO docs(rowid, body) VALUES (?, ?)", enumerate(docs))
    return con


def load_tantivy(docs):
    builder = tantivy.SchemaBuilder()
    builder.add_integer_field("id", stored=True)
    builder.add_text_field("body", stored=False)
    schema = builder.build()
    index = tantivy.Index(schema)
    writer = index.writer()
    for i, d in enumerate(docs):
        writer.add_document(tantivy.Document(id=i, body=d))
    writer.commit()
    index.reload()
    return index


# ---- comparisons ------------------------------------------------------------------------------------

def bm25_top10(docs, queries):
    rows = []
    db = load_varnoke(docs, ["bm25"])
    seconds, _ = timed(lambda: [db.bm25_search("body", q, 10) for q in queries])
    rows.append(("varnoke bm25_search", seconds, len(queries), "queries"))
    if tantivy is not None:
        index = load_tantivy(docs)
        searcher = index.searcher()
        parsed = [index.parse_query(q, ["body"]) for q in queries]
        seconds, _ = timed(lambda: [searcher.search(p, 10).hits for p in parsed])
        rows.append(("tantivy", seconds, len(queries), "queries"))
    con = load_fts5(docs)
    sql = "SELECT rowid, bm25(docs) FROM docs WHERE docs MATCH ? ORDER BY bm25(docs) LIMIT 10"
    fts_queries = [" OR ".join(q.split()) for q in queries]
    seconds, _ = timed(lambda: [con.execute(sql, (q,)).fetchall() for q in fts_queries])
    rows.append(("sqlite3 FTS5 bm25()", seconds, len(queries), "queries"))
    report(f"BM25 top-10, {len(docs):,} documents", rows)


def like_gin(docs, terms):
    rows = []
    db = load_varnoke(docs, ["gin"])
    counts = {}
    seconds, _ = timed(lambda: [counts.setdefault(t, len(db.query(f"SELECT * FROM docs WHERE body LIKE '%{t}%'")))
                                for t in terms])
    rows.append(("varnoke LIKE + GIN", seconds, len(terms), "queries"))
    con = sqlite3.connect(":memory:")
    con.execute("CREATE TABLE docs (id INTEGER PRIMARY KEY, body TEXT)")
    with con:
        con.executemany("INSERT INTO docs VALUES (?, ?)", enumerate(docs))
    con.execute("PRAGMA case_sensitive_like = ON")
    seconds, lite = timed(lambda: [con.execute("SELECT * FROM docs WHERE body LIKE ?", (f"%{t}%",)).fetchall()
                                   for t in terms])
    rows.append(("sqlite3 LIKE", seconds, len(terms), "queries"))
    mismatched = [t for t, found in zip(terms, lite) if counts[t] != len(found)]
    if duckdb is not None:
        duck = duckdb.connect()
        duck.execute("CREATE TABLE docs (id INTEGER, body VARCHAR)")
        duck.executemany("INSERT INTO docs VALUES (?, ?)", list(enumerate(docs)))
        seconds, _ = timed(lambda: [duck.execute("SELECT * FROM docs WHERE body LIKE ?", [f"%{t}%"]).fetchall()
                                    for t in terms])
        rows.append(("duckdb LIKE", seconds, len(terms), "queries"))
    report(f"LIKE '%term%', {len(docs):,} documents" + (f" (row counts differ: {mismatched})" if mismatched else ""),
           rows)


def index_build(docs):
    rows = []
    seconds, _ = timed(lambda: load_varnoke(docs, ["bm25"]))
    rows.append(("varnoke put_many+bm25", seconds, len(docs), "docs"))
    if tantivy is not None:
        seconds, _ = timed(lambda: load_tantivy(docs))
        rows.append(("tantivy", seconds, len(docs), "docs"))
    seconds, _ = timed(lambda: load_fts5(docs))
    rows.append(("sqlite3 FTS5", seconds, len(docs), "docs"))
    report(f"Index build, {len(docs):,} documents", rows)


def single_puts(docs):
    print(f"\n{SINGLE_PUTS:,} single puts into a collection with BM25 and GIN indexes (per put, by block)")
    with tempfile.TemporaryDirectory() as path:
        db = varnoke.DB(path)
        db.execute("CREATE INDEX ON docs USING bm25 (body)")
        db.execute("CREATE INDEX ON docs USING gin (body)")
        db.begin_bulk()  # no sync per put: the index upkeep is what is timed
        for start in range(0, SINGLE_PUTS, BLOCK):
            block = [(f"docs/{i}", json.dumps({"_collection": "docs", "body": docs[i % len(docs)]}))
                     for i in range(start, start + BLOCK)]
            seconds, _ = timed(lambda: [db.put(slug, text) for slug, text in block])
            print(f"  puts {start:>6}-{start + BLOCK - 1:<6} {seconds / BLOCK * 1e6:8.1f} us/put")
        db.end_bulk()
        db.close()


def main():
    _, docs, queries, like_terms = make_corpus(COUNT)
    print(f"{COUNT:,} documents, {VOCABULARY:,} words with Zipf frequencies")
    bm25_top10(docs, queries)
    like_gin(docs, like_terms)
    index_build(docs)
    single_puts(docs)


if __name__ == "__main__":
    main()
