"""What the random-history differential tests share: a directory database (the subject) reopened
in every mode beside an in-memory twin fed the same writes, the mismatches found on the way, and
the knobs that size a batch of histories (VARNOKE_HISTORIES, VARNOKE_HISTORY_LENGTH,
VARNOKE_FIRST_SEED; `make histories HISTORIES=n` runs a long batch)."""

import os
import random
from dataclasses import dataclass, field

from varnoke import DB

OPENERS = {"path": DB, "read-only": DB.open_read_only, "paged": DB.open_paged}


def history_seeds(default_count):
    """The seeds of this run's histories and their length."""
    count = int(os.environ.get("VARNOKE_HISTORIES", str(default_count)))
    length = int(os.environ.get("VARNOKE_HISTORY_LENGTH", "40"))
    first = int(os.environ.get("VARNOKE_FIRST_SEED", "0"))
    return range(first, first + count), length


@dataclass
class Mismatch:
    area: str
    step: int
    mode: str
    sql: str
    expected: object
    got: object

    def describe(self):
        return (f"area {self.area}, step {self.step}, mode {self.mode}\n  {self.sql}\n"
                f"  expected {self.expected!r}\n  got      {self.got!r}")


@dataclass
class TwinRunner:
    path: str
    seed: int
    subject: object = None
    mode: str = "path"
    twin: object = None
    mismatches: list = field(default_factory=list)
    step: int = 0
    rng: random.Random = None
    # Each kind of history draws its checks' randomness from its own stream.
    RNG_SALT = 0

    def __post_init__(self):
        self.subject = DB(self.path)
        self.twin = DB()
        self.rng = random.Random(self.seed * 7919 + self.RNG_SALT)

    def close(self):
        for db in (self.subject, self.twin):
            if db is not None:
                db.close()

    # Writes go to both; a read-only subject is reopened writable first.
    def writable(self):
        if self.mode == "read-only":
            self.reopen("path")
        return self.subject

    def reopen(self, mode):
        self.subject.close()
        self.subject = OPENERS[mode](self.path)
        self.mode = mode

    def op_compact(self):
        self.writable().compact()

    def op_reopen(self, mode):
        self.reopen(mode)

    def mismatch(self, area, sql, expected, got):
        self.mismatches.append(Mismatch(area, self.step, self.mode, sql, expected, got))
