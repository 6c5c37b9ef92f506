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
benches=("${@:-${all[@]}}")
for b in "${benches[@]}"; do
  echo "== $b"
  "./build/release/bin/$b"
done
