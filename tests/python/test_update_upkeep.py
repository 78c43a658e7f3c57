"""UPDATE over enough rows for the scans to keep number columns, with and without an ordered index
on another member: rows and their order match a model in which every written row moves to the end
of its table and of its index key's list, in every open mode and after a reopen."""

import pytest

from open_modes import open_copy
from varnoke import DB

N = 5000  # above the size from which numeric scans keep a column
ROWS = {f"people/p{i}": {"age": i % 5, "rank": i % 200, "city": f"c{i % 3}"} for i in range(N)}

# (statement, matches, its WHERE reads the index on rank, assigned members)
UPDATES = [
    ("UPDATE people SET age = 9 WHERE city = 'c1'", lambda r: r["city"] == "c1", False, {"age": 9}),
    ("UPDATE people SET rank = 7 WHERE age = 2", lambda r: r["age"] == 2, False, {"rank": 7}),
    ("UPDATE people SET city = 'c9', age = 3 WHERE rank = 7", lambda r: r["rank"] == 7, True, {"city": "c9", "age": 3}),
]
# (query, matches, it reads the index on rank)
QUERIES = [
    ("SELECT * FROM people WHERE rank = 7", lambda r: r["rank"] == 7, True),
    ("SELECT * FROM people WHERE rank < 10", lambda r: r["rank"] < 10, True),
    ("SELECT * FROM people WHERE age = 9", lambda r: r["age"] == 9, False),
    ("SELECT * FROM people WHERE age < 3", lambda r: r["age"] < 3, False),
    ("SELECT * FROM people WHERE city = 'c9'", lambda r: r["city"] == "c9", False),
]


def load(db, indexed):
    db.execute("CREATE TABLE people (age INTEGER, rank INTEGER, city TEXT)")
    if indexed:
        db.execute("CREATE INDEX ON people USING btree (rank)")
    values = ", ".join(f"('{s[7:]}', {r['age']}, {r['rank']}, '{r['city']}')" for s, r in ROWS.items())
    db.execute(f"INSERT INTO people (_key, age, rank, city) VALUES {values}")


class Model:
    """The rows in table order and in index order (keys ascending, each key's list in order); a
    written row goes to the end of both. The start orders are read from the handle, since a
    compaction may list a table anew."""

    def __init__(self, db, indexed):
        self.indexed = indexed
        self.rows = {s: dict(r) for s, r in ROWS.items()}
        self.table = [h.slug for h in db.query("SELECT * FROM people")]
        self.index = [h.slug for h in db.query("SELECT * FROM people WHERE rank >= 0")] if indexed else None

    def matched(self, matches, by_index):
        order = self.index if self.indexed and by_index else self.table
        return [s for s in order if matches(self.rows[s])]

    def answer(self, matches, by_index):
        hits = self.matched(matches, by_index)
        if self.indexed and by_index:
            hits.sort(key=lambda s: self.rows[s]["rank"])
        return hits

    def update(self, matches, by_index, assigned):
        hits = self.matched(matches, by_index)
        for s in hits:
            self.rows[s].update(assigned)
        moved = set(hits)
        self.table = [s for s in self.table if s not in moved] + hits
        if self.indexed:
            self.index = [s for s in self.index if s not in moved] + hits
        return len(hits)


def answers(db):
    return [[h.slug for h in db.query(sql)] for sql, _, _ in QUERIES]


def run_updates(db, indexed):
    """Runs the updates, checking every answer before and after each; the final answers."""
    model = Model(db, indexed)
    # Each scan leaves columns behind; each UPDATE must leave them, and the index, in step.
    for sql, matches, by_index, assigned in UPDATES:
        assert answers(db) == [model.answer(m, i) for _, m, i in QUERIES]
        assert db.execute(sql) == model.update(matches, by_index, assigned)
    final = [model.answer(m, i) for _, m, i in QUERIES]
    assert answers(db) == final
    return final


@pytest.mark.parametrize("indexed", [False, True])
def test_update_keeps_order_columns_and_index_in_memory(indexed):
    db = DB()
    load(db, indexed)
    run_updates(db, indexed)


@pytest.mark.parametrize("indexed", [False, True])
@pytest.mark.parametrize("mode", ["physical", "logical"])
def test_update_reopens_alike_in_every_directory_mode(tmp_path, indexed, mode):
    path = str(tmp_path / "db")
    with DB(path) as db:
        db.execute(f"SET WAL_MODE = {mode}")
        load(db, indexed)
        db.compact()
    # Later writes on top of the compacted files, then the log replayed by every open.
    with DB.open_paged(path) as db:
        final = run_updates(db, indexed)
    for open_mode in ["paged", "writable", "read-only"]:
        with open_copy(path, open_mode, tmp_path, open_mode) as db:
            assert answers(db) == final, open_mode
