"""docs/ARCHITECTURE.md and the notes beside the code (src/<folder>/README.md, python/README.md) name
only files the tree holds, and each code name they write lies in the file they name for it.

The documents say where a name lies in one of these ways, tried in this order:
- `name` (`path`...) or `name` in `path`: the path right after the name;
- a name inside parentheses that open or close with a path: (`path`: `a`, `b`) or (`a`, `b`, `path`);
- a name given a file anywhere in the document keeps it in the rest of the document;
- a list item, numbered step, table row or heading whose subject is one or more paths (`a.h` and
  `b.h`: ...) gives them to the names left in it and in the items nested under it.
A path is written from the project root, from src/ (`core/node_model.h`), or in a folder's notes from
that folder (`node_model.h`); a path without an extension stands for the .h and the .cpp of its stem.
A code name is qualified (`Database::put_node`), snake_case (`put_node`), a call (`nodes()`) or a
CamelCase type (`NodeModel`, `kNotText`); names in capitals (SQL words, settings, macros) are not
checked. A file holds a name when it declares or defines it, not when it only uses it, so a name that
moves to another file must move in the notes too.
"""

import functools
import pathlib
import re
import runpy

import pytest

ROOT = pathlib.Path(__file__).resolve().parents[2]
MAP = ROOT / "docs" / "ARCHITECTURE.md"
FOLDER_NOTES = [ROOT / "python" / "README.md"] + sorted(p / "README.md" for p in (ROOT / "src").iterdir() if p.is_dir())
DOCS = [MAP] + FOLDER_NOTES
TREE_FOLDERS = {"src", "python", "tests", "scripts", "bench", "fuzz", "examples", "docs"} | {
    p.name for p in (ROOT / "src").iterdir() if p.is_dir()
}
TREE_PATH = re.compile(r"^[\w.-]+(/[\w.*<>-]+)+/?$")
LOCAL_FILE = re.compile(r"^[\w-]+\.(h|cpp|py|pyi)$")
CODE_NAME = re.compile(r"^(\w+::)*\w+(\(\))?$")
CAMEL = re.compile(r"^(k|[A-Z])[a-z0-9]+[A-Z][A-Za-z0-9]*$")
BACKTICKED = re.compile(r"`([^`\n]+)`")
LINK = re.compile(r"\]\(([^)\s#]+)(?:#[^)]*)?\)")
# Words before `name(` or `name =` that make it a call or an expression, not a declaration.
NOT_A_TYPE = {"return", "else", "throw", "case", "new", "delete", "co_return", "co_await", "co_yield", "not", "and",
              "or", "do", "goto", "sizeof", "typename", "using", "operator"}


# What a file declares or defines ------------------------------------------------------------------


def declares_before(before):
    """Whether the text before a name, ending in a space, is a type: `int `, `Foo* `, `std::map<K, V> `."""
    before = before.rstrip()
    if before.endswith("decltype(auto)"):
        return True
    stripped = before.rstrip("*&")
    if stripped != before and (not stripped or stripped[-1].isspace()):
        return False  # `a * b(`, `x && f(`
    if stripped.endswith(">"):
        return stripped.endswith(">>") or stripped[-2:-1] not in (" ", "-")
    word = re.search(r"\w+$", stripped)
    return bool(word) and word.group() not in NOT_A_TYPE


def cpp_names(text):
    text = re.sub(r"//[^\n]*|/\*.*?\*/", " ", text, flags=re.S)
    text = re.sub(r'"(?:\\.|[^"\\\n])*"', '""', text)
    names = set(re.findall(r"^\s*#\s*define\s+(\w+)", text, flags=re.M))
    text = re.sub(r"\s+", " ", text)
    kinds = r"class|struct|union|enum(?: class| struct)?|namespace|concept"
    names |= set(re.findall(rf"\b(?:{kinds}) (?:\[\[[^\]]*\]\] )?(\w+)", text))
    names |= set(re.findall(r"\busing (\w+) ?=", text))
    for body in re.findall(r"\benum\b(?: class| struct)? \w+ ?(?:: ?[\w:]+ ?)?\{([^}]*)\}", text):
        names |= {entry.split("=")[0].strip() for entry in body.split(",") if entry.strip()}
    # `Type name(`, `Type Owner::name(`, `Type name;`, `Type name = `, `Type name{` (functions, members, constants).
    for match in re.finditer(r"(?:\w+::)*(~?\w+) ?(?:\(|;|=(?!=)|\{|\[)", text):
        before = text[max(0, match.start() - 200):match.start()]
        if before.endswith(" ") and declares_before(before):
            names.add(match.group(1))
    return names


def python_names(text):
    return set(re.findall(r"^\s*(?:def|class)\s+(\w+)", text, flags=re.M)) | set(
        re.findall(r"^(\w+)\s*(?::[^=\n]*)?=", text, flags=re.M))


@functools.cache
def text_of(path):
    return path.read_text(errors="replace")


@functools.cache
def defined_names(path):
    text = text_of(path)
    if path.suffix in (".h", ".cpp"):
        return cpp_names(text)
    if path.suffix in (".py", ".pyi") or text.startswith("#!/usr/bin/env python"):
        return python_names(text)
    return set()


# The documents ------------------------------------------------------------------------------------


def is_code_name(name):
    if not CODE_NAME.match(name) or name.startswith("_"):
        return False
    bare = name.removesuffix("()")
    if bare.upper() == bare:
        return False
    return "::" in bare or "_" in bare.strip("_") or name.endswith("()") or bool(CAMEL.match(bare))


def is_path(doc, name):
    if TREE_PATH.match(name):
        return name.split("/")[0] in TREE_FOLDERS
    return doc != MAP and bool(LOCAL_FILE.match(name))


def resolve(doc, name):
    """The files a path names: one, or the .h and .cpp of a stem; empty when there is none."""
    if any(ch in name for ch in "*<>"):
        base = ROOT / name.split("*")[0].split("<")[0]
        return [base] if base.exists() else []
    name = name.rstrip("/")
    for base in (doc.parent, ROOT, ROOT / "src"):
        candidate = base / name
        if candidate.exists():
            return [candidate]
        stems = [candidate.with_name(candidate.name + ext) for ext in (".h", ".cpp")]
        if any(stem.exists() for stem in stems):
            return [stem for stem in stems if stem.exists()]
    return []


def blocks(text):
    """The document as list items, table rows, headings and paragraphs, code blocks left out: for each,
    the indent of its list marker (None when it is no list item) and its text on one line."""
    found, current, fenced = [], None, False
    for line in text.splitlines():
        fence = line.startswith("```")
        fenced ^= fence
        item = re.match(r"^(\s*)(?:[-*]|\d+\.)\s", line)
        if fence or fenced or not line.strip() or item or re.match(r"^\s*[|#]", line):
            if current:
                found.append(current)
            current = None
            if fence or fenced or not line.strip():
                continue
        if current is None:
            current = (len(item.group(1)) if item else None, line.strip())
        else:
            current = (current[0], current[1] + " " + line.strip())
    if current:
        found.append(current)
    return found


def with_subjects(doc, text):
    """Each block with its subject: the paths it opens with, or those of the list item it is nested in."""
    result, open_items = [], []  # (indent, subject) of the list items above
    for indent, block in blocks(text):
        body = re.sub(r"^(?:[-*]|\d+\.|\|+|#+)\s*", "", block)
        opening = re.match(r"^`[^`\n]+`(?:(?:,| and|, and) `[^`\n]+`)*", body)
        subject = [name for name in BACKTICKED.findall(opening.group()) if is_path(doc, name)] if opening else []
        if indent is None:
            open_items = []
        else:
            open_items = [(at, paths) for at, paths in open_items if at < indent]
            subject = subject or (open_items[-1][1] if open_items else [])
            open_items.append((indent, subject))
        result.append((subject, block))
    return result


def parentheses(block):
    """The (start, end) of every parenthesis of the block, inner ones first."""
    spans, open_at = [], []
    for at, ch in enumerate(block):
        if ch == "(":
            open_at.append(at)
        elif ch == ")" and open_at:
            spans.append((open_at.pop(), at))
    spans += [(at, len(block)) for at in open_at]
    return sorted(spans, key=lambda span: span[1] - span[0])


def placed_names(doc, block):
    """(name, path) for each code name of the block, path the file given for it there or None."""
    tokens = [(m.group(1), m.start(), m.end()) for m in BACKTICKED.finditer(block)]
    spans = parentheses(block)
    placed = []
    for index, (name, start, end) in enumerate(tokens):
        if not is_code_name(name):
            continue
        path = None
        if index + 1 < len(tokens) and block[end:tokens[index + 1][1]] in (" (", " in "):
            path = tokens[index + 1][0] if is_path(doc, tokens[index + 1][0]) else None
        for open_at, close_at in spans if path is None else []:
            if not open_at < start < close_at:
                continue
            inside = [token for token in tokens if open_at < token[1] < close_at]
            first, last = inside[0], inside[-1]
            if first[1] == open_at + 1 and is_path(doc, first[0]):
                path = first[0]
            elif last[2] == close_at and is_path(doc, last[0]) and len(inside) > 1 and \
                    block[inside[-2][2]:last[1]].strip()[-1:] in (",", ";"):
                path = last[0]
            if path:
                break
        placed.append((name, path))
    return placed


def last_part(name):
    return name.removesuffix("()").split("::")[-1]


def holds(files, name):
    parts = name.removesuffix("()").split("::")
    texts = [text_of(f) for f in files]
    return any(parts[-1] in defined_names(f) for f in files) and all(
        any(re.search(rf"\b{part}\b", text) for text in texts) for part in parts[:-1])


def misplaced_names(doc):
    """Each code name of the document that lies in no file it names for it, with why."""
    per_block = [(subject, placed_names(doc, block)) for subject, block in with_subjects(doc, doc.read_text())]
    placed = [(name, path, subject) for subject, names in per_block for name, path in names]

    def lies_in(name, paths):
        return holds([f for path in paths for f in resolve(doc, path)], name)

    given = {last_part(name) for name, path, subject in placed
             if (path or subject) and lies_in(name, [path] if path else subject)}
    wrong = set()
    for name, path, subject in placed:
        if path and not lies_in(name, [path]):
            wrong.add(f"{name}: not in {path}")
        elif not path and last_part(name) not in given:
            wrong.add(f"{name}: not in {' or '.join(subject)}" if subject else f"{name}: no file given")
    return sorted(wrong)


# Whether the engine calls what a document names ------------------------------------------------


ENGINE_FILES = sorted(path for base in (ROOT / "src", ROOT / "python") for path in base.rglob("*")
                      if path.suffix in (".h", ".cpp"))


@functools.cache
def code_of(path):
    """The file's code on one line: comments and string literals blanked."""
    text = re.sub(r"//[^\n]*|/\*.*?\*/", " ", text_of(path), flags=re.S)
    text = re.sub(r'"(?:\\.|[^"\\\n])*"', '""', text)
    return re.sub(r"\s+", " ", text)


def uncalled_names(doc, files=None):
    """Each function the document names that the engine defines but never calls: one only tests reach.
    A mention counts as a call unless it declares or defines the name; comments and strings do not."""
    files = ENGINE_FILES if files is None else files
    names = {last_part(name) for _, block in with_subjects(doc, doc.read_text()) for name, _ in placed_names(doc, block)}
    functions = sorted(name for name in names if "_" in name.strip("_") and name.lower() == name)
    defined = {name for name in functions if any(name in defined_names(f) for f in files)}
    if not defined:
        return []
    mention = re.compile(rf"(?<![\w~])(?:\w+::)*({'|'.join(map(re.escape, sorted(defined)))})\b")
    called = set()
    for path in files:
        code = code_of(path)
        for match in mention.finditer(code):
            before = code[max(0, match.start() - 200):match.start()]
            if not (before.endswith(" ") and declares_before(before)):
                called.add(match.group(1))
    return sorted(defined - called)


def doc_id(doc):
    return doc.relative_to(ROOT).as_posix()


def test_every_folder_has_its_notes():
    assert [doc_id(doc) for doc in FOLDER_NOTES if not doc.exists()] == []


@pytest.mark.parametrize("doc", DOCS, ids=doc_id)
def test_every_path_the_document_names_exists(doc):
    text = doc.read_text()
    missing = sorted({name for name in BACKTICKED.findall(text) if is_path(doc, name) and not resolve(doc, name)})
    missing += [target for target in LINK.findall(text) if "://" not in target and not (doc.parent / target).exists()]
    assert missing == []


def test_the_readme_links_to_sections_the_map_has():
    headings = re.findall(r"^#+\s+(.*)$", MAP.read_text(), flags=re.M)
    anchors = {re.sub(r"[^\w\- ]", "", heading.lower()).replace(" ", "-") for heading in headings}
    links = re.findall(r"\]\(docs/ARCHITECTURE\.md(?:#([^)]*))?\)", (ROOT / "README.md").read_text())
    assert links and [anchor for anchor in links if anchor and anchor not in anchors] == []


@pytest.mark.parametrize("doc", DOCS, ids=doc_id)
def test_every_code_name_lies_in_the_file_named_for_it(doc):
    assert misplaced_names(doc) == []


@pytest.mark.parametrize("doc", DOCS, ids=doc_id)
def test_every_function_the_document_names_is_called_by_the_engine(doc):
    assert uncalled_names(doc) == []


@pytest.mark.parametrize("caller, uncalled", [
    ("void walk() { int n = visit_range(1); }", []),
    ("void walk() { auto f = &visit_range; }", []),
    ("// visit_range(1) is not called here\nvoid walk() {}", ["visit_range"]),
    ("void walk() { const char* s = \"visit_range(1)\"; }", ["visit_range"]),
    ("", ["visit_range"]),
])
def test_a_function_only_tests_call_is_found(tmp_path, caller, uncalled):
    (tmp_path / "probes.h").write_text("int visit_range(int x);\n")
    (tmp_path / "probes.cpp").write_text("int visit_range(int x) { return x; }\n")
    (tmp_path / "route.cpp").write_text(caller + "\n")
    (tmp_path / "README.md").write_text("The route asks `visit_range` (`probes.h`).\n")
    files = [tmp_path / "probes.h", tmp_path / "probes.cpp", tmp_path / "route.cpp"]
    assert uncalled_names(tmp_path / "README.md", files) == uncalled


def test_the_map_gives_each_folder_the_includes_the_layer_check_allows():
    rules = runpy.run_path(str(ROOT / "scripts" / "check_layers"))
    shown = {}
    for row in MAP.read_text().splitlines():
        cells = [cell.strip() for cell in row.strip("|").split("|")]
        folder = re.fullmatch(r"`(?:src/)?(\w+)/`.*", cells[1]) if len(cells) == 4 else None
        if folder:
            used = set(re.findall(r"`(\w+)`", cells[3])) | (rules["LOWER"] if "*lower*" in cells[3] else set())
            shown[folder.group(1)] = used
    assert shown == rules["ALLOWED"]


@pytest.mark.parametrize("case, expected", [
    ("- `a.h`: `AlphaOne` and `beta_gamma` (`b.h`); (`c.h`: `delta_one`) `epsilon_two` in `d.cpp`",
     [("AlphaOne", None), ("beta_gamma", "b.h"), ("delta_one", "c.h"), ("epsilon_two", "d.cpp")]),
    ("(`keep_nearer`, `Stamps::insert` in `stamps.h`; a `ClosedOne`)",
     [("keep_nearer", None), ("Stamps::insert", "stamps.h"), ("ClosedOne", None)]),
    ("the cache (`find_steps`, `sql/plan_cache.h`) and (`core/x.cpp`: `a_b`, `c_d`)",
     [("find_steps", "sql/plan_cache.h"), ("a_b", "core/x.cpp"), ("c_d", "core/x.cpp")]),
])
def test_a_name_takes_the_path_written_for_it(case, expected):
    assert placed_names(ROOT / "src" / "core" / "README.md", case) == expected


@pytest.mark.parametrize("note, wrong", [
    ("- `declared.h`: `foo_bar`", []),
    ("`foo_bar` (`declared.h`) and later `foo_bar` alone", []),
    ("- `caller.cpp`: `foo_bar`", ["foo_bar: not in caller.cpp"]),
    ("`foo_bar` (`caller.cpp`)", ["foo_bar: not in caller.cpp"]),
    ("`foo_bar` alone", ["foo_bar: no file given"]),
])
def test_a_name_is_looked_for_where_it_is_declared(tmp_path, note, wrong):
    (tmp_path / "declared.h").write_text("int foo_bar(int x);\n")
    (tmp_path / "caller.cpp").write_text("int twice(int x) {\n  if (x < 0) foo_bar(x);\n  return foo_bar(x) + 1;\n}\n")
    (tmp_path / "README.md").write_text(note + "\n")
    assert misplaced_names(tmp_path / "README.md") == wrong


def test_a_use_is_not_a_definition():
    text = "int put_node(int a);\nvoid Database::check() { put_node(1); if (put_node(2)) return put_node(3); }\n" \
           "enum class Mode : int { Memory, Paged };\nstd::vector<int> list_of;\nclass Database;\n"
    assert cpp_names(text) == {"put_node", "check", "Mode", "Memory", "Paged", "list_of", "Database"}
