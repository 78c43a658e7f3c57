"""scripts/tidy_check: a file is tidied again exactly when something it reads has changed, and its
recorded run holds in another clone on another machine with the same compiler, headers and
clang-tidy release."""

import json
import os
import pathlib
import shutil
import subprocess
import sys

import pytest
import varnoke

ROOT = pathlib.Path(__file__).resolve().parents[2]

# Stands in for clang-tidy: logs each file it is given and finds "BAD" in a file's text. Its version
# text, as Debian's, names the host CPU.
FAKE_TIDY = """#!/usr/bin/env python3
import os, sys
if sys.argv[1:] == ["--version"]:
    print("Debian LLVM version " + os.environ.get("TIDY_RELEASE", "14.0.6"))
    print("  Host CPU: " + os.environ.get("TIDY_CPU", "znver3"))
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
    install_fake_tidy(tmp_path)
    root = tmp_path / "tree"
    make_tree(root)
    return root


def install_fake_tidy(folder):
    bin_dir = folder / "bin"
    bin_dir.mkdir(parents=True)
    (bin_dir / "clang-tidy").write_text(FAKE_TIDY)
    (bin_dir / "clang-tidy").chmod(0o755)


def run(root, *args, **env_vars):
    """(exit code, output, the files tidied in this run)."""
    log = root.parent / "tidied.log"
    log.write_text("")
    env = dict(os.environ, PATH=f"{root.parent / 'bin'}:{os.environ['PATH']}", TIDY_LOG=str(log), **env_vars)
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
    # --update then records the build's clean run without tidying the file again.
    assert run(tree, "--update")[::2] == (0, [])
    assert (tree / ".tidy" / "clean.json").read_text() != committed
    (tree / "build" / "tidy_clean.json").unlink()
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
    assert run(clone, "--stale")[:2] == (0, "")
    # The release decides, not the CPU its version text names.
    assert run(clone, "--stale", TIDY_CPU="skylake-avx512")[:2] == (0, "")
    assert run(clone, "--stale", TIDY_RELEASE="15.0.7")[:2] == (0, "src/a.cpp\nsrc/b.cpp\n")


def test_stale_lists_what_would_be_tidied_and_tidies_nothing(tree):
    assert run(tree, "--stale") == (0, "src/a.cpp\nsrc/b.cpp\n", [])
    assert run(tree, "--stale", "src/b.cpp") == (0, "src/b.cpp\n", [])
    assert not (tree / ".tidy").exists() and not (tree / "build" / "tidy_clean.json").exists()
    assert run(tree, "src/b.cpp")[::2] == (0, ["b.cpp"])
    assert run(tree, "--stale") == (0, "src/a.cpp\n", [])
    code, output, _ = run(tree, "--stale", "src/nope.cpp")
    assert code == 1 and "not a unit of the tree: src/nope.cpp" in output


# Units of the real tree: one of the engine, one of the module (which reads Python's headers).
REAL_UNITS = ("src/common/hash.cpp", "python/convert.cpp")


def copy_of_the_tree(build, place, moved_headers=None):
    """The tree's units and headers at `place`/tree, as a clone there would hold them, with the build's
    compile commands written for that path; `moved_headers` (old dir -> new dir) moves include
    directories outside the tree, as another machine may place them."""
    root = place / "tree"
    listed = subprocess.run(["git", "ls-files", "src", "python", ".clang-tidy", "scripts/tidy_check"], cwd=ROOT,
                            capture_output=True, text=True, check=True).stdout.split()
    for name in listed:
        (root / name).parent.mkdir(parents=True, exist_ok=True)
        shutil.copy2(ROOT / name, root / name)
    subprocess.run(["git", "init", "-q"], cwd=root, check=True)
    subprocess.run(["git", "add", "."], cwd=root, check=True)
    text = (build / "compile_commands.json").read_text().replace(str(ROOT), str(root))
    for old, new in (moved_headers or {}).items():
        shutil.copytree(old, new)
        text = text.replace(old, str(new))
    (root / "build").mkdir()
    (root / "build" / "compile_commands.json").write_text(text)
    install_fake_tidy(place)
    return root


def outside_include_dirs(build):
    entries = json.loads((build / "compile_commands.json").read_text())
    command = next(e["command"] for e in entries if e["file"].endswith(REAL_UNITS[1]))
    words = command.split()
    dirs = {words[i + 1] for i, w in enumerate(words[:-1]) if w == "-isystem"}
    dirs |= {w[2:] for w in words if w.startswith("-I")}
    return sorted(d for d in dirs if not d.startswith(str(ROOT)))


def test_the_record_of_real_units_holds_on_another_machine(tmp_path):
    """Another path for the tree, for the headers outside it and another CPU in clang-tidy's version
    text: the keys are the same. A header's contents change: the units that read it are stale."""
    build = pathlib.Path(varnoke.__file__).resolve().parents[1]
    if not (build / "compile_commands.json").is_file() or shutil.which("c++") is None:
        pytest.skip("no compile_commands.json beside the module, or no C++ compiler")
    first = copy_of_the_tree(build, tmp_path / "first")
    moved = {d: tmp_path / "elsewhere" / f"include{i}" for i, d in enumerate(outside_include_dirs(build))}
    second = copy_of_the_tree(build, tmp_path / "second" / "deeper", moved)

    assert run(first, "--update", *REAL_UNITS)[::2] == (0, sorted(u.split("/")[-1] for u in REAL_UNITS))
    (second / ".tidy").mkdir()
    shutil.copy(first / ".tidy" / "clean.json", second / ".tidy" / "clean.json")
    assert run(second, "--stale", *REAL_UNITS, TIDY_CPU="skylake-avx512")[:2] == (0, "")

    with open(second / "src" / "common" / "hash.h", "a") as header:
        header.write("// changed\n")
    assert run(second, "--stale", *REAL_UNITS)[:2] == (0, "src/common/hash.cpp\n")
    python_h = next(d / "Python.h" for d in moved.values() if (d / "Python.h").is_file())
    with open(python_h, "a") as header:
        header.write("/* changed */\n")
    assert run(second, "--stale", *REAL_UNITS)[:2] == (0, "src/common/hash.cpp\npython/convert.cpp\n")
