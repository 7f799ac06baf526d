#!/bin/sh
# Sweeps noisy keyer recordings through vellotap, with and without
# vellotap-clean in front, and prints the share of exact decodes per SNR and
# rate. Usage: bench/clean_sweep.sh [BUILD_DIR [SEEDS]]
# Each row is a recording of one text at one speed and tone; the seed sets
# the noise, the speed and the tone, so a run is repeatable.
set -eu
build=${1:-build}
seeds=${2:-12}
keyer=$build/vellotap-keyer
clean=$build/vellotap-clean
decoder=$build/vellotap
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT

texts="CQ CQ DE VELLOTAP K|PARIS PARIS 73|QUICK BROWN DOG 1234|SOS DE K1ABC AR"
speeds="15 18 20 22 25 28 30"
tones="500 600 700 800 1000 1200 1500 2000"

# Prints the decoded text of $1, the heading and the line ends taken off.
decode() {
    "$decoder" "$1" 2>/dev/null | sed -n '4,$p'
}

nth() {  # nth INDEX WORDS...
    shift_by=$(( $1 % ($# - 1) + 2 ))
    eval "echo \${$shift_by}"
}

one() {  # one SNR RATE SEED
    snr=$1 rate=$2 seed=$3
    text=$(echo "$texts" | cut -d'|' -f$(( seed % 4 + 1 )))
    wpm=$(nth "$seed" $speeds)
    tone=$(nth $(( seed * 3 + rate / 1000 )) $tones)
    f=$work/$snr-$rate-$seed
    "$keyer" -o "$f.wav" --snr-db "$snr" --seed "$seed" --rate "$rate" --wpm "$wpm" \
        --tone "$tone" "$text"
    "$clean" "$f.wav" "$f.clean.wav" 2>/dev/null
    plain=0 cleaned=0
    [ "$(decode "$f.wav")" = "$text" ] && plain=1
    [ "$(decode "$f.clean.wav")" = "$text" ] && cleaned=1
    echo "$snr $rate $seed $plain $cleaned $wpm $tone"
    rm -f "$f.wav" "$f.clean.wav"
}

rates="8000 11025 16000 22050 32000 44100 48000"
for snr in 12 9 6; do
    for rate in $rates; do
        for seed in $(seq 1 "$seeds"); do
            one "$snr" "$rate" "$seed" &
        done
        wait
    done
done > "$work/results"

echo "SNR dB   rate Hz   exact without   exact with vellotap-clean"
awk '{ key = $1 " " $2; n[key]++; p[key] += $4; c[key] += $5;
       ns[$1]++; ps[$1] += $4; cs[$1] += $5 }
     END { for (k in n) { split(k, a, " ");
               printf "%6s %9s %9d/%d %15d/%d\n", a[1], a[2], p[k], n[k], c[k], n[k] }
           for (s in ns) printf "%6s %9s %9d/%d %15d/%d\n", s, "all", ps[s], ns[s], cs[s], ns[s] }' \
    "$work/results" | sort -k1,1nr -k2,2n
echo "failures with vellotap-clean (SNR rate seed wpm tone):"
awk '$5 == 0 { print "  " $1, $2, $3, $6, $7 }' "$work/results"
