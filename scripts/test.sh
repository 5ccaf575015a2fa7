#!/usr/bin/env bash
# Installs what the build needs, builds everything and runs every test, then a short run of each
# fuzz program (a smoke run; skipped, with a message saying so, when clang with libFuzzer is
# missing). Tests that need X11 use the Xvfb display started here; the others run offscreen.
#   scripts/test.sh                      the suites, then the fuzz smoke run
#   scripts/test.sh --sanitize[=address] the suites built with AddressSanitizer and
#                                        UndefinedBehaviorSanitizer (build-asan/); the suites of
#                                        the real web engine are left out (label webengine)
#   scripts/test.sh --sanitize=thread    the suites of the threaded parts built with
#                                        ThreadSanitizer (build-tsan/)
# ZELVAN_FUZZ_SMOKE_SECONDS (default 5) sets the smoke run's time per program; 0 leaves it out.
set -euo pipefail
cd "$(dirname "$0")/.."

sanitize=""
for arg in "$@"; do
  case "$arg" in
    --sanitize | --sanitize=address) sanitize=address ;;
    --sanitize=thread) sanitize=thread ;;
    *) echo "usage: scripts/test.sh [--sanitize[=address|thread]]" >&2; exit 2 ;;
  esac
done

./scripts/install-deps.sh

# Whether clang can build libFuzzer programs here.
have_libfuzzer() {
  command -v clang++ >/dev/null 2>&1 || return 1
  local probe
  probe=$(mktemp -d)
  printf 'extern "C" int LLVMFuzzerTestOneInput(const unsigned char*, unsigned long) { return 0; }\n' >"$probe/f.cpp"
  clang++ -fsanitize=fuzzer,address,undefined "$probe/f.cpp" -o "$probe/f" >/dev/null 2>&1
  local ok=$?
  rm -rf "$probe"
  return $ok
}

# The address build: clang with the fuzzer's coverage hooks when libFuzzer is there (the same
# folder then serves the fuzz smoke run), else the default compiler with the sanitizers alone.
configure_address_build() {
  if have_libfuzzer; then
    CC=clang CXX=clang++ cmake -S . -B build-asan -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo -DZELVAN_FUZZ=ON >/dev/null
  else
    cmake -S . -B build-asan -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo -DZELVAN_SANITIZE=address >/dev/null
  fi
}

# The suites of the threaded parts: the MQTT worker, the upload lists, the log writer and the
# capture threads. Only these are built in the thread build, so their labels pick exactly them.
# The other suites add no thread of their own: their windows, web engine and media run in Qt,
# which is not built with ThreadSanitizer and whose locks and atomics it cannot see.
THREADED_TESTS=(core_tests server_network_tests messaging_channel_tests platform_tests devices_tests monitors_tests)

ctest_args=()
case "$sanitize" in
  "")
    BUILD_DIR=${BUILD_DIR:-build}
    cmake -S . -B "$BUILD_DIR" -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo
    cmake --build "$BUILD_DIR"
    ;;
  address)
    BUILD_DIR=build-asan
    configure_address_build
    cmake --build "$BUILD_DIR"
    # Suites that cannot run under the sanitizers, each named in the output:
    # - label webengine: real Chromium inside Qt WebEngine (the web suites, the instructor
    #   console's page, and the real program on its road through the exam pages). Chromium is
    #   not built with the sanitizers: AddressSanitizer stops at its own new-delete-type-mismatch
    #   when a page goes away and LeakSanitizer reports its allocator's memory at exit, with no
    #   frame of ours; the instrumented test process cannot follow its helper processes either.
    #   Those suites run in the plain build.
    # - label packaging: the package test packs what ships, the plain build, never an
    #   instrumented one.
    echo "test.sh: left out under the sanitizers (label webengine, real Chromium):" \
      "$(cd "$BUILD_DIR" && ctest -N -L webengine | sed -n 's/^ *Test *#[0-9]*: //p' | tr '\n' ' ')"
    echo "test.sh: left out under the sanitizers (label packaging, packs the plain build):" \
      "$(cd "$BUILD_DIR" && ctest -N -L packaging | sed -n 's/^ *Test *#[0-9]*: //p' | tr '\n' ' ')"
    export ASAN_OPTIONS=${ASAN_OPTIONS:-detect_leaks=1:abort_on_error=0:detect_stack_use_after_return=0}
    export LSAN_OPTIONS=${LSAN_OPTIONS:-suppressions=$PWD/scripts/sanitizers/lsan.supp:print_suppressions=0}
    export UBSAN_OPTIONS=${UBSAN_OPTIONS:-print_stacktrace=1:halt_on_error=1}
    # Mesa's software GL driver, which Qt's GLX support loads on the X display, is unloaded by
    # Mesa when the X connection closes at exit; LeakSanitizer then finds the block the driver
    # still held with its owner gone ("128 bytes from <unknown module>"), which no suppression
    # can name. Loaded with the program, the driver stays mapped to the end and what it holds
    # stays held.
    for dri in /usr/lib/*/dri/swrast_dri.so; do
      [ -f "$dri" ] && export LD_PRELOAD="$dri${LD_PRELOAD:+:$LD_PRELOAD}" && break
    done
    ;;
  thread)
    BUILD_DIR=build-tsan
    cmake -S . -B "$BUILD_DIR" -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo -DZELVAN_SANITIZE=thread >/dev/null
    cmake --build "$BUILD_DIR" --target "${THREADED_TESTS[@]}" zelvan-exam-server zelvan_resources
    # monitoring_sound_player_at_exit runs monitoring_tests, which is not in the thread build.
    ctest_args=(-L "^(core|server|messaging|platform|monitoring)\$" -E "^monitoring_sound_player_at_exit\$")
    export TSAN_OPTIONS=${TSAN_OPTIONS:-halt_on_error=0:second_deadlock_stack=1:suppressions=$PWD/scripts/sanitizers/tsan.supp}
    # QProcess's clone(CLONE_VM | CLONE_VFORK) puts gcc 12's ThreadSanitizer out of step: the
    # starting thread stops being watched (see the file). The shim turns that clone into a fork.
    cc -shared -fPIC -O2 -o "$BUILD_DIR/libtsan_vfork_clone.so" scripts/sanitizers/tsan_vfork_clone.c -ldl
    export LD_PRELOAD="$PWD/$BUILD_DIR/libtsan_vfork_clone.so${LD_PRELOAD:+:$LD_PRELOAD}"
    ;;
esac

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

# A missing or broken service (a daemon that does not come up, a tool that fails) fails the test
# instead of skipping it (tests/support/TestSupport.h, ZELVAN_SERVICE_MISSING).
export ZELVAN_REQUIRE_SERVICES=1

# Every test runs once: a test that fails is a fault to find, never to retry.
# The only skips accepted are those of tests/allowed-skips.txt (root, hardware); any other skipped
# test fails the run, named in the output.
allowed_skips=$(grep -v '^[[:space:]]*\(#\|$\)' tests/allowed-skips.txt || true)
run_ctest() {
  local log status=0
  log=$(mktemp)
  (cd "$BUILD_DIR" && ctest --output-on-failure -j"${ZELVAN_TEST_JOBS:-2}" --timeout 600 "$@") 2>&1 | tee "$log" || status=$?
  local skipped
  skipped=$(sed -n 's/^[[:space:]]*[0-9]* - \(.*\) (Skipped)$/\1/p' "$log" | grep -vxF -e "$allowed_skips" || true)
  rm -f "$log"
  if [ -n "$skipped" ]; then
    echo "test.sh: skipped, and not a root or hardware test of tests/allowed-skips.txt (a failure):" >&2
    printf '%s\n' "$skipped" | sed 's/^/  /' >&2
    status=1
  fi
  return $status
}

if [ "$sanitize" = address ]; then
  # Qt Multimedia and GStreamer are built without frame pointers: the quick unwinder stops at
  # their first frame, too short for the suppressions of what they leak to match. The suites that
  # play video (label multimedia) record whole allocation stacks; the others keep the quick one,
  # which costs a fraction of the time.
  # The same holds for Qt's Wayland client (label wayland: the suites that run as native Wayland
  # clients of a test desktop).
  run_ctest -LE "webengine|packaging|multimedia|wayland"
  ASAN_OPTIONS="$ASAN_OPTIONS:fast_unwind_on_malloc=0" run_ctest -L "multimedia|wayland" -LE "webengine|packaging"
else
  run_ctest "${ctest_args[@]}"
fi

# The fuzz smoke run belongs to the plain run: a few seconds of each program from its seeds.
if [ -z "$sanitize" ]; then
  seconds=${ZELVAN_FUZZ_SMOKE_SECONDS:-5}
  if [ "$seconds" = 0 ]; then
    echo "test.sh: fuzz smoke run SKIPPED (ZELVAN_FUZZ_SMOKE_SECONDS=0)"
  elif ! have_libfuzzer; then
    echo "test.sh: fuzz smoke run SKIPPED: clang with libFuzzer not found (Debian package clang)"
  else
    echo "test.sh: fuzz smoke run, ${seconds} s per program (build-asan/fuzz)"
    FUZZ_BUILD_DIR=build-asan ./scripts/fuzz.sh "$seconds"
  fi
fi
