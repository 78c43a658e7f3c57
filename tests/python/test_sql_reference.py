"""docs/SQL.md runs as written: every example block is executed in document order on one database
and its output must equal the result block that follows it, byte for byte.

The fences: a ```python block runs with exec in one namespace shared by the whole file (the first
one makes `db`), and its printed output is what follows in its ```result block, if it has one;
a ```sql block holds one statement, or several each ending with ";" at the end of a line. A
statement that starts with SELECT or SHOW runs through db.query and shows one line per row
("slug  payload", or the payload alone when the slug is empty; "(no rows)" for none); any other
runs through db.execute and shows "=> count". A failure shows "OSError: message". The outputs of
the statements of one block are separated by an empty line. Other fences (sh, text) are prose.

The reference also keeps up with the parsers: the keyword table, and the words the parsers compare
(functions, clause words, types, index kinds, SET values), are read from src/ and each must appear
in the page's code."""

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


SRC = Path(__file__).resolve().parents[2] / "src"
KEYWORD_LIST = re.compile(r"^- Keywords: ((?:`[A-Z_]+`,\s*)*`[A-Z_]+`)\.", re.M)

# Where the parsers compare a word they accept: `upper == "LEN"`, `to_upper_ascii(word) != "TYPE"`,
# rows of a name table (`{"LEN", ScalarFunction::Len}`), `equals_ignore_ascii_case(w, "view")`,
# `is_ident(token, "stored")`, SET values (`value == "json"`), words looked for in a statement's text.
NAME_PATTERNS = [
    r'\bupper\s*[!=]=\s*"(\w+)"',
    r'to_upper_\w+\([^()]*\)\s*[!=]=\s*"(\w+)"',
    r'\{"([A-Z][A-Z0-9_]*)",\s*\w+::',
    r'\b(?:equals_ignore_ascii_case|is_ident)\(.*?,\s*"(\w+)"\)',
    r'\bvalue\s*==\s*"(\w+)"',
    r'\bfind(?:_whole_word)?\((?:[^,()"]*,\s*)?"([A-Za-z]\w*)"',
]
# Lists of accepted words: `is_one_of(upper, {"LEN", "TRIM"})` and the index kinds.
NAME_LIST_PATTERNS = [r"\bis_one_of\(upper,\s*\{([^}]*)\}", r"\bkMethodNames\s*=\s*\{([^}]*)\}"]


def keyword_table():
    """Enum name -> spelling of every keyword, from the tokenizer's table."""
    text = (SRC / "sql" / "keyword.cpp").read_text()
    table = text[text.index("kTexts{{") : text.index("}};")]
    return dict(re.findall(r'\{"(\w+)",\s*"(\w+)"\}', table))


def keywords_the_parsers_take():
    """Enum names of the keywords some parser reads (Keyword::Name outside the table)."""
    used = set()
    for path in SRC.rglob("*.cpp"):
        if path.name != "keyword.cpp":
            used.update(re.findall(r"\bKeyword::(\w+)", path.read_text()))
    return used


def names_the_parsers_take():
    """Upper-cased function names, clause words, types, index kinds and option values."""
    files = [f for f in sorted((SRC / "sql").glob("*.cpp")) if f.name != "keyword.cpp"]
    files += [SRC / "schema" / "functions.cpp", SRC / "stmt" / "show.cpp"]
    names = set()
    for path in files:
        text = path.read_text()
        for pattern in NAME_PATTERNS:
            names.update(m.group(1).upper() for m in re.finditer(pattern, text))
        for pattern in NAME_LIST_PATTERNS:
            for m in re.finditer(pattern, text):
                names.update(w.upper() for w in re.findall(r'"(\w+)"', m.group(1)))
    return names


def code_words(text):
    """Upper-cased words of the page's code: fenced blocks and `inline` spans."""
    code = []
    prose = FENCE.sub(lambda m: code.append(m.group(2)) or "", text)
    code += re.findall(r"`([^`\n]+)`", prose)
    return {w.upper() for w in re.findall(r"[A-Za-z_][A-Za-z0-9_]*", "\n".join(code))}


def test_the_reference_names_every_keyword_and_word_the_parser_accepts():
    """A keyword, function, clause word, type or index kind added to the parser fails here until the
    reference shows it."""
    text = DOC.read_text()
    table = keyword_table()
    enum = (SRC / "sql" / "keyword.h").read_text()
    enum = enum[enum.index("enum class Keyword") :]
    assert set(table) == set(re.findall(r"^\s+(\w+),$", enum[: enum.index("};")], re.M))
    listed = KEYWORD_LIST.search(text)
    assert listed, "docs/SQL.md: no '- Keywords: `...`, ....' list in the lexical rules"
    assert sorted(re.findall(r"`(\w+)`", listed.group(1))) == sorted(w.upper() for w in table.values())

    shown = code_words(text[: listed.start()] + text[listed.end() :])
    taken = keywords_the_parsers_take()
    assert {"Select", "None_", "Single"} <= taken
    unshown = sorted(table[name].upper() for name in taken if table[name].upper() not in shown)
    assert not unshown, f"keywords the parser takes that docs/SQL.md shows in no example or syntax: {unshown}"

    names = names_the_parsers_take()
    assert {"LEN", "BM25_NORM", "ST_GEOMFROMGEOJSON", "PUBLIC", "SHORTEST", "GRAPH", "BTREE", "TABLES", "JSON"} <= names
    unshown = sorted(names - shown)
    assert not unshown, f"words the parser accepts that docs/SQL.md shows in no example or syntax: {unshown}"


if __name__ == "__main__":
    pytest.main([__file__, "-q"])
