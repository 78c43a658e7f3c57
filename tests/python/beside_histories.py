"""Random histories played by a writer process while reader processes open the same directory.

The writer plays a random history on a directory database and on an in-memory twin fed the same
writes (indexes only on the directory), and after each step reports the twin's state through a
pipe, with the states a reader may find part way through the step (a put_many). Readers open the directory again and again, read-only or paged (also while
a compaction publishes), and each open must show the state after some prefix of the history that
holds every step acknowledged before the open began, and answer an index-served query as its
documents say. A paged open takes the writer's lock, so beside a live writer it may only fail
with the lock error; the writer lets go of the directory now and then (a "pause" step) so that
paged opens get in. Finally read-only opens of the directory must change no file.
"""

import hashlib
import json
import os
import random
import threading
import time

from varnoke import DB

COLLECTION = "h"
KEYS = [f"{COLLECTION}/{i}" for i in range(10)]
EDGE_TYPES = ["rel", "knows"]
INDEXES = [("btree", "n"), ("hash", "s"), ("btree", "s"), ("bm25", "s"), ("hnsw", "emb"), ("gin", "s")]
STRINGS = ["a", "b", "c"]
VECTOR_DIM = 3
LOCKED = "database is locked by another process"
# A read-only open gives up with this after waiting for a publish that never ends.
PUBLISHING = "read-only open: the database files kept changing"
READERS = 2
# How long a reader may go without an open before the run counts as stuck.
STUCK_SECONDS = 60


# ---- The history --------------------------------------------------------------------------------


def random_document(rng):
    doc = {}
    if rng.random() < 0.85:
        doc["n"] = rng.randint(0, 6)
    if rng.random() < 0.8:
        doc["s"] = rng.choice(STRINGS)
    if rng.random() < 0.3:
        doc["pad"] = "x" * rng.choice([10, 3000])
    return doc


def random_edit(rng):
    """A data statement or a write call, as a tuple."""
    key, other = rng.choice(KEYS), rng.choice(KEYS)
    roll = rng.random()
    if roll < 0.2:
        return ("put", key, random_document(rng))
    if roll < 0.28:
        return ("put_many", [(k, random_document(rng)) for k in rng.sample(KEYS, rng.randint(1, 4))])
    if roll < 0.36:
        return ("remove", key)
    if roll < 0.44:
        return ("link", key, other, rng.choice(EDGE_TYPES), rng.choice([None, {"w": rng.randint(0, 3)}]))
    if roll < 0.49:
        return ("link_many", [(rng.choice(KEYS), rng.choice(KEYS), "rel") for _ in range(rng.randint(1, 4))])
    if roll < 0.54:
        return ("unlink_where", key, other, "knows", {"w": rng.randint(0, 3)})
    if roll < 0.59:
        return ("update_edge", key, other, "knows", {}, {"w": rng.randint(0, 3)})
    if roll < 0.66:
        return ("vector", key, [round(rng.uniform(-1, 1), 4) for _ in range(VECTOR_DIM)])
    if roll < 0.76:
        short = key.split("/")[1]
        return ("sql", f"INSERT INTO {COLLECTION} (_key, n, s) VALUES ('{short}', {rng.randint(0, 6)}, "
                       f"'{rng.choice(STRINGS)}')")
    if roll < 0.88:
        return ("sql", f"UPDATE {COLLECTION} SET n = {rng.randint(0, 6)} WHERE s = '{rng.choice(STRINGS)}'")
    return ("sql", f"DELETE FROM {COLLECTION} WHERE n = {rng.randint(0, 6)}")


def generate_history(seed, length):
    """Steps: edits, ("unit", [sql...], commit), ("create" | "drop", kind, field), ("compact",),
    ("pause",)."""
    rng = random.Random(seed)
    steps = []
    for _ in range(length):
        roll = rng.random()
        if roll < 0.7:
            steps.append(random_edit(rng))
        elif roll < 0.78:
            statements = [s[1] for s in (random_edit(rng) for _ in range(rng.randint(2, 4))) if s[0] == "sql"]
            if rng.random() < 0.4:  # a large unit, whose write at COMMIT a reader may find half done
                statements.append(f"UPDATE {COLLECTION} SET pad = '{'y' * rng.choice([5000, 20000])}' "
                                  f"WHERE n >= {rng.randint(0, 6)}")
            steps.append(("unit", statements or [f"DELETE FROM {COLLECTION} WHERE n = 99"], rng.random() < 0.8))
        elif roll < 0.84:
            steps.append(("create",) + rng.choice(INDEXES))
        elif roll < 0.87:
            steps.append(("drop",) + rng.choice(INDEXES))
        elif roll < 0.95:
            steps.append(("compact",))
        else:
            steps.append(("pause",))
    return steps


# ---- What a handle shows ------------------------------------------------------------------------


def state_of(db):
    """The handle's documents, edges, vectors and counts as one canonical text."""
    slugs = sorted(db.all_slugs())
    docs = {}
    for slug in slugs:
        doc = json.loads(db.get(slug))
        doc.pop("_created_unix", None)
        doc.pop("_updated_unix", None)
        docs[slug] = doc
    # Empty edge metadata shows as none after a compaction.
    edges = sorted([e.from_slug, e.to_slug or "", e.edge_type, json.dumps(json.loads(e.meta_json or "{}"), sort_keys=True)]
                   for slug in slugs for e in db.edges_from(slug))
    vectors = {slug: db.get_vector(slug, "emb") for slug in slugs}
    return json.dumps({"docs": docs, "edges": edges, "vectors": {k: v for k, v in vectors.items() if v is not None},
                       "nodes": db.node_count(), "edge_count": db.edge_count()}, sort_keys=True)


# (query, which documents it selects): served by an index where the reader's view holds one.
INDEX_QUERIES = [
    (f"SELECT _key FROM {COLLECTION} WHERE n > 2", lambda d: type(d.get("n")) in (int, float) and d["n"] > 2),
    (f"SELECT _key FROM {COLLECTION} WHERE n BETWEEN 1 AND 3",
     lambda d: type(d.get("n")) in (int, float) and 1 <= d["n"] <= 3),
    (f"SELECT _key FROM {COLLECTION} WHERE s = 'a'", lambda d: d.get("s") == "a"),
]


def index_problems(db, state):
    """Where an index-served answer disagrees with the handle's own documents."""
    docs = json.loads(state)["docs"]
    problems = []
    for sql, selects in INDEX_QUERIES:
        got = sorted(hit.slug for hit in db.query(sql))
        want = sorted(slug for slug, doc in docs.items() if doc.get("_collection") == COLLECTION and selects(doc))
        if got != want:
            problems.append(f"{sql}: got {got}, the documents say {want}")
    return problems


def fingerprint(state):
    """A state's digest and its start, for the report: states are large and readers make many."""
    return None if state is None else (hashlib.sha256(state.encode()).hexdigest(), state[:600])


def capture_stderr(path):
    """Sends this process's stderr to the file at `path`; returns what reads back what went there."""
    file = open(path, "w+b")
    os.dup2(file.fileno(), 2)

    def printed():
        file.seek(0)
        return file.read().decode(errors="replace")

    return printed


def file_digests(path):
    out = {}
    for name in sorted(os.listdir(path)):
        with open(os.path.join(path, name), "rb") as f:
            out[name] = hashlib.sha256(f.read()).hexdigest()
    return out


# ---- The writer ---------------------------------------------------------------------------------


class Writer:
    def __init__(self, path):
        self.path = path
        self.subject = open_writable(path)
        self.twin = DB()
        self.indexes = set()

    def both(self, write):
        """A write on both databases: both take it or both refuse it with one message."""
        outcomes = []
        for db in (self.subject, self.twin):
            try:
                write(db)
                outcomes.append(None)
            except (OSError, ValueError) as e:
                outcomes.append(str(e))
        if outcomes[0] != outcomes[1]:
            raise AssertionError(f"the directory and the twin disagree: {outcomes}")

    def play(self, step):
        """Plays a step; returns the states a reader may find on the way, before its end."""
        kind = step[0]
        if kind == "put":
            self.both(lambda db: db.put(step[1], json.dumps(step[2])))
        elif kind == "put_many":
            return self.put_many(step[1])
        elif kind == "remove":
            self.both(lambda db: db.remove(step[1]))
        elif kind == "link":
            _, a, b, edge_type, meta = step
            if meta is None:
                self.both(lambda db: db.link(a, b, edge_type))
            else:
                self.both(lambda db: db.link_meta(a, b, edge_type, json.dumps(meta)))
        elif kind == "link_many":
            self.both(lambda db: db.link_many(step[1]))
        elif kind == "unlink_where":
            self.both(lambda db: db.unlink_where(step[1], step[2], step[3], json.dumps(step[4])))
        elif kind == "update_edge":
            self.both(lambda db: db.update_edge(step[1], step[2], step[3], json.dumps(step[4]), json.dumps(step[5])))
        elif kind == "vector":
            if self.twin.contains(step[1]):
                self.both(lambda db: db.put_vector(step[1], "emb", step[2]))
        elif kind == "sql":
            self.both(lambda db: db.execute(step[1]))
        elif kind == "unit":
            self.play_unit(step[1], step[2])
        elif kind == "create":
            self.create(step[1], step[2])
        elif kind == "drop":
            self.drop(step[1], step[2])
        elif kind == "compact":
            self.subject.compact()
        elif kind == "pause":
            self.subject.close()
            time.sleep(0.02)
            self.subject = open_writable(self.path)
        return []

    def put_many(self, pairs):
        """The batch on the directory, one put at a time on the twin: a batch is no unit (a refused
        pair keeps the pairs before it), so a reader may find part of it. Returns the states between."""
        self.subject.put_many([(key, json.dumps(doc)) for key, doc in pairs])
        partial = []
        for key, doc in pairs:
            partial.append(fingerprint(state_of(self.twin)))
            self.twin.put(key, json.dumps(doc))
        return partial[1:]

    def play_unit(self, statements, commit):
        for db in (self.subject, self.twin):
            db.execute("BEGIN")
            for sql in statements:
                db.execute(sql)
            db.execute("COMMIT" if commit else "ROLLBACK")

    def create(self, kind, fld):
        if (kind, fld) not in self.indexes:
            self.subject.execute(f"CREATE INDEX ON {COLLECTION} USING {kind} ({fld})")
            self.indexes.add((kind, fld))

    def drop(self, kind, fld):
        if (kind, fld) in self.indexes:
            self.subject.execute(f"DROP INDEX IF EXISTS ON {COLLECTION} USING {kind} ({fld})")
            self.indexes.discard((kind, fld))

    def close(self):
        self.subject.close()
        self.twin.close()


def open_writable(path):
    """DB(path), waiting while a paged reader holds the lock."""
    deadline = time.monotonic() + STUCK_SECONDS
    while True:
        try:
            return DB(path)
        except OSError as error:
            if LOCKED not in str(error) or time.monotonic() > deadline:
                raise
            time.sleep(0.001)


def writer_main(path, seed, length, pipe):
    """Plays the history, sending (steps acknowledged, the step, the twin's state, the states on
    the way) after each step, the state before any step first; (-1, what went wrong, ...) ends it."""
    printed = capture_stderr(f"{path}-writer.err")
    writer = Writer(path)
    try:
        pipe.send((0, None, fingerprint(state_of(writer.twin)), []))
        for number, step in enumerate(generate_history(seed, length), start=1):
            on_the_way = writer.play(step)
            pipe.send((number, repr(step)[:200], fingerprint(state_of(writer.twin)), on_the_way))
    except BaseException as error:  # noqa: BLE001 - any failure is the run's finding
        pipe.send((-1, f"writer failed: {type(error).__name__}: {error}", None, None))
    finally:
        writer.close()
        text = printed()
        if text:
            pipe.send((-1, f"the writer printed: {text[:500]}", None, None))
        pipe.close()


# ---- The readers --------------------------------------------------------------------------------


def read_once(path, mode):
    """(state, problems) of one open, or (None, [error]) when the open or a read failed."""
    opener = DB.open_read_only if mode == "read-only" else DB.open_paged
    try:
        with opener(path) as db:
            state = state_of(db)
            return state, index_problems(db, state)
    except OSError as error:
        text = str(error)
        if (mode == "paged" and text == LOCKED) or (mode == "read-only" and text.startswith(PUBLISHING)):
            return None, []
        return None, [f"{mode} open failed: {text}"]


def reader_main(path, seed, acked, stop, results, read_only_opens):
    """Opens until told to stop; sends (steps acknowledged before the open, mode, state, problems)."""
    rng = random.Random(seed)
    printed = capture_stderr(f"{path}-reader-{seed}.err")
    try:
        while not stop.is_set():
            before = acked.value
            mode = rng.choice(["read-only", "read-only", "paged"])
            state, problems = read_once(path, mode)
            results.put((before, mode, fingerprint(state), problems))
            if mode == "read-only" and state is not None:
                with read_only_opens.get_lock():
                    read_only_opens.value += 1
    except BaseException as error:  # noqa: BLE001 - any failure is the run's finding
        results.put((0, "reader", None, [f"reader failed: {type(error).__name__}: {error}"]))
    finally:
        text = printed()
        if text:
            results.put((0, "reader", None, [f"a reader printed: {text[:500]}"]))
        results.put(None)


# ---- The run ------------------------------------------------------------------------------------


def run_history(ctx, directory, seed, length):
    """Plays one history beside readers; returns (findings, opens by mode and the opens refused with
    the lock or publish error)."""
    path = str(directory)
    DB(path).close()
    acked = ctx.Value("i", 0)
    read_only_opens = ctx.Value("i", 0)
    stop = ctx.Event()
    results = ctx.Queue()
    receive, send = ctx.Pipe(duplex=False)
    writer = ctx.Process(target=writer_main, args=(path, seed, length, send))
    readers = [ctx.Process(target=reader_main, args=(path, seed * 31 + i, acked, stop, results, read_only_opens))
               for i in range(READERS)]
    for process in [writer] + readers:
        process.start()
    send.close()
    states, findings = [], []

    def listen():
        while True:
            try:
                number, step, state, on_the_way = receive.recv()
            except EOFError:
                return
            if number < 0:
                findings.append(step)
                return
            states.append((step, state, [digest for digest, _ in on_the_way]))
            acked.value = number

    listener = threading.Thread(target=listen)
    listener.start()
    listener.join(timeout=STUCK_SECONDS * 4)
    writer.join(timeout=STUCK_SECONDS)
    # Readers slow to start on a loaded machine may miss a short history: they read its final state.
    deadline = time.monotonic() + STUCK_SECONDS
    while read_only_opens.value == 0 and time.monotonic() < deadline and any(r.is_alive() for r in readers):
        time.sleep(0.05)
    stop.set()
    observations, finished = [], 0
    while finished < READERS:
        item = results.get(timeout=STUCK_SECONDS)
        if item is None:
            finished += 1
        else:
            observations.append(item)
    for process in readers:
        process.join(timeout=STUCK_SECONDS)
    if writer.exitcode != 0:
        findings.append(f"writer exit code {writer.exitcode}")
    findings += judge(observations, states)
    findings += files_kept(path)
    opens = {mode: sum(1 for o in observations if o[1] == mode and o[2] is not None) for mode in ("read-only", "paged")}
    for mode in ("read-only", "paged"):
        opens[mode + " refused"] = sum(1 for o in observations if o[1] == mode and o[2] is None and not o[3])
    return findings, opens


def judge(observations, states):
    """An open must show the state after a prefix of at least the steps acknowledged before it (or
    one on the way through a later step)."""
    findings = []
    digests = [digest for _, (digest, _), _ in states]
    # By step: the states a reader may find once the step was acknowledged.
    later = [{digest} for digest in digests]
    for number in reversed(range(len(states) - 1)):
        later[number] |= later[number + 1] | set(states[number + 1][2])
    for before, mode, seen, problems in observations:
        findings += [f"{mode} open after step {before}: {p}" for p in problems]
        if seen is not None and seen[0] not in later[before]:
            steps = [i for i, digest in enumerate(digests) if digest == seen[0]]
            where = f"the state after step(s) {steps}" if steps else "a state the writer never had"
            findings.append(f"{mode} open begun after step {before} ({states[before][0] if before else 'start'}) "
                            f"showed {where}:\n  {seen[1]}\n  expected at least\n  {states[before][1][1]}")
    return findings


def files_kept(path):
    """Read-only opens of the writer's final directory change no file; paged opens, which take the
    writer's lock and may write as a writer does, show the same state."""
    before = file_digests(path)
    states = set()
    for mode in ["read-only", "read-only", "paged", "paged"]:
        state, problems = read_once(path, mode)
        if problems or state is None:
            return [f"final {mode} open: {problems}"]
        states.add(state)
        if mode == "read-only" and file_digests(path) != before:
            after = file_digests(path)
            changed = sorted(set(before) ^ set(after) | {n for n in before if n in after and before[n] != after[n]})
            return [f"a read-only open of the final directory changed files: {changed}"]
    return [] if len(states) == 1 else ["the final opens disagree"]
