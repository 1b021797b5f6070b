# shellcheck shell=bash
# What the scripts of tools/ share; sourced, not run:
#   source "$(dirname "${BASH_SOURCE[0]}")/lib.sh"

# The parallel jobs of builds and test runs: TALLOWMARCH_JOBS, or every core
# this process may use.
tallowmarch_jobs() {
  echo "${TALLOWMARCH_JOBS:-$(nproc)}"
}

# Makes the folder DIR, a fresh HOME, and sets the array scratch_env to HOME
# and its XDG folders in their usual places inside it (for env or export),
# which the programs make as they need them. They are named, not left to
# their defaults: a library that finds one unset looks up the user's real
# home (Mesa keeps its shader cache there), not HOME.
#   scratch_home DIR
scratch_home() {
  local home=$1
  mkdir -p "$home"
  # shellcheck disable=SC2034 # for the caller
  scratch_env=(HOME="$home" XDG_CONFIG_HOME="$home/.config" XDG_DATA_HOME="$home/.local/share"
    XDG_CACHE_HOME="$home/.cache" XDG_STATE_HOME="$home/.local/state")
}
