#!/usr/bin/env bash
# `npm start` runs this before the demo: on Debian 12 or Ubuntu with Node.js
# 20 or later, it sets up what `npm test` and `npm pack` need and is missing,
# and does nothing when all is there.
#   apt (as root): g++, make, cmake, libgtest-dev (the C++ suite),
#     redis-server (the Redis suite),
#     g++-aarch64-linux-gnu and g++-mingw-w64-x86-64-posix (the linux-arm64
#     and win32-x64 prebuilts of `npm pack` and its test)
#   npm ci, when node_modules is absent or older than package-lock.json: the
#     build tools and the test tools (zig, for the musl and macOS prebuilts,
#     is fetched by `npm pack` itself: scripts/zig.cjs)
#   the addon's build (build/Release), when older than its sources
set -euo pipefail
cd "$(dirname "$0")/.."

missing=()
need() { command -v "$1" >/dev/null || missing+=("$2"); }
need g++ g++
need make make
need cmake cmake
[ -f /usr/include/gtest/gtest.h ] || missing+=(libgtest-dev)
need aarch64-linux-gnu-g++ g++-aarch64-linux-gnu
need x86_64-w64-mingw32-g++-posix g++-mingw-w64-x86-64-posix
need redis-server redis-server
need chromium-headless-shell chromium-headless-shell
if [ ${#missing[@]} -gt 0 ]; then
  if [ "$(id -u)" -ne 0 ]; then
    echo "setup: missing ${missing[*]}; install them as root: apt-get install ${missing[*]}" >&2
    exit 1
  fi
  echo "setup: installing ${missing[*]} from apt"
  apt-get update -qq
  DEBIAN_FRONTEND=noninteractive apt-get install -y -qq --no-install-recommends "${missing[@]}" >/dev/null
fi

if [ ! -f node_modules/.package-lock.json ] || [ package-lock.json -nt node_modules/.package-lock.json ]; then
  echo "setup: npm ci (which builds the addon)"
  npm ci --no-audit --no-fund
elif [ ! -f build/Release/pairlot.node ] ||
  [ -n "$(find src CMakeLists.txt -newer build/Release/pairlot.node -print -quit)" ]; then
  echo "setup: building the addon"
  node scripts/build.cjs
fi
