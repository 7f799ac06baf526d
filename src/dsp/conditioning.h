#pragma once

#include <cstdint>

#include "common/diagnostics.h"
#include "common/status.h"

// The in-place mixdown, for the reference steps (src/reference) and the
// refusal of a channel count of 0; the decoder mixes each block as it loads
// it (mix_frames_to_mono through the loader's sink).
//
// Mixes `count` interleaved samples of `channels` channels down to mono, in
// place, and writes the number of mono samples (frames, a trailing partial
// frame included) to `mono_count`. A whole frame gives the sum of its samples
// divided by `channels`, a partial one the sum of the samples it holds divided
// by their number, both truncating toward zero. One channel leaves samples
// and count as they are; a count of 0 or less gives 0. Fails with
// error_code::no_channels when `channels` is 0, whatever the count, leaving
// the samples and `mono_count` alone. Prints nothing.
status mix_to_mono(std::int16_t* samples, std::int32_t count, std::uint16_t channels,
                   std::int32_t* mono_count);

// mix_to_mono from `interleaved` into `mono`, which must not overlap it and
// has room for the frame count it returns (count / channels rounded up, 0 for
// a count of 0 or less). Needs `channels` of at least 1. Prints nothing.
std::int32_t mix_frames_to_mono(const std::int16_t* interleaved, std::int32_t count,
                                std::uint16_t channels, std::int16_t* mono);

// The two steps of adjust_and_normalize one at a time, each in a pass of its
// own: the reference forms the tests and benchmarks compare the one-pass
// form against. Nothing in the programs runs them.
//
// Centres `count` mono samples between their extremes, in place: subtracts
// (smallest + largest) / 2 from every sample. Tells "  bias adjust:   %d"
// with that adjustment (0 for a count of 0 or less) to `sink`.
void adjust_dc_bias(std::int16_t* samples, std::int32_t count, const diagnostics* sink);

// Scales `count` mono samples in place so that their peak reaches full scale:
// s becomes (s * 32767) / peak, truncating toward zero and clipped at -32768,
// where the peak is the larger of the highest sample and -lowest - 1 (both taken
// over the samples and 0). Tells "  volume peaks:  %d %d" with the lowest and
// the highest, then, unless the peak is already 32767, "  normalize:     %d"
// with 32767 - peak, to `sink`.
void normalize_volume(std::int16_t* samples, std::int32_t count, const diagnostics* sink);

// The smallest and the largest of a run of samples. An empty run has the
// extremes NO_SAMPLE_EXTREMES, which any sample replaces.
struct sample_extremes {
    std::int16_t smallest;
    std::int16_t largest;
};
inline constexpr sample_extremes NO_SAMPLE_EXTREMES = {32767, -32768};

// Widens `extremes` to take in `count` more samples (none for a count of 0 or
// less). Prints nothing.
void extend_extremes(const std::int16_t* samples, std::int32_t count, sample_extremes* extremes);

// adjust_dc_bias and then normalize_volume over `count` mono samples in one
// pass, with the same results and the same lines told to `sink`, given the
// extremes of the samples as extend_extremes finds them (ignored for a count
// of 0 or less). The form the decoder runs.
void adjust_and_normalize(std::int16_t* samples, std::int32_t count, const sample_extremes& extremes,
                          const diagnostics* sink);
