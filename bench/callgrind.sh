#!/bin/sh
# Instructions per call inside the native Match and Cancel of pairlot:
#   bench/callgrind.sh <workload> <size> <calls> [path to another pairlot.node]
# With a path, counts that build instead, for a comparison of two versions.
set -e
cd "$(dirname "$0")/.."
base=${4:+--base $4}
count() {
  valgrind --tool=callgrind --callgrind-out-file=/dev/null --collect-atstart=no \
    --toggle-collect='*PairlotImpl::Match*' --toggle-collect='*PairlotImpl::Cancel*' \
    node --predictable bench/callgrind.js "$1" "$2" "$3" "$4" $base 2>&1 | sed -n 's/.*Collected : //p'
}
with=$(count "$1" "$2" "$3" run)
without=$(count "$1" "$2" "$3" skip)
echo "$1 $2: $(( (with - without) / $3 )) instructions per call"
