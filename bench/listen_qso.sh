#!/usr/bin/env bash
# The conversation benchmark of vellotap-listen (single-signal mode): keys
# recordings with vellotap-keyer, each over a signal of its own (--signal,
# --signal-start, --signal-tone, --signal-db, --signal-wpm), with fresh
# random calls, texts, pitches, levels, speeds, rates (8000, 12000, 44100 Hz)
# and noise for every recording, decodes them and prints a row each:
#   qso                 two stations taking turns, 4-6 overs (2-3 each way),
#                       1-3 s between overs, pitches 40-200 Hz apart, levels
#                       3-15 dB apart (either one calling), 15-32 WPM each,
#                       the stronger at 18-28 dB SNR
#   new-station         a QSO-like text, 4-8 s of noise, then another station
#                       50-300 Hz away and 3-9 dB weaker
#   tone-band           five stations at once at 600, 850, 1150, 1500 and
#                       2100 Hz, 0-6 dB apart, starting 0.2-2.5 s in; each
#                       copied with --tone at its pitch
#   tone-later-stronger a 600 Hz station, and one at 850 Hz 6 dB stronger
#                       that starts 2 s later; --tone 850
#   tone-later-weaker   the same with the 850 Hz station 6 dB weaker
# Targets: CER <= 1 % (Levenshtein distance over the overs' text in turn,
# upper case, white space collapsed) and the first character of every over
# copied (matched in the alignment of the copy with the text); with --tone,
# the asked station's text exactly in every decode. SNR is the keyer's: the
# tone's power against the noise in 2500 Hz.
#
# Usage: bench/listen_qso.sh [options]
#   -n, --count N    recordings a row (20)
#   -j, --jobs N     recordings at a time (the cores)
#   --only A,B       these rows only
#   --keep DIR       keep each recording copied with any error, with a note
#   --seed S         seed of the recordings (1)
#   --build DIR      the build with vellotap-keyer (build, next to bench/)
#   --decoder CMD    the decoder, run as CMD [--tone HZ] FILE (DECODER, else
#                    BUILD/vellotap-listen)
# Exits 0 when every row meets its target, 1 when one misses it.

set -euo pipefail

here=$(dirname "$0")
build=$here/../build
count=20
decoder=${DECODER:-}
args=()
while [ $# -gt 0 ]; do
    case $1 in
    -n|--count) count=$2; shift 2 ;;
    -j|--jobs) args+=(--jobs "$2"); shift 2 ;;
    --only|--keep|--seed) args+=("$1" "$2"); shift 2 ;;
    --build) build=$2; shift 2 ;;
    --decoder) decoder=$2; shift 2 ;;
    *) sed -n '2,/^$/s/^# \{0,1\}//p' "$0"; exit 2 ;;
    esac
done
decoder=${decoder:-$build/vellotap-listen}
keyer=$build/vellotap-keyer
if [ ! -x "$keyer" ]; then
    echo "no $keyer: build the project first (cmake -B build && cmake --build build -j)" >&2
    exit 2
fi
first=${decoder%% *}
if ! command -v "$first" > /dev/null; then
    echo "no decoder $first: build it, or name another with --decoder or DECODER" >&2
    exit 2
fi
exec python3 "$here/listen_qso.py" --count "$count" --keyer "$keyer" --decoder "$decoder" \
    ${args[@]+"${args[@]}"}
