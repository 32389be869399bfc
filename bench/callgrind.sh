#!/bin/sh
# Instructions per call inside the native Match and Cancel of pairlot:
#   bench/callgrind.sh [--class MutualPairlot] <workload> <size> <calls> [path to another pairlot.node]
# With a path, counts that build instead, for a comparison of two versions.
# The class is Pairlot unless named.
set -e
cd "$(dirname "$0")/.."
class=Pairlot
if [ "$1" = --class ]; then class=$2; shift 2; fi
base=${4:+--base $4}
count() {
  # The callbacks that node-addon-api makes of Match and Cancel, which hold
  # them inlined: TemplatedInstanceCallback in builds whose wrapping class
  # is a class template or a plain class, its WrapCallback lambda where the
  # methods are member templates. No pattern matches a function that
  # another one calls, since a nested match would toggle collection off.
  valgrind --tool=callgrind --callgrind-out-file=/dev/null --collect-atstart=no \
    --toggle-collect='*::Match>(napi_env*' --toggle-collect='*::Cancel>(napi_env*' \
    --toggle-collect='*WrapCallback<*::Match<*' --toggle-collect='*WrapCallback<*::Cancel<*' \
    node --predictable bench/callgrind.js "$1" "$2" "$3" "$4" --class $class $base 2>&1 | sed -n 's/.*Collected : //p'
}
with=$(count "$1" "$2" "$3" run)
without=$(count "$1" "$2" "$3" skip)
echo "$1 $2 $class: $(( (with - without) / $3 )) instructions per call"
