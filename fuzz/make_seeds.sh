#!/usr/bin/env bash
# Writes the seed corpora under fuzz/corpus/ from the sample files and from
# short recordings made with vellotap-keyer. Run from the project root after
# a build: fuzz/make_seeds.sh [BUILD_DIR]
set -euo pipefail
build=${1:-build}
keyer="$build/vellotap-keyer"
corpus=fuzz/corpus
rm -rf "$corpus"
mkdir -p "$corpus"/{wave_header_fuzz,pcm_loader_fuzz,text_fuzz,audio_path_fuzz,audio_stream_fuzz,iq_stream_fuzz}
mkdir -p "$corpus"/{listener_fuzz,multi_listener_fuzz,c_api_fuzz}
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

# The streaming reader: flags (1 raw, 2 a read error, 4 a file too), 8
# bytes of piece seed, the error's offset, the raw format, the stream.
seed8='\x01\x02\x03\x04\x05\x06\x07\x08'
"$keyer" --rate 4000 --tone 700 --wpm 40 --lead-ms 20 --tail-ms 20 -o "$tmp/s.wav" "E"
"$keyer" --rate 4000 --bits 24 --channels 2 --tone 700 --wpm 40 --lead-ms 20 --tail-ms 20 \
  -o "$tmp/s24.wav" "E"
{ printf "\x00$seed8"; cat "$tmp/s.wav"; } > "$corpus/audio_stream_fuzz/wave"
{ printf "\x04$seed8"; cat "$tmp/s24.wav"; } > "$corpus/audio_stream_fuzz/wave24_file"
{ printf "\x02$seed8\x30\x00\x00\x00"; cat "$tmp/s.wav"; } > "$corpus/audio_stream_fuzz/wave_read_error"
# Raw: rate 8000, 1 channel, 16 bits; and 32-bit float.
{ printf "\x01$seed8\x40\x1f\x00\x00\x01\x00\x10"; tail -c +45 "$tmp/s.wav"; } \
  > "$corpus/audio_stream_fuzz/raw16"
{ printf "\x03$seed8\x20\x00\x00\x00\x40\x1f\x00\x00\x01\x00\xa0"; head -c 64 /dev/zero; } \
  > "$corpus/audio_stream_fuzz/raw_float_read_error"

# The listeners: settings (rate index 1: 8000 Hz; band 200 to 3000 Hz as
# 10 x 20 and 150 x 20; no tone; floor band; first sample), the piece seed,
# then samples: a keyed tone by its elements (mode 2: pitch 700 Hz, level,
# noise, noise seed, then key states and lengths), or 16-bit samples (mode 0).
cq_elements='\x8f\x05\x85\x05\x8f\x05\x85\x0f\x8f\x05\x8f\x05\x85\x05\x8f\x30'
keyed="\x02\x2c\xa0\x10\x01\x02\x03\x04$cq_elements$cq_elements"
printf "\x01\x0a\x96\x00\x7d\x00\x00\x00\x00\x00$seed8$keyed" > "$corpus/listener_fuzz/cq_keyed"
printf "\x01\x0a\x96\xff\x23\x7d\x00\x10\x00\x00\x00$seed8$keyed" > "$corpus/listener_fuzz/cq_tone"
"$keyer" --rate 8000 --tone 700 --wpm 30 --lead-ms 200 --tail-ms 200 --snr-db 10 --seed 1 --raw \
  -o "$tmp/cq.raw" "CQ"
{ printf "\x01\x0a\x96\x00\x7d\x00\x00\x00\x00\x00$seed8\x00"; cat "$tmp/cq.raw"; } \
  > "$corpus/listener_fuzz/cq_noisy"
# The multi-listener: rate, band, first sample, channel count (4), piece seed.
printf "\x01\x0a\x96\x00\x00\x00\x00\x00\x03$seed8$keyed" > "$corpus/multi_listener_fuzz/cq_keyed"
{ printf "\x01\x0a\x96\x00\x00\x00\x00\x00\x03$seed8\x00"; cat "$tmp/cq.raw"; } \
  > "$corpus/multi_listener_fuzz/cq_noisy"
# The library's face: the call (0 WAVE, 1 PCM, 2 text, 3 listener, 4 all),
# then its arguments as above.
{ printf '\x00\x05'; cat "$tmp/s.wav"; } > "$corpus/c_api_fuzz/wave"
{ printf '\x01\x01\x40\x1f\x00\x00\x01\x00\x10\x00'; tail -c +45 "$tmp/s.wav"; } > "$corpus/c_api_fuzz/pcm"
printf '\x02\x02... --- ...' > "$corpus/c_api_fuzz/text"
printf "\x03\x01\x0a\x96\x00\x00\x00\x00\x00\x00$seed8$keyed" > "$corpus/c_api_fuzz/listener"
printf "\x04\x01\x0a\x96\x00\x00\x00\x00\x00\x03$seed8$keyed" > "$corpus/c_api_fuzz/all"

# I/Q: a tone keyed by iqkey, 0.05 s at 8000 pairs a second, in each WAVE form.
for format in wav16 wavf32 rf64; do
  "$build/iqkey" --rate 8000 --seconds 0.05 --signal 1000 40 -6 0.005 E "$tmp/iq.$format" --format "$format"
  cp "$tmp/iq.$format" "$corpus/iq_stream_fuzz/$format"
done

cp samples/sos.txt "$corpus/text_fuzz/sos.txt"
printf '._ / _... | OoO \xb7\r\n' > "$corpus/text_fuzz/marks.txt"
ls -l "$corpus"/* | awk 'NF > 2 { total += $5 } END { print total " bytes of seeds" }'
