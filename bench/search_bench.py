#!/usr/bin/env python3
"""Fuzzy SEARCH against tantivy's fuzzy term queries on the same documents.

Needs tantivy (`scripts/bootstrap --bench` installs it) and the built module (PYTHONPATH=build).

Data: a vocabulary of made-up words whose frequencies follow Zipf's law (exponent 1.07), and n
documents of a title (5 words) and a body (30 words) drawn from it. Queries are vocabulary words
of the middle ranks with one substituted letter (words of 5 to 8 bytes, typo distance 1) or two
(words of 9 bytes and more, distance 2), so that the exact lookup misses and the fuzzy one runs.

Both sides answer the same question: the number of documents holding a term within the distance
in either field. varnoke runs `SELECT COUNT(*) FROM docs WHERE SEARCH('<term>', typo => d)`;
tantivy a boolean OR of one FuzzyTermQuery per field (transpositions cost 2, as in varnoke),
counting every hit. Reported: the build of each index (varnoke: CREATE INDEX over the stored
documents; tantivy: adding the documents and committing, one thread, in memory), queries per
second per distance, the ratios tantivy time / varnoke time (at least 1 means varnoke is as fast
or faster) and how many queries got equal counts. Each side is called once to warm, then timed in
--rounds rounds with the sides interleaved, keeping the best (time.perf_counter for both; the CPU
affinity the caller set, e.g. with taskset, is left alone). Several sizes in one run with --sizes.
"""
import argparse
import itertools
import json
import random

import tantivy

from varnoke import DB
from interleaved import best_of

LETTERS = "abcdefghijklmnopqrstuvwxyz"


def vocabulary(rng, size):
    words = set()
    while len(words) < size:
        n = rng.choice([3, 4, 5, 5, 6, 6, 7, 7, 8, 9, 10, 11, 12])
        words.add("".join(rng.choice(LETTERS) for _ in range(n)))
    return sorted(words, key=lambda w: rng.random())


def documents(rng, words, n):
    cumulative = list(itertools.accumulate(1 / (r + 1) ** 1.07 for r in range(len(words))))
    for i in range(n):
        yield (i, " ".join(rng.choices(words, cum_weights=cumulative, k=5)),
               " ".join(rng.choices(words, cum_weights=cumulative, k=30)))


def misspell(rng, word, edits):
    letters = list(word)
    for k in rng.sample(range(len(letters)), edits):
        letters[k] = rng.choice([c for c in LETTERS if c != letters[k]])
    return "".join(letters)


def queries(rng, words, count):
    middle = words[len(words) // 20: len(words) // 2]
    one = [misspell(rng, w, 1) for w in middle if 5 <= len(w) <= 8]
    two = [misspell(rng, w, 2) for w in middle if len(w) >= 9]
    return {1: rng.sample(one, min(count, len(one))), 2: rng.sample(two, min(count, len(two)))}


def varnoke_db(docs):
    db = DB()
    db.put_many([(f"d/{i}", json.dumps({"_collection": "docs", "title": t, "body": b})) for i, t, b in docs])
    return db


def varnoke_build(db):
    for field in ("title", "body"):
        db.execute(f"DROP INDEX IF EXISTS ON docs USING search ({field})")
    db.execute("CREATE INDEX ON docs USING search (title, body)")
    return db


def varnoke_counts(db, terms, d):
    return [json.loads(db.query(f"SELECT COUNT(*) AS k FROM docs WHERE SEARCH('{t}', typo => {d})")[0].payload)["k"]
            for t in terms]


def tantivy_build(docs):
    builder = tantivy.SchemaBuilder()
    builder.add_text_field("title", stored=False)
    builder.add_text_field("body", stored=False)
    schema = builder.build()
    index = tantivy.Index(schema)
    writer = index.writer(heap_size=200_000_000, num_threads=1)
    for _, t, b in docs:
        writer.add_document(tantivy.Document(title=t, body=b))
    writer.commit()
    writer.wait_merging_threads()
    index.reload()
    return schema, index


def tantivy_counts(schema, searcher, terms, d):
    counts = []
    for t in terms:
        fields = [(tantivy.Occur.Should, tantivy.Query.fuzzy_term_query(schema, f, t, distance=d,
                                                                        transposition_cost_one=False))
                  for f in ("title", "body")]
        counts.append(searcher.search(tantivy.Query.boolean_query(fields), limit=1, count=True).count)
    return counts


def main():
    parser = argparse.ArgumentParser(description=__doc__, formatter_class=argparse.RawDescriptionHelpFormatter)
    parser.add_argument("--sizes", default="10000,100000", help="document counts, comma-separated")
    parser.add_argument("--vocabulary", type=int, default=30000)
    parser.add_argument("--queries", type=int, default=200)
    parser.add_argument("--rounds", type=int, default=3)
    args = parser.parse_args()
    rng = random.Random(7)
    words = vocabulary(rng, args.vocabulary)
    qs = queries(rng, words, args.queries)
    print(f"warm, best of {args.rounds} interleaved rounds; ratio = tantivy time / varnoke time")
    print(f"{'docs':>8} {'build varnoke s':>16} {'build tantivy s':>16} {'ratio':>6}  "
          f"{'typo':>4} {'varnoke q/s':>12} {'tantivy q/s':>12} {'ratio':>6} {'same counts':>11}")
    for n in (int(s) for s in args.sizes.split(",")):
        docs = list(documents(random.Random(n), words, n))
        db = varnoke_db(docs)
        builds = best_of({"varnoke": lambda: varnoke_build(db), "tantivy": lambda: tantivy_build(docs)}, args.rounds)
        schema, index = builds["tantivy"][1]
        searcher = index.searcher()
        build_ratio = builds["tantivy"][0] / builds["varnoke"][0]
        for d in sorted(qs):
            terms = qs[d]
            runs = best_of({"varnoke": lambda: varnoke_counts(db, terms, d),
                            "tantivy": lambda: tantivy_counts(schema, searcher, terms, d)}, args.rounds)
            (mine, mc), (theirs, tc) = runs["varnoke"], runs["tantivy"]
            same = sum(a == b for a, b in zip(mc, tc))
            print(f"{n:>8} {builds['varnoke'][0]:>16.2f} {builds['tantivy'][0]:>16.2f} {build_ratio:>6.2f}  "
                  f"{d:>4} {len(terms) / mine:>12.0f} {len(terms) / theirs:>12.0f} {theirs / mine:>6.2f} "
                  f"{same:>5}/{len(mc):<5}")
        db.close()


if __name__ == "__main__":
    main()
