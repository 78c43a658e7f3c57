"""scripts/check_layers: the engine's folders include only the layers below them."""

import pathlib
import shutil
import subprocess
import sys

import pytest

ROOT = pathlib.Path(__file__).resolve().parents[2]
SCRIPT = ROOT / "scripts" / "check_layers"


def check(root):
    return subprocess.run([sys.executable, str(SCRIPT), str(root)], capture_output=True, text=True)


def test_the_tree_keeps_its_layers():
    result = check(ROOT)
    assert result.stdout == ""
    assert result.returncode == 0


def copy_tree(tmp_path):
    shutil.copytree(ROOT / "src", tmp_path / "src")
    shutil.copytree(ROOT / "python", tmp_path / "python")


def add_source(root, relative, *headers):
    path = root / relative
    path.parent.mkdir(exist_ok=True)
    text = path.read_text() if path.exists() else "#pragma once\n"
    path.write_text(text + "".join(f'#include "{header}"\n' for header in headers))
    return len(path.read_text().splitlines())


def test_an_upward_include_and_an_unknown_folder_are_reported(tmp_path):
    copy_tree(tmp_path)
    lines = add_source(tmp_path, "src/storage/wal.h", "core/database.h")
    (tmp_path / "src" / "search").mkdir()
    result = check(tmp_path)
    assert result.returncode == 1
    assert result.stdout.splitlines() == [
        "src/search: no rule says what this folder may include",
        f"src/storage/wal.h:{lines}: storage may not include core/database.h",
    ]


def test_the_graph_and_remote_folders_have_their_places(tmp_path):
    copy_tree(tmp_path)
    add_source(tmp_path, "src/graph/match.h", "core/database.h", "exec/pipeline.h", "sql/statement.h")
    add_source(tmp_path, "src/remote/block_cache.h", "common/file.h", "storage/wal.h")
    add_source(tmp_path, "src/stmt/graph_use.h", "graph/match.h")
    add_source(tmp_path, "src/persist/remote_use.h", "graph/match.h", "remote/block_cache.h")
    add_source(tmp_path, "python/remote_use.h", "graph/match.h", "remote/block_cache.h")
    assert check(tmp_path).stdout == ""
    graph_up = add_source(tmp_path, "src/graph/up.h", "persist/open.h")
    remote_up = add_source(tmp_path, "src/remote/up.h", "core/database.h")
    exec_up = add_source(tmp_path, "src/exec/up.h", "graph/match.h")
    core_up = add_source(tmp_path, "src/core/up.h", "remote/block_cache.h")
    result = check(tmp_path)
    assert result.returncode == 1
    assert result.stdout.splitlines() == [
        f"src/core/up.h:{core_up}: core may not include remote/block_cache.h",
        f"src/exec/up.h:{exec_up}: exec may not include graph/match.h",
        f"src/graph/up.h:{graph_up}: graph may not include persist/open.h",
        f"src/remote/up.h:{remote_up}: remote may not include core/database.h",
    ]


def test_a_cycle_in_the_rules_is_reported(tmp_path):
    # A small tree whose own copy of the script lets persist use stmt again while stmt uses persist.
    for folder in ("stmt", "persist"):
        (tmp_path / "src" / folder).mkdir(parents=True)
    (tmp_path / "python").mkdir()
    (tmp_path / "scripts").mkdir()
    add_source(tmp_path, "src/stmt/dispatch.cpp", "persist/compaction.h")
    add_source(tmp_path, "src/persist/replay.cpp", "stmt/update.h")
    script = SCRIPT.read_text()
    rule = '"persist": LOWER | {'
    assert script.count(rule) == 1
    (tmp_path / "scripts" / "check_layers").write_text(script.replace(rule, rule + '"stmt", '))
    result = subprocess.run([sys.executable, str(tmp_path / "scripts" / "check_layers"), str(tmp_path)],
                            capture_output=True, text=True)
    assert result.returncode == 1
    assert result.stdout.splitlines() == ["the rules form a cycle: persist -> stmt -> persist"]


def test_the_log_replay_stays_below_the_statements(tmp_path):
    copy_tree(tmp_path)
    add_source(tmp_path, "src/stmt/apply_use.h", "apply/wal_apply.h", "persist/compaction.h")
    add_source(tmp_path, "src/persist/apply_use.h", "apply/wal_apply.h")
    assert check(tmp_path).stdout == ""
    persist_up = add_source(tmp_path, "src/persist/up.h", "stmt/update.h")
    apply_up = add_source(tmp_path, "src/apply/up.h", "persist/open.h", "stmt/update.h", "graph/match.h")
    result = check(tmp_path)
    assert result.returncode == 1
    assert result.stdout.splitlines() == [
        f"src/apply/up.h:{apply_up - 2}: apply may not include persist/open.h",
        f"src/apply/up.h:{apply_up - 1}: apply may not include stmt/update.h",
        f"src/apply/up.h:{apply_up}: apply may not include graph/match.h",
        f"src/persist/up.h:{persist_up}: persist may not include stmt/update.h",
    ]


def test_the_writable_parts_of_the_database_stay_in_core(tmp_path):
    copy_tree(tmp_path)
    add_source(tmp_path, "src/core/parts_use.h", "core/database_parts.h")
    assert check(tmp_path).stdout == ""
    uses = {folder: add_source(tmp_path, f"src/{folder}/parts_use.h", "core/database_parts.h", "core/database.h")
            for folder in ("exec", "persist")}
    python_use = add_source(tmp_path, "python/parts_use.h", "core/database_parts.h")
    result = check(tmp_path)
    assert result.returncode == 1
    assert result.stdout.splitlines() == [
        f"src/exec/parts_use.h:{uses['exec'] - 1}: only core may include core/database_parts.h",
        f"src/persist/parts_use.h:{uses['persist'] - 1}: only core may include core/database_parts.h",
        f"python/parts_use.h:{python_use}: only core may include core/database_parts.h",
    ]


def test_the_loads_that_bypass_the_log_stay_with_the_open_and_the_take_back(tmp_path):
    copy_tree(tmp_path)
    for folder in ("core", "persist", "apply"):
        add_source(tmp_path, f"src/{folder}/loader_use.h", "core/database_loader.h")
    assert check(tmp_path).stdout == ""
    uses = {folder: add_source(tmp_path, f"src/{folder}/loader_use.h", "core/database.h", "core/database_loader.h")
            for folder in ("exec", "graph", "stmt")}
    python_use = add_source(tmp_path, "python/loader_use.h", "core/database_loader.h")
    result = check(tmp_path)
    assert result.returncode == 1
    refusal = "only apply, core and persist may include core/database_loader.h"
    assert result.stdout.splitlines() == [
        f"src/exec/loader_use.h:{uses['exec']}: {refusal}",
        f"src/graph/loader_use.h:{uses['graph']}: {refusal}",
        f"python/loader_use.h:{python_use}: {refusal}",
        f"src/stmt/loader_use.h:{uses['stmt']}: {refusal}",
    ]


def small_tree(root, files):
    """A tree of the given files (path: lines) and nothing else."""
    (root / "python").mkdir(parents=True, exist_ok=True)
    for relative, lines in files.items():
        path = root / relative
        path.parent.mkdir(parents=True, exist_ok=True)
        path.write_text("#pragma once\n" + "".join(line + "\n" for line in lines))


@pytest.mark.parametrize("include, through", [
    ("#include <core/database_loader.h>", ""),
    ('#include "../core/database_loader.h"', ""),
    ('#include "persist/loader_hand.h"', " (through persist/loader_hand.h)"),
    ('#include "persist/loader_deeper.h"', " (through persist/loader_deeper.h)"),
])
def test_a_restricted_header_is_found_however_it_is_reached(tmp_path, include, through):
    small_tree(tmp_path, {
        "src/core/database_loader.h": [],
        "src/persist/loader_hand.h": ['#include "core/database_loader.h"'],
        "src/persist/loader_deeper.h": ['#include "loader_hand.h"'],
        "src/persist/open.cpp": ["#include <core/database_loader.h>", '#include "loader_deeper.h"'],
        "src/stmt/use.cpp": ['#include "persist/open_done.h"', include],
        "src/persist/open_done.h": [],
    })
    result = check(tmp_path)
    assert result.stdout.splitlines() == [
        f"src/stmt/use.cpp:3: only apply, core and persist may include core/database_loader.h{through}"]
    assert result.returncode == 1


@pytest.mark.parametrize("include", ["#include <core/database.h>", '#include "../core/database.h"'])
def test_an_upward_include_is_found_however_it_is_written(tmp_path, include):
    small_tree(tmp_path, {"src/core/database.h": [], "src/storage/wal.h": [include],
                          "src/storage/wal.cpp": ['#include "wal.h"']})
    result = check(tmp_path)
    assert result.stdout.splitlines() == ["src/storage/wal.h:2: storage may not include core/database.h"]
    assert result.returncode == 1
