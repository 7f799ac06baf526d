#!/usr/bin/env bash
# Builds the web page into build/web (or the folder given): the listener and
# web/binding.cpp compiled to WebAssembly with em++, and the page's files
# beside it. Serve the folder with any static server, for example
#   python3 -m http.server -d build/web 8000
set -euo pipefail
cd "$(dirname "$0")/.."
out=${1:-build/web}
mkdir -p "$out"

# Debian's em++ runs its JavaScript optimiser under node, which must find
# Debian's node modules (acorn) even when node itself comes from elsewhere.
export NODE_PATH=${NODE_PATH:+$NODE_PATH:}/usr/share/nodejs

kissfft_dir=/usr/include/kissfft
[ -f "$kissfft_dir/kissfft.hh" ] || { echo "build.sh: kissfft.hh not found (Debian: libkissfft-dev)" >&2; exit 1; }

exports=_vt_create,_vt_error_text,_vt_band_low,_vt_band_high,_vt_row_bins,_vt_input,\
_vt_input_capacity,_vt_feed,_vt_flush,_vt_take,_vt_items,_vt_item_layout,_vt_rows,\
_vt_row_data,_vt_row_pitch,_vt_rows_clear,_vt_observe,_vt_destroy,_vt_have_all,\
_vt_item_channels,_vt_row_marks,_malloc,_free

em++ -std=c++20 -O2 -Wall -Wextra -Wpedantic -Wshadow -ffp-contract=off \
  -Isrc -isystem "$kissfft_dir" \
  src/listen/*.cpp src/dsp/spectrum_frame.cpp web/binding.cpp \
  -o "$out/vellotap.js" \
  -sMODULARIZE=1 -sEXPORT_NAME=createVellotap -sENVIRONMENT=worker \
  -sALLOW_MEMORY_GROWTH=1 -sFILESYSTEM=0 \
  -sEXPORTED_FUNCTIONS="$exports" \
  -sEXPORTED_RUNTIME_METHODS=UTF8ToString

cp web/index.html web/style.css web/app.js web/worker.js web/wave.js web/capture-worklet.js "$out/"
echo "build.sh: the page is in $out"
