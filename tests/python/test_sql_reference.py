"""docs/SQL.md runs as written: every example block is executed in document order on one database
and its output must equal the result block that follows it, byte for byte.

The fences: a ```python block runs with exec in one namespace shared by the whole file (the first
one makes `db`), and its printed output is what follows in its ```result block, if it has one;
a ```sql block holds one statement, or several each ending with ";" at the end of a line. A
statement that starts with SELECT or SHOW runs through db.query and shows one line per row
("slug  payload", or the payload alone when the slug is empty; "(no rows)" for none); any other
runs through db.execute and shows "=> count". A failure shows "OSError: message". The outputs of
the statements of one block are separated by an empty line. Other fences (sh, text) are prose."""

import contextlib
import io
import re
from pathlib import Path

import pytest

DOC = Path(__file__).resolve().parents[2] / "docs" / "SQL.md"
FENCE = re.compile(r"^```(\w*)[^\n]*\n(.*?)^```[ \t]*$", re.M | re.S)
QUERY_WORDS = ("SELECT", "SHOW")


def doc_blocks(text):
    """(kind, body, line) of every fenced block, in order."""
    return [(m.group(1), m.group(2), text.count("\n", 0, m.start()) + 1) for m in FENCE.finditer(text)]


def examples(text):
    """(kind, body, expected result or None, line) for every python and sql block."""
    blocks = doc_blocks(text)
    found = []
    for i, (kind, body, line) in enumerate(blocks):
        if kind not in ("python", "sql"):
            continue
        following = blocks[i + 1] if i + 1 < len(blocks) else None
        expected = following[1] if following is not None and following[0] == "result" else None
        found.append((kind, body, expected, line))
    return found


def statements(body):
    """The statements of a sql block: split after a ";" that ends a line."""
    parts, current = [], []
    for line in body.splitlines():
        current.append(line)
        if line.rstrip().endswith(";"):
            parts.append("\n".join(current).strip())
            current = []
    rest = "\n".join(current).strip()
    if rest:
        parts.append(rest)
    return parts


def run_statement(db, sql):
    try:
        if sql.lstrip().split(None, 1)[0].upper() in QUERY_WORDS:
            hits = db.query(sql)
            if not hits:
                return ["(no rows)"]
            return [f"{hit.slug}  {hit.payload}" if hit.slug else f"{hit.payload}" for hit in hits]
        return [f"=> {db.execute(sql)}"]
    except OSError as e:
        return [f"OSError: {e}"]


def run_example(namespace, kind, body):
    """The output of one block, as its result block shows it."""
    if kind == "python":
        out = io.StringIO()
        with contextlib.redirect_stdout(out):
            exec(compile(body, str(DOC), "exec"), namespace)  # the reference's own examples
        return out.getvalue()
    shown = ["\n".join(run_statement(namespace["db"], sql)) for sql in statements(body)]
    return "\n\n".join(shown) + "\n"


def test_fences_parse():
    """The extractor itself: results pair with the block before them, statements split at line ends."""
    text = "```python\nx = 1\n```\n```sql\nSELECT 1;\nSELECT ';';\n```\n```result\nr\n```\n```sh\nls\n```\n"
    assert [(k, e) for k, _, e, _ in examples(text)] == [("python", None), ("sql", "r\n")]
    assert statements("SELECT 1;\nSELECT\n  ';';\nBEGIN") == ["SELECT 1;", "SELECT\n  ';';", "BEGIN"]


def test_every_example_of_the_sql_reference_shows_its_result():
    found = examples(DOC.read_text())
    assert any(kind == "sql" for kind, *_ in found)
    namespace = {"__name__": "sql_reference"}
    try:
        for kind, body, expected, line in found:
            got = run_example(namespace, kind, body)
            if expected is None:
                assert kind == "python" and got == "", f"docs/SQL.md line {line}: no result block for its output"
                continue
            assert got == expected, f"docs/SQL.md line {line}:\n{body}\n--- shown ---\n{expected}--- got ---\n{got}"
    finally:
        db = namespace.get("db")
        if db is not None:
            db.close()


if __name__ == "__main__":
    pytest.main([__file__, "-q"])
