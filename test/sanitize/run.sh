#!/usr/bin/env bash
# Builds the C++ core suite and the addon with AddressSanitizer and
# UndefinedBehaviorSanitizer (clang), then runs the C++ suite and the whole
# JS suite against the sanitized addon, loaded into an ordinary node with
# the ASan runtime preloaded.
set -euo pipefail
cd "$(dirname "$0")/../.."

flags="-fsanitize=address,undefined -fno-sanitize-recover=all -fno-omit-frame-pointer -g"
here="$PWD/test/sanitize"
# A quarantine of 32 MiB instead of 256 lets freed memory be reused soon
# enough for the RSS bounds of the lifetime and thread tests to mean
# something, and still catches a use of a block freed a little earlier.
export ASAN_OPTIONS="detect_leaks=1:abort_on_error=1:strict_string_checks=1:detect_stack_use_after_return=1:quarantine_size_mb=32"
export UBSAN_OPTIONS="print_stacktrace=1:halt_on_error=1"
export LSAN_OPTIONS="suppressions=$here/lsan.supp:print_suppressions=0"

cmake -S . -B build-sanitize-cpp -DPAIRLOT_BUILD_TESTS=ON -DCMAKE_BUILD_TYPE=Debug \
  -DCMAKE_CXX_COMPILER=clang++ -DCMAKE_CXX_FLAGS="$flags" \
  -DCMAKE_EXE_LINKER_FLAGS="-fsanitize=address,undefined" >/dev/null
cmake --build build-sanitize-cpp --parallel
ctest --test-dir build-sanitize-cpp --output-on-failure

# cmake-js sets CMAKE_CXX_FLAGS itself, so the flags go in the Debug ones.
# A shared object does not carry the sanitizer runtime: it comes from the
# preloaded libclang_rt.asan, which holds UBSan's handlers as well.
npx cmake-js compile --out build-sanitize --debug --cxx clang++ \
  --CDCMAKE_CXX_FLAGS_DEBUG="$flags" \
  --CDCMAKE_SHARED_LINKER_FLAGS="-fsanitize=address,undefined -shared-libasan"
addon=build-sanitize/Debug/pairlot.node
symbols="$(nm -D --undefined-only "$addon")"
for hook in __asan_init __ubsan_handle_; do
  grep -q "$hook" <<<"$symbols" \
    || { echo "$addon lacks $hook: not built with the sanitizers" >&2; exit 1; }
done

export LD_PRELOAD="$(clang++ -print-file-name=libclang_rt.asan-x86_64.so)"
export NODE_OPTIONS="--require $here/preload.cjs"

# Make sure the redirect works, so the suite cannot pass on the plain build.
node -e "require('pairlot');
  const maps = require('fs').readFileSync('/proc/self/maps', 'utf8');
  if (!maps.includes('build-sanitize/Debug/pairlot.node')) throw new Error('sanitized addon not loaded');"
# The JS suite but its packaging test, which builds and installs a plain
# binary with npm, cmake and the compiler, which the preloaded runtime would
# only slow down and flag.
node --test test/binding/*.test.cjs test/queue/*.test.cjs test/http/*.test.cjs
