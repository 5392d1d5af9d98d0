#!/usr/bin/env bash
# fuzz.sh [SECONDS]: builds build/fuzz and runs every fuzz target for SECONDS
# (default 20) on a fresh copy of its seed corpus (tests/fuzz/corpus/NAME),
# with its dictionary (tests/fuzz/dict/NAME.dict), two at a time. A crash, a sanitizer report, a failed check, a leak, a hang
# or a memory blow-up fails the run; the input is kept under
# build/fuzz/findings/NAME/ and its path printed.
set -uo pipefail
cd "$(dirname "$0")/.."
seconds=${1:-20}
bash scripts/install-deps.sh
bash scripts/build.sh fuzz >/dev/null || { echo "fuzz build failed" >&2; exit 1; }

bin=build/fuzz/tests/fuzz
findings=$PWD/build/fuzz/findings
work=$(mktemp -d /tmp/ostiv-fuzz-run-XXXXXX)
trap 'rm -rf "$work"' EXIT
rm -rf "$findings"

run_one() {
  local name=$1 corpus=${1#fuzz_}
  mkdir -p "$work/$corpus" "$findings/$name"
  cp tests/fuzz/corpus/"$corpus"/* "$work/$corpus/"
  local seeds
  seeds=$(ls "$work/$corpus" | wc -l)
  local dict=()
  [ -f tests/fuzz/dict/"$corpus".dict ] && dict=(-dict=tests/fuzz/dict/"$corpus".dict)
  "$bin/$name" "$work/$corpus" "${dict[@]}" -max_total_time="$seconds" -timeout=10 -rss_limit_mb=2048 \
    -print_final_stats=1 -artifact_prefix="$findings/$name/" >"$work/$name.log" 2>&1
  local rc=$?
  local runs
  runs=$(sed -n 's/^stat::number_of_executed_units: *//p' "$work/$name.log")
  printf '%-20s seeds %3d  corpus after %5d  executions %9s\n' "$name" "$seeds" \
    "$(ls "$work/$corpus" | wc -l)" "${runs:-?}"
  if [ $rc -ne 0 ]; then
    echo "FINDING in $name (exit $rc); input kept:" $(ls -d "$findings/$name"/* 2>/dev/null)
    grep -E 'ERROR|runtime error|fuzz check|SUMMARY' "$work/$name.log" | head -20
    return 1
  fi
  rmdir "$findings/$name"
}

targets=(fuzz_status_page fuzz_config_ini fuzz_hosts_ini fuzz_groups_ini fuzz_scrambler
         fuzz_telnet fuzz_smtp_replies fuzz_base64 fuzz_numbers fuzz_cookies fuzz_proxy_name)
status=0
for ((i = 0; i < ${#targets[@]}; i += 2)); do
  pids=()
  for name in "${targets[@]:i:2}"; do
    run_one "$name" & pids+=($!)
  done
  for pid in "${pids[@]}"; do wait "$pid" || status=1; done
done
[ $status -eq 0 ] && rmdir "$findings" 2>/dev/null
exit $status
