"""What loading a text index adds to an open, for two builds of the module side by side.

For each size, two directories are built as growth_bench.py --open-parts builds them (its corpus: a
`body` of 4 to 12 Zipf-drawn words from 20,000): the documents alone, and the documents with a BM25
index (`--index bm25`, the default) or a GIN index (`--index gin`) on `body`. Each round opens each
directory in each mode (DB(path), open_read_only, open_paged) once per build, every open in a fresh
process, the builds taking turns; the child times the open, then the first query after it: for BM25
bm25_search top-10 of the most common word, then SQL's ORDER BY BM25 ... LIMIT 10 of a rare word;
for GIN `body LIKE '%<rare word>%'` (its keys) and the same with the most common word LIMIT 10.
The answers of every build are asserted equal. The index's "part" is the open of its directory less
that of the documents alone (best against best, mean against mean).

Run: taskset -c 2,3 python3 bench/bm25_open_bench.py --module before=PATH --module after=PATH
         --dir PATH [--index bm25|gin] [--sizes 100000,1000000] [--rounds 5] [--modes full,read-only,paged]
         [--keep]
"""

import argparse
import json
import os
import shutil
import statistics
import subprocess
import sys

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))

CHILD = r"""
import importlib.util, json, sys, time
module_path, mode, path, index, common, rare = sys.argv[1:7]
spec = importlib.util.spec_from_file_location("varnoke", module_path)
varnoke = importlib.util.module_from_spec(spec)
sys.modules["varnoke"] = varnoke
spec.loader.exec_module(varnoke)
opener = {"full": varnoke.DB, "read-only": varnoke.DB.open_read_only, "paged": varnoke.DB.open_paged}[mode]
t0 = time.perf_counter()
db = opener(path)
t1 = time.perf_counter()
answers = None
if common and index == "bm25":
    hits = db.bm25_search("body", common, 10)
    t2 = time.perf_counter()
    rows = db.query(f"SELECT _key, BM25(body, '{rare}') AS s FROM item ORDER BY BM25(body, '{rare}') DESC LIMIT 10")
    answers = [hits, [h.payload for h in rows]]
elif common:
    keys = sorted(h.slug for h in db.query(f"SELECT _key FROM item WHERE body LIKE '%{rare}%'"))
    t2 = time.perf_counter()
    rows = db.query(f"SELECT _key FROM item WHERE body LIKE '%{common}%' ORDER BY _key LIMIT 10")
    answers = [keys, [h.slug for h in rows]]
else:
    t2 = t1
db.close()
print(json.dumps({"open": t1 - t0, "first": t2 - t1, "answers": answers}))
"""


def child(module, mode, path, index, words):
    out = subprocess.run([sys.executable, "-c", CHILD, module, mode, path, index, *words], check=True,
                         capture_output=True, text=True)
    return json.loads(out.stdout)


def main():
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    parser.add_argument("--module", action="append", required=True, help="name=path of a build of the module")
    parser.add_argument("--sizes", default="100000")
    parser.add_argument("--rounds", type=int, default=5)
    parser.add_argument("--modes", default="full,read-only,paged")
    parser.add_argument("--index", choices=("bm25", "gin"), default="bm25")
    parser.add_argument("--dir", required=True)
    parser.add_argument("--keep", action="store_true",
                        help="reuse the directories left in --dir by an earlier run, and leave them")
    args = parser.parse_args()
    builds = dict(spec.split("=", 1) for spec in args.module)
    modes = args.modes.split(",")
    import growth_bench  # builds the directories with the module on PYTHONPATH

    print(f"CPUs {sorted(os.sched_getaffinity(0))}, {args.rounds} rounds, load average "
          f"{os.getloadavg()[0]:.2f}", flush=True)
    for n in (int(s) for s in args.sizes.split(",")):
        words = growth_bench.query_words()
        index = args.index
        dirs = {"documents": os.path.join(args.dir, f"docs{n}"), index: os.path.join(args.dir, f"{index}{n}")}
        data = None
        for name, parts in (("documents", ()), (index, (index,))):
            if args.keep and os.path.exists(dirs[name]):
                continue
            data = data or growth_bench.Data(n)
            shutil.rmtree(dirs[name], ignore_errors=True)
            growth_bench.build_varnoke(dirs[name], data, parts)
        del data
        times = {}
        for _ in range(args.rounds):
            for mode in modes:
                for layout, path in dirs.items():
                    answers = {}
                    for build, module in builds.items():
                        got = child(module, mode, path, index, words if layout == index else ("", ""))
                        times.setdefault((mode, layout, build, "open"), []).append(got["open"])
                        times.setdefault((mode, layout, build, "first"), []).append(got["first"])
                        answers[build] = got["answers"]
                    if len({json.dumps(a) for a in answers.values()}) != 1:
                        raise AssertionError(f"{n} {mode} {layout}: the builds' answers differ")
        print(f"\n{n:,} documents, load average {os.getloadavg()[0]:.2f}; seconds best / mean")
        print(f"{'mode':10s} {'build':8s} {'documents':>16s} {'+ ' + index:>16s} {index + ' part':>16s} "
              f"{'first query':>16s}")
        for mode in modes:
            for build in builds:
                docs = times[(mode, "documents", build, "open")]
                indexed = times[(mode, index, build, "open")]
                first = times[(mode, index, build, "first")]
                cell = lambda xs: f"{min(xs):.4f}/{statistics.mean(xs):.4f}"
                part = f"{min(indexed) - min(docs):.4f}/{statistics.mean(indexed) - statistics.mean(docs):.4f}"
                print(f"{mode:10s} {build:8s} {cell(docs):>16s} {cell(indexed):>16s} {part:>16s} {cell(first):>16s}")
        if not args.keep:
            for path in dirs.values():
                shutil.rmtree(path, ignore_errors=True)


if __name__ == "__main__":
    main()
