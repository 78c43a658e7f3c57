#!/usr/bin/env bash
# Long fuzzing run of one target: bench/fuzz_long.sh TARGET DURATION [JOBS]
#   TARGET    json, plan or sql
#   DURATION  seconds, or with a suffix: 90m, 6h
#   JOBS      parallel fuzzing processes sharing one corpus (default 1)
# Builds an optimised fuzz build with full debug info in build-fuzz-long, keeps the growing corpus in
# build-fuzz-long/corpus/TARGET between runs and writes any failing input to
# build-fuzz-long/artifacts/. Exits non-zero on a finding.
set -euo pipefail

usage() { echo "usage: $0 json|plan|sql DURATION[s|m|h] [JOBS]" >&2; exit 2; }
[ $# -ge 2 ] || usage
target=$1
case "$target" in json|plan|sql) ;; *) usage ;; esac
case "$2" in
  *h) seconds=$(( ${2%h} * 3600 )) ;;
  *m) seconds=$(( ${2%m} * 60 )) ;;
  *s) seconds=${2%s} ;;
  *) seconds=$2 ;;
esac
[[ "$seconds" =~ ^[0-9]+$ ]] || usage
jobs=${3:-1}

ROOT=$(cd "$(dirname "$0")/.." && pwd)
BUILD=${FUZZ_BUILD_DIR:-$ROOT/build-fuzz-long}

CC=clang CXX=clang++ cmake -S "$ROOT" -B "$BUILD" -G Ninja -DCMAKE_BUILD_TYPE=Debug \
  -DVARNOKE_FUZZ=ON -DVARNOKE_FUZZ_OPT="-O1 -g" -DVARNOKE_BUILD_TESTS=OFF >/dev/null
cmake --build "$BUILD" -j "$(nproc)" --target "${target}_fuzz"
rm -rf "$BUILD/seeds"
python3 "$ROOT/fuzz/make_seeds.py" "$BUILD/seeds"
mkdir -p "$BUILD/corpus/$target" "$BUILD/artifacts" "$BUILD/logs"

parallel=()
[ "$jobs" -gt 1 ] && parallel=(-jobs="$jobs" -workers="$jobs")  # each job logs to fuzz-N.log

export UBSAN_OPTIONS=print_stacktrace=1
cd "$BUILD/logs"
exec "$BUILD/fuzz/${target}_fuzz" -max_total_time="$seconds" -timeout=10 -rss_limit_mb=2048 -max_len=16384 \
  "${parallel[@]}" -dict="$BUILD/seeds/$target.dict" -artifact_prefix="$BUILD/artifacts/$target-" \
  -print_final_stats=1 "$BUILD/corpus/$target" "$BUILD/seeds/$target"
