# Sourced by the test command's checks: a check that cannot run stops the test command with
# one line naming the missing tool, before it compiles anything.

# require_tool CHECK TOOL [SWITCH]: TOOL must be a command (on PATH, or a path). SWITCH names
# the environment variable that chose TOOL; when it is set, the line names it instead of the
# set-up that installs the default.
require_tool() {
  command -v "$2" >/dev/null 2>&1 && return 0
  if [ -n "${3:-}" ] && [ -n "${!3:-}" ]; then
    echo "$1: $2 not found (named by $3)" >&2
  else
    echo "$1: $2 not found (scripts/setup.sh --tests installs it)" >&2
  fi
  exit 1
}
