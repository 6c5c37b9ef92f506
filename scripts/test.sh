#!/usr/bin/env bash
# Installs what is needed, builds, and runs every test suite: C++ (CTest) and browser-side (node).
# KIVO_TEST_PRESET=asan runs the C++ suites under AddressSanitizer and UBSan.
set -euo pipefail
cd "$(dirname "$0")/.."

./scripts/install-deps.sh

preset="${KIVO_TEST_PRESET:-debug}"
cmake --preset "$preset"
cmake --build --preset "$preset" -j "$(nproc)"

# Qt wants a private runtime folder; tests run windows offscreen.
export XDG_RUNTIME_DIR="${XDG_RUNTIME_DIR:-$(mktemp -d /tmp/kivo-runtime.XXXXXX)}"
chmod 700 "$XDG_RUNTIME_DIR"
export QT_QPA_PLATFORM=offscreen

status=0
ctest --preset "$preset" -j 2 || status=$?
if compgen -G "tests/browser/*.test.js" > /dev/null; then
  export KIVO_BUILD_DIR="$PWD/build/$preset"
  npm test || status=$?
fi
# A short run of every fuzz target (clang, ASan, UBSan); KIVO_SKIP_FUZZ=1 leaves it out.
if [ "${KIVO_SKIP_FUZZ:-0}" != "1" ]; then
  ./scripts/fuzz.sh || status=$?
fi
exit "$status"
