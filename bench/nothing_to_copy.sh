#!/usr/bin/env bash
# The "nothing to copy" benchmark of vellotap-listen: recordings that hold no
# Morse, decoded in the single mode and with --all, counting the characters
# a minute each gives (word gaps and line ends not counted) and the runs that
# end with exit status 3 (no keyed signal found). 33 recordings of 40 s, 22
# minutes, at 8000, 12000 and 44100 Hz in turn, each at a random level:
#   speech          espeak-ng, ten languages, random speed and pitch (4)
#   speech-noise    the same over white noise at 0-15 dB (4)
#   pink, brown     coloured noise from sox (2 each)
#   notes           plucked notes from sox, a random melody (2)
#   music           notes with harmonics, chords and vibrato (2)
#   rtty            45.45 baud, 170 Hz shift, 1.5 stop bits (3); over noise at
#                   5-20 dB (2)
#   psk31           BPSK at 31.25 baud, varicode-like codes (3)
#   ft8             8-FSK at 6.25 baud, 79 symbols in 15 s slots, 1-5 signals
#                   (3)
#   carrier, hum, sweep  steady carriers, mains hum with harmonics, sweeps
#                   between 200 and 3000 Hz (2 each)
# All but speech and the sox sounds come from bench/nonmorse.py. The audio is
# made in a temporary folder and removed.
# Target: at most 1 character a minute of every kind, in both modes.
#
# Usage: bench/nothing_to_copy.sh [options]
#   -j, --jobs N     recordings at a time (the cores)
#   --seconds S      length of each recording (40)
#   --keep DIR       keep the recordings that gave any character
#   --seed S         seed of the recordings (1)
#   --build DIR      the build with vellotap-listen (build, next to bench/)
#   --decoder CMD    the decoder, run as CMD [--all] --tsv FILE (DECODER,
#                    else BUILD/vellotap-listen)
# Needs numpy (PYTHON, else /usr/bin/python3), sox and espeak-ng.
# Exits 0 when every kind meets the target, 1 when one misses it.

set -euo pipefail

here=$(dirname "$0")
build=$here/../build
decoder=${DECODER:-}
python=${PYTHON:-/usr/bin/python3}
args=()
while [ $# -gt 0 ]; do
    case $1 in
    -j|--jobs) args+=(--jobs "$2"); shift 2 ;;
    --seconds|--keep|--seed) args+=("$1" "$2"); shift 2 ;;
    --build) build=$2; shift 2 ;;
    --decoder) decoder=$2; shift 2 ;;
    *) sed -n '2,/^$/s/^# \{0,1\}//p' "$0"; exit 2 ;;
    esac
done
decoder=${decoder:-$build/vellotap-listen}
first=${decoder%% *}
if ! command -v "$first" > /dev/null; then
    echo "no decoder $first: build it, or name another with --decoder or DECODER" >&2
    exit 2
fi
for tool in sox espeak-ng; do
    command -v $tool > /dev/null || { echo "$tool is needed (Debian: $tool)" >&2; exit 2; }
done
"$python" -c "import numpy" 2> /dev/null || { echo "$python has no numpy" >&2; exit 2; }
exec "$python" "$here/nothing_to_copy.py" --decoder "$decoder" ${args[@]+"${args[@]}"}
