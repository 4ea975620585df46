#!/usr/bin/env bash
# One-time set-up of a fresh machine: system packages and Python packages.
set -euo pipefail
cd "$(dirname "$0")/.."

apt_pkgs=(cmake g++ libeigen3-dev libgtest-dev qemu-user g++-aarch64-linux-gnu clang clang-14
          libclang-rt-14-dev)
missing=()
for p in "${apt_pkgs[@]}"; do
  dpkg -s "$p" >/dev/null 2>&1 || missing+=("$p")
done
if [ ${#missing[@]} -gt 0 ]; then
  SUDO=""; [ "$(id -u)" -ne 0 ] && SUDO=sudo
  $SUDO apt-get update -q
  DEBIAN_FRONTEND=noninteractive $SUDO apt-get install -y -q "${missing[@]}"
fi

python3 -m pip install -q --disable-pip-version-check -r requirements.txt
