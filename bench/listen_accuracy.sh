#!/usr/bin/env bash
# The accuracy benchmark of vellotap-listen. Keys fresh random QSO-like texts
# (calls, reports, names, numbers, Q-codes; a different text and different
# speed, tone, rate and seeds for every recording) with vellotap-keyer under
# each condition below, decodes every recording, and prints the character
# error rate of each condition against its target: CER = Levenshtein distance
# / length of the keyed text, both upper case with white space collapsed,
# summed over the recordings of the condition. Then the CER in white noise
# from +21 down to -12 dB in 3 dB steps, as a table and, with matplotlib, a
# PNG: one line for the decoder, and one more for a second one (--compare),
# e.g. the listener with its hard decisions.
#
# Usage: bench/listen_accuracy.sh [options]
#   -n, --count N    recordings a condition (N, else 20)
#   -j, --jobs N     recordings keyed and decoded at a time (the cores)
#   --only A,B       these conditions only, and no curve
#   --keep DIR       keep each recording decoded with any error, with a note
#                    of its keyer command, the keyed and the decoded text
#   --plot FILE      write the CER-versus-SNR plot to FILE (PNG)
#   --plot-count N   recordings a point of the curve (as --count)
#   --no-curve       no CER-versus-SNR run
#   --seed S         seed of the texts and conditions (1): the same seed
#                    makes the same recordings
#   --build DIR      the build with vellotap-keyer (build, next to bench/)
#   --decoder CMD    the decoder, run as CMD FILE with the text on standard
#                    output (DECODER, else BUILD/vellotap-listen)
#   --label TEXT     its name in the plot (the program's name)
#   --compare CMD    a second decoder for the curve, run like --decoder
#                    (COMPARE; none)
#   --compare-label TEXT  its name in the plot (COMPARE_LABEL, else CMD)
# The plot needs matplotlib, run with PLOT_PYTHON (else /usr/bin/python3).
#
# Every recording has 15-35 WPM, a tone of 400-1200 Hz and a rate of 8000,
# 12000 or 44100 Hz unless its condition says otherwise; SNR is the keyer's:
# the tone's power against the noise in 2500 Hz. The conditions:
#   clean-speeds   5-60 WPM                                        target 0 %
#   clean-tones    tones 300-3000 Hz                                      0 %
#   farnsworth     18 WPM with the gaps of 8 WPM                          0 %
#   noise-0        white noise 0 dB                                       1 %
#   noise-6        white noise -6 dB                                      1 %
#   noise-9        white noise -9 dB                                     10 %
#   noise-12       white noise -12 dB                                    50 %
#   fading         0 to -20 dB, a period of 2-6 s, at 10 dB               3 %
#   second-300     a second signal 300 Hz away at -10 dB, 15 dB SNR       1 %
#   second-100     a second signal 100 Hz away at -6 dB, no noise         5 %
#   clicks         4 clicks a second, 12 dB above the tone, 15 dB SNR     2 %
#   drift          +150 or -150 Hz over the recording, 15 dB SNR          1 %
#   speed-change   x1.6 after 30-70 % of the text, 15-30 WPM              2 %
#   hand-keying    15 % timing jitter                                     3 %
#   lead-silence   6 s of silence before the first tone   as without it
#   lead-noise     6 s of noise (10 dB) before it         as without it
#   flutter        fading 0 to -12 dB, each cycle 1/8 to 1/4 s long (4-8 Hz,
#                  irregular), 12 dB                                      3 %
#   straight-key   10-14 WPM, a timing spread of 15 % (standard deviation;
#                  --jitter 26), marks 0.1-0.3 dot heavy, 15 dB           3 %
#   farnsworth-C-S Farnsworth C/S for 13/5 15/5 15/10 18/8 18/12 20/10
#                  20/15 22/13 25/15 25/18, half of them in 10-25 dB      0 %
#   cq-pauses      a CQ keyed 4 times with pauses of 1.5-3 s, clean at
#                  any level or in 8-25 dB of noise                       0 %
#   filter-400     noise only in a 400 Hz band near the tone (a receiver's
#                  CW filter), 0 dB against the noise in that band        2 %
#   agc            white noise 0 dB that an AGC draws down by 10-20 dB
#                  under each mark, recovering over 100-400 ms            1 %
# The second signals have texts and speeds of their own and start within 2 s.
#
# Exits 0 when every condition meets its target, 1 when one misses it.
# Examples:
#   bench/listen_accuracy.sh --plot docs/listen_cer.png
#   bench/listen_accuracy.sh --plot docs/listen_cer.png --label listener \
#       --compare "build/vellotap-listen --hard-decisions" --compare-label "hard decisions"
#   bench/listen_accuracy.sh --only noise-6,fading -n 50 --keep /tmp/failed
#   DECODER="build/vellotap" bench/listen_accuracy.sh --only clean-speeds

set -euo pipefail

here=$(dirname "$0")
build=$here/../build
count=${N:-20}
decoder=${DECODER:-}
compare=${COMPARE:-}
compare_label=${COMPARE_LABEL:-}
label=
args=()
while [ $# -gt 0 ]; do
    case $1 in
    -n|--count) count=$2; shift 2 ;;
    -j|--jobs|--only|--keep|--plot|--plot-count|--seed) args+=("$1" "$2"); shift 2 ;;
    --no-curve) args+=("$1"); shift ;;
    --build) build=$2; shift 2 ;;
    --decoder) decoder=$2; shift 2 ;;
    --label) label=$2; shift 2 ;;
    --compare) compare=$2; shift 2 ;;
    --compare-label) compare_label=$2; shift 2 ;;
    *) sed -n '2,/^$/s/^# \{0,1\}//p' "$0"; exit 2 ;;
    esac
done
[ "${args[0]:-}" = "-j" ] && args[0]=--jobs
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

exec python3 "$here/listen_accuracy.py" --count "$count" --keyer "$keyer" \
    --decoder "$decoder" --label "$label" --compare "$compare" \
    --compare-label "$compare_label" ${args[@]+"${args[@]}"}
