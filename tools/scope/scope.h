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

// A stretch of the recording, in blocks: first_block .. end_block - 1.
struct scope_window {
    std::int32_t first_block;
    std::int32_t end_block;
};

// A pixel column of the picture that holds more blocks than this is drawn as
// an overview: the range of its block levels and the symbol of most of its
// blocks, instead of every block and run.
inline constexpr double SCOPE_DETAIL_BLOCKS_PER_PIXEL = 4;

// The widest plot the picture draws, in pixels.
inline constexpr std::int32_t SCOPE_MAX_PLOT_PIXELS = 20000;

// The block levels of the picture's window, held as the picture needs them:
// each block's own level, or in an overview the lowest and highest level of
// each pixel column and the sums of its on and off blocks' levels (column c
// holds the blocks b of the window with floor((b - first_block) *
// pixels_per_block) == c). Arrays malloc'd, owned.
struct scope_levels {
    scope_window window;      // as asked; the recording may end before end_block
    double pixels_per_block;  // greater than 0
    bool by_column;           // an overview: more than SCOPE_DETAIL_BLOCKS_PER_PIXEL a column
    std::int32_t count;       // levels noted: blocks from window.first_block, or columns from 0
    std::int32_t capacity;
    std::int16_t* low;                 // each block's level, or each column's lowest
    std::int16_t* high;                // each column's highest; null unless by_column
    std::int32_t* column_first_block;  // each column's first block; null unless by_column
    // Each column's sums of the levels of its on blocks and its off blocks,
    // and its number of on blocks; null unless by_column.
    std::int64_t* on_sum;
    std::int64_t* off_sum;
    std::int32_t* on_blocks;
};

// Levels for `window` drawn at `pixels_per_block`; nothing is allocated yet.
scope_levels start_scope_levels(scope_window window, double pixels_per_block);

// Notes the level (0..32767) of block `block`; blocks come in order, each
// once. Blocks outside the window, and those past SCOPE_MAX_PLOT_PIXELS
// pixels, are not held. Ends the process through fatal_system_error when
// memory runs out.
void note_scope_level(scope_levels* levels, std::int32_t block, std::int32_t level);

// The pixel column of a block of the window.
std::int32_t scope_column_of(const scope_levels& levels, std::int32_t block);

// What the keying detector and the decoder make of one recording, kept run by
// run, and the block levels of the picture's window. Every array is malloc'd
// and owned by the record.
struct scope_analysis {
    std::int32_t sample_rate;      // of the samples analysed, in Hz
    std::int32_t block_count;      // of the whole recording
    scope_levels levels;           // of the window
    keying_thresholds thresholds;  // of the whole recording
    std::int32_t run_count;
    std::int32_t run_capacity;
    scope_run* runs;               // run_count runs, in order
    morse_symbol* symbols;         // run_count symbols: the detector's stream
    std::int32_t glyph_count;
    scope_glyph* glyphs;           // glyph_count bytes of the decoded text
};

// Starts `analysis` of samples at `sample_rate` Hz (the rate the detector
// hears, 8000), holding `levels`, which it now owns.
void start_scope_analysis(scope_analysis* analysis, std::int32_t sample_rate,
                          scope_levels levels);

// An observer of a keying stream that fills `analysis` (started, and
// outliving the stream) with its block levels, runs and thresholds.
keying_observer scope_observer(scope_analysis* analysis);

// Ends the analysis once the stream that `scope_observer` watched has
// finished: takes its `symbols` (malloc'd, `symbol_count` of them, one per
// run; now owned by the analysis) and groups the runs into the decoded text
// as decode_morse does. Ends the process through fatal_system_error when
// memory runs out.
void finish_scope_analysis(scope_analysis* analysis, morse_symbol* symbols,
                           std::int32_t symbol_count);

// The three steps over `count` mono samples at `sample_rate` Hz in one array,
// fed to a keying stream; the levels held are those of `window` at
// `pixels_per_block`. Rectifies the samples of whole blocks in place, as
// detect_keying does. Prints nothing; ends the process when memory runs out.
void analyse_keying(std::int16_t* samples, std::int32_t count, std::int32_t sample_rate,
                    scope_window window, double pixels_per_block, scope_analysis* analysis);

// Frees the arrays of `analysis` and sets them to null.
void free_scope_analysis(scope_analysis* analysis);

// The symbol of most blocks of each of the analysis's `levels.count` pixel
// columns (an overview's), from its runs, to `majority`: on a tie the lowest
// symbol (dot, dash, element gap, letter gap, word gap in that order).
void scope_column_majority(const scope_analysis& analysis, morse_symbol* majority);

// The blocks from `from_seconds` to `to_seconds` (0 <= from < to) at
// `sample_rate` Hz, widened to whole blocks.
scope_window window_of_seconds(std::int32_t sample_rate, double from_seconds, double to_seconds);

// The same window cut at the end of the analysed recording, where an empty
// window stands when `from_seconds` is past it.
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

// Writes an SVG picture of the analysis's window (its levels' window, cut at
// the end of the recording), titled with `title` (the input's name, bytes,
// shown as UTF-8 where valid): the time axis in seconds, the block levels
// against KEY_DOWN_LEVEL, the runs, the characters, and a legend with the
// whole recording's thresholds in blocks and ms, repeated along a wide
// picture with the level labels.
// In detail, the levels are a step trace, each run a band coloured by its
// symbol (a rect of class "run dot", "run dash", "run element-gap", "run
// letter-gap" or "run word-gap"), and each character whose elements reach
// into the window (a text of class "char", or "char unknown" showing its
// code) stands under them. In an overview (levels.by_column) each pixel
// column shows the range of its levels (a path of class "level-range"), the
// mean level of its on blocks and of its off blocks (paths of class "on-mean"
// and "off-mean", broken where a column has none), and
// the symbol of most of its blocks (a path of class "band dot", ... one per
// symbol), and each word (a text of class "word") is written where its
// blocks leave room for it. Ends the process through fatal_system_error when
// the overview's scratch of one byte per column cannot be allocated.
void write_scope_svg(std::FILE* out, const scope_analysis& analysis, const char* title);
