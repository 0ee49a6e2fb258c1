#!/usr/bin/env bash
# Configures and builds the toolkit layer, the module, the tests and the C++
# benchmarks into ${ZEMBA_BUILD_DIR:-build}.
set -euo pipefail
cd "$(dirname "$0")/.."
build="${ZEMBA_BUILD_DIR:-build}"
jobs="${ZEMBA_JOBS:-$(nproc)}"
# Cache hits across checkouts in different folders (CI builds a fresh clone),
# and for the module's files, which use a precompiled header.
export CCACHE_BASEDIR="$PWD"
export CCACHE_SLOPPINESS="${CCACHE_SLOPPINESS:-pch_defines,time_macros}"
# Hash each file once per change, not once per unit: every module unit
# includes the large precompiled header, whose hashing was most of a warm
# build.
export CCACHE_INODECACHE="${CCACHE_INODECACHE:-true}"
# A new build folder uses Ninja where it is installed: the module's and the
# tests' files then compile while the toolkit's libraries are still being
# built. A folder configured before keeps its generator.
generator=()
if [ ! -f "$build/CMakeCache.txt" ] && command -v ninja >/dev/null 2>&1; then
  generator=(-G Ninja)
fi
cmake -S . -B "$build" "${generator[@]}" -DCMAKE_BUILD_TYPE=Release \
  -DPython3_EXECUTABLE=/usr/bin/python3 -DZEMBA_BUILD_BENCHMARKS=ON
cmake --build "$build" -j "$jobs"
