#!/usr/bin/env bash
# Builds the fuzz harnesses with clang and runs each for SECONDS (default 60)
# over a working copy of its seed corpus. Exits non-zero when a harness finds
# a crash, a leak, a failed check, a timeout or an out-of-memory input; the
# input is left in build-fuzz/findings/. Usage: fuzz/run.sh [SECONDS] [HARNESS...]
set -euo pipefail
cd "$(dirname "$0")/.."
seconds=${1:-60}
shift || true
harnesses=("$@")
[ ${#harnesses[@]} -gt 0 ] || harnesses=(wave_header_fuzz pcm_loader_fuzz text_fuzz audio_path_fuzz)

cmake -B build-fuzz -S . -DCMAKE_CXX_COMPILER=clang++ -DVELLOTAP_FUZZ=ON -DVELLOTAP_TESTS=OFF \
  -DCMAKE_BUILD_TYPE=RelWithDebInfo >/dev/null
cmake --build build-fuzz -j "$(nproc)" >/dev/null

status=0
mkdir -p build-fuzz/findings
for harness in "${harnesses[@]}"; do
  work="build-fuzz/corpus/$harness"
  mkdir -p "$work"
  log="build-fuzz/$harness.log"
  if build-fuzz/fuzz/"$harness" "$work" "fuzz/corpus/$harness" -max_total_time="$seconds" \
      -timeout=10 -rss_limit_mb=2560 -artifact_prefix="build-fuzz/findings/$harness-" \
      -print_final_stats=1 >"$log" 2>&1; then
    runs=$(grep -m1 'stat::number_of_executed_units' "$log" | awk '{print $2}')
    cov=$(grep -E '^#[0-9]+' "$log" | tail -n 1 | grep -o 'cov: [0-9]*' || true)
    echo "$harness: $runs runs in ${seconds}s, $cov, no finding"
  else
    echo "$harness: FINDING, see $log and build-fuzz/findings/"
    grep -E 'ERROR|SUMMARY|fuzz check' "$log" | head -n 5
    status=1
  fi
done
exit $status
