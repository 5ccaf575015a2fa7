#!/usr/bin/env bash
# Installs what the build needs, builds everything and runs every test.
# Tests that need X11 use the Xvfb display started here; the others run offscreen.
set -euo pipefail
cd "$(dirname "$0")/.."

./scripts/install-deps.sh
BUILD_DIR=${BUILD_DIR:-build}
cmake -S . -B "$BUILD_DIR" -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo
cmake --build "$BUILD_DIR"

pids=()
cleanup() { for p in "${pids[@]}"; do kill "$p" 2>/dev/null || true; done; }
trap cleanup EXIT

# A private X display with a window manager for window, screenshot and capture tests.
if [ -z "${ZELVAN_TEST_DISPLAY:-}" ]; then
  for n in $(seq 90 130); do
    if [ ! -e "/tmp/.X11-unix/X$n" ] && [ ! -e "/tmp/.X$n-lock" ]; then ZELVAN_TEST_DISPLAY=":$n"; break; fi
  done
  Xvfb "$ZELVAN_TEST_DISPLAY" -screen 0 1280x800x24 -nolisten tcp >/dev/null 2>&1 &
  pids+=($!)
  for _ in $(seq 50); do [ -e "/tmp/.X11-unix/X${ZELVAN_TEST_DISPLAY#:}" ] && break; sleep 0.1; done
  DISPLAY="$ZELVAN_TEST_DISPLAY" openbox >/dev/null 2>&1 &
  pids+=($!)
fi
# Without a working display the window tests would only skip: that is a failed run.
display_number=${ZELVAN_TEST_DISPLAY:-}
display_number=${display_number#:}
if [ -z "$display_number" ] || [ ! -S "/tmp/.X11-unix/X${display_number%%.*}" ]; then
  echo "test.sh: no X display for the window tests (ZELVAN_TEST_DISPLAY='${ZELVAN_TEST_DISPLAY:-}')" >&2
  exit 1
fi
export ZELVAN_TEST_DISPLAY ZELVAN_REQUIRE_DISPLAY=1
export DISPLAY="$ZELVAN_TEST_DISPLAY"
export XDG_RUNTIME_DIR=${XDG_RUNTIME_DIR:-$(mktemp -d)}
chmod 700 "$XDG_RUNTIME_DIR"

cd "$BUILD_DIR"
ctest --output-on-failure -j"${ZELVAN_TEST_JOBS:-2}" --timeout 600
