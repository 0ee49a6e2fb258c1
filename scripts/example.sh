#!/usr/bin/env bash
# Installs what is missing, builds, and runs the example pipeline (its options,
# such as --corpus DIR, pass through: see examples/pipeline.py --help).
set -euo pipefail
cd "$(dirname "$0")/.."
bash scripts/install-deps.sh
bash scripts/build.sh
build="${ZEMBA_BUILD_DIR:-build}"
PYTHONPATH="$PWD/$build/python" /usr/bin/python3 examples/pipeline.py "$@"
