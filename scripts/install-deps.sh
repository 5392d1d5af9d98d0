#!/usr/bin/env bash
# Installs every Debian package that the build, the tests and the program need.
# Idempotent: packages already present are skipped.
set -euo pipefail

PACKAGES=(
  build-essential cmake pkg-config git
  libgtest-dev libgmock-dev libbenchmark-dev
  libpcre2-dev libpugixml-dev libcurl4-openssl-dev libssl-dev libc-ares-dev
  unixodbc unixodbc-dev libsqliteodbc odbc-postgresql postgresql
  qt6-base-dev qt6-multimedia-dev libqt6multimedia6 libgl-dev libxcb1-dev
  fonts-wqy-zenhei fontconfig
  python3-aiosmtpd socat inetutils-telnetd libcpp-httplib-dev iproute2
  pulseaudio pulseaudio-utils
  xvfb openbox trayer x11-utils xdotool wmctrl python3-xlib
  clang-14 libclang-rt-14-dev
)

missing=()
for p in "${PACKAGES[@]}"; do
  dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q 'install ok installed' || missing+=("$p")
done
if [ ${#missing[@]} -eq 0 ]; then
  exit 0
fi
SUDO=""
[ "$(id -u)" -eq 0 ] || SUDO="sudo"
export DEBIAN_FRONTEND=noninteractive
$SUDO apt-get update -qq
$SUDO apt-get install -y -qq --no-install-recommends "${missing[@]}"
