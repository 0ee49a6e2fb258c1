#!/usr/bin/env bash
# Configures and builds the toolkit layer, the module, the tests and the C++
# benchmarks into ${ZEMBA_BUILD_DIR:-build}.
set -euo pipefail
cd "$(dirname "$0")/.."
build="${ZEMBA_BUILD_DIR:-build}"
jobs="${ZEMBA_JOBS:-$(nproc)}"
# Cache hits across checkouts in different folders (CI builds a fresh clone).
export CCACHE_BASEDIR="$PWD"
cmake -S . -B "$build" -DCMAKE_BUILD_TYPE=Release -DPython3_EXECUTABLE=/usr/bin/python3 \
  -DZEMBA_BUILD_BENCHMARKS=ON
cmake --build "$build" -j "$jobs"
