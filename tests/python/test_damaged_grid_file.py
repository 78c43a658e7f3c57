"""A damaged spatialgrid.bin is never served: every open mode notes the point coordinates of the
grid file's slots and checks its ids, counts and offsets, and whatever fails a check (or disagrees
with the nodes) is rebuilt from the data. Each case below damages one field of the file on purpose
and must give the intact directory's answers in every mode."""

import json
import math
import os
import random
import shutil
import struct

import pytest

from open_modes import DIRECTORY_MODES, open_mode
from varnoke import DB

META_AT = 24
META_SIZE = 56
CELL_SIZE = 20


def document(i, rng):
    x, y = 10 + rng.random(), 40 + rng.random()
    if i % 6 == 5:
        ring = [[x, y], [x + 0.05, y], [x + 0.05, y + 0.05], [x, y + 0.05], [x, y]]
        geometry = {"type": "Polygon", "coordinates": [ring]}
    else:
        geometry = {"type": "Point", "coordinates": [x, y]}
    return {"_collection": "c", "n": i, "geometry": geometry}


QUERIES = [
    "SELECT _key FROM c WHERE ST_DWITHIN(geometry, POINT(10.5 40.5), 25000)",
    "SELECT _key FROM c WHERE ST_DWITHIN(geometry, POINT(10.1 40.9), 9000)",
    "SELECT _key FROM c WHERE ST_DWITHIN(geometry, POINT(10.5 40.5), 200000)",
    "SELECT _key FROM c WHERE ST_INTERSECTS(geometry, POLYGON((10.2 40.2, 10.7 40.2, 10.7 40.6, 10.2 40.6, 10.2 40.2)))",
    "SELECT _key FROM c ORDER BY ST_DISTANCE(geometry, POINT(10.3 40.3)) ASC LIMIT 7",
]


def answers(db):
    out = {sql: sorted(h.slug for h in db.query(sql)) for sql in QUERIES}
    out["count"] = json.loads(db.query("SELECT COUNT(*) AS n FROM c")[0].payload)["n"]
    return out


@pytest.fixture(scope="module")
def compacted(tmp_path_factory):
    path = str(tmp_path_factory.mktemp("grid") / "db")
    rng = random.Random(11)
    with DB(path) as db:
        db.execute("CREATE INDEX ON c USING spatial (geometry)")
        db.put_many([(f"c/{i}", json.dumps(document(i, rng))) for i in range(90)])
        db.compact()
    with DB.open_read_only(path) as db:
        want = answers(db)
    with open(os.path.join(path, "spatialgrid.bin"), "rb") as f:
        return path, f.read(), want


class Layout:
    """Where the sections of a grid file image lie."""

    def __init__(self, image):
        self.image = image
        (self.n,) = struct.unpack_from("<I", image, 20)
        self.cells_count_at = META_AT + META_SIZE * self.n
        (self.c,) = struct.unpack_from("<I", image, self.cells_count_at)
        self.cells_at = self.cells_count_at + 4
        self.len_at = self.cells_at + CELL_SIZE * self.c
        self.ids_at = self.len_at + 8

    def meta_id(self, i):
        return struct.unpack_from("<Q", self.image, META_AT + META_SIZE * i)[0]

    def cell(self, i):
        return struct.unpack_from("<iiQI", self.image, self.cells_at + CELL_SIZE * i)

    def crowded_cell(self):
        """The first cell listing at least two ids."""
        return next(i for i in range(self.c) if self.cell(i)[3] >= 2)


def patched(image, at, fmt, value):
    out = bytearray(image)
    struct.pack_into(fmt, out, at, value)
    return bytes(out)


def swapped(image, a, b, size):
    out = bytearray(image)
    out[a:a + size], out[b:b + size] = image[b:b + size], image[a:a + size]
    return bytes(out)


def damages(image):
    """(name, damaged image) pairs, one field each."""
    lay = Layout(image)
    out = []
    for cut in sorted({1, 8, 23, META_AT + 5, lay.cells_count_at, lay.cells_at + 3, lay.len_at, lay.ids_at,
                       len(image) - 8, len(image) - 1}):
        out.append((f"cut to {cut}", image[:cut]))
    for size in (0.0, -0.01, math.nan, math.inf, 1e-300, 1e300, 0.5):
        out.append((f"cell size {size}", patched(image, 12, "<d", size)))
    for delta in (-1, 1):
        out.append((f"meta count {delta:+}", patched(image, 20, "<I", lay.n + delta)))
        out.append((f"cell count {delta:+}", patched(image, lay.cells_count_at, "<I", lay.c + delta)))
        out.append((f"id area length {8 * delta:+}",
                    patched(image, lay.len_at, "<Q", struct.unpack_from("<Q", image, lay.len_at)[0] + 8 * delta)))
    crowded = lay.crowded_cell()
    record = lay.cells_at + CELL_SIZE * crowded
    _, _, offset, count = lay.cell(crowded)
    out.append(("cell offset +8", patched(image, record + 8, "<Q", offset + 8)))
    out.append(("cell count -1", patched(image, record + 16, "<I", count - 1)))
    out.append(("cell key lat +1", patched(image, record, "<i", lay.cell(crowded)[0] + 1)))
    first_slot = lay.ids_at + offset
    first_id = struct.unpack_from("<Q", image, first_slot)[0]
    # The cell's second id replaced by its first: each still names a node filed under the cell, and
    # the id count is unchanged, but the second node is no longer listed anywhere.
    out.append(("cell id repeated", patched(image, first_slot + 8, "<Q", first_id)))
    out.append(("cell id unknown", patched(image, first_slot, "<Q", first_id ^ 1)))
    out.append(("meta records swapped", swapped(image, META_AT, META_AT + META_SIZE, META_SIZE)))
    out.append(("meta id repeated", patched(image, META_AT + META_SIZE, "<Q", lay.meta_id(0))))
    out.append(("meta id changed", patched(image, META_AT + META_SIZE * 3, "<Q", lay.meta_id(3) + 1)))
    for field, name in enumerate(["centroid lat", "centroid lon", "min lat", "min lon", "max lat", "max lon"]):
        for value in (math.nan, math.inf):
            out.append((f"meta 2 {name} {value}", patched(image, META_AT + META_SIZE * 2 + 8 + 8 * field, "<d", value)))
    out.append(("meta 4 lat nudged", patched(image, META_AT + META_SIZE * 4 + 8, "<d",
                                             struct.unpack_from("<d", image, META_AT + META_SIZE * 4 + 8)[0] + 0.3)))
    return out


@pytest.mark.parametrize("mode", DIRECTORY_MODES)
def test_a_damaged_grid_file_is_rebuilt_in_every_mode(compacted, tmp_path, mode):
    source, image, want = compacted
    problems = []
    for name, data in damages(image):
        path = str(tmp_path / "db")
        shutil.rmtree(path, ignore_errors=True)
        shutil.copytree(source, path)
        with open(os.path.join(path, "spatialgrid.bin"), "wb") as f:
            f.write(data)
        with open_mode(path, mode) as db:
            if answers(db) != want:
                problems.append(name)
    assert not problems, problems


def test_the_remote_open_checks_the_grid_file_as_the_local_ones(compacted, tmp_path):
    """The remote open reads the file into memory; a damaged one, listed with its own checksum, is
    rebuilt as a local open rebuilds it."""
    from remote_store import KEY_ID, REGION, SECRET, MotoServer, publish

    source, image, want = compacted
    server = MotoServer()
    try:
        for number, (name, data) in enumerate(dict(damages(image)).items()):
            if not name.startswith(("cell id", "cell size nan", "meta id", "meta 2 centroid lat")):
                continue
            path = str(tmp_path / f"db{number}")
            shutil.copytree(source, path)
            with open(os.path.join(path, "spatialgrid.bin"), "wb") as f:
                f.write(data)
            publish(server.client, path, "bucket", f"dbs/{number}")
            with DB.open_s3(f"s3://bucket/dbs/{number}", KEY_ID, SECRET, REGION, 1 << 20,
                            endpoint=server.endpoint, allow_http=True) as db:
                assert answers(db) == want, name
    finally:
        server.stop()
