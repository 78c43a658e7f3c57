"""A brute-force model of SELECT over one collection, and the random draw that tests the engine
against it.

The model reads the stored documents and answers a query from the executor's rules: the per-node
field tests of WHERE (numbers compare as floats, other kinds only by structural equality, a missing
member fails every test but != and IS NULL, LIKE is an in-order containment test of the pattern's
pieces), the one value order of every sort (absent, null, false, true, numbers, strings bytewise,
then arrays and objects, which tie; DESC reverses it whole), OFFSET and LIMIT on the sorted nodes,
projections by output name, DISTINCT before OFFSET and LIMIT (the first row of each value, in the
sorted order), the aggregate row over the numbers of each field, and grouped rows (groups by compact
JSON text on the general path, by ordered-index key on the index group path; their ORDER BY and
DISTINCT, then OFFSET and LIMIT).

Where the rules leave an answer open the comparison only checks what is fixed: rows of one sort key
come in any order (their input order is the listing order of each handle), floating sums are
compared up to rounding. The draw leaves out what the rules leave open or
what the engine does otherwise on purpose: = NULL and IN lists holding NULL (an ordered index's null
key may hold missing members), ordering comparisons with a value that is not a number (refused),
non-aggregate columns beside aggregates (the first node's value), aggregates over a LIMIT that cuts
rows of one sort key, HAVING on an aggregate the SELECT list does not hold (the engine computes it; the rules
would drop every group), nested members named like a top-level field (the raw member scan would
take the later one; the engine reads the top level) and payloads long enough to be read in part.

A history writes documents (put, overwrite, remove, INSERT, UPDATE, DELETE; values given as the text
of JSON objects and arrays among them, which INSERT and UPDATE both store as those values), runs
statements refused part way through (alone and as the first statement of BEGIN ... COMMIT, which
then leaves nothing of the transaction), which must change nothing, declares btree and hash indexes before or after the data, compacts and reopens a directory database in every mode, and
ends on a paged open of a compacted directory with a later write on top; an in-memory database takes
the same writes. At each check both answer random queries, each compared with the model's answer
over the documents that handle holds (its own timestamps included). A mismatch is shrunk to the
writes its query needs.
"""

import functools
import json
import math
import random
from dataclasses import dataclass, field

from twin_histories import OPENERS, history_seeds
from varnoke import DB

COLLECTION = "m"
KEYS = [f"{COLLECTION}/{i}" for i in range(12)]
# Sets of 64 nodes or more are read in one batch by the sort and the equality filters.
WIDE_KEYS = [f"{COLLECTION}/{i}" for i in range(100)]
FIELDS = ["a", "b", "c"]
# Fields that hold one kind of value, when present: a reversed order within one kind shows there.
SINGLE_KIND = {"flag": [True, False], "num": [3, -1, 2.5, 0, 10, 7.25], "word": ["b", "a", "ab", "B", "", "é"]}
NUMBERS = [0, 1, 1.0, 2, 2.5, -1, 3, 3.0, 7.25]
STRINGS = ["a", "b", "B", "ab", "", "a b", "é", "1"]
OTHERS = [None, True, False, [1], [1.0], {"x": 1}, []]
NESTED = [1, 1.0, 2.5, "a", "ab", "3", True, None, [1, 2], {"z": 1}]
TIMESTAMPS = ("_created_unix", "_updated_unix")
# `_key`s a document may bring: another slug's key, one no slug has, a number.
OWN_KEYS = ["0", "1", "q", 5]
OTHER_COLLECTION = "n"
# Texts a value may be given as: those of a JSON object or array are stored as that value.
JSON_TEXTS = ['{"x": 1}', ' {"x": "a", "y": [1]} ', "[1, 2]", "[]", "{}", "[oops]", '{"x": 1} x', '{"y": 2.5}']
MISSING = object()


# ---- Values -----------------------------------------------------------------------------------


def is_number(v):
    return isinstance(v, (int, float)) and not isinstance(v, bool)


def kind(v):
    if v is MISSING:
        return "missing"
    if v is None:
        return "null"
    if isinstance(v, bool):
        return "bool"
    if is_number(v):
        return "number"
    if isinstance(v, str):
        return "string"
    return "array" if isinstance(v, list) else "object"


def same(a, b):
    """Structural equality: same kind and content; 1 and 1.0 differ."""
    if kind(a) != kind(b):
        return False
    if is_number(a):
        return type(a) is type(b) and a == b
    if isinstance(a, list):
        return len(a) == len(b) and all(same(x, y) for x, y in zip(a, b))
    if isinstance(a, dict):
        return a.keys() == b.keys() and all(same(a[k], b[k]) for k in a)
    return a == b


def compact(v):
    return json.dumps(v, separators=(",", ":"), ensure_ascii=False, sort_keys=True)


def typed(v):
    """A value with its JSON kind kept, for comparing answers: 1 and 1.0 stay apart."""
    if is_number(v):
        return ("int" if isinstance(v, int) else "float", v)
    if isinstance(v, dict):
        return ("object", tuple(sorted((k, typed(x)) for k, x in v.items())))
    if isinstance(v, list):
        return ("array", tuple(typed(x) for x in v))
    return (type(v).__name__, v)


KIND_RANK = {"missing": 0, "null": 1, "bool": 2, "number": 3, "string": 4, "array": 5, "object": 5}


def order_key(v):
    """A value's place in the value order: absent, null, false, true, numbers as floats, strings
    bytewise, then arrays and objects, all equal."""
    k = kind(v)
    if k == "bool":
        return (2, v)
    if k == "number":
        return (3, float(v))
    if k == "string":
        return (4, v.encode())
    return (KIND_RANK[k],)


def compare_values(a, b):
    """The value order: -1, 0 or 1."""
    x, y = order_key(a), order_key(b)
    return (x > y) - (x < y)


# ---- Columns ----------------------------------------------------------------------------------
# A column is ("f", name) for a top-level member, ("text", base, member) for base->>'member' and
# ("obj", base, member) for base->'member'.


def column_sql(col):
    if col[0] == "f":
        return col[1]
    return f"{col[1]}{'->>' if col[0] == 'text' else '->'}'{col[2]}'"


def output_name(col):
    return col[1] if col[0] == "f" else col[2]


def column_value(doc, col):
    if not isinstance(doc, dict):
        return MISSING
    if col[0] == "f":
        return doc.get(col[1], MISSING)
    inner = doc.get(col[1], MISSING)
    if not isinstance(inner, dict) or not inner or col[2] not in inner:
        return MISSING
    v = inner[col[2]]
    if col[0] == "obj" or isinstance(v, str):
        return v
    return compact(v)


# ---- Conditions -------------------------------------------------------------------------------
# ("cmp", col, op, value), ("between", col, lo, hi), ("in", col, values), ("notin", col, values),
# ("null", col, negated), ("like", col, pattern, insensitive), ("not", cond), ("or", [[cond]]).


def literal(v):
    if v is None:
        return "NULL"
    if isinstance(v, bool):
        return "TRUE" if v else "FALSE"
    if isinstance(v, str):
        return "'" + v.replace("'", "''") + "'"
    if isinstance(v, list):
        return "[" + ", ".join(map(literal, v)) + "]"
    return repr(float(v)) if not float(v).is_integer() else str(int(v))


def cond_sql(c):
    tag = c[0]
    if tag == "cmp":
        return f"{column_sql(c[1])} {c[2]} {literal(c[3])}"
    if tag == "between":
        return f"{column_sql(c[1])} BETWEEN {literal(c[2])} AND {literal(c[3])}"
    if tag in ("in", "notin"):
        return f"{column_sql(c[1])} {'NOT ' if tag == 'notin' else ''}IN ({', '.join(literal(v) for v in c[2])})"
    if tag == "null":
        return f"{column_sql(c[1])} IS {'NOT ' if c[2] else ''}NULL"
    if tag == "like":
        return f"{column_sql(c[1])} {'ILIKE' if c[3] else 'LIKE'} {literal(c[2])}"
    if tag == "not":
        return f"NOT {cond_sql(c[1])}"
    return "(" + " OR ".join(" AND ".join(cond_sql(x) for x in group) for group in c[1]) + ")"


def literal_value(v):
    """What the SQL literal becomes: numbers are read as floats, in number lists too."""
    if isinstance(v, list):
        return [float(x) for x in v]
    return float(v) if is_number(v) else v


def stored_value(v):
    """What INSERT and UPDATE store for a literal: a string holding the text of one JSON object or
    array (white space around it aside) is that value."""
    v = literal_value(v)
    if isinstance(v, str):
        text = v.strip()
        if len(text) >= 2 and (text[0], text[-1]) in (("[", "]"), ("{", "}")):
            try:
                return json.loads(text)
            except ValueError:
                pass
    return v


def numbers_equal(a, b):
    return is_number(a) and is_number(b) and float(a) == float(b)


def like_matches(text, pattern):
    """LIKE is a containment test: the pieces between '%' occur in order, no end anchors."""
    at = 0
    for piece in (p for p in pattern.strip().split("%") if p):
        found = text.find(piece, at)
        if found < 0:
            return False
        at = found + len(piece)
    return True


def matches(doc, c):
    tag = c[0]
    if tag == "not":
        return not matches(doc, c[1])
    if tag == "or":
        return any(all(matches(doc, x) for x in group) for group in c[1])
    if tag == "notin":
        return not matches(doc, ("in",) + c[1:])
    v = column_value(doc, c[1])
    if tag == "null":
        return (v is MISSING or v is None) != c[2]
    if tag == "cmp" and c[2] == "!=":
        return not matches(doc, ("cmp", c[1], "=", c[3]))
    if v is MISSING:
        return False
    if tag == "cmp" and c[2] == "=":
        want = literal_value(c[3])
        return numbers_equal(v, want) or same(v, want)
    if tag == "in":
        return any(same(v, literal_value(w)) or numbers_equal(v, w) for w in c[2])
    if tag == "like":
        if not isinstance(v, str):
            return False
        text, pattern = (v.lower(), c[2].lower()) if c[3] else (v, c[2])
        return like_matches(text, pattern)
    if not is_number(v):
        return False
    x = float(v)
    if tag == "between":
        return float(c[2]) <= x <= float(c[3])
    t = float(c[3])
    return {"<": x < t, "<=": x <= t, ">": x > t, ">=": x >= t}[c[2]]


# ---- Queries ----------------------------------------------------------------------------------


@dataclass
class Query:
    """SELECT [DISTINCT] columns FROM m [WHERE …] [GROUP BY g [HAVING …]] [ORDER BY …] [LIMIT [OFFSET]].
    `columns` are (column, alias or None) for row queries and group keys, or ("agg", FN, field,
    alias) for aggregates; None selects *."""

    columns: list = None
    where: list = field(default_factory=list)
    order: list = field(default_factory=list)  # (column, descending)
    limit: int = None
    offset: int = None
    distinct: bool = False
    group: str = None
    # ("agg", alias of a selected aggregate, its SQL, op, number) or ("key", a value the group field
    # equals)
    having: tuple = None

    def sql(self):
        parts = ["SELECT", "DISTINCT" if self.distinct else None, self.columns_sql(), f"FROM {COLLECTION}"]
        if self.where:
            parts.append("WHERE " + " AND ".join(cond_sql(c) for c in self.where))
        if self.group:
            parts.append(f"GROUP BY {self.group}")
        if self.having and self.having[0] == "key":
            parts.append(f"HAVING {self.group} = {literal(self.having[1])}")
        elif self.having:
            parts.append(f"HAVING {' '.join(self.having[-3:-1])} {literal(self.having[-1])}")
        if self.order:
            parts.append("ORDER BY " + ", ".join(column_sql(c) + (" DESC" if d else "") for c, d in self.order))
        if self.limit is not None:
            parts.append(f"LIMIT {self.limit}")
        if self.offset is not None:
            parts.append(f"OFFSET {self.offset}")
        return " ".join(p for p in parts if p)

    def columns_sql(self):
        if self.columns is None:
            return "*"
        out = []
        for col in self.columns:
            if col[0] == "agg":
                out.append(f"{aggregate_sql(col[1], col[2])} AS {col[3]}")
            else:
                out.append(column_sql(col[0]) + (f" AS {col[1]}" if col[1] else ""))
        return ", ".join(out)

    def aggregates(self):
        return [c for c in self.columns or [] if c[0] == "agg"]


def aggregate_sql(function, fld):
    if function == "COUNTD":
        return f"COUNT(DISTINCT {fld})"
    return f"{function}({fld})"


# ---- The model's answers ----------------------------------------------------------------------
# An answer is an `Expected`: the rows in order where the order is fixed, else what is fixed about
# them; `check` compares the engine's rows with it.


def project(doc, columns):
    if columns is None:
        return doc
    row = {}
    for col, alias in columns:
        v = column_value(doc, col)
        if v is not MISSING:
            row[alias or output_name(col)] = v
    return row


def sort_key_of(doc, order):
    return [column_value(doc, col) for col, _ in order]


def compare_keys(x, y, order):
    for (_, descending), a, b in zip(order, x, y):
        r = compare_values(a, b)
        if r:
            return -r if descending else r
    return 0


def sorted_blocks(items, order, key):
    """Items sorted by their key under the comparator, as blocks of equal keys."""
    ordered = sorted(items, key=functools.cmp_to_key(lambda x, y: compare_keys(key(x), key(y), order)))
    blocks = []
    for item in ordered:
        if blocks and compare_keys(key(blocks[-1][0]), key(item), order) == 0:
            blocks[-1].append(item)
        else:
            blocks.append([item])
    return blocks


def page(blocks, offset, limit):
    """The blocks a page of rows covers: (block, how many of its rows the page takes)."""
    start = offset or 0
    end = math.inf if limit is None else start + limit
    out, at = [], 0
    for block in blocks:
        lo, hi = max(start, at), min(end, at + len(block))
        if hi > lo:
            out.append((block, hi - lo))
        at += len(block)
    return out


@dataclass
class Expected:
    """What the engine's rows must be. `pages` are (candidates, count): `count` rows drawn from the
    candidate rows, as (slug, value) pairs. When `ordered` the pages follow each other in order
    (each page one sort key, its rows in any order); otherwise there is one page, and a count of
    None fixes only that every row is a candidate."""

    pages: list
    ordered: bool
    slugs: bool = False  # the rows stand for nodes: their slugs count
    key: str = None  # a group field the null group may show or not: compared as null
    distinct: bool = False
    close: bool = False  # floats compared up to rounding

    def text(self, pair):
        slug, row = pair
        return (slug if self.slugs else "") + " " + row_text(row, self.close, self.key)


def row_text(row, close=False, key=None):
    if key is not None and isinstance(row, dict):
        row = dict(row)
        row.setdefault(key, None)
    if close:
        row = {k: round(v, 9) if isinstance(v, float) else v for k, v in row.items()} if isinstance(row, dict) else row
    return repr(typed(row))


def check(expected, got):
    """None when `got` fits, else a description of the first difference."""
    rows = [expected.text(pair) for pair in got]
    if expected.distinct and len(set(rows)) != len(rows):
        return "DISTINCT rows repeat"
    if not expected.ordered:
        (candidates, count), = expected.pages
        want = sorted(expected.text(pair) for pair in candidates)
        if count is None:  # only membership is fixed
            missing = [r for r in rows if r not in want]
            return f"rows not in the answer: {missing}" if missing else None
        if count == len(want):
            return None if sorted(rows) == want else f"rows differ:\n  want {want}\n  got  {sorted(rows)}"
        if len(rows) != count:
            return f"{len(rows)} rows, want {count} of {want}"
        return None if drawn_from(rows, want) else f"rows {sorted(rows)} are not {count} of {want}"
    at = 0
    for candidates, count in expected.pages:
        have = rows[at:at + count]
        want = sorted(expected.text(pair) for pair in candidates)
        if len(have) != count:
            return f"{len(rows)} rows, want {sum(p[1] for p in expected.pages)}"
        if not drawn_from(have, want):
            return f"rows {at}..{at + count - 1}: {sorted(have)} are not {count} of {want}"
        at += count
    return None if at == len(rows) else f"{len(rows)} rows, want {at}"


def drawn_from(rows, candidates):
    """Whether `rows` are distinct draws from `candidates` (a candidate once at most)."""
    left = list(candidates)
    for r in rows:
        if r not in left:
            return False
        left.remove(r)
    return True


def answer(query, docs, ordered_fields):
    """The model's answer to `query` over `docs` (slug -> stored document)."""
    nodes = [(slug, doc) for slug, doc in docs.items() if all(matches(doc, c) for c in query.where)]
    if query.group is not None:
        return group_answer(query, nodes, ordered_fields)
    if query.aggregates():
        return aggregate_answer(query, nodes)
    return rows_answer(query, nodes)


def rows_answer(query, nodes):
    """Node rows: DISTINCT on the rows of the sorted nodes, then OFFSET and LIMIT."""
    columns = query.columns
    if query.order:
        blocks = sorted_blocks(nodes, query.order, lambda n: sort_key_of(n[1], query.order))
        if not query.distinct:
            taken = page(blocks, query.offset, query.limit)
            return Expected([([(s, project(d, columns)) for s, d in b], n) for b, n in taken], ordered=True,
                            slugs=True)
        blocks = distinct_blocks([[project(d, columns) for _, d in b] for b in blocks])
        return Expected(page(blocks, query.offset, query.limit), ordered=True, distinct=True)
    if query.distinct:
        rows = unique([project(d, columns) for _, d in nodes])
        return Expected([(rows, paged_count(len(rows), query))], ordered=False, distinct=True)
    return Expected([([(s, project(d, columns)) for s, d in nodes], paged_count(len(nodes), query))],
                    ordered=False, slugs=True)


def paged_count(size, query):
    """How many of `size` rows OFFSET and LIMIT leave."""
    return max(0, min(size - (query.offset or 0), size if query.limit is None else query.limit))


def distinct_blocks(blocks):
    """Blocks of rows of equal sort keys, each row kept in the block where its value first shows (a
    value first shown in a block may be any row of it), as (slug, row) pairs whose slug plays no part."""
    seen, out = set(), []
    for block in blocks:
        fresh = []
        for r in block:
            text = compact(r)
            if text not in seen:
                seen.add(text)
                fresh.append(("", r))
        if fresh:
            out.append(fresh)
    return out


def unique(rows):
    """The rows DISTINCT keeps, as (slug, row) pairs whose slug plays no part."""
    seen, out = set(), []
    for r in rows:
        text = compact(r)
        if text not in seen:
            seen.add(text)
            out.append(("", r))
    return out


class Agg:
    def __init__(self, function, fld):
        self.function, self.field = function, fld
        self.rows, self.numbers, self.written, self.texts = 0, [], [], set()

    def feed(self, doc):
        self.rows += 1
        if self.field == "*":
            return
        v = doc.get(self.field, MISSING) if isinstance(doc, dict) else MISSING
        if self.function == "COUNTD":
            if v is not MISSING and v is not None:
                self.texts.add(compact(v))
        elif is_number(v):
            self.numbers.append(float(v))
            self.written.append(v)

    def value(self):
        f, xs = self.function, self.numbers
        if f == "COUNT":
            return self.rows if self.field == "*" else len(xs)
        if f == "COUNTD":
            return len(self.texts)
        if f == "SUM":
            return math.fsum(xs)
        if not xs:
            return None
        if f == "AVG":
            return math.fsum(xs) / len(xs)
        return number_end(self.written, f == "MAX")


def number_end(numbers, largest):
    """MIN or MAX as a document writes it: of the numbers equal to the end value, an integer first,
    then -0.0 for MIN and 0.0 for MAX, else the first."""
    end = max(numbers) if largest else min(numbers)
    tied = [v for v in numbers if v == end]
    zero = "0.0" if largest else "-0.0"
    return next((v for v in tied if isinstance(v, int)), next((v for v in tied if repr(v) == zero), tied[0]))


def aggregate_answer(query, nodes):
    """The one aggregate row over the nodes that ORDER BY, OFFSET and LIMIT pick; None when the
    pick is not fixed (a LIMIT cutting rows of one sort key), unless only COUNT(*) is asked."""
    if query.limit is not None:
        counts_only = all(fn == "COUNT" and fld == "*" for _, fn, fld, _ in query.aggregates())
        if query.order:
            blocks = sorted_blocks(nodes, query.order, lambda n: sort_key_of(n[1], query.order))
            taken = page(blocks, query.offset, query.limit)
            if not counts_only and any(n != len(b) for b, n in taken):
                return None
            nodes = [node for b, n in taken for node in b[:n]]
        elif counts_only:
            nodes = nodes[query.offset or 0:][:query.limit]
        else:
            return None
    states = [(alias, Agg(fn, fld)) for _, fn, fld, alias in query.aggregates()]
    for _, doc in nodes:
        for _, state in states:
            state.feed(doc)
    return Expected([([("", {alias: s.value() for alias, s in states})], 1)], ordered=False, close=True)


def scalar_key(v):
    """An ordered index's key of a member: missing members sit under the null key; arrays and
    objects have none."""
    if v is MISSING or v is None:
        return (0, 0)
    if isinstance(v, bool):
        return (1, v)
    if is_number(v):
        return (2, float(v))
    if isinstance(v, str):
        return (3, v.encode())
    return None


def key_json(key):
    return None if key[0] == 0 else key[1].decode() if key[0] == 3 else key[1]


def index_group_path(query, ordered_fields, nodes):
    """Whether the grouped rows come from the group field's ordered index: only where its keys are
    the groups, every member having one (no array or object) and the members of one number key
    writing it one way (1 and 1.0, 0 and -0.0 are one key and two groups)."""
    aggs = query.aggregates()
    if not (query.group in ordered_fields and aggs and not query.where and query.having is None
            and query.offset is None
            and all(fn != "COUNTD" and fld in ordered_fields | {"*"} for _, fn, fld, _ in aggs)):
        return False
    texts = {}
    for _, doc in nodes:
        v = doc.get(query.group, MISSING)
        key = scalar_key(v)
        if key is None:
            return False
        texts.setdefault(key, set()).add(compact(v) if is_number(v) else "")
    return all(len(t) == 1 for t in texts.values())


def group_answer(query, nodes, ordered_fields):
    g = query.group
    if index_group_path(query, ordered_fields, nodes):
        groups = {}
        for _, doc in nodes:
            groups.setdefault(scalar_key(doc.get(g, MISSING)), []).append(doc)
        rows = [group_row(query, docs, {g: key_json(key)}) for key, docs in sorted(groups.items())]
        # Under an ORDER BY the rows sort as on the general path: an index never changes the order.
        blocks = (sorted_blocks(rows, query.order, lambda r: [r.get(c[1], MISSING) for c, _ in query.order])
                  if query.order else [[r] for r in rows])
        return Expected([([("", r) for r in b], n) for b, n in page(blocks, None, query.limit)], ordered=True,
                        close=True)
    groups = {}
    for _, doc in nodes:
        groups.setdefault(compact(doc.get(g)), []).append(doc)
    rows = []
    for docs in groups.values():
        shown = {g: docs[0][g]} if g in docs[0] else {}
        row = group_row(query, docs, shown)
        if query.having and not having_holds(row, shown, g, query.having):
            continue
        # A null group of explicit nulls and missing members shows the field only when the member
        # met first held the null (rows compare with the field set to null); either way it sorts
        # before every other group.
        rows.append(row)
    if query.order:
        blocks = sorted_blocks(rows, query.order, lambda r: [r.get(c[1], MISSING) for c, _ in query.order])
        if query.distinct:
            return Expected(page(distinct_blocks(blocks), query.offset, query.limit), ordered=True, close=True,
                            distinct=True, key=g)
        taken = page(blocks, query.offset, query.limit)
        return Expected([([("", r) for r in b], n) for b, n in taken], ordered=True, close=True, key=g)
    if query.distinct:
        picked = unique(rows)
        return Expected([(picked, paged_count(len(picked), query))], ordered=False, close=True, distinct=True, key=g)
    return Expected([([("", r) for r in rows], paged_count(len(rows), query))], ordered=False, close=True, key=g)


def group_row(query, docs, key_values):
    row = {}
    for col in query.columns:
        if col[0] == "agg":
            state = Agg(col[1], col[2])
            for doc in docs:
                state.feed(doc)
            row[col[3]] = state.value()
        elif col[0][1] in key_values:
            row[col[1] or col[0][1]] = key_values[col[0][1]]
    return row


def having_holds(row, key_values, g, having):
    """HAVING reads the group's selected aggregates by their SQL, and its field."""
    if having[0] == "key":
        return matches(key_values, ("cmp", ("f", g), "=", having[1]))
    _, alias, _, op, number = having
    v = row.get(alias)
    return is_number(v) and {">": v > number, "<": v < number, ">=": v >= number}[op]


# ---- The random draw --------------------------------------------------------------------------


def random_value(rng, numbers=0.55, strings=0.25):
    roll = rng.random()
    if roll < numbers:
        return rng.choice(NUMBERS)
    if roll < numbers + strings:
        return rng.choice(STRINGS)
    return rng.choice(OTHERS)


def random_document(rng):
    doc = {"_collection": COLLECTION}
    for name, (numbers, strings) in zip(FIELDS, [(0.6, 0.2), (0.2, 0.65), (0.3, 0.3)]):
        if rng.random() < 0.85:
            doc[name] = random_value(rng, numbers, strings)
    for name, values in SINGLE_KIND.items():
        if rng.random() < 0.9:
            doc[name] = rng.choice(values)
    if rng.random() < 0.7:
        doc["o"] = {k: rng.choice(NESTED) for k in ("x", "y") if rng.random() < 0.75}
    roll = rng.random()
    if roll < 0.08:
        doc["_key"] = rng.choice(OWN_KEYS)  # not its slug's key, or a number
    elif roll < 0.1:
        doc["_collection"] = OTHER_COLLECTION  # a slug of m held by another collection
    return doc


def random_column(rng):
    roll = rng.random()
    if roll < 0.7:
        return ("f", rng.choice(FIELDS))
    if roll < 0.82:
        return ("f", rng.choice(["_key", "_id", "_collection", "_slug"]))
    return (rng.choice(["text", "obj"]), "o", rng.choice(["x", "y"]))


def random_literal(rng, numbers_only=False, lists=True):
    """A literal; a number list only where it is a value (INSERT takes one for a vector)."""
    if numbers_only or rng.random() < 0.5:
        return rng.choice([0, 1, 2, 2.5, 3, -1, 7.25, 10])
    return rng.choice(STRINGS + [True, False] + ([[1], [1, 2], []] if lists else []))


def random_condition(rng, depth=0):
    col = random_column(rng)
    roll = rng.random()
    if roll < 0.3:
        return ("cmp", col, rng.choice(["=", "!="]), random_literal(rng) if col[1] != "_key" else rng.choice(
            [k.split("/")[1] for k in KEYS[:3]] + ["50"] + OWN_KEYS))
    if roll < 0.5:
        return ("cmp", col, rng.choice(["<", "<=", ">", ">="]), random_literal(rng, True))
    if roll < 0.57:
        lo = rng.choice([-1, 0, 1, 2])
        return ("between", col, lo, lo + rng.choice([0, 1, 2.5]))
    if roll < 0.67:
        return (rng.choice(["in", "in", "notin"]), col, [random_literal(rng) for _ in range(rng.randint(1, 3))])
    if roll < 0.75:
        return ("null", col, rng.random() < 0.5)
    if roll < 0.83:
        core = rng.choice(["a", "b", "B", "ab", "é", "1"])
        pattern = rng.choice([core, core + "%", "%" + core, "%" + core + "%", "%"])
        return ("like", col, pattern, rng.random() < 0.4)
    if depth < 2 and roll < 0.9:
        return ("not", random_condition(rng, depth + 1))
    if depth < 2:
        return ("or", [[random_condition(rng, depth + 1) for _ in range(rng.randint(1, 2))]
                       for _ in range(rng.randint(1, 3))])
    return ("null", col, False)


def random_stored_literal(rng):
    """A value an INSERT or UPDATE writes: a literal, or now and then a JSON text."""
    return rng.choice(JSON_TEXTS) if rng.random() < 0.2 else random_literal(rng, lists=False)


def random_rows(rng, keys):
    return [(rng.choice(keys).split("/")[1], random_stored_literal(rng), random_stored_literal(rng))
            for _ in range(rng.randint(1, 3))]


def random_where(rng, stamps=()):
    conds = [random_condition(rng) for _ in range(rng.choice([0, 0, 1, 1, 1, 2]))]
    if stamps and rng.random() < 0.15:
        conds.append(("cmp", ("f", rng.choice(TIMESTAMPS)), rng.choice(["<", "<=", ">", ">=", "=", "!="]),
                      rng.choice(stamps)))
    return conds


def random_order(rng):
    keys = []
    for _ in range(rng.choice([1, 1, 1, 2, 3])):
        roll = rng.random()
        if roll < 0.55:
            col = ("f", rng.choice(FIELDS))
        elif roll < 0.75:
            col = ("f", rng.choice(list(SINGLE_KIND)))
        elif roll < 0.9:
            col = ("f", rng.choice(["_key", "_id", "_created_unix", "_updated_unix", "_slug"]))
        else:
            col = ("text", "o", rng.choice(["x", "y"]))
        keys.append((col, rng.random() < 0.4))
    return keys


def random_paging(rng, query):
    if rng.random() < 0.5:
        query.limit = rng.choice([0, 1, 2, 3, 5, 20])
        if rng.random() < 0.4:
            query.offset = rng.choice([0, 1, 2, 4, 30])


def random_query(rng, stamps=()):
    """A query; `stamps` are timestamps the documents hold, for conditions on them."""
    roll = rng.random()
    if roll < 0.6:
        q = Query(where=random_where(rng, stamps))
        if rng.random() < 0.85:
            q.columns = []
            for _ in range(rng.randint(1, 3)):
                col = random_column(rng) if rng.random() < 0.95 else ("f", rng.choice(TIMESTAMPS))
                q.columns.append((col, rng.choice([None, None, None, "z", "a"])))
        q.distinct = rng.random() < 0.2
        if rng.random() < 0.7:
            q.order = random_order(rng)
        random_paging(rng, q)
        return q
    if roll < 0.78:
        q = Query(columns=random_aggregates(rng), where=random_where(rng, stamps))
        if rng.random() < 0.3:
            q.order = random_order(rng)
            random_paging(rng, q)
        return q
    g = rng.choice(FIELDS + list(SINGLE_KIND))
    q = Query(columns=[(("f", g), None)] + random_aggregates(rng), group=g)
    if rng.random() < 0.4:
        q.where = random_where(rng, stamps)
    roll = rng.random()
    if roll < 0.15:
        alias, fn, fld = q.columns[1][3], q.columns[1][1], q.columns[1][2]
        q.having = ("agg", alias, aggregate_sql(fn, fld), rng.choice([">", "<", ">="]), rng.choice([0, 1, 2]))
    elif roll < 0.2:
        q.having = ("key", random_literal(rng))
    if rng.random() < 0.6:
        names = [("f", g)] + [("f", c[3]) for c in q.columns[1:]]
        q.order = [(rng.choice(names), rng.random() < 0.4)]
    q.distinct = rng.random() < 0.15
    random_paging(rng, q)
    if q.offset is not None and rng.random() < 0.5:
        q.offset = None
    return q


def random_aggregates(rng):
    out = []
    for i in range(rng.randint(1, 3)):
        fn = rng.choice(["COUNT", "COUNT", "SUM", "AVG", "MIN", "MAX", "COUNTD"])
        fld = "*" if fn == "COUNT" and rng.random() < 0.5 else rng.choice(FIELDS + ["_updated_unix"])
        out.append(("agg", fn, fld, f"g{i}"))
    return out


# ---- Histories --------------------------------------------------------------------------------


def random_history(rng, length):
    """Operations: ("put", slug, doc), ("remove", slug), ("insert", rows), ("update", assignments,
    where), ("delete", where), ("index", kind, field), ("compact",), ("reopen", mode), ("check",)."""
    ops = []
    keys = KEYS
    if rng.random() < 0.3:
        keys = WIDE_KEYS
        ops.append(("load", [(slug, random_document(rng)) for slug in rng.sample(keys, rng.randint(60, 90))]))
    for _ in range(length):
        roll = rng.random()
        if roll < 0.4:
            ops.append(("put", rng.choice(keys), random_document(rng)))
        elif roll < 0.48:
            ops.append(("remove", rng.choice(keys)))
        elif roll < 0.55:
            ops.append(("insert", random_rows(rng, keys)))
        elif roll < 0.63:
            sets = [(rng.choice(FIELDS + ["o"]), random_stored_literal(rng)) for _ in range(rng.randint(1, 2))]
            ops.append(("update", sets, random_where(rng)))
        elif roll < 0.67:
            ops.append(("delete", [random_condition(rng)]))
        elif roll < 0.74:
            ops.append(("index", rng.choice(["btree", "hash"]), rng.choice(FIELDS + list(SINGLE_KIND))))
        elif roll < 0.8:
            ops.append(("compact",))
        elif roll < 0.88:
            ops.append(("reopen", rng.choice(list(OPENERS))))
        elif roll < 0.9:
            ops.append(("refused_insert", rng.sample(keys, 2), random_stored_literal(rng)))
        elif roll < 0.92:
            sets = [(rng.choice(FIELDS), random_stored_literal(rng))]
            ops.append(("refused_update", sets, random_where(rng)))
        elif roll < 0.94:
            ops.append(("refused_in_transaction", random_rows(rng, keys), rng.sample(keys, 2), random_rows(rng, keys)))
        else:
            ops.append(("check",))
    # Always end on the paged open of a compacted directory with writes held on top.
    ops += [("compact",), ("put", rng.choice(keys), random_document(rng)), ("reopen", "paged"), ("check",)]
    return ops


@dataclass
class Mismatch:
    seed: int
    step: int
    handle: str
    sql: str
    problem: str
    query: Query = None

    def describe(self, ops):
        shown = "\n    ".join(f"{i}: {op!r}" for i, op in enumerate(ops))
        return (f"seed {self.seed}, step {self.step}, {self.handle}\n  {self.sql}\n  {self.problem}\n"
                f"  history:\n    {shown}")


class Player:
    """Plays a history on a directory database and an in-memory one, keeping the model's documents
    (without timestamps) and the fields with an ordered index."""

    def __init__(self, path, seed, queries):
        self.path, self.seed, self.queries = path, seed, queries
        self.memory, self.subject, self.mode = DB(), DB(path), "path"
        self.docs, self.ordered, self.declared = {}, set(), set()
        self.rng = random.Random(seed * 31 + 7)
        self.mismatches = []
        self.step = 0

    def close(self):
        self.memory.close()
        self.subject.close()

    def handles(self):
        return [("memory", self.memory), (self.mode, self.subject)]

    def writable(self):
        if self.mode == "read-only":
            self.reopen("path")
        return [self.memory, self.subject]

    def reopen(self, mode):
        self.subject.close()
        self.subject = OPENERS[mode](self.path)
        self.mode = mode

    def play(self, ops):
        for self.step, op in enumerate(ops):
            getattr(self, "op_" + op[0])(*op[1:])
            if self.mismatches:
                return

    def execute(self, sql):
        for db in self.writable():
            db.execute(sql)

    def op_put(self, slug, doc):
        for db in self.writable():
            db.put(slug, json.dumps(doc))
        if doc["_collection"] != COLLECTION:
            self.docs.pop(slug, None)
            return
        self.docs[slug] = dict(doc, _id=slug, _key=doc.get("_key", slug.split("/", 1)[1]))

    def op_load(self, docs):
        for slug, doc in docs:
            self.op_put(slug, doc)

    def op_remove(self, slug):
        for db in self.writable():
            db.remove(slug)
        self.docs.pop(slug, None)

    def op_insert(self, rows):
        self.execute(insert_sql(rows))
        self.inserted(rows)

    def inserted(self, rows):
        for k, a, b in rows:
            slug = f"{COLLECTION}/{k}"
            self.docs[slug] = {"_collection": COLLECTION, "_id": slug, "_key": k, "a": stored_value(a),
                               "b": stored_value(b)}

    def op_update(self, sets, where):
        self.execute(update_sql(sets, where))
        for doc in self.docs.values():
            if all(matches(doc, c) for c in where):
                for f, v in sets:
                    doc[f] = stored_value(v)

    def refuse(self, sqls, refused=True):
        """Runs the statements on every handle; the last must be refused (when `refused`) and the
        others taken."""
        self.writable()
        for name, db in self.handles():
            for sql in sqls[:-1]:
                db.execute(sql)
            try:
                db.execute(sqls[-1])
                problem = "taken, though refused" if refused else None
            except OSError as e:
                problem = None if refused else f"refused: {e}"
            if problem:
                self.mismatches.append(Mismatch(self.seed, self.step, name, sqls[-1], problem))

    def op_refused_insert(self, keys, value):
        """Rows whose vectors of one field differ in length: the second row is refused, and with
        it the first."""
        (k1, k2) = (key.split("/", 1)[1] for key in keys)
        self.refuse([f"INSERT INTO {COLLECTION} (_key, a, v) VALUES ({literal(k1)}, {literal(value)}, [1, 2, 3]), "
                     f"({literal(k2)}, {literal(value)}, [1, 2])"])

    def op_refused_update(self, sets, where):
        """The vectors a matched row would be given differ in length: refused whole when a row
        matches."""
        sql = update_sql(sets + [("v", [1, 2]), ("v", [1, 2, 3])], where)
        self.refuse([sql], any(all(matches(d, c) for c in where) for d in self.docs.values()))

    def op_refused_in_transaction(self, rows, keys, after):
        """BEGIN, a refused INSERT, rows, COMMIT: nothing of the transaction stays. (Rows before the
        refused statement stay in memory only: a directory's handle takes the COMMIT back whole.)"""
        (k1, k2) = (key.split("/", 1)[1] for key in keys)
        refused = (f"INSERT INTO {COLLECTION} (_key, v) VALUES ({literal(k1)}, [1, 2, 3]), "
                   f"({literal(k2)}, [1, 2])")
        self.refuse(["BEGIN", refused, insert_sql(rows), insert_sql(after), "COMMIT"])

    def op_delete(self, where):
        self.execute(f"DELETE FROM {COLLECTION} WHERE " + " AND ".join(map(cond_sql, where)))
        for slug in [s for s, d in self.docs.items() if all(matches(d, c) for c in where)]:
            del self.docs[slug]

    def op_index(self, kind_, fld):
        if (kind_, fld) in self.declared:
            return
        self.declared.add((kind_, fld))
        self.execute(f"CREATE INDEX ON {COLLECTION} USING {kind_} ({fld})")
        self.ordered.add(fld)

    def op_compact(self):
        self.writable()
        self.subject.compact()

    def op_reopen(self, mode):
        self.reopen(mode)

    def op_check(self):
        for name, db in self.handles():
            stored = self.stored(name, db)
            if stored is None:
                return
            stamps = sorted({d[t] for d in stored.values() for t in TIMESTAMPS if t in d})
            for _ in range(self.queries):
                self.check_query(name, db, random_query(self.rng, stamps), stored)
                if self.mismatches:
                    return

    def stored(self, name, db):
        """The handle's documents, once they are the model's (timestamps aside)."""
        sql = f"SELECT * FROM {COLLECTION}"
        stored = {h.slug: json.loads(h.payload) for h in db.query(sql)}
        bare = {slug: {k: v for k, v in doc.items() if k not in TIMESTAMPS} for slug, doc in stored.items()}
        want = sorted(repr((s, typed(d))) for s, d in self.docs.items())
        have = sorted(repr((s, typed(d))) for s, d in bare.items())
        if want != have:
            self.mismatches.append(Mismatch(self.seed, self.step, name, sql,
                                            f"documents differ:\n  want {want}\n  got  {have}"))
            return None
        return stored

    def check_query(self, name, db, query, stored):
        sql = query.sql()
        expected = answer(query, stored, self.ordered)
        if expected is None:
            return
        try:
            got = [(h.slug, json.loads(h.payload) if h.payload is not None else None) for h in db.query(sql)]
        except (OSError, ValueError) as e:
            self.mismatches.append(Mismatch(self.seed, self.step, name, sql, f"refused: {e}", query))
            return
        problem = check(expected, got)
        if problem:
            self.mismatches.append(Mismatch(self.seed, self.step, name, sql, problem, query))

    def op_ask(self, query):
        """The one query of a shrunk history (None: the documents alone), on every handle."""
        for name, db in self.handles():
            stored = self.stored(name, db)
            if stored is None or self.mismatches:
                return
            if query is not None:
                self.check_query(name, db, query, stored)


def insert_sql(rows):
    values = ", ".join(f"({literal(k)}, {literal(a)}, {literal(b)})" for k, a, b in rows)
    return f"INSERT INTO {COLLECTION} (_key, a, b) VALUES {values}"


def update_sql(sets, where):
    assignments = ", ".join(f"{f} = {literal(v)}" for f, v in sets)
    sql = f"UPDATE {COLLECTION} SET {assignments}"
    if where:
        sql += " WHERE " + " AND ".join(map(cond_sql, where))
    return sql


def run_history(tmp_path, seed, length, queries=12):
    """The mismatches of history `seed` and the history itself, shrunk to the writes the first
    mismatch needs."""
    ops = random_history(random.Random(seed), length)
    mismatches = play(tmp_path / f"db{seed}", seed, ops, queries)
    if not mismatches:
        return [], ops
    first = mismatches[0]
    return mismatches, shrink(tmp_path, seed, ops[:first.step] + [("ask", first.query)])


def play(path, seed, ops, queries=0):
    player = Player(str(path), seed, queries)
    try:
        player.play(ops)
    finally:
        player.close()
    return player.mismatches


def shrink(tmp_path, seed, ops):
    """Drops one operation at a time, last first, while the final query still mismatches."""
    tries = 0
    at = len(ops) - 2
    while at >= 0:
        shorter = ops[:at] + ops[at + 1:]
        tries += 1
        if play(tmp_path / f"shrink{seed}-{tries}", seed, shorter):
            ops = shorter
        at -= 1
    return ops
