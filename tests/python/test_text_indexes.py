"""BM25 and GIN/gist indexes: BM25 scores against a reference computation, LIKE/ILIKE answers that
no index changes, and the same answers after compaction, reopen, open_read_only and open_paged
(also after writes on a paged handle), with damaged index files rebuilt rather than served."""

import json
import math
import os
import random
import re
import shutil
from collections import Counter

import pytest

from open_modes import open_mode
from varnoke import DB

K1, B = 1.2, 0.75
WORDS = ["apple", "banana", "cherry", "date", "elder", "fig", "grape", "honey", "Apple", "BANANA",
         "ΟΔΟΣ", "οδος", "σοφος", "ΣΟΦΟΣ", "Σίσυφος", "snake_case", "100%", "a_b", "x", "ab", "Éclair", "éclair"]


def tokens(text):
    """The tokenizer's terms for these ASCII-and-Greek texts: lower-cased word runs of >= 3 bytes."""
    out = []
    for run in re.findall(r"[^\W_]+", text):
        low = run.lower()
        if len(low.encode()) >= 3:
            out.append(low)
    return out


def reference_bm25(docs, query):
    """Okapi BM25 over `docs` (slug -> text), k1 = 1.2 and b = 0.75, each query term once."""
    terms = {s: tokens(t) for s, t in docs.items()}
    n = len(terms)
    avgdl = sum(len(t) for t in terms.values()) / n
    scores = Counter()
    seen = set()
    for q in tokens(query):
        if q in seen:
            continue
        seen.add(q)
        df = sum(1 for t in terms.values() if q in t)
        if df == 0:
            continue
        idf = max(0.0, math.log((n - df + 0.5) / (df + 0.5) + 1.0))
        for slug, t in terms.items():
            tf = t.count(q)
            if tf:
                scores[slug] += idf * tf * (K1 + 1) / (tf + K1 * (1 - B + B * len(t) / avgdl))
    return scores


def random_text(rng):
    return " ".join(rng.choice(WORDS) for _ in range(rng.randrange(0, 6)))


def operations(seed, count):
    """Puts (some without the text field, some of a number), re-puts and removes."""
    rng = random.Random(seed)
    ops = []
    for _ in range(count):
        slug = f"c/{rng.randrange(40)}"
        roll = rng.random()
        if roll < 0.15:
            ops.append(("remove", slug, None))
        elif roll < 0.2:
            ops.append(("put", slug, {"_collection": "c", "other": "apple"}))
        elif roll < 0.23:
            ops.append(("put", slug, {"_collection": "c", "t": 7}))
        else:
            ops.append(("put", slug, {"_collection": "c", "t": random_text(rng)}))
    return ops


def apply(db, ops):
    for op, slug, doc in ops:
        if op == "put":
            db.put(slug, json.dumps(doc))
        else:
            db.remove(slug)


def live_texts(ops):
    docs = {}
    for op, slug, doc in ops:
        if op == "remove":
            docs.pop(slug, None)
        else:
            docs[slug] = doc
    return {s: d["t"] for s, d in docs.items() if isinstance(d.get("t"), str)}


def random_patterns(seed, count):
    rng = random.Random(seed)
    pieces = ["app", "APP", "an", "ana", "a_b", "_", "%", "100%", "οδο", "ΟΔΟΣ", "οδος", "σοφος", "ς", "σ", "ΟΣ",
              "ος", "ίσυ", "ΊΣΥ", "clair", "ÉCL", "ecl", "x", "ab", "e", "ake_c", "nana ch", "ry da", "", "  "]
    out = []
    for _ in range(count):
        parts = [rng.choice(pieces) for _ in range(rng.randrange(1, 3))]
        pattern = "%".join(parts)
        if rng.random() < 0.7:
            pattern = "%" + pattern
        if rng.random() < 0.7:
            pattern += "%"
        out.append(pattern)
    return out


PATTERNS = random_patterns(11, 60)


def like_answers(db):
    out = {}
    for pattern in PATTERNS:
        for op in ("LIKE", "ILIKE"):
            for limit in ("", " LIMIT 2"):
                sql = f"SELECT * FROM c WHERE t {op} '{pattern}'{limit}"
                out[sql] = [h.slug for h in db.query(sql)]
    return out


QUERIES = ["apple", "banana cherry", "οδος", "ΣΟΦΟΣ σοφος", "Éclair apple apple", "nothing", "ab x", "fig grape"]


def bm25_answers(db):
    return {q: db.bm25_search("t", q, 1000) for q in QUERIES}


def sql_bm25_answers(db):
    return {q: [h.slug for h in db.query(f"SELECT * FROM c WHERE BM25(t, '{q}') > 0.3")] for q in QUERIES}


def declare(db, kinds):
    for kind in kinds:
        db.execute(f"CREATE INDEX ON c USING {kind} (t)")


# ---- BM25 scores ---------------------------------------------------------------------------------

def test_bm25_scores_match_the_reference():
    ops = operations(1, 300)
    with DB() as db:
        declare(db, ["bm25"])
        apply(db, ops)
        docs = live_texts(ops)
        for query in QUERIES:
            want = reference_bm25(docs, query)
            got = db.bm25_search("t", query, 1000)
            assert {s for s, _ in got} == set(want), query
            for slug, score in got:
                assert abs(score - want[slug]) <= 1e-9, (query, slug)
            assert all(a[1] >= b[1] for a, b in zip(got, got[1:]))
            assert db.bm25_search("t", query, 2) == got[:2]
        assert db.bm25_search("t", "apple", 0) == []
        assert db.bm25_search("nope", "apple", 5) == []


def test_bm25_search_order_and_ties():
    with DB() as db:
        declare(db, ["bm25"])
        for i in range(6):
            db.put(f"c/{i}", json.dumps({"_collection": "c", "t": "same words here"}))
        db.put("c/best", json.dumps({"_collection": "c", "t": "words words"}))
        hits = db.bm25_search("t", "words", 10)
        assert hits[0][0] == "c/best"
        tied = [s for s, _ in hits[1:]]
        assert len({score for _, score in hits[1:]}) == 1
        # Ties keep one fixed order, the same for every cut.
        for k in range(1, 8):
            assert db.bm25_search("t", "words", k) == hits[:k]
        assert sorted(tied) == [f"c/{i}" for i in range(6)]


def test_bm25_follows_puts_that_drop_the_field_and_removals():
    with DB() as db:
        declare(db, ["bm25"])
        db.put("c/a", json.dumps({"_collection": "c", "t": "apple banana"}))
        db.put("c/b", json.dumps({"_collection": "c", "t": "cherry"}))
        db.put("c/a", json.dumps({"_collection": "c", "other": "apple"}))
        assert db.bm25_search("t", "apple banana", 5) == []
        db.remove("c/b")
        db.put("c/c", json.dumps({"_collection": "c", "t": "cherry"}))
        # df counts live documents only: a lone document holding the term has idf ln(1 + 1/3).
        [(slug, score)] = db.bm25_search("t", "cherry", 5)
        assert slug == "c/c" and abs(score - math.log(1 + 0.5 / 1.5)) < 1e-12


def test_bm25_filter_and_put_many():
    ops = operations(2, 200)
    with DB() as db:
        declare(db, ["bm25"])
        db.put_many([(slug, json.dumps(doc)) for op, slug, doc in ops if op == "put"])
        docs = {}
        for op, slug, doc in ops:
            if op == "put":
                docs[slug] = doc
        texts = {s: d["t"] for s, d in docs.items() if isinstance(d.get("t"), str)}
        for query in QUERIES:
            want = {s for s, v in reference_bm25(texts, query).items() if v > 0.3}
            got = db.query(f"SELECT * FROM c WHERE BM25(t, '{query}') > 0.3")
            assert {h.slug for h in got} == want


# A batch at least as large as the database rebuilds the index at its end; a smaller one keeps it
# up to date put by put. Either way the answers, scores to the bit, are those of single puts.
@pytest.mark.parametrize("before,batch", [(0, 200), (30, 200), (200, 30), (60, 60)])
def test_put_many_indexes_as_single_puts_do(tmp_path, before, batch):
    ops = [op for op in operations(5, 400) if op[0] == "put"]
    first, second = ops[:before], ops[before:before + batch]
    pairs = [(slug, json.dumps(doc)) for _, slug, doc in second]
    with DB() as single, DB(str(tmp_path / "db")) as batched:
        for db in (single, batched):
            declare(db, ["bm25"])
            apply(db, first)
        apply(single, second)
        batched.put_many(pairs)
        want = bm25_answers(single)
        assert bm25_answers(batched) == want
        assert sql_bm25_answers(batched) == sql_bm25_answers(single)
    with DB(str(tmp_path / "db")) as reopened:
        assert bm25_answers(reopened) == want


def test_put_many_refused_pair_leaves_nothing_indexed():
    with DB() as db:
        declare(db, ["bm25"])
        pairs = [("c/1", json.dumps({"_collection": "c", "t": "apple pie"})), ("c/2", "[1]"),
                 ("c/3", json.dumps({"_collection": "c", "t": "apple"}))]
        with pytest.raises(Exception, match="pair 1 .*payload must be a JSON object"):
            db.put_many(pairs)
        assert db.bm25_search("t", "apple", 10) == []
        db.put_many(pairs[:1])
        assert [slug for slug, _ in db.bm25_search("t", "apple", 10)] == ["c/1"]


def ranking_corpus(seed, count):
    """Texts over a few words with skewed frequencies, many of them equal: postings that fill many
    blocks, and ties that only the order by id settles."""
    rng = random.Random(seed)
    words = [f"w{i}x" for i in range(40)]
    texts = [" ".join(rng.choices(words, [1 / (r + 1) for r in range(40)], k=rng.randrange(0, 25)))
             for _ in range(count)]
    return [(f"c/{i}", json.dumps({"_collection": "c", "t": rng.choice(texts[: i + 1])})) for i in range(count)]


RANKED_QUERIES = ["w0x", "w3x w17x", "w39x w1x w5x", "w8x w8x nothing", "w20x w30x w38x w2x"]


def ranked_heads(db):
    """Each query's top k for a few k, with its whole ranking: the head must be the ranking's own."""
    out = {}
    for query in RANKED_QUERIES:
        whole = db.bm25_search("t", query, 10**9)
        for k in (1, 7, 50):
            assert db.bm25_search("t", query, k) == whole[:k], (query, k)
        out[query] = whole
    return out


# A top k read by blocks equals the head of the whole ranking in every open mode, also after writes
# that stale the blocks of a paged handle, and the rankings agree with a database in memory.
def test_bm25_top_k_is_the_head_of_the_whole_ranking(tmp_path):
    first, later = ranking_corpus(5, 1500), ranking_corpus(6, 300)
    with DB() as memory:
        declare(memory, ["bm25"])
        memory.put_many(first)
        want_first = ranked_heads(memory)
        memory.put_many(later)
        memory.remove("c/7")
        want_later = ranked_heads(memory)
    path = str(tmp_path / "db")
    with DB(path) as db:
        declare(db, ["bm25"])
        db.put_many(first)
        db.compact()
    for mode in ("writable", "read-only", "paged"):
        with open_mode(path, mode) as db:
            assert ranked_heads(db) == want_first, mode
    with DB.open_paged(path) as db:
        ranked_heads(db)
        db.put_many(later)
        db.remove("c/7")
        assert ranked_heads(db) == want_later


# ---- ORDER BY BM25 ... LIMIT through the index's top k -------------------------------------------

TOP_WORDS = ["apple", "pear", "plum", "fig", "kiwi", "lime", "w1x", "w2x"]
TOP_QUERIES = ["apple", "pear plum", "kiwi kiwi lime", "w1x", "fig w2x apple", "nothing", "pear nothing"]
TOP_FILTERS = ["", "n > 4", "n <= 2", "h = 'x'", "NOT n = 3", "(n = 1 OR n > 7)", "g = 'a'", "n > 2 AND g = 'b'",
               "BM25(t, '{q}') > 0", "BM25(t, '{q}') > 1.2", "BM25(t, 'apple') > 0", "n > 1 AND BM25(t, '{q}') > 0.5"]


def top_corpus(seed, count, others=0.2):
    """Puts into collection c and, a share `others` of them, d (a text, none, or a number), re-puts
    that move a member to the end of its collection and removals: member order and id order differ,
    and equal scores abound."""
    rng = random.Random(seed)
    ops = []
    for _ in range(count):
        collection = "d" if rng.random() < others else "c"
        slug = f"{collection}/{rng.randrange(count // 2)}"
        roll = rng.random()
        if roll < 0.1:
            ops.append(("remove", slug, None))
            continue
        doc = {"_collection": collection, "n": rng.randrange(10), "g": rng.choice("ab"), "h": rng.choice("xy")}
        if roll < 0.15:
            doc["t"] = 7
        elif roll > 0.2:
            doc["t"] = " ".join(rng.choice(TOP_WORDS[: rng.randrange(2, 9)]) for _ in range(rng.randrange(1, 5)))
        ops.append(("put", slug, doc))
    return ops


def top_queries(rng, count):
    """Pairs of the same query: ORDER BY the BM25 score, which the top k may answer, and ORDER BY
    the score plus 0, which the steps answer (adding 0 changes no score and no order)."""
    out = []
    for _ in range(count):
        q = rng.choice(TOP_QUERIES)
        columns = rng.choice(["*", "_key", f"_key, BM25(t, '{q}') AS s", f"BM25(t, '{q}') AS s, n",
                              # score members between, over and beside the row's, with escapes
                              f"g, BM25(t, '{q}') AS h, n", f"n AS s, BM25(t, '{q}') AS s",
                              f"BM25(t, '{q}') AS \"a\"\"b\", _key", f"BM25(t, '{q}') AS s, h, BM25(t, '{q}') AS a"])
        where = rng.choice(TOP_FILTERS).replace("{q}", q)
        page = f" LIMIT {rng.choice([0, 1, 3, 10, 40, 1000])}"
        if rng.random() < 0.3:
            page += f" OFFSET {rng.choice([1, 5, 30])}"
        head = f"SELECT {columns} FROM c" + (f" WHERE {where}" if where else "")
        out.append((f"{head} ORDER BY BM25(t, '{q}') DESC{page}", f"{head} ORDER BY BM25(t, '{q}') + 0 DESC{page}"))
    return out


def check_top_k_route(db, queries):
    """Each pair answers alike, rows and scores; returns how many took the top-k route."""
    routed = 0
    for fast, general in queries:
        assert [(h.slug, h.payload) for h in db.query(fast)] == [(h.slug, h.payload) for h in db.query(general)], fast
        assert not any('"index":"bm25"' in h.payload for h in db.explain(general))
        routed += any('"index":"bm25"' in h.payload for h in db.explain(fast))
    return routed


# The top k of the BM25 index answers ORDER BY BM25 DESC LIMIT with the rows, order, scores and
# ties of the general path (equal scores in member order), with or without tests, BM25 filters and
# OFFSET, in memory, reopened, read-only and paged after compaction with later writes; also where
# every node lies in the queried collection, whose hits need no membership check.
@pytest.mark.parametrize("seed,others", [(1, 0.2), (2, 0.2), (3, 0.2), (4, 0.0)])
def test_sql_bm25_top_k_answers_as_the_general_path(tmp_path, seed, others):
    first, later = top_corpus(seed, 700, others), top_corpus(seed + 100, 200, others)
    queries = top_queries(random.Random(seed), 60)
    indexes = ["CREATE INDEX ON c USING bm25 (t)", "CREATE INDEX ON c USING btree (g)"]
    routed = 0
    with DB() as db:
        for sql in indexes:
            db.execute(sql)
        apply(db, first + later)
        routed += check_top_k_route(db, queries)
    path = str(tmp_path / "db")
    with DB(path) as db:
        for sql in indexes:
            db.execute(sql)
        apply(db, first)
        db.compact()
        apply(db, later[:100])
    for mode in ("writable", "read-only"):
        with open_mode(path, mode) as db:
            routed += check_top_k_route(db, queries)
    with DB(path) as db:
        db.compact()
    with DB.open_paged(path) as db:
        check_top_k_route(db, queries)
        apply(db, later[100:])
        routed += check_top_k_route(db, queries)
    assert routed >= 4 * len(queries) // 3


def check_against_bm25_search(db):
    """SQL's top k of each query, at several page sizes, against bm25_search's ranking of the
    members of c: the same scores in the same texts, the same hits above the cut, equal scores in
    member order (as the general path leaves them), then the unscored members with score 0."""
    members = [h.slug for h in db.query("SELECT _key FROM c")]
    for q in TOP_QUERIES:
        ranking = [(slug, score) for slug, score in db.bm25_search("t", q, 10_000) if slug.startswith("c/")]
        for k in (1, 3, 10, 40):
            sql = f"SELECT _key, BM25(t, '{q}') AS s FROM c ORDER BY BM25(t, '{q}') DESC LIMIT {k}"
            hits = db.query(sql)
            rows = [(h.slug, h.payload) for h in hits]
            assert rows == [(h.slug, h.payload) for h in db.query(sql.replace("DESC", "+ 0 DESC"))], sql
            head = ranking[:k]
            scores = [score for _, score in head] + [0.0] * (min(k, len(members)) - len(head))
            assert [payload for _, payload in rows] == [
                json.dumps({"_key": slug.split("/", 1)[1], "s": score}, separators=(",", ":"))
                for (slug, _), score in zip(rows, scores)], sql
            cut = head[-1][1] if len(head) == k else 0.0
            assert {slug for slug, score in ranking if score > cut} == {
                slug for (slug, _), score in zip(rows, scores) if score > cut}, sql
            unscored = [slug for slug in members if slug not in dict(ranking)]
            assert [slug for slug, _ in rows[len(head):]] == unscored[:k - len(head)], sql
            # A payload read again, and through repr, is the same text.
            assert [h.payload for h in hits] == [payload for _, payload in rows]
            assert [repr(h) for h in hits] == [f'Hit(slug="{slug}", payload={payload})' for slug, payload in rows]


# SQL's top k against bm25_search over corpora with many equal scores, in every open mode, with c
# alone or beside d, and in memory as a node of d comes and goes (every node in c, then not).
@pytest.mark.parametrize("seed,others", [(5, 0.0), (6, 0.3)])
def test_sql_bm25_top_k_equals_bm25_search(tmp_path, seed, others):
    first, later = top_corpus(seed, 600, others), top_corpus(seed + 100, 200, others)
    with DB() as db:
        db.execute("CREATE INDEX ON c USING bm25 (t)")
        apply(db, first + later)
        check_against_bm25_search(db)
        db.put("d/x", json.dumps({"_collection": "d", "t": "apple kiwi fig"}))
        check_against_bm25_search(db)
        db.remove("d/x")
        check_against_bm25_search(db)
    path = str(tmp_path / "db")
    with DB(path) as db:
        db.execute("CREATE INDEX ON c USING bm25 (t)")
        apply(db, first)
        db.compact()
        apply(db, later[:100])
    for mode in ("writable", "read-only"):
        with open_mode(path, mode) as db:
            check_against_bm25_search(db)
    with DB(path) as db:
        db.compact()
    with DB.open_paged(path) as db:
        apply(db, later[100:])
        check_against_bm25_search(db)


# A text run again runs its remembered pipeline, but its route is chosen on every run: the BM25
# index dropped, the scores are 0 and the rows the first members; declared again, the top k answers
# again; puts and removals between runs are in the next answer, in memory and in a directory.
@pytest.mark.parametrize("where", ["memory", "directory"])
def test_a_remembered_top_k_text_follows_index_and_data_changes(tmp_path, where):
    fast = "SELECT _key, BM25(t, 'kiwi') AS s FROM c ORDER BY BM25(t, 'kiwi') DESC LIMIT 3"
    general = fast.replace("DESC", "+ 0 DESC")
    with DB() if where == "memory" else DB(str(tmp_path / "db")) as db:
        db.execute("CREATE INDEX ON c USING bm25 (t)")
        for i, t in enumerate(["kiwi", "pear", "kiwi kiwi", "plum", "kiwi pear"]):
            db.put(f"c/{i}", json.dumps({"_collection": "c", "t": t}))
        if where == "directory":
            db.compact()

        def answer(routed):
            rows = [(h.slug, h.payload) for h in db.query(fast)]
            assert rows == [(h.slug, h.payload) for h in db.query(general)]
            assert any('"index":"bm25"' in h.payload for h in db.explain(fast)) == routed
            return rows

        before = answer(True)
        assert sorted(s for s, _ in before) == ["c/0", "c/2", "c/4"]
        db.execute("DROP INDEX ON c USING bm25 (t)")
        assert answer(False) == [(f"c/{i}", json.dumps({"_key": str(i), "s": 0.0}, separators=(",", ":")))
                                 for i in range(3)]
        db.execute("CREATE INDEX ON c USING bm25 (t)")
        assert answer(True) == before
        db.put("c/5", json.dumps({"_collection": "c", "t": "kiwi kiwi kiwi"}))
        db.remove("c/2")
        after = answer(True)
        assert after[0][0] == "c/5" and "c/2" not in [s for s, _ in after]


# A build large enough to count its documents in stretches over several CPUs gives the rankings,
# scores to the bit, of an index kept put by put, in memory and from the files it wrote.
def test_large_bm25_build_equals_put_by_put_upkeep(tmp_path):
    pairs = ranking_corpus(8, 12000)
    with DB() as single:
        declare(single, ["bm25"])
        for slug, text in pairs:
            single.put(slug, text)
        want = ranked_heads(single)
    with DB() as db:
        db.put_many(pairs)
        declare(db, ["bm25"])
        assert ranked_heads(db) == want
    path = str(tmp_path / "db")
    with DB(path) as db:
        declare(db, ["bm25"])
        db.put_many(pairs)
        assert ranked_heads(db) == want
        db.compact()
    for mode in ("writable", "read-only", "paged"):
        with open_mode(path, mode) as db:
            assert ranked_heads(db) == want, mode


# A large batch into an empty database counts its texts beside the puts: slugs put again (with a new
# text, without the member, with a number there) leave the index single puts make, and a refused
# pair leaves it empty.
@pytest.mark.parametrize("refused_at", [None, 5000])
def test_large_put_many_into_empty_database_indexes_as_single_puts_do(refused_at):
    pairs = ranking_corpus(9, 6000)
    pairs += [(f"c/{i}", json.dumps({"_collection": "c", "other": i})) for i in range(0, 6000, 7)]
    pairs += [(f"c/{i}", json.dumps({"_collection": "c", "t": 7})) for i in range(1, 6000, 13)]
    pairs += [(f"c/{i}", json.dumps({"_collection": "c", "t": f"w{i % 40}x again"})) for i in range(3, 6000, 11)]
    if refused_at is not None:
        pairs.insert(refused_at, ("c/refused", "[1]"))
    stored = pairs if refused_at is None else []
    with DB() as single, DB() as batched:
        for db in (single, batched):
            declare(db, ["bm25"])
        for slug, text in stored:
            single.put(slug, text)
        if refused_at is None:
            batched.put_many(pairs)
        else:
            with pytest.raises(Exception, match="payload must be a JSON object"):
                batched.put_many(pairs)
        assert ranked_heads(batched) == ranked_heads(single)


# Texts that spell the indexed member oddly: the index holds what the parsed document holds.
ODD_TEXTS = [
    r'{"_collection":"c","t":"caf\u00e9 r\u00E9sum\u00e9 alpha"}',
    r'{"_collection":"c","t":"beta gamma","t":"delta alpha alpha"}',
    r'{"_collection":"c","t":"first words","t":7}',
    r'{"_collection":"c","t":7,"t":"later alpha words"}',
    r'{"_collection":"c","t":"plain alpha","\u0074":"escaped key wins"}',
    r'{"_collection":"c","x":{"t":"nested alpha"},"t":"top beta"}',
    r'{"_collection":"c","x":"\"t\":\"alpha\"","t":{"t":"object alpha"}}',
    r'{"_collection":"c","t":"tab\tsplit\nlines \ud83d\ude00 alpha"}',
    '{ "_collection" : "c" ,\n "t" : "spaced na\u00efve alpha" }',
]
ODD_QUERIES = ["alpha", "beta delta", "words", "escaped", "nested object", "café résumé", "split lines", "naïve"]


def odd_rankings(db):
    return {q: db.bm25_search("t", q, 20) for q in ODD_QUERIES}


def test_bm25_reads_oddly_written_members_as_parsed(tmp_path):
    pairs = [(f"c/{i}", text) for i, text in enumerate(ODD_TEXTS)]
    plain = [(slug, json.dumps(json.loads(text), ensure_ascii=False)) for slug, text in pairs]
    with DB() as reference:
        declare(reference, ["bm25"])
        reference.put_many(plain)
        want = odd_rankings(reference)
    assert want["alpha"] and want["escaped"] and not want["nested object"]
    for first in (True, False):
        with DB() as db:
            if first:
                declare(db, ["bm25"])
            db.put_many(pairs)
            if not first:
                declare(db, ["bm25"])
            assert odd_rankings(db) == want, first
    path = str(tmp_path / "db")
    with DB(path) as db:
        db.put_many(pairs[:5])
        db.compact()
    with DB.open_paged(path) as db:
        db.put_many(pairs[5:])
        declare(db, ["bm25"])
        assert odd_rankings(db) == want


# ---- LIKE with and without an index ----------------------------------------------------------------

@pytest.mark.parametrize("kinds", [["gin"], ["gist"], ["gin", "bm25"]])
def test_like_answers_do_not_depend_on_an_index(kinds):
    ops = operations(3, 400)
    with DB() as plain, DB() as indexed:
        apply(plain, ops[:200])
        apply(indexed, ops[:200])
        declare(indexed, kinds)  # built over existing nodes, then kept current
        apply(plain, ops[200:])
        apply(indexed, ops[200:])
        assert like_answers(indexed) == like_answers(plain)


def test_like_matches_final_sigma_and_case():
    with DB() as db:
        declare(db, ["gin"])
        db.put("c/a", json.dumps({"_collection": "c", "t": "ΟΔΟΣ"}))
        db.put("c/b", json.dumps({"_collection": "c", "t": "ab"}))
        db.put("c/c", json.dumps({"_collection": "c", "t": "100% a_b"}))
        assert [h.slug for h in db.query("SELECT * FROM c WHERE t ILIKE '%οδος%'")] == ["c/a"]
        assert [h.slug for h in db.query("SELECT * FROM c WHERE t ILIKE '%ab%'")] == ["c/b"]
        assert [h.slug for h in db.query("SELECT * FROM c WHERE t LIKE '%0% a_b'")] == ["c/c"]
        assert [h.slug for h in db.query("SELECT * FROM c WHERE t LIKE '%ΟΔΟΣ%'")] == ["c/a"]
        assert [h.slug for h in db.query("SELECT * FROM c WHERE t LIKE '%οδος%'")] == []


ODD_PAYLOADS = {
    # Raw payload texts whose field the GIN route must read as a scan does.
    "c/spaced": '{"_collection":"c", "t" : "spaced colon apple", "n": 4}',
    "c/escaped": '{"_collection":"c","t":"esc\\u0061pe \\"quoted\\" back\\\\slash ap\\u00e9ritif","n":5}',
    "c/twice": '{"_collection":"c","t":"first apple","n":6,"t":"second pear"}',
    "c/number": '{"_collection":"c","t":5,"n":7}',
    "c/null": '{"_collection":"c","t":null,"n":8}',
    "c/array": '{"_collection":"c","t":["apple pie"],"n":9}',
    "c/object": '{"_collection":"c","t":{"x":"apple pie"},"n":1}',
    "c/absent": '{"_collection":"c","n":2}',
    "c/short": '{"_collection":"c","t":"ap","n":3}',
    "c/accent": '{"_collection":"c","t":"\u00e9","n":4}',
    "c/greek": '{"_collection":"c","t":"\u03a3\u03af\u03c3\u03c5\u03c6\u03bf\u03c2 \u039f\u0394\u039f\u03a3 cr\u00e8me br\u00fbl\u00e9e","n":5}',
    "c/marks": '{"_collection":"c","t":"snake_case 100% sure a_b back\\\\slash","n":6}',
    "d/other": '{"_collection":"d","t":"apple pie in another collection","n":7}',
}
ROUTE_PATTERNS = ["%apple%", "%pple pie%", "%spaced colon%", "%escape%", '%"quoted"%', "%back\\slash%",
                  "%u0061%", "%apéri%", "%second%", "%first%", "%ΟΔΟΣ%", "%οδος%", "%ûlé%", "%ap%", "%é%",
                  "%app%le%", "apple", "%Apple%", "%a_b%", "%_case%", "%100%%", "%e_c%", "%", "", "%xyz%",
                  "%chér%", "%rry%da%", "%moved%", "%ple 4%"]


def route_documents():
    """600 members (a list long enough to be looked up by slot) and the odd payloads, then re-puts that
    move early members to the end and removes that leave holes."""
    rng = random.Random(8)
    words = WORDS + ["chérie", "daffodil", "cherry date"]
    texts = [(f"c/{i}", json.dumps({"_collection": "c", "t": " ".join(rng.choice(words) for _ in range(4)),
                                    "n": i % 10}))
             for i in range(600)]
    texts += list(ODD_PAYLOADS.items())
    later = [(f"c/{i}", json.dumps({"_collection": "c", "t": f"apple {i} moved", "n": 3})) for i in range(56, -1, -7)]
    removed = [f"c/{i}" for i in range(1, 600, 13)]
    return texts, later, removed


def route_queries():
    out = []
    for pattern in ROUTE_PATTERNS:
        for op in ("LIKE", "ILIKE"):
            out += [(f"SELECT * FROM c WHERE t {op} $1", [pattern]),
                    (f"SELECT * FROM c WHERE t {op} $1 LIMIT 3", [pattern]),
                    (f"SELECT * FROM c WHERE n > 3 AND t {op} $1", [pattern]),
                    (f"SELECT * FROM c WHERE NOT (t {op} $1)", [pattern]),
                    (f"SELECT COUNT(*) FROM c WHERE t {op} $1", [pattern])]
    return out


def like_reference(text, pattern):
    """The matcher's rule: the pattern's '%'-separated pieces found in order; '_' and '\\' are literal."""
    pos = 0
    for piece in (p for p in pattern.strip().strip("%").split("%") if p):
        at = text.find(piece, pos)
        if at < 0:
            return False
        pos = at + len(piece)
    return True


def test_like_through_the_gin_index_answers_as_a_scan():
    """The index lists the members it selects, in member order; the field is read as a scan reads it
    (escapes, repeated and spaced members, non-string values); wildcards and short patterns alike."""
    texts, later, removed = route_documents()
    with DB() as plain, DB() as indexed:
        declare(indexed, ["gin"])
        for db in (plain, indexed):
            db.put_many(texts)
            for slug, text in later:
                db.put(slug, text)
            for slug in removed:
                db.remove(slug)
        texts_of = {h.slug: json.loads(h.payload).get("t") for h in plain.query("SELECT * FROM c")}
        for sql, params in route_queries():
            want = [h.slug or h.payload for h in plain.query(sql, params)]  # COUNT: no slug
            assert [h.slug or h.payload for h in indexed.query(sql, params)] == want, (sql, params)
            if sql == "SELECT * FROM c WHERE t LIKE $1":
                expected = sorted(s for s, t in texts_of.items() if isinstance(t, str) and like_reference(t, params[0]))
                assert sorted(want) == expected, params
        assert [h.slug for h in plain.query("SELECT * FROM c WHERE t LIKE '%spaced colon%'")] == ["c/spaced"]


# ---- files and open modes ----------------------------------------------------------------------------

FIRST = operations(4, 250)
LATER = operations(5, 80)


def reference_answers():
    with DB() as db:
        declare(db, ["bm25"])
        apply(db, FIRST + LATER)
        return like_answers(db), bm25_answers(db), sql_bm25_answers(db)


def build_directory(path, layout):
    with DB(path) as db:
        declare(db, ["gin", "bm25"])
        apply(db, FIRST)
        if layout == "first":
            db.compact()
            return
        if layout != "memory":
            db.compact()
        apply(db, LATER)
        if layout == "file":
            db.compact()


@pytest.fixture(scope="module")
def directories(tmp_path_factory):
    root = tmp_path_factory.mktemp("text_indexes")
    dirs = {}
    for layout in ("file", "memory", "both", "first"):
        dirs[layout] = str(root / layout)
        build_directory(dirs[layout], layout)
    return dirs, reference_answers()


def check(db, reference):
    """A reopened directory lists members in another order: rows compare as sets, and a LIMIT
    takes that many rows of the whole answer."""
    like, bm25, sql = reference
    got_like = like_answers(db)
    for query, rows in like.items():
        if query.endswith("LIMIT 2"):
            whole = set(like[query[: -len(" LIMIT 2")]])
            assert len(got_like[query]) == len(rows) and set(got_like[query]) <= whole, query
        else:
            assert sorted(got_like[query]) == sorted(rows), query
    got = bm25_answers(db)
    for query, hits in bm25.items():
        assert [s for s, _ in got[query]] == [s for s, _ in hits], query
        assert all(abs(a[1] - b[1]) <= 1e-9 for a, b in zip(got[query], hits))
    assert {q: sorted(r) for q, r in sql_bm25_answers(db).items()} == {q: sorted(r) for q, r in sql.items()}


CASES = [(layout, mode) for layout in ("file", "memory", "both") for mode in ("writable", "read-only", "paged")]


@pytest.mark.parametrize("layout,mode", CASES + [("first", "paged after writes")])
def test_same_answers_in_every_open_mode(directories, tmp_path, layout, mode):
    dirs, reference = directories
    copy = str(tmp_path / "db")
    shutil.copytree(dirs[layout], copy)
    if mode == "paged after writes":
        with DB.open_paged(copy) as db:
            apply(db, LATER)
            check(db, reference)
            db.compact()
            check(db, reference)
        with DB.open_paged(copy) as db:
            check(db, reference)
        return
    with open_mode(copy, mode) as db:
        check(db, reference)


def test_compaction_files(tmp_path):
    # GIN indexes are built from the data at every open: no file is written for them, and the one an
    # earlier compaction left goes with the next.
    path = str(tmp_path / "gin")
    with DB(path) as db:
        declare(db, ["gin"])
        db.put("c/a", json.dumps({"_collection": "c", "t": "apple apple"}))
        db.compact()
        assert not {"gin.bin", "bm25.bin"} & set(os.listdir(path))
        with open(os.path.join(path, "gin.bin"), "wb") as f:
            f.write(b"VRGIN001\x00\x00\x00\x00")
        db.compact()
        assert "gin.bin" not in os.listdir(path)

    path = str(tmp_path / "small")
    with DB(path) as db:
        declare(db, ["bm25"])
        db.put("c/a", json.dumps({"_collection": "c", "t": "apple apple"}))
        db.compact()
        names = sorted(os.listdir(path))
        assert "bm25.bin" in names and "bm25_t.postings" in names
        # Dropping the last BM25 declaration takes the files with the next compaction.
        db.execute("DROP INDEX ON c USING bm25 (t)")
        db.compact()
        assert not any(n.startswith("bm25") for n in os.listdir(path))


DAMAGE = {
    "bm25 truncated": ("bm25.bin", lambda b: b[: len(b) // 2]),
    "bm25 flipped": ("bm25.bin", lambda b: b[:40] + bytes([b[40] ^ 0xFF]) + b[41:]),
    "bm25 empty": ("bm25.bin", lambda b: b""),
    "postings flipped": ("bm25_t.postings", lambda b: b[:9] + bytes([b[9] ^ 0x41]) + b[10:]),
    "postings short": ("bm25_t.postings", lambda b: b[:-3]),
    "postings missing": ("bm25_t.postings", None),
}


@pytest.mark.parametrize("damage", sorted(DAMAGE))
@pytest.mark.parametrize("mode", ["writable", "read-only", "paged"])
def test_damaged_index_files_are_rebuilt(directories, tmp_path, damage, mode):
    dirs, reference = directories
    copy = str(tmp_path / "db")
    shutil.copytree(dirs["file"], copy)
    name, change = DAMAGE[damage]
    path = os.path.join(copy, name)
    if change is None:
        os.remove(path)
    else:
        with open(path, "rb") as f:
            data = f.read()
        with open(path, "wb") as f:
            f.write(change(data))
    with open_mode(copy, mode) as db:
        check(db, reference)


def test_postings_from_another_compaction_are_not_served(tmp_path):
    """A bm25.bin beside a postings file of other documents: the pair is detected and rebuilt."""
    a, b = str(tmp_path / "a"), str(tmp_path / "b")
    for path, text in ((a, "apple banana cherry"), (b, "grape fig")):
        with DB(path) as db:
            declare(db, ["bm25"])
            for i in range(5):
                db.put(f"c/{i}", json.dumps({"_collection": "c", "t": f"{text} {i}"}))
            db.compact()
    shutil.copy(os.path.join(b, "bm25_t.postings"), os.path.join(a, "bm25_t.postings"))
    with DB(a) as db:
        assert [s for s, _ in db.bm25_search("t", "apple", 10)] != []
        assert db.bm25_search("t", "grape", 10) == []


def test_compaction_does_not_follow_a_planted_link(tmp_path):
    path = str(tmp_path / "db")
    outside = tmp_path / "outside"
    outside.write_bytes(b"keep")
    with DB(path) as db:
        declare(db, ["bm25"])
        db.put("c/a", json.dumps({"_collection": "c", "t": "apple"}))
        os.symlink(outside, os.path.join(path, "bm25_t.postings.tmp"))
        try:
            db.compact()
        except OSError:
            pass
    assert outside.read_bytes() == b"keep"
