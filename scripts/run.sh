#!/usr/bin/env bash
# Installs what is needed, builds the release configuration and starts KIVO.
# Extra arguments are passed to kivo (for example --help).
set -euo pipefail
cd "$(dirname "$0")/.."

./scripts/install-deps.sh
cmake --preset release
cmake --build --preset release -j "$(nproc)"
# Let the browser extension find KIVO (native-messaging host for Chrome, Chromium, Edge, Brave).
./build/release/bin/kivo-nmh --install
exec ./build/release/bin/kivo "$@"
