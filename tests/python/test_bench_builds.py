"""bench/builds.py: the benches' builds of the module, each in a process of its own, run the bench's
functions with the state they keep, and a failure in a build's process comes back as a clear error."""

import json
import os
import pathlib
import shutil
import sys

import pytest

import varnoke

sys.path.append(str(pathlib.Path(__file__).resolve().parents[2] / "bench"))
from builds import BuildError, Builds, load  # noqa: E402


# Run in the builds' processes.
def fill(state, count):
    state.db = state.varnoke.DB()
    state.db.put_many([(f"c/{i}", json.dumps({"_collection": "c", "i": i})) for i in range(count)])
    return os.getpid(), state.name, state.varnoke.__file__


def count(state):
    return json.loads(state.db.query("SELECT COUNT(*) AS n FROM c")[0].payload)["n"]


def fail(state):
    raise ValueError(f"no row in {state.name}")


def rows(state):
    return state.db.query("SELECT * FROM c")


def end(state):
    os._exit(3)


@pytest.fixture(scope="module")
def builds():
    with Builds([f"a={varnoke.__file__}", f"b={varnoke.__file__}"]) as builds:
        yield builds


def test_each_build_answers_from_its_own_process_with_its_own_state(builds):
    filled = builds.call(fill, 5)
    assert {name: (who, module) for name, (_, who, module) in filled.items()} == {
        "a": ("a", varnoke.__file__), "b": ("b", varnoke.__file__)}
    pids = {pid for pid, _, _ in filled.values()}
    assert len(pids) == 2 and os.getpid() not in pids
    builds["b"].call(fill, 7)
    seconds, answer = builds["a"].timed(count, repeat=3)
    assert seconds > 0 and answer == 5
    assert builds.call(count) == {"a": 5, "b": 7}


@pytest.mark.parametrize("function, says", [
    (fail, "ValueError: no row in a"),
    (rows, "cannot pickle"),
])
def test_a_failed_call_names_the_build_and_the_cause_and_the_build_serves_on(builds, function, says):
    builds["a"].call(fill, 2)
    with pytest.raises(BuildError, match=f"build a: {function.__name__} failed in its process") as raised:
        builds["a"].call(function)
    assert says in str(raised.value)
    assert builds["a"].call(count) == 2


def test_a_build_whose_process_ends_gives_an_error():
    with Builds([f"a={varnoke.__file__}"]) as one:
        with pytest.raises(BuildError, match=r"build a: its process ended \(status 3\) in end"):
            one["a"].call(end)


def test_a_process_holds_one_build(tmp_path):
    assert load(varnoke.__file__) is sys.modules["varnoke"]
    other = tmp_path / "varnoke" / "__init__.abi3.so"
    other.parent.mkdir()
    shutil.copy(varnoke.__file__, other)
    with pytest.raises(BuildError, match="needs a process of its own"):
        load(str(other))
