"""DB.open_s3 against moto's S3 server on 127.0.0.1, beside DB.open_read_only of the same directory.

  open        open_read_only of the directory   vs open_s3 (manifest, snapshot, field tables,
                                                   topology and vector files fetched whole)
  cold        the query set right after the open (every payload block fetched once)
  warm        the same query set again on the same handle (blocks served from the cache)

Bytes and requests are counted by a forwarding proxy between the client and moto (both in child
processes: the binding holds the interpreter lock while it waits). The query set: point gets of
random keys, an indexed range query with LIMIT and a COUNT over an index.

Goal: a warm query within 2x of the read-only local open; an open fetches no payload block.

With --indexes the items also carry a BM25 and a search index, loaded at the open from bm25.bin
and search.bin, and the query set adds bm25_search and SEARCH queries.

Run: PYTHONPATH=build python3 bench/remote_bench.py [--nodes 10000 100000] [--gets 300] [--indexes]
"""

import argparse
import json
import os
import random
import subprocess
import sys
import tempfile
import time
import urllib.request

sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "tests", "python"))

from remote_store import KEY_ID, REGION, SECRET, MotoServer, free_port, publish  # noqa: E402

from varnoke import DB  # noqa: E402

PROXY = r'''
import http.server, json, sys, urllib.request
UPSTREAM = sys.argv[2]
stats = {"requests": 0, "ranged": 0, "bytes": 0, "ranged_bytes": 0}
class Handler(http.server.BaseHTTPRequestHandler):
    protocol_version = "HTTP/1.1"
    def log_message(self, *a): pass
    def do_GET(self):
        if self.path == "/__stats":
            body = json.dumps(stats).encode()
            self.send_response(200); self.send_header("Content-Length", str(len(body))); self.end_headers()
            self.wfile.write(body); return
        request = urllib.request.Request(UPSTREAM + self.path, headers={k: v for k, v in self.headers.items() if k.lower() != "host"})
        try:
            with urllib.request.urlopen(request) as r:
                status, body, headers = r.status, r.read(), r.headers
        except urllib.error.HTTPError as e:
            status, body, headers = e.code, e.read(), e.headers
        ranged = "Range" in self.headers
        stats["requests"] += 1; stats["bytes"] += len(body)
        if ranged: stats["ranged"] += 1; stats["ranged_bytes"] += len(body)
        self.send_response(status)
        self.send_header("Content-Length", str(len(body)))
        for k in ("Content-Range", "ETag"):
            if headers.get(k): self.send_header(k, headers[k])
        self.end_headers(); self.wfile.write(body)
http.server.ThreadingHTTPServer(("127.0.0.1", int(sys.argv[1])), Handler).serve_forever()
'''


class Proxy:
    def __init__(self, upstream):
        port = free_port()
        self.endpoint = f"http://127.0.0.1:{port}"
        self.process = subprocess.Popen([sys.executable, "-c", PROXY, str(port), upstream])
        deadline = time.monotonic() + 10
        while True:
            try:
                self.stats()
                return
            except OSError:
                assert time.monotonic() < deadline
                time.sleep(0.05)

    def stats(self):
        with urllib.request.urlopen(self.endpoint + "/__stats", timeout=2) as r:
            return json.loads(r.read())

    def stop(self):
        self.process.terminate()
        self.process.wait()


WORDS = ["lorem", "ipsum", "dolor", "sit", "amet", "graph", "vector", "quartz"]


def build(path, n, indexes):
    rng = random.Random(7)
    with DB(path) as db:
        db.execute("CREATE TABLE items (name TEXT, score INTEGER)")
        db.execute("CREATE INDEX ON items USING btree (score)")
        if indexes:
            db.execute("CREATE INDEX ON items USING bm25 (text)")
            db.execute("CREATE INDEX ON items USING search (name, text)")
        db.put_many([
            (f"items/{i}", json.dumps({"_collection": "items", "name": f"item {i}", "score": rng.randrange(100000),
                                       "text": " ".join(rng.choice(WORDS) for _ in range(20))}))
            for i in range(n)
        ])
        for i in range(0, n - 1, 3):
            db.link(f"items/{i}", f"items/{i + 1}", "next")
        db.compact()


def workload(n, gets, indexes):
    rng = random.Random(11)
    keys = [f"items/{rng.randrange(n)}" for _ in range(gets)]
    lows = [rng.randrange(99000) for _ in range(20)]
    words = [rng.choice(WORDS) for _ in range(20)] if indexes else []

    def run(db):
        for key in keys:
            db.get(key)
        for low in lows:
            db.query(f"SELECT * FROM items WHERE score >= {low} AND score < {low + 500} LIMIT 20")
            db.query(f"SELECT COUNT(*) FROM items WHERE score < {low}")
        for word in words:
            db.bm25_search("text", word, 10)
            db.query(f"SELECT _key FROM items WHERE SEARCH('{word}') LIMIT 10")
    return run, len(keys) + 2 * len(lows) + 2 * len(words)


def timed(fn):
    start = time.perf_counter()
    value = fn()
    return time.perf_counter() - start, value


def bench(server, proxy, n, gets, indexes):
    tmp = tempfile.mkdtemp(prefix="remote_bench_")
    path = os.path.join(tmp, "db")
    build(path, n, indexes)
    prefix = f"bench/{n}{'-indexes' if indexes else ''}"
    publish(server.client, path, "bench", prefix)
    dir_bytes = sum(os.path.getsize(os.path.join(path, f)) for f in os.listdir(path))
    payload_bytes = os.path.getsize(os.path.join(path, "payloads.bin"))
    run, ops = workload(n, gets, indexes)

    local_open, local = timed(lambda: DB.open_read_only(path))
    local_cold, _ = timed(lambda: run(local))
    local_warm, _ = timed(lambda: run(local))
    local.close()

    before = proxy.stats()
    remote_open, remote = timed(lambda: DB.open_s3(f"s3://bench/{prefix}", KEY_ID, SECRET, REGION, 0,
                                                   endpoint=proxy.endpoint, allow_http=True))
    opened = proxy.stats()
    cold, _ = timed(lambda: run(remote))
    after_cold = proxy.stats()
    warm, _ = timed(lambda: run(remote))
    after_warm = proxy.stats()
    remote.close()

    cold_gets = after_cold["ranged"] - opened["ranged"]
    warm_gets = after_warm["ranged"] - after_cold["ranged"]
    us = lambda seconds: f"{seconds / ops * 1e6:9.1f} us/op"
    print(f"--- {n} nodes{' with BM25 and search indexes' if indexes else ''}: directory {dir_bytes / 1e6:.1f} MB, payloads.bin {payload_bytes / 1e6:.1f} MB, {ops} ops")
    print(f"open           local {local_open * 1e3:8.1f} ms   remote {remote_open * 1e3:8.1f} ms"
          f"   fetched {(opened['bytes'] - before['bytes']) / 1e6:.2f} MB in {opened['requests'] - before['requests']}"
          f" GETs, payload blocks {opened['ranged'] - before['ranged']}")
    print(f"cold queries   local {us(local_cold)}   remote {us(cold)}   ratio {cold / local_cold:6.1f}x"
          f"   fetched {(after_cold['ranged_bytes'] - opened['ranged_bytes']) / 1e6:.2f} MB in {cold_gets} block GETs")
    print(f"warm queries   local {us(local_warm)}   remote {us(warm)}   ratio {warm / local_warm:6.1f}x"
          f"   block GETs {warm_gets}, hit ratio {1 - warm_gets / max(cold_gets, 1):.3f}")


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("--nodes", type=int, nargs="+", default=[10000, 100000])
    parser.add_argument("--gets", type=int, default=300)
    parser.add_argument("--indexes", action="store_true")
    args = parser.parse_args()
    server = MotoServer()
    proxy = Proxy(server.endpoint)
    try:
        for n in args.nodes:
            bench(server, proxy, n, args.gets, args.indexes)
    finally:
        proxy.stop()
        server.stop()


if __name__ == "__main__":
    main()
