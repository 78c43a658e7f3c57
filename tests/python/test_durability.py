"""A directory database outlives its handle: reopening gives back what was acknowledged, the log's
damaged tail is cut off, one writer holds the directory, and a read-only handle writes nothing."""

import hashlib
import json
import os
import re
import shutil
import subprocess
import sys

import pytest

from varnoke import DB

DAMAGED = "had a corrupted frame — replayed up to last good entry. Run compact() to clean up."
INCOMPLETE = "had an incomplete transaction — discarded uncommitted entries."
LOCKED = "database is locked by another process"


def files_of(path):
    """Every file of the directory with a digest of its bytes."""
    return {
        name: hashlib.sha256(open(os.path.join(path, name), "rb").read()).hexdigest()
        for name in sorted(os.listdir(path))
        if os.path.isfile(os.path.join(path, name))
    }


def edges(db, slug):
    return sorted((e.to_slug, e.edge_type, e.meta_json) for e in db.edges_from(slug))


@pytest.fixture
def path(tmp_path):
    return str(tmp_path / "db")


def populate(path):
    with DB(path) as db:
        db.put("c/1", '{"_collection":"c","name":"ä \\u00e9","n":[1,2.5,{"x":null}]}')
        db.put("c/2", '{ "_collection" : "c",  "v": 2 }')
        db.put("c/3", '{"_collection":"c"}')
        db.put_many([("d/1", '{"_collection":"d"}'), ("d/2", '{"_collection":"d","k":true}')])
        db.begin_bulk()
        db.put("d/3", '{"_collection":"d"}')
        db.end_bulk()
        db.remove("c/3")
        db.link("c/1", "c/2", "knows")
        db.link_meta("c/1", "d/1", "owns", '{"since":2020,"note":"text"}')
        db.link_many([("c/2", "c/1", "knows"), ("c/2", "d/2", "likes")])
        db.unlink("c/2", "c/1", "knows")
        db.update_edge("c/1", "d/1", "owns", "{}", '{"since":2021}')
        db.put_vector("c/1", "emb", [0.5, -1.25, 3.0])
        db.put_vector("c/2", "emb", [1.0, 1.0, 1.0])
        db.put_vector("c/1", "emb", [2.0, 2.0, 2.0])
        return snapshot_of(db)


def snapshot_of(db):
    slugs = ["c/1", "c/2", "c/3", "d/1", "d/2", "d/3"]
    return {
        "payloads": {s: db.get(s) for s in slugs},
        "edges": {s: edges(db, s) for s in slugs},
        "vectors": {s: db.get_vector(s, "emb") for s in slugs},
        "counts": (db.node_count(), db.edge_count()),
    }


# ---- reopening ------------------------------------------------------------------------------


def test_reopen_gives_back_the_same_bytes_edges_and_vectors(path):
    before = populate(path)
    assert before["payloads"]["c/3"] is None
    for _ in range(2):
        with DB(path) as db:
            assert snapshot_of(db) == before


def test_reopen_keeps_the_stored_text_byte_for_byte(path):
    with DB(path) as db:
        db.put("k/1", '{"b" :1,\n "a":"\\ud83d\\ude00"}')
        stored = db.get("k/1")
    with DB(path) as db:
        assert db.get("k/1") == stored
        assert stored.startswith('{"b" :1,\n "a":"\\ud83d\\ude00"')


def test_a_new_path_is_created_with_its_parents(tmp_path):
    nested = tmp_path / "a" / "b" / "c"
    with DB(str(nested)) as db:
        assert db.node_count() == 0
    assert sorted(os.listdir(nested)) == ["db.lock", "edge_meta.bin", "payloads.bin", "wal.log"]


def populate_after_compaction(path):
    """A compacted directory whose log holds puts made after the compaction (the writer appended
    their payloads to payloads.bin, past what the snapshot addresses)."""
    with DB(path) as db:
        db.put("h/0", json.dumps({"_collection": "h", "pad": "x" * 1000}))
        db.put("h/1", json.dumps({"_collection": "h", "pad": "z" * 300}))
        db.link("h/0", "h/1", "next")
        db.compact()
        db.put("h/1", json.dumps({"_collection": "h", "pad": "y" * 5000}))
        db.put("h/2", json.dumps({"_collection": "h", "n": 2}))
        db.remove("h/0")


def answers_of(db):
    return {
        "payloads": {s: db.get(s) for s in ("h/0", "h/1", "h/2")},
        "rows": [repr(hit) for hit in db.query("SELECT _id, n FROM h ORDER BY _id")],
        "edges": sorted((e.to_slug, e.edge_type) for e in db.edges_from("h/1")),
        "counts": (db.node_count(), db.edge_count()),
    }


def sizes_of(path, names):
    return {name: os.path.getsize(os.path.join(path, name)) for name in names}


@pytest.mark.parametrize(
    "build, names, opener",
    [
        (populate, ("edge_meta.bin", "vectors_emb.bin"), DB),
        (populate_after_compaction, ("payloads.bin", "edge_meta.bin"), DB),
        (populate_after_compaction, ("payloads.bin", "edge_meta.bin"), DB.open_paged),
    ],
    ids=["log-only", "puts-after-compaction-writable", "puts-after-compaction-paged"],
)
def test_files_do_not_grow_with_every_open(path, build, names, opener):
    build(path)
    opener(path).close()  # the first open drops the superseded vector record
    sizes = sizes_of(path, names)
    for _ in range(3):
        opener(path).close()
    assert sizes_of(path, names) == sizes


def test_reopens_after_compaction_keep_answers_and_later_writes(path):
    populate_after_compaction(path)
    with DB.open_read_only(path) as db:
        want = answers_of(db)
    assert want["payloads"]["h/0"] is None and '"y' in want["payloads"]["h/1"]
    for opener in (DB.open_paged, DB, DB.open_read_only, DB.open_paged, DB):
        with opener(path) as db:
            assert answers_of(db) == want
    with DB.open_paged(path) as db:
        db.put("h/3", json.dumps({"_collection": "h", "n": 3}))
        db.put("h/1", json.dumps({"_collection": "h", "n": 1}))
        want = answers_of(db)
    for opener in (DB, DB.open_read_only, DB.open_paged):
        with opener(path) as db:
            assert answers_of(db) == want
    with DB(path) as db:
        db.compact()
        compacted = answers_of(db)
    assert {s: p and json.loads(p) for s, p in compacted["payloads"].items()} == {
        s: p and json.loads(p) for s, p in want["payloads"].items()
    }
    for opener in (DB, DB.open_read_only, DB.open_paged):
        with opener(path) as db:
            assert answers_of(db) == compacted


def test_a_reader_beside_keeps_reading_while_a_writer_reopens(path):
    populate_after_compaction(path)
    reader = DB.open_read_only(path)
    want = answers_of(reader)
    for opener in (DB, DB.open_paged):
        with opener(path) as db:
            db.put("h/4", json.dumps({"_collection": "h", "pad": "w" * 3000}))
            db.remove("h/4")
        assert answers_of(reader) == want
    reader.close()


def test_a_removed_node_keeps_its_vector_removed(path):
    with DB(path) as db:
        db.put("v/1", "{}")
        db.put_vector("v/1", "f", [1.0])
        db.remove("v/1")
    for _ in range(2):
        with DB(path) as db:
            assert db.get_vector("v/1", "f") is None


# ---- the directory lock ---------------------------------------------------------------------


def test_one_writer_per_directory_in_this_process(path):
    first = DB(path)
    with pytest.raises(OSError, match=f"^{LOCKED}$"):
        DB(path)
    with pytest.raises(OSError, match=f"^{LOCKED}$"):
        DB.open_paged(path)
    first.close()
    DB(path).close()


OPEN_IN_CHILD = """
import sys
from varnoke import DB
try:
    DB(sys.argv[1])
except OSError as e:
    print(e)
else:
    print("opened")
"""


def open_in_child(path):
    env = dict(os.environ, PYTHONPATH=os.pathsep.join(sys.path))
    done = subprocess.run([sys.executable, "-c", OPEN_IN_CHILD, path], capture_output=True, text=True, env=env, check=True)
    return done.stdout.strip()


def test_one_writer_per_directory_across_processes(path):
    with DB(path):
        assert open_in_child(path) == LOCKED
    assert open_in_child(path) == "opened"


def test_leaving_a_with_block_releases_the_lock(path):
    with DB(path) as db:
        db.put("a/1", "{}")
    with DB(path) as db:
        assert db.contains("a/1")


# ---- a handle across fork ----------------------------------------------------------------------

OTHER_PROCESS = "DB handle was opened by another process: open the database again in this process"

FORK_CHILD = """
import gc, json, os, sys
from varnoke import DB

path, leave = sys.argv[1], sys.argv[2]
doc = lambda c: json.dumps({"_collection": c})
db = DB(path)
db.execute("BEGIN")
for i in range(10):
    db.put(f"p/{i}", doc("p"))
db.execute("COMMIT")
to_child, from_parent = os.pipe()
to_parent, from_child = os.pipe()
if os.fork() == 0:
    said = []
    for call in (lambda: db.put("c/x", doc("c")), lambda: db.query("SELECT _key FROM p"),
                 lambda: db.execute("COMMIT"), db.compact, lambda: DB(path)):
        try:
            call()
            said.append("done")
        except OSError as error:
            said.append(str(error))
    if leave == "close":
        said.append(repr(db.close()))
    elif leave == "__exit__":
        said.append(repr(db.__exit__(None, None, None)))
    if leave in ("close", "__exit__"):
        try:
            db.put("c/y", doc("c"))
        except OSError as error:
            said.append(str(error))
    if leave == "collect":
        del db
        gc.collect()
    os.write(from_child, json.dumps(said).encode())
    os.close(from_child)
    os.read(to_child, 1)  # the parent has closed: open the database again here
    with DB(path) as own:
        for i in range(20):
            own.put(f"c/{i}", doc("c"))
    if leave == "collect":
        sys.exit(0)  # the interpreter's own exit, with its finalisation
    os._exit(0)
os.close(from_child)
for i in range(10, 20):
    db.put(f"p/{i}", doc("p"))
said = json.loads(os.read(to_parent, 1 << 16))
for i in range(20, 30):
    db.put(f"p/{i}", doc("p"))
db.close()
os.write(from_parent, b"x")
_, status = os.wait()
with DB(path) as again:
    keys = sorted(h.slug for h in again.query("SELECT * FROM p") + again.query("SELECT * FROM c"))
print(json.dumps({"said": said, "status": status, "keys": keys}))
"""


# A handle belongs to the process that opened it: a fork's child is refused every call on it, may
# let go of it in any way without touching the parent's files or lock, and opens the database again
# once the parent has closed it. Nothing either side was told is stored goes missing.
@pytest.mark.parametrize("leave", ["exit", "close", "__exit__", "collect"])
def test_a_forked_child_cannot_use_the_handle_and_loses_nothing(path, leave):
    env = dict(os.environ, PYTHONPATH=os.pathsep.join(sys.path))
    done = subprocess.run([sys.executable, "-c", FORK_CHILD, path, leave], capture_output=True, text=True, env=env)
    assert done.returncode == 0, done.stderr
    outcome = json.loads(done.stdout)
    closed = {"close": ["None", OTHER_PROCESS], "__exit__": ["False", OTHER_PROCESS]}.get(leave, [])
    assert outcome["said"] == [OTHER_PROCESS] * 4 + [LOCKED] + closed
    assert outcome["status"] == 0
    assert outcome["keys"] == sorted([f"p/{i}" for i in range(30)] + [f"c/{i}" for i in range(20)])
    assert "corrupted" not in done.stderr


# ---- links planted in the directory -----------------------------------------------------------

SYMLINK = "is a symbolic link: database files are never opened through one"


# A compaction removes whatever lies under a temporary name of its own and creates the file anew:
# a link planted there is never followed, and the compaction goes through.
@pytest.mark.parametrize("opener", [DB, DB.open_paged], ids=["writable", "paged"])
@pytest.mark.parametrize("name", ["wal.log.tmp", "payloads.bin.tmp", "edge_meta.bin.tmp", "snapshot.json.tmp",
                                  "nodes.bin.tmp", "vectors_emb.bin.tmp", "compact.commit.tmp"])
def test_a_link_under_a_temporary_name_is_replaced_not_followed(tmp_path, path, opener, name):
    def parsed(snapshot):  # a compaction may write a payload's text anew
        return dict(snapshot, payloads={s: p and json.loads(p) for s, p in snapshot["payloads"].items()})

    before = parsed(compacted_with_a_log(path))
    outside = tmp_path / "outside"
    outside.write_bytes(b"keep")
    os.symlink(outside, os.path.join(path, name))
    with opener(path) as db:
        db.compact()
        assert parsed(snapshot_of(db)) == before
    assert outside.read_bytes() == b"keep"
    with DB(path) as db:
        assert parsed(snapshot_of(db)) == before


# A stale file longer than what is staged, left under a temporary name (a crash mid-write, or a
# name taken between the removal and the creation): a temporary is created exclusively, never
# reused, so the published files hold exactly the staged bytes: those of a twin compacted without
# the stale files (the same sizes; the order of some records follows hash maps) and none of the
# stale ones. A compaction stages every file it publishes (a new inode under the name) as
# "<name>.tmp", its log and commit marker included.
@pytest.mark.parametrize("opener", [DB, DB.open_paged], ids=["writable", "paged"])
def test_a_stale_file_under_a_temporary_name_never_reaches_a_published_file(path, opener):
    compacted_with_a_log(path)
    twin = path + "-twin"
    shutil.copytree(path, twin)
    inodes = {name: os.stat(os.path.join(twin, name)).st_ino for name in os.listdir(twin)}
    with opener(twin) as db:
        db.compact()
    published = [name for name in os.listdir(twin) if os.stat(os.path.join(twin, name)).st_ino != inodes.get(name)]
    assert {"wal.log", "snapshot.json", "payloads.bin", "nodes.bin"} <= set(published)
    stale = b"\x7f" * 1_000_000
    for name in published + ["compact.commit"]:
        open(os.path.join(path, name + ".tmp"), "wb").write(stale)
    with opener(path) as db:
        db.compact()
        assert snapshot_of(db) == snapshot_of_twin(twin, opener)

    def sizes(where):
        return {name: os.path.getsize(os.path.join(where, name)) for name in os.listdir(where)}

    assert sizes(path) == sizes(twin)
    assert not any(stale[:64] in open(os.path.join(path, name), "rb").read() for name in os.listdir(path))
    with DB(path) as db:
        assert snapshot_of(db) == snapshot_of_twin(twin, DB)


def snapshot_of_twin(twin, opener):
    with opener(twin) as db:
        return snapshot_of(db)


VIEW_CHILD = """
import os, sys
from varnoke import DB
path = sys.argv[1]
with DB(path) as db:
    # The names this process's atomic writes try first.
    for n in range(64):
        open(os.path.join(path, f"views.json.tmp.{os.getpid()}.{n}"), "wb").write(b"[" * 100_000)
    db.execute("CREATE MATERIALIZED VIEW older AS SELECT * FROM c")
"""


def test_a_stale_file_under_an_atomic_write_name_never_reaches_views_json(path):
    populate(path)
    env = dict(os.environ, PYTHONPATH=os.pathsep.join(sys.path))
    subprocess.run([sys.executable, "-c", VIEW_CHILD, path], env=env, check=True)
    assert open(os.path.join(path, "views.json"), "rb").read() == b'["older"]'


# A link where a file of the database belongs fails every open that reads or writes that file, with
# a clear error; an open that writes the file anew puts it in place of the link. The file the link
# points at is never read, written or created.
@pytest.mark.parametrize("compacted", [False, True], ids=["logged", "compacted"])
@pytest.mark.parametrize("name", ["wal.log", "db.lock", "payloads.bin", "snapshot.json", "nodes.bin", "vectors_emb.bin",
                                  "edge_meta.bin", "field_table.bin"])
def test_a_link_in_place_of_a_database_file_is_never_followed(tmp_path, path, compacted, name):
    populate(path)
    if compacted:
        with DB(path) as db:
            db.compact()
    target = os.path.join(path, name)
    if not os.path.exists(target):
        pytest.skip(f"{name} is not a file of this directory")
    read = name == "wal.log" or compacted and name in ("payloads.bin", "snapshot.json", "nodes.bin", "vectors_emb.bin")
    kept, missing = tmp_path / "kept", tmp_path / "missing"
    os.rename(target, kept)
    held = kept.read_bytes()
    for outside in (kept, missing):
        for opener, refused in ((DB, read or name == "db.lock"), (DB.open_paged, read or name == "db.lock"),
                                (DB.open_read_only, read)):
            if os.path.lexists(target):
                os.remove(target)
            os.symlink(outside, target)
            if refused:
                with pytest.raises(OSError, match=SYMLINK):
                    opener(path)
            else:
                opener(path).close()
            assert kept.read_bytes() == held and not missing.exists()
    os.replace(kept, target)
    with DB(path) as db:
        assert db.node_count() == 5


# ---- read-only beside a writer ----------------------------------------------------------------


def test_read_only_open_works_beside_the_writer_and_changes_no_file(path):
    before = populate(path)
    with DB(path) as writer:
        files = files_of(path)
        with DB.open_read_only(path) as reader:
            assert snapshot_of(reader) == before
            assert reader.collection_names() == ["c", "d"]
        assert files_of(path) == files
        with DB.open_read_only(path) as reader:
            writer.put("w/1", "{}")
            assert not reader.contains("w/1")
        with DB.open_read_only(path) as reader:
            assert reader.contains("w/1")


def test_read_only_open_of_a_directory_without_a_log_creates_nothing(tmp_path):
    DB.open_read_only(str(tmp_path)).close()
    assert os.listdir(tmp_path) == []


@pytest.mark.parametrize("opener", [DB.open_read_only, DB.open_paged], ids=["read_only", "paged"])
@pytest.mark.parametrize("name", ["missing", "missing/deeper"])
def test_an_open_of_an_existing_database_refuses_a_missing_path_and_creates_nothing(tmp_path, opener, name):
    """As sqlite3's mode=ro and duckdb's read_only: a mistyped path is no empty database. Only
    DB(path) makes the directory."""
    missing = str(tmp_path / name)
    with pytest.raises(OSError, match=f"^No such file or directory \\(os error 2\\): '{re.escape(missing)}'$"):
        opener(missing)
    assert os.listdir(tmp_path) == []
    DB(missing).close()
    assert os.path.isdir(missing)
    opener(missing).close()


GUARDED = [
    ("put", "put", ("z/1", "{}")),
    ("put_many", "put_many", ([("z/1", "{}")],)),
    ("put_vector", "put_vector", ("z/1", "emb", [1.0, 1.0, 1.0])),
    ("insert", "execute", ("INSERT INTO c (_key) VALUES ('z')",)),
    ("delete", "execute", ("DELETE FROM c WHERE _key = '1'",)),
    ("create_table", "execute", ("CREATE TABLE t (a TEXT)",)),
    ("remove", "remove", ("c/1",)),
    ("link", "link", ("c/1", "c/2", "t")),
    ("link_meta", "link_meta", ("c/1", "c/2", "t", "{}")),
    ("unlink", "unlink", ("c/1", "c/2", "knows")),
    ("link_many", "link_many", ([("c/1", "c/2", "t")],)),
    ("unlink_where", "unlink_where", ("c/1", "d/1", "owns", "{}")),
    ("update_edge", "update_edge", ("c/1", "d/1", "owns", "{}", '{"x":1}')),
]
@pytest.mark.parametrize(
    "method, args",
    [pytest.param(m, a, id=i) for i, m, a in GUARDED],
)
def test_read_only_handle_refuses_every_change(path, method, args):
    before = populate(path)
    files = files_of(path)
    with DB.open_read_only(path) as reader:
        with pytest.raises(OSError, match="read-only"):
            getattr(reader, method)(*args)
        assert snapshot_of(reader) == before
    assert files_of(path) == files


# ---- damaged logs -------------------------------------------------------------------------------


def wal_path(path):
    return os.path.join(path, "wal.log")


def last_frame(path):
    """Stores a node, then one more, and returns where the last one's frame starts and ends."""
    with DB(path) as db:
        db.put("t/1", '{"_collection":"t"}')
        db.link("t/1", "t/2", "e")
    start = os.path.getsize(wal_path(path))
    with DB(path) as db:
        db.put("t/2", '{"_collection":"t","big":"' + "x" * 100 + '"}')
    return start, os.path.getsize(wal_path(path))


def cut_mid_payload(data, start, end):
    return data[: start + (end - start) // 2]


def garbage_appended(data, start, end):
    return data + b"\xde\xad\xbe\xef" * 8


def bad_crc(data, start, end):
    return data[:start] + bytes([data[start] ^ 0xFF]) + data[start + 1 :]


@pytest.mark.parametrize("damage, last_kept", [(cut_mid_payload, False), (garbage_appended, True), (bad_crc, False)])
def test_a_damaged_tail_warns_keeps_what_precedes_it_and_later_writes_survive(path, capfd, damage, last_kept):
    start, end = last_frame(path)
    data = open(wal_path(path), "rb").read()
    open(wal_path(path), "wb").write(damage(data, start, end))
    capfd.readouterr()
    with DB(path) as db:
        err = capfd.readouterr().err
        assert err == f"varnoke: WAL at `{wal_path(path)}` {DAMAGED}\n"
        assert db.contains("t/1") and edges(db, "t/1")
        assert db.contains("t/2") == last_kept
        db.put("t/3", "{}")
        db.link("t/3", "t/1", "e")
    with DB(path) as db:
        assert capfd.readouterr().err == ""
        assert db.contains("t/1") and db.contains("t/3")
        assert edges(db, "t/3") == [("t/1", "e", None)]


def test_a_log_cut_inside_a_frame_head_opens_without_a_warning(path, capfd):
    start, end = last_frame(path)
    data = open(wal_path(path), "rb").read()
    open(wal_path(path), "wb").write(data[: start + 5])
    capfd.readouterr()
    with DB(path) as db:
        assert capfd.readouterr().err == ""
        assert not db.contains("t/2")
        db.put("t/4", "{}")
    with DB(path) as db:
        assert db.contains("t/4")


@pytest.mark.parametrize(
    "insert",
    [
        "INSERT INTO docs (_key, t, emb) VALUES ('d2', 'y', [4, 5, 6])",
        "INSERT INTO docs (_key, t, emb) VALUES ('d2', 'y', [4, 5, 6]), ('d3', 'z', [7, 8, 9])",
        "INSERT INTO docs (_key, t, emb, w) VALUES ('d2', 'y', [4, 5, 6], [1])",
    ],
    ids=["one row", "two rows", "two vectors"],
)
def test_a_log_cut_anywhere_in_an_insert_keeps_its_rows_with_their_vectors_or_none(tmp_path, insert):
    """An INSERT's rows and vectors are one unit of the log: a crash at any byte leaves a row with
    every vector it was given, or nothing of the statement."""
    source = tmp_path / "source"
    with DB(str(source)) as db:
        db.execute("INSERT INTO docs (_key, t, emb) VALUES ('d1', 'x', [1, 2, 3])")
    start = os.path.getsize(wal_path(str(source)))
    with DB(str(source)) as db:
        db.execute(insert)
    data = open(wal_path(str(source)), "rb").read()
    fields = ("emb", "w")
    for cut in range(start, len(data) + 1):
        copy = tmp_path / f"cut{cut}"
        shutil.copytree(source, copy)
        open(wal_path(str(copy)), "wb").write(data[:cut])
        with DB.open_read_only(str(copy)) as db:
            rows = {h.slug for h in db.query("SELECT _key FROM docs")}
            vectors = {(s, f) for s in rows for f in fields if db.get_vector(s, f) is not None}
        added = rows - {"docs/d1"}
        if cut < len(data):
            assert added == set(), cut
        else:
            assert added and all((s, "emb") in vectors for s in added)
        assert ("docs/d1", "emb") in vectors


def test_a_read_only_open_warns_but_leaves_the_damaged_log_alone(path, capfd):
    start, end = last_frame(path)
    data = open(wal_path(path), "rb").read()
    open(wal_path(path), "wb").write(data + b"\x01\x02\x03\x04\x05\x06\x07\x08\x09")
    capfd.readouterr()
    files = files_of(path)
    with DB.open_read_only(path) as db:
        assert DAMAGED in capfd.readouterr().err
        assert db.contains("t/2")
    assert files_of(path) == files


def bad_crc_then_a_good_frame(data, start, end):
    return bad_crc(data, start, end) + data[start:end]


# A writer beside the reader may be appending the last frame: only damage is reported.
@pytest.mark.parametrize(
    "damage, warned", [(cut_mid_payload, False), (bad_crc, True), (bad_crc_then_a_good_frame, True)]
)
def test_a_read_only_open_reports_damage_but_not_a_last_frame_cut_short(path, capfd, damage, warned):
    start, end = last_frame(path)
    data = open(wal_path(path), "rb").read()
    open(wal_path(path), "wb").write(damage(data, start, end))
    capfd.readouterr()
    with DB.open_read_only(path) as db:
        err = capfd.readouterr().err
        assert err == (f"varnoke: WAL at `{wal_path(path)}` {DAMAGED}\n" if warned else "")
        assert db.contains("t/1") and not db.contains("t/2")


# ---- a full disk ----------------------------------------------------------------------------------

# Runs in a child whose writes fail as on a full disk: with RLIMIT_FSIZE set and SIGXFSZ ignored,
# a write past the limit fails with EFBIG (one that crosses it is cut short first).
FULL_DISK_CHILD = """
import resource, signal, sys
from varnoke import DB

def fill_disk(limit):
    signal.signal(signal.SIGXFSZ, signal.SIG_IGN)
    resource.setrlimit(resource.RLIMIT_FSIZE, (limit, resource.getrlimit(resource.RLIMIT_FSIZE)[1]))

path, action, limit = sys.argv[1], sys.argv[2], int(sys.argv[3])
if action == "open":
    fill_disk(limit)
    try:
        DB(path)
    except OSError as error:
        print("OSError:", error)
    else:
        print("opened")
else:
    db = DB(path)
    fill_disk(limit)
    try:
        db.put("z/1", "{}")
    except BaseException as error:
        print(type(error).__name__, isinstance(error, Exception))
"""


def on_full_disk(path, action, limit=0):
    env = dict(os.environ, PYTHONPATH=os.pathsep.join(sys.path))
    done = subprocess.run(
        [sys.executable, "-c", FULL_DISK_CHILD, path, action, str(limit)],
        capture_output=True,
        text=True,
        env=env,
        check=True,
    )
    return done.stdout.strip()


def compacted_with_a_log(path):
    populate(path)
    with DB(path) as db:
        db.compact()
        db.put("c/3", '{"_collection":"c","back":true}')
        db.link_meta("c/3", "c/1", "owns", '{"since":2024}')
        db.put_vector("c/3", "emb", [3.0, 3.0, 3.0])
        return snapshot_of(db)


def one_byte_short_of_the_payloads(path):
    """The open writes the logged payloads again after what the snapshot addresses, which brings
    payloads.bin back to its present length: the limit stops the last byte."""
    return os.path.getsize(os.path.join(path, "payloads.bin")) - 1


# The open of a directory never compacted writes its payload and edge metadata files anew; that of
# a compacted one appends the logged payloads and vectors to the files, where the limit lets the
# vectors and all but the last payload byte through.
@pytest.mark.parametrize(
    "prepare, limit, failed_write",
    [
        (populate, lambda path: 0, "edge meta disk write failed"),
        (compacted_with_a_log, one_byte_short_of_the_payloads, "payload disk write failed"),
    ],
)
def test_an_open_that_cannot_write_fails_with_oserror_and_changes_no_file(path, prepare, limit, failed_write):
    before = prepare(path)
    files = files_of(path)
    said = on_full_disk(path, "open", limit(path))
    assert said.startswith("OSError: cannot open the database: ")
    assert failed_write in said and "File too large" in said
    assert said.endswith("; its files are left as they were")
    assert files_of(path) == files
    with DB(path) as db:
        assert snapshot_of(db) == before


def test_a_log_append_that_fails_after_the_open_is_an_internal_failure(path):
    before = populate(path)
    assert on_full_disk(path, "put") == "PanicException False"
    with DB(path) as db:
        assert snapshot_of(db) == before


# A write logged and then refused by a file beside the log (vectors_<field>.bin, edge_meta.bin) under
# a file-size limit is taken back whole: its entry is cut off the log, the handle reads as before,
# as a reopen does, and takes later changes. The limit is the file's length, which the log stays
# below.
SIDE_FILE_CHILD = """
import json, os, resource, signal, sys
from varnoke import DB

path, opener, file_name, write, read = sys.argv[1:6]
db = getattr(DB, opener)(path) if opener else DB(path)
signal.signal(signal.SIGXFSZ, signal.SIG_IGN)
limit = os.path.getsize(os.path.join(path, file_name))
resource.setrlimit(resource.RLIMIT_FSIZE, (limit, resource.getrlimit(resource.RLIMIT_FSIZE)[1]))
said = {}
try:
    eval(write)
except BaseException as error:
    said["write"] = type(error).__name__
said["read"] = eval(read)
try:
    db.put("z/1", "{}")
except OSError as error:
    said["next"] = str(error)
print(json.dumps(said))
"""

WIDE = [float(i % 7) for i in range(64)]


def many_vectors(db):
    for i in range(200):
        db.put_vector(f"v/{i}", "emb", WIDE)


def many_edge_bags(db):
    for i in range(200):
        db.link_meta("e/0", f"e/{i + 1}", "t", json.dumps({"note": "x" * 200}))


SIDE_FILE_WRITES = {
    "put_vector_over": (
        many_vectors,
        "vectors_emb.bin",
        "db.put_vector('v/0', 'emb', [9.0] * 64)",
        "db.get_vector('v/0', 'emb')[0]",
    ),
    "put_vector_new": (
        many_vectors,
        "vectors_emb.bin",
        "db.put_vector('v/new', 'emb', [9.0] * 64)",
        "db.get_vector('v/new', 'emb')",
    ),
    "link_meta": (
        many_edge_bags,
        "edge_meta.bin",
        "db.link_meta('e/0', 'e/1', 't', '{\"w\":1}')",
        "len(db.edges_from('e/0'))",
    ),
    "update_edge": (
        many_edge_bags,
        "edge_meta.bin",
        "db.update_edge('e/0', 'e/1', 't', '{}', '{\"note\":\"y\"}')",
        "sorted({e.meta_json for e in db.edges_from('e/0')})",
    ),
}


# A paged open serves compacted edge metadata from the topology files and starts edge_meta.bin
# empty, so no file-size limit lets the log through and stops that file (the C++ fault file
# system covers it).
@pytest.mark.parametrize(
    "opener, case",
    [("", case) for case in SIDE_FILE_WRITES] + [("open_paged", "put_vector_over"), ("open_paged", "put_vector_new")],
)
def test_a_file_write_refused_after_its_log_append_leaves_one_answer(path, opener, case):
    fill, file_name, write, read = SIDE_FILE_WRITES[case]

    def open_db(where):
        return getattr(DB, opener)(where) if opener else DB(where)

    with DB(path) as db:
        fill(db)
        db.compact()
        before = eval(read)
    twin = path + "-twin"
    shutil.copytree(path, twin)
    with open_db(twin) as db:
        eval(write)
        assert eval(read) != before  # the write changes what is read
    env = dict(os.environ, PYTHONPATH=os.pathsep.join(sys.path))
    done = subprocess.run(
        [sys.executable, "-c", SIDE_FILE_CHILD, path, opener, file_name, write, read],
        capture_output=True,
        text=True,
        env=env,
        check=True,
    )
    said = json.loads(done.stdout)
    assert said == {"write": "PanicException", "read": before}
    for _ in range(2):
        with open_db(path) as db:
            assert eval(read) == before
            assert db.contains("z/1")


# One update_edge over many parallel edges logs one entry and writes each edge's metadata to
# edge_meta.bin: a limit just past the log's next entry stops that file and not the log, in a paged
# open too (which starts edge_meta.bin empty). Every writable mode then takes the update back whole
# and takes every kind of change after it.
REFUSED_WRITES_CHILD = """
import json, os, resource, signal, sys
from varnoke import DB

path, opener = sys.argv[1:3]
db = DB.open_paged(path) if opener == "paged" else DB(path)
signal.signal(signal.SIGXFSZ, signal.SIG_IGN)
limit = max(os.path.getsize(os.path.join(path, name)) for name in ("wal.log", "edge_meta.bin")) + 4096
resource.setrlimit(resource.RLIMIT_FSIZE, (limit, resource.getrlimit(resource.RLIMIT_FSIZE)[1]))
said = {}
try:
    db.update_edge("e/0", "e/1", "t", "{}", json.dumps({"note": "y" * 400}))
except BaseException as error:
    said["write"] = str(error)
said["metas"] = sorted(e.meta_json for e in db.edges_from("e/0"))
writes = {
    "put": lambda: db.put("z/1", "{}"),
    "put_many": lambda: db.put_many([("z/2", "{}")]),
    "insert": lambda: db.execute("INSERT INTO z (_key) VALUES ('3')"),
    "link": lambda: db.link("e/0", "e/1", "u"),
    "link_meta": lambda: db.link_meta("e/0", "e/1", "u", "{}"),
    "put_vector": lambda: db.put_vector("e/0", "emb", [1.0]),
    "remove": lambda: db.remove("e/1"),
    "update": lambda: db.execute("UPDATE e SET a = 1"),
}
for name, write in writes.items():
    try:
        write()
        said[name] = "accepted"
    except OSError as error:
        said[name] = str(error)
print(json.dumps(said))
"""


@pytest.mark.parametrize("opener", ["writable", "paged"])
def test_every_writable_mode_takes_changes_after_an_edge_meta_write_failed(path, opener):
    with DB(path) as db:
        db.put("e/0", '{"_collection":"e"}')
        db.put("e/1", '{"_collection":"e"}')
        for i in range(40):
            db.link_meta("e/0", "e/1", "t", json.dumps({"i": i}))
        db.compact()
    env = dict(os.environ, PYTHONPATH=os.pathsep.join(sys.path))
    done = subprocess.run([sys.executable, "-c", REFUSED_WRITES_CHILD, path, opener], capture_output=True, text=True,
                          env=env, check=True)
    said = json.loads(done.stdout)
    assert said.pop("write").startswith("varnoke: edge meta disk write failed")
    assert said.pop("metas") == sorted('{"i":' + str(i) + '}' for i in range(40))
    assert said == dict.fromkeys(said, "accepted")
    assert len(said) == 8
    with DB(path) as db:
        assert [db.contains(s) for s in ("z/1", "z/2", "z/3", "e/1")] == [True, True, True, False]
        assert json.loads(db.get("e/0"))["a"] == 1


# ---- the snapshot ---------------------------------------------------------------------------------


def test_a_snapshot_of_a_newer_format_is_refused(path):
    populate(path)
    open(os.path.join(path, "snapshot.json"), "wb").write(b"VRSNAP\0\0\x04" + b"\0" * 7 + b"{}")
    with pytest.raises(OSError) as refused:
        DB(path)
    assert str(refused.value).startswith(
        "this database was written by a newer varnoke (snapshot format v4; this build supports up to v3). "
        "Your data is intact — this is a version check, not corruption.\n  → Upgrade varnoke"
    )


def test_an_unparsable_snapshot_fails_the_open_and_leaves_the_data_alone(path):
    populate(path)
    snapshot = os.path.join(path, "snapshot.json")
    open(snapshot, "w").write('{"version":3,"is_disk_backed":true,"nodes":[')
    files = files_of(path)
    for opener in (DB, DB.open_read_only):
        with pytest.raises(OSError, match="^parsing snapshot: "):
            opener(path)
    assert files_of(path) == files
    os.remove(snapshot)
    with DB(path) as db:
        assert db.contains("c/1")


def test_a_plain_json_snapshot_is_restored_and_the_log_replayed_over_it(path):
    os.makedirs(path)
    snapshot = {
        "version": 3,
        "nodes": [{"slug": "s/1", "payload": {"_collection": "s", "b": 1, "a": [1, 2]}}],
        "edges": [{"from": "s/1", "to": "s/2", "edge_type": "e", "meta": {"w": "x"}}],
    }
    open(os.path.join(path, "snapshot.json"), "w").write(json.dumps(snapshot))
    with DB(path) as db:
        assert db.get("s/1") == '{"_collection":"s","a":[1,2],"b":1}'
        assert edges(db, "s/1") == [(None, "e", '{"w":"x"}')]
        db.put("s/2", "{}")
    with DB(path) as db:
        assert edges(db, "s/1") == [("s/2", "e", '{"w":"x"}')]
