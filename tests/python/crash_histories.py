"""Random crash and disk-failure histories for the data-safety test.

A history is a list of steps, each one or more calls on a directory database: puts, batches,
removals, links of every kind, edge updates, vectors, SQL writes (statements refused part way through
and UPDATEs of JSON texts among them), BEGIN ... COMMIT / ROLLBACK units,
CREATE / DROP INDEX of each kind, compactions and switches of the log mode. A child process plays a
run of steps and reports each one before it starts and once it returned; the parent either kills it
at a random moment (a kill history) or lets it write under a file-size limit at which the disk
refuses to grow a file (a disk-failure history). The parent then opens the directory in every mode
and checks that it holds the state an in-memory database reaches by playing the steps that took
effect (every acknowledged one, and at most the one in flight or a failed one beyond them), that the
index-served answers equal the unindexed ones, and that a writable open takes later writes.

`put_many` and `link_many` log their items as they go and sync once at their end, so a kill inside one
may leave any first part of its items (as a bulk scope does); a BEGIN ... COMMIT unit or one SQL
statement is all or nothing.
"""

import hashlib
import json
import math
import os
import random
import signal
import subprocess
import sys
import time
from dataclasses import dataclass, field
from itertools import combinations, product

from varnoke import DB

COLLECTION = "h"
KEYS = [f"{COLLECTION}/{i}" for i in range(10)]
WORDS = ["apple", "pear", "plum", "graph", "lemon", "kiwi"]
STRINGS = ["a", "b", "c", "ab"]
EDGE_TYPES = ["x", "y", "m"]
VECTOR_DIM = 3
# (kind, field) of every index a history may create or drop.
INDEXES = [("btree", "n"), ("hash", "s"), ("gin", "t"), ("bm25", "t"), ("search", "t"), ("spatial", "geometry"),
           ("hnsw", "emb")]
SYSTEM_FIELDS = {"_updated_unix", "_created_unix", "_id", "_key"}
OPENERS = {"read-only": DB.open_read_only, "writable": DB, "paged": DB.open_paged}
# A read-only open may not finish the publication of a compaction a kill cut short; it says so.
UNFINISHED_COMPACTION = "try again (a writable open completes a compaction that was interrupted)"
# Padding that makes one statement's log entries outgrow the writer's in-memory hold, so that a kill or
# a full disk can land between its writes.
BIG_PAD = 300000

# ---- Generating a history ----------------------------------------------------------------------


def random_document(rng, step):
    doc = {"_collection": COLLECTION, "step": step}
    if rng.random() < 0.85:
        doc["n"] = rng.randrange(7)
    if rng.random() < 0.85:
        doc["s"] = rng.choice(STRINGS)
    if rng.random() < 0.85:
        doc["t"] = " ".join(rng.choice(WORDS) for _ in range(rng.randint(1, 3)))
    if rng.random() < 0.7:
        doc["geometry"] = {"type": "Point", "coordinates": [round(rng.uniform(-10, 10), 3),
                                                            round(rng.uniform(-10, 10), 3)]}
    if rng.random() < 0.15:
        doc["pad"] = "p" * rng.choice([2000, BIG_PAD])
    return doc


def sql_text(value):
    return "'" + value.replace("'", "''") + "'"


# Statements refused part way through (a row or a matched node whose vector differs in length
# from one before it), which change nothing, alone or inside a unit; and UPDATEs that give values as
# JSON texts, stored as the object they hold (a geometry the spatial filters find, a member `s->>`
# reads).
REFUSED_STATEMENTS = [
    "INSERT INTO {c} (_key, n, emb) VALUES ({a}, 1, [0.1, 0.2, 0.3]), ({b}, 2, [0.1, 0.2])",
    "UPDATE {c} SET n = {k}, emb = [0.5, 0.5], emb = [0.5, 0.5, 0.5] WHERE n >= {k}",
]
JSON_TEXT_UPDATES = [
    """UPDATE {c} SET geometry = '{{"type": "Point", "coordinates": [{k}, {j}]}}' WHERE n = {k}""",
    """UPDATE {c} SET s = '{{"x": "a{k}"}}', step = {step} WHERE n < {k}""",
]


def random_statement(rng, step):
    """One SQL write over the collection."""
    roll = rng.random()
    c = COLLECTION
    if roll < 0.06:
        a, b = (sql_text(key.split("/")[1]) for key in rng.sample(KEYS, 2))
        return rng.choice(REFUSED_STATEMENTS).format(c=c, a=a, b=b, k=rng.randrange(7))
    if roll < 0.12:
        return rng.choice(JSON_TEXT_UPDATES).format(c=c, k=rng.randrange(7), j=rng.randrange(-5, 5), step=step)
    if roll < 0.3:
        rows = []
        for key in rng.sample(KEYS, rng.randint(1, 4)):
            doc = random_document(rng, step)
            pad = sql_text(doc.get("pad", ""))
            rows.append(f"({sql_text(key.split('/')[1])}, {doc.get('n', 0)}, {sql_text(doc.get('s', 'a'))}, "
                        f"{sql_text(doc.get('t', 'kiwi'))}, {step}, {pad})")
        return f"INSERT INTO {c} (_key, n, s, t, step, pad) VALUES {', '.join(rows)}"
    if roll < 0.55:
        return f"UPDATE {c} SET n = {rng.randrange(7)}, step = {step} WHERE n < {rng.randrange(1, 7)}"
    if roll < 0.7:
        return f"DELETE FROM {c} WHERE n = {rng.randrange(7)}"
    if roll < 0.85:
        return (f"MATCH (a:{c}) WHERE a.n > {rng.randrange(7)} "
                f"INSERT (a)-[:m {{s: {step}}}]->({sql_text(rng.choice(KEYS))})")
    a, b = rng.sample(KEYS, 2)
    return f"INSERT ({sql_text(a)})-[:y {{s: {step}}}]->({sql_text(b)})"


def random_meta(rng, step):
    return json.dumps({"w": rng.randrange(3), "step": step})


def random_step(rng, step):
    """A list of calls [method, args] that the child runs as one step."""
    roll = rng.random()
    a, b = rng.choice(KEYS), rng.choice(KEYS)
    edge_type = rng.choice(EDGE_TYPES)
    if roll < 0.16:
        return [["put", [a, json.dumps(random_document(rng, step))]]]
    if roll < 0.22:
        pairs = [[key, json.dumps(random_document(rng, step))] for key in rng.sample(KEYS, rng.randint(2, 6))]
        return [["put_many", [pairs]]]
    if roll < 0.27:
        return [["remove", [a]]]
    if roll < 0.32:
        return [["link", [a, b, edge_type]]]
    if roll < 0.37:
        return [["link_meta", [a, b, "m", random_meta(rng, step)]]]
    if roll < 0.41:
        return [["link_many", [[[rng.choice(KEYS), rng.choice(KEYS), rng.choice(EDGE_TYPES)] for _ in range(5)]]]]
    if roll < 0.44:
        return [["unlink", [a, b, edge_type]]]
    if roll < 0.47:
        return [["unlink_where", [a, b, "m", json.dumps({"w": rng.randrange(3)})]]]
    if roll < 0.51:
        return [["update_edge", [a, b, "m", json.dumps({"w": rng.randrange(3)}), json.dumps({"u": step})]]]
    if roll < 0.57:
        return [["put_vector", [a, "emb", [round(rng.uniform(-1, 1), 4) for _ in range(VECTOR_DIM)]]]]
    if roll < 0.7:
        return [["execute", [random_statement(rng, step)]]]
    if roll < 0.78:
        body = [["execute", [random_statement(rng, step)]] for _ in range(rng.randint(1, 4))]
        return [["execute", ["BEGIN"]], *body, ["execute", [rng.choice(["COMMIT", "COMMIT", "ROLLBACK"])]]]
    if roll < 0.87:
        kind, fld = rng.choice(INDEXES)
        return [["execute", [f"CREATE INDEX ON {COLLECTION} USING {kind} ({fld})"]]]
    if roll < 0.9:
        kind, fld = rng.choice(INDEXES)
        return [["execute", [f"DROP INDEX IF EXISTS ON {COLLECTION} USING {kind} ({fld})"]]]
    if roll < 0.96:
        return [["compact", []]]
    return [["execute", [f"SET WAL_MODE = {rng.choice(['physical', 'logical'])}"]]]


def generate_steps(rng, first_step, count):
    return [random_step(rng, first_step + i) for i in range(count)]


# ---- Playing steps ---------------------------------------------------------------------------


def run_step(db, calls):
    """Runs one step's calls; a unit whose statement is refused is rolled back before the refusal
    goes on to the caller."""
    try:
        for method, args in calls:
            if method in ("put_many", "link_many"):
                args = [[tuple(item) for item in args[0]]]
            getattr(db, method)(*args)
    except OSError:
        if calls[0] == ["execute", ["BEGIN"]]:
            try:
                db.execute("ROLLBACK")
            except OSError:
                pass
        raise


def model_after(steps):
    """An in-memory database that played `steps` (refusals included: they change nothing)."""
    db = DB()
    for calls in steps:
        try:
            run_step(db, calls)
        except OSError:
            pass
    return db


CHILD = r"""
import json, os, resource, signal, sys
sys.path[:0] = json.loads(os.environ["CRASH_HISTORY_PATH"])
import varnoke
from crash_histories import observe, run_step, directory_files
request = json.load(sys.stdin)
path = request["path"]
db = varnoke.DB(path)
if request["file_limit"] is not None:
    signal.signal(signal.SIGXFSZ, signal.SIG_IGN)
    resource.setrlimit(resource.RLIMIT_FSIZE, (request["file_limit"], resource.getrlimit(resource.RLIMIT_FSIZE)[1]))

def report(*words):
    print(*words, flush=True)

report("ready")
for i, calls in enumerate(request["steps"]):
    before = directory_files(path) if calls[0][0] == "compact" else None
    report("start", i)
    try:
        run_step(db, calls)
    except OSError as e:
        report("refused", i, json.dumps(str(e)))
    except MemoryError:
        report("memory", i)
    except BaseException as e:
        if type(e).__name__ != "PanicException":
            raise
        report("panic", i, json.dumps(str(e)))
    else:
        report("ack", i)
        continue
    if before is not None:
        after = directory_files(path)
        changed = sorted(name for name, digest in before.items() if after.get(name) != digest)
        report("old-files", json.dumps(changed))
try:
    report("view", json.dumps(observe(db)))
except BaseException as e:
    report("view-refused", type(e).__name__, json.dumps(str(e)))
try:
    db.put("probe/1", "{}")
    db.remove("probe/1")
    report("writes-taken")
except BaseException as e:
    report("writes-refused", json.dumps(str(e)))
try:
    db.close()
except BaseException as e:
    report("close-refused", type(e).__name__, json.dumps(str(e)))
report("done")
"""


def directory_files(path):
    return {name: hashlib.sha256(open(os.path.join(path, name), "rb").read()).hexdigest()
            for name in sorted(os.listdir(path)) if os.path.isfile(os.path.join(path, name)) and name != "db.lock"}


@dataclass
class ChildRun:
    """What a child reported: the outcome of each step it answered ("ack", "refused", "memory",
    "panic", with the message), the step in flight when it died, and what it saw at its end."""
    outcomes: dict = field(default_factory=dict)
    messages: dict = field(default_factory=dict)
    in_flight: int = None
    view: object = None
    writes_taken: bool = None  # whether the handle took a write after its last step
    notes: list = field(default_factory=list)
    returncode: int = None
    stderr: str = ""


def start_child(path, steps, file_limit):
    here = os.path.dirname(os.path.abspath(__file__))
    child = subprocess.Popen([sys.executable, "-c", CHILD], stdin=subprocess.PIPE, stdout=subprocess.PIPE,
                             stderr=subprocess.PIPE, text=True,
                             env=dict(os.environ, CRASH_HISTORY_PATH=json.dumps([here] + sys.path)))
    child.stdin.write(json.dumps({"path": path, "steps": steps, "file_limit": file_limit}))
    child.stdin.close()
    line = child.stdout.readline()
    assert line == "ready\n", f"the child did not start: {line!r}"
    return child


def read_line(run, line):
    if not line.endswith("\n"):  # cut short by the kill
        return
    words = line[:-1].split(" ", 2)
    if words[0] == "start":
        run.in_flight = int(words[1])
    elif words[0] in ("ack", "refused", "memory", "panic"):
        step = int(words[1])
        run.outcomes[step] = words[0]
        run.messages[step] = json.loads(words[2]) if len(words) > 2 else None
        run.in_flight = None
    elif words[0] == "view":
        run.view = json.loads(line[len("view "):])
    elif words[0] in ("writes-taken", "writes-refused"):
        run.writes_taken = words[0] == "writes-taken"
    elif words[0] != "done":
        run.notes.append(line.strip())


def kill_run(path, steps, kill_step, delay):
    """Runs `steps` in a child and kills it `delay` seconds after it starts step `kill_step`."""
    run = ChildRun()
    child = start_child(path, steps, None)
    for line in child.stdout:
        read_line(run, line)
        if line.startswith(f"start {kill_step}\n") or line.startswith("done"):
            break
    time.sleep(delay)
    child.send_signal(signal.SIGKILL)
    for line in child.stdout:  # what it wrote before the kill landed
        read_line(run, line)
    run.stderr = child.stderr.read()
    run.returncode = child.wait()
    return run


def limited_run(path, steps, file_limit):
    """Runs `steps` in a child whose files may not grow past `file_limit` bytes."""
    run = ChildRun()
    child = start_child(path, steps, file_limit)
    for line in child.stdout:
        read_line(run, line)
    run.stderr = child.stderr.read()
    run.returncode = child.wait()
    return run


# ---- Observing a database --------------------------------------------------------------------


def user_fields(text):
    if text is None:
        return None
    return {k: v for k, v in json.loads(text).items() if k not in SYSTEM_FIELDS}


def meta_form(text):
    return json.dumps(json.loads(text), sort_keys=True) if text is not None else None


def observe(db):
    """Nodes, edges (as sets per source), vectors and the collection's members."""
    members = sorted(hit.slug for hit in db.query(f"SELECT _key FROM {COLLECTION}"))
    return {
        "nodes": {s: user_fields(db.get(s)) for s in KEYS},
        "members": members,
        "edges": {s: sorted(([e.to_slug, e.edge_type, meta_form(e.meta_json)] for e in db.edges_from(s)), key=json.dumps)
                  for s in KEYS},
        "vectors": {s: db.get_vector(s, "emb") for s in KEYS},
    }


def plain_rows(db, sql):
    return sorted(hit.slug for hit in db.query(sql))


def scored_rows(db, sql):
    return sorted((hit.slug, json.loads(hit.payload)["sc"]) for hit in db.query(sql))


FILTERS = [f"SELECT _key FROM {COLLECTION} WHERE {where}" for where in [
    "n = 3", "n > 2", "n >= 1 AND n < 4", "s = 'a'", "s IN ('b', 'ab')", "s->>'x' = 'a1'", "t LIKE '%ap%'",
    "t ILIKE '%GRA%'",
    "ST_DWITHIN(geometry, POINT(0 0), 700000)", "ST_WITHIN(geometry, POLYGON((0 0, 8 0, 8 8, 0 8, 0 0)))"]]
NEAREST = f"SELECT _key FROM {COLLECTION} WHERE VECTOR_NEAR(emb, [0.1, -0.2, 0.3], 3)"
TEXT_PROBE = f"{COLLECTION}/probe"
SCORED = [f"SELECT _key, BM25(t, 'apple pear') AS sc FROM {COLLECTION} WHERE BM25(t, 'apple pear') > 0",
          f"SELECT _key, SEARCH_SCORE('graf') AS sc FROM {COLLECTION} WHERE SEARCH('graf')"]


def unindexed_copy(state):
    """An in-memory database holding the observed state's documents and vectors, without indexes."""
    db = DB()
    for slug, doc in state["nodes"].items():
        if doc is not None:
            db.put(slug, json.dumps(doc))
    for slug, vector in state["vectors"].items():
        if vector is not None:
            db.put_vector(slug, "emb", vector)
    return db


def index_mismatches(db, model, state, writable):
    """Answers of `db` that differ from the unindexed ones (or, for ranked text, from `model`, which
    holds the same text indexes). A `writable` pair is given a document of every word first (and
    loses it after), so that a text index shows whether it exists even where no document matches."""
    found = []
    plain = unindexed_copy(state)
    try:
        for sql in FILTERS + [NEAREST]:
            want, got = plain_rows(plain, sql), plain_rows(db, sql)
            if want != got:
                found.append((sql, want, got))
    finally:
        plain.close()
    pair = (model, db) if writable else ()
    for handle in pair:
        handle.put(TEXT_PROBE, json.dumps({"_collection": COLLECTION, "t": " ".join(WORDS)}))
    try:
        for sql in SCORED:
            want, got = scored_rows(model, sql), scored_rows(db, sql)
            if [s for s, _ in want] != [s for s, _ in got] or not all(
                    math.isclose(a, b, rel_tol=1e-9) for (_, a), (_, b) in zip(want, got)):
                found.append((sql, want, got))
    finally:
        for handle in pair:
            handle.remove(TEXT_PROBE)
    return found


def later_writes_work(db):
    """A writable handle takes a put, a link and a removal and shows them; leaves no trace."""
    db.put("probe/1", json.dumps({"_collection": "probe", "v": 1}))
    db.link("probe/1", KEYS[0], "probe")
    ok = user_fields(db.get("probe/1")) == {"_collection": "probe", "v": 1} and \
        [e.edge_type for e in db.edges_from("probe/1")] == ["probe"]
    db.remove("probe/1")
    return ok and db.get("probe/1") is None


# ---- Checking a run --------------------------------------------------------------------------


def batch_prefixes(calls):
    """The forms a step may have left when it did not return: whole, or for `put_many` and
    `link_many`, which log their items as they go and sync once at the end, any first part."""
    method, args = calls[0]
    if method not in ("put_many", "link_many"):
        return [calls]
    items = args[0]
    return [calls] + [[[method, [items[:k]]]] for k in range(1, len(items))]


@dataclass
class Hunt:
    """One history: runs of steps on one directory, each checked against the model."""
    path: str
    seed: int
    disk_faults: bool = False
    done: list = field(default_factory=list)  # steps that took effect, in order
    finds: list = field(default_factory=list)
    runs: int = 0
    failed_steps: int = 0  # steps that raised something other than the model's own refusal
    killed_in: list = field(default_factory=list)  # the first call of each step a kill landed in

    def find(self, text):
        self.finds.append(f"seed {self.seed}, run {self.runs}: {text}")

    def sort_answers(self, steps, run):
        """The steps that surely took effect (acknowledged, or refused as the model refuses them) and
        those that may have (the one in flight, failed ones, and refusals the model does not make,
        which only a disk fault explains)."""
        sure, maybe = [], []
        model = model_after(self.done)
        for i in sorted(run.outcomes):
            outcome = run.outcomes[i]
            if outcome in ("memory", "panic"):
                maybe.append(i)
                continue
            try:
                run_step(model, steps[i])
                refused = None
            except OSError as e:
                refused = str(e)
            if (outcome == "refused") == (refused is not None):
                sure.append(i)
                continue
            if outcome == "refused" and self.disk_faults:
                maybe.append(i)
            else:
                self.find(f"step {steps[i]} was {outcome} ({run.messages[i]}), the model says {refused}")
                sure.append(i)
            model.close()
            model = model_after(self.done + [steps[j] for j in sure])
        model.close()
        self.failed_steps += len(maybe)
        if run.in_flight is not None:
            maybe.append(run.in_flight)
            self.killed_in.append(steps[run.in_flight][0])
        return sure, maybe

    def candidates(self, steps, run):
        """Step lists the directory may hold, the likeliest first: the sure steps with none, one or
        two of the others, a batch call among those whole or cut after any of its items."""
        sure, maybe = self.sort_answers(steps, run)
        for size in range(min(len(maybe), 2) + 1):
            for extra in combinations(maybe, size):
                for forms in product(*(batch_prefixes(steps[i]) for i in extra)):
                    chosen = dict(zip(extra, forms))
                    yield self.done + [chosen.get(i, steps[i]) for i in sorted(sure + list(extra))]

    def check(self, steps, run):
        """Opens the directory in every mode after a run and checks it; returns the steps held."""
        self.runs += 1
        candidates = self.candidates(steps, run)
        models = []  # (steps, in-memory database, its state), made as they are needed

        def models_of(state):
            """The candidates whose model holds `state` (an index build changes no state)."""
            for candidate, db, seen in models:
                if seen == state:
                    yield candidate, db
            for candidate in candidates:
                db = model_after(candidate)
                models.append((candidate, db, observe(db)))
                if models[-1][2] == state:
                    yield candidate, db

        held = None
        states = {}
        try:
            modes = list(OPENERS)
            for mode in modes:
                try:
                    db = OPENERS[mode](self.path)
                except OSError as e:
                    if mode == "read-only" and UNFINISHED_COMPACTION in str(e) and modes.count(mode) == 1:
                        modes.append(mode)  # after the writable open, which finishes it
                    else:
                        self.find(f"{mode} open fails: {e}")
                    continue
                try:
                    state = states[mode] = observe(db)
                    first = None
                    for candidate, model in models_of(state):
                        mismatches = index_mismatches(db, model, state, mode == "writable")
                        first = first or (candidate, mismatches)
                        if not mismatches:
                            first = (candidate, [])
                            break
                    if first is None:
                        self.find(f"{mode} open holds a state no prefix gives: {describe(models[0][2], state)}")
                        continue
                    # The writable open tells the text indexes apart; the others may not.
                    held = first[0] if mode == "writable" else held or first[0]
                    for sql, want, got in first[1]:
                        self.find(f"{mode} open: {sql}: want {want}, got {got}")
                    if mode == "writable" and not later_writes_work(db):
                        self.find("a writable open after the run does not take later writes")
                finally:
                    db.close()
        finally:
            for _, db, _ in models:
                db.close()
        if len({json.dumps(s, sort_keys=True) for s in states.values()}) > 1:
            self.find(f"open modes disagree: {sorted(states)}")
        if run.writes_taken and states.get("writable") is not None and run.view != states["writable"]:
            self.find(f"the failing handle showed a state its reopen does not hold: "
                      f"{describe(states['writable'], run.view)}")
        if held is not None:
            self.done = held
        return held


def describe(want, got):
    parts = []
    for area in want:
        if want[area] != got.get(area):
            if isinstance(want[area], dict):
                keys = [k for k in want[area] if want[area][k] != got[area].get(k)]
                parts.append(f"{area} {[(k, want[area][k], got[area].get(k)) for k in keys[:3]]}")
            else:
                parts.append(f"{area} want {want[area]} got {got.get(area)}")
    return "; ".join(parts)[:2000]


def kill_history(path, seed, runs, steps_per_run):
    """Runs of random steps each killed at a random moment (a random step, often a compaction or an
    index build); returns the hunt with its finds."""
    rng = random.Random(seed)
    hunt = Hunt(path, seed)
    for r in range(runs):
        steps = generate_steps(rng, r * steps_per_run, steps_per_run)
        heavy = [i for i, calls in enumerate(steps) if calls[0][0] == "compact" or "CREATE INDEX" in str(calls)]
        kill_step = rng.choice(heavy) if heavy and rng.random() < 0.5 else rng.randrange(steps_per_run)
        run = kill_run(path, steps, kill_step, rng.random() * rng.choice([0.0005, 0.003, 0.02]))
        if run.returncode not in (0, -signal.SIGKILL):
            hunt.find(f"the child ended with {run.returncode}: {run.stderr[-800:]}")
        if any(outcome in ("memory", "panic") for outcome in run.outcomes.values()):
            hunt.find(f"a step failed without a disk fault: {run.outcomes} {run.messages}")
        hunt.check(steps, run)
    return hunt


def disk_failure_history(path, seed, runs, steps_per_run):
    """Runs of random steps under a random file-size limit; each failing call must raise, a failed
    compaction leave the old files as they were, and a reopen without the limit hold the model.
    Returns the hunt with its finds and the count of failed steps."""
    rng = random.Random(seed)
    hunt = Hunt(path, seed, disk_faults=True)
    for r in range(runs):
        steps = generate_steps(rng, r * steps_per_run, steps_per_run)
        sizes = sorted(os.path.getsize(os.path.join(path, n)) for n in os.listdir(path)) if os.path.isdir(path) else [0]
        # The first run's limit leaves no room, so that every history meets failing writes; later ones
        # leave a random room above a random file's size (after a compaction the log is the smallest
        # file, so payload, vector and edge-metadata writes fail first).
        if r == 0:
            limit = sizes[-1] + rng.choice([0, 64])
        else:
            limit = rng.choice(sizes) + rng.choice([0, 64, 4096, 40000, 200000, 800000])
        run = limited_run(path, steps, limit)
        if run.returncode != 0:
            hunt.find(f"the child under a {limit}-byte file limit ended with {run.returncode}: {run.notes} {run.stderr[-800:]}")
        for note in run.notes:
            if note.startswith("old-files") and note != "old-files []":
                hunt.find(f"a failed compaction changed old files: {note}")
        hunt.check(steps, run)
    return hunt
