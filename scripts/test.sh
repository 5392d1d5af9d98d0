#!/usr/bin/env bash
# test.sh [KIND]: installs what is missing, builds build/KIND and runs its tests.
set -euo pipefail
cd "$(dirname "$0")/.."
kind=${1:-release}
bash scripts/install-deps.sh
bash scripts/services.sh
bash scripts/build.sh "$kind"
export QT_QPA_PLATFORM=offscreen
case "$kind" in
  asan) export ASAN_OPTIONS=detect_leaks=1:abort_on_error=1 UBSAN_OPTIONS=print_stacktrace=1:halt_on_error=1 ;;
  tsan) export TSAN_OPTIONS=halt_on_error=1:second_deadlock_stack=1 ;;
esac
cd "build/$kind"
run=()
# ThreadSanitizer cannot map its shadow under the kernel's full address-space
# randomisation; run its tests without it.
if [ "$kind" = tsan ] && command -v setarch >/dev/null; then run=(setarch "$(uname -m)" -R); fi
# Window tests that need a window manager and a tray run on a desktop of
# their own (Xvfb, openbox, trayer); everything else runs offscreen.
status=0
"${run[@]}" ctest --output-on-failure -j2 --timeout 600 -LE '^(sound|desktop)$' || status=1
if [ -n "$(ctest -N -L '^desktop$' | grep -E '^ +Test +#')" ]; then
  LSAN_OPTIONS=suppressions=$(cd ../.. && pwd)/scripts/lsan-desktop.supp \
    bash ../../scripts/desktop.sh ctest --output-on-failure --timeout 300 -L '^desktop$' || status=1
fi
exit $status
