#!/usr/bin/env bash
# Times the whole decode of long recordings against `cat FILE > /dev/null` and
# against resampling the same file with sox, in one run, and reports the peak
# memory. The recordings are keyed with vellotap-keyer (kept between runs in
# the work directory, outside the source tree), and the decoded text of every
# timed run is checked.
#
# Usage: bench/whole_decode.sh [--build DIR] [--dir DIR] [--runs N] [--only NAME]
#   --build DIR  the build with vellotap and vellotap-keyer (build, next to
#                bench/)
#   --dir DIR    where the recordings go (${TMPDIR:-/tmp}/vellotap-bench)
#   --runs N     timed runs of each command; the median counts (5)
#   --only NAME  one recording: hour-44100-stereo, 3hours-48000-stereo or
#                hour-8000-mono
#
# Goals: the decode within 15 x cat and 0.35 x sox, and its peak resident
# memory within 1.1 x (the input's samples at 16 bits + the 8000 Hz samples).
# The sox goal is that of a recording the decoder resamples: one at 8000 Hz
# mono 16-bit already is only copied by sox, a pass that costs less than the
# decoder's level conditioning and keying detector, which every recording
# gets; its ratio is shown, and the cat and memory goals hold for it.
# Exits 1 when a decoded text is wrong or a goal is missed.

set -euo pipefail

build=$(dirname "$0")/../build
work=${TMPDIR:-/tmp}/vellotap-bench
runs=5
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
keyer=$build/vellotap-keyer
for program in "$decoder" "$keyer"; do
    if [ ! -x "$program" ]; then
        echo "no $program: build the project first (cmake -B build && cmake --build build -j)" >&2
        exit 2
    fi
done
if [ ! -x /usr/bin/time ] || ! command -v sox > /dev/null; then
    echo "- installing sox and time" >&2
    sudo=
    if [ "$(id -u)" != 0 ]; then sudo=sudo; fi
    $sudo apt-get install -y sox time > /dev/null || {
        $sudo apt-get update > /dev/null && $sudo apt-get install -y sox time > /dev/null
    }
fi
mkdir -p "$work"

# The text keyed into every recording; -..- is left out, as the code table
# reads it as '*'.
lines=(
    "CQ CQ CQ DE VELLOTAP VELLOTAP K"
    "UR RST 599 599 QTH AMSTERDAM NAME JAN"
    "THE WEATHER IS CLOUDY, 12 DEGREES"
    "GOOD DAY 73 ES GL"
    "0123456789 / ? , ."
)

# Seconds of a key of the first `count` lines, from a 1000 Hz 8-bit raw take.
keyed_seconds() {
    local count=$1 i
    for ((i = 0; i < count; i++)); do
        printf '%s\n' "${lines[i % ${#lines[@]}]}"
    done | "$keyer" --raw --rate 1000 --bits 8 --tone 300 -i - -o - | wc -c | awk '{print $1 / 1000}'
}

# make_recording NAME SECONDS RATE CHANNELS: the WAVE file and its text,
# as many whole lines as fit the duration.
make_recording() {
    local name=$1 seconds=$2 rate=$3 channels=$4
    local wav=$work/$name.wav text=$work/$name.txt
    if [ -s "$wav" ] && [ -s "$text" ]; then
        return
    fi
    local one two per_cycle cycles
    one=$(keyed_seconds ${#lines[@]})
    two=$(keyed_seconds $((2 * ${#lines[@]})))
    per_cycle=$(awk -v a="$one" -v b="$two" 'BEGIN {print b - a}')
    cycles=$(awk -v s="$seconds" -v a="$one" -v p="$per_cycle" 'BEGIN {print int((s - a) / p) + 1}')
    local i
    for ((i = 0; i < cycles * ${#lines[@]}; i++)); do
        printf '%s\n' "${lines[i % ${#lines[@]}]}"
    done > "$text.new"
    echo "- keying $name" >&2
    "$keyer" --rate "$rate" --channels "$channels" --amplitude 0.5 --snr-db 20 --seed 8 \
        -i "$text.new" -o "$wav"
    mv "$text.new" "$text"
}

# Median of the wall-clock seconds of `runs` runs of the command; after each
# run `check` (if given) must succeed.
median_seconds() {
    local check=$1
    shift
    local i start end
    for ((i = 0; i < runs; i++)); do
        # bash 5 reads the clock without starting a process.
        if [ -n "${EPOCHREALTIME:-}" ]; then
            start=${EPOCHREALTIME/[.,]/}
            "$@"
            end=${EPOCHREALTIME/[.,]/}
        else
            start=$(($(date +%s%N) / 1000))
            "$@"
            end=$(($(date +%s%N) / 1000))
        fi
        if [ -n "$check" ] && ! $check; then
            echo "the decoded text of $wav is wrong (see $work/decoded.out)" >&2
            exit 1
        fi
        echo $((end - start))
    done | sort -n | awk '{t[NR] = $1} END {m = (NR % 2) ? t[(NR + 1) / 2] : (t[NR / 2] + t[NR / 2 + 1]) / 2; printf "%.3f\n", m / 1e6}'
}

decode() { "$decoder" "$wav" > "$work/decoded.out" 2> /dev/null; }
read_all() { cat "$wav" > /dev/null; }
resample() { sox "$wav" -r 8000 -c 1 -b 16 "$work/sox.raw"; }
decoded_right() { cmp -s "$work/decoded.out" "$work/expected.out"; }

failed=0
printf '%-22s %9s %8s %8s %8s %8s %10s %10s\n' recording decode cat sox "x cat" "x sox" "peak RSS" "RSS limit"
for spec in "hour-44100-stereo 3600 44100 2" "3hours-48000-stereo 10800 48000 2" "hour-8000-mono 3600 8000 1"; do
    read -r name seconds rate channels <<< "$spec"
    if [ -n "$only" ] && [ "$only" != "$name" ]; then
        continue
    fi
    make_recording "$name" "$seconds" "$rate" "$channels"
    wav=$work/$name.wav
    printf -- '- open %s\n\n- decoded morse data:\n%s\n' "$wav" "$(tr '\n' ' ' < "$work/$name.txt" | sed 's/ $//')" \
        > "$work/expected.out"

    read_all  # the page cache holds the file from here on
    decode_s=$(median_seconds decoded_right decode)
    cat_s=$(median_seconds "" read_all)
    sox_s=$(median_seconds "" resample)

    # The peak memory, from one more run, whose text is checked too.
    /usr/bin/time -v -o "$work/time.txt" "$decoder" "$wav" > "$work/decoded.out" 2> "$work/decoded.err"
    decoded_right || { echo "the decoded text of $wav is wrong" >&2; exit 1; }
    rss_kb=$(awk -F': ' '/Maximum resident set size/ {print $2}' "$work/time.txt")
    # The input's samples at 16 bits and the 8000 Hz output, in bytes.
    data_bytes=$(awk '/^  wave size/ {print $3}' "$work/decoded.err")
    limit_kb=$(awk -v d="$data_bytes" -v r="$rate" -v c="$channels" \
        'BEGIN {frames = d / c / 2; printf "%d", 1.1 * (d + 2 * frames * 8000 / r) / 1024}')

    sox_goal=1
    if [ "$rate" = 8000 ] && [ "$channels" = 1 ]; then
        sox_goal=0
    fi
    verdict=$(awk -v d="$decode_s" -v c="$cat_s" -v s="$sox_s" -v m="$rss_kb" -v l="$limit_kb" -v g="$sox_goal" \
        'BEGIN {printf "%.1f %.3f %s", d / c, d / s, (d <= 15 * c && (!g || d <= 0.35 * s) && m <= l) ? "ok" : "MISSED"}')
    read -r ratio_cat ratio_sox result <<< "$verdict"
    printf '%-22s %8ss %7ss %7ss %8s %8s %7d MB %7d MB  %s\n' "$name" "$decode_s" "$cat_s" "$sox_s" \
        "$ratio_cat" "$ratio_sox" $((rss_kb / 1024)) $((limit_kb / 1024)) "$result"
    if [ "$result" != ok ]; then
        failed=1
    fi
    if [ "$sox_goal" = 0 ]; then
        echo "  (8000 Hz mono 16-bit already: sox only copies it, so its ratio is no goal)"
    fi
done
rm -f "$work/sox.raw"
echo "(median of $runs runs each; the decoded text of every decode checked)"
exit $failed
