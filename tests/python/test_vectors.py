"""put_vector, get_vector and set_hnsw_ef_search through the public API."""
import os
import struct

import pytest

from varnoke import DB


def f32(x):
    return struct.unpack("<f", struct.pack("<f", x))[0]


@pytest.fixture
def db():
    handle = DB()
    yield handle
    handle.close()


def open_dir(path):
    try:
        return DB(str(path))
    except OSError as e:
        if "not available yet" in str(e):
            pytest.skip("directory databases are not built yet")
        raise


def test_round_trip_widens_each_float_exactly(db):
    db.put_vector("docs/a", "emb", [0.1, -2.5, 3])
    got = db.get_vector("docs/a", "emb")
    assert got == [f32(0.1), -2.5, 3.0]
    assert all(type(x) is float for x in got)


def test_vector_for_unknown_node_and_other_fields(db):
    assert db.get_vector("docs/a", "emb") is None  # no store for the field yet
    db.put_vector("never/stored", "emb", (1.0, 2.0))  # any sequence; the node need not exist
    assert db.get_vector("never/stored", "emb") == [1.0, 2.0]
    assert db.get_vector("never/stored", "other") is None
    assert db.get_vector("docs/b", "emb") is None
    assert db.node_count() == 0


def test_second_vector_replaces_first(db):
    db.put_vector("docs/a", "emb", [1, 2, 3])
    db.put_vector("docs/a", "emb", [4, 5, 6])
    assert db.get_vector("docs/a", "emb") == [4.0, 5.0, 6.0]


@pytest.mark.parametrize(
    "data, exc",
    [
        ([], OSError),
        ([0.0] * 65536, OSError),
        ("1,2", TypeError),
        (5, TypeError),
        ([1, "x"], TypeError),
    ],
)
def test_refused_vectors_store_nothing(db, data, exc):
    with pytest.raises(exc, match="^argument 'data': " if exc is TypeError else None):
        db.put_vector("docs/a", "emb", data)
    assert db.get_vector("docs/a", "emb") is None


def test_out_of_range_elements_become_infinities(db):
    db.put_vector("docs/a", "emb", [1e39, -1e39, 0.1])
    assert db.get_vector("docs/a", "emb") == [float("inf"), float("-inf"), 0.10000000149011612]


def test_largest_vector_is_accepted(db):
    db.put_vector("docs/a", "emb", [1.0] * 65535)
    assert len(db.get_vector("docs/a", "emb")) == 65535


def test_argument_types(db):
    with pytest.raises(TypeError, match="argument 'key'"):
        db.put_vector(1, "emb", [1.0])
    with pytest.raises(TypeError, match="argument 'field'"):
        db.get_vector("docs/a", None)
    with pytest.raises(TypeError):
        db.put_vector("docs/a", "emb")


def test_set_hnsw_ef_search(db):
    assert db.set_hnsw_ef_search(10) is None
    assert db.set_hnsw_ef_search(0) is None
    assert db.set_hnsw_ef_search(None) is None
    assert db.set_hnsw_ef_search() is None
    assert db.set_hnsw_ef_search(ef=64) is None
    with pytest.raises(OverflowError):
        db.set_hnsw_ef_search(-1)
    with pytest.raises(TypeError, match="^argument 'ef': "):
        db.set_hnsw_ef_search(1.5)


def test_closed_handle():
    handle = DB()
    handle.close()
    for call in (
        lambda: handle.put_vector("a/b", "emb", [1.0]),
        lambda: handle.get_vector("a/b", "emb"),
        lambda: handle.set_hnsw_ef_search(5),
    ):
        with pytest.raises(OSError, match="DB is closed"):
            call()


def test_directory_vectors_survive_reopen(tmp_path):
    db = open_dir(tmp_path)
    db.put_vector("docs/a", "emb", [1, 2])
    db.put_vector("docs/a", "emb", [3, 4])
    db.close()
    db = open_dir(tmp_path)
    assert db.get_vector("docs/a", "emb") == [3.0, 4.0]
    db.close()


def test_directory_field_refuses_other_dimension_before_logging(tmp_path):
    db = open_dir(tmp_path)
    db.put_vector("docs/a", "emb", [1, 2])
    wal_size = os.path.getsize(tmp_path / "wal.log")
    with pytest.raises(OSError):
        db.put_vector("docs/b", "emb", [1, 2, 3])
    assert os.path.getsize(tmp_path / "wal.log") == wal_size
    assert db.get_vector("docs/b", "emb") is None
    db.close()


def test_directory_field_name_stays_inside_the_directory(tmp_path):
    db = open_dir(tmp_path / "db")
    db.put_vector("docs/a", "../escape", [1.0])
    db.close()
    assert (tmp_path / "db" / "vectors_%2E.%2Fescape.bin").exists()
    assert not (tmp_path / "vectors_..bin").exists()
    assert sorted(p.name for p in tmp_path.iterdir()) == ["db"]


def test_unopenable_vector_file_fails_the_call(tmp_path):
    db = open_dir(tmp_path)
    (tmp_path / "vectors_emb.bin").mkdir()
    with pytest.raises(OSError):
        db.put_vector("docs/a", "emb", [1.0])
    assert db.get_vector("docs/a", "emb") is None
    db.close()
