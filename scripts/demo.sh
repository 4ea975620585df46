#!/usr/bin/env bash
# Set up what building the package needs, install the package into this Python (or, where it
# refuses installs, into the repository's .venv), and run the demo in the caller's directory,
# so that a relative FILE.gguf means what the caller sees.
set -euo pipefail
root="$(cd "$(dirname "$0")/.." && pwd)"
# --help (or -h) prints the usage wherever it stands, before anything is refused or set up.
for arg in "$@"; do
  case "$arg" in
    -h|--help)
      cat <<'USAGE'
usage: scripts/demo.sh [FILE.gguf]

Sets up the machine (scripts/setup.sh: apt and pip packages), installs the package zorvane
with pip into the python3 on PATH (or, when that python3 refuses installs, into the virtual
environment .venv in the repository, run afterwards as .venv/bin/python), then:

  scripts/demo.sh             quantizes a 1024 x 4096 weight matrix into every codec that has
                              an encoder, writes them to a GGUF file, loads it zero-copy and
                              multiplies on the CPU: bits per weight, error, speed
  scripts/demo.sh FILE.gguf   lists a GGUF file's tensors, codecs and metadata and runs a
                              product on one block-quantized tensor; a relative path is read
                              from the directory the script is run in
  scripts/demo.sh --help      prints this text (also -h, wherever it stands among the
                              arguments) and sets up nothing

Any other option (any argument starting with "-"), or more than one file, is refused before
anything is set up; name a file that starts with "-" as ./-x.
USAGE
      exit 0 ;;
  esac
done
# Refuse what the demo cannot use before anything is set up or built.
for arg in "$@"; do
  case "$arg" in
    -*) echo "scripts/demo.sh: unknown option $arg (see --help)" >&2; exit 2 ;;
  esac
done
if [ $# -gt 1 ]; then
  echo "scripts/demo.sh: expected at most one GGUF file, got $* (see --help)" >&2
  exit 2
fi
"$root/scripts/setup.sh"
source "$root/scripts/python_env.sh"
use_repo_venv
python3 -m pip install -q --disable-pip-version-check --no-build-isolation "$root"
# The directory the demo runs in must not shadow the installed package with its sources.
PYTHONSAFEPATH=1 python3 -m zorvane.demo "$@"
