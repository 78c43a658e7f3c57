"""UPDATE in a memory database edits the kept coded payloads as they are where nothing needs the new
texts; a node it cannot edit so (the assigned member missing or repeated, a name with an escape, a
value repeating the edited one, a text the coded form does not take, a geometry) is stored from its
spliced text. Either way each node must end as a directory database ends it, whose UPDATE always
splices the text: the same stored texts (write times masked), table order, index key order and
filter answers, with and without ordered indexes, and after the directory is reopened in each mode
or its log replayed in logical mode."""

import re

import pytest

from open_modes import DIRECTORY_MODES, open_copy
from varnoke import DB

N = 4500  # above the size from which scans keep number and text columns

# Texts of table t, taken in turn; `{r}` is the row's rank.
SHAPES = [
    '{{"_collection":"t","a":1,"b":"x","r":{r}}}',
    '{{"_collection":"t","a":1,"b":"x","r":{r}}}',
    '{{"_collection":"t","b":"y","r":{r}}}',  # no a: the splice adds it
    '{{"_collection":"t","a":1,"a":2,"b":"x","r":{r}}}',  # a repeated
    '{{"_collection":"t","a\\u0062":5,"a":3,"b":"x","r":{r}}}',  # a name with an escape
    '{{"_collection":"t","a":"same","b":"same","r":{r}}}',  # b repeats a's value
    '{{ "_collection" : "t", "a" : 1, "b" : "x", "r" : {r} }}',  # spaced
    '{{"_collection": "t", "a": 1, "b": "x", "r": {r}}}',  # as json.dumps writes it
    '{{\n  "_collection": "t",\n  "a": [1, 2],\n  "b": "x",\n  "r": {r}\n}}',  # indented
    '{{"_collection":"t","a":1 ,"b":"x" ,"r":{r}\t}}',  # space after a value
    ' {{"_collection":"t","a":1,"b":"x","r":{r}}}',  # space before the object: not coded
    '{{"_collection":"t","a":1,"b":"x","r":{r},"place":{{"type":"Point","coordinates":[4.5,51.2]}}}}',
    '{{"_collection":"t","b":"x","r":{r},"a":[1,2],"_updated_unix":5}}',
    '{{"_collection":"t","r":{r},"a":1,"b":"x","c":"x"}}',  # r before the members edited
    '{{"_collection": "t", "a": 1, "o": {{"p": [1, 2.5], "q": {{}}}}, "b": "x", "r": {r}}}',  # nested, spaced
]
# Ranks: short integers, and number texts whose old key only the parser reads right.
RANKS = [str(i) for i in range(97)] + [
    "-0", "-12", "1e2", "1.5", "-0.0", "2.50", "123456789012345", "1234567890123456", "9007199254740993",
    "-9007199254740993", "18446744073709551616",
]
ROWS = [(f"t/k{i}", SHAPES[i % len(SHAPES)].format(r=RANKS[i % len(RANKS)])) for i in range(N)]

UPDATES = [
    "UPDATE t SET a = 7 WHERE r < 40",
    "UPDATE t SET b = 'z', a = NULL WHERE r >= 60",
    "UPDATE t SET a = 1, a = 2 WHERE b = 'x'",
    "UPDATE t SET r = 3, c = true WHERE a = 2",
    "UPDATE t SET b = 'x' WHERE r = 3",
]
QUERIES = [
    "SELECT * FROM t",
    "SELECT * FROM t WHERE r >= 0",
    "SELECT * FROM t WHERE a = 2",
    "SELECT * FROM t WHERE a < 5",
    "SELECT * FROM t WHERE b = 'x'",
    "SELECT * FROM t WHERE r = 3",
    "SELECT * FROM t WHERE r = 0",
    "SELECT * FROM t WHERE r > 1000",
    "SELECT b, COUNT(*) AS k FROM t GROUP BY b",
]
INDEXES = {"none": [], "r": ["r"], "a and r": ["a", "r"]}

TIME = re.compile(r'("_(?:updated|created)_unix":)-?\d+')


def rows(db):
    """Every query's rows (slug and masked text) in the order given."""
    return [[(h.slug, TIME.sub(r"\1T", h.payload)) for h in db.query(sql)] for sql in QUERIES]


def answers(db):
    """The rows, and each stored text."""
    return rows(db) + [{slug: TIME.sub(r"\1T", db.get(slug)) for slug, _ in ROWS}]


def load(db, indexed):
    db.execute("CREATE TABLE t (r INTEGER)")
    for field in INDEXES[indexed]:
        db.execute(f"CREATE INDEX ON t USING btree ({field})")
    db.put_many(ROWS)


def run(db):
    """The updates, each after scans that leave number and text columns behind; the final answers."""
    for sql in UPDATES:
        rows(db)
        db.execute(sql)
    return answers(db)


@pytest.mark.parametrize("indexed", list(INDEXES))
@pytest.mark.parametrize("wal_mode", ["physical", "logical"])
def test_coded_edits_end_as_spliced_texts_in_every_mode(tmp_path, indexed, wal_mode):
    with DB() as db:
        load(db, indexed)
        want = run(db)
    path = str(tmp_path / "db")
    with DB(path) as db:
        db.execute(f"SET WAL_MODE = {wal_mode}")
        load(db, indexed)
        assert run(db) == want
    for mode in DIRECTORY_MODES:
        with open_copy(path, mode, tmp_path, mode) as db:
            assert answers(db) == want, mode


def test_a_geometry_edited_by_update_moves_in_the_grid():
    """A node with a geometry takes the text route, which keeps its spatial meta in step."""
    with DB() as db:
        load(db, "none")
        near = "SELECT * FROM t WHERE ST_DWITHIN(place, POINT(4.5 51.2), 1000)"
        before = {h.slug for h in db.query(near)}
        assert before == {slug for slug, text in ROWS if "coordinates" in text}
        db.execute("UPDATE t SET place = 'gone' WHERE r < 50")
        assert {h.slug for h in db.query(near)} == {s for s in before if float(RANKS[int(s[3:]) % len(RANKS)]) >= 50}


# Three ranks of 300 nodes or more each (key lists long enough for a table of their own), the
# other ranks held by one node each.
DENSE_ROWS = [(f"t/d{i}", f'{{"_collection":"t","a":{i % 7},"b":"x","r":{i % 3 if i % 10 else 100 + i}}}')
              for i in range(1200)]
DENSE_UPDATES = [
    "UPDATE t SET a = 9 WHERE r < 2",  # in key order, r left alone
    "UPDATE t SET b = 'y' WHERE a = 9",  # in member order: the key changes from node to node
    "UPDATE t SET r = 1 WHERE r = 1",  # r given its own value
    "UPDATE t SET r = 1, a = 3 WHERE r >= 1",  # in key order, r kept by some nodes and changed for others
    "UPDATE t SET b = 'z' WHERE r >= 0",
]
DENSE_QUERIES = ["SELECT * FROM t", "SELECT * FROM t WHERE r >= 0", "SELECT * FROM t WHERE r = 1",
                 "SELECT * FROM t WHERE r > 50", "SELECT * FROM t WHERE a >= 3"]


@pytest.mark.parametrize("indexed", [["r"], ["r", "a"]])
def test_coded_edits_over_long_key_lists_end_as_spliced_texts(tmp_path, indexed):
    """Nodes arriving in key order keep their key without their payload read; a member given an
    equal value stays under its key. Each must move to the end of its key's list as a put of its
    spliced text (a directory database) moves it."""
    def answers_after_updates(db):
        db.execute("CREATE TABLE t (r INTEGER)")
        for field in indexed:
            db.execute(f"CREATE INDEX ON t USING btree ({field})")
        db.put_many(DENSE_ROWS)
        for sql in DENSE_UPDATES:
            db.execute(sql)
        return dense_answers(db)

    def dense_answers(db):
        return [[(h.slug, TIME.sub(r"\1T", h.payload)) for h in db.query(sql)] for sql in DENSE_QUERIES]

    with DB() as db:
        want = answers_after_updates(db)
    path = str(tmp_path / "db")
    with DB(path) as db:
        assert answers_after_updates(db) == want
    for mode in DIRECTORY_MODES:
        with open_copy(path, mode, tmp_path, mode) as db:
            assert dense_answers(db) == want, mode


# Stored texts whose members an UPDATE of s must keep byte for byte: names and values with escapes,
# a name with a quote, numbers no 64-bit value holds, and an s written with an escape.
KEPT_TEXTS = [
    '{"_collection":"e","\\u00e9":1,"n":5,"big":100000000000000000007}',
    '{"_collection":"e","n":5,"t":"\\u00e9\\"\\\\\\n","big":-100000000000000000003,"f":0.10000000000000000555}',
    '{"_collection":"e","q\\"k":[18446744073709551616],"n":5}',
    '{"_collection": "e", "n": 5, "\\u0073": "old", "o": {"big": 123456789012345678901234567890, "\\u00e9": 2}}',
]


def spliced(before, after):
    """`before` as the UPDATE must leave it: s set to "x" (where the text spells it, else appended)
    and `_updated_unix` taken from `after`; nothing else changed."""
    stamp = re.search(r'"_updated_unix":(\d+)', after).group(1)
    want = re.sub(r'("_updated_unix":)\d+', r"\g<1>" + stamp, before)
    if '"\\u0073": "old"' in want:
        return want.replace('"\\u0073": "old"', '"\\u0073": "x"')
    return want[:want.rindex("}")] + ',"s":"x"' + want[want.rindex("}"):]


@pytest.mark.parametrize("text", KEPT_TEXTS)
def test_update_keeps_unassigned_members_byte_for_byte(tmp_path, text):
    slug = "e/1"
    with DB() as db:
        db.put(slug, text)
        before = db.get(slug)
        db.execute("UPDATE e SET s = 'x' WHERE n = 5")
        assert db.get(slug) == spliced(before, db.get(slug))
    path = str(tmp_path / "db")
    with DB(path) as db:
        db.execute("SET WAL_MODE = logical")
        db.put(slug, text)
        before = db.get(slug)
        db.execute("UPDATE e SET s = 'x' WHERE n = 5")
        want = spliced(before, db.get(slug))
        assert db.get(slug) == want
    with DB(path) as db:  # the update replayed from the log
        assert db.get(slug) == want
        db.compact()
    for mode in DIRECTORY_MODES:
        with open_copy(path, mode, tmp_path, mode) as db:
            assert db.get(slug) == want, mode
