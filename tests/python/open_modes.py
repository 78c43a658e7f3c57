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


def compacted_directory(tmp_path_factory, load, name="db"):
    """A directory `load(db)` filled and compacted, for a module's tests to open copies of."""
    path = str(tmp_path_factory.mktemp(name) / "db")
    with DB(path) as db:
        load(db)
        db.compact()
    return path


def check_after_writes(db, check, write, rounds):
    """check(db), then `rounds` times write(db, round) and check(db) again."""
    check(db)
    for round_ in range(rounds):
        write(db, round_)
        check(db)


def check_directory_mode(path, mode, tmp_path, check, write, rounds):
    """check_after_writes on a copy of the directory opened in `mode` (no writes when read-only)."""
    with open_copy(path, mode, tmp_path) as db:
        check_after_writes(db, check, write, 0 if mode == "read-only" else rounds)


def open_without_sync(opener, path):
    db = opener(path)
    db.execute("SET WAL_SYNC = os")
    return db


def follow_random_steps(tmp_path, rng, steps, next_step, observe, want, also=()):
    """Plays `steps` random operations `next_step(rng)` (a method name and its arguments) on an
    in-memory database, on `also` and on a writable and a paged open of two copies of one compacted
    directory (a compact on the two directory handles only), reopening both now and then. After
    every step each handle observes `want(memory)`, and now and then read-only opens of both
    directories too."""
    full_path, paged_path = str(tmp_path / "full"), str(tmp_path / "paged")
    with DB(full_path) as db:
        db.compact()
    shutil.copytree(full_path, paged_path)
    memory = DB()
    full, paged = open_without_sync(DB, full_path), open_without_sync(DB.open_paged, paged_path)
    done = []
    try:
        for _ in range(steps):
            kind, args = next_step(rng)
            done.append((kind, *args))
            for db in (full, paged) if kind == "compact" else (*also, memory, full, paged):
                getattr(db, kind)(*args)
            if rng.random() < 0.1:
                full.close()
                paged.close()
                full, paged = open_without_sync(DB, full_path), open_without_sync(DB.open_paged, paged_path)
                done.append(("reopen",))
            expected = want(memory)
            for db in (memory, full, paged):
                assert observe(db) == expected, done
            if rng.random() < 0.1:
                for path in (full_path, paged_path):
                    with DB.open_read_only(path) as db:
                        assert observe(db) == expected, done
    finally:
        full.close()
        paged.close()
        memory.close()


def opened_after_writes(tmp_path, mode, first, later):
    """A handle in `mode` holding `first(db)`'s writes (compacted into the files for a directory)
    and then `later(db)`'s, written through it (for read-only, before the open, into the log)."""
    if mode == "memory":
        db = DB()
        first(db)
        later(db)
        return db
    path = str(tmp_path / "db")
    with DB(path) as db:
        first(db)
        db.compact()
    if mode == "read-only":
        with DB(path) as db:
            later(db)
        return DB.open_read_only(path)
    db = DB.open_paged(path) if mode == "paged" else DB(path)
    later(db)
    return db
