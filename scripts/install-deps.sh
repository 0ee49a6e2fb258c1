#!/usr/bin/env bash
# Installs the Debian packages the build and the tests need; does nothing when
# they are all present already.
set -euo pipefail

packages=(
  cmake g++ make ninja-build ccache pkg-config clang-format
  python3 python3-dev python3-numpy python3-pytest pybind11-dev
  # A peer of the clustering tests and benchmarks, not used by the module.
  python3-scipy
  libfst-dev libfst-tools
  libopenblas-dev liblapacke-dev
  libspeex-dev
  libgtest-dev libgmock-dev
  # The example pipeline synthesises its speech (scripts/example.sh).
  espeak-ng sox
  # The sanitizer and fuzz builds (scripts/sanitize.sh): clang, its sanitizer
  # runtimes and libFuzzer (only recommended by clang), the symbolizer.
  clang libclang-rt-14-dev llvm-14
)

missing=()
for p in "${packages[@]}"; do
  if ! dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q "install ok installed"; then
    missing+=("$p")
  fi
done

if [ ${#missing[@]} -eq 0 ]; then
  exit 0
fi

SUDO=""
if [ "$(id -u)" -ne 0 ]; then SUDO="sudo"; fi
export DEBIAN_FRONTEND=noninteractive
$SUDO apt-get update
$SUDO apt-get install -y --no-install-recommends "${missing[@]}"
