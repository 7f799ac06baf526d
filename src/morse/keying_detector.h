#pragma once

#include <cstdint>

#include "common/diagnostics.h"
#include "common/status.h"
#include "common/types.h"

// Samples per block: 2.5 ms at 8000 Hz. Every time of the detector is counted
// in blocks.
inline constexpr std::int32_t BLOCK_SAMPLES = 20;

// A block is on (key down) when the average of its rectified samples, rounded
// down, is greater than this.
inline constexpr std::int32_t KEY_DOWN_LEVEL = 3000;

// Block states, one byte per block.
inline constexpr std::uint8_t BLOCK_OFF = 0;
inline constexpr std::uint8_t BLOCK_ON = 1;

// The timing thresholds of one recording, in blocks, taken from its closed
// runs (runs that a block of the other state follows; every run but the last).
// A kind of run with no closed run has its flag set and its three values 0;
// the classification then makes every on-run a dot, every off-run an element
// gap.
struct keying_thresholds {
    std::int32_t min_on;   // shortest closed on-run
    std::int32_t med_on;   // on-runs longer than this are dashes
    std::int32_t max_on;   // longest closed on-run
    std::int32_t min_off;  // shortest closed off-run
    std::int32_t med_off;  // off-runs up to this are element gaps
    std::int32_t max_off;  // off-runs at least this long are word gaps
    bool no_closed_on;
    bool no_closed_off;
};

// Number of whole blocks in `sample_count` samples; the at most 19 samples
// after the last one are ignored. A negative count gives 0.
std::int32_t keying_block_count(std::int32_t sample_count);

// Rectifies the BLOCK_SAMPLES samples at `block` in place (a negative sample s
// becomes its one's complement -s - 1, every other sample 0) and returns the
// block's level: the average of the rectified values rounded down, 0..32767.
std::int32_t rectify_block(std::int16_t* block);

// BLOCK_ON for a block level above KEY_DOWN_LEVEL, else BLOCK_OFF.
inline constexpr std::uint8_t block_state_of_level(std::int32_t level)
{
    return level > KEY_DOWN_LEVEL ? BLOCK_ON : BLOCK_OFF;
}

// The steps of the detector over one array of block states. The decoder runs
// keying_stream (below), which shares rectify_block, the thresholds and
// classify_run with them; compute_block_states, run_length_at,
// compute_keying_thresholds and classify_runs serve detect_keying, the
// reference form the tests, benchmarks and fuzzers compare the stream against.

// Rectifies the first block_count * BLOCK_SAMPLES samples in place and writes
// the state of each of the `block_count` blocks to `states`. Prints nothing.
void compute_block_states(std::int16_t* samples, std::int32_t block_count,
                          std::uint8_t* states);

// Length in blocks of the run of equal states that begins at block `start`
// (0 <= start < block_count) and ends before the next block of the other
// state, or at block_count.
std::int32_t run_length_at(const std::uint8_t* states, std::int32_t block_count,
                           std::int32_t start);

// The thresholds for the given shortest and longest closed on-runs and
// off-runs, in blocks; a shortest run of 0 says that kind has no closed run.
// Each longest run must be at least its shortest.
keying_thresholds thresholds_from_closed_runs(std::int32_t shortest_on, std::int32_t longest_on,
                                              std::int32_t shortest_off,
                                              std::int32_t longest_off);

// The thresholds of `block_count` block states, from their closed runs in one
// pass. Prints nothing.
keying_thresholds compute_keying_thresholds(const std::uint8_t* states,
                                            std::int32_t block_count);

// The symbol of one run: `state` is its block state, `length_blocks` (1 or
// more) its length.
morse_symbol classify_run(std::uint8_t state, std::int32_t length_blocks,
                          const keying_thresholds& thresholds);

// Classifies every run of the `block_count` states in `states`, first and last
// included, and writes the symbols over the same array from its start (the
// k-th symbol lies at or before the first block of the k-th run, so no state
// still to be read is lost). Returns the symbol count, the number of runs.
std::int32_t classify_runs(std::uint8_t* states, std::int32_t block_count,
                           const keying_thresholds& thresholds);

// Tells the six thresholds to `sink`, one "  min_on         %d" line each, in
// the order of the record.
void tell_timing_table(const keying_thresholds& thresholds, const diagnostics* sink);

// Tells an empty line and then the `count` symbols to `sink`, " %d" each, 32
// to a line.
void tell_symbol_dump(const morse_symbol* symbols, std::int32_t count, const diagnostics* sink);

// The detector over one array of samples: the reference form that the tests,
// the benchmarks and a fuzzer compare keying_stream against (the decoder runs
// keying_stream). Turns `count` mono samples at 8000 Hz into one symbol per
// run of blocks in *symbols, writing their number to `symbol_count`. The
// samples of whole blocks are left rectified, the rest untouched. The array
// (one byte per block, owned by the caller) is null when there are no whole
// blocks. When the sink wants the detector's tables, tells it the timing
// table and the symbol dump. Fails with error_code::system (ENOMEM) when the
// array cannot be allocated.
status detect_keying(std::int16_t* samples, std::int32_t count, morse_symbol** symbols,
                     std::int32_t* symbol_count, const diagnostics* sink);

// Told of what a keying_stream finds, as it finds it: a program that shows
// the detector's work (vellotap-scope) draws from it instead of detecting
// again. Each callback may be null; `context` is handed back to each. The
// callbacks must not feed or finish the stream that calls them.
struct keying_observer {
    void* context;
    // Every whole block, in order from 0: its level (0..32767, as
    // rectify_block returns it) and its state.
    void (*block)(void* context, std::int32_t block_index, std::int32_t level,
                  std::uint8_t state);
    // Every run, in order: its first block, its length in blocks (1 or more)
    // and its state. A closed run is told when the block that closes it is
    // (`closed` true); the last run, still open, when the stream finishes.
    void (*run)(void* context, std::int32_t start_block, std::int32_t length_blocks,
                std::uint8_t state, bool closed);
    // The thresholds of all the runs, once, when the stream finishes and
    // before it classifies them.
    void (*thresholds)(void* context, const keying_thresholds& thresholds);
};

// The keying detector fed a piece at a time: the same blocks (counted from the
// first sample of the first piece), runs, thresholds, symbols and -d output as
// detect_keying over all the pieces in one array, holding one length per run
// instead of one byte per block. At most INT32_MAX blocks.
struct keying_stream {
    std::int16_t partial[BLOCK_SAMPLES];  // the samples of a block not yet whole
    std::int32_t partial_count;
    std::uint8_t first_state;   // the state of the first run; the states alternate
    std::int32_t* run_lengths;  // in blocks; the last run is still open
    std::int32_t run_count;
    std::int32_t run_capacity;
    std::int32_t block_count;   // whole blocks so far
    const keying_observer* observer;  // null, or told of every block and run; not owned
};

// An empty stream; with an observer, one that tells `observer` (which must
// outlive the stream) of every block, run and the thresholds.
keying_stream start_keying_stream(const keying_observer* observer = nullptr);

// Adds `count` samples (0 or more) to the stream; the samples of the blocks
// that they complete are rectified in place. Fails with error_code::system
// (ENOMEM) when the run lengths cannot grow; the stream must then be
// discarded. Prints nothing.
status feed_keying_stream(keying_stream* stream, std::int16_t* samples, std::int32_t count);

// Classifies the runs of the stream, frees its run lengths, and writes a
// malloc'd array of one symbol per run, owned by the caller, to *symbols,
// with their number in `symbol_count`; null when there was no whole block.
// When the sink wants the detector's tables, tells it the timing table and
// the symbol dump (after the observer has been told the last run and the
// thresholds). Fails with error_code::system (ENOMEM) when the array cannot
// be allocated. The stream is empty afterwards, whatever the outcome.
status finish_keying_stream(keying_stream* stream, morse_symbol** symbols,
                            std::int32_t* symbol_count, const diagnostics* sink);

// Frees what the stream holds, for a run given up halfway.
void discard_keying_stream(keying_stream* stream);
