#!/usr/bin/env bash
# Runs two vellotap-listen builds (an earlier one and this one) over the same
# keyed recordings and reports every recording whose items or waterfall
# differ: `--tsv` (one signal), `--all --tsv` and `--all --waterfall` (the
# SVG and the plain text beside it). The recordings come from this build's
# vellotap-keyer: 48 of one signal (rates 8000, 12000, 44100 and 48000 Hz;
# seeds 1..12; no noise or 20, 10, 5 and 0 dB; 450 to 1100 Hz; 12 to 40 WPM;
# six texts) and, with sox, 8 of three signals at once (each 0.25 of full
# scale in its own noise, starting 0.7 s apart).
#
# Usage: bench/compare_listeners.sh EARLIER_BUILD [BUILD]
#   EARLIER_BUILD, BUILD  build folders holding vellotap-listen (BUILD also
#                         vellotap-keyer; build by default)
# Exits 1 when any output differs.

set -euo pipefail
cd "$(dirname "$0")/.."
earlier=$(realpath "$1")
build=$(realpath "${2:-build}")
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
keyer=$build/vellotap-keyer
wav=$work/wav
mkdir -p "$wav"

texts=("CQ CQ DE W1AW K" "THE QUICK BROWN FOX JUMPS OVER THE LAZY DOG 0123456789"
  "RST 599 NAME JOHN QTH BOSTON BK" "TEST DE G4ABC G4ABC AR" "PARIS PARIS PARIS 73 SK"
  "HELLO WORLD = HOW ARE YOU ?")
rates=(8000 12000 44100 48000)
snrs=(none 20 10 5 0)
tones=(450 600 700 850 1100)
wpms=(12 18 25 32 40)
i=0
for seed in $(seq 12); do
  for r in 0 1 2 3; do
    args=(--rate "${rates[$r]}" --tone "${tones[$(((seed * 3 + r) % 5))]}"
      --wpm "${wpms[$(((seed + 2 * r) % 5))]}" --seed "$seed")
    snr=${snrs[$(((seed + r) % 5))]}
    [ "$snr" != none ] && args+=(--snr-db "$snr")
    "$keyer" "${args[@]}" -o "$wav/one_$i.wav" "${texts[$(((seed + r) % 6))]}" 2>/dev/null
    i=$((i + 1))
  done
done
if command -v sox >/dev/null; then
  for seed in $(seq 8); do
    parts=()
    for k in 0 1 2; do
      "$keyer" --rate "${rates[$((seed % 4))]}" --tone $((500 + 230 * k + 17 * seed)) \
        --wpm "${wpms[$(((seed + k) % 5))]}" --seed $((seed * 10 + k)) \
        --snr-db "${snrs[$(((seed + k) % 4 + 1))]}" --amplitude 0.25 --lead-ms $((100 + 700 * k)) \
        -o "$work/part_$k.wav" "${texts[$(((seed + k) % 6))]}" 2>/dev/null
      parts+=("$work/part_$k.wav")
    done
    sox -m "${parts[@]}" "$wav/multi_$seed.wav"
  done
else
  echo "compare_listeners.sh: sox not found: the recordings of several signals are left out" >&2
fi

# The outputs of one build into a folder; each run's exit code after it.
run() {
  local listen=$1/vellotap-listen out=$2 f b
  mkdir -p "$out"
  for f in "$wav"/*.wav; do
    b=$(basename "$f" .wav)
    { "$listen" --tsv "$f" 2>&1; echo "exit $?"; } >"$out/$b.tsv" || true
    { "$listen" --all --tsv "$f" 2>&1; echo "exit $?"; } >"$out/$b.all.tsv" || true
    { "$listen" --all --waterfall "$out/$b.svg" "$f" 2>&1; echo "exit $?"; } >"$out/$b.all.txt" || true
  done
}
run "$earlier" "$work/earlier"
run "$build" "$work/now"

count=$(find "$work/now" -type f | wc -l)
if diff -rq "$work/earlier" "$work/now" >"$work/differ"; then
  echo "compare_listeners.sh: all $count outputs of $(find "$wav" -name "*.wav" | wc -l) recordings are the same"
else
  sed 's|'"$work"'/||g' "$work/differ"
  echo "compare_listeners.sh: $(wc -l <"$work/differ") of $count outputs differ"
  exit 1
fi
