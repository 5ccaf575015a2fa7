#!/usr/bin/env bash
# Start-up figures of the program against a bare Qt WebEngine program (tests/app/bench/
# BareWebEngine.cpp), measured in turns in the same run:
#   window     process start to the first window mapped on the X display (the splash);
#   --version  process start to exit of `--version` (wall time, peak memory);
#   loader     the shared libraries the binary needs (ldd) and the dynamic loader's own time
#              (LD_DEBUG=statistics) for `--version`.
# Each figure is the median of the runs, followed by the program's ratio to the bare program; the
# times also as the fastest run (on a busy machine the least disturbed one).
# Usage: DISPLAY=:N scripts/bench-startup.sh [runs] [build folder]   (needs xwininfo, x11-utils)
# PROGRAM=path measures another build's binary against this build's bare program.
set -euo pipefail
cd "$(dirname "$0")/.."
runs=${1:-10}
build=${2:-build}
program=${PROGRAM:-$build/bin/zelvan}
bare=$build/tests/bench/zelvan_bare_webengine
for f in "$program" "$bare"; do
  [[ -x $f ]] || { echo "missing $f (build the zelvan and zelvan_bare_webengine targets)" >&2; exit 1; }
done
home=$(mktemp -d)
trap 'rm -rf "$home"' EXIT

now() { date +%s%N; }
median() { sort -n | awk '{v[NR]=$1} END {print (NR % 2) ? v[(NR+1)/2] : (v[NR/2] + v[NR/2+1]) / 2}'; }
ratio() { awk -v a="$1" -v b="$2" 'BEGIN {printf "%.2f", (b > 0) ? a / b : 0}'; }

# Milliseconds from start to the window titled $1 being mapped.
window_ms() {
  local title=$1; shift
  while xwininfo -root -tree 2>/dev/null | grep -q "\"$title\""; do sleep 0.05; done
  local start end pid
  start=$(now)
  HOME="$home" ZELVAN_SERVICE_URL=http://127.0.0.1:9/ "$@" >/dev/null 2>&1 &
  pid=$!
  until xwininfo -root -tree 2>/dev/null | grep -q "\"$title\""; do sleep 0.005; done
  end=$(now)
  kill "$pid"; wait "$pid" 2>/dev/null || true
  echo $(( (end - start) / 1000000 ))
}

# "milliseconds KiB" of a `--version` run.
version_run() {
  local start end kib
  start=$(now)
  HOME="$home" /usr/bin/time -f '%M' -o "$home/peak" "$1" --version >/dev/null 2>&1
  end=$(now)
  kib=$(tail -1 "$home/peak")
  echo "$(( (end - start) / 1000000 )) $kib"
}

# The dynamic loader's total start-up time (as LD_DEBUG prints it: cycles or time).
loader_time() {
  HOME="$home" LD_DEBUG=statistics "$1" --version 2>&1 >/dev/null |
    sed -n 's/.*total startup time in dynamic loader: *\([0-9]*\).*/\1/p' | head -1
}

declare -A win ver mem ld
for who in program bare; do win[$who]=""; ver[$who]=""; mem[$who]=""; ld[$who]=""; done
for _ in $(seq "$runs"); do
  for who in program bare; do
    if [[ $who == program ]]; then bin=$program; title=Zelvan; else bin=$bare; title="Bare WebEngine"; fi
    win[$who]+="$(window_ms "$title" "$bin")"$'\n'
    read -r ms kib < <(version_run "$bin")
    ver[$who]+="$ms"$'\n'
    mem[$who]+="$kib"$'\n'
    ld[$who]+="$(loader_time "$bin")"$'\n'
  done
done

m() { printf '%s' "$1" | grep . | median; }
least() { printf '%s' "$1" | grep . | sort -n | head -1; }
printf 'start-up, median of %s runs      %10s %10s %7s\n' "$runs" zelvan bare ratio
# name:table:statistic
for figure in "window ms:win:m" "--version ms:ver:m" "--version peak KiB:mem:m" "loader time:ld:m" \
              "window ms, fastest:win:least" "--version ms, fastest:ver:least"; do
  IFS=: read -r name key stat <<<"$figure"
  declare -n table=$key
  a=$($stat "${table[program]}"); b=$($stat "${table[bare]}")
  printf '  %-28s %10s %10s %7s\n' "$name" "$a" "$b" "$(ratio "$a" "$b")"
  unset -n table
done
a=$(ldd "$program" | wc -l); b=$(ldd "$bare" | wc -l)
printf '  %-28s %10s %10s %7s\n' "shared libraries (ldd)" "$a" "$b" "$(ratio "$a" "$b")"
echo "goals: window ratio at most 1.10, --version ratio at most 2.00"
