#!/usr/bin/env bash
# Installs every Debian 12 package Quorvane needs to build, run and test.
# Safe to run again: apt-get skips what is already installed.
set -euo pipefail

PACKAGES=(
  cmake g++ make pkg-config ninja-build
  clang libclang-rt-14-dev clang-format clang-tidy shellcheck gdb
  qt6-base-dev qt6-base-dev-tools libqt6test6
  libssl-dev libopencv-dev portaudio19-dev libsndfile1-dev
  ffmpeg tor obfs4proxy snowflake-client iproute2 socat
  librsvg2-bin desktop-file-utils appstream dpkg-dev file
  xvfb pulseaudio alsa-utils libasound2-plugins fonts-noto-color-emoji
)

SUDO=""
if [ "$(id -u)" -ne 0 ]; then
  SUDO="sudo"
fi

missing=()
for p in "${PACKAGES[@]}"; do
  if ! dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q "install ok installed"; then
    missing+=("$p")
  fi
done

if [ ${#missing[@]} -eq 0 ]; then
  echo "install-deps: all packages present"
  exit 0
fi

echo "install-deps: installing ${missing[*]}"
export DEBIAN_FRONTEND=noninteractive
# Keep the tor package from starting a system-wide daemon on 9050 during install.
policy=/usr/sbin/policy-rc.d
made_policy=0
if [ ! -e "$policy" ]; then
  printf '#!/bin/sh\nexit 101\n' | $SUDO tee "$policy" >/dev/null
  $SUDO chmod +x "$policy"
  made_policy=1
fi
cleanup() { if [ "$made_policy" = 1 ]; then $SUDO rm -f "$policy"; fi; }
trap cleanup EXIT

$SUDO apt-get update -qq
$SUDO apt-get install -y -qq --no-install-recommends "${missing[@]}" </dev/null
