#!/usr/bin/env bash
# Builds the Release configuration and runs the benchmarks; each prints its figures next to a
# baseline measured in the same run. Pass benchmark names to run only those.
set -euo pipefail
cd "$(dirname "$0")/.."

cmake --preset release
cmake --build --preset release -j "$(nproc)"

# The import page driven in Chromium against the real program runs last; it says itself when it
# cannot run.
all=(receiver_bench render_bench import_bench gemini_takeout_bench journal_bench pdf_bench import_save_bench
  markdown_images_bench page_import_bench)
benches=("${@:-${all[@]}}")
# Every benchmark asked for is there before any runs: one left out of the build is an error, not a
# quietly shorter report.
missing=()
for b in "${benches[@]}"; do
  [ "$b" = page_import_bench ] || [ -x "build/release/bin/$b" ] || missing+=("$b")
done
if [ "${#missing[@]}" -gt 0 ]; then
  echo "bench.sh: not built in build/release/bin: ${missing[*]}" >&2
  echo "bench.sh: check that the release preset builds them (KIVO_BUILD_BENCH=ON; pdf_bench also" \
    "needs KIVO_PDF_SUPPORT=ON) and see the build output above" >&2
  exit 1
fi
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
