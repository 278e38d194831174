#!/usr/bin/env bash
# Builds the libFuzzer harnesses with clang and runs each for a bounded time from its committed
# seed corpus (tests/fuzz/corpus/NAME). Inputs that once failed are kept there as regression
# cases. A crash, a hang (-timeout), a leak or an abort of a harness's own check fails the run.
# usage: scripts/fuzz.sh [SECONDS_EACH]   (default 60)
set -euo pipefail
root=$(cd "$(dirname "$0")/.." && pwd)
seconds=${1:-60}
build=$root/build-fuzz
CC=clang CXX=clang++ cmake -S "$root" -B "$build" -G Ninja -DTALVIO_FUZZ=ON \
  -DTALVIO_BUILD_TESTS=OFF -DCMAKE_BUILD_TYPE=RelWithDebInfo -DTALVIO_WERROR=ON >/dev/null
names=()
for src in "$root"/tests/fuzz/fuzz_*.cpp; do
  n=$(basename "$src" .cpp)
  names+=("$n")
done
cmake --build "$build" -j"$(nproc)" --target "${names[@]}"

status=0
for n in "${names[@]}"; do
  corpus=$root/tests/fuzz/corpus/${n#fuzz_}
  work=$(mktemp -d)
  artifacts=$build/artifacts/$n
  mkdir -p "$artifacts"
  echo "== $n: ${seconds}s from $(ls "$corpus" | wc -l) seeds"
  if ! (cd "$work" && "$build/tests/fuzz/$n" -max_total_time="$seconds" -timeout=20 \
        -rss_limit_mb=4096 -max_len=65536 -print_final_stats=0 \
        -artifact_prefix="$artifacts/" "$work" "$corpus" 2>"$work/log"); then
    tail -40 "$work/log"
    echo "fuzz $n: FAILED (reproducer in $artifacts)"
    status=1
  else
    grep -E "^(#[0-9]+ +DONE|Done [0-9]+ runs)" "$work/log" | tail -1 || true
    echo "fuzz $n: passed"
  fi
  rm -rf "$work"
done
exit $status
