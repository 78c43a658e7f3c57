"""Writes, builds, opens and queries under an address-space limit, in child processes: each either
succeeds or raises MemoryError (never a signal), and afterwards the handle answers and holds what
was stored. The limits lie a few MB above (or below) what the child uses when the call begins."""

import json
import os
import subprocess
import sys
import textwrap

import pytest

from open_modes import needs_address_space_limit

BUILD = os.environ.get("PYTHONPATH", "build").split(os.pathsep)[0]

CHILD = textwrap.dedent(
    """
    import json, os, random, resource, shutil, sys
    from varnoke import DB

    scenario, extra_mb, work, nodes = sys.argv[1], int(sys.argv[2]), sys.argv[3], int(sys.argv[4])
    # The setup runs on one CPU: a large put_many on two prepares its pairs on a second thread, whose
    # malloc arena stays reserved after it; the call under the limit could then grow into that
    # arena's address space, counted before the limit, and no limit would bite.
    cpus = os.sched_getaffinity(0)
    os.sched_setaffinity(0, {min(cpus)})
    WORDS = ["alpha", "beta", "gamma", "delta", "graph", "search", "zebra", "quartz", "omega", "sigma"]

    def doc(i):
        r = random.Random(i)
        return {"_collection": "c", "v": i % 17, "g": i % 5, "body": " ".join(r.choices(WORDS, k=12)) + f" w{i}",
                "geometry": {"type": "Point", "coordinates": [10 + r.random(), 40 + r.random()]}}

    pairs = [(f"c/{i}", json.dumps(doc(i))) for i in range(nodes)]

    def fill(db):
        db.put_many(pairs)
        db.link_many([(f"c/{i}", f"c/{(i * 7 + 1) % nodes}", "e") for i in range(nodes)])

    def rows(db):
        return sorted(h.payload for h in db.query("SELECT _key, v, g, body FROM c"))

    def directory(declare):
        shutil.rmtree(work, ignore_errors=True)
        db = DB(work)
        for sql in declare:
            db.execute(sql)
        fill(db)
        return db

    BODY = "changed words here"
    UPDATE = f"UPDATE c SET v = 500, body = '{BODY}' WHERE g < 4"
    db = None
    if scenario.startswith("create bm25"):
        db = DB(); fill(db)
        op = lambda: db.execute("CREATE INDEX ON c USING bm25 (body)")
    elif scenario == "update in memory":
        # A long value: the edited payloads outgrow the room the load left in the payload space.
        BODY = " ".join(WORDS * 8)
        db = DB(); fill(db)
        op = lambda: db.execute(UPDATE.replace("changed words here", BODY))
    elif scenario.startswith("update in a directory"):
        db = directory([]); db.compact()
        if scenario.endswith("logical"):
            db.execute("SET WAL_MODE = LOGICAL")
        op = lambda: db.execute(UPDATE)
    elif scenario == "update in a transaction":
        db = directory([]); db.compact()
        db.execute("BEGIN")
        db.execute("UPDATE c SET v = 600 WHERE g = 4")
        db.execute(UPDATE)
        op = lambda: db.execute("COMMIT")
    elif scenario == "link many in a directory":
        shutil.rmtree(work, ignore_errors=True)
        db = DB(work); db.put_many(pairs); db.compact()
        op = lambda: db.link_many([(f"c/{i}", f"c/{(i * 13 + 5) % nodes}", "f") for i in range(nodes)] +
                                  [(f"c/{i}", f"x/{i}", "g") for i in range(nodes)])
    elif scenario == "put many in a directory":
        shutil.rmtree(work, ignore_errors=True)
        db = DB(work); db.put_many(pairs[: nodes // 2]); db.compact()
        op = lambda: db.put_many(pairs[nodes // 2 :])
    elif scenario in ("put in a directory", "link in a directory"):
        shutil.rmtree(work, ignore_errors=True)
        db = DB(work); fill(db); db.compact(); db.put_many(pairs[: nodes // 2])
        # Large enough that the call needs more than the heap holds free at the lower limits.
        big = " ".join(WORDS) * 40000
        if scenario == "put in a directory":
            op = lambda: db.put(f"c/{nodes}", json.dumps(dict(doc(nodes), body=big)))
        else:
            op = lambda: db.link_meta("c/1", f"c/{nodes + 1}", "single", json.dumps({"note": big}))
    elif scenario == "compaction":
        db = directory(["CREATE INDEX ON c USING bm25 (body)", "CREATE INDEX ON c USING spatial (geometry)",
                        "CREATE INDEX ON c USING btree (v)"])
        op = lambda: db.compact()
    elif scenario in ("paged open", "directory open"):
        # Built in a forked child, so that the heap it frees does not hold the open.
        if os.fork() == 0:
            directory(["CREATE INDEX ON c USING spatial (geometry)", "CREATE INDEX ON c USING bm25 (body)"]).compact()
            os._exit(0)
        os.wait()
        opener = DB.open_paged if scenario == "paged open" else DB

        def op():
            global db
            db = opener(work)
    elif scenario == "match group by":
        db = DB(); fill(db)
        op = lambda: db.query("SELECT a.g AS g, COUNT(DISTINCT b.v) AS d, COUNT(*) AS n "
                              "FROM MATCH (a:c)-[:e*1..3]->(b) GROUP BY a.g")
    before = rows(db) if db is not None else None

    os.sched_setaffinity(0, cpus)
    with open("/proc/self/status") as f:
        vm = next(int(line.split()[1]) * 1024 for line in f if line.startswith("VmSize:"))
    hard = resource.getrlimit(resource.RLIMIT_AS)[1]
    result = None
    resource.setrlimit(resource.RLIMIT_AS, (vm + extra_mb * 2**20, hard))
    try:
        result = op()
        outcome = "ok"
    except MemoryError:
        outcome = "memory"
    finally:
        resource.setrlimit(resource.RLIMIT_AS, (hard, hard))
    del result

    problems = []
    late = 0
    if db is None:
        db = opener(work)
    after = rows(db)
    refused = False
    if scenario.startswith(("update in a", "link", "put")):
        # The handle writes on after the failure, and a reopen reads these writes too; or, when memory
        # ran out after the change was logged, it refuses every change until a reopen applies the log.
        try:
            db.put("c/late", json.dumps(doc(1)))
            db.link("c/late", "c/0", "late")
            late = 1
        except OSError as e:
            if "must be reopened" not in str(e) or outcome != "memory":
                raise
            refused = True
        after = rows(db)
    if scenario.startswith("update"):
        # Each row is whole, the old version or the new, and the index-free count agrees with it.
        changed = sum(f'"{BODY}"' in p for p in after)
        if len(after) != nodes + late or changed != len(db.query("SELECT _key FROM c WHERE v = 500")):
            problems.append("rows")
        if outcome == "ok" and changed != sum(1 for i in range(nodes) if i % 5 < 4):
            problems.append("update incomplete")
        if scenario != "update in memory":
            db.close()
            with DB.open_read_only(work) as again:
                if rows(again) != after:
                    problems.append("reopened differs")
    elif scenario.startswith("put"):
        db.close()
        with DB.open_read_only(work) as again:
            reopened = rows(again)
        # A refused handle may hold part of the logged change; the reopen holds all the log holds.
        if reopened != after and not (refused and set(after) <= set(reopened)):
            problems.append("reopened differs")
    elif scenario.startswith("link"):
        edges = db.edge_count()
        db.close()
        with DB.open_read_only(work) as again:
            if again.edge_count() != edges:
                problems.append("reopened differs")
    elif scenario.endswith(" open"):
        if len(after) != nodes:
            problems.append("rows lost")
    elif after != before:
        problems.append("rows changed")
    if scenario.startswith("create bm25") and outcome == "ok" and not db.bm25_search("body", "zebra", 3):
        problems.append("no bm25 hits")
    if scenario == "compaction":
        db.put("c/x", json.dumps(doc(1)))
        db.compact()
        held = rows(db)
        db.close()
        with DB.open_read_only(work) as again:
            if len(held) != nodes + 1 or not set(before) <= set(held) or rows(again) != held:
                problems.append("reopened differs")
    print(outcome, ",".join(p.replace(" ", "_") for p in problems) or "whole")
    """
)

# (scenario, nodes, limits in MB above the child's size when the call begins)
CASES = [
    ("create bm25", 6000, (0, 4, 8, 64)),
    # Counted on threads of its own: one that finds no memory for its start hands its share back.
    ("create bm25 on threads", 40000, (0, 16, 20, 24, 28, 32, 36)),
    ("update in memory", 6000, (0, 1, 64)),
    ("compaction", 20000, (-16, -4, 0, 64)),
    ("paged open", 20000, (0, 8, 16, 64)),
    ("directory open", 20000, (0, 4, 8, 12, 16, 20, 24, 28, 32, 64)),
    ("match group by", 6000, (0, 16, 128)),
]


def run_child(tmp_path, scenario, nodes, extra_mb):
    env = dict(os.environ, PYTHONPATH=BUILD)
    done = subprocess.run([sys.executable, "-c", CHILD, scenario, str(extra_mb), str(tmp_path / "db"), str(nodes)],
                          capture_output=True, text=True, env=env, timeout=300)
    assert done.returncode == 0, f"{scenario} at {extra_mb:+} MB: exit {done.returncode}\n{done.stderr[-2000:]}"
    outcome, state = done.stdout.split()
    assert state == "whole", f"{scenario} at {extra_mb:+} MB: {outcome}, {state}"
    return outcome


@needs_address_space_limit
@pytest.mark.parametrize("scenario, nodes, limits", CASES, ids=[c[0] for c in CASES])
def test_memory_error_or_success_and_the_data_stays_whole(tmp_path, scenario, nodes, limits):
    outcomes = {run_child(tmp_path, scenario, nodes, extra_mb) for extra_mb in limits}
    assert "memory" in outcomes


# A statement or batch of a directory database that runs out of memory part way leaves its log
# holding what the handle holds, and the handle writes on.
@needs_address_space_limit
@pytest.mark.parametrize("scenario, limits", [
    ("update in a directory", (0, 1, 2, 3, 4, 5, 6, 8)),
    ("update in a directory, logical", (0, 1, 2, 3, 4, 5, 6, 8)),
    ("update in a transaction", (0, 1, 2, 3, 4, 5, 6, 8)),
    ("link many in a directory", (0, 1, 2, 3, 4, 5, 6, 8)),
    ("put many in a directory", (0, 1, 2, 3, 4, 5, 6, 8)),
    ("put in a directory", (0, 1, 2, 4, 6, 8, 12, 16)),
    ("link in a directory", (0, 1, 2, 4, 6, 8, 12, 16)),
], ids=lambda case: case if isinstance(case, str) else None)
def test_a_write_stopped_by_memory_error_reopens_as_the_handle_read(tmp_path, scenario, limits):
    outcomes = {run_child(tmp_path, scenario, 6000, extra_mb) for extra_mb in limits}
    assert "memory" in outcomes


LIKE_CHILD = textwrap.dedent(
    """
    import json, random, resource, sys
    from varnoke import DB

    index, extra_mb = sys.argv[1], int(sys.argv[2])
    piece = "".join(random.Random(7).choices("abcdefghijklmnopqrstuvwxyz ", k=10 * 2**20))
    db = DB()
    if index != "none":
        db.execute(f"CREATE INDEX ON c USING {index} (t)")
    db.put("c/hit", json.dumps({"_collection": "c", "t": "<" + piece.upper() + ">"}))
    db.put("c/short", json.dumps({"_collection": "c", "t": piece[:-1]}))
    db.put("c/other", json.dumps({"_collection": "c", "t": "abc"}))
    asks = [("LIKE", "%" + piece.upper() + "%"), ("ILIKE", "%" + piece + "%"), ("LIKE", "%" + piece + "%"),
            ("ILIKE", piece[1:-1])]
    with open("/proc/self/status") as f:
        vm = next(int(line.split()[1]) * 1024 for line in f if line.startswith("VmSize:"))
    hard = resource.getrlimit(resource.RLIMIT_AS)[1]
    resource.setrlimit(resource.RLIMIT_AS, (vm + extra_mb * 2**20, hard))
    answers = []
    for op, pattern in asks:
        answers.append(sorted(h.slug for h in db.query(f"SELECT _key FROM c WHERE t {op} $1", [pattern])))
    resource.setrlimit(resource.RLIMIT_AS, (hard, hard))
    print(json.dumps(answers))
    """
)


# A LIKE pattern costs memory in proportion to its size, and its trigrams only where an index
# selects by them: a 10 MB pattern answers within 64 MB.
@needs_address_space_limit
@pytest.mark.parametrize("index", ["none", "gin", "gist"])
def test_a_large_like_pattern_answers_under_a_memory_limit(index):
    env = dict(os.environ, PYTHONPATH=BUILD)
    done = subprocess.run([sys.executable, "-c", LIKE_CHILD, index, "64"], capture_output=True, text=True, env=env,
                          timeout=300)
    assert done.returncode == 0, done.stderr[-2000:]
    assert json.loads(done.stdout) == [["c/hit"], ["c/hit"], [], ["c/hit", "c/short"]]
