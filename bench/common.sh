# shellcheck shell=bash
# Sourced by the scripts in bench/ before they change directory. A path the
# caller gives (CORVI_BIN, CORVI_BUILD_DIR, CORVI_BASE, a script's path
# argument) is taken from the directory the script was called from, as any
# command takes a relative path; the defaults lie in this repository.

# The repository's root, absolute.
# shellcheck disable=SC2034 # used by the scripts that source this
bench_root=$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)

# PATH made absolute against the caller's directory (not resolved through
# links, so a wrapper or a link keeps its own name); empty stays empty.
bench_path() {
  local path=$1
  case $path in
    "" | /*) ;;
    *)
      while [[ $path == ./* ]]; do path=${path#./}; done
      path=$PWD/$path
      ;;
  esac
  printf '%s\n' "$path"
}
