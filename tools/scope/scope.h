#pragma once

#include <cstdint>
#include <cstdio>

#include "common/types.h"
#include "morse/keying_detector.h"

// One run of equal block states and the symbol the detector makes of it.
struct scope_run {
    std::int32_t start_block;
    std::int32_t length_blocks;
    morse_symbol symbol;
};

// One byte of the decoded text and the runs it comes from.
struct scope_glyph {
    // As the decoder writes it: the character, or ' ' for a word gap and for
    // a code that no character has.
    unsigned char character;
    bool word_gap;           // the blank written for a word gap
    std::int32_t first_run;  // the character's first dot or dash, or the word gap
    std::int32_t last_run;   // its last dot or dash, or the word gap
};

// What the keying detector and the decoder make of one recording, kept run by
// run. Every array is malloc'd and owned by the record.
struct scope_analysis {
    std::int32_t sample_rate;      // of the samples analysed, in Hz
    std::int32_t block_count;
    std::int16_t* levels;          // block_count block levels, 0..32767
    keying_thresholds thresholds;  // of the whole recording
    std::int32_t run_count;
    scope_run* runs;               // run_count runs, in order
    morse_symbol* symbols;         // run_count symbols: the detector's stream
    std::int32_t glyph_count;
    scope_glyph* glyphs;           // glyph_count bytes of the decoded text
};

// Runs the keying detector's steps over `count` mono samples at `sample_rate`
// Hz (the rate the detector hears, 8000), keeping every block level and run,
// and groups the runs into the decoded text as decode_morse does. Rectifies
// the samples of whole blocks in place, as detect_keying does. Prints nothing;
// ends the process through fatal_system_error when memory runs out.
void analyse_keying(std::int16_t* samples, std::int32_t count, std::int32_t sample_rate,
                    scope_analysis* analysis);

// Frees the arrays of `analysis` and sets them to null.
void free_scope_analysis(scope_analysis* analysis);

// A stretch of the recording, in blocks: first_block .. end_block - 1.
struct scope_window {
    std::int32_t first_block;
    std::int32_t end_block;
};

// The blocks from `from_seconds` to `to_seconds` (0 <= from < to), widened to
// whole blocks and cut at the end of the recording, where an empty window
// stands when `from_seconds` is past it.
scope_window window_of_seconds(const scope_analysis& analysis, double from_seconds,
                               double to_seconds);

// Time of `blocks` blocks in units of 0.1 ms, rounded to the nearest.
std::int64_t blocks_to_decimilliseconds(std::int64_t blocks, std::int32_t sample_rate);

// Writes the listing of the glyphs whose first run starts inside `window`,
// one line each, tab-separated: the start in seconds ("%d.%04d"), the
// character (its byte, "space" for a word gap, "unknown" for a code without
// a character), its code ("." and "-", "/" for a word gap), and the length of each of its dots and
// dashes (of the gap for a word gap) in ms ("%d.%d"), blank-separated.
void write_scope_listing(std::FILE* out, const scope_analysis& analysis, scope_window window);

// How the picture is drawn.
struct scope_picture {
    const char* title;         // the input's name, bytes (shown as UTF-8 where valid)
    scope_window window;
    double pixels_per_second;  // along the time axis
};

// Writes an SVG picture of `picture.window`: the time axis in seconds, the
// block levels as a step trace against KEY_DOWN_LEVEL, one band per run
// coloured by its symbol (a rect of class "run dot", "run dash", "run
// element-gap", "run letter-gap" or "run word-gap"), each character whose
// elements reach into the window (a text of class "char", or "char unknown"
// showing its code) under them, and a legend with the whole recording's
// thresholds in blocks and ms.
void write_scope_svg(std::FILE* out, const scope_analysis& analysis, const scope_picture& picture);
