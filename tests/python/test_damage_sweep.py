"""A seeded sweep of damage over every file of a compacted directory (damage_sweep.py): each file cut
short, with a bit flipped or a byte replaced, opened in every mode, then queried (MATCH, COUNT,
ordered and GIN lookups, radius, LIKE, BM25, VECTOR_NEAR, get, edges_from) and, when writable,
written and compacted. Every outcome is a clean OSError at the open or a query, or answers that
hold: the intact ones for files whose damage is checked, and for files with no checksum changed
values at most, never a crash, a hang or another exception.

VARNOKE_DAMAGE_CASES sets the cases per file and mode (3 by default; make test keeps it small). Run as
a script for the figures: per file, the opens tried and how many were refused, answered right or
answered wrong without an error (PYTHONPATH=build python tests/python/test_damage_sweep.py [CASES])."""

import json
import os
import shutil
import subprocess
import sys

import pytest

import damage_sweep
from open_modes import DIRECTORY_MODES, open_mode

BUILD = os.environ.get("PYTHONPATH", "build").split(os.pathsep)[0]
CASES_PER_FILE = int(os.environ.get("VARNOKE_DAMAGE_CASES", "3"))
KINDS = ["cut", "flip", "byte"]

# Files without a checksum whose bytes hold values (ids, offsets that pass the checks, numbers,
# postings, JSON): a damaged one may change what the answers hold. idx.bin and collections.bin are
# checked against nodes.bin, nodes.bin against them and spatial.bin (and its places against
# payloads.bin, whose packed payloads carry their checksums and whose texts have theirs recorded).
UNCHECKED = {"adj_fwd.bin", "adj_rev.bin", "dict.bin", "edgemeta.bin", "endpoints.bin", "slugs.bin", "spatial.bin",
             "search.bin", "bm25.bin", "vecidx.bin"}
# Files whose records are checked against the snapshot but whose values carry no checksum: a cut
# one is refused (as every cut file is), a changed byte may change a value.
UNCHECKED_VALUES = {"vectors_emb.bin", "vectors_plain.bin"}


def make_source(base):
    """The swept directory under `base` and the file of the intact answers in each mode."""
    path = str(base / "db")
    damage_sweep.build(path)
    want = {}
    for mode in DIRECTORY_MODES:
        copy = str(base / f"intact-{mode}")
        shutil.copytree(path, copy)
        with open_mode(copy, mode) as db:
            want[mode] = damage_sweep.answers(db)
    want_path = str(base / "want.json")
    with open(want_path, "w") as f:
        json.dump(want, f)
    return path, want_path


@pytest.fixture(scope="module")
def source(tmp_path_factory):
    return make_source(tmp_path_factory.mktemp("sweep"))


def cases_of(path):
    names = sorted(name for name in os.listdir(path) if name != "db.lock")
    return [[name, KINDS[k % 3], 1000 * k + i, mode]
            for i, name in enumerate(names) for k in range(CASES_PER_FILE) for mode in DIRECTORY_MODES]


def run_cases(path, want_path, work, cases):
    """(case, outcome, detail) of every case; a case that ends its child reports its exit."""
    results = []
    env = dict(os.environ, PYTHONPATH=BUILD)
    while cases:
        batch = cases[:60]
        try:
            done = subprocess.run([sys.executable, damage_sweep.__file__, path, work, want_path, json.dumps(batch)],
                                  capture_output=True, text=True, env=env, timeout=300)
            out, ended = done.stdout, f"exit {done.returncode}: {done.stderr[-800:]}"
        except subprocess.TimeoutExpired as timeout:
            out, ended = (timeout.stdout or b"").decode(), "a hang"
        finished = [json.loads(line[len("result "):]) for line in out.splitlines() if line.startswith("result ")]
        results += finished
        cases = cases[len(finished):]
        if len(finished) < len(batch):
            results.append([cases[0], "ended the child", ended])
            cases = cases[1:]
    return results


def fault(case, outcome, detail):
    name, kind, _, _ = case
    if outcome in ("open-error", "query-error", "same"):
        return False
    if outcome == "differs":
        if kind == "cut":
            return True
        return name not in UNCHECKED and name not in UNCHECKED_VALUES
    return True


def test_damaged_files_give_a_clean_error_or_answers_that_hold(source, tmp_path):
    path, want_path = source
    results = run_cases(path, want_path, str(tmp_path / "work"), cases_of(path))
    faults = [r for r in results if fault(*r)]
    assert not faults, faults[:20]
    assert {outcome for _, outcome, _ in results} >= {"same", "open-error"}


# snapshot.json is checked whole: a digit of its JSON changed (a key, an id, an offset, a count) is
# refused, never answered from.
@pytest.mark.parametrize("mode", DIRECTORY_MODES)
def test_a_snapshot_with_a_digit_changed_is_refused(source, tmp_path, mode):
    path, want_path = source
    cases = [["snapshot.json", "digit", 7000 + k, mode] for k in range(12)]
    results = run_cases(path, want_path, str(tmp_path / "work"), cases)
    assert [r for r in results if r[1] != "open-error"] == []
    assert all("snapshot.json is damaged" in detail for _, _, detail in results)


# A flipped bit in the name of a flag member would leave it at its default, unless the checksum
# finds it. A compacted directory whose snapshot lost "is_disk_backed" once had a writable open write
# payloads.bin anew (every payload gone); one that lost "topology_in_files" opened without nodes in
# memory while a paged open served them.
@pytest.mark.parametrize("member", ["is_disk_backed", "topology_in_files"])
@pytest.mark.parametrize("mode", DIRECTORY_MODES)
def test_a_snapshot_that_lost_a_flag_fails_the_open_and_keeps_the_payloads(source, tmp_path, member, mode):
    path = str(tmp_path / "db")
    shutil.copytree(source[0], path)
    with open(os.path.join(path, "snapshot.json"), "rb") as f:
        text = f.read()
    damaged_name = member[:-1] + chr(ord(member[-1]) ^ 2)
    with open(os.path.join(path, "snapshot.json"), "wb") as f:
        f.write(text.replace(f'"{member}"'.encode(), f'"{damaged_name}"'.encode(), 1))
    before = os.path.getsize(os.path.join(path, "payloads.bin"))
    with pytest.raises(OSError, match="snapshot.json is damaged"):
        open_mode(path, mode)
    assert os.path.getsize(os.path.join(path, "payloads.bin")) == before


def figures(results):
    """Per file: cases tried, refused (an OSError at the open or a query), right, wrong."""
    table = {}
    for (name, _, _, _), outcome, _ in results:
        row = table.setdefault(name, {"tried": 0, "refused": 0, "right": 0, "wrong": 0})
        row["tried"] += 1
        row[{"open-error": "refused", "query-error": "refused", "same": "right"}.get(outcome, "wrong")] += 1
    return table


if __name__ == "__main__":
    import pathlib
    import tempfile

    CASES_PER_FILE = int(sys.argv[1]) if len(sys.argv) > 1 else CASES_PER_FILE
    with tempfile.TemporaryDirectory() as base:
        path, want_path = make_source(pathlib.Path(base))
        results = run_cases(path, want_path, os.path.join(base, "work"), cases_of(path))
    print("| file | tried | refused / right / wrong |")
    print("|---|---|---|")
    for name, row in sorted(figures(results).items()):
        print(f"| {name} | {row['tried']} | {row['refused']} / {row['right']} / {row['wrong']} |")
