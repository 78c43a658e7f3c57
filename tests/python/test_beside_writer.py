"""Read-only opens beside a live writer in another process: every open sees a state the writer went
through (a prefix of its operations, whether it came from the log or from a compacted file set),
never an error, a mixed set or a warning about the writer's frame in flight."""

import json
import os
import subprocess
import sys
import time

import pytest

from varnoke import DB

NODES = 12
KEPT_EXTRAS = 3
# The writer stops at whichever bound it reaches first.
SECONDS = 2.0
GENERATIONS = 150
# The writer's frames in the append run are large, so that a reader often finds one half written.
PADDING = {"append": 20000, "compact": 8}


def operations(generation, mode):
    """The writer's changes of one generation, in order; the counter node m/0 comes last."""
    pad = "x" * (PADDING[mode] + generation % 7)
    ops = [("put", f"c/{k}", generation, pad) for k in range(NODES)]
    ops.append(("put", f"x/{generation}", generation, ""))
    if generation > KEPT_EXTRAS:
        ops.append(("remove", f"x/{generation - KEPT_EXTRAS}", None, None))
    ops.append(("put", "m/0", generation, ""))
    return ops


def payload(slug, generation, pad):
    return json.dumps({"_collection": slug.split("/")[0], "gen": generation, "pad": pad})


def apply(state, op):
    kind, slug, generation, _ = op
    if kind == "put":
        state[slug] = generation
    else:
        state.pop(slug, None)


class Model:
    """The states the writer passes through, by generation."""

    def __init__(self, mode):
        self.mode = mode
        self.whole = [{}]  # state after every generation up to the index

    def after(self, generation):
        while len(self.whole) <= generation:
            state = dict(self.whole[-1])
            for op in operations(len(self.whole), self.mode):
                apply(state, op)
            self.whole.append(state)
        return self.whole[generation]

    def reachable(self, observed):
        """True when `observed` is the state after some prefix of the writer's operations."""
        generation = observed.get("m/0", 0)
        state = dict(self.after(generation))
        for op in operations(generation + 1, self.mode):
            if state == observed:
                return True
            apply(state, op)
        return False


def writer_main(path, mode, done):
    end = time.monotonic() + SECONDS
    with DB(path) as db:
        db.execute("CREATE TABLE c (gen INTEGER)")
        db.execute("CREATE INDEX ON c USING btree (gen)")
        generation = 0
        while time.monotonic() < end and generation < GENERATIONS:
            generation += 1
            if mode == "append":
                db.begin_bulk()  # the generation's frames reach the file in one large write
            for kind, slug, gen, pad in operations(generation, mode):
                if kind == "put":
                    db.put(slug, payload(slug, gen, pad))
                else:
                    db.remove(slug)
            if mode == "append":
                db.end_bulk()
            if mode == "compact" and generation % 3 == 0:
                db.compact()
                time.sleep(0.002)
    open(done, "w").close()


def read_state(db):
    """slug -> generation as the handle sees it, checked against what an ordered-index query returns."""
    observed = {slug: json.loads(db.get(slug))["gen"] for slug in db.all_slugs()}
    if db.node_count() != len(observed):
        return None, f"node_count {db.node_count()} for {len(observed)} slugs"
    low = observed.get("m/0", 0)
    by_index = sorted(hit.slug for hit in db.query("SELECT * FROM c WHERE gen >= $1", [low]))
    expected = sorted(slug for slug, gen in observed.items() if slug.startswith("c/") and gen >= low)
    if by_index != expected:
        return None, f"index query gave {by_index}, the nodes {expected}"
    return observed, None


def reader_main(path, mode, done):
    model = Model(mode)
    report = {"opens": 0, "failures": []}
    give_up = time.monotonic() + 60
    finished = False
    while not finished and len(report["failures"]) < 5:
        finished = os.path.exists(done)  # one more open after the writer's last change
        if time.monotonic() > give_up:
            report["failures"].append("the writer did not finish")
            break
        try:
            with DB.open_read_only(path) as db:
                observed, problem = read_state(db)
        except OSError as error:
            report["failures"].append(f"OSError: {error}")
            continue
        report["opens"] += 1
        if problem is None and not model.reachable(observed):
            problem = f"a state the writer never had: {sorted(observed.items())}"
        if problem is not None:
            report["failures"].append(problem)
    print(json.dumps(report))


def run_child(function, path, mode, done):
    code = (
        "import sys; sys.path.insert(0, sys.argv[1]); import test_beside_writer as t; "
        f"t.{function}(*sys.argv[2:])"
    )
    env = dict(os.environ, PYTHONPATH=os.pathsep.join(sys.path))
    args = [sys.executable, "-c", code, os.path.dirname(__file__), path, mode, done]
    return subprocess.Popen(args, stdout=subprocess.PIPE, stderr=subprocess.PIPE, text=True, env=env)


@pytest.mark.parametrize("mode", ["append", "compact"])
def test_read_only_opens_beside_a_writer_see_whole_states_and_print_nothing(tmp_path, mode):
    path, done = str(tmp_path / "db"), str(tmp_path / "done")
    DB(path).close()
    writer = run_child("writer_main", path, mode, done)
    reader = run_child("reader_main", path, mode, done)
    reader_out, reader_err = reader.communicate(timeout=120)
    writer_out, writer_err = writer.communicate(timeout=120)
    assert writer.returncode == 0, writer_err
    assert reader.returncode == 0, reader_err
    assert reader_err == ""
    report = json.loads(reader_out)
    assert report["failures"] == []
    assert report["opens"] > 0
    with DB.open_read_only(path) as db:
        final, problem = read_state(db)
    assert problem is None
    assert final.get("m/0", 0) > 0 and Model(mode).after(final["m/0"]) == final
