#!/usr/bin/env bash
# run.sh: installs what is missing, builds the release tree and starts the
# monitor. Settings files live beside the program (build/release/app/);
# ostiv.log and flowdiv.log go to the folder this script is started from.
set -euo pipefail
repo=$(cd "$(dirname "$0")/.." && pwd)
bash "$repo/scripts/install-deps.sh"
bash "$repo/scripts/build.sh" release
exec "$repo/build/release/app/ostiv"
