"""Btree reads over 64-bit ids beside the same reads over small integers and beside sqlite3: a COUNT
over a range of 5,000 ids, the `_key`s of that range and of a range of 50, the 10 ids above one
(`WHERE sid > x ORDER BY sid LIMIT 10`), the 10 lowest (`ORDER BY sid LIMIT 10`) and one id looked up
(`sid = x`), each also over the small integer `n`.

Data: N documents (default 100,000) {_collection "d", sid, n} with snowflake-like ids (a millisecond
clock shifted by 22 bits, a worker and a sequence number: integers near 2^62, several of which one
double holds) and n = 0 .. N-1, btree indexes on both; sqlite3 holds the same rows in memory with
an index on each column. Each row runs 20 queries with random bounds; varnoke and sqlite3 take
turns (a warm call each, then `--rounds` interleaved rounds, the best counts), and the answers of
the two are asserted equal (ordered rows in order, the others as sets). varnoke's time is that of
its `query` calls (the hits with their JSON texts), sqlite3's that of `execute` and `fetchall`.

    PYTHONPATH=build taskset -c 4,5 python bench/exact_ranges_bench.py [--docs 100000] [--rounds 3]
"""

import argparse
import json
import random
import sqlite3
import time

from varnoke import DB


def snowflakes(count, rng):
    ids, clock = set(), 1_700_000_000_000
    while len(ids) < count:
        clock += rng.randrange(0, 3)
        ids.add((clock << 22) | (rng.randrange(32) << 12) | rng.randrange(4096))
    return sorted(ids)


def main():
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    parser.add_argument("--docs", type=int, default=100_000)
    parser.add_argument("--rounds", type=int, default=3)
    args = parser.parse_args()
    rng = random.Random(9)
    sids = snowflakes(args.docs, rng)
    order = list(range(len(sids)))
    rng.shuffle(order)  # stored order is not id order
    db = DB()
    db.execute("CREATE INDEX ON d USING btree (sid)")
    db.execute("CREATE INDEX ON d USING btree (n)")
    db.put_many([(f"d/{i}", json.dumps({"_collection": "d", "sid": sids[i], "n": i})) for i in order])
    peer = sqlite3.connect(":memory:")
    peer.execute("CREATE TABLE d (k TEXT, sid INTEGER, n INTEGER)")
    peer.executemany("INSERT INTO d VALUES (?, ?, ?)", [(str(i), sids[i], i) for i in order])
    peer.execute("CREATE INDEX d_sid ON d (sid)")
    peer.execute("CREATE INDEX d_n ON d (n)")
    starts = [rng.randrange(len(sids) - 5000) for _ in range(20)]

    # name: (varnoke query, sqlite3 query, parameters of a start, ordered)
    rows = {
        "COUNT over 5,000 64-bit ids": ("SELECT COUNT(*) AS c FROM d WHERE sid >= $1 AND sid < $2",
                                        "SELECT COUNT(*) FROM d WHERE sid >= ? AND sid < ?",
                                        lambda s: [sids[s], sids[s + 5000]], True),
        "COUNT over 5,000 small integers": ("SELECT COUNT(*) AS c FROM d WHERE n >= $1 AND n < $2",
                                            "SELECT COUNT(*) FROM d WHERE n >= ? AND n < ?",
                                            lambda s: [s, s + 5000], True),
        "_key of 5,000 64-bit ids": ("SELECT _key FROM d WHERE sid >= $1 AND sid < $2",
                                     "SELECT k FROM d WHERE sid >= ? AND sid < ?",
                                     lambda s: [sids[s], sids[s + 5000]], False),
        "_key of 5,000 small integers": ("SELECT _key FROM d WHERE n >= $1 AND n < $2",
                                         "SELECT k FROM d WHERE n >= ? AND n < ?", lambda s: [s, s + 5000], False),
        "_key of 50 64-bit ids": ("SELECT _key FROM d WHERE sid >= $1 AND sid < $2",
                                  "SELECT k FROM d WHERE sid >= ? AND sid < ?",
                                  lambda s: [sids[s], sids[s + 50]], False),
        "_key of 50 small integers": ("SELECT _key FROM d WHERE n >= $1 AND n < $2",
                                      "SELECT k FROM d WHERE n >= ? AND n < ?", lambda s: [s, s + 50], False),
        "sid > x ORDER BY sid LIMIT 10": ("SELECT _key, sid FROM d WHERE sid > $1 ORDER BY sid LIMIT 10",
                                          "SELECT k, sid FROM d WHERE sid > ? ORDER BY sid LIMIT 10",
                                          lambda s: [sids[s]], True),
        "n > x ORDER BY n LIMIT 10": ("SELECT _key, n FROM d WHERE n > $1 ORDER BY n LIMIT 10",
                                      "SELECT k, n FROM d WHERE n > ? ORDER BY n LIMIT 10", lambda s: [s], True),
        "ORDER BY sid LIMIT 10": ("SELECT _key, sid FROM d ORDER BY sid LIMIT 10",
                                  "SELECT k, sid FROM d ORDER BY sid LIMIT 10", lambda s: [], True),
        "ORDER BY n LIMIT 10": ("SELECT _key, n FROM d ORDER BY n LIMIT 10", "SELECT k, n FROM d ORDER BY n LIMIT 10",
                                lambda s: [], True),
        "sid = x": ("SELECT _key, sid FROM d WHERE sid = $1", "SELECT k, sid FROM d WHERE sid = ?",
                    lambda s: [sids[s]], True),
        "n = x": ("SELECT _key, n FROM d WHERE n = $1", "SELECT k, n FROM d WHERE n = ?", lambda s: [s], True),
    }

    def ours(text, params):
        return [db.query(text, params(s)) for s in starts]

    def rows_of(answers):
        return [[tuple(json.loads(h.payload).values()) for h in hits] for hits in answers]

    def theirs(text, params):
        return [peer.execute(text, params(s)).fetchall() for s in starts]

    def timed(function, *call):
        start = time.perf_counter()
        answer = function(*call)
        return time.perf_counter() - start, answer

    print(f"{args.docs} documents, {len(starts)} queries a row, best of {args.rounds} interleaved rounds")
    print(f"{'row':34s} {'varnoke':>11s} {'sqlite3':>11s}  sqlite3/varnoke")
    for name, (text, peer_text, params, ordered) in rows.items():
        _, got = timed(ours, text, params)
        _, want = timed(theirs, peer_text, params)
        shape = (lambda a: a) if ordered else (lambda a: [sorted(r) for r in a])
        assert shape(rows_of(got)) == shape(want), name
        best_ours = best_theirs = float("inf")
        for _ in range(args.rounds):
            best_ours = min(best_ours, timed(ours, text, params)[0])
            best_theirs = min(best_theirs, timed(theirs, peer_text, params)[0])
        each = 1e6 / len(starts)
        print(f"{name:34s} {best_ours * each:8.1f} us {best_theirs * each:8.1f} us  {best_theirs / best_ours:.2f}",
              flush=True)


if __name__ == "__main__":
    main()
