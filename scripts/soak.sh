#!/usr/bin/env bash
# soak.sh [SECONDS] [KIND]: runs the soak (tests/soak) for SECONDS (default
# 60) in build/KIND (default tsan, which must be built). Under TSan any report
# ends the run with a failure.
set -uo pipefail
cd "$(dirname "$0")/.."
seconds=${1:-60}
kind=${2:-tsan}
run=()
if [ "$kind" = tsan ]; then
  export TSAN_OPTIONS=halt_on_error=1:second_deadlock_stack=1
  # As in test.sh: TSan cannot map its shadow under full address-space randomisation.
  if command -v setarch >/dev/null; then run=(setarch "$(uname -m)" -R); fi
fi
# The simulator is no part of what is tested: the release one is the lightest.
sim=()
[ -x build/release/tools/fwsim ] && sim=(--fwsim "$PWD/build/release/tools/fwsim")
"${run[@]}" "build/$kind/tests/soak/soak" --seconds "$seconds" --devices 64 "${sim[@]}"
