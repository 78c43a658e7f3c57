"""Nodes through the public API: stored text, membership, batches, introspection, argument errors."""

import contextlib
import json
import os
import re
import time

import pytest

from varnoke import DB


@pytest.fixture
def db():
    handle = DB()
    yield handle
    handle.close()


def now_ms():
    return time.time_ns() // 1_000_000


SYSTEM_TAIL = re.compile(r',"_updated_unix":(\d+),"_created_unix":(\d+),"_id":"(.*)","_key":"(.*)"\}$')


def split_stored(text, prefix):
    """The stored text is the caller's text up to its last brace, then the four system members."""
    assert text.startswith(prefix), text
    match = SYSTEM_TAIL.match(text[len(prefix):])
    assert match, text
    updated, created, slug_id, key = match.groups()
    return int(updated), int(created), slug_id, key


# ---- stored text ------------------------------------------------------------------------------


def test_put_stores_the_callers_text_with_system_fields(db):
    before = now_ms()
    db.put("users/7", '{"_collection":"users","name":"a"}')
    after = now_ms()
    updated, created, slug_id, key = split_stored(db.get("users/7"), '{"_collection":"users","name":"a"')
    assert before <= updated <= after
    assert created == updated
    assert (slug_id, key) == ("users/7", "7")


def test_caller_formatting_is_kept(db):
    db.put("u/1", '{ "b" : [1, 2],  "a":{"x": 1} }')
    text = db.get("u/1")
    assert text.startswith('{ "b" : [1, 2],  "a":{"x": 1} ,"_updated_unix":')
    assert text.endswith('"_id":"u/1","_key":"1"}')


@pytest.mark.parametrize(
    "slug, expected_id, expected_key",
    [
        ("plain", '"_id":"plain"', '"_key":"plain"'),
        ("a/b/c", '"_id":"a/b/c"', '"_key":"b/c"'),
        ('q/"x\\', '"_id":"q/\\"x\\\\"', '"_key":"\\"x\\\\"'),
    ],
)
def test_id_and_key_come_from_the_slug(db, slug, expected_id, expected_key):
    db.put(slug, "{}")
    text = db.get(slug)
    assert expected_id in text and expected_key in text
    assert json.loads(text)["_id"] == slug


def test_reput_keeps_the_first_creation_time(db):
    db.put("u/1", '{"v":1}')
    first = json.loads(db.get("u/1"))
    while time.time() * 1000 < first["_updated_unix"] + 1:  # the next millisecond, however loaded
        time.sleep(0.001)
    db.put("u/1", '{"v":2}')
    second = json.loads(db.get("u/1"))
    assert second["_created_unix"] == first["_created_unix"]
    assert second["_updated_unix"] > first["_updated_unix"]
    db.put("u/1", '{"_created_unix":5}')
    assert json.loads(db.get("u/1"))["_created_unix"] == 5
    assert db.get("u/1").startswith('{"_created_unix":5,"_updated_unix":')


def test_caller_system_fields_are_kept_or_replaced(db):
    db.put("u/1", '{"_id":"mine","_key":"k","_updated_unix": 1}')
    text = db.get("u/1")
    assert re.fullmatch(r'\{"_id":"mine","_key":"k","_updated_unix": \d+,"_created_unix":\d+\}', text), text
    # A space before the colon is not recognised: the member is appended a second time.
    db.put("u/2", '{"_updated_unix" : 1}')
    assert db.get("u/2").startswith('{"_updated_unix" : 1,"_updated_unix":')


def test_nested_system_fields_are_the_callers_data(db):
    db.put("u/1", '{"ref":{"_id":"x","_key":"y","_updated_unix":1}}')
    stored = json.loads(db.get("u/1"))
    assert stored["ref"] == {"_id": "x", "_key": "y", "_updated_unix": 1}
    assert stored["_id"] == "u/1" and stored["_key"] == "1"
    assert stored["_updated_unix"] > 1


@pytest.mark.parametrize(
    "text, message",
    [
        ("{", "EOF while parsing an object at line 1 column 1 in argument 'json' of DB.put()"),
        ("{} x", "trailing characters at line 1 column 4 in argument 'json' of DB.put()"),
        ('{"a":}', "expected value at line 1 column 6 in argument 'json' of DB.put()"),
        ('{"a":1,}', "trailing comma at line 1 column 8 in argument 'json' of DB.put()"),
        ("[1,2]", "payload must be a JSON object"),
        ('"text"', "payload must be a JSON object"),
        ("", "EOF while parsing a value at line 1 column 0 in argument 'json' of DB.put()"),
    ],
)
def test_refused_payloads_raise_oserror_and_change_nothing(db, text, message):
    db.put("u/1", '{"_collection":"u"}')
    before = db.get("u/1")
    with pytest.raises(OSError) as info:
        db.put("u/1", text)
    assert info.value.args == (message,)
    assert info.value.errno is None
    assert db.get("u/1") == before
    assert db.node_count() == 1


# ---- membership and collection names ----------------------------------------------------------


def test_collection_names_follow_puts_and_removals(db):
    assert db.collection_names() == []
    db.put("users/a", '{"_collection":"users"}')
    db.put("users/b", '{"_collection":"users"}')
    db.put("Zeta/1", '{"_collection":"Zeta"}')
    db.put("x/1", '{"_collection":5}')
    db.put("y/1", '{"ref":{"_collection":"nested"}}')
    assert db.collection_names() == ["Zeta", "users"]  # bytewise: uppercase first

    db.put("users/a", '{"_collection":"admins"}')  # a put that changes `_collection` moves it
    assert db.collection_names() == ["Zeta", "admins", "users"]
    db.remove("users/b")
    assert db.collection_names() == ["Zeta", "admins"]
    db.remove("users/a")
    db.remove("Zeta/1")
    assert db.collection_names() == []
    assert sorted(db.all_slugs()) == ["x/1", "y/1"]


def test_remove_get_contains_and_counts(db):
    db.put("u/1", "{}")
    db.put("u/2", "{}")
    assert db.contains("u/1") and not db.contains("U/1")
    assert db.get("nope") is None
    assert db.remove("nope") is None
    assert db.remove("u/1") is None
    assert not db.contains("u/1") and db.get("u/1") is None
    assert db.node_count() == 1
    assert db.all_slugs() == ["u/2"]


# ---- put_many and bulk scopes -----------------------------------------------------------------


def test_put_many_shares_one_timestamp(db):
    pairs = [(f"u/{i}", '{"_collection":"u"}') for i in range(50)]
    assert db.put_many(pairs) == 50
    stamps = {json.loads(db.get(k))["_updated_unix"] for k, _ in pairs}
    assert len(stamps) == 1
    assert db.put_many([]) == 0
    assert db.put_many(()) == 0
    assert db.put_many(tuple(pairs[:2])) == 2


def test_put_many_with_a_refused_pair_stores_none_and_names_it(db):
    with pytest.raises(OSError) as info:
        db.put_many([("a/1", "{}"), ("a/2", "{}"), ("a/3", "[1]"), ("a/4", "{}")])
    assert info.value.args == ("pair 2 ('a/3'): payload must be a JSON object",)
    assert [db.contains(f"a/{i}") for i in range(1, 5)] == [False] * 4
    with pytest.raises(OSError, match=r"^pair 1 \('b/2'\): EOF while parsing an object at line 1 column 1$"):
        db.put_many([("b/1", "{}"), ("b/2", "{")])
    assert not db.contains("b/1") and not db.contains("b/2")
    # The batch scope ended: single puts work as usual afterwards.
    db.put("c/1", "{}")
    assert db.node_count() == 1


@contextlib.contextmanager
def on_one_cpu():
    cpus = os.sched_getaffinity(0)
    os.sched_setaffinity(0, {min(cpus)})
    try:
        yield
    finally:
        os.sched_setaffinity(0, cpus)


CLOCK_STAMP = re.compile(r'"_(updated|created)_unix":\d{13}')


def put_many_outcome(path, pairs):
    """What a put_many of `pairs` into a directory holding a few nodes leaves: its error, then each
    slug's text (clock times masked) before and after a reopen."""
    db = DB(str(path))
    for i in range(0, 3000, 4):
        db.put(f"n/{i}", '{"_collection":"old"}')
    try:
        db.put_many(pairs)
        error = None
    except Exception as e:  # noqa: BLE001 - the error itself is compared
        error = (type(e), e.args)
    texts = [[CLOCK_STAMP.sub(r'"_\1_unix":T', db.get(f"n/{i}") or "-") for i in range(3000)]]
    db.close()
    db = DB(str(path))
    texts.append([CLOCK_STAMP.sub(r'"_\1_unix":T', db.get(f"n/{i}") or "-") for i in range(3000)])
    db.close()
    return error, texts


# A large batch on two CPUs is prepared ahead on a second thread, from views of the caller's str
# objects (non-ASCII ones encoded by the conversion): it gives what one CPU gives.
@pytest.mark.skipif(len(os.sched_getaffinity(0)) < 2, reason="one CPU")
@pytest.mark.parametrize("refused_at", [None, 0, 33, 2999])
def test_put_many_on_two_cpus_as_on_one(tmp_path, refused_at):
    shapes = ['{"_collection":"c","t":"caf\u00e9 %d"}', '{"t":"€ %d","_created_unix":5}', '{"_updated_unix":1,"n":%d}']
    pairs = [(f"n/{i}", shapes[i % 3] % i) for i in range(3000)]
    if refused_at is not None:
        pairs[refused_at] = (f"n/{refused_at}", '{"a":[1,}')
    with on_one_cpu():
        want = put_many_outcome(tmp_path / "one", pairs)
    assert (want[0] is None) == (refused_at is None)
    assert put_many_outcome(tmp_path / "two", pairs) == want


@pytest.mark.parametrize(
    "pairs, error, message",
    [
        ([("a/1", "{}"), ["a/2", "{}"]], TypeError, "argument 'pairs': 'list' object cannot be converted to 'tuple'"),
        ([("a/1",)], ValueError, "expected tuple of length 2, but got tuple of length 1"),
        ([("a/1", "{}", "x")], ValueError, "expected tuple of length 2, but got tuple of length 3"),
        ([("a/1", 5)], TypeError, "argument 'pairs': 'int' object cannot be converted to 'str'"),
        ([(1, "{}")], TypeError, "argument 'pairs': 'int' object cannot be converted to 'str'"),
        ("a/1", TypeError, "argument 'pairs': Can't convert a str to a list"),
        ({"a/1": "{}"}, TypeError, "argument 'pairs': 'dict' object cannot be converted to 'Sequence'"),
        (5, TypeError, "argument 'pairs': 'int' object cannot be converted to 'Sequence'"),
    ],
)
def test_put_many_conversion_errors_store_nothing(db, pairs, error, message):
    with pytest.raises(error) as info:
        db.put_many(pairs)
    assert str(info.value) == message
    assert db.node_count() == 0


def test_bulk_scope(db):
    db.begin_bulk()
    db.begin_bulk()  # scopes do not nest
    for i in range(10):
        db.put(f"u/{i}", "{}")
    db.put_many([("v/1", "{}")])  # ends the scope
    db.end_bulk()
    db.end_bulk()  # with no scope open: nothing to do
    assert db.node_count() == 11


# ---- introspection ----------------------------------------------------------------------------

REPORT_KEYS = {
    "nodes.map (NodeData inline)",
    "nodes.strings (slug+collection heap)",
    "collections",
    "vector_store (id index + mmap)",
    "hnsw_graph (fat)",
    "int8_codes (fat)",
    "compact_index (disk-first CSR)",
    "bm25_index (in-RAM postings)",
    "edge_adjacency",
    "_sizeof NodeData",
}


def test_memory_report_and_trim(db):
    report = db.memory_report()
    assert set(report) == REPORT_KEYS
    assert all(type(v) is int for v in report.values())
    assert report["_sizeof NodeData"] == 72 and report["int8_codes (fat)"] == 0
    assert report["nodes.map (NodeData inline)"] == 0
    assert db.trim_memory() is None
    db.put_many([(f"users/{i}", '{"_collection":"users"}') for i in range(1000)])
    grown = db.memory_report()
    assert grown["nodes.map (NodeData inline)"] >= 1000 * 80
    assert grown["collections"] >= 1000 * 8
    for i in range(990):
        db.remove(f"users/{i}")
    db.trim_memory()
    trimmed = db.memory_report()
    assert trimmed["nodes.map (NodeData inline)"] < grown["nodes.map (NodeData inline)"]
    assert trimmed["collections"] < grown["collections"]
    assert db.node_count() == 10


# ---- argument errors and closed handles --------------------------------------------------------

CALLS = {
    "put": (("k", "{}"), ["key", "json"]),
    "get": (("k",), ["key"]),
    "remove": (("k",), ["key"]),
    "contains": (("k",), ["key"]),
}


@pytest.mark.parametrize("method", sorted(CALLS))
@pytest.mark.parametrize("bad", [5, b"k", None, ["k"]])
def test_text_arguments_must_be_str(db, method, bad):
    args, names = CALLS[method]
    for position, name in enumerate(names):
        call_args = list(args)
        call_args[position] = bad
        with pytest.raises(TypeError) as info:
            getattr(db, method)(*call_args)
        assert str(info.value) == f"argument '{name}': '{type(bad).__name__}' object cannot be converted to 'str'"


@pytest.mark.parametrize(
    "call, message",
    [
        (lambda d: d.put("k"), "DB.put() missing 1 required positional argument: 'json'"),
        (lambda d: d.put(), "DB.put() missing 2 required positional arguments: 'key' and 'json'"),
        (lambda d: d.get(key="k", other=1), "DB.get() got an unexpected keyword argument 'other'"),
        (lambda d: d.get("k", key="k"), "DB.get() got multiple values for argument 'key'"),
        (lambda d: d.put_many(), "DB.put_many() missing 1 required positional argument: 'pairs'"),
    ],
)
def test_binding_errors(db, call, message):
    with pytest.raises(TypeError) as info:
        call(db)
    assert str(info.value) == message


def test_keywords_are_accepted(db):
    db.put(key="u/1", json="{}")
    assert db.get(key="u/1").startswith("{")
    assert db.contains(key="u/1")
    assert db.put_many(pairs=[("u/2", "{}")]) == 1
    db.remove(key="u/1")
    assert db.node_count() == 1


def test_closed_handle():
    handle = DB()
    handle.put("u/1", "{}")
    handle.close()
    for call in (
        lambda: handle.put("u/1", "{}"),
        lambda: handle.get("u/1"),
        lambda: handle.contains("u/1"),
        lambda: handle.put_many([]),
        handle.begin_bulk,
        handle.end_bulk,
        handle.node_count,
        handle.all_slugs,
        handle.collection_names,
        handle.trim_memory,
        handle.memory_report,
    ):
        with pytest.raises(OSError) as info:
            call()
        assert info.value.args == ("DB is closed",)
    assert handle.remove("u/1") is None  # changes nothing
    # Arguments are converted before the handle is checked.
    with pytest.raises(TypeError, match="^argument 'key': "):
        handle.get(5)
