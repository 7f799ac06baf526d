#!/usr/bin/env bash
# Builds the fuzz harnesses with clang and runs each for SECONDS (default 60)
# over a working copy of its seed corpus, one after another, or all at once
# with --parallel. Exits non-zero when a harness finds a crash, a leak, a
# failed check, a timeout or an out-of-memory input; the input is left in
# build-fuzz/findings/. companion_fuzz runs the companion programs of the same
# sanitizer build over random command lines and inputs (fuzz/companion_fuzz.cpp).
# Usage: fuzz/run.sh [--parallel] [SECONDS] [HARNESS...]
set -euo pipefail
cd "$(dirname "$0")/.."
parallel=false
if [ "${1:-}" = "--parallel" ]; then
  parallel=true
  shift
fi
seconds=${1:-60}
shift || true
harnesses=("$@")
[ ${#harnesses[@]} -gt 0 ] \
  || harnesses=(wave_header_fuzz pcm_loader_fuzz text_fuzz audio_path_fuzz audio_stream_fuzz
                listener_fuzz multi_listener_fuzz c_api_fuzz iq_stream_fuzz companion_fuzz)

cmake -B build-fuzz -S . -DCMAKE_CXX_COMPILER=clang++ -DVELLOTAP_FUZZ=ON -DVELLOTAP_TESTS=OFF \
  -DCMAKE_BUILD_TYPE=RelWithDebInfo >/dev/null
cmake --build build-fuzz -j "$(nproc)" >/dev/null
mkdir -p build-fuzz/findings

# Runs one harness and prints one line on how it went; fails on a finding.
run_harness() {
  local harness=$1 log="build-fuzz/$1.log"
  if [ "$harness" = companion_fuzz ]; then
    if ASAN_OPTIONS=detect_leaks=1 build-fuzz/fuzz/companion_fuzz build-fuzz "$seconds" \
        "${VELLOTAP_FUZZ_SEED:-$RANDOM}" build-fuzz/findings >"$log" 2>&1; then
      tail -n 1 "$log"
    else
      echo "$harness: FINDING, see $log and build-fuzz/findings/"
      tail -n 5 "$log"
      return 1
    fi
    return 0
  fi
  local work="build-fuzz/corpus/$harness"
  mkdir -p "$work"
  if build-fuzz/fuzz/"$harness" "$work" "fuzz/corpus/$harness" -max_total_time="$seconds" \
      -timeout=10 -rss_limit_mb=2560 -artifact_prefix="build-fuzz/findings/$harness-" \
      -print_final_stats=1 >"$log" 2>&1; then
    local runs cov
    runs=$(grep -m1 'stat::number_of_executed_units' "$log" | awk '{print $2}')
    cov=$(grep -E '^#[0-9]+' "$log" | tail -n 1 | grep -o 'cov: [0-9]*' || true)
    echo "$harness: $runs runs in ${seconds}s, $cov, no finding"
  else
    echo "$harness: FINDING, see $log and build-fuzz/findings/"
    grep -E 'ERROR|SUMMARY|fuzz check' "$log" | head -n 5
    return 1
  fi
}

status=0
if $parallel; then
  pids=()
  for harness in "${harnesses[@]}"; do
    run_harness "$harness" >"build-fuzz/$harness.summary" &
    pids+=($!)
  done
  for i in "${!pids[@]}"; do
    wait "${pids[$i]}" || status=1
    cat "build-fuzz/${harnesses[$i]}.summary"
  done
else
  for harness in "${harnesses[@]}"; do
    run_harness "$harness" || status=1
  done
fi
exit $status
