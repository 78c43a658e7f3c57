"""Crash safety of the statements that change many nodes at once (multi-row INSERT, UPDATE in both
log modes, ALTER TABLE, DROP TABLE, edge lists, MATCH ... INSERT): a child runs them and acknowledges
each; the parent kills it with SIGKILL at a random moment and reopens the directory. The reopened
state must be the state after exactly the acknowledged statements, or after one more (the one in
flight): a statement half applied matches neither."""

import json
import random

from test_crash import run_and_kill
from varnoke import DB

RUNS = 12
OPS_PER_RUN = 14
KEYS = [f"k{i}" for i in range(60)]
# Rows large enough that one statement's entries outgrow the log writer's in-memory hold and reach
# the file in several writes, so that a kill can land between them.
PAD = "p" * 30000
SYSTEM_FIELDS = {"_updated_unix", "_created_unix", "_id", "_key"}


def random_statement(rng, step):
    kind = rng.choice(["insert", "insert", "update", "update", "alter", "drop", "edges", "match", "mode"])
    if kind == "insert":
        keys = rng.sample(KEYS, 40)
        rows = ", ".join(f"('{k}', {rng.randrange(10)}, {step}, '{PAD}')" for k in keys)
        return f"INSERT INTO {rng.choice(['t', 'u'])} (_key, g, step, pad) VALUES {rows}"
    if kind == "update":
        return f"UPDATE t SET v = {step}, g = {rng.randrange(10)} WHERE g < {rng.randrange(1, 10)}"
    if kind == "alter":
        return rng.choice([
            "ALTER TABLE t ADD COLUMN v INTEGER",
            "ALTER TABLE t RENAME COLUMN v TO w",
            "ALTER TABLE t RENAME COLUMN w TO v",
            "ALTER TABLE t DROP COLUMN IF EXISTS step",
            "CREATE TABLE t (_key TEXT PRIMARY KEY, g INTEGER)",
        ])
    if kind == "drop":
        return f"DROP TABLE IF EXISTS {rng.choice(['t', 'u'])}"
    if kind == "edges":
        a, b = rng.sample(KEYS, 2)
        return ", ".join([f"INSERT ('t/{a}')-[:e {{s: {step}}}]->('u/{b}')"] +
                         [f"('t/{k}')-[:e]->('u/{a}')" for k in rng.sample(KEYS, 10)])
    if kind == "match":
        return (f"MATCH (s:t) WHERE s.g < {rng.randrange(1, 10)} "
                f"INSERT (s)-[:m {{s: {step}}}]->('u/{rng.choice(KEYS)}')")
    return f"SET WAL_MODE = {rng.choice(['physical', 'logical'])}"


def state(db):
    nodes = {}
    for table in ("t", "u"):
        for hit in db.query(f"SELECT * FROM {table}"):
            nodes[hit.slug] = {k: v for k, v in json.loads(hit.payload).items() if k not in SYSTEM_FIELDS}
    edges = sorted(repr((f"t/{k}", e.to_slug, e.meta_json)) for k in KEYS for e in db.edges_from(f"t/{k}"))
    tables = [json.loads(h.payload)["name"] for h in db.show("SHOW TABLES")]
    return nodes, edges, tables


def expected_after(statements):
    """The state an in-memory database reaches by running `statements` (refusals included)."""
    db = DB()
    for sql in statements:
        try:
            db.execute(sql)
        except OSError:
            pass
    return state(db)


def test_acknowledged_statements_survive_a_kill_and_none_is_half_applied(tmp_path):
    path = str(tmp_path / "db")
    rng = random.Random(20261214)
    done = []  # statements that took effect, in order
    step = 0
    for run in range(RUNS):
        ops = [random_statement(rng, step + i) for i in range(OPS_PER_RUN)]
        step += OPS_PER_RUN
        answers = run_and_kill(path, [["execute", [sql]] for sql in ops],
                               kill_after=rng.randrange(OPS_PER_RUN), delay=rng.random() * 0.02)
        answered = len(answers)
        with DB(path) as db:
            found = state(db)
        before = done + ops[:answered]
        candidates = [before] if answered == len(ops) else [before, before + [ops[answered]]]
        matches = [c for c in candidates if expected_after(c) == found]
        assert matches, f"run {run}: {answered} answered; the reopened state matches neither candidate"
        done = matches[-1]
    assert len(done) > RUNS
