#!/usr/bin/env bash
# Keys recordings of several Morse signals at once and measures how well
# vellotap-listen --all copies them: the character error rate per signal, the
# stray characters (decoded where no signal is), how soon a signal that starts
# late is copied, and the speed with 40 signals in a 4 kHz band.
#
# Usage: bench/listen_all_accuracy.sh [--build DIR] [--recordings N] [--keep DIR]
#   --build DIR       the build with vellotap-listen and vellotap-keyer (build)
#   --recordings N    recordings per row (20)
#   --keep DIR        keep the recordings and decodes in DIR
#
# Each recording holds 2 to 6 signals between 400 and 2000 Hz, 15 to 35 WPM,
# 6 to 20 dB SNR each (tone power against the noise in 2500 Hz), starting
# 0 to 10 s apart, with random QSO-like texts; one keyer run per signal, mixed
# with sox over white noise, at 8000, 12000 or 44100 Hz. Row "100 Hz": the
# pitches at least 100 Hz apart; row "50 Hz": pairs of signals 50 Hz apart.
# Row "noise": 60 s of noise alone (only stray characters count). CER is the
# Levenshtein distance between a signal's copy (its characters, in the order
# decoded, words split at gaps) and its text, over the text's length; a decoded
# character belongs to the signal whose pitch is within 20 Hz, else it is a
# stray. "found" is the delay from the first element of the latest signal of a
# recording to the start of the first character copied from it.
# Needs sox and awk. Recording i of a row takes its choices from the seed i.

set -euo pipefail
build=$(dirname "$0")/../build
recordings=20
keep=
while [ $# -gt 0 ]; do
    case $1 in
    --build) build=$2; shift 2 ;;
    --recordings) recordings=$2; shift 2 ;;
    --keep) keep=$2; shift 2 ;;
    *) sed -n '2,/^$/s/^# \{0,1\}//p' "$0"; exit 2 ;;
    esac
done
listen=$build/vellotap-listen
keyer=$build/vellotap-keyer
for program in "$listen" "$keyer"; do
    if [ ! -x "$program" ]; then
        echo "no $program: build the project first" >&2
        exit 2
    fi
done
command -v sox > /dev/null || { echo "sox is needed (Debian: sox)" >&2; exit 2; }
if [ -n "$keep" ]; then
    mkdir -p "$keep"
    work=$keep
else
    work=$(mktemp -d)
    trap 'rm -rf "$work"' EXIT
fi
export listen keyer work keep

# plan ROW SEED: one line per signal, "pitch wpm snr start text".
plan() {
    awk -v row="$1" -v seed="$2" 'BEGIN {
        srand(seed * 7919 + (row == "50" ? 1 : 0))
        n = 2 + (seed % 5)
        split("JOE ANN BOB TOM SUE MAX IDA KEN LEO", names, " ")
        split("BERLIN PARIS TOKYO OSLO ROME LIMA BOSTON KIEV", towns, " ")
        count = 0
        while (count < n) {
            if (row == "50" && count % 2 == 1) {
                p = pitch[count - 1] + 50
                if (p > 2000) p = pitch[count - 1] - 50
            } else {
                p = 400 + int(rand() * 1601)
            }
            ok = 1
            for (j = 0; j < count; j++) {
                d = p - pitch[j]; if (d < 0) d = -d
                near = (row == "50" && count % 2 == 1 && j == count - 1) ? 50 : 100
                if (d < near) ok = 0
            }
            if (!ok) {
                if (row == "50" && count % 2 == 1) count--  # the pair does not fit: a new first
                continue
            }
            pitch[count] = p
            count++
        }
        for (i = 0; i < n; i++) {
            call = sprintf("%c%c%d%c%c%c", 65 + int(rand() * 26), 65 + int(rand() * 26), int(rand() * 10),
                           65 + int(rand() * 26), 65 + int(rand() * 26), 65 + int(rand() * 26))
            other = sprintf("%c%d%c%c", 65 + int(rand() * 26), int(rand() * 10), 65 + int(rand() * 26),
                            65 + int(rand() * 26))
            k = int(rand() * 3)
            if (k == 0) text = "CQ CQ DE " call " " call " K"
            else if (k == 1) text = other " DE " call " UR RST " (3 + int(rand() * 7)) "" (1 + int(rand() * 9)) "9 NAME " names[1 + int(rand() * 9)] " K"
            else text = other " DE " call " QTH " towns[1 + int(rand() * 8)] " TNX " (10 + int(rand() * 90)) " 73 SK"
            wpm = 15 + int(rand() * 21)
            snr = 6 + int(rand() * 15)
            start = (i == 0) ? 0.5 : 0.5 + rand() * 10
            printf "%d %d %d %.2f %s\n", pitch[i], wpm, snr, start, text
        }
    }'
}
export -f plan

# noise RATE SECONDS FILE: white noise of power 1 in 2500 Hz (32-bit float).
noise() {
    local rate=$1 seconds=$2 file=$3
    sox -R -n -r "$rate" -c 1 -e floating-point -b 32 "$file.raw.wav" synth "$seconds" whitenoise
    local rms
    rms=$(sox "$file.raw.wav" -n stat 2>&1 | awk '/RMS     amplitude/ { print $3 }')
    # Power 1 in 2500 Hz is (rate / 2) / 2500 over the whole band; scaled to
    # 1e-6 of that to leave room for the tones.
    local gain
    gain=$(awk -v r="$rms" -v rate="$rate" 'BEGIN { printf "%.9f", sqrt(1e-6 * rate / 2 / 2500) / r }')
    sox "$file.raw.wav" -e floating-point -b 32 "$file" vol "$gain"
    rm -f "$file.raw.wav"
}
export -f noise

one() {
    local row=$1 seed=$2
    local rates=(8000 12000 44100)
    local rate=${rates[seed % 3]}
    local base=$work/$row-$seed
    if [ "$row" = noise ]; then
        noise "$rate" 60 "$base.wav"
        : > "$base.plan"
    else
        plan "$row" "$seed" > "$base.plan"
        local inputs=() j=0 length=0
        while read -r pitch wpm snr start text; do
            # Amplitude for `snr` dB against noise of power 1e-6 in 2500 Hz.
            local amplitude
            amplitude=$(awk -v s="$snr" 'BEGIN { printf "%.6f", sqrt(2 * 1e-6 * 10 ^ (s / 10)) }')
            "$keyer" -o "$base.$j.key.wav" --rate "$rate" --wpm "$wpm" --tone "$pitch" \
                --amplitude "$amplitude" --lead-ms 0 --tail-ms 500 "$text" 2> /dev/null
            sox "$base.$j.key.wav" -e floating-point -b 32 "$base.$j.wav" pad "$start"
            local l
            l=$(sox --i -D "$base.$j.wav")
            length=$(awk -v a="$length" -v b="$l" 'BEGIN { print (b > a ? b : a) }')
            inputs+=(-v 1 "$base.$j.wav")
            rm -f "$base.$j.key.wav"
            j=$((j + 1))
        done < "$base.plan"
        length=$(awk -v a="$length" 'BEGIN { printf "%.2f", a + 1 }')
        noise "$rate" "$length" "$base.noise.wav"
        sox -m "${inputs[@]}" -v 1 "$base.noise.wav" -e floating-point -b 32 "$base.wav"
        rm -f "$base".[0-9]*.wav "$base.noise.wav"
    fi
    "$listen" --all --tsv "$base.wav" > "$base.tsv" 2> /dev/null || true
    local seconds
    seconds=$(sox --i -D "$base.wav")
    # One line per signal: row seed rate CER-edits reference-length found-delay;
    # and one line "strays row seed seconds count".
    awk -v row="$row" -v seed="$seed" -v rate="$rate" -v seconds="$seconds" -v planfile="$base.plan" '
        function lev(a, b,    la, lb, i, j, prev, cur, cost, d) {
            la = length(a); lb = length(b)
            for (j = 0; j <= lb; j++) prev[j] = j
            for (i = 1; i <= la; i++) {
                cur[0] = i
                for (j = 1; j <= lb; j++) {
                    cost = substr(a, i, 1) == substr(b, j, 1) ? 0 : 1
                    d = prev[j] + 1
                    if (cur[j - 1] + 1 < d) d = cur[j - 1] + 1
                    if (prev[j - 1] + cost < d) d = prev[j - 1] + cost
                    cur[j] = d
                }
                for (j = 0; j <= lb; j++) prev[j] = cur[j]
            }
            return prev[lb]
        }
        BEGIN {
            n = 0
            while ((getline line < planfile) > 0) {
                split(line, f, " ")
                pitch[n] = f[1]; start[n] = f[4]
                text[n] = line; sub(/^[^ ]+ [^ ]+ [^ ]+ [^ ]+ /, "", text[n])
                copy[n] = ""; first[n] = -1; n++
            }
            FS = "\t"; strays = 0
        }
        {
            best = -1; bestd = 20.001
            for (i = 0; i < n; i++) { d = $2 - pitch[i]; if (d < 0) d = -d; if (d < bestd) { bestd = d; best = i } }
            if ($5 == "space" || $5 == "newline") { if (best >= 0) copy[best] = copy[best] " "; next }
            if (best < 0 || $1 < start[best] - 0.5) { strays++; next }
            copy[best] = copy[best] $5
            if (first[best] < 0) first[best] = $1
        }
        END {
            latest = -1
            for (i = 0; i < n; i++) if (latest < 0 || start[i] > start[latest]) latest = i
            for (i = 0; i < n; i++) {
                c = copy[i]; gsub(/ +/, " ", c); sub(/^ /, "", c); sub(/ $/, "", c)
                found = (i == latest && n > 1) ? (first[i] < 0 ? 999 : first[i] - start[i]) : "-"
                print row, seed, rate, lev(c, text[i]), length(text[i]), found
            }
            print "strays", row, seed, seconds, strays
        }' "$base.tsv"
    [ -n "$keep" ] || rm -f "$base.wav"
}
export -f one

for row in 100 50 noise; do
    for seed in $(seq 1 "$recordings"); do
        echo "$row $seed"
    done
done | xargs -P "$(nproc)" -n 2 bash -c 'one "$@"' _ > "$work/results"

echo "rows of signals: CER per signal (mean, share of signals within the target, worst), over the recordings"
printf '%-8s %-8s %-10s %-10s %-10s %s\n' spacing signals "mean CER" "<= target" "worst" "target"
awk '$1 != "strays" {
        n[$1]++; e = $5 > 0 ? $4 / $5 : 0; s[$1] += e; if (e > w[$1]) w[$1] = e
        t = $1 == "100" ? 0.02 : 0.05; if (e <= t) ok[$1]++
    }
    END { for (r in n) printf "%-8s %-8d %-10s %-10s %-10s %s\n", r " Hz", n[r], sprintf("%.2f %%", 100 * s[r] / n[r]),
                                sprintf("%d/%d", ok[r], n[r]), sprintf("%.1f %%", 100 * w[r]), r == "100" ? "<= 2 %" : "<= 5 %" }' \
    "$work/results" | sort -rn
echo
echo "stray characters per minute of recording"
awk '$1 == "strays" { sec[$2] += $4; c[$2] += $5 }
     END { for (r in sec) printf "  %-6s %6.2f per minute (%d in %.0f s)\n", r, 60 * c[r] / sec[r], c[r], sec[r] }' \
    "$work/results" | sort
echo
echo "a signal that starts late: delay from its first element to its first copied character"
awk '$1 != "strays" && $6 != "-" { n++; if ($6 <= 2) ok++; if ($6 > w) w = $6; s += $6 }
     END { if (n) printf "  %d/%d within 2 s, mean %.2f s, worst %.2f s (999: never copied)\n", ok, n, s / n, w }' \
    "$work/results"

# Scale: 40 signals 100 Hz apart from 500 to 4400 Hz at 12000 Hz, 60 s.
echo
scale=$work/scale
inputs=()
for i in $(seq 0 39); do
    pitch=$((500 + 100 * i))
    wpm=$((15 + (i * 7) % 21))
    amplitude=$(awk -v s="$((6 + (i * 5) % 15))" 'BEGIN { printf "%.6f", sqrt(2 * 1e-6 * 10 ^ (s / 10)) }')
    words="CQ CQ DE K${i}ABC K${i}ABC K"
    "$keyer" -o "$scale.$i.key.wav" --rate 12000 --wpm "$wpm" --tone "$pitch" --amplitude "$amplitude" \
        --lead-ms 0 --tail-ms 0 "$words $words $words $words $words $words" 2> /dev/null
    sox "$scale.$i.key.wav" -e floating-point -b 32 "$scale.$i.wav" pad "$(awk -v i="$i" 'BEGIN { print i % 10 * 0.3 }')" trim 0 60 2> /dev/null
    inputs+=(-v 1 "$scale.$i.wav")
done
noise 12000 60 "$scale.noise.wav"
sox -m "${inputs[@]}" -v 1 "$scale.noise.wav" -e floating-point -b 32 "$scale.wav"
rm -f "$scale".[0-9]*.wav "$scale".*.key.wav "$scale.noise.wav"
best=
for run in 1 2 3; do
    begin=$(date +%s.%N)
    "$listen" --all --band 400 4500 "$scale.wav" > "$scale.txt" 2> /dev/null || true
    end=$(date +%s.%N)
    t=$(awk -v a="$begin" -v b="$end" 'BEGIN { print b - a }')
    best=$(awk -v a="$best" -v b="$t" 'BEGIN { print (a == "" || b < a) ? b : a }')
done
signals=$(awk '{ p = ($1 ~ /^#/) ? $2 : $1; print int(p / 10 + 0.5) }' "$scale.txt" | sort -u | wc -l)
awk -v t="$best" -v lines="$(wc -l < "$scale.txt")" -v signals="$signals" \
    'BEGIN { printf "scale: 40 signals in 400-4500 Hz at 12000 Hz, 60 s: %.2f s, %.1f x real time (target >= 20 x); %d lines from %d pitches\n", t, 60 / t, lines, signals }'
