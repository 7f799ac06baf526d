#!/bin/sh
# A real cluster client against the skimmer's telnet server: keys a small
# band of three stations, makes its spots with the multi-listener and the
# spotter (spot_band), serves them through the telnet server (spot_server),
# and drives Debian's tlf (a contest logger) under tmux, connected to the
# server, until its band map shows every spot at its frequency.
#
#   tlf_bandmap_test.sh SPOT_BAND SPOT_SERVER KEYER [PANE_FILE]
#
# Exit status 0 when tlf shows the spots, 1 when not (the screen is printed),
# 77 (skipped) without tlf or tmux. With PANE_FILE, tlf's screen with its
# colours (tmux capture-pane -e) is written there, for the documentation's
# picture. Each wait ends after 30 s at most.

set -eu
spot_band=$1
spot_server=$2
keyer=$3
pane_file=${4:-}

for program in tlf tmux; do
    if ! command -v "$program" > /dev/null 2>&1; then
        echo "tlf_bandmap: skipped: $program is not installed (Debian: tlf, tmux)"
        exit 77
    fi
done

work=$(mktemp -d)
socket=vellotap-tlf-$$
server_pid=
cleanup() {
    tmux -L "$socket" kill-server 2> /dev/null || true
    if [ -n "$server_pid" ]; then kill "$server_pid" 2> /dev/null || true; fi
    rm -rf "$work"
}
trap cleanup EXIT INT TERM

# wait_for SECONDS COMMAND...: runs COMMAND every 0.2 s until it succeeds.
wait_for() {
    tries=$(($1 * 5))
    shift
    while ! "$@"; do
        tries=$((tries - 1))
        if [ "$tries" -le 0 ]; then return 1; fi
        sleep 0.2
    done
}

# The band: a receiver on 14020.0 kHz USB, three stations calling.
"$keyer" --rate 8000 --wpm 24 --tone 700 --snr-db 20 --seed 5 -o "$work/band.wav" \
    --signal "CQ TEST DL2XYZ DL2XYZ TEST" --signal-tone 1300 --signal-wpm 28 --signal-db -3 \
    --signal "VVV VVV DE OH2B OH2B" --signal-tone 2100 --signal-wpm 18 --signal-db -6 \
    -- "CQ CQ DE K1ABC K1ABC K"
"$spot_band" --dial-khz 14020 --start "$(date +%s)" "$work/band.wav" > "$work/spots.txt"
cat "$work/spots.txt"
for expected in "14020.7  K1ABC" "14021.3  DL2XYZ" "14022.1  OH2B"; do
    if ! grep -q " $expected " "$work/spots.txt"; then
        echo "tlf_bandmap: no spot \"$expected\" made of the band"
        exit 1
    fi
done

"$spot_server" 0 120 "$work/spots.txt" > "$work/port" 2> "$work/server.log" &
server_pid=$!
wait_for 30 test -s "$work/port"
port=$(cat "$work/port")

mkdir "$work/rules"
cp /usr/share/tlf/rules/cqww "$work/rules/" 2> /dev/null || true
cat > "$work/logcfg.dat" << CONFIG
RULES=cqww
CALL=K1TEST
TIME_OFFSET=0
TELNETHOST=127.0.0.1
TELNETPORT=$port
CLUSTERLOGIN=K1TEST
BANDMAP
CONFIG

screen() { tmux -L "$socket" capture-pane -p -t tlf; }
screen_has() { screen | grep -q -- "$1"; }
band_map_full() {
    screen_has "14020\.7 *K1ABC" && screen_has "14021\.3 *DL2XYZ" && screen_has "14022\.1 *OH2B"
}

tmux -L "$socket" new-session -d -s tlf -x 100 -y 30 "cd '$work' && TERM=xterm exec tlf -r"
if ! wait_for 30 screen_has "Press any key"; then
    echo "tlf_bandmap: tlf did not start:"
    screen
    exit 1
fi
tmux -L "$socket" send-keys -t tlf Enter
if ! wait_for 30 band_map_full; then
    echo "tlf_bandmap: tlf's band map does not show the spots:"
    screen
    cat "$work/server.log"
    exit 1
fi
screen
cat "$work/server.log"
if [ -n "$pane_file" ]; then tmux -L "$socket" capture-pane -e -p -t tlf > "$pane_file"; fi
echo "tlf_bandmap: tlf's band map shows the three spots"
