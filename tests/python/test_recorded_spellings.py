"""GROUP BY over an ordered index writes each group's number as its documents write it (1 or 1.0,
0 or -0.0, an integer past 2^53 as itself), from a record of how the nodes under each number key
write their numbers: taken by the index build or by the first grouping, written by compaction in
snapshot.json, restored by an open and kept by every write after, live or replayed from the log.
Random histories (fixed seeds; VARNOKE_HISTORIES and VARNOKE_HISTORY_LENGTH size them) put numbers
in several spellings, some under keys other documents already hold in another, and remove them
again, with the index made before or after the data, through a writable or a paged handle that
compacts now and then and leaves log tails. At every checkpoint the directory is opened in each
mode as it is, without the record (as written before it) and with a damaged record, and the
grouped rows equal those of the same documents held in memory without any index."""

import json
import os
import random
import re
import shutil

import pytest

from open_modes import DIRECTORY_MODES, open_mode
from snapshot_text import resealed
from twin_histories import history_seeds
from varnoke import DB

SEEDS, LENGTH = history_seeds(4)
# Each key's spellings: the first is the key's usual one, the others share its index key.
KEYS = [
    ["1", "1.0"], ["0", "-0.0", "0.0"], ["2.0", "2"], ["2.5"], ["-3", "-3.0"],
    ["9007199254740993", "9007199254740992"], ["9223372036854775807", "9223372036854775808.0"],
    ["-9223372036854775808", "-9223372036854775808.0"], ["1e300"],
]
# "alike": the documents under each key write it one way, so the index path answers throughout;
# "mixed": now and then a document writes a key another way while others hold it.
MIX = {"alike": 0.0, "mixed": 0.15}
QUERIES = [
    "SELECT g, COUNT(*) AS n FROM c GROUP BY g",
    "SELECT g AS k, SUM(v) AS s, MIN(v) AS lo, MAX(v) AS hi FROM c GROUP BY g",
]
INDEXES = ["CREATE INDEX ON c USING btree (g)", "CREATE INDEX ON c USING btree (v)"]


def document(rng, key, other_share):
    spellings = KEYS[key]
    spelling = rng.choice(spellings[1:]) if len(spellings) > 1 and rng.random() < other_share else spellings[0]
    return f'{{"_collection":"c","g":{spelling},"v":{rng.randrange(50)}}}'


def random_step(rng, slugs, keys_of, other_share):
    if rng.random() < 0.25:
        return "remove", (rng.choice(slugs),)
    slug = rng.choice(slugs)
    return "put", (slug, document(rng, keys_of[slug], other_share))


def grouped(db):
    return {sql: sorted(h.payload for h in db.query(sql)) for sql in QUERIES}


def uses_index(db):
    return all('"index":"btree"' in h.payload for h in db.explain(QUERIES[0]) if "GroupBy" in h.payload)


def rewrite_snapshot(path, change):
    name = os.path.join(path, "snapshot.json")
    with open(name, "rb") as f:
        data = f.read()
    with open(name, "wb") as f:
        f.write(change(data))


def without_record(data):
    """As a directory written before compaction recorded the spellings: the member left out."""
    start = data.find(b',"number_spellings":[')
    return data if start < 0 else data[:start] + b"}"


def damaged_record(data):
    """Every record's plain way for whole keys turned over and its list of other ways emptied, its
    checksum left as it was (the snapshot's own sealed again): trusted, it would write most whole keys
    the other way."""
    data = re.sub(rb'"odd":\[[0-9,]*\]', b'"odd":[]', data)
    return resealed(re.sub(rb'"whole_floats":(true|false)',
                           lambda m: b'"whole_floats":' + (b"false" if m.group(1) == b"true" else b"true"), data))


LAYOUTS = {"recorded": None, "older": without_record, "damaged": damaged_record}


def check_opens(path, tmp_path, checkpoint, want):
    for layout, change in LAYOUTS.items():
        for mode in DIRECTORY_MODES:
            copy = str(tmp_path / f"{checkpoint}-{layout}-{mode}")
            shutil.copytree(path, copy)
            if change is not None:
                rewrite_snapshot(copy, change)
            with open_mode(copy, mode) as db:
                assert grouped(db) == want, (checkpoint, layout, mode)


@pytest.mark.parametrize("mix", MIX)
@pytest.mark.parametrize("seed", SEEDS)
def test_grouped_numbers_answer_as_without_index(tmp_path, seed, mix):
    rng = random.Random(f"{seed}-{mix}")
    other_share = MIX[mix]
    slugs = [f"c/{i}" for i in range(60)]
    keys_of = {s: rng.randrange(len(KEYS)) for s in slugs}
    path = str(tmp_path / "db")
    plain = DB()  # the same documents, grouped without an index
    indexed = DB()  # in memory, with the index
    index_first = rng.random() < 0.5
    initial = [(s, document(rng, keys_of[s], other_share)) for s in slugs]
    for db in (plain, indexed, DB(path)):
        for sql in INDEXES if db is not plain and index_first else []:
            db.execute(sql)
        db.put_many(initial)
        for sql in INDEXES if db is not plain and not index_first else []:
            db.execute(sql)
        if db not in (plain, indexed):
            db.compact()
            db.close()
    for checkpoint in range(max(2, LENGTH // 10)):
        writer = open_mode(path, rng.choice(["writable", "paged"]))
        try:
            want = grouped(plain)
            assert grouped(writer) == want, checkpoint
            for _ in range(rng.randrange(3, 12)):
                kind, args = random_step(rng, slugs, keys_of, other_share)
                for db in (plain, indexed, writer):
                    getattr(db, kind)(*args)
            if rng.random() < 0.6:
                writer.compact()
                for _ in range(rng.randrange(0, 4)):  # a log tail after the compaction
                    kind, args = random_step(rng, slugs, keys_of, other_share)
                    for db in (plain, indexed, writer):
                        getattr(db, kind)(*args)
            want = grouped(plain)
            assert grouped(writer) == want, checkpoint
            assert grouped(indexed) == want, checkpoint
            if not other_share:
                assert uses_index(writer) and uses_index(indexed)
        finally:
            writer.close()
        check_opens(path, tmp_path, checkpoint, want)
    plain.close()
    indexed.close()
