# Sourced by the scripts: which Python they install into and run.
# A python3 whose installation carries the EXTERNALLY-MANAGED marker (PEP 668; Debian's and
# Ubuntu's own python3 do) refuses pip installs. The scripts leave it as it is and use a
# virtual environment in the repository instead, .venv, which setup.sh makes. Any other
# python3 (a virtual environment, a user-built Python) is used directly.

repo_venv="$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)/.venv"

# pip's own rule: the marker in the standard library's folder counts outside a virtual
# environment only.
python_refuses_installs() {
  python3 - <<'EOF'
import os, sys, sysconfig
in_venv = sys.prefix != getattr(sys, "base_prefix", sys.prefix) or hasattr(sys, "real_prefix")
marker = os.path.join(sysconfig.get_path("stdlib"), "EXTERNALLY-MANAGED")
sys.exit(0 if not in_venv and os.path.isfile(marker) else 1)
EOF
}

# When python3 refuses installs, put the repository's virtual environment first on PATH, as
# its bin/activate does: python3 is then its interpreter, for this script and what it runs.
use_repo_venv() {
  if python_refuses_installs; then
    export VIRTUAL_ENV="$repo_venv"
    export PATH="$repo_venv/bin:$PATH"
  fi
}
