#!/usr/bin/env bash
# Installs what is missing, checks that the toolkit's CMake dependency lists
# match its includes and that the C++ files are formatted, builds, and runs
# every test: the toolkit's GoogleTests through ctest, then the module's
# pytest suite.
set -euo pipefail
cd "$(dirname "$0")/.."
bash scripts/install-deps.sh
/usr/bin/python3 scripts/check-deps.py
bash scripts/check-format.sh
bash scripts/build.sh
build="${ZEMBA_BUILD_DIR:-build}"
ctest --test-dir "$build" --output-on-failure -j "$(nproc)"
ZEMBA_BUILD_DIR="$PWD/$build" /usr/bin/python3 -m pytest tests/python -q
