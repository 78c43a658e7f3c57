"""Files are checked before they are trusted: a payload file cut short or node records pointing
elsewhere fail the open in every mode, a read never returns another record's bytes, and an open
writes nothing it does not have to."""

import hashlib
import json
import os
import re
import struct

import pytest

from open_modes import DIRECTORY_MODES, open_mode
from varnoke import DB

NODES = 200
NODE_RECORD = 32  # version 2
NODE_TABLE = 24


def document(i):
    return {"_collection": "d", "n": i, "body": f"text-{i}-" + "x" * (i % 7)}


def compacted(path, count=NODES):
    with DB(path) as db:
        db.put_many([(f"d/{i}", json.dumps(document(i))) for i in range(count)])
        db.compact()
    return path


def files_of(path):
    return {
        name: hashlib.sha256(open(os.path.join(path, name), "rb").read()).hexdigest()
        for name in sorted(os.listdir(path))
        if name != "db.lock" and os.path.isfile(os.path.join(path, name))
    }


def cut_to_half(path, name):
    full = os.path.join(path, name)
    with open(full, "r+b") as f:
        f.truncate(os.path.getsize(full) // 2)


def node_records(path):
    data = open(os.path.join(path, "nodes.bin"), "rb").read()
    (count,) = struct.unpack_from("<Q", data, 16)
    return [struct.unpack_from("<QQI", data, NODE_TABLE + i * NODE_RECORD) for i in range(count)]


def patch_record(path, row, field_offset, value, fmt):
    with open(os.path.join(path, "nodes.bin"), "r+b") as f:
        f.seek(NODE_TABLE + row * NODE_RECORD + field_offset)
        f.write(struct.pack(fmt, value))


def stored(db, slug):
    """The document as put, without the members the database adds."""
    text = db.get(slug)
    if text is None:
        return None
    return {k: v for k, v in json.loads(text).items() if not k.startswith("_") or k == "_collection"}


def edit_first_index(path, edit):
    """snapshot.json with `edit` made to the text from its first ordered index's entries on."""
    full = os.path.join(path, "snapshot.json")
    with open(full, "rb") as f:
        data = f.read()
    at = data.index(b'"entries":[', data.index(b'"btree_indexes":')) + len(b'"entries":')
    changed = data[:at] + edit(data[at:])
    assert changed != data
    with open(full, "wb") as f:
        f.write(changed)


def emptied(entries):
    depth = 0
    for end, byte in enumerate(entries):
        depth += {ord("["): 1, ord("]"): -1}.get(byte, 0)
        if depth == 0:
            return b"[]" + entries[end + 1:]
    raise AssertionError("no end of the entry list")


SNAPSHOT_EDITS = {
    "a key's digit": lambda entries: entries.replace(b"12.0", b"512.0", 1),
    "an id's digit": lambda entries: re.sub(rb"(\},\[)(\d)", lambda m: m.group(1) + b"%d" % ((int(m.group(2)) + 1) % 10),
                                            entries, count=1),
    "an index's entries emptied": emptied,
}


@pytest.mark.parametrize("edit", SNAPSHOT_EDITS)
@pytest.mark.parametrize("mode", DIRECTORY_MODES)
def test_an_edited_snapshot_fails_every_open_and_changes_nothing(tmp_path, mode, edit):
    # Every value of the snapshot is covered by its checksum: an ordered index that lost a node or
    # moved it under another key would otherwise answer its ranges without it.
    path = str(tmp_path / "db")
    with DB(path) as db:
        db.execute("CREATE INDEX ON d USING btree (n)")
        db.put_many([(f"d/{i}", json.dumps(document(i))) for i in range(20)])
        db.compact()
    edit_first_index(path, SNAPSHOT_EDITS[edit])
    before = files_of(path)
    with pytest.raises(OSError, match="^snapshot.json is damaged: its text does not match its checksum$"):
        open_mode(path, mode)
    assert files_of(path) == before


@pytest.mark.parametrize("mode", DIRECTORY_MODES)
def test_a_payload_file_cut_short_fails_every_open_and_changes_nothing(tmp_path, mode):
    path = compacted(str(tmp_path / "db"))
    cut_to_half(path, "payloads.bin")
    before = files_of(path)
    with pytest.raises(OSError, match="payloads.bin is damaged: .* past its end"):
        open_mode(path, mode)
    assert files_of(path) == before


def test_a_writable_open_never_appends_after_a_short_end(tmp_path):
    path = compacted(str(tmp_path / "db"))
    cut_to_half(path, "payloads.bin")
    size = os.path.getsize(os.path.join(path, "payloads.bin"))
    for _ in range(2):
        with pytest.raises(OSError, match="payloads.bin"):
            DB(path)
    assert os.path.getsize(os.path.join(path, "payloads.bin")) == size


def test_a_missing_payload_file_fails_the_open(tmp_path):
    path = compacted(str(tmp_path / "db"))
    os.remove(os.path.join(path, "payloads.bin"))
    for mode in DIRECTORY_MODES:
        with pytest.raises(OSError, match="payloads.bin is damaged"):
            open_mode(path, mode)
    assert "payloads.bin" not in os.listdir(path)


# A record whose payload offset or length was changed: past the end fails every open; within the
# file the full opens see two records overlap (a shorter record leaves a gap, and fails its
# checksum), and a paged open, which does not walk the records, fails the read of the damaged one
# (no payload begins at its place, or it fails its checksum), never reads another record's bytes.
@pytest.mark.parametrize(
    "damage",
    ["offset far", "offset shifted", "length longer", "length shorter"],
)
@pytest.mark.parametrize("mode", DIRECTORY_MODES)
def test_damaged_node_records_never_read_another_records_bytes(tmp_path, mode, damage):
    path = compacted(str(tmp_path / "db"))
    records = node_records(path)
    row = len(records) // 3
    _, offset, length = records[row]
    if damage == "offset far":
        patch_record(path, row, 8, offset | (1 << 40), "<Q")
    elif damage == "offset shifted":
        patch_record(path, row, 8, offset ^ 0x5, "<Q")
    elif damage == "length longer":
        patch_record(path, row, 16, length + 9, "<I")
    else:
        patch_record(path, row, 16, length - 3, "<I")
    before = files_of(path)
    try:
        db = open_mode(path, mode)
    except OSError as error:
        assert "payloads.bin" in str(error)
        assert files_of(path) == before
        return
    assert damage != "offset far"
    assert mode == "paged" or damage == "length shorter"
    with db:
        unread = 0
        for i in range(NODES):
            try:
                assert stored(db, f"d/{i}") == document(i)
            except OSError as error:
                assert str(error) in (f"payloads.bin is damaged: the payload of node 'd/{i}' fails its checksum",
                                      f"payloads.bin is damaged: the place of node 'd/{i}' holds no payload")
                unread += 1
        assert unread == 1


# Payloads over 64 KiB stay JSON text in payloads.bin, checked by the checksum compaction recorded:
# a place moved or cut inside the record (no overlap for the full opens to see) fails the read,
# never reads as a part of the text, the bytes around it or a node without a payload.
@pytest.mark.parametrize("damage", ["offset one on", "length shorter"])
@pytest.mark.parametrize("mode", DIRECTORY_MODES)
def test_a_damaged_place_of_a_stored_text_fails_its_reads(tmp_path, mode, damage):
    path = str(tmp_path / "db")
    large = {"_collection": "d", "body": "y" * 70_000}
    with DB(path) as db:
        db.put_many([(f"d/{i}", json.dumps(document(i))) for i in range(NODES)] + [("d/large", json.dumps(large))])
        db.compact()
    records = node_records(path)
    row = next(i for i, (_, _, length) in enumerate(records) if length > 65536)
    _, offset, length = records[row]
    if damage == "offset one on":
        patch_record(path, row, 8, offset + 1, "<Q")
    patch_record(path, row, 16, length - 1, "<I")
    with open_mode(path, mode) as db:
        with pytest.raises(OSError) as error:
            db.get("d/large")
        assert str(error.value).startswith("payloads.bin is damaged: ") and "'d/large'" in str(error.value)
        assert all(stored(db, f"d/{i}") == document(i) for i in range(NODES))


@pytest.mark.parametrize("mode", DIRECTORY_MODES)
def test_intact_directories_open_in_every_mode(tmp_path, mode):
    path = compacted(str(tmp_path / "db"))
    with DB(path) as db:
        db.put("d/new", json.dumps(document(7)))
    with open_mode(path, mode) as db:
        assert json.loads(db.query("SELECT COUNT(*) FROM d")[0].payload)["count"] == NODES + 1
        assert all(stored(db, f"d/{i}") == document(i) for i in range(NODES))


# ---- an open writes only what it must --------------------------------------------------------------


def indexed(path):
    with DB(path) as db:
        db.execute("CREATE INDEX ON d USING search (body)")
        db.put_many([(f"d/{i}", json.dumps(document(i))) for i in range(40)])
        db.compact()
    return path


def written_by_open(path, mode):
    before = files_of(path)
    with open_mode(path, mode):
        pass
    after = files_of(path)
    return sorted(name for name in set(before) | set(after) if before.get(name) != after.get(name))


@pytest.mark.parametrize("mode", ["writable", "paged"])
def test_an_open_with_nothing_to_repair_leaves_the_index_files_alone(tmp_path, mode):
    path = indexed(str(tmp_path / "db"))
    assert "search.bin" not in written_by_open(path, mode)
    with DB(path) as db:
        db.put("d/late", json.dumps(document(3)))
    assert "search.bin" not in written_by_open(path, "writable")


def test_an_open_repairs_a_damaged_search_file(tmp_path):
    path = indexed(str(tmp_path / "db"))
    good = open(os.path.join(path, "search.bin"), "rb").read()
    cut_to_half(path, "search.bin")
    with DB(path) as db:
        assert "d/3" in [h.slug for h in db.query("SELECT _key FROM d WHERE SEARCH('text-3')")]
    assert len(open(os.path.join(path, "search.bin"), "rb").read()) == len(good)
    assert written_by_open(path, "writable") == []
    assert not [name for name in os.listdir(path) if name.endswith(".tmp")]


def test_an_open_that_fails_under_a_file_size_limit_leaves_the_search_file_alone(tmp_path):
    from test_durability import on_full_disk, one_byte_short_of_the_payloads

    path = str(tmp_path / "db")
    with DB(path) as db:
        db.execute("CREATE INDEX ON d USING search (title)")
        docs = [(f"d/{i}", json.dumps({"_collection": "d", "title": f"t{i}", "pad": "p" * 400})) for i in range(40)]
        db.put_many(docs)
        db.compact()
        db.put("d/late", json.dumps({"_collection": "d", "title": "late", "pad": "q" * 400}))
    with open(os.path.join(path, "search.bin"), "r+b") as f:
        f.seek(40)
        f.write(b"\xff" * 8)
    before = files_of(path)
    said = on_full_disk(path, "open", one_byte_short_of_the_payloads(path))
    assert said.startswith("OSError: cannot open the database: ") and "payload disk write failed" in said
    assert files_of(path) == before
