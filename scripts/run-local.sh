#!/usr/bin/env bash
# Builds Zelvan and runs it against the embedded local default: the local exam server
# (sample events, auto-approve) and a local MQTT broker with generated certificates, all on
# 127.0.0.1. State lives in a folder of its own (ZELVAN_LOCAL_DIR, default ~/.cache/zelvan-local).
#
# The exam server speaks plain HTTP on loopback by default, so that its LMS stand-in pages open in
# the exam browser too. ZELVAN_LOCAL_HTTPS=1 serves it over HTTPS with a CA and certificate made
# for this run; the application then trusts that CA through ZELVAN_SERVICE_ROOT_CA (the API, the
# reference photo and the brand package; the exam browser keeps its own trust store).
#
# The exam server also serves the instructor console (printed, and opened in the desktop's browser);
# it acts on the student through the local broker. Admission requests are approved at once unless
# ZELVAN_LOCAL_AUTO_APPROVE=0, which leaves them to Approve / Deny in the console.
set -euo pipefail
cd "$(dirname "$0")/.."

./scripts/install-deps.sh
BUILD_DIR=${BUILD_DIR:-build}
cmake -S . -B "$BUILD_DIR" -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo
# Only what a run needs; the tests are built by scripts/test.sh.
cmake --build "$BUILD_DIR" --target zelvan zelvan-exam-server Zelvan-Dadozivi-Service zelvan_resources

STATE=${ZELVAN_LOCAL_DIR:-$HOME/.cache/zelvan-local}
mkdir -p "$STATE"
pids=()
cleanup() { for p in "${pids[@]}"; do kill "$p" 2>/dev/null || true; done; }
trap cleanup EXIT

# Local MQTT broker over TLS with client certificates made on first use: the client's identity
# and the instructor console's.
CONSOLE_BROKER=()
if [ -x scripts/local-broker.sh ] && command -v mosquitto >/dev/null; then
  BROKER="$STATE/broker"
  mkdir -p "$BROKER"
  PORT=$(python3 -c 'import socket; s=socket.socket(); s.bind(("127.0.0.1",0)); print(s.getsockname()[1])')
  scripts/local-broker.sh "$BROKER" "$PORT" >"$STATE/broker.log" 2>&1 &
  pids+=($!)
  for _ in $(seq 100); do (exec 3<>"/dev/tcp/127.0.0.1/$PORT") 2>/dev/null && break; sleep 0.1; done
  export ZELVAN_MQTT_HOST=127.0.0.1 ZELVAN_MQTT_PORT="$PORT"
  export ZELVAN_MQTT_IDENTITY="$BROKER/client.p12" ZELVAN_MQTT_ROOT_CA="$BROKER/ca.crt"
  export ZELVAN_MQTT_PASSPHRASE="${ZELVAN_MQTT_PASSPHRASE:-$(cat "$BROKER/passphrase")}"
  CONSOLE_BROKER=(--broker-host 127.0.0.1 --broker-port "$PORT" --broker-ca "$BROKER/ca.crt"
                  --broker-cert "$BROKER/peer.crt" --broker-key "$BROKER/peer.key")
  echo "local MQTT broker: mqtts://127.0.0.1:$PORT"
fi

# Local exam server with the instructor console.
SERVER="$BUILD_DIR/bin/zelvan-exam-server"
if [ -x "$SERVER" ]; then
  EVENTS=""
  for f in "$BUILD_DIR/share/zelvan/exam-server/events.json" tools/exam-server/events.json; do
    [ -f "$f" ] && { EVENTS="$f"; break; }
  done
  TLS=()
  if [ "${ZELVAN_LOCAL_HTTPS:-0}" = 1 ]; then
    rm -f "$STATE/server-tls/ca.crt"
    TLS=(--tls "$STATE/server-tls")
  fi
  APPROVE=(--auto-approve)
  [ "${ZELVAN_LOCAL_AUTO_APPROVE:-1}" = 0 ] && APPROVE=()
  "$SERVER" --port 0 --data "$STATE/server" ${EVENTS:+--events "$EVENTS"} "${TLS[@]}" "${APPROVE[@]}" \
    "${CONSOLE_BROKER[@]}" >"$STATE/server.out" 2>"$STATE/server.err" &
  pids+=($!)
  for _ in $(seq 100); do grep -q '^listening on ' "$STATE/server.out" 2>/dev/null && break; sleep 0.1; done
  ZELVAN_SERVICE_URL=$(sed -n 's/^listening on //p' "$STATE/server.out" | head -1)
  if [ -z "$ZELVAN_SERVICE_URL" ]; then
    echo "run-local: the local exam server did not start:" >&2
    cat "$STATE/server.err" >&2
    exit 1
  fi
  export ZELVAN_SERVICE_URL
  if [ ${#TLS[@]} -gt 0 ]; then
    export ZELVAN_SERVICE_ROOT_CA="$STATE/server-tls/ca.crt"
  fi
  echo "local exam server: $ZELVAN_SERVICE_URL (trial event code 5D2E7B0C41F3A98E6C07B2D)"
  CONSOLE_URL="${ZELVAN_SERVICE_URL}console/"
  echo "instructor console: $CONSOLE_URL"
  # The instructor's side in the desktop's browser (ZELVAN_LOCAL_OPEN_CONSOLE=0 leaves it closed).
  if [ "${ZELVAN_LOCAL_OPEN_CONSOLE:-1}" = 1 ] && [ -n "${DISPLAY:-}${WAYLAND_DISPLAY:-}" ] &&
     command -v xdg-open >/dev/null; then
    xdg-open "$CONSOLE_URL" >/dev/null 2>&1 || true
  fi
fi

# Camera and microphone: the machine's own when it has them, else the stand-ins of the shared test
# media (ZELVAN_TEST_MEDIA, default ../shared/test-media): a video of a student as the camera and a
# recorded voice as the microphone. ZELVAN_CAMERA / ZELVAN_MICROPHONE set by the caller always win.
MEDIA=${ZELVAN_TEST_MEDIA:-../shared/test-media}
if [ -z "${ZELVAN_CAMERA:-}" ] && ! compgen -G '/dev/video*' >/dev/null &&
   [ -f "$MEDIA/camera/student.mp4" ]; then
  export ZELVAN_CAMERA
  ZELVAN_CAMERA=$(realpath "$MEDIA/camera/student.mp4")
  echo "no camera found: the camera is the video $ZELVAN_CAMERA"
  # The student of that video, as the reference photo of the events that name photos/student.jpg.
  if [ -n "${ZELVAN_SERVICE_URL:-}" ] && [ -f "$MEDIA/faces/astronaut.png" ] && command -v curl >/dev/null; then
    curl -fsS -o /dev/null -H 'Content-Type: image/png' --data-binary "@$MEDIA/faces/astronaut.png" \
      "${ZELVAN_SERVICE_URL}admin/photos/student.jpg" ${ZELVAN_SERVICE_ROOT_CA:+--cacert "$ZELVAN_SERVICE_ROOT_CA"} ||
      echo "run-local: the reference photo could not be stored at the local exam server" >&2
  fi
fi
if [ -z "${ZELVAN_MICROPHONE:-}" ] && [ -f "$MEDIA/audio/room-then-speech.wav" ] &&
   ! { command -v pactl >/dev/null && pactl list short sources 2>/dev/null | grep -qv '\.monitor'; }; then
  export ZELVAN_MICROPHONE
  ZELVAN_MICROPHONE=$(realpath "$MEDIA/audio/room-then-speech.wav")
  echo "no microphone found: the microphone is the recording $ZELVAN_MICROPHONE"
fi

if [ -z "${DISPLAY:-}${WAYLAND_DISPLAY:-}" ]; then
  echo "run-local: no graphical session (DISPLAY is not set); start Zelvan from a desktop session" >&2
  exit 1
fi

# The exam browser's engine refuses to start as root with its sandbox on (containers, CI); only then
# is the sandbox switched off.
if [ "$(id -u)" = 0 ] && [ -z "${QTWEBENGINE_DISABLE_SANDBOX:-}" ]; then
  echo "run-local: running as root: the exam browser runs without its sandbox" >&2
  export QTWEBENGINE_DISABLE_SANDBOX=1
fi

"$BUILD_DIR/bin/zelvan" "$@"
