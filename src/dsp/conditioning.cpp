#include "dsp/conditioning.h"

#include <algorithm>
#include <cstdio>
#include <cstring>

#if defined(__x86_64__)
#include <emmintrin.h>
#endif

#include "dsp/kernels.h"

namespace {

constexpr std::int32_t FULL_SCALE = 32767;

// Mono samples mixed per step of the in-place mixdown.
constexpr std::int32_t MIX_BLOCK_SAMPLES = 4096;

// A frame's sum stays in 32 bits: at most 65535 samples of magnitude 32768.
static_assert(65535LL * 32768 < (1LL << 31));

// (m * 32767) / peak for a magnitude m <= 32768 and a peak from 1 to 32766,
// without a division. With 32767 = whole * peak + rest it is m * whole +
// floor(m * rest / peak), and the second term is floor(m * fraction / 2^32)
// for fraction = ceil(rest * 2^32 / peak) < 2^32: the excess m * (fraction -
// rest * 2^32 / peak) / 2^32 stays below 2^-17, while the fractional part of
// m * rest / peak is at most 1 - 1 / peak, below 1 - 2^-15, so the excess
// never carries it past the next integer. The fraction is split into 16-bit
// halves, so that floor(m * fraction / 2^32) = (m * high + (m * low >> 16))
// >> 16 takes only products that fit 32 bits, and the loop over the samples
// vectorises.
struct peak_scale {
    std::uint32_t whole;
    std::uint32_t fraction_high;
    std::uint32_t fraction_low;
};

peak_scale scale_for(std::int32_t peak)
{
    const auto divisor = static_cast<std::uint64_t>(peak);
    const std::uint64_t rest = FULL_SCALE % divisor;
    const std::uint64_t fraction = ((rest << 32) + divisor - 1) / divisor;
    return {static_cast<std::uint32_t>(FULL_SCALE / divisor), static_cast<std::uint32_t>(fraction >> 16),
            static_cast<std::uint32_t>(fraction & 0xFFFF)};
}

static_assert(32768ULL * 0xFFFF + 0xFFFF < (1ULL << 32), "m * high plus a 16-bit part fits 32 bits");
static_assert(32768ULL * 32767 < (1ULL << 32), "m * whole fits 32 bits");

// The lowest and the highest over samples shifted down by `adjustment` and 0
// (both start at 0): the values of the peaks line.
struct volume_peaks {
    std::int32_t lowest;
    std::int32_t highest;
};

// Writes the peaks line and, unless the peak is full scale, the normalize
// line. Returns the peak to scale by, or 0 when nothing is to be scaled.
std::int32_t report_peaks(const volume_peaks& peaks, const diagnostics* sink)
{
    tell_line(sink, "  volume peaks:  %d %d", peaks.lowest, peaks.highest);

    // The one's complement of the lowest: -32768 counts as full scale, and a
    // signal without negative samples takes its highest value.
    const std::int32_t peak = std::max(peaks.highest, -peaks.lowest - 1);
    if (peak == FULL_SCALE) {
        return 0;
    }
    tell_line(sink, "  normalize:     %d", FULL_SCALE - peak);
    return peak;
}

// Replaces every one of the `count` samples s by s - adjustment, scaled by
// `peak` unless that is 0: (t * 32767) / peak for t = s - adjustment,
// truncating toward zero. Only t = -(peak + 1) with a peak up to 16383 goes
// below -32768, and is clipped there. Every s must lie between the extremes
// the adjustment was taken from, so that t stays in 16 bits. The body is
// built once for each kernel path; the compiler vectorises both.
[[gnu::always_inline]] inline void apply_levels_body(std::int16_t* samples, std::int32_t count,
                                                     std::int32_t adjustment, std::int32_t peak)
{
    if (peak == 0) {
        for (std::int32_t i = 0; i < count; ++i) {
            samples[i] = static_cast<std::int16_t>(samples[i] - adjustment);
        }
        return;
    }
    const peak_scale scale = scale_for(peak);
    for (std::int32_t i = 0; i < count; ++i) {
        const std::int32_t centred = samples[i] - adjustment;
        const auto magnitude = static_cast<std::uint32_t>(centred < 0 ? -centred : centred);
        const auto scaled = static_cast<std::int32_t>(
            magnitude * scale.whole
            + ((magnitude * scale.fraction_high + ((magnitude * scale.fraction_low) >> 16)) >> 16));
        samples[i] = static_cast<std::int16_t>(centred < 0 ? std::max(-scaled, -FULL_SCALE - 1) : scaled);
    }
}

void apply_levels_portable(std::int16_t* samples, std::int32_t count, std::int32_t adjustment,
                           std::int32_t peak)
{
    apply_levels_body(samples, count, adjustment, peak);
}

#if defined(__x86_64__)
__attribute__((target("avx2")))
void apply_levels_wide(std::int16_t* samples, std::int32_t count, std::int32_t adjustment, std::int32_t peak)
{
    apply_levels_body(samples, count, adjustment, peak);
}
#endif

void apply_levels(std::int16_t* samples, std::int32_t count, std::int32_t adjustment, std::int32_t peak)
{
#if defined(__x86_64__)
    if (active_kernel_path() == kernel_path::avx2) {
        apply_levels_wide(samples, count, adjustment, peak);
        return;
    }
#endif
    apply_levels_portable(samples, count, adjustment, peak);
}

// The mean of each of `frame_count` whole frames of `channels` samples,
// truncating toward zero. A CHANNELS of 0 takes the count at run time; any
// other makes it a constant, so the division becomes a multiplication.
template <std::int32_t CHANNELS>
void mix_frames(const std::int16_t* interleaved, std::int32_t frame_count, std::int32_t channels,
                std::int16_t* mono)
{
    const std::int32_t width = CHANNELS != 0 ? CHANNELS : channels;
    for (std::int32_t k = 0; k < frame_count; ++k) {
        const std::int16_t* frame = interleaved + static_cast<std::int64_t>(k) * width;
        std::int32_t sum = 0;
        for (std::int32_t i = 0; i < width; ++i) {
            sum += frame[i];
        }
        mono[k] = static_cast<std::int16_t>(sum / width);
    }
}

// The half sum of each stereo frame, truncating toward zero, for
// `frame_count` whole frames.
void mix_stereo(const std::int16_t* interleaved, std::int32_t frame_count, std::int16_t* mono)
{
    std::int32_t k = 0;
#if defined(__x86_64__)
    // The compiler's own vectorisation of the loop below shuffles the channels
    // apart; a multiply-add by 1 sums each pair of neighbours in 32 bits at once.
    // The portable path leaves every frame to the loop.
    const __m128i ones = _mm_set1_epi16(1);
    const std::int32_t wide_frames = active_kernel_path() == kernel_path::portable ? 0 : frame_count;
    for (; k + 8 <= wide_frames; k += 8) {
        const auto* pairs = reinterpret_cast<const __m128i*>(interleaved + 2 * k);
        __m128i low = _mm_madd_epi16(_mm_loadu_si128(pairs), ones);
        __m128i high = _mm_madd_epi16(_mm_loadu_si128(pairs + 1), ones);
        // Adding the sign bit before the shift makes it truncate toward zero.
        low = _mm_srai_epi32(_mm_add_epi32(low, _mm_srli_epi32(low, 31)), 1);
        high = _mm_srai_epi32(_mm_add_epi32(high, _mm_srli_epi32(high, 31)), 1);
        // Every half sum fits 16 bits, so the saturating pack only narrows.
        _mm_storeu_si128(reinterpret_cast<__m128i*>(mono + k), _mm_packs_epi32(low, high));
    }
#endif
    for (; k < frame_count; ++k) {
        mono[k] = static_cast<std::int16_t>((interleaved[2 * k] + interleaved[2 * k + 1]) / 2);
    }
}

}  // namespace

void extend_extremes(const std::int16_t* samples, std::int32_t count, sample_extremes* extremes)
{
    std::int16_t smallest = extremes->smallest;
    std::int16_t largest = extremes->largest;
    for (std::int32_t i = 0; i < count; ++i) {
        smallest = std::min(smallest, samples[i]);
        largest = std::max(largest, samples[i]);
    }
    *extremes = {smallest, largest};
}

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
        mix_stereo(interleaved, whole_frames, mono);
    } else {
        switch (channels) {
        case 3: mix_frames<3>(interleaved, whole_frames, 3, mono); break;
        case 4: mix_frames<4>(interleaved, whole_frames, 4, mono); break;
        case 5: mix_frames<5>(interleaved, whole_frames, 5, mono); break;
        case 6: mix_frames<6>(interleaved, whole_frames, 6, mono); break;
        case 7: mix_frames<7>(interleaved, whole_frames, 7, mono); break;
        case 8: mix_frames<8>(interleaved, whole_frames, 8, mono); break;
        default: mix_frames<0>(interleaved, whole_frames, channels, mono); break;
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

status mix_to_mono(std::int16_t* samples, std::int32_t count, std::uint16_t channels,
                   std::int32_t* mono_count)
{
    if (channels == 0) {
        return failure(error_code::no_channels);
    }
    if (channels == 1) {
        *mono_count = count;
        return {};
    }
    if (count <= 0) {
        *mono_count = 0;
        return {};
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
    *mono_count = frames;
    return {};
}

void adjust_dc_bias(std::int16_t* samples, std::int32_t count, const diagnostics* sink)
{
    if (count <= 0) {
        tell_line(sink, "  bias adjust:   %d", 0);
        return;
    }

    sample_extremes extremes = NO_SAMPLE_EXTREMES;
    extend_extremes(samples, count, &extremes);
    const std::int32_t adjustment = (extremes.smallest + extremes.largest) / 2;
    tell_line(sink, "  bias adjust:   %d", adjustment);
    // Every sample lies between the extremes, so the result stays in 16 bits.
    apply_levels(samples, count, adjustment, 0);
}

void normalize_volume(std::int16_t* samples, std::int32_t count, const diagnostics* sink)
{
    sample_extremes extremes = NO_SAMPLE_EXTREMES;
    extend_extremes(samples, count, &extremes);
    // Both searches start at 0.
    const volume_peaks peaks = {std::min<std::int32_t>(extremes.smallest, 0),
                                std::max<std::int32_t>(extremes.largest, 0)};
    const std::int32_t peak = report_peaks(peaks, sink);
    if (peak != 0) {
        apply_levels(samples, count, 0, peak);
    }
}

void adjust_and_normalize(std::int16_t* samples, std::int32_t count, const sample_extremes& extremes,
                          const diagnostics* sink)
{
    if (count <= 0) {
        tell_line(sink, "  bias adjust:   %d", 0);
        report_peaks({0, 0}, sink);
        return;
    }
    const std::int32_t adjustment = (extremes.smallest + extremes.largest) / 2;
    tell_line(sink, "  bias adjust:   %d", adjustment);

    // Taking the adjustment off every sample moves the extremes by as much,
    // so the peaks are known before any sample changes.
    const volume_peaks peaks = {std::min(extremes.smallest - adjustment, 0),
                                std::max(extremes.largest - adjustment, 0)};
    const std::int32_t peak = report_peaks(peaks, sink);
    if (adjustment != 0 || peak != 0) {
        apply_levels(samples, count, adjustment, peak);
    }
}
