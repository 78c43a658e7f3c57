"""COUNT(*) over two single hops from one start node, which adds up the second hop's list sizes as it
walks the first: counts from starts with fewer and more first steps than it reads ahead, with a
second edge type beside the queried one, and with parallel edges, equal a count made from the edge
list, in memory and in every directory open mode."""

import json

import pytest

from open_modes import DIRECTORY_MODES, open_copy
from varnoke import DB

FIRST_STEPS = [0, 1, 7, 8, 9, 25]  # around the number of ends read ahead
PEOPLE = 30


def edges():
    """(from, to, type) triples: hub h/k knows k people; person i knows (i % 5) others, likes one."""
    out = []
    for k in FIRST_STEPS:
        out += [(f"h/{k}", f"p/{(k + j) % PEOPLE}", "knows") for j in range(k)]
    for i in range(PEOPLE):
        out += [(f"p/{i}", f"p/{(i * 7 + j + 1) % PEOPLE}", "knows") for j in range(i % 5)]
        out.append((f"p/{i}", f"p/{(i + 1) % PEOPLE}", "likes"))
    out.append(("h/9", "p/3", "knows"))  # a second edge from h/9 to p/3
    return out


def populate(db, triples):
    db.put_many([(f"h/{k}", json.dumps({"_collection": "h"})) for k in FIRST_STEPS])
    db.put_many([(f"p/{i}", json.dumps({"_collection": "p"})) for i in range(PEOPLE)])
    for a, b, kind in triples:
        db.link(a, b, kind)


def expected(triples, start, first, second, incoming):
    def step(node, kind):
        return [x for x, y, t in triples if t == kind and y == node] if incoming else \
            [y for x, y, t in triples if t == kind and x == node]
    return sum(len(step(b, second)) for b in step(start, first))


def answers(db, triples):
    for k in FIRST_STEPS:
        for first, second in (("knows", "knows"), ("knows", "likes")):
            for incoming in (False, True):
                arrow = "<-[:{}]-" if incoming else "-[:{}]->"
                query = (f"SELECT COUNT(*) AS n FROM MATCH (a:h){arrow.format(first)}(b){arrow.format(second)}(c) "
                         f"WHERE a._key = '{k}'")
                got = [json.loads(h.payload) for h in db.query(query)]
                want = expected(triples, f"h/{k}", first, second, incoming)
                assert got == [{"n": want}], query


def test_two_hop_counts_equal_the_edge_list():
    db = DB()
    triples = edges()
    populate(db, triples)
    answers(db, triples)
    db.put("x/1", json.dumps({"_collection": "x"}))
    db.link("x/1", "p/1", "other")  # a third type: lists are walked by type
    answers(db, triples)


@pytest.mark.parametrize("mode", DIRECTORY_MODES)
def test_two_hop_counts_in_every_open_mode(tmp_path, mode):
    path = str(tmp_path / "src")
    db = DB(path)
    triples = edges()
    populate(db, triples)
    db.compact()
    later = [("h/8", "p/29", "knows"), ("p/29", "p/0", "knows")]  # written after the compaction
    for a, b, kind in later:
        db.link(a, b, kind)
    triples += later
    answers(db, triples)
    db.close()
    answers(open_copy(path, mode, tmp_path), triples)
