"""DB.open_s3 against moto's S3 server on 127.0.0.1: the same answers as the local directory, the
open's errors, a read-only handle, and failures of the store during reads."""

import json
import random
import os
import re
import select
import shutil
import signal
import socket
import stat
import subprocess
import sys
import time
import zlib

import pytest

from varnoke import DB

from remote_store import KEY_ID, REGION, SECRET, MotoServer, free_port, publish, put_text

NODES = 400
PAD = 600  # about 4 blocks of payloads.bin in all


def build(path):
    with DB(path) as db:
        db.execute("CREATE TABLE people (name TEXT, age INTEGER)")
        db.execute("CREATE INDEX ON people USING btree (age)")
        for i in range(NODES):
            db.put(f"people/{i}", json.dumps({"_collection": "people", "name": f"n{i}", "age": i % 90, "pad": "x" * PAD}))
        for i in range(NODES - 1):
            db.link(f"people/{i}", f"people/{i + 1}", "knows")
        db.link_meta("people/0", "people/7", "likes", '{"since": 2020}')
        for i in range(0, NODES, 10):
            db.put_vector(f"people/{i}", "emb", [float(i), 1.0, -0.5])
        db.compact()


@pytest.fixture(scope="module")
def server():
    s = MotoServer()
    yield s
    s.stop()


@pytest.fixture(scope="module")
def published(server, tmp_path_factory):
    path = str(tmp_path_factory.mktemp("remote") / "db")
    build(path)
    publish(server.client, path, "bucket", "dbs/main")
    return path


def open_remote(server, url="s3://bucket/dbs/main", **kwargs):
    kwargs.setdefault("endpoint", server.endpoint)
    kwargs.setdefault("allow_http", True)
    return DB.open_s3(url, KEY_ID, SECRET, REGION, 1 << 20, **kwargs)


def view(db):
    slugs = sorted(db.all_slugs())
    return {
        "counts": (db.node_count(), db.edge_count()),
        "slugs": slugs,
        "get": [db.get(s) for s in slugs],
        "missing": (db.get("people/none"), db.contains("people/none"), db.contains("people/3")),
        "from": [sorted((e.to_slug, e.edge_type) for e in db.edges_from(s)) for s in slugs[:50]],
        "to": [sorted((e.from_slug, e.edge_type) for e in db.edges_to(s)) for s in slugs[:50]],
        "between": len(db.edges_between("people", "people")),
        "query": [h.payload for h in db.query("SELECT * FROM people WHERE age >= 85 ORDER BY age LIMIT 7")],
        "count": [h.payload for h in db.query("SELECT COUNT(*) FROM people WHERE age < 10")],
        "names": db.collection_names(),
        "schema": db.schema_ddl("people"),
        "vectors": [db.get_vector(f"people/{i}", "emb") for i in range(0, 40, 5)],
    }


def test_remote_open_answers_as_the_directory(server, published):
    with DB.open_read_only(published) as local:
        want = view(local)
    with open_remote(server) as remote:
        assert view(remote) == want
    # The prefix is taken as key segments: doubled and trailing slashes address the same objects.
    with open_remote(server, url="s3://bucket//dbs//main/") as remote:
        assert remote.get("people/3") == want["get"][want["slugs"].index("people/3")]


def test_open_fetches_no_payload_block_and_leaves_no_temporary_file(server, published, tmp_path, monkeypatch):
    monkeypatch.setenv("TMPDIR", str(tmp_path))
    cache = tmp_path / "cache"
    with open_remote(server, cache_dir=str(cache)) as db:
        assert db.node_count() == NODES
    assert os.listdir(tmp_path) == ["cache"]
    payloads = cache / "payloads"
    assert sorted(os.listdir(payloads)) == ["identity"]  # nothing evicted, nothing spilled
    assert stat.S_IMODE(os.stat(payloads).st_mode) == 0o700
    assert stat.S_IMODE(os.stat(payloads / "identity").st_mode) == 0o600


def bad_manifest(server, prefix, text):
    put_text(server.client, "bucket", prefix, "manifest.json", text)
    return f"s3://bucket/{prefix}"


def test_open_errors(server, published):
    with pytest.raises(OSError, match=r"^expected s3:// URL, got: S3://bucket/x$"):
        open_remote(server, url="S3://bucket/x")
    with pytest.raises(OSError, match=r"^no manifest found on remote$"):
        open_remote(server, url="s3://bucket/nothing/here")
    cases = {
        "empty": ("", r"^parsing manifest: EOF"),
        "no-created": ('{"version": 1, "generation": 1, "segments": []}', r"^parsing manifest: missing field `created_unix`"),
        "trailing": ('{"version": 1, "generation": 1, "segments": [], "created_unix": 0} x', r"^parsing manifest: trailing"),
        "short-array": ("[1, 1, []]", r"^parsing manifest: .*struct Manifest with 4 elements"),
        "not-a-record": ("7", r"^parsing manifest: .*struct Manifest"),
        "no-snapshot": ('{"version": 1, "generation": 1, "segments": [], "created_unix": 0}', r"^fetching snapshot.json: HTTP status 404 NoSuchKey"),
    }
    for prefix, (text, message) in cases.items():
        with pytest.raises(OSError, match=message):
            open_remote(server, url=bad_manifest(server, f"bad/{prefix}", text))


EMPTY_MANIFEST = '{"version": 1, "generation": 1, "segments": [], "created_unix": 0}'


@pytest.mark.parametrize("name, snapshot, message", [
    ("newer", b"VRSNAP\0\0\x04\0\0\0\0\0\0\0{}", r"^this database was written by a newer varnoke \(snapshot format v4"),
    ("trailing", b'{"version": 3, "nodes": [], "edges": []} x', r"^parsing snapshot: trailing"),
])
def test_snapshot_errors(server, published, name, snapshot, message):
    server.client.put_object(Bucket="bucket", Key=f"snap/{name}/snapshot.json", Body=snapshot)
    with pytest.raises(OSError, match=message):
        open_remote(server, url=bad_manifest(server, f"snap/{name}", EMPTY_MANIFEST))


def test_a_published_snapshot_whose_text_does_not_match_its_checksum_is_refused(server, published, tmp_path):
    # The manifest's checksum holds (the damage came before publishing); the snapshot's own does not.
    path = str(tmp_path / "db")
    shutil.copytree(published, path)
    full = os.path.join(path, "snapshot.json")
    with open(full, "rb") as f:
        data = f.read()
    at = data.index(b'"entries":[[', data.index(b'"btree_indexes":')) + len(b'"entries":[[')
    at = re.search(rb"\d", data[at:]).start() + at
    with open(full, "wb") as f:
        f.write(data[:at] + bytes([48 + (data[at] - 47) % 10]) + data[at + 1:])
    publish(server.client, path, "bucket", "damaged-snapshot")
    with pytest.raises(OSError, match="^snapshot.json is damaged: its text does not match its checksum$"):
        open_remote(server, url="s3://bucket/damaged-snapshot")


def test_without_payload_segment_or_with_a_newer_record_version_it_opens(server, published):
    put_text(server.client, "bucket", "snap/ok", "snapshot.json", '{"version": 4, "nodes": [], "edges": []}')
    with open_remote(server, url=bad_manifest(server, "snap/ok", EMPTY_MANIFEST)) as db:
        assert db.node_count() == 0
    segments = publish(server.client, published, "bucket", "no-payloads")
    body = {"version": 1, "generation": 1, "segments": [s for s in segments if s["name"] != "payloads.bin"], "created_unix": 0}
    put_text(server.client, "bucket", "no-payloads", "manifest.json", json.dumps(body))
    with open_remote(server, url="s3://bucket/no-payloads") as db:
        assert db.node_count() == NODES and db.get("people/1") is None


def test_cache_dir_that_is_a_file_is_refused(server, published, tmp_path):
    (tmp_path / "payloads").write_text("not a directory")
    with pytest.raises(OSError, match=r"^creating cache dir: Not a directory"):
        open_remote(server, cache_dir=str(tmp_path))


def test_missing_required_topology_file_and_optional_ones(server, published):
    publish(server.client, published, "bucket", "no-dict", skip={"dict.bin"})
    with pytest.raises(OSError, match=r"^fetching dict.bin: fetching dict.bin: HTTP status 404"):
        open_remote(server, url="s3://bucket/no-dict")
    publish(server.client, published, "bucket", "no-collections", skip={"collections.bin", "field_table.bin"})
    with open_remote(server, url="s3://bucket/no-collections") as db:
        assert db.node_count() == NODES


def test_a_size_other_than_the_manifests_is_refused(server, published):
    segments = publish(server.client, published, "bucket", "resized")
    for segment in segments:
        if segment["name"] == "nodes.bin":
            segment["size"] += 1
    body = {"version": 1, "generation": 1, "segments": segments, "created_unix": 0}
    put_text(server.client, "bucket", "resized", "manifest.json", json.dumps(body))
    with pytest.raises(OSError, match=r"nodes.bin: the object holds \d+ bytes, the manifest says \d+"):
        open_remote(server, url="s3://bucket/resized")


def test_inline_snapshot_is_refused_up_front(server):
    snapshot = '{"version": 3, "nodes": [{"slug": "a/1", "payload": {"_collection": "a"}}], "edges": []}'
    put_text(server.client, "bucket", "inline", "snapshot.json", snapshot)
    url = bad_manifest(server, "inline", '{"version": 1, "generation": 1, "segments": [], "created_unix": 0}')
    with pytest.raises(OSError, match=r"^cannot open remotely: snapshot.json holds node payloads inline"):
        open_remote(server, url=url)


def test_client_settings_are_checked_and_secrets_never_shown(server, published, capfd):
    with pytest.raises(OSError, match=r"^S3 init: the endpoint uses plain HTTP but allow_http is not set"):
        open_remote(server, allow_http=False)
    with pytest.raises(OSError, match=r"^S3 init: the endpoint must be an https:// URL"):
        open_remote(server, endpoint="ftp://127.0.0.1:1")
    with pytest.raises(OSError, match=r"^S3 init: the URL names no bucket"):
        open_remote(server, url="s3:///x")
    # A TLS endpoint is verified: a plain HTTP server behind https:// fails the handshake.
    with pytest.raises(OSError) as tls:
        open_remote(server, endpoint=server.endpoint.replace("http://", "https://"))
    with open_remote(server) as db:
        shown = [repr(db), str(tls.value)]
    out, err = capfd.readouterr()
    for text in shown + [out, err]:
        assert SECRET not in text and "Signature" not in text and "AWS4-HMAC" not in text


MUTATIONS = {
    "put": lambda db: db.put("people/new", '{"_collection": "people"}'),
    "put existing": lambda db: db.put("people/1", '{"_collection": "people"}'),
    "remove": lambda db: db.remove("people/1"),
    "put_many": lambda db: db.put_many([("people/new", '{"_collection": "people"}')]),
    "put_vector": lambda db: db.put_vector("people/1", "emb", [1.0, 2.0, 3.0]),
    "link": lambda db: db.link("people/1", "people/2", "likes"),
    "link_meta": lambda db: db.link_meta("people/1", "people/2", "likes", "{}"),
    "unlink": lambda db: db.unlink("people/1", "people/2", "knows"),
    "link_many": lambda db: db.link_many([("people/1", "people/3", "likes")]),
    "unlink_where": lambda db: db.unlink_where("people/0", "people/7", "likes", "{}"),
    "update_edge": lambda db: db.update_edge("people/0", "people/7", "likes", "{}", '{"since": 1}'),
    "insert": lambda db: db.execute("INSERT INTO people (_key, name) VALUES ('z', 'z')"),
    "update": lambda db: db.execute("UPDATE people SET age = 1"),
    "delete": lambda db: db.execute("DELETE FROM people"),
    "create table": lambda db: db.execute("CREATE TABLE other (a TEXT)"),
    "create index": lambda db: db.execute("CREATE INDEX ON people USING btree (name)"),
    "compact": lambda db: db.compact(),
}


def test_every_change_is_refused_before_anything_happens(server, published):
    with open_remote(server) as db:
        before = view(db)
        for name, change in MUTATIONS.items():
            try:
                change(db)
                raise AssertionError(f"{name} was not refused")
            except OSError as refused:
                assert "read-only" in str(refused), name
            assert view(db) == before, name


def start_child_server(args, stdout=subprocess.DEVNULL):
    port = free_port()
    process = subprocess.Popen([sys.executable, *args(port)], stdout=stdout, stderr=subprocess.DEVNULL, text=True)
    deadline = time.monotonic() + 10
    while True:
        try:
            socket.create_connection(("127.0.0.1", port), timeout=1).close()
            return process, f"http://127.0.0.1:{port}"
        except OSError:
            assert process.poll() is None and time.monotonic() < deadline
            time.sleep(0.05)


@pytest.mark.parametrize("mode, message", [
    ("cut", r"^reading payloads.bin: .*"),
    ("error", r"^reading payloads.bin: HTTP status 500 InternalError: try again$"),
])
def test_store_failing_mid_read_raises_instead_of_answering(published, tmp_path, mode, message):
    served = tmp_path / "served"
    shutil.copytree(published, served)
    segments = [{"name": n, "size": os.path.getsize(served / n), "crc32": 0} for n in os.listdir(served)]
    (served / "manifest.json").write_text(json.dumps({"version": 1, "generation": 1, "segments": segments, "created_unix": 0}))
    script = os.path.join(os.path.dirname(__file__), "misbehaving_store.py")
    process, endpoint = start_child_server(lambda port: [script, str(port), str(served), mode])
    try:
        with DB.open_s3("s3://bkt/p", KEY_ID, SECRET, REGION, 0, endpoint=endpoint, allow_http=True) as db:
            assert db.node_count() == NODES
            for _ in range(2):  # nothing was cached: the second read fails the same way
                with pytest.raises(OSError, match=message):
                    db.get("people/5")
            with pytest.raises(OSError, match=message):
                db.query("SELECT * FROM people WHERE age = 3")
    finally:
        process.terminate()
        process.wait()


def full_view(db):
    out = view(db)
    out["meta"] = sorted((e.to_slug, e.edge_type, e.meta_json) for e in db.edges_from("people/0"))
    out["like"] = [h.slug for h in db.query("SELECT * FROM people WHERE name LIKE 'n1%' ORDER BY _key")]
    return out


@pytest.mark.parametrize("fault", ["error", "503", "403", "reset", "cut", "short-length", "flip"])
def test_a_listed_file_whose_fetch_fails_fails_the_open(published, tmp_path, fault):
    """Every file the manifest lists is fetched whole and checked against its size and CRC-32: a
    fetch that fails fails the open, never a database with missing metadata or payloads. Of the
    field table copies the first good one serves."""
    served = tmp_path / "served"
    shutil.copytree(published, served)
    segments = [{"name": n, "size": os.path.getsize(served / n), "crc32": zlib.crc32((served / n).read_bytes())}
                for n in sorted(os.listdir(served)) if n not in ("db.lock", "wal.log")]
    (served / "manifest.json").write_text(json.dumps({"version": 1, "generation": 1, "segments": segments, "created_unix": 0}))
    names = {segment["name"] for segment in segments}
    assert {"edgemeta.bin", "field_table.bin", "collections.bin"} <= names
    with DB.open_read_only(published) as local:
        want = full_view(local)
    required = ["edgemeta.bin", "collections.bin", "spatial.bin", "nodes.bin", "snapshot.json",
                "field_table.bin+field_table.bin.1+field_table.bin.2"]
    script = os.path.join(os.path.dirname(__file__), "misbehaving_store.py")
    process, endpoint = start_child_server(lambda port: [script, str(port), str(served), fault])
    try:
        def open_it(failing):
            return DB.open_s3(f"s3://bkt/{failing}", KEY_ID, SECRET, REGION, 0, endpoint=endpoint, allow_http=True)

        for failing in required:
            if failing.split("+")[0] not in names:
                continue
            with pytest.raises(OSError, match=r"^(fetching|reading) " + failing.split("+")[0].replace(".", r"\.")):
                open_it(failing)
        with open_it("field_table.bin") as db:
            assert full_view(db) == want
    finally:
        process.terminate()
        process.wait()


def write_tls_files(directory):
    """A certificate authority of the test's own and a certificate it signed for 127.0.0.1:
    ca.pem, store.pem (the chain) and store.key in `directory`."""
    import datetime
    import ipaddress

    from cryptography import x509
    from cryptography.hazmat.primitives import hashes, serialization
    from cryptography.hazmat.primitives.asymmetric import ec
    from cryptography.x509.oid import NameOID

    now = datetime.datetime.now(datetime.timezone.utc)

    def certificate(subject, issuer, public_key, signing_key, ca):
        builder = (x509.CertificateBuilder().subject_name(subject).issuer_name(issuer).public_key(public_key)
                   .serial_number(x509.random_serial_number()).not_valid_before(now - datetime.timedelta(days=1))
                   .not_valid_after(now + datetime.timedelta(days=2))
                   .add_extension(x509.BasicConstraints(ca=ca, path_length=None), critical=True))
        if ca:
            builder = builder.add_extension(x509.KeyUsage(False, False, False, False, False, True, True, False, False),
                                            critical=True)
        else:
            builder = builder.add_extension(x509.SubjectAlternativeName(
                [x509.IPAddress(ipaddress.ip_address("127.0.0.1"))]), critical=False)
        return builder.sign(signing_key, hashes.SHA256())

    ca_key, key = ec.generate_private_key(ec.SECP256R1()), ec.generate_private_key(ec.SECP256R1())
    ca_name = x509.Name([x509.NameAttribute(NameOID.COMMON_NAME, "varnoke test roots")])
    ca = certificate(ca_name, ca_name, ca_key.public_key(), ca_key, True)
    leaf = certificate(x509.Name([x509.NameAttribute(NameOID.COMMON_NAME, "127.0.0.1")]), ca_name,
                       key.public_key(), ca_key, False)
    pem = serialization.Encoding.PEM
    (directory / "ca.pem").write_bytes(ca.public_bytes(pem))
    (directory / "store.pem").write_bytes(leaf.public_bytes(pem) + ca.public_bytes(pem))
    (directory / "store.key").write_bytes(key.private_bytes(pem, serialization.PrivateFormat.PKCS8,
                                                            serialization.NoEncryption()))
    # The directory form: the certificate under its subject hash, as `openssl rehash` names it.
    hashed = subprocess.run(["openssl", "x509", "-hash", "-noout", "-in", str(directory / "ca.pem")],
                            capture_output=True, text=True, check=True).stdout.strip()
    (directory / "certs").mkdir()
    shutil.copy(directory / "ca.pem", directory / "certs" / f"{hashed}.0")


@pytest.mark.parametrize("ssl_cert_file, ssl_cert_dir, refusal", [
    ("ca.pem", None, None),
    (None, "certs", None),
    ("", "", "SSL certificate problem"),  # empty is unset: the system's roots, which lack the test's authority
    (None, None, "SSL certificate problem"),
    ("missing.pem", None, r"certificate file: .*missing\.pem"),  # named but absent: an error, no fallback
])
def test_tls_store_trusted_through_ssl_cert_file_and_dir(published, tmp_path, monkeypatch, ssl_cert_file,
                                                         ssl_cert_dir, refusal):
    """The store's certificate chains to an authority that only SSL_CERT_FILE or SSL_CERT_DIR names:
    the client trusts it through them, and refuses the store without them."""
    write_tls_files(tmp_path)
    served = tmp_path / "served"
    shutil.copytree(published, served)
    segments = [{"name": n, "size": os.path.getsize(served / n), "crc32": zlib.crc32((served / n).read_bytes())}
                for n in sorted(os.listdir(served)) if n not in ("db.lock", "wal.log")]
    (served / "manifest.json").write_text(json.dumps({"version": 1, "generation": 1, "segments": segments,
                                                      "created_unix": 0}))
    for name, value in (("SSL_CERT_FILE", ssl_cert_file), ("SSL_CERT_DIR", ssl_cert_dir)):
        if value is None:
            monkeypatch.delenv(name, raising=False)
        else:
            monkeypatch.setenv(name, str(tmp_path / value) if value else "")
    with DB.open_read_only(published) as local:
        want = full_view(local)
    script = os.path.join(os.path.dirname(__file__), "misbehaving_store.py")
    process, endpoint = start_child_server(
        lambda port: [script, str(port), str(served), "none", str(tmp_path / "store.pem"), str(tmp_path / "store.key")])
    endpoint = endpoint.replace("http://", "https://")
    try:
        if refusal is None:
            with DB.open_s3("s3://bkt/p", KEY_ID, SECRET, REGION, 0, endpoint=endpoint) as db:
                assert full_view(db) == want
        else:
            with pytest.raises(OSError, match=r"^checking manifest: .*" + refusal):
                DB.open_s3("s3://bkt/p", KEY_ID, SECRET, REGION, 0, endpoint=endpoint)
    finally:
        process.terminate()
        process.wait()


def test_stopped_server_gives_a_clear_error(tmp_path):
    server = MotoServer()
    try:
        path = str(tmp_path / "db")
        build(path)
        publish(server.client, path, "bucket", "p")
        with DB.open_read_only(path) as local:
            want = {s: local.get(s) for s in local.all_slugs()}
        with open_remote(server, url="s3://bucket/p") as db:
            first = db.get("people/0")
            server.stop()
            assert db.get("people/0") == first  # its block is cached
            failures = 0
            for slug, payload in want.items():
                try:
                    assert db.get(slug) == payload  # a cached block, or a clear error: no wrong answer
                except OSError as error:
                    assert str(error).startswith("reading payloads.bin: Couldn't connect to server"), str(error)
                    failures += 1
            assert failures > 0
    finally:
        server.stop()


def spill_every_block(payloads_path, cache):
    """Block files as the cache writes them when memory evicts blocks."""
    with open(payloads_path, "rb") as f:
        data = f.read()
    for b in range(0, (len(data) + 65535) // 65536):
        (cache / "payloads" / f"{b}.blk").write_bytes(data[b * 65536:(b + 1) * 65536])


def test_cache_directory_is_reused_and_a_republish_invalidates_it(tmp_path):
    server = MotoServer()
    try:
        path = str(tmp_path / "db")
        build(path)
        with DB.open_read_only(path) as local:
            want = {s: local.get(s) for s in local.all_slugs()}
        cache = tmp_path / "cache"
        publish(server.client, path, "bucket", "p", generation=1)
        open_remote(server, url="s3://bucket/p", cache_dir=str(cache)).close()
        spill_every_block(os.path.join(path, "payloads.bin"), cache)
        # A new generation of the publication: the old block files are dropped at the open.
        publish(server.client, path, "bucket", "p", generation=2)
        open_remote(server, url="s3://bucket/p", cache_dir=str(cache)).close()
        assert os.listdir(cache / "payloads") == ["identity"]
        # Block files of this generation are adopted: with the store gone, every payload still reads.
        spill_every_block(os.path.join(path, "payloads.bin"), cache)
        with open_remote(server, url="s3://bucket/p", cache_dir=str(cache)) as db:
            server.stop()
            assert {s: db.get(s) for s in want} == want
    finally:
        server.stop()


# ---- index files: the same answers as the directory, loaded or rebuilt ------------------------------

WORDS = ["apple", "banana", "cherry", "graph", "network", "vector", "quartz", "zebra", "delta", "sigma"]
INDEX_FILES = ["search.bin", "bm25.bin", "bm25_t.postings", "vecidx.bin", "spatialgrid.bin"]


def build_indexed(path, gin=True):
    """Every index kind that has a file: search, BM25, GIN and gist, an HNSW graph with its compact
    index, and the spatial grid."""
    rng = random.Random(7)
    with DB(path) as db:
        db.execute("CREATE INDEX ON docs USING search (title, t)")
        db.execute("CREATE INDEX ON docs USING bm25 (t)")
        db.execute("CREATE INDEX ON docs USING hnsw (emb) WITH (m = 8)")
        db.execute("CREATE INDEX ON docs USING spatial (geometry)")
        if gin:
            db.execute("CREATE INDEX ON docs USING gin (t)")
            db.execute("CREATE INDEX ON docs USING gist (title)")
        for i in range(120):
            doc = {
                "_collection": "docs",
                "title": f"{rng.choice(WORDS)} {rng.choice(WORDS)} {i}",
                "t": " ".join(rng.choice(WORDS) for _ in range(rng.randrange(2, 9))),
                "geometry": {"type": "Point", "coordinates": [rng.uniform(-5, 5), rng.uniform(-5, 5)]},
            }
            db.put(f"docs/{i}", json.dumps(doc))
            db.put_vector(f"docs/{i}", "emb", [rng.uniform(-1, 1) for _ in range(6)])
        db.compact()
    assert set(INDEX_FILES) <= set(os.listdir(path))


def index_answers(db):
    """Rows of ranked queries in their order; rows of filters, whose order an index leaves open (a
    rebuilt spatial grid lists its cells in another order at each open), sorted."""
    def keys(sql):
        rows = [h.slug for h in db.query(sql)]
        ranked = "SEARCH(" in sql or "VECTOR_NEAR" in sql or "ORDER BY" in sql
        return rows if ranked else sorted(rows)

    queries = [
        "SELECT _key FROM docs WHERE SEARCH('graph')",
        "SELECT _key FROM docs WHERE SEARCH('netwrk zebra')",
        "SELECT _key FROM docs WHERE SEARCH('quartz', typo => 0)",
        "SELECT * FROM docs WHERE BM25(t, 'apple cherry') > 0.3",
        "SELECT * FROM docs WHERE t LIKE '%ppl% ban%'",
        "SELECT * FROM docs WHERE title ILIKE '%EBRA 1%'",
        "SELECT * FROM docs WHERE VECTOR_NEAR(emb, [0.5, -0.2, 0.1, 0.9, -0.4, 0.3], 7)",
        "SELECT * FROM docs WHERE VECTOR_NEAR(emb, [-0.9, 0.1, 0.6, 0.0, 0.2, -0.7], 3)",
        "SELECT _key FROM docs WHERE ST_DWITHIN(geometry, POINT(1.0 -2.0), 150000.0)",
        "SELECT _key FROM docs ORDER BY ST_DISTANCE(geometry, POINT(-3.0 4.0)) ASC LIMIT 5",
    ]
    out = {sql: keys(sql) for sql in queries}
    out["bm25_search"] = [db.bm25_search("t", q, 20) for q in ("apple", "vector sigma", "nothing")]
    return out


@pytest.fixture(scope="module")
def indexed(server, tmp_path_factory):
    path = str(tmp_path_factory.mktemp("remote-indexed") / "db")
    build_indexed(path)
    publish(server.client, path, "bucket", "indexed")
    with DB.open_read_only(path) as local:
        want = index_answers(local)
    assert all(want[sql] for sql in want if "nothing" not in sql)
    return path, want


def test_index_queries_answer_as_the_directory(server, indexed):
    path, want = indexed
    with open_remote(server, url="s3://bucket/indexed") as remote:
        assert index_answers(remote) == want


def damage(data, kind):
    """(object bytes, manifest size) of a damaged copy; None bytes for an object left out."""
    if kind == "header":
        return b"\0" * 8 + data[8:], len(data)
    if kind == "half":
        return data[: len(data) // 2], len(data) // 2
    if kind == "absent":
        return None, len(data)
    return data + b"x", len(data)  # "size": the object is not the size the manifest lists


@pytest.mark.parametrize("name", INDEX_FILES)
@pytest.mark.parametrize("kind", ["header", "half", "absent", "size"])
def test_damaged_index_file_is_rebuilt_with_the_same_answers(server, indexed, tmp_path, name, kind):
    """A remote file that does not load answers as the directory whose file does not load, and as
    the intact directory."""
    path, want = indexed
    prefix = f"damaged/{name}/{kind}"
    segments = publish(server.client, path, "bucket", prefix, skip=(name,), manifest=False)
    with open(os.path.join(path, name), "rb") as f:
        data, size = damage(f.read(), kind)
    if data is not None:
        server.client.put_object(Bucket="bucket", Key=f"{prefix}/{name}", Body=data)
    segments.append({"name": name, "size": size, "crc32": 0})
    put_text(server.client, "bucket", prefix, "manifest.json",
             json.dumps({"version": 1, "generation": 1, "segments": segments, "created_unix": 0}))
    local = tmp_path / "local"
    shutil.copytree(path, local)
    if kind in ("header", "half"):
        (local / name).write_bytes(data)
    else:
        os.remove(local / name)
    with DB.open_read_only(str(local)) as db:
        damaged = index_answers(db)
    with open_remote(server, url=f"s3://bucket/{prefix}") as remote:
        assert index_answers(remote) == damaged == want


def test_loaded_index_files_spare_the_payloads_and_a_rebuild_reads_them(tmp_path):
    """Against a store that fails every payload read: the open succeeds when the files it loads
    leave nothing to rebuild, and a rebuild that needs payloads fails the open clearly."""
    served = tmp_path / "served"
    build_indexed(str(served), gin=False)
    with DB.open_read_only(str(served)) as local:
        want = local.bm25_search("t", "apple", 20)

    def manifest():
        segments = [{"name": n, "size": os.path.getsize(served / n), "crc32": 0}
                    for n in os.listdir(served) if n != "manifest.json"]
        (served / "manifest.json").write_text(json.dumps({"version": 1, "generation": 1, "segments": segments, "created_unix": 0}))

    manifest()
    script = os.path.join(os.path.dirname(__file__), "misbehaving_store.py")
    process, endpoint = start_child_server(lambda port: [script, str(port), str(served), "error"])
    try:
        def open_it():
            return DB.open_s3("s3://bkt/p", KEY_ID, SECRET, REGION, 0, endpoint=endpoint, allow_http=True)

        with open_it() as db:
            assert db.bm25_search("t", "apple", 20) == want
        os.remove(served / "bm25.bin")
        manifest()
        with pytest.raises(OSError, match=r"^reading payloads.bin: HTTP status 500"):
            open_it()
    finally:
        process.terminate()
        process.wait()


# ---- a store that is slow, sends too much or is named to escape its bucket ------------------------


def serve_copy(published, tmp_path, mode, stdout=subprocess.DEVNULL):
    """misbehaving_store.py serving a copy of the directory with a manifest listing every file."""
    served = tmp_path / "served"
    shutil.copytree(published, served)
    segments = [{"name": n, "size": os.path.getsize(served / n), "crc32": zlib.crc32((served / n).read_bytes())}
                for n in sorted(os.listdir(served)) if n not in ("db.lock", "wal.log")]
    (served / "manifest.json").write_text(json.dumps({"version": 1, "generation": 1, "segments": segments, "created_unix": 0}))
    script = os.path.join(os.path.dirname(__file__), "misbehaving_store.py")
    return start_child_server(lambda port: [script, str(port), str(served), mode], stdout=stdout)


HANG_GUARD = 60  # seconds; every failure here comes from a bound of a few seconds


@pytest.mark.parametrize("mode, failing, message", [
    ("trickle", "manifest.json", r"^reading manifest: Timeout was reached \(Operation too slow"),
    ("oversend", "manifest.json", r"^reading manifest: the store sent more than the 4194304 bytes expected$"),
    ("oversend", "snapshot.json", r"^reading snapshot\.json: the store sent more than the \d+ bytes expected$"),
    ("trickle", None, r"^reading payloads\.bin: Timeout was reached \(Operation too slow"),
    ("oversend", None, r"^reading payloads\.bin: the store sent more than the \d+ bytes expected$"),
])
def test_a_slow_or_oversending_store_fails_the_request_and_the_next_one_succeeds(published, tmp_path, mode,
                                                                                  failing, message):
    """A body trickled at 2 bytes a second fails at the stall guard; a body past the length asked for
    (the manifest's bound, the listed size, the range of a block, whose Range header the store
    ignores) fails as soon as it passes it. The store then answers normally again: a new open, or a
    later read on the same handle, succeeds."""
    with DB.open_read_only(published) as local:
        want = local.get("people/5")
    process, endpoint = serve_copy(published, tmp_path, mode + "-once")
    url = f"s3://bkt/{failing or 'p'}"
    try:
        def open_it():
            return DB.open_s3(url, KEY_ID, SECRET, REGION, 0, endpoint=endpoint, allow_http=True)

        started = time.monotonic()
        if failing:
            with pytest.raises(OSError, match=message):
                open_it()
        else:
            db = open_it()
            with pytest.raises(OSError, match=message):
                db.get("people/5")
        assert time.monotonic() - started < HANG_GUARD
        if failing:
            db = open_it()
        with db:
            assert db.get("people/5") == want
            assert db.node_count() == NODES
    finally:
        process.terminate()
        process.wait()


CTRL_C_CHILD = """
import signal, sys
from varnoke import DB
signal.signal(signal.SIGINT, signal.default_int_handler)
url, endpoint, key_id, secret, region = sys.argv[1:6]
try:
    db = DB.open_s3(url, key_id, secret, region, 0, endpoint=endpoint, allow_http=True)
    db.get("people/5")
    print("finished")
except KeyboardInterrupt:
    print("interrupted")
except OSError as error:
    print("failed:", error)
"""


@pytest.mark.parametrize("waiting_on", ["manifest.json", "payloads.bin"])
def test_ctrl_c_stops_a_request_waiting_on_the_store(published, tmp_path, waiting_on):
    """SIGINT to a process whose open_s3 (or read) waits on a trickling store raises KeyboardInterrupt
    there, long before the stall guard would end the request."""
    process, endpoint = serve_copy(published, tmp_path, "trickle", stdout=subprocess.PIPE)
    url = "s3://bkt/manifest.json" if waiting_on == "manifest.json" else "s3://bkt/p"
    child = subprocess.Popen([sys.executable, "-c", CTRL_C_CHILD, url, endpoint, KEY_ID, SECRET, REGION],
                             stdout=subprocess.PIPE, stderr=subprocess.PIPE, text=True,
                             env={**os.environ, "PYTHONPATH": os.path.dirname(os.path.dirname(sys.modules["varnoke"].__file__))})
    try:
        ready, _, _ = select.select([process.stdout], [], [], HANG_GUARD)
        assert ready and process.stdout.readline() == f"misbehaving {waiting_on}\n"
        child.send_signal(signal.SIGINT)
        out, err = child.communicate(timeout=HANG_GUARD)
        assert out == "interrupted\n", err
    finally:
        child.kill()
        child.wait()
        process.terminate()
        process.wait()


def test_a_bucket_name_that_s3_would_refuse_is_refused_before_any_request(server, published):
    """"s3://../bucket/dbs/main" would otherwise be the path "/../bucket/dbs/main", which the HTTP
    client shortens to the bucket "bucket"."""
    for bucket in [".", "..", "a", "Bucket", "a_b", "-ab", "ab-", "a..b", "127.0.0.1", "x" * 64]:
        with pytest.raises(OSError, match=r'^S3 init: not a valid bucket name: "' + re.escape(bucket) + '"'):
            open_remote(server, url=f"s3://{bucket}/bucket/dbs/main")
    # The prefix's dot segments stay inside the bucket.
    with pytest.raises(OSError, match=r"^no manifest found on remote$"):
        open_remote(server, url="s3://bucket/x/../dbs/main")

# A range read of payloads.bin is checked as a local read is: a packed payload whose bytes were
# damaged in the store is an error naming the file and the node, never a node without payload.
@pytest.mark.parametrize("at", ["version", "checksum", "body"])
def test_a_damaged_payload_in_the_store_fails_its_reads(server, published, tmp_path, at):
    from test_damaged_files import blob_of

    path = str(tmp_path / "db")
    shutil.copytree(published, path)
    offset, length = blob_of(path, "people/7")
    with open(os.path.join(path, "payloads.bin"), "r+b") as f:
        where = {"version": offset, "checksum": offset + 3, "body": offset + length - 2}[at]
        f.seek(where)
        byte = f.read(1)[0]
        f.seek(where)
        f.write(bytes([byte ^ 1]))
    publish(server.client, path, "bucket", f"dbs/damaged-{at}")
    message = "payloads.bin is damaged: the payload of node 'people/7' fails its checksum"
    with open_remote(server, f"s3://bucket/dbs/damaged-{at}") as db:
        assert db.contains("people/7")
        with pytest.raises(OSError, match=message):
            db.get("people/7")
        with pytest.raises(OSError, match=message):
            [h.payload for h in db.query("SELECT * FROM people WHERE age < 10")]
        assert json.loads(db.get("people/8"))["name"] == "n8"
