#!/usr/bin/env bash
# Installs what is needed, builds the release configuration and starts KIVO.
# The first argument may name the edition: chatgpt (the default), claude or gemini. Further arguments are
# passed to the program (for example --help).
set -euo pipefail
cd "$(dirname "$0")/.."

program=kivo
case "${1:-}" in
  chatgpt) shift ;;
  claude) program=kivo-claude; shift ;;
  gemini) program=kivo-gemini; shift ;;
esac

./scripts/install-deps.sh
cmake --preset release
cmake --build --preset release -j "$(nproc)"
# Let each edition's browser extension find its program (native-messaging hosts for Chrome,
# Chromium, Edge and Brave).
./build/release/bin/kivo-nmh --install
exec "./build/release/bin/$program" "$@"
