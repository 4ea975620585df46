#!/usr/bin/env bash
# One-time set-up of a fresh machine: system and Python packages.
#   scripts/setup.sh          what building and installing the package needs
#   scripts/setup.sh --tests  that, and the tools the test suite uses
# The Python packages go into the python3 on PATH or, when that one refuses installs, into the
# repository's virtual environment .venv, made here (see python_env.sh).
set -euo pipefail
cd "$(dirname "$0")/.."
source scripts/python_env.sh

apt_pkgs=(cmake g++ libeigen3-dev)
requirements=requirements.txt
if [ "${1:-}" = "--tests" ]; then
  apt_pkgs+=(libgtest-dev qemu-user g++-aarch64-linux-gnu clang clang-14 libclang-rt-14-dev)
  requirements=requirements-test.txt
fi
make_venv=false
if python_refuses_installs; then
  make_venv=true
  # Debian and Ubuntu ship venv's pip installer (ensurepip) apart, as python3.X-venv.
  python3 -c 'import ensurepip' 2>/dev/null ||
    apt_pkgs+=("python$(python3 -c 'import sys; print("%d.%d" % sys.version_info[:2])')-venv")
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

if $make_venv; then
  echo "setup: $(command -v python3) refuses pip installs (EXTERNALLY-MANAGED); installing into $repo_venv"
  # A virtual environment whose interpreter is gone (an upgraded system Python) is made anew.
  "$repo_venv/bin/python3" -c '' 2>/dev/null || python3 -m venv --clear "$repo_venv"
  use_repo_venv
fi
python3 -m pip install -q --disable-pip-version-check -r "$requirements"
