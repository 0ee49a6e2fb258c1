#!/usr/bin/env bash
# Longer fuzzing than CI's: every target (or the ones named) for
# ZEMBA_FUZZ_SECONDS each (default 1800), in parallel with ZEMBA_FUZZ_WORKERS
# processes per target (default 1), on the ASan build that scripts/sanitize.sh
# makes (build-asan; built here if missing). Corpora grow in
# build-asan/fuzz-corpus-long/<target>; what is found lands in
# build-asan/fuzz-artifacts-long/<target>/, to be fixed and kept in
# tests/data/fuzz/<target>/.
#
# usage: scripts/fuzz-long.sh [target...]     e.g. fst lattice
set -euo pipefail
cd "$(dirname "$0")/.."
top="$PWD"
seconds="${ZEMBA_FUZZ_SECONDS:-1800}"
workers="${ZEMBA_FUZZ_WORKERS:-1}"
if [ ! -d build-asan/fuzz ]; then
  cmake -S . -B build-asan -DCMAKE_BUILD_TYPE=RelWithDebInfo \
    -DCMAKE_C_COMPILER=clang -DCMAKE_CXX_COMPILER=clang++ \
    -DZEMBA_SANITIZE=asan -DZEMBA_FUZZ=ON -DPython3_EXECUTABLE=/usr/bin/python3
fi
cmake --build build-asan -j "${ZEMBA_JOBS:-6}"
corpus="$top/build-asan/fuzz-corpus-long"
[ -d "$corpus" ] || /usr/bin/python3 fuzz/make-corpus.py "$corpus"
targets=("$@")
if [ ${#targets[@]} -eq 0 ]; then
  for f in build-asan/fuzz/*_fuzzer; do targets+=("$(basename "$f" _fuzzer)"); done
fi
export ASAN_OPTIONS="allocator_may_return_null=1:detect_leaks=1"
export UBSAN_OPTIONS="print_stacktrace=1:halt_on_error=1"
export OPENBLAS_NUM_THREADS=1  # the workers share the cores
status=0
for t in "${targets[@]}"; do
  out="$top/build-asan/fuzz-artifacts-long/$t"
  mkdir -p "$out" "$corpus/$t"
  echo "== $t: ${seconds}s x $workers"
  if ! build-asan/fuzz/"$t"_fuzzer -rss_limit_mb=2048 -timeout=10 \
      -max_total_time="$seconds" -jobs="$workers" -workers="$workers" \
      -print_final_stats=1 -artifact_prefix="$out/" "$corpus/$t" \
      >"$out.log" 2>&1; then
    status=1
    echo "   found something: $out/ (log $out.log)"
  fi
  grep -h "stat::number_of_executed_units" "$out.log" "$top"/fuzz-*.log 2>/dev/null | tail -1 || true
done
exit $status
