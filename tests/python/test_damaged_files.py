"""Damage to the files that hold vectors, node lookups and payloads never changes an answer in
silence: a vector file missing records compaction wrote, an idx.bin or collections.bin that
disagrees with nodes.bin, and a packed payload failing its checksum give an OSError naming the file
(and the node, for a payload) in every open mode, or answers that hold; a refused open changes no
file."""

import json
import os
import shutil
import struct
import subprocess
import sys
import zlib

import pytest

from open_modes import DIRECTORY_MODES, open_mode
from snapshot_text import resealed, unsealed
import written_before
from test_file_checks import files_of, node_records
from varnoke import DB

NODES = 90
DIM = 4
RECORD = 12 + 4 * DIM
NEAR = "[0.5, 0.5, 0.5, 0.5]"


def slug(i):
    return f"{'abc'[i % 3]}/{i}"


def vector(i):
    return [((i * 7 + k * 3) % 11) / 10 for k in range(DIM)]


def build(path):
    with DB(path) as db:
        for i in range(NODES):
            collection = "abc"[i % 3]
            db.put(slug(i), json.dumps({"_collection": collection, "n": i, "g": i % 4, "name": f"n{i}"}))
            db.put_vector(slug(i), "emb", vector(i))
        db.execute("CREATE INDEX ON a USING hnsw (emb) WITH (m = 8, metric = 'l2')")
        db.compact()


def answers(db):
    return {
        "counts": [db.query(f"SELECT COUNT(*) FROM {c}")[0].payload for c in "abc"],
        "groups": sorted(h.payload for h in db.query("SELECT g, COUNT(*) AS k FROM a GROUP BY g")),
        "keys": sorted(h.slug for h in db.query("SELECT _key FROM b WHERE n >= 10")),
        "names": sorted(h.payload for h in db.query("SELECT name FROM c")),
        "get": [db.get(slug(i)) for i in range(0, NODES, 7)],
        "contains": [db.contains(slug(i)) for i in range(0, NODES, 5)],
        "near": sorted(h.slug for h in db.query(f"SELECT _key FROM a WHERE VECTOR_NEAR(emb, {NEAR}, 5)")),
        "vectors": [db.get_vector(slug(i), "emb") for i in range(0, NODES, 4)],
    }


@pytest.fixture(scope="module")
def source(tmp_path_factory):
    path = str(tmp_path_factory.mktemp("damaged") / "db")
    build(path)
    want = {}
    for mode in DIRECTORY_MODES:
        copy = str(tmp_path_factory.mktemp(f"intact-{mode}") / "db")
        shutil.copytree(path, copy)
        with open_mode(copy, mode) as db:
            want[mode] = answers(db)
    return path, want


def read(path, name):
    with open(os.path.join(path, name), "rb") as f:
        return f.read()


def u64(data, at):
    return struct.unpack_from("<Q", data, at)[0]


def flip(at, bit=0):
    return lambda data: data[:at] + bytes([data[at] ^ (1 << bit)]) + data[at + 1:]


def cut(size):
    return lambda data: data[:size]


def damaged_copy(source, tmp_path, name, damage):
    path = str(tmp_path / "db")
    shutil.copytree(source, path)
    data = read(path, name)
    with open(os.path.join(path, name), "wb") as f:
        f.write(damage(data))
    return path


def outcome(path, mode, read=None):
    """("refused", message) or ("opened", what `read` gives, by default the answers); a refused open
    changed no file."""
    before = files_of(path)
    try:
        db = open_mode(path, mode)
    except OSError as error:
        assert files_of(path) == before
        return "refused", str(error)
    with db:
        return "opened", (read or answers)(db)


# vectors_emb.bin: records of a node id, a dimension, a reserved u16 and the values. The values
# carry no checksum (a flipped value bit is the format's limit); everything else that loses or
# misplaces a record compaction wrote is refused. The reserved u16 is not read.
def vector_file_damages(data):
    middle = RECORD * (len(data) // RECORD // 2)
    return {
        "cut to nothing": cut(0),
        "cut to half": cut(len(data) // 2),
        "cut by one record": cut(len(data) - RECORD),
        "cut inside the last record": cut(len(data) - 5),
        "first record's id": flip(0, 3),
        "a middle record's id": flip(middle + 7, 6),
        "two records of one node": lambda data: data[:middle] + data[:8] + data[middle + 8:],
        "first dimension": flip(8, 1),
        "a middle dimension": flip(middle + 9, 0),
    }


VECTOR_CASES = ["cut to nothing", "cut to half", "cut by one record", "cut inside the last record",
                "first record's id", "a middle record's id", "two records of one node", "first dimension",
                "a middle dimension"]


@pytest.mark.parametrize("mode", DIRECTORY_MODES)
@pytest.mark.parametrize("case", VECTOR_CASES)
def test_a_vector_file_missing_records_compaction_wrote_fails_every_open(source, tmp_path, case, mode):
    path = damaged_copy(source[0], tmp_path, "vectors_emb.bin",
                        vector_file_damages(read(source[0], "vectors_emb.bin"))[case])
    kind, said = outcome(path, mode)
    assert kind == "refused"
    assert said.startswith("vectors_emb.bin is damaged: it holds no vector for ")


@pytest.mark.parametrize("mode", DIRECTORY_MODES)
def test_a_removed_vector_file_fails_the_open_and_an_unread_reserved_field_changes_nothing(source, tmp_path, mode):
    path = str(tmp_path / "db")
    shutil.copytree(source[0], path)
    os.remove(os.path.join(path, "vectors_emb.bin"))
    assert outcome(path, mode) == ("refused", "vectors_emb.bin is missing: it held the vectors of the "
                                              f"{NODES} nodes the snapshot lists")
    reserved = damaged_copy(source[0], tmp_path / "reserved", "vectors_emb.bin", flip(RECORD * 3 + 10, 4))
    assert outcome(reserved, mode) == ("opened", source[1][mode])


# Records appended after the last compaction are logged first: a torn last one is dropped and the
# replay stores its vector again.
@pytest.mark.parametrize("mode", DIRECTORY_MODES)
def test_a_torn_record_written_after_compaction_is_dropped_and_replayed(source, tmp_path, mode):
    path = str(tmp_path / "db")
    shutil.copytree(source[0], path)
    with DB(path) as db:
        db.put_vector(slug(4), "emb", [9.0] * DIM)
        db.put_vector("a/late", "emb", [8.0] * DIM)
    with open(os.path.join(path, "vectors_emb.bin"), "r+b") as f:
        f.truncate(os.path.getsize(f.name) - 3)
    for _ in range(2):
        with open_mode(path, mode) as db:
            assert db.get_vector(slug(4), "emb") == [9.0] * DIM
            assert db.get_vector("a/late", "emb") == [8.0] * DIM
            assert db.get_vector(slug(5), "emb") == pytest.approx(vector(5))


def lookup_damages(name, data):
    """Byte classes of idx.bin (header, count, id pairs) and collections.bin (header, count, offset
    table, row lists: count, width tags, deltas) with the damage done to each."""
    cases = {"magic": flip(1, 2), "version": flip(8, 0), "count": flip(16, 0), "count high": flip(20, 5),
             "cut inside the header": cut(20), "cut to half": cut(len(data) // 2), "cut by one byte": cut(len(data) - 1)}
    if name == "idx.bin":
        count = u64(data, 16)
        pair = 24 + 16 * (count // 2)
        cases.update({"first id": flip(24, 0), "a middle id": flip(pair + 3, 4), "last id": flip(24 + 16 * (count - 1) + 7, 7),
                      "a middle row": flip(pair + 8, 1), "a row's high byte": flip(pair + 15, 0),
                      "cut by one pair": cut(len(data) - 16)})
    else:
        count = u64(data, 16)
        start = u64(data, 24 + 8)  # the second collection's list
        cases.update({"an offset": flip(24 + 8, 2), "the end offset": flip(24 + 8 * count, 0),
                      "a list's count": flip(start, 0), "a width tag": flip(start + 1, 0),
                      "a delta": flip(start + 1 + 8, 1), "the last delta": flip(len(data) - 1, 0)})
    return cases


LOOKUP_CASES = [(name, case) for name, cases in [
    ("idx.bin", ["magic", "version", "count", "count high", "cut inside the header", "cut to half", "cut by one byte",
                 "first id", "a middle id", "last id", "a middle row", "a row's high byte", "cut by one pair"]),
    ("collections.bin", ["magic", "version", "count", "count high", "cut inside the header", "cut to half",
                         "cut by one byte", "an offset", "the end offset", "a list's count", "a width tag", "a delta",
                         "the last delta"]),
] for case in cases]


# The loading opens build their lookups from nodes.bin and read neither file past its header; a
# paged open serves lookups from both, so it checks them against nodes.bin: their headers and
# counts at the open, the row lists whole before a read first lists a collection, an id pair when
# a search reaches it or misses the node it should find. A version bit that leaves an older
# version is not read.
def refusal_names_the_file(name, said):
    return said.startswith("topology: ") and (name in said or said in ("topology: bad or missing magic",
                                                                        "topology: version 3 newer than supported 2"))


def paged_reads(db):
    """answers(), then each node by key: the answers, or the first OSError, and the errors of the
    reads by key."""
    try:
        got = answers(db)
    except OSError as error:
        return str(error), set()
    errors = set()
    for i in range(NODES):
        try:
            db.contains(slug(i))
            db.get(slug(i))
        except OSError as error:
            errors.add(str(error))
    return got, errors


@pytest.mark.parametrize("mode", DIRECTORY_MODES)
@pytest.mark.parametrize("name, case", LOOKUP_CASES)
def test_a_damaged_lookup_file_is_refused_or_answers_as_intact(source, tmp_path, name, case, mode):
    path = damaged_copy(source[0], tmp_path, name, lookup_damages(name, read(source[0], name))[case])
    if mode == "paged":
        try:
            db = open_mode(path, mode)
        except OSError as error:
            assert refusal_names_the_file(name, str(error)), error
            return
        with db:
            got, errors = paged_reads(db)
        if case == "version":
            assert (got, errors) == (source[1][mode], set())
        elif isinstance(got, str):  # a query read the damage
            assert refusal_names_the_file(name, got), got
        else:  # the queries read around it, the reads by key did not
            assert got == source[1][mode]
            assert errors and all(refusal_names_the_file(name, said) for said in errors), errors
        return
    kind, got = outcome(path, mode)
    if kind == "opened":
        assert got == source[1][mode]
    else:
        assert refusal_names_the_file(name, got), got


def blob_of(path, key):
    """(offset, length) of the packed payload of node `key`, found by its "_id" string."""
    data = read(path, "payloads.bin")
    marker = bytes([6, len(key)]) + key.encode()
    found = [(offset, length) for _, offset, length in node_records(path)
             if data[offset] == 2 and marker in data[offset:offset + length]]
    assert len(found) == 1
    return found[0]


DAMAGED = 40  # node "b/40"
PAYLOAD_CASES = {
    "version byte": lambda o, n: flip(o, 0), "version high bit": lambda o, n: flip(o, 7),
    "checksum": lambda o, n: flip(o + 2, 5), "tag": lambda o, n: flip(o + 5, 0),
    "member count": lambda o, n: flip(o + 6, 1), "a member id": lambda o, n: flip(o + 7, 0),
    "a value": lambda o, n: flip(o + n // 2, 3), "the last byte": lambda o, n: flip(o + n - 1, 6),
}


def payload_reads(db):
    return [
        lambda: db.get(slug(DAMAGED)),
        lambda: [h.payload for h in db.query(f"SELECT name FROM b WHERE n = {DAMAGED}")],
        lambda: [h.payload for h in db.query("SELECT * FROM b")],
        lambda: [h.payload for h in db.query("SELECT name, g FROM b")],
        lambda: [h.payload for h in db.query("SELECT g, COUNT(*) AS k FROM b GROUP BY g")],
    ]


@pytest.mark.parametrize("mode", DIRECTORY_MODES)
@pytest.mark.parametrize("case", list(PAYLOAD_CASES))
def test_a_damaged_packed_payload_fails_every_read_of_it(source, tmp_path, case, mode):
    offset, length = blob_of(source[0], slug(DAMAGED))
    path = damaged_copy(source[0], tmp_path, "payloads.bin", PAYLOAD_CASES[case](offset, length))
    message = f"payloads.bin is damaged: the payload of node '{slug(DAMAGED)}' fails its checksum"
    with open_mode(path, mode) as db:
        assert db.contains(slug(DAMAGED))
        for reading in payload_reads(db):
            with pytest.raises(OSError) as error:
                reading()
            assert str(error.value) == message
        assert [db.get(slug(i)) for i in range(0, NODES, 7)] == source[1][mode]["get"]
        if mode != "read-only":
            before = files_of(path)
            with pytest.raises(OSError, match=message):
                db.compact()
            assert files_of(path) == before


COMPACT_UNDER_A_LIMIT = """
import resource, signal, sys
from varnoke import DB
path, limit = sys.argv[1], int(sys.argv[2])
db = DB(path)
signal.signal(signal.SIGXFSZ, signal.SIG_IGN)
resource.setrlimit(resource.RLIMIT_FSIZE, (limit, resource.getrlimit(resource.RLIMIT_FSIZE)[1]))
for step in (lambda: db.get(sys.argv[3]), db.compact):
    try:
        step()
        print("done")
    except OSError as error:
        print("OSError:", error)
"""


# Under a file-size limit that stops each write of the compaction at a different byte, the damaged
# payload still ends it with the payload's error or the write's, never a crash, and the directory
# stays as it was.
@pytest.mark.parametrize("limit", [0, 200, "payloads"])
def test_a_damaged_payload_under_a_file_size_limit(source, tmp_path, limit):
    offset, length = blob_of(source[0], slug(DAMAGED))
    path = damaged_copy(source[0], tmp_path, "payloads.bin", flip(offset + length - 1, 2))
    if limit == "payloads":
        limit = os.path.getsize(os.path.join(path, "payloads.bin")) + 4096
    before = files_of(path)
    done = subprocess.run([sys.executable, "-c", COMPACT_UNDER_A_LIMIT, path, str(limit), slug(DAMAGED)],
                          capture_output=True, text=True, env=dict(os.environ, PYTHONPATH=os.pathsep.join(sys.path)))
    assert done.returncode == 0, done.stderr
    said = done.stdout.splitlines()
    message = f"OSError: payloads.bin is damaged: the payload of node '{slug(DAMAGED)}' fails its checksum"
    assert said[0] == message
    assert said[1] == message or said[1] == "OSError: File too large (os error 27)"
    assert {name: digest for name, digest in files_of(path).items() if name != "wal.log"} == \
        {name: digest for name, digest in before.items() if name != "wal.log"}


# ---- documents over 64 KiB, stored as text ------------------------------------------------------

# Compaction packs documents of up to 64 KiB; a larger one stays text and carries no checksum of its
# own, so compaction records one in the snapshot ("text_checks"). Damage to the text fails every
# read of it and a compaction, which leaves the files as they were. A snapshot written before the
# checks (none recorded) still finds a text that no longer reads as one JSON object.
LARGE = 3
LARGE_DAMAGED = 1  # node "big/1"


def large_document(i):
    return {"_collection": "big", "n": i, "text": " ".join(f"w{(i * 31 + k) % 97}" for k in range(20000))}


@pytest.fixture(scope="module")
def large_source(tmp_path_factory):
    path = str(tmp_path_factory.mktemp("large") / "db")
    with DB(path) as db:
        for i in range(LARGE):
            db.put(f"big/{i}", json.dumps(large_document(i)))
        db.put("small/0", json.dumps({"_collection": "small", "n": 0}))
        db.compact()
    return path


def text_of(path, key):
    """(offset, length) of the stored payload of node `key`, from its record in nodes.bin."""
    _, offset, length = node_records(path)[row_of(path, key)]
    return offset, length


def without_text_checks(path):
    """The snapshot as one written before compaction recorded text checks."""
    data = read(path, "snapshot.json")
    start = data.index(b',"text_checks":[')
    end = data.index(b"]", start) + 1
    with open(os.path.join(path, "snapshot.json"), "wb") as f:
        f.write(unsealed(data[:start] + data[end:]))


# Where in the text of node big/1 the damage lands, and whether a snapshot without text checks
# still finds it (a text that still parses reads as another document there: the format's limit).
TEXT_DAMAGES = {
    "first byte": (lambda o, n: flip(o, 0), True),
    "a member name": (lambda o, n: flip(o + 3, 1), False),
    "inside the text": (lambda o, n: flip(o + n // 2, 2), False),
    "a quote": (lambda o, n: flip(o + n - 2, 0), True),
    "the last byte": (lambda o, n: flip(o + n - 1, 1), True),
}


def large_reads(db):
    key = f"big/{LARGE_DAMAGED}"
    return [lambda: db.get(key), lambda: [h.payload for h in db.query("SELECT * FROM big")]]


@pytest.mark.parametrize("mode", DIRECTORY_MODES)
@pytest.mark.parametrize("recorded", [True, False], ids=["checked", "unchecked"])
@pytest.mark.parametrize("case", list(TEXT_DAMAGES))
def test_a_damaged_large_text_fails_every_read_of_it_and_compaction(large_source, tmp_path, case, recorded, mode):
    damage, parse_breaks = TEXT_DAMAGES[case]
    if not recorded and not parse_breaks:
        pytest.skip("a text that still parses is checked by its recorded checksum only")
    offset, length = text_of(large_source, f"big/{LARGE_DAMAGED}")
    assert length > 65536
    path = damaged_copy(large_source, tmp_path, "payloads.bin", damage(offset, length))
    if not recorded:
        without_text_checks(path)
    with open_mode(path, mode) as db:
        assert db.contains(f"big/{LARGE_DAMAGED}")
        for reading in large_reads(db):
            with pytest.raises(OSError) as error:
                reading()
            said = str(error.value)
            assert said.startswith("payloads.bin is damaged: ") and f"'big/{LARGE_DAMAGED}'" in said, said
        if recorded:
            # A filter reads the members it tests; without a recorded check a text that does not
            # parse is a node without them, as for any filter.
            for sql in ["SELECT _key FROM big WHERE n >= 0", f"SELECT * FROM big WHERE _key = '{LARGE_DAMAGED}'"]:
                with pytest.raises(OSError, match=f"'big/{LARGE_DAMAGED}'"):
                    db.query(sql)
        for i in {0, 2}:
            assert json.loads(db.get(f"big/{i}")) == {**large_document(i), "_id": f"big/{i}", "_key": str(i),
                                                      **{k: v for k, v in json.loads(db.get(f"big/{i}")).items()
                                                         if k.endswith("_unix")}}
        if mode != "read-only":
            before = files_of(path)
            with pytest.raises(OSError, match=f"'big/{LARGE_DAMAGED}'"):
                db.compact()
            assert files_of(path) == before


@pytest.mark.parametrize("mode", DIRECTORY_MODES)
@pytest.mark.parametrize("at", ["inside the text", "at its last byte"])
def test_a_cut_large_text_fails_the_open_and_changes_no_file(large_source, tmp_path, at, mode):
    offset, length = text_of(large_source, f"big/{LARGE_DAMAGED}")
    path = damaged_copy(large_source, tmp_path, "payloads.bin",
                        cut(offset + (length // 2 if at == "inside the text" else length - 1)))
    kind, said = outcome(path, mode, read=lambda db: None)
    assert kind == "refused" and said.startswith("payloads.bin is damaged: "), said


# ---- nodes.bin records read by key in a paged open ----------------------------------------------

# A damaged record of node b/40 (its row's fields): a paged open checks each record as a read
# reaches it, and a read by key checks what a scan checks, so get, contains and a scan of the
# collection give the intact answer or one and the same OSError; the loading opens refuse or answer
# as intact.
RECORD_DAMAGES = {
    "id, low bit": (0, 0), "id, high byte": (7, 5), "offset": (8, 4), "length": (16, 1),
    "collection": (20, 0), "collection, high byte": (23, 3), "spatial index": (24, 0), "unused": (28, 2),
}


def key_reads(db):
    target = slug(DAMAGED)
    reads = {"get": lambda: db.get(target), "contains": lambda: db.contains(target),
             "scan": lambda: sorted(h.payload for h in db.query(f"SELECT * FROM {target[0]}")),
             "count": lambda: db.query(f"SELECT COUNT(*) FROM {target[0]}")[0].payload}
    out = {}
    for name, reading in reads.items():
        try:
            out[name] = ("answer", reading())
        except OSError as error:
            out[name] = ("error", str(error))
    return out


@pytest.mark.parametrize("mode", DIRECTORY_MODES)
@pytest.mark.parametrize("case", list(RECORD_DAMAGES))
def test_a_damaged_node_record_gives_the_same_error_to_every_read(source, tmp_path, case, mode):
    intact = str(tmp_path / "intact")
    shutil.copytree(source[0], intact)
    with open_mode(intact, mode) as db:
        want = key_reads(db)
    row = row_of(source[0], slug(DAMAGED))
    field, bit = RECORD_DAMAGES[case]
    path = damaged_copy(source[0], tmp_path, "nodes.bin", flip(24 + 32 * row + field, bit))
    kind, said = outcome(path, mode, read=lambda db: None)
    if kind == "refused":
        assert "damaged" in said, said
        return
    with open_mode(path, mode) as db:
        got = key_reads(db)
    for name, (kind, value) in got.items():
        assert kind == "error" or value == want[name][1], (name, value)
    assert len({value for kind, value in got.values() if kind == "error"}) <= 1, got
    if got["get"][0] == "answer" or got["scan"][0] == "answer":
        assert got["get"] == want["get"] and got["scan"] == want["scan"], got


def row_of(path, key):
    """The row of node `key`, found in slugs.bin (a count, then count + 1 offsets into the file)."""
    data = read(path, "slugs.bin")
    count = u64(data, 16)
    offsets = [u64(data, 24 + 8 * i) for i in range(count + 1)]
    return next(r for r in range(count) if data[offsets[r]:offsets[r + 1]] == key.encode())


# ---- vector files of fields without an HNSW index -------------------------------------------------

# No graph lists the nodes of such a field, so compaction records how many vectors it wrote to the
# file ("vector_counts" in the snapshot), and a digest of their node ids: an open that finds fewer
# records, or a record whose id was changed (it names no node, or the node of another record, and
# the node it named would have no vector), refuses, naming the file. Values carry no checksum (the
# format's limit).
PLAIN = "vectors_plain.bin"


@pytest.fixture(scope="module")
def plain_source(tmp_path_factory):
    path = str(tmp_path_factory.mktemp("plain") / "db")
    with DB(path) as db:
        for i in range(NODES):
            db.put(slug(i), json.dumps({"_collection": "abc"[i % 3], "n": i}))
            db.put_vector(slug(i), "plain", vector(i))
        db.compact()
    return path


def plain_vectors(db):
    return [db.get_vector(slug(i), "plain") for i in range(NODES)]


def same_id(record, as_record):
    """The id of one record written over another's: two records of one node."""
    return lambda data: data[:RECORD * record] + data[RECORD * as_record:RECORD * as_record + 8] + \
        data[RECORD * record + 8:]


OTHER_IDS = f"{PLAIN} is damaged: it holds node ids other than those of the {NODES} vectors compaction wrote to it"
# damage, and the refusal: "ids" (OTHER_IDS), any other text (a count: how many it holds), or None
PLAIN_DAMAGES = {
    "cut to nothing": (cut(0), "count"), "cut to one record": (cut(RECORD), "count"),
    "cut to half": (cut(RECORD * (NODES // 2)), "count"), "cut by one record": (cut(RECORD * (NODES - 1)), "count"),
    "cut inside a record": (cut(RECORD * (NODES - 1) + 5), "count"),
    "first dimension": (flip(8, 1), "count"), "a middle dimension": (flip(RECORD * (NODES // 2) + 9, 0), "count"),
    "a value": (flip(RECORD * 3 + 12 + 2, 4), None),
    "an id's high byte": (flip(RECORD * 5 + 7, 3), "ids"), "first record's id": (flip(0, 0), "ids"),
    "last record's id": (flip(RECORD * (NODES - 1) + 4, 6), "ids"),
    "two records of one node": (same_id(7, 2), "count"),  # one node fewer
}


@pytest.mark.parametrize("mode", DIRECTORY_MODES)
@pytest.mark.parametrize("case", list(PLAIN_DAMAGES))
def test_a_vector_file_of_a_field_without_a_graph_missing_records_fails_every_open(plain_source, tmp_path, case,
                                                                                   mode):
    damage, refusal = PLAIN_DAMAGES[case]
    assert os.path.getsize(os.path.join(plain_source, PLAIN)) == RECORD * NODES
    path = damaged_copy(plain_source, tmp_path, PLAIN, damage)
    kind, said = outcome(path, mode, read=lambda db: None)
    if refusal == "ids":
        assert (kind, said) == ("refused", OTHER_IDS)
    elif refusal:
        assert kind == "refused"
        assert said.startswith(f"{PLAIN} is damaged: it holds ") and said.endswith(
            f" of the {NODES} vectors compaction wrote to it"), said
    else:
        assert kind == "opened"
        with open_mode(path, mode) as db:
            assert all(v is not None for v in plain_vectors(db))


# A vector put after the compaction makes up the count a repeated id left short: the ids still tell.
@pytest.mark.parametrize("mode", DIRECTORY_MODES)
def test_two_records_of_one_node_are_refused_beside_a_later_vector(plain_source, tmp_path, mode):
    path = str(tmp_path / "db")
    shutil.copytree(plain_source, path)
    with DB(path) as db:
        db.put_vector("a/late", "plain", [8.0] * DIM)
    data = read(path, PLAIN)
    with open(os.path.join(path, PLAIN), "wb") as f:
        f.write(same_id(7, 2)(data))
    assert outcome(path, mode, read=lambda db: None) == ("refused", OTHER_IDS)


# Records appended after the compaction only add to the file, and a snapshot written before the
# counts were recorded checks none.
@pytest.mark.parametrize("mode", DIRECTORY_MODES)
def test_vector_records_beyond_the_count_and_an_unrecorded_count(plain_source, tmp_path, mode):
    path = str(tmp_path / "db")
    shutil.copytree(plain_source, path)
    with DB(path) as db:
        db.put_vector(slug(1), "plain", [9.0] * DIM)
        db.put_vector("a/late", "plain", [8.0] * DIM)
        want = plain_vectors(db) + [db.get_vector("a/late", "plain")]
    with open(os.path.join(path, PLAIN), "r+b") as f:
        f.truncate(RECORD * NODES)  # the appended records go; the log holds them
    with open_mode(path, mode) as db:
        assert plain_vectors(db) + [db.get_vector("a/late", "plain")] == want
    unrecorded = str(tmp_path / "unrecorded")
    shutil.copytree(plain_source, unrecorded)
    data = read(unrecorded, "snapshot.json")
    start = data.index(b',"vector_counts":[')
    with open(os.path.join(unrecorded, "snapshot.json"), "wb") as f:
        f.write(unsealed(data[:start] + data[data.index(b"]", start) + 1:]))
    with open(os.path.join(unrecorded, PLAIN), "r+b") as f:
        f.truncate(RECORD * (NODES // 2))
    with open_mode(unrecorded, mode) as db:
        assert sum(v is not None for v in plain_vectors(db)) == NODES // 2


# ---- the key census compaction records -----------------------------------------------------------

# Compaction records in the snapshot ("key_census") which members a lookup by slug cannot find, so
# that the first `_key` lookup after an open reads what it looks up, not every member's payload.
@pytest.mark.parametrize("mode", DIRECTORY_MODES)
def test_a_damaged_payload_leaves_the_first_key_lookups_of_other_members_answering(source, tmp_path, mode):
    offset, length = blob_of(source[0], slug(DAMAGED))
    path = damaged_copy(source[0], tmp_path, "payloads.bin", flip(offset + 2, 5))
    with open_mode(path, mode) as db:
        assert [h.slug for h in db.query("SELECT _key FROM b WHERE _key = '4'")] == [slug(4)]
        assert [h.slug for h in db.query(f"SELECT _key FROM b WHERE _id = '{slug(7)}'")] == [slug(7)]
        with pytest.raises(OSError, match="fails its checksum"):
            db.query(f"SELECT _key FROM b WHERE _key = '{DAMAGED}'")


# Odd members of c: an own `_key`, another member's key, a slug outside the name, an own `_id`.
CENSUS_ODD = [("c/k1", {"_key": "q1"}), ("c/k2", {"_key": "3"}), ("d/7", {}), ("c/i1", {"_id": "c/4"})]
CENSUS_QUERIES = ["SELECT _key FROM c WHERE _key = 'q1'", "SELECT _key FROM c WHERE _key = '3'",
                  "SELECT _key FROM c WHERE _key = '7'", "SELECT _key FROM c WHERE _id = 'c/4'",
                  "SELECT _key FROM c WHERE _key IN ('3', '9', 'i1')",
                  "SELECT b._key AS k FROM MATCH (a:c)-[:e]->(b) WHERE a._key = '3'"]


@pytest.fixture(scope="module")
def census_source(tmp_path_factory):
    path = str(tmp_path_factory.mktemp("census") / "db")
    with DB(path) as db:
        db.put_many([(f"c/{i}", json.dumps({"_collection": "c", "_key": str(i)})) for i in range(30)] +
                    [(s, json.dumps({"_collection": "c", **doc})) for s, doc in CENSUS_ODD])
        db.link_many([(f"c/{i}", f"c/{(i + 1) % 30}", "e") for i in range(30)] + [("c/k2", "c/9", "e")])
        db.compact()
    return path


def census_answers(db):
    return {sql: sorted(h.payload for h in db.query(sql)) for sql in CENSUS_QUERIES}


def census_crc(record):
    """The record's checksum as compaction writes it: the CRC-32 of its hash, member count and
    lists (a flag, a count and the ids, each a little-endian u64)."""
    data = struct.pack("<QQ", record["collection_hash"], record["members"])
    for name in ("odd_keys", "odd_ids"):
        ids = record.get(name)
        data += b"\x00" if ids is None else b"\x01" + struct.pack(f"<Q{len(ids)}Q", len(ids), *ids)
    return zlib.crc32(data)


def census_record(data):
    """Where the census member starts, its records and where it ends (later members may follow)."""
    start = data.index(b',"key_census":[')
    records, end = json.JSONDecoder().raw_decode(data.decode("latin-1"), start + len(b',"key_census":'))
    return start, records, end


def changed_census(change):
    """A damage to snapshot.json that rewrites the census record of collection c."""
    def damage(data):
        start, records, end = census_record(data)
        record = next(r for r in records if r["members"] == 34)
        change(record)
        return data[:start] + b',"key_census":' + json.dumps(records, separators=(",", ":")).encode() + data[end:]
    return damage


def drop_odd_key(record, then=None):
    odd = sorted(record["odd_keys"])
    record["odd_keys"] = odd[1:]  # one odd member fewer: a trusted record would miss it
    if then:
        then(record)


def recount(record):
    record["members"] += 1
    record["crc32"] = census_crc(record)


CENSUS_DAMAGES = {
    "an odd member left out": changed_census(drop_odd_key),
    "the checksum": changed_census(lambda r: r.update(crc32=r["crc32"] ^ 1)),
    "the lists left out": changed_census(lambda r: [r.pop("odd_keys"), r.pop("odd_ids")]),
    "a count of another file set": changed_census(lambda r: drop_odd_key(r, recount)),
    "an id's digit": lambda data: flip(data.index(b'"odd_keys":[') + len(b'"odd_keys":[') + 3, 0)(data),
    "cut inside the record": lambda data: data[:census_record(data)[0] + 30],
}


def test_the_census_checksum_is_the_recorded_one(census_source):
    _, records, _ = census_record(read(census_source, "snapshot.json"))
    assert [r["crc32"] for r in records] == [census_crc(r) for r in records]
    assert sorted(r["members"] for r in records) == [34]


@pytest.mark.parametrize("mode", DIRECTORY_MODES)
@pytest.mark.parametrize("case", list(CENSUS_DAMAGES))
def test_a_damaged_census_record_is_passed_over_or_refused(census_source, tmp_path, case, mode):
    intact = str(tmp_path / "intact")
    shutil.copytree(census_source, intact)
    with open_mode(intact, mode) as db:
        want = census_answers(db)
    # Sealed again: the damage reaches the record's own checks.
    path = damaged_copy(census_source, tmp_path, "snapshot.json", lambda data: resealed(CENSUS_DAMAGES[case](data)))
    kind, got = outcome(path, mode, read=census_answers)
    if kind == "refused":
        assert "snapshot" in got, got
        assert case == "cut inside the record", got
        return
    assert got == want


# ---- a database written before these checks ---------------------------------------------------


@pytest.mark.parametrize("mode", DIRECTORY_MODES)
def test_a_database_written_before_the_checks_opens_and_answers_as_it_did(tmp_path, mode):
    path = str(tmp_path / "db")
    shutil.copytree(written_before.DIRECTORY, path)
    with open(written_before.ANSWERS) as f:
        want = json.load(f)[mode]
    with open_mode(path, mode) as db:
        assert written_before.answers(db) == want
        if mode != "read-only":
            db.compact()  # packs the payload put after the last one: its text becomes compact
            assert as_values(written_before.answers(db)) == as_values(want)
    with open_mode(path, mode) as db:
        assert as_values(written_before.answers(db)) == as_values(want)


def as_values(answers):
    """The answers with each document text read as its value."""
    def value(text):
        return text if text is None or text.startswith("sha256:") else json.loads(text)
    return {**answers, "get": [value(t) for t in answers["get"]],
            "rows": sorted(json.dumps(value(t), sort_keys=True) for t in answers["rows"])}
