"""docs/ARCHITECTURE.md names only files and functions the tree holds: every path and every code name
it writes in backticks is found in the sources, so a rename or a removal cannot leave it behind."""

import pathlib
import re

ROOT = pathlib.Path(__file__).resolve().parents[2]
DOC = ROOT / "docs" / "ARCHITECTURE.md"
SOURCE_DIRS = ["src", "python", "tests", "scripts", "bench", "fuzz", "examples"]
# A path as the document writes one: from the project root, or from src/ (`core/index_probes`);
# build outputs (`build/...`, `varnoke/...`) are not in the tree.
TREE_FOLDERS = {"src", "python", "tests", "scripts", "bench", "fuzz", "examples", "docs"} | {
    p.name for p in (ROOT / "src").iterdir() if p.is_dir()
}
PATH = re.compile(r"^[\w.-]+(/[\w.*<>-]+)+/?$")
# A code name: qualified (`Database::apply_put`, `stmt::Session`), snake_case with an underscore,
# or a call (`nodes()`).
CODE_NAME = re.compile(r"^(\w+::)*\w+(\(\))?$")


def backticked(text):
    return re.findall(r"`([^`\n]+)`", text)


def path_exists(name):
    if any(ch in name for ch in "*<>"):
        return (ROOT / name.split("*")[0].split("<")[0]).exists()
    name = name.rstrip("/")
    for base in (ROOT, ROOT / "src"):
        candidate = base / name
        if candidate.exists() or any(candidate.with_name(candidate.name + ext).exists() for ext in (".cpp", ".h")):
            return True
    return False


def is_code_name(name):
    if not CODE_NAME.match(name) or name.startswith("_"):
        return False
    bare = name.removesuffix("()")
    return "::" in bare or "_" in bare.strip("_") or name.endswith("()")


def source_words():
    words = set()
    for folder in SOURCE_DIRS:
        for path in (ROOT / folder).rglob("*"):
            if path.suffix in {".cpp", ".h", ".py", ".pyi", ""} and path.is_file():
                words.update(re.findall(r"\w+", path.read_text(errors="replace")))
    for name in ("Makefile", "CMakeLists.txt"):
        words.update(re.findall(r"\w+", (ROOT / name).read_text()))
    return words


def test_every_path_the_document_names_exists():
    names = [name for name in backticked(DOC.read_text()) if PATH.match(name) and name.split("/")[0] in TREE_FOLDERS]
    missing = sorted({name for name in names if not path_exists(name)})
    assert missing == []


def test_every_code_name_the_document_writes_is_in_the_sources():
    words = source_words()
    missing = set()
    for name in backticked(DOC.read_text()):
        if not is_code_name(name):
            continue
        parts = name.removesuffix("()").split("::")
        if not all(part in words for part in parts):
            missing.add(name)
    assert sorted(missing) == []
