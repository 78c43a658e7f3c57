"""Crash safety with real processes: a child performs synced writes of every kind (methods and SQL
statements) and prints an ack line after each returns; the parent kills it with SIGKILL at a random
moment, reopens the directory and finds every acknowledged write, and nothing beyond the one that
was in flight."""

import copy
import json
import os
import random
import signal
import struct
import subprocess
import sys
import time

from varnoke import DB

RUNS = 24
OPS_PER_RUN = 20
SLUGS = [f"n/{i}" for i in range(8)]
SYSTEM_FIELDS = {"_updated_unix", "_created_unix", "_id", "_key"}

CHILD = r"""
import json, sys
from varnoke import DB
path, ops = sys.argv[1], json.load(sys.stdin)
db = DB(path)
print("ready", flush=True)
for i, (method, args) in enumerate(ops):
    try:
        getattr(db, method)(*args)
    except Exception as e:
        print("refused", i, repr(str(e)), flush=True)
    else:
        print("ack", i, flush=True)
"""


def random_op(rng, step):
    kind = rng.choice(["put", "put", "remove", "link", "link_meta", "unlink", "put_vector", "insert", "delete"])
    a, b = rng.choice(SLUGS), rng.choice(SLUGS)
    key = a.split("/")[1]
    if kind == "insert":
        return ["execute", [f"INSERT INTO n (_key, step) VALUES ('{key}', {step})"]]
    if kind == "delete":
        return ["execute", [f"DELETE FROM n WHERE _key = '{key}'"]]
    if kind == "put":
        return ["put", [a, json.dumps({"_collection": "n", "step": step, "v": rng.random()})]]
    if kind == "remove":
        return ["remove", [a]]
    if kind == "link":
        return ["link", [a, b, rng.choice(["x", "y"])]]
    if kind == "link_meta":
        return ["link_meta", [a, b, "m", json.dumps({"step": step, "tag": rng.choice(["p", "q"])})]]
    if kind == "unlink":
        return ["unlink", [a, b, rng.choice(["x", "y", "m"])]]
    return ["put_vector", [a, "emb", [float(step), rng.random()]]]


def statement_as_call(sql):
    """The node method an INSERT or DELETE statement of random_op amounts to."""
    key = sql.split("'")[1]
    if sql.startswith("INSERT"):
        step = float(sql.rsplit(", ", 1)[1].rstrip(")"))
        return "put", [f"n/{key}", json.dumps({"_collection": "n", "step": step})]
    return "remove", [f"n/{key}"]


class Model:
    """What the database should hold after a run of operations."""

    def __init__(self):
        self.nodes = {}
        self.edges = []  # (from, to, type, meta dict or None), in link order
        self.vectors = {}

    def apply(self, method, args):
        if method == "execute":
            method, args = statement_as_call(args[0])
        if method == "put":
            self.nodes[args[0]] = json.loads(args[1])
        elif method == "remove":
            slug = args[0]
            if slug in self.nodes:
                del self.nodes[slug]
                self.edges = [e for e in self.edges if slug not in (e[0], e[1])]
                self.vectors.pop(slug, None)
        elif method == "link":
            self.edges.append((args[0], args[1], args[2], None))
        elif method == "link_meta":
            self.edges.append((args[0], args[1], args[2], json.loads(args[3])))
        elif method == "unlink":
            self.edges = [e for e in self.edges if e[:3] != tuple(args)]
        elif method == "put_vector":
            self.vectors[args[0]] = [struct.unpack("f", struct.pack("f", x))[0] for x in args[2]]

    def after(self, op):
        later = copy.deepcopy(self)
        later.apply(*op)
        return later

    def view(self):
        def edge(to, edge_type, meta):
            shown = json.dumps(meta, sort_keys=True) if meta is not None else None
            return (to if to in self.nodes else None), edge_type, shown

        return {
            "nodes": {s: self.nodes.get(s) for s in SLUGS},
            "edges": {s: sorted((edge(*e[1:]) for e in self.edges if e[0] == s), key=repr) for s in SLUGS},
            "vectors": {s: self.vectors.get(s) for s in SLUGS},
        }


def user_fields(text):
    if text is None:
        return None
    return {k: v for k, v in json.loads(text).items() if k not in SYSTEM_FIELDS}


def observed(db):
    def meta(text):
        return json.dumps(json.loads(text), sort_keys=True) if text is not None else None

    return {
        "nodes": {s: user_fields(db.get(s)) for s in SLUGS},
        "edges": {
            s: sorted(((e.to_slug, e.edge_type, meta(e.meta_json)) for e in db.edges_from(s)), key=repr) for s in SLUGS
        },
        "vectors": {s: db.get_vector(s, "emb") for s in SLUGS},
    }


def run_and_kill(path, ops, kill_after, delay):
    """Runs the child until it has answered `kill_after` operations, kills it `delay` seconds later,
    and returns the answers: True for each acknowledged operation, False for each refused one."""
    child = subprocess.Popen(
        [sys.executable, "-c", CHILD, path],
        stdin=subprocess.PIPE,
        stdout=subprocess.PIPE,
        stderr=subprocess.DEVNULL,
        text=True,
        env=dict(os.environ, PYTHONPATH=os.pathsep.join(sys.path)),
    )
    child.stdin.write(json.dumps(ops))
    child.stdin.close()
    answers = []
    assert child.stdout.readline() == "ready\n"
    while len(answers) < kill_after:
        line = child.stdout.readline()
        if not line:
            break
        answers.append(line.startswith("ack"))
    time.sleep(delay)
    child.send_signal(signal.SIGKILL)
    answers += [line.startswith("ack") for line in child.stdout]  # printed before the kill landed
    child.wait()
    assert child.returncode in (-signal.SIGKILL, 0)
    return answers


def test_every_acknowledged_write_survives_a_kill(tmp_path):
    path = str(tmp_path / "db")
    rng = random.Random(20240607)
    model = Model()
    step = 0
    statements_acked = 0
    for run in range(RUNS):
        ops = [random_op(rng, step + i) for i in range(OPS_PER_RUN)]
        step += OPS_PER_RUN
        answers = run_and_kill(path, ops, kill_after=rng.randrange(OPS_PER_RUN), delay=rng.random() * 0.004)
        acked = len(answers)
        for op, applied in zip(ops, answers):
            if applied:
                model.apply(*op)
                statements_acked += op[0] == "execute"
        candidates = [model] if acked == len(ops) else [model, model.after(ops[acked])]
        with DB(path) as db:
            state = observed(db)
        matches = [m for m in candidates if m.view() == state]
        assert matches, f"run {run}: {acked} acknowledged; reopened state matches neither before nor after op {acked}"
        model = matches[-1]
    assert statements_acked > 0
