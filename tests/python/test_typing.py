"""What a type checker sees of the module: varnoke is a package holding the extension as its
__init__ beside the stub and py.typed, so mypy finds the types the way it finds an installed
package's (PEP 561, no MYPYPATH), and stubtest finds no difference between the stub and the module."""

import os
import subprocess
import sys
import textwrap
from pathlib import Path

import varnoke

STUB = Path(__file__).resolve().parents[2] / "python" / "varnoke.pyi"
PACKAGE = Path(varnoke.__file__).parent

USER_SCRIPT = """\
import json

import varnoke
from varnoke import DB, EdgeHit, Hit


def names(db: DB) -> list[str]:
    return [json.loads(hit.payload)["name"] for hit in db.query("SELECT * FROM people") if hit.payload]


with DB() as db:
    db.put("people/alice", json.dumps({"_collection": "people", "_key": "alice", "name": "Alice"}))
    db.link("people/alice", "people/alice", "knows")
    edges: list[EdgeHit] = db.edges_from("people/alice")
    hits: list[Hit] = db.query_prepared(db.prepare("SELECT * FROM people WHERE _key = $1"), ["alice"])
    scores: list[tuple[str, float]] = db.bm25_search("name", "alice", 3)
    count: int = db.execute("DELETE FROM people WHERE _key = $1", ["nobody"])
    print(names(db), edges, hits, scores, count, varnoke.__all__)
"""

# Each line misuses the module; mypy must name the fault, which it can only do with the stub.
MISUSES = {
    "count: str = varnoke.DB().node_count()": "[assignment]",
    'varnoke.DB().link(from_="a", to="b", edge_type="t")': "[call-arg]",
    "varnoke.DB().query(1)": "[arg-type]",
    "varnoke.DB().no_such_method()": "[attr-defined]",
}


def run_checker(args, cwd):
    env = dict(os.environ, PYTHONPATH=str(PACKAGE.parent))
    env.pop("MYPYPATH", None)
    return subprocess.run([sys.executable, "-m", *args], cwd=cwd, env=env, capture_output=True, text=True,
                          timeout=300)


def test_the_package_holds_the_extension_stub_and_marker():
    assert varnoke.__name__ == "varnoke" and varnoke.__spec__.submodule_search_locations == [str(PACKAGE)]
    assert Path(varnoke.__file__).name.startswith("__init__.") and PACKAGE.name == "varnoke"
    assert (PACKAGE / "__init__.pyi").read_bytes() == STUB.read_bytes()
    assert (PACKAGE / "py.typed").is_file()
    assert all(getattr(varnoke, name).__module__ == "builtins" for name in varnoke.__all__)


def test_mypy_strict_accepts_a_user_script_and_names_each_misuse(tmp_path):
    (tmp_path / "user.py").write_text(USER_SCRIPT)
    (tmp_path / "misuse.py").write_text("import varnoke\n\n" + "\n".join(MISUSES) + "\n")
    run = run_checker(["mypy", "--strict", "--cache-dir", str(tmp_path / "cache"), "user.py", "misuse.py"],
                      tmp_path)
    errors = [line for line in run.stdout.splitlines() if ": error:" in line]
    assert not [line for line in errors if not line.startswith("misuse.py:")], run.stdout
    for number, code in enumerate(MISUSES.values(), start=3):
        assert any(line.startswith(f"misuse.py:{number}:") and line.endswith(code) for line in errors), run.stdout
    assert len(errors) == len(MISUSES), run.stdout


def test_stubtest_finds_the_stub_true_to_the_module(tmp_path):
    run = run_checker(["mypy.stubtest", "varnoke"], tmp_path)
    assert run.returncode == 0, textwrap.indent(run.stdout + run.stderr, "  ")
