#include "dsp/conditioning.h"

#include <algorithm>
#include <bit>
#include <cstdio>
#include <cstring>

#include "common/fatal.h"

namespace {

constexpr std::int32_t FULL_SCALE = 32767;

// Mono samples mixed per step of the in-place mixdown.
constexpr std::int32_t MIX_BLOCK_SAMPLES = 4096;

// A frame's sum stays in 32 bits: at most 65535 samples of magnitude 32768.
static_assert(65535LL * 32768 < (1LL << 31));

// Division of a scaled sample n = |s| * 32767 < 2^30 by `peak` through an
// exact reciprocal: with shift = 30 + ceil(log2(peak)) and reciprocal =
// ceil(2^shift / peak) < 2^31, floor(n * reciprocal / 2^shift) equals
// floor(n / peak). The rounding adds n * e / (peak * 2^shift), e < peak, which
// is below 1 / peak because n * e < 2^30 * peak <= 2^shift, too little to
// reach the next integer. The product stays below 2^61.
struct reciprocal {
    std::uint32_t multiplier;
    int shift;
};

reciprocal reciprocal_of(std::int32_t peak)
{
    const int shift = 30 + std::bit_width(static_cast<std::uint32_t>(peak - 1));
    const std::uint64_t divisor = static_cast<std::uint64_t>(peak);
    return {static_cast<std::uint32_t>(((std::uint64_t{1} << shift) + divisor - 1) / divisor), shift};
}

}  // namespace

std::int32_t mix_frames_to_mono(const std::int16_t* interleaved, std::int32_t count,
                                std::uint16_t channels, std::int16_t* mono)
{
    if (count <= 0) {
        return 0;
    }
    const std::int32_t whole_frames = count / channels;
    if (channels == 1) {
        std::memcpy(mono, interleaved, static_cast<std::size_t>(count) * sizeof(std::int16_t));
    } else if (channels == 2) {
        // The common case gets a loop of its own, which the compiler vectorises.
        for (std::int32_t k = 0; k < whole_frames; ++k) {
            mono[k] = static_cast<std::int16_t>((interleaved[2 * k] + interleaved[2 * k + 1]) / 2);
        }
    } else {
        for (std::int32_t k = 0; k < whole_frames; ++k) {
            const std::int16_t* frame = interleaved + static_cast<std::int64_t>(k) * channels;
            std::int32_t sum = 0;
            for (std::int32_t i = 0; i < channels; ++i) {
                sum += frame[i];
            }
            mono[k] = static_cast<std::int16_t>(sum / channels);
        }
    }

    // A trailing partial frame gives the mean of the samples it holds.
    const std::int32_t held = count - whole_frames * channels;
    if (held == 0) {
        return whole_frames;
    }
    std::int32_t sum = 0;
    for (std::int32_t i = count - held; i < count; ++i) {
        sum += interleaved[i];
    }
    mono[whole_frames] = static_cast<std::int16_t>(sum / held);
    return whole_frames + 1;
}

std::int32_t mix_to_mono(std::int16_t* samples, std::int32_t count, std::uint16_t channels)
{
    if (channels == 0) {
        fatal_error("the WAVE file doesn't have channels");
    }
    if (channels == 1) {
        return count;
    }
    if (count <= 0) {
        return 0;
    }

    // Frames are mixed into a bounce block and copied back: mono sample k lands
    // at or before the first sample of frame k, which has already been read, so
    // nothing still needed is overwritten.
    std::int16_t mixed[MIX_BLOCK_SAMPLES];
    const std::int64_t block_samples = std::int64_t{MIX_BLOCK_SAMPLES} * channels;
    std::int32_t frames = 0;
    for (std::int64_t first = 0; first < count; first += block_samples) {
        const auto held = static_cast<std::int32_t>(std::min<std::int64_t>(block_samples, count - first));
        const std::int32_t mixed_count = mix_frames_to_mono(samples + first, held, channels, mixed);
        std::memcpy(samples + frames, mixed, static_cast<std::size_t>(mixed_count) * sizeof(std::int16_t));
        frames += mixed_count;
    }
    return frames;
}

void adjust_dc_bias(std::int16_t* samples, std::int32_t count)
{
    if (count <= 0) {
        std::fprintf(stderr, "  bias adjust:   %d\n", 0);
        return;
    }

    std::int16_t smallest = samples[0];
    std::int16_t largest = samples[0];
    for (std::int32_t i = 1; i < count; ++i) {
        smallest = std::min(smallest, samples[i]);
        largest = std::max(largest, samples[i]);
    }
    const std::int32_t adjustment = (smallest + largest) / 2;
    std::fprintf(stderr, "  bias adjust:   %d\n", adjustment);

    // Every sample lies between the extremes, so the result stays in 16 bits.
    for (std::int32_t i = 0; i < count; ++i) {
        samples[i] = static_cast<std::int16_t>(samples[i] - adjustment);
    }
}

void normalize_volume(std::int16_t* samples, std::int32_t count)
{
    std::int16_t lowest = 0;
    std::int16_t highest = 0;
    for (std::int32_t i = 0; i < count; ++i) {
        lowest = std::min(lowest, samples[i]);
        highest = std::max(highest, samples[i]);
    }
    std::fprintf(stderr, "  volume peaks:  %d %d\n", lowest, highest);

    // The one's complement of the lowest: -32768 counts as full scale, and a
    // signal without negative samples takes its highest value.
    const std::int32_t peak = std::max<std::int32_t>(highest, -lowest - 1);
    if (peak == FULL_SCALE) {
        return;
    }
    std::fprintf(stderr, "  normalize:     %d\n", FULL_SCALE - peak);
    if (peak == 0) {
        return;
    }

    // (s * 32767) / peak truncates toward zero: scale the magnitude, then
    // give back the sign.
    const reciprocal by_peak = reciprocal_of(peak);
    for (std::int32_t i = 0; i < count; ++i) {
        const std::int32_t s = samples[i];
        const std::uint32_t scaled_magnitude = static_cast<std::uint32_t>(s < 0 ? -s : s) * FULL_SCALE;
        const std::int32_t scaled = static_cast<std::int32_t>(
            (std::uint64_t{scaled_magnitude} * by_peak.multiplier) >> by_peak.shift);
        // Only a sample of -(peak + 1) with a peak up to 16383 goes below -32768.
        samples[i] = static_cast<std::int16_t>(s < 0 ? std::max(-scaled, -FULL_SCALE - 1) : scaled);
    }
}
