"""The examples a user copies first run as written: the Python blocks of the README and
examples/quickstart.py, each in a fresh interpreter, print what their comments say and never an
edge to a node that is not there; the README's S3 publishing example publishes a database that
open_s3 then reads, against moto's S3 server; and every example of the module's docstrings (and of
the stub's) runs on a small database and finds rows."""

import ast
import contextlib
import io
import json
import os
import re
import subprocess
import sys
import textwrap
from pathlib import Path

import pytest

import varnoke
from varnoke import DB
from remote_store import KEY_ID, REGION, SECRET, MotoServer, publish

ROOT = Path(__file__).resolve().parents[2]
S3_SECTION = "Publishing a database to S3"


def readme_python_blocks(section=None):
    """The Python blocks of the README outside the S3 section, or those of `section` only: the S3
    example needs a store to publish to."""
    blocks = []
    for part in re.split(r"^(?=## )", (ROOT / "README.md").read_text(), flags=re.M):
        if part.startswith(f"## {S3_SECTION}\n") == (section == S3_SECTION):
            blocks += re.findall(r"^```python\n(.*?)^```", part, re.M | re.S)
    return blocks


def promised_prints(code):
    """The texts that the "# <text>" comment after a print says it writes."""
    return [m.group(1) for m in re.finditer(r"print\(.*\)\s+# (\S.*?)(?: \(|$)", code, re.M)]


def run(code, cwd):
    env = dict(os.environ, PYTHONPATH=os.pathsep.join(sys.path))
    result = subprocess.run([sys.executable, "-c", code], capture_output=True, text=True, env=env, cwd=cwd,
                            timeout=120)
    assert result.returncode == 0, result.stderr
    return result.stdout


def test_readme_python_example_prints_what_its_comments_show(tmp_path):
    blocks = readme_python_blocks()
    assert blocks
    out = run("\n".join(blocks), tmp_path)
    for text in promised_prints("\n".join(blocks)):
        assert text in out, f"README promises {text!r}; printed:\n{out}"
    assert "to=None" not in out
    assert 'to=Some("people/bob")' in out


def test_quickstart_runs(tmp_path):
    out = run((ROOT / "examples" / "quickstart.py").read_text(), tmp_path)
    assert "to=None" not in out
    assert 'match: {"b.name":"Bob","c.name":"Lima"}' in out
    assert out.rstrip().splitlines()[-1].startswith("schema: CREATE TABLE people")



def fill(db):
    """The people, cities and places the docstrings' examples query, with a row for each."""
    db.execute("CREATE TABLE people (name TEXT, age INTEGER, city TEXT)")
    db.execute("INSERT INTO people (_key, name, age, city) VALUES ('alice', 'Alice', 31, 'Oslo'), "
               "('bob', 'Bob', 17, 'Lima'), ('carol', 'Carol', 45, 'Oslo'), ('dave', 'Dave', 70, 'Lima')")
    db.execute("INSERT INTO cities (_key, name) VALUES ('oslo', 'Oslo'), ('lima', 'Lima'), ('rome', 'Rome')")
    db.execute("INSERT INTO places (_key, name) VALUES ('opera', 'Opera')")
    for statement in [
        "('people/alice')-[:knows]->('people/bob'), ('people/bob')-[:knows]->('people/carol'), "
        "('people/carol')-[:knows]->('people/dave')",
        "('people/bob')-[:follows]->('people/alice'), ('people/carol')-[:follows]->('people/alice')",
        "('people/alice')-[:lives_in]->('cities/oslo'), ('people/carol')-[:lives_in]->('cities/oslo')",
        "('cities/oslo')-[:road {weights: [0.5, 0.8]}]->('cities/lima'), "
        "('cities/lima')-[:road {weights: [0.9, 0.5]}]->('cities/rome')",
    ]:
        db.execute("INSERT " + statement)


@pytest.fixture(scope="module")
def s3(tmp_path_factory):
    """moto's S3 server with the bucket of the examples, the docstring database published as mydb."""
    server = MotoServer()
    path = str(tmp_path_factory.mktemp("published") / "db")
    with DB(path) as db:
        fill(db)
        db.compact()
    publish(server.client, path, "my-bucket", "mydb")
    yield server
    server.stop()


@pytest.fixture
def example_db(s3, tmp_path):
    """DB as the examples call it: it notes every query that found no row or gave a null column,
    and open_s3 reaches the S3 stand-in (its endpoint, over plain HTTP) with a cache directory moved
    into the test's own."""
    empty = []

    class ExampleDB(DB):
        def query(self, sql, params=None):
            return noted(sql, super().query(sql, params))

        def query_prepared(self, stmt, params=None):
            return noted(f"prepared query with {params}", super().query_prepared(stmt, params))

        @staticmethod
        def open_s3(url, access_key_id, secret_access_key, region, cache_budget_bytes, cache_dir=None):
            if cache_dir is not None:
                cache_dir = str(tmp_path / "cache" / cache_dir.lstrip("/"))
            return DB.open_s3(url, access_key_id, secret_access_key, region, cache_budget_bytes, cache_dir,
                              endpoint=s3.endpoint, allow_http=True)

    def noted(what, rows):
        if not rows or any(None in json.loads(row.payload).values() for row in rows):
            empty.append(what)
        return rows

    ExampleDB.empty = empty
    return ExampleDB


def test_readme_s3_example_publishes_a_database_that_open_s3_reads(s3, example_db, tmp_path, monkeypatch):
    """boto3 takes the stand-in's endpoint from the environment, as it takes AWS's settings."""
    blocks = readme_python_blocks(S3_SECTION)
    assert blocks
    for name, value in [("AWS_ENDPOINT_URL", s3.endpoint), ("AWS_ACCESS_KEY_ID", KEY_ID),
                        ("AWS_SECRET_ACCESS_KEY", SECRET), ("AWS_DEFAULT_REGION", REGION),
                        ("AWS_CONFIG_FILE", str(tmp_path / "none")),
                        ("AWS_SHARED_CREDENTIALS_FILE", str(tmp_path / "none"))]:
        monkeypatch.setenv(name, value)
    monkeypatch.setattr(varnoke, "DB", example_db)
    monkeypatch.chdir(tmp_path)
    code = "\n".join(blocks)
    out = io.StringIO()
    with contextlib.redirect_stdout(out):
        exec(compile(code, "README.md", "exec"), {"__name__": "readme_s3"})  # the README's own example
    promised = promised_prints(code)
    assert promised
    for text in promised:
        assert text in out.getvalue(), f"README promises {text!r}; printed:\n{out.getvalue()}"
    listed = json.loads(s3.client.get_object(Bucket="my-bucket", Key="people/v1/manifest.json")["Body"].read())
    assert {"payloads.bin", "snapshot.json", "nodes.bin"} <= {segment["name"] for segment in listed["segments"]}


STUB = ROOT / "python" / "varnoke.pyi"


def docstrings():
    """(owner, text) of every docstring of the module, its classes and their members, and of the stub."""
    found = [("varnoke", varnoke.__doc__)]
    for class_name, cls in vars(varnoke).items():
        if isinstance(cls, type):
            found.append((class_name, cls.__doc__))
            found += [(f"{class_name}.{name}", getattr(cls, name).__doc__)
                      for name, member in vars(cls).items() if not isinstance(member, str)]
    for node in ast.walk(ast.parse(STUB.read_text())):
        if isinstance(node, (ast.Module, ast.ClassDef, ast.FunctionDef)):
            found.append((f"varnoke.pyi:{getattr(node, 'name', 'module')}", ast.get_docstring(node)))
    return [(owner, text) for owner, text in found if text]


def literal_blocks(text):
    """The indented blocks that follow a line ending in "::", dedented."""
    blocks, lines = [], text.splitlines()
    for i, line in enumerate(lines):
        if not line.rstrip().endswith("::"):
            continue
        block = []
        for following in lines[i + 1 :]:
            if following.strip() and not following.startswith(" "):
                break
            block.append(following)
        blocks.append(textwrap.dedent("\n".join(block)).strip())
    return [block for block in blocks if block]


EXAMPLES = [(f"{owner}#{i}", block) for owner, text in docstrings() for i, block in enumerate(literal_blocks(text))]


def test_docstrings_hold_examples():
    """The extractor finds the examples help() shows, the eight forms of query among them."""
    assert {"DB#0", "DB.query#0", "DB.query#1", "DB.open_s3#0", "DB.prepare#0", "DB.show#0"} <= {n for n, _ in EXAMPLES}
    forms = dict(EXAMPLES)["DB.query#0"]
    assert forms.count("db.query(") == 8
    assert literal_blocks("Text::\n\n    a()\n\n    b()\nAfter.\nNone::\n") == ["a()\n\nb()"]


@pytest.mark.parametrize("name, code", EXAMPLES, ids=[name for name, _ in EXAMPLES])
def test_every_docstring_example_runs_as_printed_and_finds_rows(name, code, example_db, tmp_path, monkeypatch):
    monkeypatch.chdir(tmp_path)  # DB's example opens "./mydb"
    db = example_db()
    fill(db)
    try:
        with contextlib.redirect_stdout(io.StringIO()):
            exec(compile(code, f"<docstring {name}>", "exec"), {"DB": example_db, "db": db, "json": json})
    finally:
        db.close()
    assert not example_db.empty, f"queries of {name} that find nothing or give null: {example_db.empty}"


if __name__ == "__main__":
    pytest.main([__file__, "-q"])
