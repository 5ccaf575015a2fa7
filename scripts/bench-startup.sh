#!/usr/bin/env bash
# Measures the time from process start to the splash window being mapped on the X display.
# Usage: DISPLAY=:N scripts/bench-startup.sh [runs]   (needs xwininfo from x11-utils)
set -euo pipefail
cd "$(dirname "$0")/.."
runs=${1:-10}
home=$(mktemp -d)
trap 'rm -rf "$home"' EXIT
for _ in $(seq "$runs"); do
  while xwininfo -root -tree 2>/dev/null | grep -q '"Zelvan"'; do sleep 0.05; done
  start=$(date +%s%N)
  HOME="$home" ZELVAN_SERVICE_URL=http://127.0.0.1:9/ build/bin/zelvan >/dev/null 2>&1 &
  pid=$!
  until xwininfo -root -tree 2>/dev/null | grep -q '"Zelvan"'; do sleep 0.005; done
  end=$(date +%s%N)
  echo "$(( (end - start) / 1000000 )) ms"
  kill "$pid"; wait "$pid" 2>/dev/null || true
done
