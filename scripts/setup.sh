#!/usr/bin/env bash
# One-time set-up of a fresh machine: system and Python packages.
#   scripts/setup.sh          what building and installing the package needs
#   scripts/setup.sh --tests  that, and the tools the test suite uses
set -euo pipefail
cd "$(dirname "$0")/.."

apt_pkgs=(cmake g++ libeigen3-dev)
requirements=requirements.txt
if [ "${1:-}" = "--tests" ]; then
  apt_pkgs+=(libgtest-dev qemu-user g++-aarch64-linux-gnu clang clang-14 libclang-rt-14-dev)
  requirements=requirements-test.txt
fi
missing=()
for p in "${apt_pkgs[@]}"; do
  dpkg -s "$p" >/dev/null 2>&1 || missing+=("$p")
done
if [ ${#missing[@]} -gt 0 ]; then
  SUDO=""; [ "$(id -u)" -ne 0 ] && SUDO=sudo
  $SUDO apt-get update -q
  DEBIAN_FRONTEND=noninteractive $SUDO apt-get install -y -q "${missing[@]}"
fi

python3 -m pip install -q --disable-pip-version-check -r "$requirements"
