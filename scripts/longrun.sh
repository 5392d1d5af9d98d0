#!/usr/bin/env bash
# longrun.sh [KIND]: runs the long run of routine faults (tests/soak/longrun)
# in build/KIND (default tsan, which must be built). It makes network and
# mount namespaces of its own for the held name server; without root that
# fault is left out and the others run. Under TSan any report ends
# the run with a failure.
set -uo pipefail
cd "$(dirname "$0")/.."
kind=${1:-tsan}
run=()
if [ "$kind" = tsan ]; then
  export TSAN_OPTIONS=halt_on_error=1:second_deadlock_stack=1
  # As in test.sh: TSan cannot map its shadow under full address-space randomisation.
  if command -v setarch >/dev/null; then run=(setarch "$(uname -m)" -R); fi
fi
"${run[@]}" "build/$kind/tests/soak/longrun"
