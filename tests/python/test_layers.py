"""scripts/check_layers: the engine's folders include only the layers below them."""

import pathlib
import shutil
import subprocess
import sys

ROOT = pathlib.Path(__file__).resolve().parents[2]
SCRIPT = ROOT / "scripts" / "check_layers"


def check(root):
    return subprocess.run([sys.executable, str(SCRIPT), str(root)], capture_output=True, text=True)


def test_the_tree_keeps_its_layers():
    result = check(ROOT)
    assert result.stdout == ""
    assert result.returncode == 0


def test_an_upward_include_a_stale_exception_and_an_unknown_folder_are_reported(tmp_path):
    shutil.copytree(ROOT / "src", tmp_path / "src")
    shutil.copytree(ROOT / "python", tmp_path / "python")
    storage = tmp_path / "src" / "storage" / "wal.h"
    storage.write_text(storage.read_text() + '#include "core/database.h"\n')
    lines = len(storage.read_text().splitlines())
    (tmp_path / "src" / "schema" / "column.h").write_text("#pragma once\n")
    (tmp_path / "src" / "search").mkdir()
    result = check(tmp_path)
    assert result.returncode == 1
    assert result.stdout.splitlines() == [
        "src/search: no rule says what this folder may include",
        f"src/storage/wal.h:{lines}: storage may not include core/database.h",
        "src/schema/column.h: the listed exception for plan/box.h no longer occurs",
    ]
