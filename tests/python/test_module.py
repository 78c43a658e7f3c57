"""The module shell: classes, handle lifecycle, calling protocol, argument conversion and errors."""

import inspect
import json
import os
import subprocess
import sys
import textwrap
import tomllib
from pathlib import Path

import pytest

import varnoke
from varnoke import DB, EdgeHit, Hit, PreparedQuery

NOT_AVAILABLE = "is not available yet"


def call_or_skip(fn, *args):
    """Runs a method that may not be built yet; skips the test until it is."""
    try:
        return fn(*args)
    except OSError as e:
        if NOT_AVAILABLE in str(e):
            pytest.skip(str(e))
        raise


@pytest.fixture
def db():
    handle = DB()
    yield handle
    handle.close()


@pytest.fixture
def closed_db():
    handle = DB()
    handle.close()
    return handle


# ---- Module and classes ------------------------------------------------------------------


def test_module_attributes():
    assert varnoke.__all__ == ["DB", "Hit", "EdgeHit", "PreparedQuery"]
    assert varnoke.__doc__ == ""
    public = {name for name in dir(varnoke) if not name.startswith("__")}
    assert public == {"DB", "Hit", "EdgeHit", "PreparedQuery"}
    for cls in (DB, Hit, EdgeHit, PreparedQuery):
        assert cls.__module__ == "builtins"


def test_version_is_the_one_of_pyproject():
    pyproject = tomllib.loads((Path(__file__).resolve().parents[2] / "pyproject.toml").read_text())
    assert varnoke.__version__ == pyproject["project"]["version"]
    assert "__version__" not in varnoke.__all__


def test_panic_exception_is_reachable_by_name_only():
    """varnoke.PanicException names the panic class without joining __all__; other names still fail."""
    panic = varnoke.PanicException
    assert panic is varnoke.PanicException and panic.__name__ == "PanicException"
    assert issubclass(panic, BaseException) and not issubclass(panic, Exception)
    assert "PanicException" not in varnoke.__all__
    for name in ("Missing", "panicexception"):
        with pytest.raises(AttributeError, match=f"module 'varnoke' has no attribute '{name}'"):
            getattr(varnoke, name)
    with pytest.raises(AttributeError):
        varnoke.__getattr__(5)


def test_reimport_gives_the_same_module():
    del sys.modules["varnoke"]
    import varnoke as again

    sys.modules["varnoke"] = again
    assert again is varnoke
    assert again.__all__ == ["DB", "Hit", "EdgeHit", "PreparedQuery"]


def test_second_interpreter_is_refused():
    interpreters = pytest.importorskip("_xxsubinterpreters")
    interp = interpreters.create()
    try:
        with pytest.raises(interpreters.RunFailedError, match="ImportError.*sub-interpreters"):
            interpreters.run_string(interp, "import varnoke")
    finally:
        interpreters.destroy(interp)
    assert repr(DB()) == "DB(open)"


@pytest.mark.parametrize("cls", [Hit, EdgeHit, PreparedQuery])
def test_result_classes_have_no_constructor(cls):
    with pytest.raises(TypeError) as info:
        cls()
    assert str(info.value) == "No constructor defined for " + cls.__name__


def test_only_db_is_subclassable():
    for cls in (Hit, EdgeHit, PreparedQuery):
        with pytest.raises(TypeError):
            type("Sub", (cls,), {})


def test_class_docstrings():
    assert DB.__text_signature__ == "(path=None)"
    assert DB.__doc__.startswith("An embedded graph + document database.\n\nExample::\n\n")
    assert "# in-memory" in DB.__doc__ and "# persistent (WAL-backed)" in DB.__doc__
    assert Hit.__doc__.startswith("A single result row from a query.\n\nAttributes:\n    slug (str): The node's key path")
    assert EdgeHit.__doc__ == (
        "A resolved edge from a graph query or edge inspection call.\n\nAttributes:\n"
        "    from_slug (str | None): Slug of the source node.\n"
        "    to_slug (str | None): Slug of the target node.\n"
        '    edge_type (str | None): Human-readable edge type label, e.g. ``"route_to"``.\n'
        "    meta_json (str | None): Raw JSON string of edge metadata, or ``None``.\n"
        "        Parse with ``json.loads(hit.meta_json)``."
    )
    assert PreparedQuery.__doc__ == (
        "A prepared (compiled) query \u2014 from :meth:`DB.prepare`, run with\n"
        ":meth:`DB.query_prepared`. Opaque; reuse for the same shape with new params."
    )
    assert Hit.payload.__doc__ == "Raw JSON string \u2014 call json.loads() on the Python side."
    assert Hit.slug.__doc__ == ""
    assert [EdgeHit.from_slug.__doc__, EdgeHit.meta_json.__doc__] == ["", ""]


# Every method with its parameters, in the order of the class's method table.
METHODS = [
    ("open_s3", "url, access_key_id, secret_access_key, region, cache_budget_bytes, cache_dir=None, "
                "endpoint=None, allow_http=False"),
    ("open_paged", "path"),
    ("open_read_only", "path"),
    ("put", "key, json"),
    ("get", "key"),
    ("remove", "key"),
    ("contains", "key"),
    ("put_many", "pairs"),
    ("begin_bulk", ""),
    ("end_bulk", ""),
    ("put_vector", "key, field, data"),
    ("get_vector", "key, field"),
    ("link", "from, to, edge_type"),
    ("link_meta", "from, to, edge_type, meta_json"),
    ("unlink", "from, to, edge_type"),
    ("link_many", "edges"),
    ("unlink_where", "from, to, edge_type, props_json"),
    ("update_edge", "from, to, edge_type, props_json, sets_json"),
    ("edges_from", "key"),
    ("edges_to", "key"),
    ("edges_between", "from_collection, to_collection"),
    ("query", "sql, params=None"),
    ("prepare", "sql"),
    ("query_prepared", "stmt, params=None"),
    ("explain", "sql, analyze=False"),
    ("execute", "sql, params=None"),
    ("show", "sql"),
    ("collection_names", ""),
    ("edge_schema", ""),
    ("edge_types_from_collection", "collection"),
    ("schema_ddl", "collection"),
    ("node_count", ""),
    ("edge_count", ""),
    ("all_slugs", ""),
    ("bm25_search", "field, query, top_k"),
    ("compact", ""),
    ("trim_memory", ""),
    ("memory_report", ""),
    ("set_hnsw_ef_search", "ef=None"),
    ("close", ""),
    ("__enter__", ""),
    ("__exit__", "_et, _ev, _tb"),
]
STATIC = {"open_s3", "open_paged", "open_read_only"}


def shown(params):
    """The parameter list as the signature shows it: `from` is a Python keyword, so it reads `from_`,
    positional-only."""
    return "from_, /, " + params.removeprefix("from, ") if params.startswith("from, ") else params


def test_method_table_and_text_signatures():
    own = [name for name, value in vars(DB).items() if callable(getattr(DB, name)) and name in dict(METHODS)]
    assert own == [name for name, _ in METHODS]
    assert len([name for name, _ in METHODS if name not in STATIC]) == 39
    for name, params in METHODS:
        method = getattr(DB, name)
        if name in STATIC:
            expected = f"({shown(params)})"
        else:
            expected = f"($self, {shown(params)})" if params else "($self)"
        assert method.__text_signature__ == expected, name


@pytest.mark.parametrize("name, params", METHODS)
def test_inspect_reads_every_signature(name, params):
    signature = inspect.signature(getattr(DB, name))
    names = [p.name for p in signature.parameters.values()]
    if name not in STATIC:
        assert names.pop(0) == "self"
    assert names == [p.split("=")[0] for p in shown(params).replace("/, ", "").split(", ") if p]
    assert f"{name}{signature}" in "\n".join(pydoc_lines(name))


def pydoc_lines(name):
    import pydoc
    return pydoc.render_doc(getattr(DB, name), renderer=pydoc.plaintext).splitlines()


def test_edge_methods_still_take_from_by_keyword():
    with DB() as db:
        db.link_meta(**{"from": "a/1"}, to="b/1", edge_type="t", meta_json='{"w": 0}')
        db.link("a/1", to="b/2", edge_type="t")
        assert db.update_edge(**{"from": "a/1"}, to="b/1", edge_type="t", props_json='{"w": 0}', sets_json='{"w": 1}') == 1
        assert db.unlink_where(**{"from": "a/1"}, to="b/2", edge_type="t", props_json="{}") == 1
        db.unlink(**{"from": "a/1"}, to="b/3", edge_type="t")
        assert [e.meta_json for e in db.edges_from("a/1")] == ['{"w":1}']


def test_method_docstrings():
    assert DB.put.__doc__ == "Store a node. ``json`` must contain ``_collection`` and ``_key``."
    assert DB.put_many.__doc__ == (
        "Store many nodes in one batch: a list of ``(key, json)`` pairs.\n"
        "One disk sync for the whole batch \u2014 the fast path for bulk loads."
    )
    assert DB.open_read_only.__doc__ == "Open an existing database read-only (no lock contention with a writer)."
    assert DB.bm25_search.__doc__ == (
        "Ranked text search over a BM25-indexed field. Returns\n``(key, score)`` pairs, best first."
    )
    assert DB.query.__doc__.startswith("Execute a SQL query. Returns a list of :class:`Hit`.\n\n")
    assert DB.show.__doc__.endswith("Each hit's ``payload`` is a JSON string \u2014 use ``json.loads(hit.payload)``.")
    assert DB.open_s3.__doc__.startswith("Open a read-only database backed by S3.\n\nPayloads are fetched")
    for name in ("close", "__enter__", "__exit__"):
        assert getattr(DB, name).__doc__ is None  # the signature line only


# ---- The handle --------------------------------------------------------------------------


@pytest.mark.parametrize("make", [lambda: DB(), lambda: DB(None), lambda: DB(path=None)])
def test_in_memory_handle_open_and_close(make):
    handle = make()
    assert repr(handle) == "DB(open)"
    assert handle.close() is None
    assert repr(handle) == "DB(closed)"
    assert handle.close() is None
    assert repr(handle) == "DB(closed)"


def test_with_block_binds_the_handle_and_closes_it():
    handle = DB()
    with handle as bound:
        assert bound is handle
        assert repr(bound) == "DB(open)"
    assert repr(handle) == "DB(closed)"


def test_with_block_reraises_and_still_closes():
    handle = DB()
    with pytest.raises(KeyError):
        with handle:
            raise KeyError("boom")
    assert repr(handle) == "DB(closed)"


def test_enter_and_exit_on_a_closed_handle(closed_db):
    assert closed_db.__enter__() is closed_db
    assert closed_db.__exit__(None, None, None) is False
    with pytest.raises(TypeError, match=r"DB.__exit__\(\) missing 3 required positional arguments: '_et', '_ev', and '_tb'"):
        closed_db.__exit__()


class MyDB(DB):
    pass


def test_subclass_constructs_itself():
    handle = MyDB()
    assert type(handle) is MyDB
    assert repr(handle) == "DB(open)"
    handle.close()
    assert repr(handle) == "DB(closed)"


def test_inherited_static_constructor_returns_a_plain_db(tmp_path):
    call_or_skip(DB, str(tmp_path)).close()
    handle = MyDB.open_read_only(str(tmp_path))
    assert type(handle) is DB
    handle.close()


def test_closed_handle_refuses_methods(closed_db):
    calls = [
        lambda: closed_db.put("a/1", "{}"),
        lambda: closed_db.get("a/1"),
        lambda: closed_db.contains("a/1"),
        lambda: closed_db.put_many([]),
        lambda: closed_db.begin_bulk(),
        lambda: closed_db.put_vector("a/1", "f", [1.0]),
        lambda: closed_db.query("SELECT * FROM a"),
        lambda: closed_db.execute("DELETE FROM a"),
        lambda: closed_db.node_count(),
        lambda: closed_db.memory_report(),
        lambda: closed_db.bm25_search("f", "q", 3),
        lambda: closed_db.set_hnsw_ef_search(),
    ]
    for call in calls:
        with pytest.raises(OSError) as info:
            call()
        assert info.value.args == ("DB is closed",)
        assert info.value.errno is None


def test_closed_handle_reports_argument_errors_first(closed_db):
    with pytest.raises(TypeError, match="^argument 'sql': "):
        closed_db.execute(5)
    with pytest.raises(TypeError, match="missing 1 required positional argument: 'json'"):
        closed_db.put("a/1")


def test_path_must_be_a_str(tmp_path):
    with pytest.raises(TypeError, match="^argument 'path': 'PosixPath' object cannot be converted to 'str'$"):
        DB(tmp_path)
    with pytest.raises(TypeError, match="^argument 'path': 'bytes' object"):
        DB.open_read_only(b"/tmp")
    with pytest.raises(TypeError, match=r"^DB.open_paged\(\) missing 1 required positional argument: 'path'$"):
        DB.open_paged()


@pytest.mark.parametrize("open_path", [
    DB, DB.open_read_only, DB.open_paged,
    lambda path: DB.open_s3("s3://bucket/p", "k", "s", "r", 0, path, "http://127.0.0.1:9", True),
])
def test_path_with_an_embedded_nul_is_refused_creating_nothing(tmp_path, open_path):
    """As Python's own file functions refuse it: the system would see the path cut at the NUL."""
    with pytest.raises(ValueError, match="^embedded null byte$"):
        os.stat(str(tmp_path / "cut\x00rest"))
    with pytest.raises(ValueError, match="^embedded null byte$"):
        open_path(str(tmp_path / "cut\x00rest"))
    assert os.listdir(tmp_path) == []


# ---- Binding errors ----------------------------------------------------------------------


@pytest.mark.parametrize(
    "call, message",
    [
        (lambda db: db.put("a/1"), "DB.put() missing 1 required positional argument: 'json'"),
        (lambda db: db.put(), "DB.put() missing 2 required positional arguments: 'key' and 'json'"),
        (lambda db: db.put("a", "b", "c"), "DB.put() takes 2 positional arguments but 3 were given"),
        (lambda db: db.get("a", "b"), "DB.get() takes 1 positional argument but 2 were given"),
        (lambda db: db.query("a", None, 1), "DB.query() takes from 1 to 2 positional arguments but 3 were given"),
        (lambda db: db.put("a", json="b", extra=1), "DB.put() got an unexpected keyword argument 'extra'"),
        (lambda db: db.put("a", "b", key="c"), "DB.put() got multiple values for argument 'key'"),
        (lambda db: db.close(1), "DB.close() takes no arguments (1 given)"),
        (lambda db: DB(1, 2), "DB.__new__() takes from 0 to 1 positional arguments but 2 were given"),
        (lambda db: DB(where="x"), "DB.__new__() got an unexpected keyword argument 'where'"),
        (lambda db: DB.open_s3("s3://b", "k", "s", "r"),
         "DB.open_s3() missing 1 required positional argument: 'cache_budget_bytes'"),
    ],
)
def test_binding_errors_use_python_wording(db, call, message):
    with pytest.raises(TypeError) as info:
        call(db)
    assert str(info.value) == message


def test_keyword_arguments_bind_by_name(closed_db):
    with pytest.raises(OSError, match="^DB is closed$"):
        closed_db.put(json="{}", key="a/1")
    with pytest.raises(OSError, match="^DB is closed$"):
        closed_db.query(sql="SELECT 1", params=None)


# ---- Argument conversion -----------------------------------------------------------------


@pytest.mark.parametrize(
    "call, error, message",
    [
        (lambda db: db.put(1, "{}"), TypeError, "argument 'key': 'int' object cannot be converted to 'str'"),
        (lambda db: db.put("a/1", b"{}"), TypeError, "argument 'json': 'bytes' object cannot be converted to 'str'"),
        (lambda db: db.put("a/\ud800", "{}"), UnicodeEncodeError, None),
        (lambda db: db.query("x", "ab"), TypeError, "argument 'params': Can't convert a str to a list"),
        (lambda db: db.query("x", {"a": 1}), TypeError,
         "argument 'params': 'dict' object cannot be converted to 'Sequence'"),
        (lambda db: db.query("x", [{"a": 1}]), TypeError,
         "parameter must be str, int, float, bool, None, or list[float]"),
        (lambda db: db.query("x", [10**400]), TypeError,
         "parameter must be str, int, float, bool, None, or list[float]"),
        (lambda db: db.query("x", [["a"]]), TypeError, "parameter must be str, int, float, bool, None, or list[float]"),
        (lambda db: db.query("x", [object()]), TypeError,
         "parameter must be str, int, float, bool, None, or list[float]"),
        (lambda db: db.query_prepared("SELECT 1"), TypeError,
         "argument 'stmt': 'str' object cannot be converted to 'PreparedQuery'"),
        (lambda db: db.explain("x", analyze=1), TypeError, "argument 'analyze': 'int' object cannot be converted to 'bool'"),
        (lambda db: db.bm25_search("f", "q", -1), OverflowError, None),
        (lambda db: db.bm25_search("f", "q", 2**64), OverflowError, None),
        (lambda db: db.bm25_search("f", "q", 1.0), TypeError, "argument 'top_k': 'float' object cannot be interpreted as an integer"),
        (lambda db: db.set_hnsw_ef_search(-1), OverflowError, None),
        (lambda db: db.set_hnsw_ef_search(1.5), TypeError, "argument 'ef': "),
        (lambda db: db.put_vector("a/1", "f", "abc"), TypeError, "argument 'data': Can't convert a str to a list"),
        (lambda db: db.put_vector("a/1", "f", [1, "x"]), TypeError, "argument 'data': "),
        (lambda db: db.put_vector("a/1", "f", 5), TypeError,
         "argument 'data': 'int' object cannot be converted to 'Sequence'"),
        (lambda db: db.put_many([("a/1", "{}"), ["a/2", "{}"]]), TypeError,
         "argument 'pairs': 'list' object cannot be converted to 'tuple'"),
        (lambda db: db.put_many([("a/1",)]), ValueError, "expected tuple of length 2, but got tuple of length 1"),
        (lambda db: db.put_many([("a/1", 2)]), TypeError, "argument 'pairs': 'int' object cannot be converted to 'str'"),
        (lambda db: db.put_many("ab"), TypeError, "argument 'pairs': Can't convert a str to a list"),
        (lambda db: db.link_many([("a", "b")]), ValueError, "expected tuple of length 3, but got tuple of length 2"),
        (lambda db: db.link_many((t for t in [("a", "b", "c")])), TypeError,
         "argument 'edges': 'generator' object cannot be converted to 'Sequence'"),
        (lambda db: db.link_many([["a", "b", "c"]]), TypeError,
         "argument 'edges': 'list' object cannot be converted to 'tuple'"),
        (lambda db: DB.open_s3("s3://b", "k", "s", "r", -1), OverflowError, None),
        (lambda db: DB.open_s3("s3://b", "k", "s", "r", 1, allow_http=None), TypeError,
         "argument 'allow_http': 'NoneType' object cannot be converted to 'bool'"),
        (lambda db: DB.open_s3("s3://b", "k", "s", "r", 1, cache_dir=3), TypeError, "argument 'cache_dir': "),
    ],
)
def test_conversion_errors(closed_db, call, error, message):
    with pytest.raises(error) as info:
        call(closed_db)
    assert type(info.value) is error
    if message is not None:
        assert str(info.value).startswith(message)
    if error is OverflowError:
        assert not str(info.value).startswith("argument")


@pytest.mark.parametrize(
    "params",
    [None, [], (), range(3), [True, 1, 1.0, 2**63, -(2**63), "s", None, float("nan"), float("inf")],
     [[1, 2.5], [], (0.1,), [1e39]], [b"ab"]],
)
def test_accepted_parameters(closed_db, params):
    with pytest.raises(OSError, match="^DB is closed$"):
        closed_db.query("SELECT * FROM a", params)


@pytest.mark.parametrize("data", [[1.0, 2.0], (1, 2), [], range(3), [1e39, float("nan")]])
def test_accepted_vector_data(closed_db, data):
    with pytest.raises(OSError, match="^DB is closed$"):
        closed_db.put_vector("a/1", "f", data)


def test_accepted_tuple_lists_and_str_subclasses(closed_db):
    class Text(str):
        pass

    with pytest.raises(OSError, match="^DB is closed$"):
        closed_db.put_many([(Text("a/1"), "{}"), ("a/2", Text("{}"))])
    with pytest.raises(OSError, match="^DB is closed$"):
        closed_db.link_many((("a/1", "b/1", "t"),))
    with pytest.raises(OSError, match="^DB is closed$"):
        closed_db.get(Text("a/1"))


def test_numpy_bool_is_a_bool(closed_db):
    np = pytest.importorskip("numpy")
    with pytest.raises(OSError, match="^DB is closed$"):
        closed_db.explain("SELECT 1", analyze=np.True_)
    with pytest.raises(OSError, match="^DB is closed$"):
        closed_db.query("SELECT 1", [np.False_, np.int64(3), np.float32(0.5)])
    with pytest.raises(TypeError, match="^argument 'analyze': 'int64' object"):
        closed_db.explain("SELECT 1", analyze=np.int64(1))


def test_errors_raised_by_user_conversion_code_propagate(closed_db):
    class Broken:
        def __float__(self):
            raise ZeroDivisionError("no float")

    class BrokenSequence:
        def __len__(self):
            raise ValueError("no length")  # a failing length hint is ignored

        def __getitem__(self, i):
            if i == 0:
                raise TypeError("bad item")
            raise IndexError

    with pytest.raises(ZeroDivisionError, match="^no float$"):
        closed_db.put_vector("a/1", "f", [Broken()])
    with pytest.raises(TypeError, match="^argument 'data': bad item$"):
        closed_db.put_vector("a/1", "f", BrokenSequence())
    with pytest.raises(TypeError, match="^argument 'params': bad item$"):
        closed_db.query("SELECT 1", BrokenSequence())
    # A parameter whose conversions all fail is an unsupported parameter, whatever it raised.
    with pytest.raises(TypeError, match="^parameter must be"):
        closed_db.query("SELECT 1", [Broken()])


# ---- Borrow flag -------------------------------------------------------------------------


class Reenter:
    """A number whose conversion calls back into the handle, recording what that call raised."""

    def __init__(self, action):
        self.action = action
        self.raised = None

    def _run(self):
        try:
            self.action()
        except BaseException as e:  # noqa: BLE001 - recorded for the test
            self.raised = e

    def __float__(self):
        self._run()
        return 1.0

    def __index__(self):
        self._run()
        return 1


def test_shared_borrow_refused_during_exclusive_call():
    handle = DB()
    for action in (lambda: handle.get("a/1"), lambda: repr(handle), lambda: handle.__enter__()):
        item = Reenter(action)
        handle.put_vector("a/1", "f", [item])
        assert isinstance(item.raised, RuntimeError)
        assert str(item.raised) == "Already mutably borrowed"
    assert repr(handle) == "DB(open)"
    handle.close()


def test_exclusive_borrow_refused_during_shared_call():
    handle = DB()
    for action in (lambda: handle.put("a/1", "{}"), lambda: handle.close(), lambda: handle.__exit__(None, None, None)):
        item = Reenter(action)
        with pytest.raises(OSError):
            handle.query("SELECT 1", [item])
        assert isinstance(item.raised, RuntimeError)
        assert str(item.raised) == "Already borrowed"
    assert repr(handle) == "DB(open)"  # the refused close left it open
    handle.close()


def test_shared_borrows_coexist():
    handle = DB()
    item = Reenter(lambda: handle.query("SELECT 1", [2]))
    with pytest.raises(OSError):
        handle.query("SELECT 1", [item])
    assert not isinstance(item.raised, RuntimeError)
    handle.close()


def test_borrow_error_propagates_from_a_conversion():
    handle = DB()

    class Grabby:
        def __float__(self):
            handle.get("a/1")
            return 1.0

    with pytest.raises(RuntimeError, match="^Already mutably borrowed$"):
        handle.put_vector("a/1", "f", [Grabby()])
    handle.close()
    assert repr(handle) == "DB(closed)"


# ---- Result objects ----------------------------------------------------------------------


def test_edge_hit_attributes_and_repr(db):
    call_or_skip(db.link, "a/1", "b/9", 'say "hi"\\')
    (edge,) = call_or_skip(db.edges_from, "a/1")
    assert type(edge) is EdgeHit
    assert (edge.from_slug, edge.to_slug, edge.edge_type, edge.meta_json) == ("a/1", None, 'say "hi"\\', None)
    assert repr(edge) == 'EdgeHit(from=Some("a/1"), to=None, type=Some("say \\"hi\\"\\\\"))'
    with pytest.raises(AttributeError):
        edge.from_slug = "x"


def test_hit_attributes_and_repr(db):
    long_text = "x" * 100
    call_or_skip(db.put, "c/k\u00e9", json.dumps({"_collection": "c", "_key": "k\u00e9", "text": long_text}))
    call_or_skip(db.put, "c/short", json.dumps({"_collection": "c", "_key": "short", "text": long_text}))
    hits = call_or_skip(db.query, "SELECT * FROM c")
    assert all(type(hit) is Hit for hit in hits)
    for hit in hits:
        assert hit.payload is not None and len(hit.payload.encode()) > 80
        shown = hit.payload.encode()[:80].decode(errors="ignore")  # cut back to a character boundary
        assert repr(hit) == f'Hit(slug="{hit.slug}", payload={shown})'
    with pytest.raises(AttributeError):
        hits[0].slug = "x"


# ---- Internal aborts ---------------------------------------------------------------------

PANIC_SCRIPT = textwrap.dedent(
    """
    import resource, signal, sys
    import varnoke

    signal.signal(signal.SIGXFSZ, signal.SIG_IGN)
    db = varnoke.DB(sys.argv[1])
    db.put("a/0", '{"_collection": "a", "_key": "0"}')
    resource.setrlimit(resource.RLIMIT_FSIZE, (1, resource.RLIM_INFINITY))
    classes = []
    for i in range(2):
        try:
            try:
                db.put("a/1", '{"_collection": "a", "_key": "1", "pad": "' + "x" * 4096 + '"}')
            except Exception:
                print("caught by except Exception")
        except BaseException as e:
            classes.append(type(e))
            print("panic", type(e).__bases__[0].__name__, e.args)
    print("same class", classes[0] is classes[1], "open", repr(db))
    try:
        db.put("a/2", '{"_collection": "a", "_key": "2", "pad": "' + "x" * 4096 + '"}')
    except varnoke.PanicException as e:
        print("named", type(e) is classes[0], e.args[0].startswith("varnoke: "))
    """
)


def test_internal_abort_raises_the_panic_exception(tmp_path):
    """A log write refused by the file-size limit aborts the call: the panic exception, which
    `except Exception` does not catch, carries the abort message, also written to stderr."""
    try:
        DB(str(tmp_path / "probe")).close()
    except OSError as e:
        if NOT_AVAILABLE in str(e):
            pytest.skip(str(e))
        raise
    env = dict(os.environ, PYTHONPATH=os.pathsep.join(sys.path))
    result = subprocess.run(
        [sys.executable, "-c", PANIC_SCRIPT, str(tmp_path / "db")], capture_output=True, text=True, env=env,
        timeout=60,
    )
    assert result.returncode == 0, result.stderr
    assert "caught by except Exception" not in result.stdout
    assert result.stdout.count("panic BaseException ('varnoke: ") == 2
    assert "same class True open DB(open)" in result.stdout
    assert "named True True" in result.stdout
    assert "varnoke: " in result.stderr
