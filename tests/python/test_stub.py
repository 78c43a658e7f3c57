"""The type stub python/varnoke.pyi against the module: the same classes, methods and attributes,
and for each method the parameters that inspect.signature reads from the runtime."""

import ast
import inspect
from pathlib import Path

import pytest

import varnoke

STUB = Path(__file__).resolve().parents[2] / "python" / "varnoke.pyi"
# What every object has, or what the stub states through a base class or a decorator.
IMPLICIT = set(dir(object)) | {"__dict__", "__weakref__", "__module__", "__enter__", "__exit__"}


def stub_classes():
    tree = ast.parse(STUB.read_text())
    return {node.name: node for node in tree.body if isinstance(node, ast.ClassDef)}


def stub_members(cls):
    return {node.name: node for node in cls.body if isinstance(node, ast.FunctionDef)}


def runtime_members(cls):
    return {name for name in vars(cls) if not (name.startswith("__") and name in IMPLICIT)}


def test_stub_lists_the_module_classes():
    # PanicException is reachable by name but kept out of __all__.
    assert sorted(stub_classes()) == sorted([*varnoke.__all__, "PanicException"])
    assert issubclass(varnoke.PanicException, BaseException)
    assert not issubclass(varnoke.PanicException, Exception)
    assert "__all__" in STUB.read_text()


@pytest.mark.parametrize("name", ["DB", "Hit", "EdgeHit", "PreparedQuery"])
def test_stub_members_match_the_runtime(name):
    stubbed = stub_members(stub_classes()[name])
    runtime = runtime_members(getattr(varnoke, name))
    assert set(stubbed) - {"__new__", "__enter__", "__exit__"} == runtime - {"__new__"}
    if name == "DB":
        assert {"__new__", "__enter__", "__exit__"} <= set(stubbed)


def stub_parameters(function):
    args = function.args
    names = [a.arg for a in args.posonlyargs + args.args]
    is_static = any(isinstance(d, ast.Name) and d.id == "staticmethod" for d in function.decorator_list)
    defaults = [None] * (len(names) - len(args.defaults)) + [ast.literal_eval(d) for d in args.defaults]
    has_default = [False] * (len(names) - len(args.defaults)) + [True] * len(args.defaults)
    rows = list(zip(names, has_default, defaults))
    return rows if is_static else rows[1:]


@pytest.mark.parametrize("name", sorted(n for n in stub_members(stub_classes()["DB"]) if n != "__new__"))
def test_stub_method_parameters_match_the_runtime(name):
    function = stub_members(stub_classes()["DB"])[name]
    runtime = inspect.signature(getattr(varnoke.DB, name))
    rows = [(p.name, p.default is not inspect.Parameter.empty,
             None if p.default is inspect.Parameter.empty else p.default)
            for p in runtime.parameters.values() if p.name != "self"]
    assert stub_parameters(function) == rows
    kinds = {p.name: p.kind for p in runtime.parameters.values()}
    assert [a.arg for a in function.args.posonlyargs if a.arg != "self"] == [
        n for n, k in kinds.items() if k is inspect.Parameter.POSITIONAL_ONLY and n != "self"]
    assert function.returns is not None
    assert all(a.annotation is not None for a in function.args.posonlyargs + function.args.args if a.arg != "self")


def test_db_constructor_parameters_match_the_runtime():
    function = stub_members(stub_classes()["DB"])["__new__"]
    assert [(a.arg, ast.literal_eval(d)) for a, d in zip(function.args.args[1:], function.args.defaults)] == [
        (p.name, p.default) for p in inspect.signature(varnoke.DB).parameters.values()]
