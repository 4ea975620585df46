#!/usr/bin/env bash
# Set up what building the package needs, install the package into this Python, and run the
# demo in the caller's directory, so that a relative FILE.gguf means what the caller sees.
set -euo pipefail
root="$(cd "$(dirname "$0")/.." && pwd)"
"$root/scripts/setup.sh"
python3 -m pip install -q --disable-pip-version-check --no-build-isolation "$root"
# The directory the demo runs in must not shadow the installed package with its sources.
PYTHONSAFEPATH=1 python3 -m zorvane.demo "$@"
