#!/usr/bin/env bash
# Installs every Debian and npm package KIVO needs to build, run and test.
# Safe to run again: apt skips what is present, npm ci reuses the lock file.
set -euo pipefail

cd "$(dirname "$0")/.."

SUDO=""
if [ "$(id -u)" -ne 0 ]; then
  if command -v sudo >/dev/null 2>&1; then SUDO="sudo"; else
    echo "install-deps: run as root or install sudo" >&2; exit 1
  fi
fi

APT_PACKAGES=(
  # toolchain
  build-essential cmake ninja-build pkg-config git ca-certificates
  # fuzzing (libFuzzer ships with clang)
  clang
  # GUI and highlighting
  qtbase5-dev qt5-image-formats-plugins libkf5syntaxhighlighting-dev libx11-dev
  # PDF drawing and fonts
  libcairo2-dev libfreetype-dev libfontconfig-dev libharfbuzz-dev
  fonts-noto-cjk fonts-noto-color-emoji fonts-dejavu-core fonts-liberation2
  # network
  libcpp-httplib-dev libssl-dev libcurl4-openssl-dev
  # documents and archives
  libcmark-gfm-dev libcmark-gfm-extensions-dev libzip-dev
  nlohmann-json3-dev libsimdjson-dev libicu-dev
  # tests and checks
  libgtest-dev libgmock-dev libbenchmark-dev poppler-utils
  curl python3 xvfb xauth xdotool iproute2 util-linux
  chromium
  nodejs
)

missing=()
for p in "${APT_PACKAGES[@]}"; do
  if ! dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q "install ok installed"; then
    missing+=("$p")
  fi
done

if [ "${#missing[@]}" -gt 0 ]; then
  echo "install-deps: installing ${missing[*]}"
  export DEBIAN_FRONTEND=noninteractive
  $SUDO apt-get update -q
  $SUDO apt-get install -y -q --no-install-recommends "${missing[@]}"
else
  echo "install-deps: Debian packages already present"
fi

if ! command -v npm >/dev/null 2>&1; then
  export DEBIAN_FRONTEND=noninteractive
  $SUDO apt-get install -y -q --no-install-recommends npm
fi

# Browser tests drive Debian's chromium through playwright-core; never download a browser.
if [ -f package.json ]; then
  export PLAYWRIGHT_SKIP_BROWSER_DOWNLOAD=1
  if [ -f package-lock.json ]; then
    if [ ! -d node_modules ] || [ package-lock.json -nt node_modules ]; then
      npm ci --no-audit --no-fund
    else
      echo "install-deps: npm modules already present"
    fi
  else
    npm install --no-audit --no-fund
  fi
fi
echo "install-deps: done"
