#!/usr/bin/env bash
# Writes the seed corpora under fuzz/corpus/ from the sample files and from
# short recordings made with vellotap-keyer. Run from the project root after
# a build: fuzz/make_seeds.sh [BUILD_DIR]
set -euo pipefail
build=${1:-build}
keyer="$build/vellotap-keyer"
corpus=fuzz/corpus
rm -rf "$corpus"
mkdir -p "$corpus"/{wave_header_fuzz,pcm_loader_fuzz,text_fuzz,audio_path_fuzz,iq_stream_fuzz}
tmp=$(mktemp -d)
trap 'rm -rf "$tmp"' EXIT

# Short recordings: a few letters at a low rate keep each seed small.
n=0
for args in "--rate 1000 --bits 16" "--rate 1000 --bits 8 --channels 2" \
            "--rate 2000 --bits 24" "--rate 1000 --bits 32 --rise-ms 0"; do
  n=$((n + 1))
  # shellcheck disable=SC2086
  "$keyer" $args --tone 400 --wpm 40 --lead-ms 20 --tail-ms 20 -o "$tmp/k$n.wav" "TE"
  cp "$tmp/k$n.wav" "$corpus/wave_header_fuzz/keyed$n.wav"
  { printf '\x00'; cat "$tmp/k$n.wav"; } > "$corpus/audio_path_fuzz/wave$n"
  { printf '\x06'; cat "$tmp/k$n.wav"; } > "$corpus/audio_path_fuzz/wave_debug_no_optimize$n"
done

# Raw data: flags 1 (raw), rate 1000, 1 channel, 16 bits, little-endian.
"$keyer" --rate 1000 --tone 400 --wpm 40 --lead-ms 20 --tail-ms 20 --raw -o "$tmp/k.raw" "TE"
{ printf '\x01\xe8\x03\x00\x00\x01\x00\x10\x00'; cat "$tmp/k.raw"; } > "$corpus/audio_path_fuzz/raw16"
# The loader: width 16, data size 64, then samples; width 24 with a cut sample.
{ printf '\x10\x00\x40\x00\x00\x00'; head -c 64 "$tmp/k.raw"; } > "$corpus/pcm_loader_fuzz/w16"
{ printf '\x18\x00\x20\x00\x00\x00'; head -c 31 "$tmp/k.raw"; } > "$corpus/pcm_loader_fuzz/w24"
{ printf '\x08\x00\x10\x00\x00\x00'; head -c 16 "$tmp/k.raw"; } > "$corpus/pcm_loader_fuzz/w8"
{ printf '\x20\x00\x10\x00\x00\x00'; head -c 16 "$tmp/k.raw"; } > "$corpus/pcm_loader_fuzz/w32"

# I/Q: a tone keyed by iqkey, 0.05 s at 8000 pairs a second, in each WAVE form.
for format in wav16 wavf32 rf64; do
  "$build/iqkey" --rate 8000 --seconds 0.05 --signal 1000 40 -6 0.005 E "$tmp/iq.$format" --format "$format"
  cp "$tmp/iq.$format" "$corpus/iq_stream_fuzz/$format"
done

cp samples/sos.txt "$corpus/text_fuzz/sos.txt"
printf '._ / _... | OoO \xb7\r\n' > "$corpus/text_fuzz/marks.txt"
ls -l "$corpus"/* | awk 'NF > 2 { total += $5 } END { print total " bytes of seeds" }'
