#!/usr/bin/env bash
# The skimmer's speed and copy on keyed I/Q bands, on two cores:
#   - 192 kHz, 200 signals, 60 s, 16-bit WAVE: taskset -c 0,1
#     vellotap-skimmer --iq --threads 2 must take at most the recording's
#     length (real time); and every signal's text within 2 % CER;
#   - raw cu8 from a pipe at 1024000, 2048000 and 2400000 pairs per second
#     (what rtl_sdr delivers), 60 signals in the middle 192 kHz, 30 s: real
#     time too.
#   - two rows past the goal's conditions, whose copy is shown (their speed
#     counts): 3 to 30 dB SNR, up to 15 % jitter and fading up to 20 dB deep
#     ("fading"); a drift of up to 10 Hz over the minute ("drift");
# Each row prints the wall time, the audio seconds per wall second, the peak
# memory, the spots made and the copy (bench/skimmer_band.py score: per-signal CER, signals
# within 2 %, stray characters).
#
# Usage: bench/skimmer_speed.sh [--build DIR] [--seed N] [--keep DIR]
#   --build DIR   the build with vellotap-skimmer and iqkey (build)
#   --seed N      the bands' seed (1); other seeds give other bands
#   --keep DIR    keep the recordings, plans and outputs in DIR
#
# The bands (bench/skimmer_band.py plan): offsets at least 400 Hz apart,
# 15 to 35 WPM, 6 to 30 dB SNR, 0 to 8 % jitter, starts 0 to 10 s, random
# QSO and CQ texts and calls; white noise. Needs taskset (util-linux),
# /usr/bin/time and python3.
# Exit status 0 when every row meets its goal (real time; for the goal rows
# every signal within 2 % CER), 1 otherwise.

set -euo pipefail
build=$(dirname "$0")/../build
seed=1
keep=
while [ $# -gt 0 ]; do
    case $1 in
    --build) build=$2; shift 2 ;;
    --seed) seed=$2; shift 2 ;;
    --keep) keep=$2; shift 2 ;;
    *) echo "usage: $0 [--build DIR] [--seed N] [--keep DIR]" >&2; exit 2 ;;
    esac
done
here=$(cd "$(dirname "$0")" && pwd)
skimmer=$build/vellotap-skimmer
iqkey=$build/iqkey
python=/usr/bin/python3
[ -x "$python" ] || python=python3
for tool in "$skimmer" "$iqkey"; do
    [ -x "$tool" ] || { echo "$0: no $tool: build first" >&2; exit 1; }
done
if [ -n "$keep" ]; then
    mkdir -p "$keep"
    work=$keep
else
    work=$(mktemp -d)
    trap 'rm -rf "$work"' EXIT
fi

failed=0
# row NAME GOAL RATE SIGNALS SECONDS NOISE FORMAT [SNR_LOW JITTER_MAX [FADE DRIFT]]
# GOAL "goal": the row's speed and copy count in the exit status; "limit": the
# copy is shown only (conditions past the goal's, to show where copy ends).
row() {
    local name=$1 goal=$2 rate=$3 signals=$4 seconds=$5 noise=$6 format=$7
    shift 7
    local plan=$work/$name.plan out=$work/$name.txt input
    "$python" "$here/skimmer_band.py" plan "$seed" "$rate" 192000 "$signals" "$seconds" "$noise" "$@" > "$plan"
    if [ "$format" = wav16 ]; then input=$work/$name.wav; else input=$work/$name.$format; fi
    "$iqkey" --rate "$rate" --noise-dbfs "$noise" --seed "$seed" --format "$format" --plan "$plan" "$input"
    local pair_bytes=4
    [ "$format" = cu8 ] && pair_bytes=2
    local length
    length=$(stat -c %s "$input" | awk -v r="$rate" -v b="$pair_bytes" '{printf "%.2f", $1 / (r * b)}')
    local timing=$work/$name.time
    if [ "$format" = wav16 ]; then
        /usr/bin/time -f "%e %M" -o "$timing" taskset -c 0,1 "$skimmer" --iq --threads 2 --text "$out" "$input" \
            > "$work/$name.spots"
    else
        # From a pipe, as from rtl_sdr.
        cat "$input" | /usr/bin/time -f "%e %M" -o "$timing" taskset -c 0,1 \
            "$skimmer" --iq --raw "$rate" "$format" --threads 2 --text "$out" - > "$work/$name.spots"
    fi
    local wall rss
    read -r wall rss < "$timing"
    local copy
    copy=$("$python" "$here/skimmer_band.py" score "$plan" "$out" | tail -n 1)
    printf '%-10s %8s Hz %3s signals %6s s of I/Q in %6s s: %5.1fx real time, %6s KB, %4s spots  %s\n' \
        "$name" "$rate" "$signals" "$length" "$wall" "$(awk -v l="$length" -v w="$wall" 'BEGIN{print l / w}')" \
        "$rss" "$(wc -l < "$work/$name.spots")" "$copy"
    if awk -v l="$length" -v w="$wall" 'BEGIN{exit !(w > l)}'; then
        echo "  slower than real time" >&2
        failed=1
    fi
    local within
    within=$(echo "$copy" | sed -n 's/.*within 2 % \([0-9]*\).*/\1/p')
    if [ "$within" != "$signals" ]; then
        echo "  $((signals - within)) signals above 2 % CER" >&2
        [ "$goal" = limit ] || failed=1
    fi
    [ -n "$keep" ] || rm -f "$input"
}

row band192k goal 192000 200 60 -45 wav16
row fading192k limit 192000 200 60 -45 wav16 3 15 20 0
row drift192k limit 192000 200 60 -45 wav16 6 8 0 10
row cu8-1024k goal 1024000 60 30 -35 cu8
row cu8-2048k goal 2048000 60 30 -35 cu8
row cu8-2400k goal 2400000 60 30 -35 cu8
exit "$failed"
