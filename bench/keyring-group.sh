#!/usr/bin/env bash
# The cost of a keyring call that is its whole process group, among many
# processes: `corvi status` (one lookup) and `corvi profiles use src` (a
# lookup, a store, and the lookup that judges a store cut at its limit)
# through a wrapper in front of a stand-in secret-tool that leaves an idle
# job behind, once holding the call's pipes and once detached from them.
# A lookup is over once secret-tool has exited and its output has closed,
# so a job holding the pipes keeps it to its 5-second limit; a store waits
# for the job until that limit in either case. Prints corvi's wall time, CPU time (user and system) and
# exit status, the run of median CPU time of 3, with PROCESSES sleeping
# processes beside it (a scan of the group looks at every process).
# Usage: bench/keyring-group.sh [processes]
#   CORVI_BUILD_DIR overrides build/, CORVI_BIN the corvi executable in it.
set -euo pipefail
# shellcheck source=bench/common.sh
source "$(dirname "$0")/common.sh"
build=$(bench_path "${CORVI_BUILD_DIR:-$bench_root/build}")
bin=$(bench_path "${CORVI_BIN:-$build/corvi}")
processes=${1:-3000}
[ -x "$bin" ] || { echo "build corvi first (scripts/build)" >&2; exit 1; }
[ -x /usr/bin/time ] || { echo "needs GNU time (apt-get install time)" >&2; exit 1; }

tmp=$(mktemp -d)
crowd=
cleanup() {
  if [ -n "$crowd" ]; then
    kill -- "-$crowd" 2>/dev/null || true
    while pgrep -g "$crowd" >/dev/null; do sleep 0.2; done
  fi
  rm -rf "$tmp"
}
trap cleanup EXIT

# The crowd: sleeping processes in a group of their own, ended at exit.
setsid bash -c 'for _ in $(seq "$1"); do sleep 600 & done; wait' crowd "$processes" &
crowd=$!
while [ "$(pgrep -c -g "$crowd" sleep || true)" -lt "$processes" ]; do sleep 0.2; done

mkdir -p "$tmp/bin" "$tmp/keyring" "$tmp/config"
# A keyring in files: store reads the secret from standard input.
cat >"$tmp/real-secret-tool" <<SH
#!/bin/sh
cmd=\$1; shift
[ "\$cmd" = store ] && shift 2
f="$tmp/keyring/\$(printf '%s-' "\$@")"
case \$cmd in
  store) cat >"\$f" ;;
  lookup) [ -f "\$f" ] && cat "\$f" ;;
  clear) rm -f "\$f" ;;
esac
SH
chmod +x "$tmp/real-secret-tool"
printf 'src-tok' >"$tmp/keyring/application-corvi-profile-src-"
printf 'old-tok' >"$tmp/keyring/application-corvi-profile-default-"
cat >"$tmp/config/config.json" <<JSON
{"activeProfile":"default","profiles":{"default":{"baseUrl":"http://127.0.0.1:9"},
 "src":{"baseUrl":"http://127.0.0.1:9"}}}
JSON

wrapper() {  # $1: how the idle job is started
  printf '#!/bin/sh\n"%s" "$@"\nanswered=$?\n%s\nexit $answered\n' "$tmp/real-secret-tool" "$1" >"$tmp/bin/secret-tool"
  chmod +x "$tmp/bin/secret-tool"
}

run() {  # prints "wall user+system exit" of one run
  /usr/bin/time -f '%e %U %S %x' -o "$tmp/time" env -i PATH="$tmp/bin:/usr/bin:/bin" HOME="$tmp" \
    CORVI_CONFIG_DIR="$tmp/config" "$bin" "$@" >/dev/null 2>&1 || true
  tail -n 1 "$tmp/time" | awk '{printf "%.2f %.3f %s\n", $1, $2 + $3, $4}'
}

median() {  # the median run of three, by CPU time
  for _ in 1 2 3; do run "$@"; done | sort -k2 -n | sed -n 2p
}

echo "$(pgrep -c . || true) processes on the machine, $(nproc) CPUs, load $(cut -d' ' -f1 /proc/loadavg)"
printf '%-20s %-26s %8s %8s %6s\n' "idle job" "command" "wall s" "CPU s" "exit"
for job in "holding the pipes:( sleep 8 ) &" "detached:( sleep 8 ) </dev/null >/dev/null 2>&1 &"; do
  wrapper "${job#*:}"
  for cmd in "status" "profiles use src"; do
    # shellcheck disable=SC2086 # the command's words are meant to split
    read -r wall cpu status < <(median $cmd)
    printf '%-20s %-26s %8s %8s %6s\n' "${job%%:*}" "corvi $cmd" "$wall" "$cpu" "$status"
  done
done
