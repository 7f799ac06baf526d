#!/usr/bin/env bash
# Times vellotap-clean against the decode of the same long recordings, the
# three of bench/whole_decode.sh, and reports the peak memory of both: the
# cleaner at the input's rate and with --rate 8000. The copy of every run is
# decoded and its text checked.
#
# Usage: bench/clean_speed.sh [--build DIR] [--dir DIR] [--runs N] [--only NAME]
#   --build DIR  the build with vellotap, vellotap-keyer and vellotap-clean
#                (build, next to bench/)
#   --dir DIR    where the recordings are, or are keyed by
#                bench/whole_decode.sh (${TMPDIR:-/tmp}/vellotap-bench)
#   --runs N     timed runs of each command; the median counts (3)
#   --only NAME  one recording: hour-44100-stereo, 3hours-48000-stereo or
#                hour-8000-mono
#
# The copy goes to a new file, and once more to /dev/null: writing the file
# can take longer than the decode. Goals: the cleaner's peak resident memory
# within 64 MB, whatever the length, and its time to /dev/null within 2 x
# the decode's. Exits 1 when a decoded text is wrong or a goal is missed.

set -euo pipefail

here=$(dirname "$0")
build=$here/../build
work=${TMPDIR:-/tmp}/vellotap-bench
runs=3
only=
while [ $# -gt 0 ]; do
    case $1 in
    --build) build=$2; shift 2 ;;
    --dir) work=$2; shift 2 ;;
    --runs) runs=$2; shift 2 ;;
    --only) only=$2; shift 2 ;;
    *) sed -n '2,/^$/s/^# \{0,1\}//p' "$0"; exit 2 ;;
    esac
done

decoder=$build/vellotap
clean=$build/vellotap-clean
for program in "$decoder" "$clean" "$build/vellotap-keyer"; do
    if [ ! -x "$program" ]; then
        echo "no $program: build the project first (cmake -B build && cmake --build build -j)" >&2
        exit 2
    fi
done
if [ ! -x /usr/bin/time ]; then
    echo "no /usr/bin/time (Debian: time)" >&2
    exit 2
fi

# measure COMMAND...: the median wall-clock seconds and the largest
# peak resident memory (KB) of `runs` runs, as "SECONDS KB".
measure() {
    local i
    for ((i = 0; i < runs; i++)); do
        rm -f "$work/clean.wav"  # a new file each time: no old one to truncate
        /usr/bin/time -f '%e %M' -o "$work/time.txt" "$@" > /dev/null 2> /dev/null
        cat "$work/time.txt"
    done | sort -n | awk '{t[NR] = $1; if ($2 > m) m = $2} END {printf "%s %d\n", t[int((NR + 1) / 2)], m}'
}

failed=0
printf '%-20s %7s %8s %7s %8s %10s %6s %9s %7s\n' recording decode "dec RSS" clean "RSS" "to null" "x dec" "--rate 8000" "RSS"
for spec in "hour-44100-stereo" "3hours-48000-stereo" "hour-8000-mono"; do
    name=$spec
    if [ -n "$only" ] && [ "$only" != "$name" ]; then
        continue
    fi
    wav=$work/$name.wav
    if [ ! -s "$wav" ] || [ ! -s "$work/$name.txt" ]; then
        # It keys the recording, then times the decode (its goals do not
        # count here).
        "$here/whole_decode.sh" --build "$build" --dir "$work" --runs 1 --only "$name" > /dev/null || true
        if [ ! -s "$wav" ] || [ ! -s "$work/$name.txt" ]; then
            echo "bench/whole_decode.sh did not key $wav" >&2
            exit 1
        fi
    fi
    expected=$(tr '\n' ' ' < "$work/$name.txt" | sed 's/ $//')
    cat "$wav" > /dev/null  # the page cache holds the file from here on

    read -r decode_s decode_kb <<< "$(measure "$decoder" "$wav")"
    read -r clean_s clean_kb <<< "$(measure "$clean" "$wav" "$work/clean.wav")"
    [ "$("$decoder" "$work/clean.wav" 2> /dev/null | sed -n '4,$p')" = "$expected" ] || {
        echo "the copy of $wav decodes wrong" >&2
        exit 1
    }
    read -r null_s _ <<< "$(measure "$clean" "$wav" /dev/null)"
    read -r low_s low_kb <<< "$(measure "$clean" --rate 8000 "$wav" "$work/clean.wav")"
    [ "$("$decoder" "$work/clean.wav" 2> /dev/null | sed -n '4,$p')" = "$expected" ] || {
        echo "the 8000 Hz copy of $wav decodes wrong" >&2
        exit 1
    }
    verdict=$(awk -v c="$null_s" -v d="$decode_s" -v m="$clean_kb" -v l="$low_kb" \
        'BEGIN {printf "%.1f %s", c / d, (c <= 2 * d && m <= 65536 && l <= 65536) ? "ok" : "MISSED"}')
    read -r ratio result <<< "$verdict"
    printf '%-20s %6ss %5d MB %6ss %5d MB %9ss %6s %10ss %4d MB  %s\n' "$name" "$decode_s" $((decode_kb / 1024)) \
        "$clean_s" $((clean_kb / 1024)) "$null_s" "$ratio" "$low_s" $((low_kb / 1024)) "$result"
    if [ "$result" != ok ]; then
        failed=1
    fi
done
rm -f "$work/clean.wav" "$work/time.txt"
echo "(median of $runs runs each; the copy of the last run of each decoded and checked)"
exit $failed
