#!/usr/bin/env bash
# The Debian packages as CPack makes them from this build: their layout and control data, the
# unpacked programs run from a temporary root, and lintian without errors.
#   package_test.sh <build dir> <test media dir>
# Exit 77 (reported as skipped) when a tool the check needs is missing.
set -euo pipefail
BUILD=$1
MEDIA=$2

for tool in cpack dpkg-deb lintian python3; do
  command -v "$tool" >/dev/null || { echo "SKIPPED: $tool is not installed"; exit 77; }
done

WORK=$(mktemp -d)
server_pid=""
cleanup() {
  [ -n "$server_pid" ] && kill "$server_pid" 2>/dev/null || true
  rm -rf "$WORK"
}
trap cleanup EXIT
failures=0
fail() { echo "FAIL: $*"; failures=$((failures + 1)); }

cpack --config "$BUILD/CPackConfig.cmake" -B "$WORK/out" >"$WORK/cpack.log" 2>&1 || { cat "$WORK/cpack.log"; exit 1; }
CLIENT=$(ls "$WORK"/out/zelvan_*.deb)
SERVER=$(ls "$WORK"/out/zelvan-exam-server_*.deb)

# Layout: what each package holds, and that each program ships in one package only.
contents() { dpkg-deb --contents "$1" | awk '{print $6}' | sed 's|^\./|/|'; }
contents "$CLIENT" >"$WORK/client.list"
contents "$SERVER" >"$WORK/server.list"
for path in /usr/bin/zelvan /usr/bin/zelvan-face /usr/libexec/zelvan/Zelvan-Dadozivi-Service \
            /usr/lib/zelvan/libzelvan-face-opencv.so \
            /usr/share/zelvan/resources/face_detection_yunet_2023mar.onnx \
            /usr/share/zelvan/resources/face_recognition_sface_2021dec.onnx \
            /usr/share/zelvan/resources/InAppExam.html /usr/share/zelvan/resources/submit.wav \
            /usr/share/applications/zelvan.desktop /usr/share/icons/hicolor/256x256/apps/zelvan.png \
            /usr/share/doc/zelvan/copyright /usr/share/man/man1/zelvan.1.gz \
            /usr/share/gnome-shell/extensions/front-window@zelvan.app/metadata.json \
            /usr/share/gnome-shell/extensions/front-window@zelvan.app/extension.js; do
  grep -qx "$path" "$WORK/client.list" || fail "the client package lacks $path"
done
for path in /usr/bin/zelvan-exam-server /usr/share/zelvan/exam-server/events.json \
            /usr/share/doc/zelvan-exam-server/copyright /usr/share/man/man1/zelvan-exam-server.1.gz; do
  grep -qx "$path" "$WORK/server.list" || fail "the server package lacks $path"
done
grep -q "zelvan-exam-server" "$WORK/client.list" && fail "the client package holds the exam server"
grep -q "^/usr/bin/zelvan$" "$WORK/server.list" && fail "the server package holds the client"

# Control data: library dependencies from the binaries plus the programs the client runs, and
# the scripts that register the zelvan: handler.
depends=$(dpkg-deb -f "$CLIENT" Depends)
for dep in ffmpeg unzip xdg-utils libqt6webenginecore6-bin libqt6widgets6 libopencv-dnn; do
  [[ $depends == *"$dep"* ]] || fail "the client does not depend on $dep ($depends)"
done
[[ $(dpkg-deb -f "$SERVER" Depends) == *libmosquitto1* ]] || fail "the server does not depend on libmosquitto1"
dpkg-deb --ctrl-tarfile "$CLIENT" | tar -tvf - >"$WORK/control.list"
for script in postinst postrm; do
  grep -q -- "-rwxr-xr-x .* \./$script$" "$WORK/control.list" || fail "no executable $script"
done
dpkg-deb -e "$CLIENT" "$WORK/control"
grep -q "update-desktop-database" "$WORK/control/postinst" || fail "postinst does not register the handler"
sh -n "$WORK/control/postinst" || fail "postinst does not parse"

# The unpacked programs, from a root of their own.
ROOT="$WORK/root"
dpkg -x "$CLIENT" "$ROOT"
dpkg -x "$SERVER" "$ROOT"
grep -qx "MimeType=x-scheme-handler/zelvan;" "$ROOT/usr/share/applications/zelvan.desktop" || fail "no zelvan: handler"
grep -qx "Exec=zelvan %u" "$ROOT/usr/share/applications/zelvan.desktop" || fail "the handler does not pass the link"
unset ZELVAN_RESOURCES_DIR
version=$(env -u DISPLAY -u WAYLAND_DISPLAY "$ROOT/usr/bin/zelvan" --version) || fail "zelvan --version failed"
[[ $version =~ ^zelvan\ [0-9]+\.[0-9]+$ ]] || fail "zelvan --version printed '$version'"
env -u DISPLAY -u WAYLAND_DISPLAY "$ROOT/usr/bin/zelvan" --help | grep -q "usage: zelvan" || fail "zelvan --help"
# The face tool finds the models installed beside it.
faces=$("$ROOT/usr/bin/zelvan-face" count "$MEDIA/faces/inpaint_result.jpg") || fail "zelvan-face failed"
[ "$faces" = 3 ] || fail "zelvan-face counted '$faces' faces"
# The exam server reads its installed sample events and serves the console.
"$ROOT/usr/bin/zelvan-exam-server" --port 0 --data "$WORK/data" >"$WORK/server.out" 2>&1 &
server_pid=$!
for _ in $(seq 100); do grep -q '^instructor console ' "$WORK/server.out" && break; sleep 0.1; done
grep -q ', 9 events' "$WORK/server.out" || fail "the unpacked server did not load its events: $(cat "$WORK/server.out")"
base=$(sed -n 's/^listening on //p' "$WORK/server.out")
python3 - "$base" <<'PY' || fail "the unpacked server does not serve the console"
import sys, urllib.request
page = urllib.request.urlopen(sys.argv[1] + "console/", timeout=10).read().decode()
assert "console.js" in page, page[:200]
PY

# lintian: no errors (warnings are listed for the record).
lintian --tag-display-limit 0 "$CLIENT" "$SERVER" >"$WORK/lintian.out" 2>/dev/null || true
cat "$WORK/lintian.out"
grep -q "^E: " "$WORK/lintian.out" && fail "lintian reports errors"

[ "$failures" -eq 0 ] || exit 1
echo "packages pass"
