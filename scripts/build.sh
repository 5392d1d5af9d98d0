#!/usr/bin/env bash
# build.sh KIND: configures and builds one tree under build/KIND.
# KIND is release, asan (ASan + UBSan), tsan or fuzz.
set -euo pipefail
cd "$(dirname "$0")/.."
kind=${1:-release}
case "$kind" in
  release) flags=(-DCMAKE_BUILD_TYPE=RelWithDebInfo) ;;
  asan)    flags=(-DCMAKE_BUILD_TYPE=Debug -DOSTIV_SANITIZE=address) ;;
  tsan)    flags=(-DCMAKE_BUILD_TYPE=RelWithDebInfo -DOSTIV_SANITIZE=thread) ;;
  # libFuzzer targets only, with clang, ASan and UBSan.
  fuzz)    flags=(-DCMAKE_BUILD_TYPE=RelWithDebInfo -DOSTIV_FUZZ=ON
                  -DCMAKE_C_COMPILER=clang-14 -DCMAKE_CXX_COMPILER=clang++-14) ;;
  *) echo "usage: $0 release|asan|tsan|fuzz" >&2; exit 2 ;;
esac
jobs=$(nproc)
[ "$jobs" -gt 4 ] && jobs=4
cmake -S . -B "build/$kind" "${flags[@]}" >/dev/null
cmake --build "build/$kind" -j"$jobs"
