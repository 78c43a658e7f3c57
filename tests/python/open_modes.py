"""Opening a directory in each mode the tests compare answers across."""

import os
import shutil

import pytest

from varnoke import DB

DIRECTORY_MODES = ["writable", "read-only", "paged"]
OPENERS = {"writable": DB, "read-only": DB.open_read_only, "paged": DB.open_paged}


def open_mode(path, mode):
    return OPENERS[mode](path)


def open_copy(path, mode, tmp_path, name="db"):
    """A handle on a copy of the directory (an open may rewrite its files)."""
    copy = str(tmp_path / name)
    shutil.copytree(path, copy)
    return open_mode(copy, mode)


# An address-space limit cannot hold a process under AddressSanitizer, which reserves terabytes of
# shadow memory up front (scripts/sanitize preloads its runtime).
needs_address_space_limit = pytest.mark.skipif("libasan" in os.environ.get("LD_PRELOAD", ""),
                                               reason="address-space limits do not apply under AddressSanitizer")


def check_writes_over_files(tmp_path, build, run, answers, unordered):
    """Runs the same writes `run(db)` in memory and over a compacted directory `build(db)` made,
    opened writable (which loads the file edges into memory) and paged (which keeps them in the
    files). The writable answers equal memory's up to order (the files list edges in their own
    order); the paged ones equal the writable's exactly, also when a paged open replays its log; and
    once both copies are compacted, read-only and paged opens of the two agree with each other and
    hold what the writes made."""
    with DB() as db:
        build(db)
        run(db)
        in_memory = answers(db)
    path = str(tmp_path / "db")
    with DB(path) as db:
        build(db)
        db.compact()
    with open_copy(path, "writable", tmp_path, "writable") as db:
        run(db)
        want = answers(db)
        db.compact()
    assert unordered(want) == unordered(in_memory)
    with open_copy(path, "paged", tmp_path, "paged") as db:
        run(db)
        assert answers(db) == want
    with DB.open_paged(str(tmp_path / "paged")) as db:
        assert answers(db) == want
        db.compact()
    for mode in ("read-only", "paged"):
        with open_copy(str(tmp_path / "writable"), "read-only", tmp_path, f"writable-{mode}") as writable, \
                open_copy(str(tmp_path / "paged"), mode, tmp_path, f"paged-{mode}") as paged:
            assert answers(paged) == answers(writable)
            assert unordered(answers(paged)) == unordered(want)
