"""A row of top-level members (`SELECT a, b AS c, _key FROM t`) is written from the members' stored
value texts, without building the document. Its text must be the one the general projection gives
for the parsed document, byte for byte: members in name order, the last column of an output name
with a value winning, absent members left out, values compact (numbers as the writer writes them,
nested members sorted), the last member of a name in the document winning, names spelled with
escapes read by what they spell. The general projection is the same query with one more column that
only it evaluates, a JSON path into a member no document has, which adds nothing to a row.

Random documents and projections, in memory and in every directory open mode after a compaction
with writes after it. Payloads over 64 KiB, which a directory does not hold in memory and whose
members are looked for from the end of their text, are checked the same way, and their filters,
orders and groups on members against the documents as Python's reader reads them (last member of
a name wins, escapes spell the name)."""

import json
import random

import pytest

from open_modes import DIRECTORY_MODES, open_copy
from varnoke import DB

NAMES = ["a", "b", "x", "xA", "ü", "n", "_key", "_id", "_collection", "missing"]
# Spellings of a name in a document's text besides the plain one.
SPELLINGS = {"xA": ['x\\u0041'], "a": ['\\u0061'], "ü": ['\\u00fc', '\\u00FC'], "n": ['\\u006e']}
NUMBER_TEXTS = ["0", "-0", "7", "-12", "1.0", "-0.0", "1e5", "1E-3", "10.50", "0.05", "2.5e-7", "123456789012345678",
                "12345678901234567890", "123456789012345678901234", "-9223372036854775808", "-9223372036854775809",
                "1797225632390", "45.51"]
STRING_TEXTS = ['""', '"x"', '"é"', '"\\u00e9"', '"日本"', '"q\\"uote"', '"back\\\\slash"', '"tab\\t"', '"\\/"',
                '"\\u001f"', '"a/b"', '"\\ud83d\\ude00"']


def value_text(rng, depth=0):
    kind = rng.randrange(7 if depth < 2 else 4)
    if kind == 0:
        return rng.choice(NUMBER_TEXTS)
    if kind == 1:
        return rng.choice(STRING_TEXTS)
    if kind == 2:
        return rng.choice(["true", "false", "null"])
    if kind == 3:
        return str(rng.randrange(-(10**6), 10**6))
    if kind == 4:
        members = [f'"{rng.choice("bac")}"{rng.choice([":", " : "])}{value_text(rng, depth + 1)}'
                   for _ in range(rng.randrange(4))]
        return "{" + rng.choice([",", ", "]).join(members) + "}"
    if kind == 5:
        return "[" + rng.choice([",", ", "]).join(value_text(rng, depth + 1) for _ in range(rng.randrange(3))) + "]"
    return rng.choice(['{"type":"Point","coordinates":[-5, 40.25]}', "[ ]", "{ }"])


def document_text(rng, collection="t"):
    """A JSON object text with random spacing, repeated names and names spelled with escapes."""
    members = []
    for _ in range(rng.randrange(7)):
        name = rng.choice(NAMES[:7])
        if name == "_key":
            value = rng.choice(['"given"', '"k/with/slash"', "5"])
        elif name == "_id":
            value = rng.choice(['"other/id"', "null"])
        else:
            value = value_text(rng)
        spelled = rng.choice([name] * 3 + SPELLINGS.get(name, []))
        members.append(f'"{spelled}"{rng.choice([":", ": ", " :"])}{value}')
    members.append(f'"_collection":"{collection}"')
    rng.shuffle(members)
    return "{" + rng.choice([",", ", ", " ,"]).join(members) + "}"


def projection(rng):
    columns = []
    for _ in range(rng.randrange(1, 5)):
        name = rng.choice(NAMES)
        columns.append(f"{name} AS {rng.choice(NAMES[:6])}" if rng.random() < 0.3 else name)
    return ", ".join(columns)


def queries(rng, count, table="t"):
    out = []
    for _ in range(count):
        columns = projection(rng)
        form = rng.choice(["SELECT {} FROM t", "SELECT {} FROM t LIMIT 5", "SELECT DISTINCT {} FROM t",
                           "SELECT {} FROM t WHERE n >= 0", "SELECT {} FROM t ORDER BY _key DESC LIMIT 20"])
        form = form.replace("FROM t", f"FROM {table}")
        out.append((form.format(columns), form.format(columns + ", zz_none->>'q'")))
    return out


def rows(db, sql):
    return [(hit.slug, hit.payload) for hit in db.query(sql)]


def check(db, rng, count=150, table="t"):
    for fast, general in queries(rng, count, table):
        assert rows(db, fast) == rows(db, general), fast


def put_documents(db, rng, count, first=0):
    for i in range(first, first + count):
        db.put(f"t/k{rng.randrange(first, first + count)}", document_text(rng))


def test_member_rows_in_memory():
    rng = random.Random(5)
    db = DB()
    put_documents(db, rng, 300)
    db.put_many([(f"t/m{i}", document_text(rng)) for i in range(100)])
    check(db, rng, 300)


@pytest.fixture(scope="module")
def compacted(tmp_path_factory):
    rng = random.Random(6)
    path = tmp_path_factory.mktemp("member_rows") / "db"
    with DB(str(path)) as db:
        put_documents(db, rng, 300)
        db.compact()
    return path


@pytest.mark.parametrize("mode", DIRECTORY_MODES)
def test_member_rows_in_directory_modes(compacted, tmp_path, mode):
    rng = random.Random(7)
    db = open_copy(compacted, mode, tmp_path)
    try:
        if mode != "read-only":
            put_documents(db, rng, 80, first=250)  # overwrites of compacted documents and new ones
            db.put_many([(f"t/k{i}", document_text(rng)) for i in range(200, 260)])
            if db.contains("t/k3"):
                db.remove("t/k3")
        check(db, rng)
    finally:
        db.close()


@pytest.mark.parametrize("text, sql, want", [
    ('{"x\\u0041":1,"b":2}', "SELECT xA, b FROM t", '{"b":2,"xA":1}'),
    ('{"x":1,"x" : 2}', "SELECT x FROM t", '{"x":2}'),
    ('{"x":1,"y":2}', "SELECT x AS y, y FROM t", '{"y":2}'),
    ('{"x":1}', "SELECT x AS y, missing AS y FROM t", '{"y":1}'),
    ('{"x":1.50,"y":-0,"z":1e2}', "SELECT z, y, x FROM t", '{"x":1.5,"y":-0.0,"z":100.0}'),
    ('{"o":{"b":1, "a":[1, 2]},"s":"\\u00e9"}', "SELECT s, o FROM t", '{"o":{"a":[1,2],"b":1},"s":"é"}'),
    ('{"_key":"given"}', "SELECT _id, _key FROM t", '{"_id":"t/k","_key":"given"}'),
    # `_key` alone: the slug's key where the put stamped it or the document brought the same one last.
    ('{"_key":"given"}', "SELECT _key FROM t", '{"_key":"given"}'),
    ('{"a":1}', "SELECT _key AS k, _key FROM t", '{"_key":"k","k":"k"}'),
    ('{"a":1,"_key":"k"}', "SELECT _key FROM t", '{"_key":"k"}'),
    ('{"_key":"k","_key":5}', "SELECT _key FROM t", '{"_key":5}'),
    ('{"_key":"k/2"}', "SELECT _key FROM t", '{"_key":"k/2"}'),
])
def test_member_rows_read_members_as_the_document_has_them(tmp_path, text, sql, want):
    path = str(tmp_path / "db")
    for db in (DB(), DB(path)):
        with db:
            db.put("t/k", text[:-1] + ',"_collection":"t"}')
            assert [hit.payload for hit in db.query(sql)] == [want]
    # The node read back from compacted files, with a later write in the log, in every directory mode.
    with DB(path) as db:
        db.compact()
        db.put("u/later", '{"_collection":"u"}')
    for mode in DIRECTORY_MODES:
        with open_copy(path, mode, tmp_path, mode) as db:
            assert [hit.payload for hit in db.query(sql)] == [want], mode


# Over 64 KiB with it: such a payload is read from its last bytes first when it lies in a file.
PAD = '"pad":"' + "p" * 70000 + '"'
COLONS = [":", ": ", " :", " : ", "\n:\t", "\r\n :"]


def big_document_text(rng):
    """A document in `u` over 64 KiB whose members `n` and `xA` are integers, each written one to
    three times in random spellings and spacing, among other members, the long one anywhere."""
    members = [PAD, '"_collection":"u"']
    for name in ("n", "xA"):
        for _ in range(rng.randrange(1, 4)):
            spelled = rng.choice([name, name] + SPELLINGS[name])
            members.append(f'"{spelled}"{rng.choice(COLONS)}{rng.randrange(-50, 50)}')
    for name in rng.sample(["a", "b", "x", "ü"], 2):
        members.append(f'"{rng.choice([name] + SPELLINGS.get(name, []))}"{rng.choice(COLONS)}{value_text(rng)}')
    rng.shuffle(members)
    return rng.choice(["{", "{ "]) + rng.choice([",", ", ", " ,", "\n,\n"]).join(members) + rng.choice(["}", " }"])


def put_big_documents(db, rng, texts, count, first=0):
    for i in range(first, first + count):
        slug = f"u/k{rng.randrange(first, first + count)}"
        texts[slug] = big_document_text(rng)
        db.put(slug, texts[slug])


def check_big(db, rng, texts):
    """Member rows against the general projection; filters, orders (`n` through its index) and a
    group on members against the documents."""
    check(db, rng, 40, table="u")
    docs = {slug.split("/")[1]: json.loads(text) for slug, text in texts.items()}

    def keys(sql):
        return [json.loads(hit.payload)["_key"] for hit in db.query(sql)]

    assert sorted(keys("SELECT _key FROM u WHERE n >= 0")) == sorted(k for k, d in docs.items() if d["n"] >= 0)
    assert sorted(keys("SELECT _key FROM u WHERE xA = 7")) == sorted(k for k, d in docs.items() if d["xA"] == 7)
    assert keys("SELECT _key FROM u ORDER BY xA DESC, _key") == sorted(docs, key=lambda k: (-docs[k]["xA"], k))
    for sql, descending, limit in [("SELECT _key, n FROM u ORDER BY n DESC", True, None),
                                   ("SELECT _key, n FROM u ORDER BY n LIMIT 30", False, 30)]:
        rows = [json.loads(hit.payload) for hit in db.query(sql)]
        got = [repr(row["n"]) for row in rows]  # -50 and -50.0 differ
        assert got == [repr(n) for n in sorted((d["n"] for d in docs.values()), reverse=descending)][:limit], sql
        assert got == [repr(docs[row["_key"]]["n"]) for row in rows], sql
    counts = {}
    for d in docs.values():
        counts[d["xA"]] = counts.get(d["xA"], 0) + 1
    groups = [json.loads(hit.payload) for hit in db.query("SELECT xA, COUNT(*) FROM u GROUP BY xA")]
    assert {row["xA"]: row["count"] for row in groups} == counts


def big_database(db, rng, texts):
    db.execute("CREATE INDEX ON u USING btree (n)")
    put_big_documents(db, rng, texts, 60)


def test_big_payload_members_in_memory():
    rng = random.Random(8)
    db = DB()
    texts = {}
    big_database(db, rng, texts)
    check_big(db, rng, texts)


@pytest.fixture(scope="module")
def compacted_big(tmp_path_factory):
    rng = random.Random(9)
    path = tmp_path_factory.mktemp("big_member_rows") / "db"
    texts = {}
    with DB(str(path)) as db:
        big_database(db, rng, texts)
        db.compact()
    return path, texts


@pytest.mark.parametrize("mode", DIRECTORY_MODES)
def test_big_payload_members_in_directory_modes(compacted_big, tmp_path, mode):
    rng = random.Random(10)
    path, texts = compacted_big
    texts = dict(texts)
    db = open_copy(path, mode, tmp_path)
    try:
        if mode != "read-only":
            put_big_documents(db, rng, texts, 15, first=50)  # overwrites of compacted documents and new ones
        check_big(db, rng, texts)
    finally:
        db.close()
