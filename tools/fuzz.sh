#!/usr/bin/env bash
# Builds the fuzz targets with clang under ASan+UBSan, writes seed corpora with our own
# writers, and runs every target for SECONDS each (default 30). Any crash, leak, timeout
# or out-of-memory finding fails the run; the input that caused it is left in
# build-fuzz/findings/<target>/. Usage: tools/fuzz.sh [SECONDS] [TARGET...]
set -euo pipefail
cd "$(dirname "$0")/.."
seconds=${1:-30}
shift || true
build=${TAVORINE_FUZZ_BUILD_DIR:-build-fuzz}
cc=${CC:-clang-19}
cxx=${CXX:-clang++-19}
# TAVORINE_FUZZ_BUILT=1: the targets are built in $build already (a sanitizer build of
# ./run-tests with TAVORINE_FUZZ=ON), which is then neither configured nor built again,
# so that its tests can run meanwhile.
if [ "${TAVORINE_FUZZ_BUILT:-0}" != 1 ]; then
  CC=$cc CXX=$cxx cmake -S . -B "$build" -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo -DTAVORINE_FUZZ=ON \
    -DTAVORINE_BUILD_PYTHON=OFF -DTAVORINE_BUILD_TESTS=OFF >/dev/null
  ninja -C "$build" -j "${TAVORINE_JOBS:-$(nproc)}" >"$build.log" 2>&1 || { tail -40 "$build.log"; exit 1; }
fi
targets=("$@")
if [ ${#targets[@]} -eq 0 ]; then
  mapfile -t targets < <(cd "$build/fuzz" && ls fuzz_* | sed 's/^fuzz_//')
fi
"$build/fuzz/make_seeds" "$build/seeds"
# The targets run side by side, as many at a time as there are cores to build with: each
# is one process on one core. Each one's lines are printed once it ends.
run_target() {
  local t=$1 corpus="$build/corpus/$1" findings="$build/findings/$1" status=0
  mkdir -p "$corpus" "$findings"
  [ -d "$build/seeds/$t" ] && cp -n "$build/seeds/$t"/* "$corpus"/ 2>/dev/null || true
  # Regression inputs of earlier findings are replayed first.
  if [ -d "fuzz/regressions/$t" ]; then
    "$build/fuzz/fuzz_$t" -runs=0 "fuzz/regressions/$t" >/dev/null 2>&1 || { echo "regression failed: $t"; status=1; }
  fi
  if "$build/fuzz/fuzz_$t" -max_total_time="$seconds" -timeout=10 -rss_limit_mb=2048 -malloc_limit_mb=1024 \
      -artifact_prefix="$findings/" -print_final_stats=1 "$corpus" >"$build/fuzz_$t.log" 2>&1; then
    echo "fuzz_$t: $(grep -E 'stat::number_of_executed_units' "$build/fuzz_$t.log" | awk '{print $2}') runs, $(grep -Eo 'cov: [0-9]+' "$build/fuzz_$t.log" | tail -1), no findings"
  else
    echo "fuzz_$t: FINDING (see $build/fuzz_$t.log and $findings/)"
    tail -40 "$build/fuzz_$t.log"
    status=1
  fi
  return $status
}
parallel=${TAVORINE_JOBS:-$(nproc)}
status=0
running=0
for t in "${targets[@]}"; do
  if [ "$running" -ge "$parallel" ]; then
    wait -n || status=1
    running=$((running - 1))
  fi
  run_target "$t" >"$build/fuzz_$t.summary" 2>&1 &
  running=$((running + 1))
done
while [ "$running" -gt 0 ]; do
  wait -n || status=1
  running=$((running - 1))
done
for t in "${targets[@]}"; do cat "$build/fuzz_$t.summary"; done
exit $status
