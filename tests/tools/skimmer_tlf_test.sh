#!/bin/sh
# vellotap-skimmer's telnet server with a real cluster client: keys a small
# band of three stations as a receiver's audio, starts the skimmer reading
# it from a pipe with --telnet on a free port of 127.0.0.1, drives Debian's
# tlf (a contest logger) under tmux, connected to it, and only once tlf has
# logged in sends the band's samples through the pipe; then waits until tlf's band map
# shows every spot the skimmer made, at its frequency.
#
#   skimmer_tlf_test.sh SKIMMER KEYER [PANE_FILE]
#
# Exit status 0 when tlf shows the spots, 1 when not (the screen and the
# skimmer's log are printed), 77 (skipped) without tlf or tmux. With
# PANE_FILE, tlf's screen with its colours (tmux capture-pane -e) is written
# there. Each wait ends after 30 s at most.

set -eu
skimmer=$1
keyer=$2
pane_file=${3:-}

for program in tlf tmux; do
    if ! command -v "$program" > /dev/null 2>&1; then
        echo "skimmer_tlf: skipped: $program is not installed (Debian: tlf, tmux)"
        exit 77
    fi
done

work=$(mktemp -d)
socket=vellotap-skimmer-tlf-$$
skimmer_pid=
cleanup() {
    tmux -L "$socket" kill-server 2> /dev/null || true
    if [ -n "$skimmer_pid" ]; then kill "$skimmer_pid" 2> /dev/null || true; fi
    exec 3>&- 2> /dev/null || true
    rm -rf "$work"
}
trap cleanup EXIT INT TERM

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
"$keyer" --rate 8000 --wpm 24 --tone 700 --snr-db 20 --seed 5 --amplitude 0.3 -o "$work/band.wav" \
    --signal "CQ TEST DL2XYZ DL2XYZ TEST" --signal-tone 1300 --signal-wpm 28 --signal-db -3 \
    --signal "VVV VVV DE OH2B OH2B" --signal-tone 2100 --signal-wpm 18 --signal-db -6 \
    -- "CQ CQ DE K1ABC K1ABC K"

# The skimmer reads the pipe as a live stream: spots stamped by the clock.
mkfifo "$work/pipe"
"$skimmer" --dial-khz 14020 --spotter K1TEST-# --telnet 0 --text "$work/text" - \
    < "$work/pipe" > "$work/spots" 2> "$work/log" &
skimmer_pid=$!
exec 3> "$work/pipe"
# The header first: the skimmer opens its server once it knows the input.
head -c 44 "$work/band.wav" >&3
port_named() { grep -q "port [0-9]" "$work/log"; }
if ! wait_for 30 port_named; then
    echo "skimmer_tlf: the skimmer did not start its server:"
    cat "$work/log"
    exit 1
fi
port=$(sed -n 's/.* port \([0-9]*\)$/\1/p' "$work/log" | head -n 1)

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
logged_in() { grep -q "logged in as K1TEST" "$work/log"; }
band_map_full() {
    screen_has "14020\.7 *K1ABC" && screen_has "14021\.3 *DL2XYZ" && screen_has "14022\.1 *OH2B"
}

# Not holding the pipe open: its end is the skimmer's end of input.
tmux -L "$socket" new-session -d -s tlf -x 100 -y 30 "cd '$work' && TERM=xterm exec tlf -r" 3>&-
if ! wait_for 30 screen_has "Press any key"; then
    echo "skimmer_tlf: tlf did not start:"
    screen
    exit 1
fi
tmux -L "$socket" send-keys -t tlf Enter
if ! wait_for 30 logged_in; then
    echo "skimmer_tlf: tlf did not log in to the skimmer:"
    screen
    cat "$work/log"
    exit 1
fi
# The band, then 30 s of silence (a live receiver goes on too) while the
# pipe stays open: the spots go out as they are made.
tail -c +45 "$work/band.wav" >&3
head -c 480000 /dev/zero >&3
if ! wait_for 30 band_map_full; then
    echo "skimmer_tlf: tlf's band map does not show the skimmer's spots:"
    screen
    cat "$work/spots" "$work/log"
    exit 1
fi
screen
if [ -n "$pane_file" ]; then tmux -L "$socket" capture-pane -e -p -t tlf > "$pane_file"; fi
exec 3>&-
status=0
wait "$skimmer_pid" || status=$?
if [ "$status" -ne 0 ]; then echo "skimmer_tlf: the skimmer failed ($status):"; cat "$work/log"; exit 1; fi
skimmer_pid=
cat "$work/spots" "$work/log"
echo "skimmer_tlf: tlf's band map shows the skimmer's three spots"
