#!/usr/bin/env bash
# Noise in a receiver's narrow filter against white noise of the same
# density under the tone. Keys the recordings of the filter-400 row of
# bench/listen_accuracy.sh (the same texts, speeds, tones, rates and seeds)
# again with the noise in filters of 250, 400 and 600 Hz, centred on the tone
# or off it, and each once more with white noise as dense as the filter's
# noise at the tone (0 dB in a 400 Hz filter centred on the tone is as dense
# as white noise at -7.8 dB in 2500 Hz: its skirts hold a little of the
# noise), and prints the CER of both. Equal rates say that the listener reads
# band-limited noise as what lies under the tone: what a filter row misses,
# white noise of that density takes from it too.
#
# Usage: bench/listen_filter.sh [options]
#   -n, --count N    recordings a filter (20)
#   -j, --jobs N     recordings at a time (the cores)
#   --seed S         seed of the recordings (1), as bench/listen_accuracy.sh
#   --build DIR      the build with vellotap-keyer and vellotap-listen (build)
#   --decoder CMD    the decoder, run as CMD FILE (BUILD/vellotap-listen)
# Example:
#   bench/listen_filter.sh -j 8 --seed 2

set -euo pipefail

here=$(dirname "$0")
build=$here/../build
decoder=
args=()
while [ $# -gt 0 ]; do
    case $1 in
    -n|--count) args+=(--count "$2"); shift 2 ;;
    -j|--jobs) args+=(--jobs "$2"); shift 2 ;;
    --seed) args+=(--seed "$2"); shift 2 ;;
    --build) build=$2; shift 2 ;;
    --decoder) decoder=$2; shift 2 ;;
    *) sed -n '2,/^$/s/^# \{0,1\}//p' "$0"; exit 2 ;;
    esac
done
decoder=${decoder:-$build/vellotap-listen}
if [ ! -x "$build/vellotap-keyer" ]; then
    echo "no $build/vellotap-keyer: build the project first" >&2
    exit 2
fi
exec python3 "$here/listen_filter.py" --keyer "$build/vellotap-keyer" --decoder "$decoder" \
    ${args[@]+"${args[@]}"}
