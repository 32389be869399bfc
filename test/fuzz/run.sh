#!/usr/bin/env bash
# Builds the fuzz target in build-fuzz/ and runs it for $1 seconds (default
# 60). The committed corpus is read only: new inputs go to a scratch folder
# in build-fuzz/, and a crash input is written there as crash-<hash>.
set -euo pipefail
cd "$(dirname "$0")/../.."
seconds="${1:-60}"

cmake -S . -B build-fuzz -DPAIRLOT_BUILD_FUZZ=ON -DCMAKE_BUILD_TYPE=Debug \
  -DCMAKE_CXX_COMPILER=clang++ >/dev/null
cmake --build build-fuzz --parallel

scratch=build-fuzz/corpus
mkdir -p "$scratch"
build-fuzz/test/fuzz/pairlot_fuzz -max_total_time="$seconds" -max_len=512 \
  -timeout=10 -print_final_stats=1 -artifact_prefix=build-fuzz/ \
  "$scratch" test/fuzz/corpus
