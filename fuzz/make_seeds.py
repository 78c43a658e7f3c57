#!/usr/bin/env python3
"""Writes the seed corpora and dictionaries of the fuzz targets from the texts in the tests.

    fuzz/make_seeds.py OUT_DIR

gives OUT_DIR/<target>/<hash> (one text a file) and OUT_DIR/<target>.dict for json, plan and sql.
"""
import ast
import hashlib
import json
import re
import sys
from pathlib import Path

ROOT = Path(__file__).resolve().parent.parent
TESTS = ROOT / "tests"

# A C++ string literal: raw R"delim(...)delim" or plain "..." with escapes.
CPP_LITERAL = re.compile(r'R"([^(\s]{0,16})\((.*?)\)\1"|"((?:[^"\\\n]|\\.)*)"', re.S)
CPP_ESCAPES = {"n": "\n", "t": "\t", "r": "\r", "0": "\0", '"': '"', "'": "'", "\\": "\\", "?": "?"}

SQL_STARTS = ("SELECT", "INSERT", "UPDATE", "DELETE", "CREATE", "DROP", "ALTER", "REINDEX", "SHOW", "EXPLAIN",
              "BEGIN", "COMMIT", "ROLLBACK", "COMPACT", "SET", "MATCH", "REFRESH")
SQL_OPERATORS = ["<->", "<#>", "<=>", "<+>", "@>", "->>", "->", "<-", "..", "||", "<>", "!=", ">=", "<=", "$1", "$2"]


def unescape_cpp(body):
    out = bytearray()
    i = 0
    while i < len(body):
        c = body[i]
        if c != "\\" or i + 1 == len(body):
            out += c.encode()
            i += 1
            continue
        e = body[i + 1]
        if e == "x":
            m = re.match(r"[0-9a-fA-F]{1,2}", body[i + 2:])
            out.append(int(m.group(0), 16) if m else 0)
            i += 2 + (len(m.group(0)) if m else 0)
        elif e in "uU":
            n = 4 if e == "u" else 8
            out += chr(int(body[i + 2:i + 2 + n], 16)).encode("utf-8", "surrogatepass")
            i += 2 + n
        else:
            out += CPP_ESCAPES.get(e, e).encode()
            i += 2
    return bytes(out)


def cpp_literals(paths):
    for path in paths:
        for m in CPP_LITERAL.finditer(path.read_text(encoding="utf-8")):
            if m.group(2) is not None:
                yield m.group(2).encode()
            else:
                try:
                    yield unescape_cpp(m.group(3))
                except (ValueError, AttributeError):
                    continue


def python_strings(paths):
    for path in paths:
        for node in ast.walk(ast.parse(path.read_text(encoding="utf-8"))):
            if isinstance(node, ast.Constant) and isinstance(node.value, str):
                yield node.value.encode("utf-8", "surrogatepass")


def is_sql(text):
    return text.lstrip().upper().startswith(SQL_STARTS)


def json_seeds():
    return {t for t in cpp_literals(sorted((TESTS / "cpp" / "common").glob("json*.cpp")))}


def plan_seeds():
    out = set()
    steps = []
    for text in cpp_literals(sorted((TESTS / "cpp" / "plan").glob("plan_json*.cpp"))):
        head = text.lstrip()[:1]
        if head == b"[":
            out.add(text)
        elif head in (b"{", b'"'):
            out.add(b"[" + text + b"]")
            steps.append(text)
    out.add(b"[" + b",".join(steps) + b"]")
    return out


def sql_seeds():
    out = set()
    cpp = list(cpp_literals(sorted((TESTS / "cpp" / "sql").glob("*.cpp"))))
    py = [t for t in python_strings(sorted((TESTS / "python").glob("*.py"))) if is_sql(t.decode("utf-8", "replace"))]
    for text in cpp + py:
        if len(text) < 2 or b"`" in text:  # too short, or an expected message
            continue
        out.add(text)
        if not is_sql(text.decode("utf-8", "replace")):
            out.add(b"SELECT * FROM t WHERE " + text)
    return out


def quote_dict_entry(word):
    return '"' + "".join(c if 0x20 <= ord(c) < 0x7F and c not in '"\\' else "\\x%02X" % ord(c) for c in word) + '"'


def plan_dict(seeds):
    names = set()
    for text in seeds:
        names.update(m.decode() for m in re.findall(rb'"([A-Za-z_][A-Za-z0-9_]*)"', text))
    return sorted('"%s"' % n for n in names)


def sql_dict(seeds):
    words = set(SQL_OPERATORS)
    for text in seeds:
        words.update(w.decode() for w in re.findall(rb"\b[A-Z][A-Z_]+\b", text))
    return sorted(words)


def write_corpus(directory, seeds):
    directory.mkdir(parents=True, exist_ok=True)
    for text in sorted(seeds):  # the same order every run, so the fuzzer reads them in the same order
        (directory / hashlib.sha1(text).hexdigest()).write_bytes(text)


def main():
    if len(sys.argv) != 2:
        sys.exit(__doc__)
    out = Path(sys.argv[1])
    corpora = {"json": json_seeds(), "plan": plan_seeds(), "sql": sql_seeds()}
    for name, seeds in corpora.items():
        write_corpus(out / name, seeds)
    dictionaries = {
        "json": ['"true"', '"false"', '"null"', '"\\\\u"', '"e+"', '"E-"', '"\\"\\":"'],
        "plan": plan_dict(corpora["plan"]),
        "sql": [quote_dict_entry(w) for w in sql_dict(corpora["sql"])],
    }
    for name, entries in dictionaries.items():
        (out / f"{name}.dict").write_text("".join(e + "\n" for e in entries))
    print(" ".join(f"{name}: {len(seeds)} seeds" for name, seeds in corpora.items()))


if __name__ == "__main__":
    main()
