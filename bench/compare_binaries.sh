#!/usr/bin/env bash
# Runs two vellotap binaries (an earlier build and this one) over the same
# command lines and reports every case where standard output, standard error,
# both interleaved, the exit code or the -w dump differ. The inputs are the
# samples, recordings keyed with vellotap-keyer (8000, 11025 8-bit, 44100
# stereo and 48000 Hz 24/32-bit, with and without noise), raw data, and
# broken files made from them (truncated, no channels, rate 0, 12 bits,
# float, a directory, text named .wav, ...). Each binary runs as ./vellotap in
# a folder of its own, so the names it prints are the same.
#
# Usage: bench/compare_binaries.sh EARLIER_VELLOTAP [BUILD]
#   BUILD  the build with the new vellotap and vellotap-keyer (build)
# Exits 1 when any case differs.

set -euo pipefail
cd "$(dirname "$0")/.."
earlier=$(realpath "$1")
build=$(realpath "${2:-build}")
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
fixtures=$work/fixtures
mkdir -p "$fixtures"
keyer=$build/vellotap-keyer

cp samples/cq.wav samples/sos.txt "$fixtures/"
(
  cd "$fixtures"
  "$keyer" -o k8000.wav --rate 8000 "CQ TEST DE VELLOTAP"
  "$keyer" -o k44s.wav --rate 44100 --channels 2 "PARIS PARIS 73"
  "$keyer" -o k48.wav --rate 48000 --bits 24 "HELLO WORLD"
  "$keyer" -o k8000n.wav --rate 8000 --snr-db 10 "CQ TEST DE VELLOTAP"
  "$keyer" -o k44sn.wav --rate 44100 --channels 2 --snr-db 6 "PARIS PARIS 73"
  "$keyer" -o k48n.wav --rate 48000 --snr-db 12 --bits 32 "HELLO WORLD"
  "$keyer" -o k11u8.wav --rate 11025 --bits 8 "SOS"
  "$keyer" --raw -o k.raw --rate 44100 --channels 2 "RAW DATA"
) 2>/dev/null
(
  cd "$fixtures"
  mkdir dir.wav
  echo hello >text.wav
  head -c 1000 k8000.wav >trunc.wav
  printf 'RIFF\x24\x00\x00\x00WAVEfmt ' >badwave.wav
  : >empty.wav
  printf '.- -... -.-. / -.. . ..-. \xb7-\n%.0s' 1 2 3 >marks.txt
  # The header of k8000.wav with one field changed (little-endian).
  patch_field() {  # NAME OFFSET BYTES
    { head -c "$2" k8000.wav; printf "$3"; tail -c +$(($2 + $(printf "$3" | wc -c) + 1)) k8000.wav; } >"$1"
  }
  patch_field ch0.wav 22 '\x00\x00'
  patch_field rate0.wav 24 '\x00\x00\x00\x00'
  patch_field bits12.wav 34 '\x0c\x00'
  patch_field float.wav 20 '\x03\x00'
  patch_field ratebig.wav 24 '\xc0\xc6\x2d\x00'
)

for side in earlier new; do
  mkdir -p "$work/$side"
  cp -r "$fixtures"/. "$work/$side/"
done
cp "$earlier" "$work/earlier/vellotap"
cp "$build/vellotap" "$work/new/vellotap"

cases=()
for f in cq.wav sos.txt marks.txt k8000.wav k44s.wav k48.wav k8000n.wav k44sn.wav k48n.wav k11u8.wav; do
  cases+=("$f" "-d $f" "-m $f" "-o $f" "-d -w dump.wav $f" "-o -m -d $f" "/d /m $f")
done
cases+=("-r 44100 2 16 k.raw" "-d -r 44100 2 16 k.raw" "-r 8000 1 16 k8000.wav"
  "-r 0 1 16 k.raw" "-r 44100 0 16 k.raw" "-r 44100 2 12 k.raw" "-r 44100 2 8 k.raw"
  "-r 3000000 1 16 k.raw" "-d -w dump.wav -r 44100 2 16 k.raw")
cases+=("missing.wav" "dir.wav" "badwave.wav" "trunc.wav" "-d trunc.wav" "ch0.wav" "rate0.wav"
  "bits12.wav" "float.wav" "ratebig.wav" "empty.wav" "text.wav" "missing.txt" "-x cq.wav"
  "foo cq.wav" "-r 1 2" "" "-w cq.wav cq.wav" "-w /nonexistent/d.wav cq.wav")
stdin_cases=("-:cq.wav" "-d -:k44s.wav" "-r 44100 2 16 -:k.raw" "-:sos.txt")

differences=0
count=0
compare() {  # CASE
  for f in out err all rc; do
    cmp -s "$work/earlier/$f" "$work/new/$f" || { echo "differs: [$1] $f"; differences=$((differences + 1)); }
  done
  if [ -e "$work/earlier/dump.wav" ] || [ -e "$work/new/dump.wav" ]; then
    cmp -s "$work/earlier/dump.wav" "$work/new/dump.wav" \
      || { echo "differs: [$1] dump"; differences=$((differences + 1)); }
  fi
}
for c in "${cases[@]}"; do
  count=$((count + 1))
  read -ra args <<<"$c"
  for side in earlier new; do
    (
      cd "$work/$side"
      rm -f dump.wav
      set +e
      ./vellotap "${args[@]}" >out 2>err
      echo $? >rc
      ./vellotap "${args[@]}" >all 2>&1
      true
    )
  done
  compare "$c"
done
for c in "${stdin_cases[@]}"; do
  count=$((count + 1))
  read -ra args <<<"${c%%:*}"
  input=${c##*:}
  for side in earlier new; do
    (
      cd "$work/$side"
      rm -f dump.wav
      set +e
      ./vellotap "${args[@]}" <"$input" >out 2>err
      echo $? >rc
      ./vellotap "${args[@]}" <"$input" >all 2>&1
      true
    )
  done
  compare "$c < $input"
done
echo "$count command lines, $differences differences"
[ "$differences" -eq 0 ]
