#!/bin/bash
# Keys recordings with vellotap-keyer, decodes each with vellotap as it is and
# after vellotap-clean, and prints the share of exact decodes per condition
# and rate, then per condition and tone.
#
#   bench/clean_sweep.sh [BUILD_DIR [RECORDINGS_PER_CELL [CLEAN_OPTIONS]]]
#
# CLEAN_OPTIONS, one argument with blanks between the options, go to every
# run of vellotap-clean (for example "--rate 8000").
#
# Conditions: clean (no noise), white noise at 12, 9 and 6 dB SNR in 2500 Hz,
# and a 50 Hz hum at 0.3 times the tone's amplitude. Rates 8000 to 48000 Hz.
# Recording i of a cell takes its text, speed and tone from i, and its noise
# from the seed i, so a run is repeatable.
set -euo pipefail
build=${1:-build}
per_cell=${2:-24}
export clean_options=${3:-}
export keyer=$build/vellotap-keyer clean=$build/vellotap-clean decoder=$build/vellotap
work=$(mktemp -d)
export work
trap 'rm -rf "$work"' EXIT

one() {
    local condition=$1 rate=$2 i=$3
    local texts=("CQ CQ DE VELLOTAP K" "PARIS PARIS 73" "QUICK BROWN DOG 1234" "SOS DE K1ABC AR")
    local speeds=(15 18 20 22 25 28 30 12 35 8 40)
    local tones=(400 450 500 550 600 650 700 800 900 1000 1200 1500 1800 2000 2500)
    local text=${texts[i % 4]} wpm=${speeds[i % 11]} tone=${tones[(i * 7 + rate / 1000) % 15]}
    local extra=()
    case $condition in
    clean) ;;
    hum) extra=(--hum-hz 50 --hum-level 0.3 --amplitude 0.7) ;;
    *) extra=(--snr-db "$condition" --seed "$i") ;;
    esac
    local f=$work/$condition-$rate-$i
    "$keyer" -o "$f.wav" --rate "$rate" --wpm "$wpm" --tone "$tone" "${extra[@]}" "$text"
    # shellcheck disable=SC2086 # the options split at blanks
    "$clean" $clean_options "$f.wav" "$f.clean.wav" 2>/dev/null
    local plain=0 cleaned=0
    [ "$("$decoder" "$f.wav" 2>/dev/null | sed -n '4,$p')" = "$text" ] && plain=1
    [ "$("$decoder" "$f.clean.wav" 2>/dev/null | sed -n '4,$p')" = "$text" ] && cleaned=1
    echo "$condition $rate $i $plain $cleaned $wpm $tone"
    rm -f "$f.wav" "$f.clean.wav"
}
export -f one

for condition in clean 12 9 6 hum; do
    for rate in 8000 11025 16000 22050 32000 44100 48000; do
        for i in $(seq 1 "$per_cell"); do
            echo "$condition $rate $i"
        done
    done
done | xargs -P "$(nproc)" -n 3 bash -c 'one "$@"' _ > "$work/results"

summary() {  # summary FIELD LABEL: exact decodes per condition and FIELD
    echo
    printf '%-9s %-8s %-16s %s\n' condition "$2" "exact as it is" "exact cleaned"
    awk -v field="$1" '{ key = $1 " " $field; n[key]++; p[key] += $4; c[key] += $5 }
        END { for (k in n) { split(k, a, " ")
                  printf "%-9s %-8s %6d/%-9d %6d/%d\n", a[1], a[2], p[k], n[k], c[k], n[k] } }' \
        "$work/results" | sort -k1,1 -k2,2n
}
summary 2 rate
echo
printf '%-9s %-8s %-16s %s\n' condition all "exact as it is" "exact cleaned"
awk '{ n[$1]++; p[$1] += $4; c[$1] += $5 }
     END { for (k in n) printf "%-9s %-8s %6d/%-9d %6d/%d\n", k, "", p[k], n[k], c[k], n[k] }' \
    "$work/results" | sort
summary 7 tone
echo
echo "failures after vellotap-clean (condition rate recording wpm tone):"
awk '$5 == 0 { print "  " $1, $2, $3, $6, $7 }' "$work/results" | sort -k1,1 -k7,7n
