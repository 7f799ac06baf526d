#!/usr/bin/env bash
# Runs every command the README's sh blocks show, and the EXAMPLES of every
# manual page, against a build, each in a scratch folder, and fails when one
# no longer runs as shown; also fails on a relative link of the README or a
# docs page to a file that is not there.
#
#   tests/docs/shown_commands.sh SOURCE_DIR BUILD_DIR [--sanitized]
#
# The README: each line of a ```sh block is a command (a line ending in a
# backslash goes on on the next; comment lines are passed over), run with
# bash from a folder that holds `build` (the build under test) and copies of
# samples/, examples/, man/ and web/, with HOME in the scratch folder. A
# ```text block right after an sh block is the standard output of that
# block's last command, exactly. The build steps themselves
# (`cmake -B build && cmake --build build -j`) are the build under test.
#
# The manual pages: in EXAMPLES, a line of an .EX block that begins with `$ `
# is a command (`\e` at its end goes on on the next line), run with the build
# folder first on PATH, each page in its own folder holding the small files
# its examples name (made by the keyer); the lines after it are what it
# prints, standard output and standard error together: exactly, or, when a
# line `...` stands among them, the lines shown in that order among the
# others.
#
# A command that needs what a test cannot have (a sound card, root, a
# server left running) is listed in `skipped` below with the reason; an
# entry there that no longer matches a shown command fails the check, so the
# list stays that of what is shown.
set -uo pipefail

if [ $# -lt 2 ]; then
    sed -n '2,/^$/s/^# \{0,1\}//p' "$0"
    exit 2
fi
source_dir=$(cd "$1" && pwd)
build_dir=$(cd "$2" && pwd)
sanitized=${3:-}

# command <TAB> why it is not run
skipped=(
    "ctest --test-dir build --output-on-failure --no-tests=error	the test suite itself, which runs this check"
    "sudo cmake --install build	installs into the system, as root"
    "sudo cmake --build build --target uninstall	removes an installation from the system, as root"
    "(cd build && cpack -G DEB)	builds the package into the build folder; .ci/run builds it and runs what it installs"
    "sudo apt install ./build/vellotap_0.1a_amd64.deb	installs into the system, as root"
    "arecord -q -f S16_LE -r 8000 -c 1 -t raw | ./build/vellotap-listen --raw 8000 1 16 -	needs a sound card"
    "arecord -q -f S16_LE -r 8000 -c 1 -t raw | vellotap-listen --raw 8000 1 16 -	needs a sound card"
    "sox in.mp3 -t wav - | vellotap-listen -	needs an MP3 file, which sox cannot write without an MP3 encoder"
    "web/build.sh	needs em++ and writes into the build folder; .ci/run builds the page and drives it in Chromium"
    "python3 -m http.server -d build/web 8000	a server that runs until it is stopped"
    "rtl_sdr -f 14050000 -s 1024000 - | vellotap-skimmer --iq --raw 1024000 cu8     --center-khz 14050 --spotter DL1ABC-# --telnet 7300 -	needs a software-defined radio, and serves until it is stopped"
)
# The library's example does not link against a sanitizer build's library
# without the sanitizer runtime.
if [ "$sanitized" = --sanitized ]; then
    skipped+=(
        "cmake --install build --prefix \"\$HOME/vellotap\"	a sanitizer build's library needs the sanitizer runtime to link"
        "cmake -S examples -B build-example -DCMAKE_PREFIX_PATH=\"\$HOME/vellotap\" && cmake --build build-example	a sanitizer build's library needs the sanitizer runtime to link"
        "build-example/decode_file samples/cq.wav	a sanitizer build's library needs the sanitizer runtime to link"
        "build-example/listen_file - < samples/cq.wav	a sanitizer build's library needs the sanitizer runtime to link"
    )
fi
# Programs some commands need, which a machine may lack.
optional_programs=(sox man)

build_steps="cmake -B build && cmake --build build -j"

scratch=$(mktemp -d "${TMPDIR:-/tmp}/vellotap-shown.XXXXXX")
# The README's `cmake --install build --prefix ...` writes the build's
# install manifest, which the uninstall target reads: it is put back as it
# was, so that an uninstall after the tests removes what was installed.
manifest=$build_dir/install_manifest.txt
if [ -f "$manifest" ]; then
    cp -p "$manifest" "$scratch/install_manifest.saved"
fi
restore_manifest() {
    if [ -f "$scratch/install_manifest.saved" ]; then
        cp -p "$scratch/install_manifest.saved" "$manifest"
    else
        rm -f "$manifest"
    fi
}
trap 'restore_manifest; rm -rf "$scratch"' EXIT
declare -A skip_used=()
passed=0
failed=0
skipped_count=0
links=0

skip_reason() {  # skip_reason COMMAND: sets `reason` when COMMAND is not run
    local entry program
    reason=
    for entry in "${skipped[@]}"; do
        if [ "${entry%%	*}" = "$1" ]; then
            skip_used[${entry%%	*}]=1
            reason=${entry#*	}
            return 0
        fi
    done
    for program in "${optional_programs[@]}"; do
        if [[ " $1 " =~ [\ \(\|\&\;]$program\  ]] && ! command -v "$program" > /dev/null; then
            reason="no $program on this machine"
            return 0
        fi
    done
    return 1
}

# lines_in_order EXPECTED ACTUAL: every line of EXPECTED but `...` is a line
# of ACTUAL, in that order.
lines_in_order() {
    awk 'BEGIN { n = 0; i = 0 }
         NR == FNR { if ($0 != "...") want[n++] = $0; next }
         i < n && $0 == want[i] { ++i }
         END { exit (i < n) }' "$1" "$2"
}

# run_command WHERE COMMAND EXPECTED MODE: runs COMMAND with bash in the
# current folder; MODE "stdout" compares standard output with the file
# EXPECTED, "merged" standard output and error; no file, no comparison.
run_command() {
    local where=$1 command=$2 expected=$3 mode=$4
    if skip_reason "$command"; then
        skipped_count=$((skipped_count + 1))
        printf 'skipped  %s: %s (%s)\n' "$where" "$command" "$reason"
        return
    fi
    local out=$scratch/out err=$scratch/err status
    if [ "$mode" = merged ]; then
        timeout 600 bash -o pipefail -c "$command" > "$out" 2>&1 < /dev/null
    else
        timeout 600 bash -o pipefail -c "$command" > "$out" 2> "$err" < /dev/null
    fi
    status=$?
    # A reader that stops early (`| head`) ends the writer by SIGPIPE.
    if [ $status -eq 141 ] && [[ $command == *"| head "* ]]; then
        status=0
    fi
    if [ $status -ne 0 ]; then
        failed=$((failed + 1))
        printf 'FAILED   %s: %s\n  exit status %d; it said:\n' "$where" "$command" "$status"
        cat "$out" "$err" 2> /dev/null | head -n 20 | sed 's/^/  | /'
        return
    fi
    if [ -n "$expected" ] && [ -f "$expected" ]; then
        local same=0
        if [ "$mode" = merged ]; then
            # A manual page shows no blanks at the end of a line.
            sed -i 's/[[:space:]]*$//' "$out"
        fi
        if grep -qx '\.\.\.' "$expected"; then
            lines_in_order "$expected" "$out" && same=1
        else
            cmp -s "$expected" "$out" && same=1
        fi
        if [ $same -eq 0 ]; then
            failed=$((failed + 1))
            printf 'FAILED   %s: %s\n  its output is not the one shown:\n' "$where" "$command"
            diff "$expected" "$out" | head -n 20 | sed 's/^/  | /'
            return
        fi
    fi
    passed=$((passed + 1))
    printf 'ok       %s: %s\n' "$where" "$command"
}

# ---- the README ----

readme=$scratch/readme
mkdir -p "$readme" "$scratch/home"
for folder in samples examples man web; do
    cp -R "$source_dir/$folder" "$readme/"
done
ln -s "$build_dir" "$readme/build"

# One line per command, "N<TAB>COMMAND"; the text block after sh block N goes
# to expected.N.
awk -v dir="$scratch" '
    /^```sh$/ { block = ++blocks; inside = 1; line = ""; next }
    /^```text$/ && after == blocks && blocks > 0 { text = 1; file = dir "/expected." blocks; printf "" > file; next }
    /^```/ { if (inside) after = blocks; inside = 0; text = 0; next }
    text { print > file; next }
    inside {
        if (line == "" && ($0 ~ /^[ \t]*#/ || $0 ~ /^[ \t]*$/)) next
        if ($0 ~ /\\$/) { line = line substr($0, 1, length($0) - 1); next }
        line = line $0
        print block "\t" line
        line = ""
        next
    }
    /[^ \t]/ { after = 0 }
' "$source_dir/README.md" > "$scratch/readme.commands"

# The last command of each block is the one whose output a text block shows.
declare -A last_of_block=()
while IFS=$'\t' read -r block command; do
    last_of_block[$block]=$command
done < "$scratch/readme.commands"

cd "$readme" || exit 1
while IFS=$'\t' read -r block command; do
    command=$(printf '%s' "$command" | sed 's/[[:space:]]\{1,\}#[^"'\'']*$//')
    # The build steps are the build under test.
    if [ "$command" = "$build_steps" ]; then
        continue
    fi
    command=${command#"$build_steps && "}
    expected=
    last=$(printf '%s' "${last_of_block[$block]}" | sed 's/[[:space:]]\{1,\}#[^"'\'']*$//')
    last=${last#"$build_steps && "}
    if [ "$command" = "$last" ] && [ -f "$scratch/expected.$block" ]; then
        expected=$scratch/expected.$block
    fi
    HOME=$scratch/home MANPAGER=cat MANWIDTH=80 run_command README "$command" "$expected" stdout
done < "$scratch/readme.commands"

# ---- the manual pages' examples ----

keyer=$build_dir/vellotap-keyer
make_fixtures() {  # in the current folder: the files the examples name
    cp "$source_dir/samples/cq.wav" cq.wav
    echo "paris paris" | "$keyer" --raw --rate 44100 --channels 2 --wpm 25 -o paris.raw
    "$keyer" --raw --rate 44100 --channels 2 --snr-db 9 --seed 3 -o noisy.raw CQ CQ DE VELLOTAP K
    "$keyer" --snr-db 9 --seed 3 -o noisy.wav CQ CQ DE VELLOTAP K
    if command -v sox > /dev/null; then sox noisy.wav noisy.flac; fi
    "$keyer" --amplitude 0.4 --snr-db 20 --seed 4 --tone 600 --signal "TEST DE K1ABC K" \
        --signal-tone 1000 -o band.wav CQ CQ DE VELLOTAP K
    "$keyer" --wpm 30 -o hour.wav CQ CQ DE VELLOTAP K
    yes "CQ CQ DE VELLOTAP K" | head -n 12 | "$keyer" --wpm 12 -o long.wav
    "$keyer" --amplitude 0.4 --tone 700 --signal "TEST DE K1ABC K" --signal-tone 1100 -o a.wav CQ DE PA3XYZ K
    "$keyer" --amplitude 0.4 --tone 900 -o b.wav QRL DE G4ABC
}

for page in "$source_dir"/man/*.1; do
    name=$(basename "$page" .1)
    folder=$scratch/man-$name
    mkdir -p "$folder"
    cd "$folder" || exit 1
    make_fixtures 2> /dev/null
    rm -f "$scratch"/man.*
    # One file per command: man.N holds the command, man.N.out what it prints.
    awk -v dir="$scratch" '
        function unescape(s) {
            gsub(/\\-/, "-", s); gsub(/\\\(aq/, "'\''", s); gsub(/\\&/, "", s)
            gsub(/\\ /, " ", s); gsub(/\\e/, "\\", s); gsub(/\\\(rs/, "\\", s)
            return s
        }
        /^\.SH/ { examples = ($0 ~ /^\.SH EXAMPLES/); next }
        !examples { next }
        /^\.EX/ { inside = 1; next }
        /^\.EE/ { inside = 0; next }
        !inside || /^\.[a-zA-Z]/ { next }
        continued { command = command substr(unescape($0), 1); }
        !continued && /^\$ / { ++n; command = substr(unescape($0), 3); output = dir "/man." n ".out" }
        continued || /^\$ / {
            continued = (command ~ /\\$/)
            if (continued) { command = substr(command, 1, length(command) - 1); next }
            sub(/^[ \t]+/, "", command); gsub(/  +/, " ", command)
            print command > (dir "/man." n); close(dir "/man." n)
            next
        }
        n > 0 { print unescape($0) > output }
    ' "$page"
    for ((i = 1; ; i++)); do
        [ -f "$scratch/man.$i" ] || break
        command=$(cat "$scratch/man.$i")
        expected=
        [ -f "$scratch/man.$i.out" ] && expected=$scratch/man.$i.out
        PATH=$build_dir:$PATH run_command "$name(1)" "$command" "$expected" merged
    done
done

# ---- the links between the pages ----

# Every relative link of the README and the docs pages names a file that is
# there (a moved page or picture leaves none dangling).
for page in "$source_dir/README.md" "$source_dir"/docs/*.md; do
    while IFS= read -r target; do
        file=${target%%#*}
        [ -n "$file" ] || continue
        if [ -e "$(dirname "$page")/$file" ]; then
            links=$((links + 1))
        else
            failed=$((failed + 1))
            printf 'FAILED   %s links to %s, which is not there\n' "${page#"$source_dir"/}" "$target"
        fi
    done < <(grep -o '](\([^)]*\))' "$page" | sed 's/^](//; s/)$//' | grep -v '^[a-z]*:')
done

cd "$scratch" || exit 1
for entry in "${skipped[@]}"; do
    if [ -z "${skip_used[${entry%%	*}]:-}" ]; then
        failed=$((failed + 1))
        printf 'FAILED   the skip list names a command nothing shows any more: %s\n' "${entry%%	*}"
    fi
done
printf 'shown commands: %d ran as shown, %d skipped; %d links lead somewhere; %d failed\n' \
    "$passed" "$skipped_count" "$links" "$failed"
[ "$failed" -eq 0 ]
