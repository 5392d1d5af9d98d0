#!/usr/bin/env bash
# build.sh KIND: configures and builds one tree under build/KIND.
# KIND is release, asan (ASan + UBSan) or tsan.
set -euo pipefail
cd "$(dirname "$0")/.."
kind=${1:-release}
case "$kind" in
  release) flags=(-DCMAKE_BUILD_TYPE=RelWithDebInfo) ;;
  asan)    flags=(-DCMAKE_BUILD_TYPE=Debug -DOSTIV_SANITIZE=address) ;;
  tsan)    flags=(-DCMAKE_BUILD_TYPE=RelWithDebInfo -DOSTIV_SANITIZE=thread) ;;
  *) echo "usage: $0 release|asan|tsan" >&2; exit 2 ;;
esac
jobs=$(nproc)
[ "$jobs" -gt 4 ] && jobs=4
cmake -S . -B "build/$kind" "${flags[@]}" >/dev/null
cmake --build "build/$kind" -j"$jobs"
