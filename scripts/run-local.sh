#!/usr/bin/env bash
# Builds Zelvan and runs it against the embedded local default: the local exam server
# (seed events, auto-approve) and a local MQTT broker with generated certificates, all on
# 127.0.0.1. State lives in a folder of its own (ZELVAN_LOCAL_DIR, default ~/.cache/zelvan-local).
set -euo pipefail
cd "$(dirname "$0")/.."

./scripts/install-deps.sh
BUILD_DIR=${BUILD_DIR:-build}
cmake -S . -B "$BUILD_DIR" -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo
cmake --build "$BUILD_DIR"

STATE=${ZELVAN_LOCAL_DIR:-$HOME/.cache/zelvan-local}
mkdir -p "$STATE"
pids=()
cleanup() { for p in "${pids[@]}"; do kill "$p" 2>/dev/null || true; done; }
trap cleanup EXIT

# Local exam server.
SERVER="$BUILD_DIR/bin/zelvan-exam-server"
if [ -x "$SERVER" ]; then
  EVENTS=""
  for f in "$BUILD_DIR/share/zelvan/exam-server/events.json" tools/exam-server/events.json; do
    [ -f "$f" ] && { EVENTS="$f"; break; }
  done
  "$SERVER" --port 0 --data "$STATE/server" ${EVENTS:+--events "$EVENTS"} --auto-approve >"$STATE/server.out" 2>"$STATE/server.err" &
  pids+=($!)
  for _ in $(seq 100); do grep -q '^listening on ' "$STATE/server.out" 2>/dev/null && break; sleep 0.1; done
  export ZELVAN_SERVICE_URL=$(sed -n 's/^listening on //p' "$STATE/server.out" | head -1)
  echo "local exam server: $ZELVAN_SERVICE_URL (trial event code 5D2E7B0C41F3A98E6C07B2D)"
fi

# Local MQTT broker over TLS with client certificates.
if [ -x scripts/local-broker.sh ]; then
  eval "$(scripts/local-broker.sh "$STATE/broker")"
  [ -n "${ZELVAN_BROKER_PID:-}" ] && pids+=("$ZELVAN_BROKER_PID")
fi

"$BUILD_DIR/bin/zelvan" "$@"
