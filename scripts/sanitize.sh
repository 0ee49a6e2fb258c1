#!/usr/bin/env bash
# The sanitizer and fuzz step of CI, in build folders of its own:
#
#   build-asan  clang, -fsanitize=address,undefined,fuzzer-no-link and
#               -fno-sanitize-recover=all: the toolkit, the module, the
#               toolkit tests and the fuzz targets (fuzz/). The toolkit tests
#               run with LeakSanitizer on; the Python tests run in Debian's
#               python3 with the ASan runtime preloaded and leak detection
#               off (the interpreter and numpy keep memory until exit by
#               design). Then every fuzz target runs for a fixed time from a
#               corpus seeded from the golden files.
#   build-tsan  clang, -fsanitize=thread: the toolkit and the thread tests
#               (8 threads of feature computation, table reads, FST I/O;
#               the threaded nnet2 decoder and its synchroniser).
#
# Environment: ZEMBA_SANITIZE_BUDGET (seconds, default 2400) bounds the whole
# step: each part is stopped when the budget runs out, which fails the step.
# ZEMBA_FUZZ_SECONDS (default 30) is the time per fuzz target (the targets
# run side by side, half as many at once as ZEMBA_JOBS); longer
# campaigns are scripts/fuzz-long.sh. ZEMBA_JOBS sets the build parallelism.
set -euo pipefail
cd "$(dirname "$0")/.."
top="$PWD"
budget="${ZEMBA_SANITIZE_BUDGET:-2400}"
fuzz_seconds="${ZEMBA_FUZZ_SECONDS:-30}"
jobs="${ZEMBA_JOBS:-6}"
export CCACHE_BASEDIR="$top"
export CCACHE_NOHASHDIR=1  # -g objects hit the cache across checkouts too.
export CCACHE_SLOPPINESS="${CCACHE_SLOPPINESS:-pch_defines,time_macros}"
# Hash each file once per change, not once per unit: every module unit
# includes the large precompiled header, whose hashing was most of a warm
# build.
export CCACHE_INODECACHE="${CCACHE_INODECACHE:-true}"
start=$SECONDS
bash scripts/install-deps.sh

left() { echo $((budget - (SECONDS - start))); }
step() {  # step NAME COMMAND...: runs COMMAND within the time left.
  local name="$1"; shift
  local t0=$SECONDS remaining
  remaining=$(left)
  if [ "$remaining" -le 0 ]; then
    echo "sanitize: no time left for: $name" >&2
    return 1
  fi
  echo "== $name (budget left ${remaining}s)"
  timeout --signal=TERM --kill-after=10 "$remaining" "$@"
  echo "== $name: $((SECONDS - t0))s"
}

symbolizer=/usr/lib/llvm-14/bin/llvm-symbolizer
[ -x "$symbolizer" ] && export ASAN_SYMBOLIZER_PATH="$symbolizer" \
  TSAN_SYMBOLIZER_PATH="$symbolizer"
common_asan="abort_on_error=0:allocator_may_return_null=1:strict_string_checks=1"
export UBSAN_OPTIONS="print_stacktrace=1:halt_on_error=1"

clang_cmake=(cmake -S . -DCMAKE_BUILD_TYPE=RelWithDebInfo
  -DCMAKE_C_COMPILER=clang -DCMAKE_CXX_COMPILER=clang++
  -DPython3_EXECUTABLE=/usr/bin/python3)

# --- AddressSanitizer + UndefinedBehaviorSanitizer ---------------------------
step "asan: configure" "${clang_cmake[@]}" -B build-asan -DZEMBA_SANITIZE=asan \
  -DZEMBA_FUZZ=ON
step "asan: build" cmake --build build-asan -j "$jobs"

step "asan: toolkit tests (LeakSanitizer on)" env \
  ASAN_OPTIONS="$common_asan:detect_leaks=1" \
  ctest --test-dir build-asan --output-on-failure -j "$jobs" --timeout 600

asan_rt="$(clang++ -print-file-name=libclang_rt.asan-x86_64.so)"
# Left out: the resident-memory test (ASan's quarantine keeps freed memory),
# the timing tests of lock release (the instrumented code is several times
# slower) and the one that starts a bare interpreter without the preloaded
# runtime.
step "asan: Python tests (ASan runtime preloaded, detect_leaks=0)" env \
  LD_PRELOAD="$asan_rt" ASAN_OPTIONS="$common_asan:detect_leaks=0" \
  ZEMBA_BUILD_DIR="$top/build-asan" \
  /usr/bin/python3 -m pytest tests/python -q -p no:cacheprovider --capture=sys \
  -k "not grow_memory and not never_reach_stderr and not release_the_lock and not releases_the_lock"

# --- Fuzz targets ---------------------------------------------------------------
corpus="$top/build-asan/fuzz-corpus"
rm -rf "$corpus"
/usr/bin/python3 fuzz/make-corpus.py "$corpus" >/dev/null
# The targets run side by side, each on one core, a few at a time.
fuzz_parallel=$(((jobs + 1) / 2))
fuzz_one() {  # fuzz_one TARGET: runs one target; its summary line on stdout.
  local fuzzer="$1" name artifacts log
  name="$(basename "$fuzzer" _fuzzer)"
  artifacts="$top/build-asan/fuzz-artifacts/$name"
  log="$top/build-asan/fuzz-artifacts/$name.log"
  mkdir -p "$artifacts" "$corpus/$name"
  # One BLAS thread: the targets already share the cores, and OpenBLAS's
  # spinning workers made small products take seconds under that load.
  if env ASAN_OPTIONS="$common_asan:detect_leaks=1" OPENBLAS_NUM_THREADS=1 \
      "$fuzzer" -rss_limit_mb=2048 -max_total_time="$fuzz_seconds" \
      -timeout=10 -print_final_stats=1 -artifact_prefix="$artifacts/" \
      "$corpus/$name" >"$log" 2>&1; then
    echo "   $name: $(grep -h 'stat::number_of_executed_units' "$log" |
      sed 's/.*: *//') executions, nothing found"
  else
    echo "   $name: FAILED: see $log; the input is in $artifacts/"
    grep -E "ERROR|SUMMARY|runtime error" "$log" | head -5 || true
    return 1
  fi
}
fuzz_all() {  # every target; fails when one of them failed.
  local fuzzer failed="$top/build-asan/fuzz-artifacts/FAILED"
  rm -f "$failed"
  for fuzzer in build-asan/fuzz/*_fuzzer; do
    while [ "$(jobs -rp | wc -l)" -ge "$fuzz_parallel" ]; do sleep 1; done
    fuzz_one "$fuzzer" || touch "$failed" &
  done
  wait
  [ ! -e "$failed" ]
}
export -f fuzz_one fuzz_all
export top corpus fuzz_seconds common_asan fuzz_parallel
step "fuzz: every target for ${fuzz_seconds}s, $fuzz_parallel at a time" \
  bash -c fuzz_all

# --- ThreadSanitizer ------------------------------------------------------------
step "tsan: configure" "${clang_cmake[@]}" -B build-tsan -DZEMBA_SANITIZE=tsan
step "tsan: build" cmake --build build-tsan -j "$jobs" --target threads_test \
  online2_thread_synchronizer_test
step "tsan: thread test" env TSAN_OPTIONS="halt_on_error=1:second_deadlock_stack=1" \
  build-tsan/tests/threads_test
step "tsan: synchronizer test" \
  env TSAN_OPTIONS="halt_on_error=1:second_deadlock_stack=1" \
  build-tsan/tests/online2_thread_synchronizer_test

echo "sanitize: all steps passed in $((SECONDS - start))s"
