#!/usr/bin/env bash
# Builds the libFuzzer programs of fuzz/ (clang, address and undefined-behaviour sanitizers) in
# a build folder of their own and runs each for a set time.
#   scripts/fuzz.sh [seconds per program, default 60] [program ...]
# Each program starts from its seed corpus (fuzz/corpus/<program>, left unchanged; its dictionary
# fuzz/<program>.dict names the members its reader knows) and a working
# corpus in <build>/fuzz/corpus-runs/<program> that grows from run to run. A crashing input is written
# to <build>/fuzz/artifacts/<program>/; the script then ends with status 1.
set -euo pipefail
cd "$(dirname "$0")/.."

seconds=${1:-60}
[ $# -gt 0 ] && shift
BUILD_DIR=${FUZZ_BUILD_DIR:-build-asan}
programs=("$@")
if [ ${#programs[@]} -eq 0 ]; then
  programs=(fuzz_launch_link fuzz_mqtt_message fuzz_event_answer fuzz_version_answer fuzz_server_answer
            fuzz_page_message fuzz_typed_address fuzz_calculator fuzz_download_name fuzz_unzip fuzz_content_disposition)
fi

CC=${CC:-clang} CXX=${CXX:-clang++} cmake -S . -B "$BUILD_DIR" -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo \
  -DZELVAN_FUZZ=ON >/dev/null
cmake --build "$BUILD_DIR" --target fuzzers

status=0
for p in "${programs[@]}"; do
  work="$BUILD_DIR/fuzz/corpus-runs/$p"
  artifacts="$BUILD_DIR/fuzz/artifacts/$p"
  log="$BUILD_DIR/fuzz/$p.log"
  mkdir -p "$work" "$artifacts"
  dict=()
  [ -f "fuzz/$p.dict" ] && dict=(-dict="fuzz/$p.dict")
  if "$BUILD_DIR/fuzz/$p" -max_total_time="$seconds" -timeout=10 -print_final_stats=1 -close_fd_mask=1 "${dict[@]}" \
       -artifact_prefix="$artifacts/" "$work" "fuzz/corpus/$p" >"$log" 2>&1; then
    runs=$(sed -n 's/^stat::number_of_executed_units: *//p' "$log")
    echo "$p: ${runs:-?} runs in ${seconds} s, no crash"
  else
    status=1
    echo "$p: CRASH (log $log, input in $artifacts/)"
    grep -m3 -E 'ERROR|runtime error|Assertion|terminate' "$log" || true
  fi
done
exit $status
