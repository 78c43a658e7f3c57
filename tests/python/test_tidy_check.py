"""scripts/tidy_check: a file is tidied again exactly when something it reads has changed."""

import json
import os
import pathlib
import shutil
import subprocess
import sys

import pytest

ROOT = pathlib.Path(__file__).resolve().parents[2]

# Stands in for clang-tidy: logs each file it is given and finds "BAD" in a file's text.
FAKE_TIDY = """#!/usr/bin/env python3
import os, sys
if sys.argv[1:] == ["--version"]:
    print("fake tidy 1")
    sys.exit(0)
path = sys.argv[-1]
with open(os.environ["TIDY_LOG"], "a") as log:
    log.write(os.path.basename(path) + "\\n")
if "BAD" in open(path).read():
    print(path + ":1:1: warning: bad [fake-check]")
    sys.exit(1)
"""


def make_tree(root):
    (root / "scripts").mkdir(parents=True)
    shutil.copy(ROOT / "scripts" / "tidy_check", root / "scripts" / "tidy_check")
    (root / ".clang-tidy").write_text("Checks: '-*'\n")
    src = root / "src"
    src.mkdir()
    (src / "a.h").write_text("#pragma once\ninline int a() { return 1; }\n")
    (src / "a.cpp").write_text('#include "a.h"\nint use_a() { return a(); }\n')
    (src / "b.cpp").write_text("int b() { return 2; }\n")
    subprocess.run(["git", "init", "-q"], cwd=root, check=True)
    subprocess.run(["git", "add", "."], cwd=root, check=True)
    write_compile_commands(root)


def write_compile_commands(root):
    build = root / "build"
    build.mkdir(exist_ok=True)
    entries = [{
        "directory": str(build),
        "command": f"/usr/bin/c++ -I{root}/src -std=c++20 -o {name}.o -c {root}/src/{name}.cpp",
        "file": f"{root}/src/{name}.cpp",
        "output": f"{build}/{name}.o",
    } for name in ("a", "b")]
    (build / "compile_commands.json").write_text(json.dumps(entries))


@pytest.fixture
def tree(tmp_path):
    if shutil.which("c++") is None:
        pytest.skip("no C++ compiler")
    bin_dir = tmp_path / "bin"
    bin_dir.mkdir()
    (bin_dir / "clang-tidy").write_text(FAKE_TIDY)
    (bin_dir / "clang-tidy").chmod(0o755)
    root = tmp_path / "tree"
    make_tree(root)
    return root


def run(root, *args):
    """(exit code, output, the files tidied in this run)."""
    log = root.parent / "tidied.log"
    log.write_text("")
    env = dict(os.environ, PATH=f"{root.parent / 'bin'}:{os.environ['PATH']}", TIDY_LOG=str(log))
    result = subprocess.run([sys.executable, str(root / "scripts" / "tidy_check"), "--jobs", "2", *args],
                            cwd=root, env=env, capture_output=True, text=True)
    return result.returncode, result.stdout + result.stderr, sorted(log.read_text().split())


def recorded(root):
    return sorted(json.loads((root / ".tidy" / "clean.json").read_text())["files"])


def test_recorded_files_are_skipped_until_something_they_read_changes(tree):
    assert run(tree, "--update")[::2] == (0, ["a.cpp", "b.cpp"])
    assert recorded(tree) == ["src/a.cpp", "src/b.cpp"]
    assert run(tree)[::2] == (0, [])
    committed = (tree / ".tidy" / "clean.json").read_text()

    # A header changes: only the file that includes it is tidied again. The check without --update
    # records it in the build's own record, not in the committed one.
    (tree / "src" / "a.h").write_text("#pragma once\ninline int a() { return 3; }\n")
    assert run(tree)[::2] == (0, ["a.cpp"])
    assert (tree / ".tidy" / "clean.json").read_text() == committed
    assert run(tree)[::2] == (0, [])

    # So do the tidy configuration and the compile arguments, for every file.
    (tree / ".clang-tidy").write_text("Checks: '-*,bugprone-*'\n")
    assert run(tree, "--update")[::2] == (0, ["a.cpp", "b.cpp"])
    assert run(tree)[::2] == (0, [])


def test_a_finding_fails_the_run_and_is_not_recorded(tree):
    assert run(tree, "--update")[0] == 0
    (tree / "src" / "b.cpp").write_text("int b() { return 2; }  // BAD\n")
    code, output, tidied = run(tree, "--update")
    assert (code, tidied) == (1, ["b.cpp"])
    assert "b.cpp:1:1: warning: bad [fake-check]" in output
    assert "tidy: findings in src/b.cpp" in output
    assert recorded(tree) == ["src/a.cpp"]
    assert run(tree)[::2] == (1, ["b.cpp"])


def test_the_record_holds_in_a_clone_at_another_path(tree):
    assert run(tree, "--update")[0] == 0
    clone = tree.parent / "clone"
    shutil.copytree(tree, clone, ignore=shutil.ignore_patterns("build"))
    write_compile_commands(clone)
    assert run(clone)[::2] == (0, [])
