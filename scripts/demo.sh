#!/usr/bin/env bash
# Set up, install the package into this Python, and run the demo.
set -euo pipefail
cd "$(dirname "$0")/.."
scripts/setup.sh
python3 -m pip install -q --disable-pip-version-check --no-build-isolation .
cd /tmp && python3 -m zorvane.demo "$@"
