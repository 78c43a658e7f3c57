"""Index files that an open serves in place (search.bin, spatialgrid.bin, the field index files) are
checked the same way in every open mode: a file cut short or with one bit flipped gives the answers
of the intact directory in every mode, because what does not agree with the nodes is rebuilt. The
one exception is an entry of a field index file that a paged open serves: its header, first and
last entries are checked at the open (damage there rebuilds the index), every other entry when a
query first reads it, and a damaged one fails that query with an OSError instead of answering."""

import glob
import json
import os
import random
import re
import shutil
import struct

import pytest

from open_modes import DIRECTORY_MODES, open_mode
from snapshot_text import resealed
from varnoke import DB

WORDS = ["alpha", "beta", "gamma", "delta", "graph", "search", "zebra", "quartz"]
NODES = 40


def document(i, rng):
    return {"_collection": "c", "rank": i % 13, "tag": f"t{i % 7}",
            "title": " ".join(rng.choices(WORDS, k=2)), "body": " ".join(rng.choices(WORDS, k=6)),
            "geometry": {"type": "Point", "coordinates": [10 + rng.random(), 40 + rng.random()]}}


@pytest.fixture(scope="module")
def compacted(tmp_path_factory):
    path = str(tmp_path_factory.mktemp("intact") / "db")
    rng = random.Random(4)
    with DB(path) as db:
        for sql in ["CREATE INDEX ON c USING btree (rank)", "CREATE INDEX ON c USING btree (tag)",
                    "CREATE INDEX ON c USING search (title, body)", "CREATE INDEX ON c USING spatial (geometry)"]:
            db.execute(sql)
        for i in range(NODES):
            db.put(f"c/{i}", json.dumps(document(i, rng)))
        db.compact()
    with DB.open_read_only(path) as db:
        return path, answers(db)


QUERIES = [
    "SELECT _key FROM c WHERE rank = 7",
    "SELECT _key FROM c WHERE rank >= 3 AND rank < 9",
    "SELECT _key FROM c WHERE tag = 't3'",
    "SELECT _key FROM c WHERE tag IN ('t4', 't6')",
    "SELECT _key FROM c WHERE SEARCH('zebra')",
    "SELECT _key FROM c WHERE ST_DWITHIN(geometry, POINT(10.5 40.5), 30000)",
    "SELECT _key FROM c WHERE ST_DWITHIN(geometry, POINT(10.1 40.9), 15000)",
]


def answers(db):
    out = {sql: sorted(h.slug for h in db.query(sql)) for sql in QUERIES}
    out["scores"] = sorted((h.slug, json.loads(h.payload)["s"])
                           for h in db.query("SELECT *, SEARCH_SCORE('graph') AS s FROM c"))
    out["ordered"] = [h.slug for h in db.query("SELECT * FROM c ORDER BY rank DESC, _key LIMIT 6")]
    return out


def damaged_answers(source, tmp_path, name, data, mode):
    path = str(tmp_path / "db")
    shutil.rmtree(path, ignore_errors=True)
    shutil.copytree(source, path)
    with open(os.path.join(path, name), "wb") as f:
        f.write(data)
    with open_mode(path, mode) as db:
        return answers(db)


@pytest.mark.parametrize("mode", DIRECTORY_MODES)
def test_search_file_cut_short(compacted, tmp_path, mode):
    source, want = compacted
    with open(os.path.join(source, "search.bin"), "rb") as f:
        image = f.read()
    for cut in range(1, 9):
        assert damaged_answers(source, tmp_path, "search.bin", image[:-cut], mode) == want, cut


def flipped(image, count):
    """`count` copies of the image, each with one bit flipped, spread over the whole file."""
    rng = random.Random(len(image))
    positions = sorted(rng.sample(range(len(image)), min(count, len(image))))
    return [(p, image[:p] + bytes([image[p] ^ (1 << rng.randrange(8))]) + image[p + 1:]) for p in positions]


def served_files(source):
    return ["spatialgrid.bin"] + sorted(os.path.basename(p) for p in glob.glob(os.path.join(source, "fieldidx_*.bin")))


@pytest.mark.parametrize("mode", DIRECTORY_MODES)
def test_one_flipped_bit_in_a_served_file(compacted, tmp_path, mode):
    source, want = compacted
    names = served_files(source)
    assert len(names) == 3
    problems, refused = [], []
    for name in names:
        with open(os.path.join(source, name), "rb") as f:
            image = f.read()
        for position, data in flipped(image, 40):
            try:
                got = damaged_answers(source, tmp_path, name, data, mode)
            except OSError as error:
                if mode != "paged" or not name.startswith("fieldidx_"):
                    raise
                assert str(error).startswith("field index file damaged: entry "), error
                refused.append(position)
                continue
            if got != want:
                problems.append(f"{name} byte {position}")
    assert not problems, problems
    # The flips that a query of the paged open ran into, the others answer as intact.
    assert (mode == "paged") == bool(refused)


def rank_file(source):
    [name] = [os.path.basename(p) for p in glob.glob(os.path.join(source, "fieldidx_*.bin"))
              if os.path.basename(p).endswith("_72616e6b.bin")]  # field "rank"
    return name


def entry_of(image, i):
    """(key offset, key length, ids offset, id count) of entry i."""
    return struct.unpack_from("<QIQI", image, 16 + 24 * i)


def flip_at(image, at, bit):
    return image[:at] + bytes([image[at] ^ (1 << bit)]) + image[at + 1:]


# Damage no layout check sees: a key's value that stays in order, an entry's first id, a later id.
# The paged open does not look at the entries; the first query that reads a damaged one fails with
# an OSError, one that reads others answers as intact, and the loading opens rebuild the index.
RANK_DAMAGES = {
    "a key's value": lambda image: flip_at(image, entry_of(image, 7)[0] + 1, 0),
    "a first id": lambda image: flip_at(image, entry_of(image, 7)[2] + 2, 5),
    "a later id": lambda image: flip_at(image, entry_of(image, 7)[2] + 8 + 6, 1),
}


@pytest.mark.parametrize("mode", DIRECTORY_MODES)
@pytest.mark.parametrize("damage", list(RANK_DAMAGES))
def test_a_damaged_field_index_entry_fails_the_paged_query_that_reads_it(compacted, tmp_path, damage, mode):
    source, want = compacted
    name = rank_file(source)
    with open(os.path.join(source, name), "rb") as f:
        image = f.read()
    assert entry_of(image, 7)[3] >= 2
    path = str(tmp_path / "db")
    shutil.copytree(source, path)
    with open(os.path.join(path, name), "wb") as f:
        f.write(RANK_DAMAGES[damage](image))
    with open_mode(path, mode) as db:
        assert sorted(h.slug for h in db.query("SELECT _key FROM c WHERE rank = 11")) == \
            [f"c/{i}" for i in sorted(range(11, NODES, 13), key=str)]
        reads = [lambda: sorted(h.slug for h in db.query("SELECT _key FROM c WHERE rank = 7")),
                 lambda: sorted(h.slug for h in db.query("SELECT _key FROM c WHERE rank >= 3 AND rank < 9"))]
        for read, sql in zip(reads, QUERIES[:2]):
            if mode != "paged":
                assert read() == want[sql]
                continue
            for _ in range(2):  # the entry stays refused
                with pytest.raises(OSError, match=r"^field index file damaged: entry 7 disagrees with the nodes$"):
                    read()


def rewrite_checks(data, change):
    """snapshot.json with its record of the field index files changed by `change` (bytes -> bytes),
    sealed again: the change reaches the record's own use."""
    start = data.index(b',"field_index_checks":[')
    end = data.index(b"]", start) + 1
    return resealed(data[:start] + change(data[start:end]) + data[end:])


# The snapshot's length and CRC-32 of each field index file, as written, left out (a directory
# compacted before they were recorded) or not those of the file: a read trusts a file only as the
# record has it, so every form answers as intact and refuses a damaged entry alike.
RECORDS = {
    "recorded": lambda record: record,
    "older": lambda record: b"",
    "another crc": lambda record: re.sub(rb'"crc32":(\d+)', lambda m: b'"crc32":%d' % (int(m.group(1)) ^ 1), record),
    "another length": lambda record: re.sub(rb'"length":(\d+)', lambda m: b'"length":%d' % (int(m.group(1)) + 8),
                                            record),
}


@pytest.mark.parametrize("record", list(RECORDS))
@pytest.mark.parametrize("damage", [None, "a later id"])
def test_the_paged_open_trusts_a_field_index_file_as_the_snapshot_records_it(compacted, tmp_path, record, damage):
    source, want = compacted
    path = str(tmp_path / "db")
    shutil.copytree(source, path)
    with open(os.path.join(path, "snapshot.json"), "rb") as f:
        snapshot = f.read()
    with open(os.path.join(path, "snapshot.json"), "wb") as f:
        f.write(rewrite_checks(snapshot, RECORDS[record]))
    if damage:
        name = rank_file(source)
        with open(os.path.join(path, name), "rb") as f:
            image = f.read()
        with open(os.path.join(path, name), "wb") as f:
            f.write(RANK_DAMAGES[damage](image))
    with DB.open_paged(path) as db:
        if not damage:
            assert answers(db) == want
            return
        with pytest.raises(OSError, match=r"^field index file damaged: entry 7 disagrees with the nodes$"):
            db.query("SELECT rank, COUNT(*) AS n FROM c GROUP BY rank")
