#pragma once

#include <cstdint>

#include "common/diagnostics.h"
#include "common/status.h"

// Highest input rate the resampler holds: in_rate * 1024 must fit the 32-bit
// step.
inline constexpr std::uint32_t RESAMPLER_MAX_IN_RATE = 2097151;

// Taps in one step of the padded dot product: a whole vector of 16-bit taps.
inline constexpr std::int32_t RESAMPLER_LANES = 16;

// A polyphase FIR rate converter with Q15 taps (32768 stands for 1.0). Positions
// count in 1/P of a source sample, P = 2^phase_bits phases.
struct resampler {
    std::int16_t* taps;            // P rows of tap_count taps, row p at p * tap_count; owned
    std::int32_t tap_count;        // L, taps per row, at least 1
    std::int32_t nominal_step;     // in_rate * P, the step as created
    std::int32_t step;             // advance of position per output, times step_divisor
    std::int64_t position;         // source position of the next output, in 1/P samples
    std::int32_t fraction;         // position finer than 1/P, in 1/step_divisor; 0 <= fraction < step_divisor
    std::int32_t step_divisor;     // out_rate
    std::int32_t adjust_remaining; // outputs left of a temporary step; always 0 here
    std::int32_t phase_bits;       // log2 of P
    std::int32_t phase_mask;       // P - 1
    std::int32_t interpolate;      // blending between phase rows; always 0 here
    bool sums_fit_32_bits;         // every row's sum of |tap| * 32768 is below 2^31
    // The rows of `taps` again, each followed by zero taps up to
    // padded_tap_count (a multiple of RESAMPLER_LANES), so that the dot
    // product of the main path has no scalar remainder. Made by
    // resampler_create from `taps` and freed with it; null in a record made by
    // hand, and to be set to null by whoever changes `taps` afterwards.
    std::int16_t* padded_taps;
    std::int32_t padded_tap_count;
};

// Taps per row for the given rates: the ceiling of filter_size / factor, at
// least 1, where factor = out_rate * cutoff / in_rate (at most 1). Computed as
// filter_size * in_rate / (out_rate * cutoff), not through the rounded factor,
// so that a quotient that is an integer gives that integer whenever out_rate *
// cutoff is one. Needs 1 <= in_rate <= RESAMPLER_MAX_IN_RATE and out_rate *
// cutoff > 0. Prints nothing.
std::int32_t resampler_tap_count(std::int32_t out_rate, std::int32_t in_rate,
                                 std::int32_t filter_size, double cutoff);

// Fills `phase_count` rows of `tap_count` Q15 taps at `taps` (phase_count *
// tap_count entries) with a Kaiser-windowed sinc of cut-off `factor` (at most 1),
// each row normalised to sum to `scale`. Does nothing when either count is 0 or
// less. Returns true, or false, with the table unwritten, when its row of
// scratch cannot be allocated. Prints nothing.
bool build_tap_table(std::int16_t* taps, double factor, std::int32_t tap_count,
                     std::int32_t phase_count, std::int32_t scale, std::int32_t kaiser_beta);

// Whether every one of the `phase_count` rows of `tap_count` taps has a sum of
// |tap| * 32768 below 2^31, so that no partial sum of its products with 16-bit
// samples, in any order, leaves 32 bits. Prints nothing.
bool resampler_sums_fit_32_bits(const std::int16_t* taps, std::int32_t tap_count,
                                std::int32_t phase_count);

// Returns a new resampler (free it with resampler_destroy) from in_rate to
// out_rate (both in Hz) with filter_size taps at the output rate, 2^phase_bits
// phases, and `cutoff` as a fraction of the output band. Needs out_rate >= 1,
// 1 <= in_rate, in_rate << phase_bits within 32 bits, and cutoff > 0. Returns
// null, with nothing left allocated, when memory runs out. Prints nothing.
resampler* resampler_create(std::int32_t out_rate, std::int32_t in_rate, std::int32_t filter_size,
                            std::int32_t phase_bits, std::int32_t interpolate, double cutoff);

// Writes up to destination_capacity samples to `destination` from source_count
// samples at `source`, stores in `consumed` the number of whole source samples
// used up, and returns the number of samples written. With `update` non-zero the
// state keeps its progress for a following run. Allocates and prints nothing.
std::int32_t resampler_run(resampler* state, std::int16_t* destination, const std::int16_t* source,
                           std::int32_t* consumed, std::int32_t source_count,
                           std::int32_t destination_capacity, std::int32_t update);

// Frees the tap tables and then the record.
void resampler_destroy(resampler* state);

// Resamples `count` mono samples at *rate Hz to 8000 Hz: replaces *samples
// (malloc'd by the caller) with a new malloc'd array of the outputs (the old one
// is freed), sets *rate to 8000 and writes the new count to `resampled_count`.
// Tells "  resampling to  8000hz" to `sink` first. Fails with
// error_code::unsupported_rate when the rate is 0 or above
// RESAMPLER_MAX_IN_RATE or the outputs would pass 2^31 - 1 samples, and with
// error_code::system (ENOMEM) when memory runs out; the samples and the rate
// are then left as they were.
status resample_to_8000(std::int16_t** samples, std::int32_t count, std::uint32_t* rate,
                        std::int32_t* resampled_count, const diagnostics* sink);

// The resampling of resample_to_8000 run a piece at a time, for a caller that
// takes the outputs as they come and needs no array for all of them.
struct chunked_resampling {
    resampler* state;
    std::int32_t total;     // outputs of the whole run, in samples
    std::int32_t produced;  // outputs handed out so far
    std::int32_t released;  // source samples that no later output reads
};

// Tells "  resampling to  8000hz" to `sink`, refuses what resample_to_8000
// refuses (with its errors), creates the resampler for `count` samples at
// *rate Hz in `run`, works out the number of outputs and sets *rate to 8000.
// Release it with end_resampling; after a failure there is nothing to release.
status begin_resampling_to_8000(std::int32_t count, std::uint32_t* rate, const diagnostics* sink,
                                chunked_resampling* run);

// Writes the next outputs, at most `capacity`, to `destination` from the
// `count` samples at `samples` (the same array and count on every call) and
// returns how many; 0 once all run.total are out. The pieces together are the
// outputs of resample_to_8000. Allocates and prints nothing.
std::int32_t resample_next(chunked_resampling* run, const std::int16_t* samples,
                           std::int32_t count, std::int16_t* destination, std::int32_t capacity);

// Frees the resampler of the run.
void end_resampling(chunked_resampling* run);
