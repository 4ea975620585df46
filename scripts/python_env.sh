# Sourced by the scripts: which Python they install into and run.
# A python3 whose installation carries the EXTERNALLY-MANAGED marker (PEP 668; Debian's and
# Ubuntu's own python3 do) refuses pip installs. The scripts leave it as it is and use a
# virtual environment in the repository instead, .venv, which setup.sh makes. Any other
# python3 (a virtual environment, a user-built Python) is used directly.

repo_venv="$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)/.venv"

# pip's own rule: the marker in the standard library's folder counts outside a virtual
# environment only. The answer is 10 or 11, so that a python3 that could not answer (stopped by
# a signal, a traceback) is never read as one: the script then ends with one line.
python_refuses_installs() {
  local rc=0
  python3 - <<'EOF' || rc=$?
import os, sys, sysconfig
in_venv = sys.prefix != getattr(sys, "base_prefix", sys.prefix) or hasattr(sys, "real_prefix")
marker = os.path.join(sysconfig.get_path("stdlib"), "EXTERNALLY-MANAGED")
sys.exit(10 if not in_venv and os.path.isfile(marker) else 11)
EOF
  case $rc in
    10) return 0 ;;
    11) return 1 ;;
  esac
  echo "$(basename "$0"): python3 could not tell whether it takes pip installs (status $rc)" >&2
  exit 1
}

# When python3 refuses installs, put the repository's virtual environment first on PATH, as
# its bin/activate does: python3 is then its interpreter, for this script and what it runs.
use_repo_venv() {
  if python_refuses_installs; then
    export VIRTUAL_ENV="$repo_venv"
    export PATH="$repo_venv/bin:$PATH"
  fi
}
