"""What a type checker sees of the module: varnoke is a package holding the extension as its
__init__ beside the stub and py.typed, so mypy finds the types the way it finds an installed
package's (PEP 561, no MYPYPATH), and stubtest finds no difference between the stub and the module.
The examples a user copies (the README's and docs' Python blocks, the quickstart) pass mypy --strict."""

import os
import re
import subprocess
import sys
import textwrap
from pathlib import Path

import varnoke

ROOT = Path(__file__).resolve().parents[2]
STUB = ROOT / "python" / "varnoke.pyi"
PACKAGE = Path(varnoke.__file__).parent
PYTHON_BLOCK = re.compile(r"^```python[^\n]*\n(.*?)^```[ \t]*$", re.M | re.S)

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


def page_script(text):
    """A page's Python blocks as one script (later blocks use what earlier ones made), each line at
    its line of the page, so that mypy's line numbers are the page's."""
    lines = [""] * (text.count("\n") + 1)
    for block in PYTHON_BLOCK.finditer(text):
        first = text.count("\n", 0, block.start(1))
        for offset, line in enumerate(block.group(1).splitlines()):
            lines[first + offset] = line
    return "\n".join(lines) if PYTHON_BLOCK.search(text) else None


def test_mypy_strict_accepts_the_examples_of_the_docs(tmp_path):
    scripts = {"quickstart.py": (ROOT / "examples" / "quickstart.py").read_text()}
    for page in [ROOT / "README.md", *sorted((ROOT / "docs").glob("*.md"))]:
        script = page_script(page.read_text())
        if script is not None:
            scripts[str(page.relative_to(ROOT)).replace("/", "__").replace(".md", "_md.py")] = script
    assert {"README_md.py", "docs__SQL_md.py"} <= set(scripts)
    for name, script in scripts.items():
        (tmp_path / name).write_text(script)
    # boto3, which the README's S3 publishing example imports, ships no types of its own.
    run = run_checker(["mypy", "--strict", "--disable-error-code=import-untyped", "--cache-dir",
                       str(tmp_path / "cache"), *scripts], tmp_path)
    assert run.returncode == 0, run.stdout + run.stderr


def test_stubtest_finds_the_stub_true_to_the_module(tmp_path):
    run = run_checker(["mypy.stubtest", "varnoke"], tmp_path)
    assert run.returncode == 0, textwrap.indent(run.stdout + run.stderr, "  ")
