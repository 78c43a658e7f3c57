"""Full-text search against tantivy, sqlite3 FTS5 and duckdb, on one corpus in one process.

Documents (100k by default) are generated from a word list with Zipf frequencies, 8 to 40 words
each; queries are one to three words from the middle of the frequency range. Every comparison runs
each engine once to warm it, then `--rounds` rounds with the engines interleaved round by round,
and keeps each engine's best round (time.perf_counter for all; the process's CPU affinity is left
as the caller set it, e.g. `taskset -c 0,1`). Answers are asserted, and a wrong one stops the run:

  - BM25 top-k: the scores are recomputed here from the corpus (distinct query words, k1 = 1.2,
    b = 0.75, the same formula as varnoke and tantivy; FTS5 with its own idf, log((N - n + 0.5) /
    (n + 0.5)) floored at 1e-6, and each word of the query counted as often as it is written). An
    engine's top-k must be a top-k of those scores: as many hits as the reference, every document
    scoring above the k-th score present, and every hit scoring within a tolerance of the k-th score
    or above it (ties at the cut may go either way). The tolerance is 1e-9 relative for varnoke and
    FTS5 (doubles) and 1e-5 for tantivy, which adds its scores in 32-bit floats. varnoke's scores
    must also equal the reference within 1e-9, through `bm25_search` and through SQL.
  - LIKE: for each pattern every engine returns the keys (ids) of exactly the documents a scan of
    the corpus finds holding it, each row with its document's text; every COUNT(*) is their number.
  - index build: every index built finds the same documents for a word as a scan of the corpus.

  bm25_top10:   BM25 top-10: varnoke `bm25_search` vs tantivy (`searcher.search(q, 10, count=False)`,
                which lets it skip by block bounds too, with each hit's stored id read, and with the
                hit addresses only when the index is one segment) vs sqlite3 FTS5
                `ORDER BY bm25(docs) LIMIT 10`, and varnoke through SQL (`SELECT _key, BM25(...) AS s
                ... ORDER BY BM25(...) DESC LIMIT 10`, which the index's top k answers; its hits are a
                top-k of the reference and its scores those of `bm25_search`); `--terms` picks the
                queries: one to three words from the middle of the frequencies (mixed, the default),
                one rare word or one common word;
  like_gin:     `LIKE '%term%'` (`--patterns` patterns of 3 to 5 letters) with a GIN index vs
                sqlite3 FTS5 with tokenize='trigram' (sqlite3's own trigram index serving LIKE; the
                plan is checked to use it), sqlite3's LIKE scan and duckdb's LIKE, the rows with their
                texts; then COUNT(*) of the same LIKEs, varnoke vs the FTS5 trigram index;
  index_build:  from the Python strings to a built index: varnoke `put_many` of JSON texts (made
                with json.dumps inside the time) with the BM25 index declared first, and `put_many`
                then CREATE INDEX (also with the JSON texts made beforehand), vs tantivy's writer
                (Documents made inside the time) vs FTS5 inserts in one transaction. varnoke's build
                spreads over the CPUs the process may use, so each varnoke row is timed twice: with
                all of them (against tantivy with as many writer threads) and with the process
                narrowed to one of them for the call (against tantivy with one thread, and FTS5,
                both narrowed to the same CPU for the call);
  single_puts:  10k single puts into a collection with BM25 and GIN indexes, timed per block of
                1000 as the collection grows (the per-put cost should stay flat).

Ratio = peer time / varnoke time (above 1: varnoke is faster). Peers that are not installed are
skipped (scripts/bootstrap --bench installs them).
Run: PYTHONPATH=build taskset -c 0,1 python3 bench/text_bench.py [--docs N] [--queries N] [--patterns N]
         [--rounds N] [--terms mixed|rare|common] [--only NAME,...]
"""

import argparse
import itertools
import json
import math
import os
import random
import sqlite3
import tempfile
import time

import varnoke
from interleaved import best_of

try:
    import tantivy
except ImportError:  # optional peer
    tantivy = None
try:
    import duckdb
except ImportError:  # optional peer
    duckdb = None

VOCABULARY = 20_000
SINGLE_PUTS = 10_000
BLOCK = 1_000
TOP_K = 10


# ---- corpus ---------------------------------------------------------------------------------------

def make_words(count, rng):
    letters = "abcdefghijklmnopqrstuvwxyz"
    words = set()
    while len(words) < count:
        words.add("".join(rng.choice(letters) for _ in range(rng.randint(3, 10))))
    return sorted(words)


def zipf_weights(count, s=1.07):
    return [1.0 / (rank ** s) for rank in range(1, count + 1)]


def make_corpus(count, query_count, like_count=20, seed=42, terms="mixed"):
    rng = random.Random(seed)
    words = make_words(VOCABULARY, rng)
    # The running sums made once (choices makes them from the weights on every call otherwise): the
    # same draws, without a pass over the vocabulary per document.
    cum_weights = list(itertools.accumulate(zipf_weights(len(words))))
    docs = [" ".join(rng.choices(words, cum_weights=cum_weights, k=rng.randint(8, 40))) for _ in range(count)]
    queries = [" ".join(rng.choice(words[20:2000]) for _ in range(rng.randint(1, 3))) for _ in range(query_count)]
    if terms == "rare":  # one word of rank 3,000 to 3,200: in about 1 document in 2,000
        queries = [rng.choice(words[3000:3200]) for _ in range(query_count)]
    elif terms == "common":  # the most frequent word: in about 2 documents in 3
        queries = [words[0]] * query_count
    like_terms = [rng.choice(words[50:3000])[:5] for _ in range(like_count)]
    return docs, queries, like_terms


# ---- timing ---------------------------------------------------------------------------------------

def report(title, timings, units, unit, base):
    """Prints each engine's best time, rate and ratio (peer time / `base`'s time)."""
    print(f"\n{title}")
    base_seconds = timings[base][0]
    for name, (seconds, _) in timings.items():
        ratio = "" if name == base else f"ratio {seconds / base_seconds:6.2f}"
        print(f"  {name:<34} {seconds * 1000:10.1f} ms  {units / seconds:>14,.0f} {unit}/s  {ratio}")


# ---- reference answers ------------------------------------------------------------------------------

def varnoke_idf(n, df):
    idf = math.log(((n - df) + 0.5) / (df + 0.5) + 1.0)
    return idf if idf > 0.0 else 0.0


def fts5_idf(n, df):
    idf = math.log((n - df + 0.5) / (df + 0.5))
    return idf if idf > 0.0 else 1e-6


def term_score(idf, tf, dl, avgdl):
    # The order of operations of varnoke's scorer, so that its doubles match bit for bit.
    return (tf * 2.2 * idf) / ((dl * 0.75 / avgdl + 0.25) * 1.2 + tf)


class Bm25Reference:
    """BM25 scores of every document for the queries' words, computed from the corpus."""

    def __init__(self, docs, queries):
        wanted = {w for q in queries for w in q.split()}
        self.postings = {w: [] for w in wanted}
        self.lengths = []
        for i, d in enumerate(docs):
            words = d.split()
            self.lengths.append(len(words))
            counts = {}
            for w in words:
                if w in wanted:
                    counts[w] = counts.get(w, 0) + 1
            for w, tf in counts.items():
                self.postings[w].append((i, tf))
        self.n = len(docs)
        self.avgdl = sum(self.lengths) / self.n

    def scores(self, words, idf_of):
        """doc -> score, summed over `words` (repeat a word to count it twice)."""
        scores = {}
        for w in words:
            idf = idf_of(self.n, len(self.postings[w]))
            for doc, tf in self.postings[w]:
                scores[doc] = scores.get(doc, 0.0) + term_score(idf, tf, self.lengths[doc], self.avgdl)
        return scores


def check_top_k(name, query, hits, scores, k, tolerance):
    """Fails unless `hits` (document numbers) is a top-k of `scores`, ties at the k-th score either way."""
    ranked = sorted(scores.values(), reverse=True)
    want = min(k, len(ranked))
    if len(hits) != want or len(set(hits)) != want:
        raise AssertionError(f"{name}, query {query!r}: {len(hits)} hits, the reference has {want}")
    if want == 0:
        return
    cut = ranked[want - 1]
    slack = tolerance * abs(cut)
    missing = [d for d, s in scores.items() if s > cut + slack and d not in hits]
    low = [d for d in hits if scores.get(d, 0.0) < cut - slack]
    if missing or low:
        raise AssertionError(f"{name}, query {query!r}: not a top-{k} (k-th score {cut!r}; missing "
                             f"{missing[:5]}, below the cut {low[:5]})")


def check_scores(name, query, got, want, tolerance=1e-9):
    if len(got) != len(want) or any(abs(a - b) > tolerance * abs(b) for a, b in zip(got, want)):
        raise AssertionError(f"{name}, query {query!r}: scores {got[:3]}..., reference {want[:3]}...")


# ---- engines ------------------------------------------------------------------------------------

def varnoke_docs(docs):
    return [(f"docs/{i}", json.dumps({"_collection": "docs", "body": d})) for i, d in enumerate(docs)]


def load_varnoke(docs, kinds, index_first=True, texts=None):
    """`texts`: the JSON texts of `docs` made beforehand (else made here, as part of the load)."""
    db = varnoke.DB()
    statements = [f"CREATE INDEX ON docs USING {kind} (body)" for kind in kinds]
    if index_first:
        for s in statements:
            db.execute(s)
    db.put_many(texts if texts is not None else varnoke_docs(docs))
    if not index_first:
        for s in statements:
            db.execute(s)
    return db


def load_fts5(docs):
    con = sqlite3.connect(":memory:")
    con.execute("CREATE VIRTUAL TABLE docs USING fts5(body)")
    with con:
        con.executemany("INSERT INTO docs(rowid, body) VALUES (?, ?)", enumerate(docs))
    return con


def load_tantivy(docs, threads=1, heap_size=200_000_000):
    builder = tantivy.SchemaBuilder()
    builder.add_integer_field("id", stored=True, fast=True)
    builder.add_text_field("body", stored=False)
    index = tantivy.Index(builder.build())
    writer = index.writer(heap_size=heap_size, num_threads=threads)
    for i, d in enumerate(docs):
        writer.add_document(tantivy.Document(id=i, body=d))
    writer.commit()
    writer.wait_merging_threads()
    index.reload()
    return index


def doc_number(slug):
    return int(slug.rsplit("/", 1)[1])


# ---- comparisons ------------------------------------------------------------------------------------

def bm25_top10(docs, queries, rounds):
    db = load_varnoke(docs, ["bm25"])
    # Each engine is timed returning its own hits; they become document numbers afterwards, for the
    # answer checks.
    engines = {"varnoke bm25_search": lambda: [db.bm25_search("body", q, TOP_K) for q in queries]}
    numbers = {"varnoke bm25_search": lambda hits: [doc_number(s) for s, _ in hits]}
    top_k_sql = [f"SELECT _key, BM25(body, '{q}') AS s FROM docs ORDER BY BM25(body, '{q}') DESC LIMIT {TOP_K}"
                 for q in queries]
    engines["varnoke SQL ORDER BY BM25 LIMIT"] = lambda: [db.query(s) for s in top_k_sql]
    numbers["varnoke SQL ORDER BY BM25 LIMIT"] = lambda hits: [doc_number(h.slug) for h in hits]
    if tantivy is not None:
        index = load_tantivy(docs)
        searcher = index.searcher()
        parsed = [index.parse_query(q, ["body"]) for q in queries]
        engines["tantivy"] = lambda: [[searcher.doc(a)["id"][0] for _, a in searcher.search(p, TOP_K, count=False).hits]
                                      for p in parsed]
        numbers["tantivy"] = list
        if searcher.num_segments == 1:
            # One segment filled in order: a hit's address is its document number, no stored field read.
            engines["tantivy, addresses only"] = lambda: [searcher.search(p, TOP_K, count=False).hits for p in parsed]
            numbers["tantivy, addresses only"] = lambda hits: [a.doc for _, a in hits]
    con = load_fts5(docs)
    fts = "SELECT rowid FROM docs WHERE docs MATCH ? ORDER BY bm25(docs) LIMIT 10"
    fts_queries = [" OR ".join(q.split()) for q in queries]
    engines["sqlite3 FTS5 bm25()"] = lambda: [[r for (r,) in con.execute(fts, (q,))] for q in fts_queries]
    numbers["sqlite3 FTS5 bm25()"] = list
    timings = best_of(engines, rounds)
    timings = {name: (seconds, [numbers[name](hits) for hits in answers])
               for name, (seconds, answers) in timings.items()}
    report(f"BM25 top-{TOP_K}, {len(docs):,} documents, {len(queries)} queries (best of {rounds})",
           timings, len(queries), "queries", "varnoke bm25_search")

    reference = Bm25Reference(docs, queries)
    exact = [reference.scores(set(q.split()), varnoke_idf) for q in queries]
    fts_exact = [reference.scores(q.split(), fts5_idf) for q in queries]
    for name, (_, answers) in timings.items():
        tolerance = 1e-5 if name.startswith("tantivy") else 1e-9
        truth = fts_exact if name.startswith("sqlite3") else exact
        for q, hits, scores in zip(queries, answers, truth):
            if name.startswith("varnoke SQL") and len(scores) < TOP_K:
                # ORDER BY ranks every row: after the documents holding a word come the others, in
                # the order they were put (by document number here).
                unscored = [d for d in range(len(docs)) if d not in scores][:TOP_K - len(scores)]
                if hits[len(scores):] != unscored:
                    raise AssertionError(f"{name}, query {q!r}: rows without a score {hits[len(scores):]}")
                hits = hits[:len(scores)]
            check_top_k(name, q, hits, scores, TOP_K, tolerance)
    direct = [[score for _, score in db.bm25_search("body", q, TOP_K)] for q in queries]
    for q, got, scores in zip(queries, direct, exact):
        check_scores("varnoke bm25_search", q, got, sorted(scores.values(), reverse=True)[:TOP_K])
    print(f"  answers: every engine's top-{TOP_K} of every query is a top-{TOP_K} of the reference scores "
          f"(ties at the cut either way); varnoke's scores equal the reference")
    # Equal scores come out by node id from bm25_search and in member order from SQL, so the SQL
    # answers compare by score sequence (their hits were checked as a top-k above).
    for q, s, want in zip(queries, top_k_sql, direct):
        got = [json.loads(h.payload)["s"] for h in db.query(s)]
        check_scores("varnoke SQL ORDER BY BM25 LIMIT", q, got[:len(want)], want)
        if any(x != 0 for x in got[len(want):]):
            raise AssertionError(f"varnoke SQL ORDER BY BM25 LIMIT, query {q!r}: scores {got}")
    # The same question with a BM25 filter and whole rows.
    sql = [f"SELECT BM25(body, '{q}') AS s FROM docs WHERE BM25(body, '{q}') > 0 ORDER BY s DESC LIMIT {TOP_K}"
           for q in queries]
    seconds, scores = best_of({"sql": lambda: [[json.loads(r.payload)["s"] for r in db.query(s)] for s in sql]},
                              rounds)["sql"]
    for q, got, want in zip(queries, scores, direct):
        check_scores("varnoke SQL", q, got, want)
    print(f"  SQL top-{TOP_K}: the scores equal bm25_search's. SELECT * ... WHERE BM25 > 0 ORDER BY BM25 LIMIT "
          f"{TOP_K}: {seconds * 1000:.1f} ms, {len(queries) / seconds:,.0f} queries/s, "
          f"{seconds / timings['varnoke bm25_search'][0]:.2f}x the time of bm25_search, same scores")


def like_gin(docs, terms, rounds):
    db = load_varnoke(docs, ["gin"])
    rows = "SELECT * FROM docs WHERE body LIKE '%{}%'"
    count = "SELECT COUNT(*) FROM docs WHERE body LIKE '%{}%'"
    engines = {"varnoke LIKE + GIN": lambda: [db.query(rows.format(t)) for t in terms]}
    counts = {"varnoke COUNT(*) LIKE + GIN": lambda: [db.query(count.format(t))[0].payload for t in terms]}
    tri = sqlite3.connect(":memory:")
    tri.execute("CREATE VIRTUAL TABLE docs USING fts5(body, tokenize='trigram')")
    with tri:
        tri.executemany("INSERT INTO docs(rowid, body) VALUES (?, ?)", enumerate(docs))
    like = "SELECT rowid, body FROM docs WHERE body LIKE ?"
    tri_count = "SELECT COUNT(*) FROM docs WHERE body LIKE ?"
    for statement in (like, tri_count):
        plan = " ".join(row[-1] for row in tri.execute("EXPLAIN QUERY PLAN " + statement, (f"%{terms[0]}%",)))
        if "VIRTUAL TABLE INDEX" not in plan or min(map(len, terms)) < 3:
            raise AssertionError(f"sqlite3 FTS5 trigram does not serve the LIKE: {plan}")
    engines["sqlite3 FTS5 trigram LIKE"] = lambda: [tri.execute(like, (f"%{t}%",)).fetchall() for t in terms]
    counts["sqlite3 FTS5 trigram COUNT(*)"] = lambda: [tri.execute(tri_count, (f"%{t}%",)).fetchone()[0]
                                                       for t in terms]
    con = sqlite3.connect(":memory:")
    con.execute("CREATE TABLE docs (id INTEGER PRIMARY KEY, body TEXT)")
    with con:
        con.executemany("INSERT INTO docs VALUES (?, ?)", enumerate(docs))
    con.execute("PRAGMA case_sensitive_like = ON")
    engines["sqlite3 LIKE (scan)"] = lambda: [con.execute("SELECT * FROM docs WHERE body LIKE ?", (f"%{t}%",)).fetchall()
                                              for t in terms]
    if duckdb is not None:
        duck = duckdb.connect()
        duck.execute("CREATE TABLE docs (id INTEGER, body VARCHAR)")
        duck.executemany("INSERT INTO docs VALUES (?, ?)", list(enumerate(docs)))
        engines["duckdb LIKE"] = lambda: [duck.execute("SELECT * FROM docs WHERE body LIKE ?", [f"%{t}%"]).fetchall()
                                          for t in terms]
    timings = best_of(engines, rounds)
    report(f"LIKE '%term%', {len(docs):,} documents, {len(terms)} patterns (best of {rounds})",
           timings, len(terms), "queries", "varnoke LIKE + GIN")
    count_timings = best_of(counts, rounds)
    report(f"COUNT(*) of LIKE '%term%', {len(docs):,} documents, {len(terms)} patterns (best of {rounds})",
           count_timings, len(terms), "queries", "varnoke COUNT(*) LIKE + GIN")
    # The reference is a scan of the corpus here; every engine must return exactly its documents: the
    # keys of varnoke's rows, the rowids or ids of the others' (and each row's text, where it has one).
    truth = [[i for i, d in enumerate(docs) if t in d] for t in terms]
    for name, (_, answers) in timings.items():
        for t, found, want in zip(terms, answers, truth):
            if name.startswith("varnoke"):
                got = sorted(doc_number(h.slug) for h in found)
                texts = {doc_number(h.slug): json.loads(h.payload)["body"] for h in found}
            else:
                got = sorted(r[0] for r in found)
                texts = {r[0]: r[1] for r in found}
            if got != want:
                missing, extra = sorted(set(want) - set(got))[:5], sorted(set(got) - set(want))[:5]
                raise AssertionError(f"{name}, LIKE '%{t}%': {len(got)} rows, the corpus holds {len(want)}; "
                                     f"missing keys {missing}, extra keys {extra}")
            if any(texts[i] != docs[i] for i in got):
                raise AssertionError(f"{name}, LIKE '%{t}%': a row's text is not its document's")
    for name, (_, answers) in count_timings.items():
        got = [json.loads(a)["count"] if name.startswith("varnoke") else a for a in answers]
        if got != [len(w) for w in truth]:
            raise AssertionError(f"{name}: counts differ from the corpus's")
    print(f"  answers: every engine returns the keys of exactly the documents holding the pattern, with their "
          f"texts ({sum(map(len, truth)):,} rows over the {len(terms)} patterns), and every count is theirs")


def on_one_cpu(fn):
    """`fn` run with the process narrowed to the first CPU it may use, then given its CPUs back:
    varnoke's build spreads over the CPUs the caller allows, so this is its one-thread form."""
    def run():
        allowed = os.sched_getaffinity(0)
        os.sched_setaffinity(0, {min(allowed)})
        try:
            return fn()
        finally:
            os.sched_setaffinity(0, allowed)
    return run


def index_build(docs, rounds):
    texts = varnoke_docs(docs)
    cpus = len(os.sched_getaffinity(0))
    many = f"{cpus} CPUs"
    engines = {
        f"varnoke index, then put_many ({many})": lambda: load_varnoke(docs, ["bm25"]),
        f"varnoke put_many, then index ({many})": lambda: load_varnoke(docs, ["bm25"], index_first=False),
        f"varnoke ditto, JSON made before ({many})": lambda: load_varnoke(docs, ["bm25"], index_first=False,
                                                                          texts=texts),
        "varnoke index, then put_many (1 CPU)": on_one_cpu(lambda: load_varnoke(docs, ["bm25"])),
        "varnoke put_many, then index (1 CPU)": on_one_cpu(lambda: load_varnoke(docs, ["bm25"], index_first=False)),
        "varnoke ditto, JSON made before (1 CPU)": on_one_cpu(lambda: load_varnoke(docs, ["bm25"], index_first=False,
                                                                                   texts=texts)),
    }
    if tantivy is not None:
        engines["tantivy (1 thread, 1 CPU)"] = on_one_cpu(lambda: load_tantivy(docs, 1))
        engines[f"tantivy ({cpus} threads)"] = lambda: load_tantivy(docs, cpus)
    engines["sqlite3 FTS5 (1 CPU)"] = on_one_cpu(lambda: load_fts5(docs))
    timings = best_of(engines, rounds)
    report(f"Index build, {len(docs):,} documents, {cpus} CPUs allowed (best of {rounds})", timings, len(docs),
           "docs", "varnoke index, then put_many (1 CPU)")
    # Each peer against varnoke on as many threads: tantivy's writer threads, FTS5 one.
    pairs = [("sqlite3 FTS5 (1 CPU)", "1 CPU")]
    if tantivy is not None:
        pairs += [("tantivy (1 thread, 1 CPU)", "1 CPU"), (f"tantivy ({cpus} threads)", many)]
    for peer, side in pairs:
        ratios = []
        for form in ("index, then put_many", "put_many, then index", "ditto, JSON made before"):
            ratios.append(f"{timings[peer][0] / timings[f'varnoke {form} ({side})'][0]:.2f}")
        print(f"  ratio {peer} / varnoke ({side}): index first {ratios[0]}, index after {ratios[1]}, "
              f"JSON made before {ratios[2]}")

    def varnoke_count(db):
        return len(db.bm25_search("body", docs[0].split()[0], len(docs)))

    counts = {name: varnoke_count for name in engines if name.startswith("varnoke")}
    counts["sqlite3 FTS5 (1 CPU)"] = lambda con: con.execute("SELECT count(*) FROM docs WHERE docs MATCH ?",
                                                     (docs[0].split()[0],)).fetchone()[0]
    if tantivy is not None:
        def tantivy_count(index):
            return index.searcher().search(index.parse_query(docs[0].split()[0], ["body"]), 1, count=True).count
        counts["tantivy (1 thread, 1 CPU)"] = counts[f"tantivy ({cpus} threads)"] = tantivy_count
    word = docs[0].split()[0]
    want = sum(word in d.split() for d in docs)
    found = {name: counts[name](built) for name, (_, built) in timings.items()}
    wrong = {name: n for name, n in found.items() if n != want}
    if wrong:
        raise AssertionError(f"documents holding {word!r}: the corpus has {want}, the indexes found {wrong}")
    print(f"  answers: every index finds the {want:,} documents holding {word!r}")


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
            begin = time.perf_counter()
            for slug, text in block:
                db.put(slug, text)
            seconds = time.perf_counter() - begin
            print(f"  puts {start:>6}-{start + BLOCK - 1:<6} {seconds / BLOCK * 1e6:8.1f} us/put")
        db.end_bulk()
        db.close()


def main():
    parser = argparse.ArgumentParser(description=__doc__, formatter_class=argparse.RawDescriptionHelpFormatter)
    parser.add_argument("--docs", type=int, default=100_000)
    parser.add_argument("--queries", type=int, default=200)
    parser.add_argument("--patterns", type=int, default=200, help="LIKE patterns")
    parser.add_argument("--rounds", type=int, default=3)
    parser.add_argument("--terms", choices=("mixed", "rare", "common"), default="mixed", help="BM25 query words")
    parser.add_argument("--only", default="bm25_top10,like_gin,index_build,single_puts",
                        help="comparisons to run, comma-separated")
    args = parser.parse_args()
    docs, queries, like_terms = make_corpus(args.docs, args.queries, args.patterns, terms=args.terms)
    only = set(args.only.split(","))
    print(f"{args.docs:,} documents, {VOCABULARY:,} words with Zipf frequencies")
    if "bm25_top10" in only:
        bm25_top10(docs, queries, args.rounds)
    if "like_gin" in only:
        like_gin(docs, like_terms, args.rounds)
    if "index_build" in only:
        index_build(docs, args.rounds)
    if "single_puts" in only:
        single_puts(docs)


if __name__ == "__main__":
    main()
