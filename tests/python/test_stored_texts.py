"""An in-memory database keeps documents in a smaller form; everything read back must be what the
stored text gives. A put's stored text comes back byte for byte (the caller's text with the system
members appended), and queries, member filters, ORDER BY, UPDATE and SHOW TABLES answer exactly as a
directory database holding the same texts does, in every open mode, after compaction and after
later writes. The write times differ between the two databases, so answers are compared with the
time values masked."""

import json
import random
import re

import pytest

from open_modes import DIRECTORY_MODES, open_copy
from varnoke import DB

TRICKY = [
    "{}",
    "{ }",
    '{"n":1}',
    '{ "n" : 1 ,"s":"x"}',
    '{"n": 1}',
    '{"s":"a\\"b\\\\c\\u00e9\\n","t":"\\/"}',
    '{"s":"日本","ü":"é"}',
    '{"o":{"a":[1,2,{"b":"}]"}],"e":{}},"l":[ ],"z":[null,true,false]}',
    '{"n":1,"n":2,"n":2,"s":"x","s":"x"}',
    '{"a":1.0,"b":1e5,"c":-0,"d":-0.0,"e":0.05,"f":10.50,"g":1E-3,"h":0.0}',
    '{"a":123456789012345678,"b":12345678901234567890,"c":-9223372036854775808,"d":1797225632390}',
    '{"s":"","t":"","n":0}',
    '{"_key":"given","n":1}',
    '{"_id":"other/id","n":1}',
    '{"_updated_unix":5,"_created_unix":7,"n":1}',
    '{"_updated_unix" :5,"n":1}',
    '{"_key":"k/with/slash","_id":"c/k/with/slash"}',
    '{"_collection":"c","n":3}',
]

TIME = re.compile(r'("_(?:updated|created)_unix":)-?\d+')


def masked(text):
    return TIME.sub(r"\1T", text)


def put_texts(db, texts, first=0):
    for i, text in enumerate(texts, first):
        db.put(f"c/k{i}", text)


def read_back(db, slugs):
    return {slug: masked(db.get(slug)) for slug in slugs}


def test_tricky_texts_read_back_as_a_directory_stores_them(tmp_path):
    memory = DB()
    put_texts(memory, TRICKY)
    put_texts(memory, TRICKY[::-1])  # overwrites: `_created_unix` comes from the first version
    slugs = [f"c/k{i}" for i in range(len(TRICKY))]
    with DB(str(tmp_path / "db")) as disk:
        put_texts(disk, TRICKY)
        put_texts(disk, TRICKY[::-1])
        assert read_back(memory, slugs) == read_back(disk, slugs)
    # A read-only open keeps what it replays in the smaller form too.
    with DB.open_read_only(str(tmp_path / "db")) as replayed:
        assert read_back(memory, slugs) == read_back(replayed, slugs)


def random_value(rng, depth=0):
    kind = rng.randrange(8 if depth < 2 else 6)
    if kind == 0:
        return rng.choice(["", "x", "é", "日本", 'q"uote', "back\\slash", "tab\t", "a/b", "p1"])
    if kind == 1:
        return rng.choice([0, -1, 7, 2**40, 2**63 - 1, -(2**63), 2**70, 1797225632390])
    if kind == 2:
        return rng.choice([0.05, -0.0, 1.0, 45.51, 1e21, 2.5e-7, -123.456])
    if kind == 3:
        return rng.choice([True, False, None])
    if kind in (4, 5):
        return rng.randrange(-(10**12), 10**12) / rng.choice([1, 10, 100, 1000])
    if kind == 6:
        return {rng.choice("abc"): random_value(rng, depth + 1) for _ in range(rng.randrange(3))}
    return [random_value(rng, depth + 1) for _ in range(rng.randrange(3))]


def random_text(rng):
    names = ["name", "n", "s", "é", "a b", "_key", "x\"y", "long_member_name"]
    doc = {rng.choice(names): random_value(rng) for _ in range(rng.randrange(6))}
    if "_key" in doc:
        doc["_key"] = rng.choice(["given", "k"])
    separators = rng.choice([(",", ":"), (",", ":"), (", ", ": ")])
    return json.dumps(doc, separators=separators, ensure_ascii=rng.random() < 0.5)


def stored_text(slug, text, updated, created):
    """The text a put stores: the caller's object with the system members it lacks appended."""
    doc = json.loads(text)
    close = text.rindex("}")
    members = [f'"_updated_unix":{updated}', f'"_created_unix":{created}', f'"_id":{json.dumps(slug)}']
    if "_key" not in doc:
        members.append(f'"_key":{json.dumps(slug.split("/", 1)[1])}')
    return text[:close] + ("," if doc else "") + ",".join(members) + text[close:]


def test_random_documents_come_back_byte_for_byte():
    rng = random.Random(19)
    db = DB()
    created = {}
    for step in range(1500):
        slug = f"c/k{rng.randrange(500)}"  # about two puts per key
        text = random_text(rng)
        db.put(slug, text)
        got = db.get(slug)
        updated = json.loads(got)["_updated_unix"]
        created.setdefault(slug, updated)
        assert got == stored_text(slug, text, updated, created[slug]), step


QUERIES = [
    "SELECT * FROM c",
    "SELECT * FROM c WHERE n >= 0 ORDER BY n, i LIMIT 7",
    "SELECT * FROM c WHERE s = 'x' ORDER BY i",
    "SELECT i, n, s FROM c ORDER BY s DESC, i LIMIT 9",
    "SELECT i, o FROM c WHERE i < 20 ORDER BY i",
    "SELECT * FROM c ORDER BY i LIMIT 5 OFFSET 3",
    # Unordered field rows: one name, a name no document holds, up to four names, and more.
    "SELECT o FROM c",
    "SELECT _key FROM c",
    "SELECT s, o, n, _key FROM c WHERE i < 40",
    "SELECT i, n, s, o, _key FROM c",
    "SELECT COUNT(*) AS k FROM c",
    "SELECT COUNT(*) AS k, SUM(n) AS total FROM c WHERE n < 100",
]


def document(rng, i):
    doc = {"_collection": "c", "i": i, "n": rng.choice([rng.randrange(-50, 200), rng.randrange(-500, 500) / 10, 1.0, -0.0])}
    if rng.random() < 0.7:
        doc["s"] = rng.choice(["x", "y", "é", "", "x "])
    if rng.random() < 0.3:
        doc["o"] = {"a": [i, "s"], "b": None}
    return json.dumps(doc, separators=rng.choice([(",", ":"), (",", ":"), (", ", ": ")]))


def operations(seed):
    rng = random.Random(seed)
    first = [("put", f"c/{i}", document(rng, i)) for i in range(60)]
    later = [("put", f"c/{rng.randrange(80)}", document(rng, 100 + k)) for k in range(25)]
    later += [("remove", f"c/{rng.randrange(60)}", None) for _ in range(8)]
    return first, later


def apply(db, ops):
    for op, slug, text in ops:
        if op == "put":
            db.put(slug, text)
        else:
            db.remove(slug)


def parsed(text):
    """The document without its write times: a compacted directory keeps documents as values."""
    doc = json.loads(text)
    return {k: v for k, v in doc.items() if k not in ("_updated_unix", "_created_unix")} if isinstance(doc, dict) else doc


def answers(db, form):
    out = {}
    for sql in QUERIES:
        rows = [(h.slug, form(h.payload)) for h in db.query(sql)]
        out[sql] = rows if "ORDER BY" in sql else sorted(rows, key=repr)
    out["show"] = [form(h.payload) for h in db.show("SHOW TABLES")]
    out["get"] = {f"c/{i}": form(db.get(f"c/{i}") or "null") for i in range(80)}
    return out


def update(db):
    db.execute("UPDATE c SET n = 2.50, s = 'u' WHERE i < 30")
    db.execute("UPDATE c SET o = '{\"z\":1}' WHERE s = 'x'")


# Never compacted, a directory holds the texts as written: answers agree byte for byte. Compacted,
# it holds values: answers agree as values (SHOW TABLES sizes then count the compacted form).
@pytest.mark.parametrize("compacted", [False, True], ids=["texts", "compacted"])
@pytest.mark.parametrize("mode", DIRECTORY_MODES)
def test_reads_answer_as_from_the_stored_text(tmp_path, mode, compacted):
    first, later = operations(7)
    memory = DB()
    apply(memory, first + later)
    with DB(str(tmp_path / "src")) as disk:
        apply(disk, first)
        if compacted:
            disk.compact()
        apply(disk, later)
    form = parsed if compacted else masked

    def compare():
        got, want = answers(db, form), answers(memory, form)
        if compacted:
            for rows in (got, want):
                for row in rows["show"]:
                    row.pop("size_bytes")
        assert got == want

    db = open_copy(str(tmp_path / "src"), mode, tmp_path)
    compare()
    if mode != "read-only":
        update(db)
        update(memory)
        compare()
    db.close()


def test_packed_rows_read_later_give_the_payloads_of_the_query(tmp_path):
    # A compacted directory keeps payloads packed: whole-payload rows carry the blob and decode it
    # when first read, which must give the payload as it was, whatever happened to the database since.
    path = str(tmp_path / "db")
    with DB(path) as db:
        for i in range(6):
            db.put(f"c/k{i}", json.dumps({"_collection": "c", "i": i, "s": "é" * i}))
        db.compact()
        hits = db.query("SELECT * FROM c ORDER BY i")
        expected = [db.get(h.slug) for h in hits]
        for i in range(6):
            db.put(f"c/k{i}", json.dumps({"_collection": "c", f"new{i}": [i], "i": -i}))
        db.compact()  # the field table grows
        assert [h.payload for h in hits[:3]] == expected[:3]
    assert [h.payload for h in hits] == expected
    assert repr(hits[4]).startswith('Hit(slug="c/k4", payload={"_collection":"c"')


def test_memory_hits_read_later_give_the_payloads_of_the_query(tmp_path):
    # An in-memory database hands whole-payload rows its coded bytes, decoded when first read: after
    # later writes that add names and shapes to its codec, after the nodes changed and after the
    # database closed, each gives the payload it was queried with, as a directory holding the same
    # texts gives it (texts the coded row cannot write, with escaped or repeated names, included).
    texts = ['{"_collection":"c",' + t.lstrip("{ ") if t.strip("{ }") else '{"_collection":"c"}'
             for t in TRICKY if "_collection" not in t]
    texts += [json.dumps({"_collection": "c", "i": i, "s": "x" * (i % 3), "n": i / 4}) for i in range(20)]
    db = DB()
    put_texts(db, texts)
    hits = db.query("SELECT * FROM c ORDER BY _key")
    assert len(hits) == len(texts)
    with DB(str(tmp_path / "db")) as disk:
        put_texts(disk, texts)
        expected = [(h.slug, masked(h.payload)) for h in disk.query("SELECT * FROM c ORDER BY _key")]
    for i in range(len(texts)):
        db.put(f"c/k{i}", json.dumps({f"new{i}": [i], "t": {"u": i}}))
    db.close()
    assert [(h.slug, masked(h.payload)) for h in reversed(hits)] == expected[::-1]
    assert [(h.slug, masked(h.payload)) for h in hits] == expected
    assert repr(hits[0]).startswith(f'Hit(slug="{hits[0].slug}", payload=')


@pytest.mark.parametrize("compacted", [False, True], ids=["texts", "packed"])
@pytest.mark.parametrize("mode", DIRECTORY_MODES)
def test_whole_payload_hits_of_every_size_read_after_the_database_closed(tmp_path, mode, compacted):
    # A hit keeps a stored payload's bytes within itself until first read: hits of small and large
    # payloads (pymalloc's blocks end at 512 bytes), read in any order, after later writes and after
    # the database closed, give the payloads they were queried with.
    sizes = [0, 1, 15, 16, 40, 300, 600, 5000, 200_000]
    with DB(str(tmp_path / "src")) as db:
        for i, size in enumerate(sizes):
            db.put(f"c/k{i}", json.dumps({"_collection": "c", "i": i, "s": "x" * size}))
        if compacted:
            db.compact()
    db = open_copy(str(tmp_path / "src"), mode, tmp_path)
    hits = db.query("SELECT * FROM c ORDER BY i")
    expected = [h.payload for h in db.query("SELECT * FROM c ORDER BY i")]
    if mode != "read-only":
        for i in range(len(sizes)):
            db.put(f"c/k{i}", json.dumps({"_collection": "c", "i": -i}))
    db.close()
    assert [h.slug for h in hits] == [f"c/k{i}" for i in range(len(sizes))]
    assert [h.payload for h in reversed(hits)] == expected[::-1]
    assert [h.payload for h in hits] == expected
    assert all(json.loads(h.payload)["s"] == "x" * size for h, size in zip(hits, sizes))
