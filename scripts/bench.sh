#!/usr/bin/env bash
# Builds the Release configuration and runs the benchmarks; each prints its figures next to a
# baseline measured in the same run. Pass benchmark names to run only those.
set -euo pipefail
cd "$(dirname "$0")/.."

cmake --preset release
cmake --build --preset release -j "$(nproc)"

all=(receiver_bench render_bench import_bench journal_bench)
for extra in pdf_bench import_save_bench; do
  [ -x "build/release/bin/$extra" ] && all+=("$extra")
done
# The import page driven in Chromium against the real program; it says itself when it cannot run.
all+=(page_import_bench)
benches=("${@:-${all[@]}}")
for b in "${benches[@]}"; do
  echo "== $b"
  if [ "$b" = page_import_bench ]; then
    if command -v node > /dev/null 2>&1; then
      KIVO_BUILD_DIR="$PWD/build/release" node bench/page_import_bench.js
    else
      echo "page_import_bench: skipped: node is not installed (./scripts/install-deps.sh installs it)"
    fi
  else
    "./build/release/bin/$b"
  fi
done
