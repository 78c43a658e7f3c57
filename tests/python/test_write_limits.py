"""Vector writes, DROP TABLE, ALTER TABLE and a materialized view's refresh under an address-space
limit or a file that cannot grow, in child processes, in every writable mode. Each call succeeds or
fails (MemoryError, or the log's write error); the handle then finds every stored vector through its
HNSW index, writes on (or refuses every change, when memory holds part of a logged change), and a
reopen of a directory answers what the handle answered."""

import os
import subprocess
import sys
import textwrap

import pytest

from open_modes import needs_address_space_limit

BUILD = os.environ.get("PYTHONPATH", "build").split(os.pathsep)[0]

CHILD = textwrap.dedent(
    """
    import ctypes, json, math, os, random, resource, shutil, signal, sys
    from varnoke import DB

    op_name, mode, limit_kind, extra, work = sys.argv[1], sys.argv[2], sys.argv[3], int(sys.argv[4]), sys.argv[5]
    NODES, DIM = 120, 8
    M_TOP_PAD = -2

    class MallocInfo(ctypes.Structure):
        _fields_ = [(name, ctypes.c_size_t) for name in
                    "arena ordblks smblks hblks hblkhd usmblks fsmblks uordblks fordblks keepcost".split()]

    def vec(i):
        r = random.Random(i)
        return [r.uniform(-1, 1) for _ in range(DIM)]

    def doc(i, name=None):
        return json.dumps({"_collection": "docs", "name": name or f"d{i}", "g": i % 3})

    def build(db):
        db.execute("CREATE TABLE docs (name TEXT, emb VECTOR)")
        db.execute("CREATE INDEX ON docs USING hnsw (emb)")
        db.put_many([(f"docs/{i}", doc(i)) for i in range(NODES)])
        for i in range(NODES):
            db.put_vector(f"docs/{i}", "emb", vec(i))

    if mode == "memory":
        db = DB(); build(db)
    else:
        shutil.rmtree(work, ignore_errors=True)
        db = DB(work); build(db); db.compact()
        if mode == "paged":
            db.close()
            db = DB.open_paged(work)
        # Writes on top of the compacted files.
        for i in range(NODES, NODES + 20):
            db.put(f"docs/{i}", doc(i))
            db.put_vector(f"docs/{i}", "emb", vec(i))
    VIEW = "CREATE MATERIALIZED VIEW low AS SELECT _key, name FROM docs WHERE g = 0"
    db.execute(VIEW)
    db.execute("UPDATE docs SET name = 'renamed' WHERE g = 0")
    # Vectors of new nodes and new vectors of old ones.
    touched = list(range(1000, 1080)) + list(range(0, 120, 3))
    db.put_many([(f"docs/{i}", doc(i)) for i in range(1000, 1080)])

    def put_vectors():
        for i in touched:
            db.put_vector(f"docs/{i}", "emb", vec(i + 5000))

    def insert_rows():
        rows = ", ".join(f"('{i}', 'n{i}', {vec(i + 5000)})" for i in touched)
        db.execute(f"INSERT INTO docs (_key, name, emb) VALUES {rows}")

    op = {"put vectors": put_vectors, "insert rows with vectors": insert_rows,
          "drop table": lambda: db.execute("DROP TABLE docs"),
          "rename column": lambda: db.execute("ALTER TABLE docs RENAME COLUMN name TO title"),
          "refresh view": lambda: db.execute("REFRESH MATERIALIZED VIEW low")}[op_name]

    def cosine(a, b):
        dot = sum(x * y for x, y in zip(a, b))
        return 1 - dot / math.sqrt(sum(x * x for x in a) * sum(y * y for y in b))

    def state(db):
        docs = sorted((h.slug, h.payload) for h in db.query("SELECT * FROM docs"))
        keys = [slug for slug, _ in docs]
        view = sorted(h.payload for h in db.query("SELECT _key, name FROM low"))
        vectors = {s: db.get_vector(s, "emb") for s in ["docs/late"] + [f"docs/{i}" for i in range(NODES + 20)] +
                   [f"docs/{i}" for i in touched]}
        # Vectors of nodes the query can list.
        held = {s: v for s, v in vectors.items() if v is not None and s in keys}
        # Every stored vector is found near itself (a graph this small is searched nearly whole), and a
        # random query finds the one an exact scan finds.
        near = "SELECT _key FROM docs WHERE VECTOR_NEAR(emb, $1, 3)"
        lost = [s for s, v in held.items() if s not in [h.slug for h in db.query(near, [v])]]
        for q in (vec(-1), vec(-2), vec(-3)):
            exact = min(held, key=lambda s: cosine(q, held[s])) if held else None
            near = [h.slug for h in db.query("SELECT _key FROM docs WHERE VECTOR_NEAR(emb, $1, 1)", [q])]
            if near != ([exact] if exact else []):
                lost.append("query")
        return docs, view, sorted(vectors.items(), key=lambda kv: kv[0]), lost

    if limit_kind == "memory":
        # The call must need fresh memory whatever the heap held before: the heap grows by no more than
        # asked for, and its free blocks (the per-size caches and the bins) are taken up first.
        libc = ctypes.CDLL("libc.so.6")
        libc.malloc.restype = ctypes.c_void_p
        libc.mallinfo2.restype = MallocInfo
        libc.mallopt(M_TOP_PAD, 0)
        libc.malloc_trim(0)
        for size in range(16, 1040, 16):
            for _ in range(8):
                libc.malloc(size)
        while libc.mallinfo2().fordblks > 4096:
            libc.malloc(24)
        with open("/proc/self/status") as f:
            vm = next(int(line.split()[1]) * 1024 for line in f if line.startswith("VmSize:"))
        resource_kind, soft = resource.RLIMIT_AS, vm + extra * 2**20
    else:
        signal.signal(signal.SIGXFSZ, signal.SIG_IGN)
        resource_kind, soft = resource.RLIMIT_FSIZE, os.path.getsize(os.path.join(work, "wal.log")) + extra
    hard = resource.getrlimit(resource_kind)[1]
    resource.setrlimit(resource_kind, (soft, hard))
    try:
        op()
        outcome = "ok"
    except MemoryError:
        outcome = "memory"
    except BaseException as e:  # noqa: BLE001 - a failed write (a panic too): the checks below decide
        if type(e).__name__ != "PanicException" and not isinstance(e, Exception):
            raise
        outcome = "failed"
    finally:
        resource.setrlimit(resource_kind, (hard, hard))

    problems = []
    refused = False
    try:
        db.put("docs/late", doc(7))
        db.put_vector("docs/late", "emb", vec(7))
    except OSError as e:
        refused = "must be reopened" in str(e)
        if not refused:
            raise
    held = state(db)
    if held[3]:
        problems.append("vectors missed " + ",".join(held[3][:3]))
    if mode != "memory":
        db.close()
        with DB.open_read_only(work) as again:
            reopened = state(again)
        if reopened[3]:
            problems.append("reopened missed " + ",".join(reopened[3][:3]))
        if not refused and reopened[:3] != held[:3]:
            problems.append("reopened differs")
    print(outcome + ("-refused" if refused else ""), ",".join(p.replace(" ", "_") for p in problems) or "whole")
    """
)


def run_child(tmp_path, op, mode, limit_kind, extra):
    env = dict(os.environ, PYTHONPATH=BUILD)
    done = subprocess.run([sys.executable, "-c", CHILD, op, mode, limit_kind, str(extra), str(tmp_path / "db")],
                          capture_output=True, text=True, env=env, timeout=300)
    case = f"{op} in {mode}, {limit_kind} limit {extra:+}"
    assert done.returncode == 0, f"{case}: exit {done.returncode}\n{done.stderr[-2000:]}"
    outcome, state = done.stdout.split()
    assert state == "whole", f"{case}: {outcome}, {state}"
    return outcome


MODES = ("memory", "directory", "paged")
MEMORY_LIMITS = (0, 1, 2, 4, 8, 64)
OPS = ("put vectors", "insert rows with vectors", "drop table", "rename column", "refresh view")


@needs_address_space_limit
@pytest.mark.parametrize("mode", MODES)
@pytest.mark.parametrize("op", OPS)
def test_out_of_memory_leaves_what_a_reopen_reads(tmp_path, op, mode):
    outcomes = {run_child(tmp_path, op, mode, "memory", extra) for extra in MEMORY_LIMITS}
    assert outcomes & {"memory", "memory-refused"}, outcomes


@pytest.mark.parametrize("mode", MODES[1:])
@pytest.mark.parametrize("op", OPS)
def test_a_log_that_cannot_grow_leaves_what_a_reopen_reads(tmp_path, op, mode):
    outcomes = {run_child(tmp_path, op, mode, "file", extra) for extra in (0, 60, 400, 4000)}
    assert outcomes - {"ok"}, outcomes
