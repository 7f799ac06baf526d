#include "dsp/resampler.h"

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <limits>
#include <numbers>

#if defined(__x86_64__)
#include <immintrin.h>
#endif

#include "common/memory.h"
#include "dsp/kernels.h"

namespace {

constexpr double PI = std::numbers::pi;
constexpr int BESSEL_TERMS = 50;

constexpr std::int32_t OUT_RATE = 8000;
constexpr std::int32_t FILTER_SIZE = 16;
constexpr std::int32_t PHASE_BITS = 10;
constexpr double CUTOFF = 0.8;
constexpr std::int32_t TAP_SCALE = 32768;
constexpr std::int32_t KAISER_BETA = 9;

// The tap count's ceiling is exact for an integral band.
static_assert(OUT_RATE * CUTOFF == 6400.0);

constexpr std::int32_t MAX_COUNT = std::numeric_limits<std::int32_t>::max();

// The step in_rate << PHASE_BITS must fit its 32 bits.
static_assert((static_cast<std::int64_t>(RESAMPLER_MAX_IN_RATE) << PHASE_BITS)
              <= std::numeric_limits<std::int32_t>::max());
static_assert(((static_cast<std::int64_t>(RESAMPLER_MAX_IN_RATE) + 1) << PHASE_BITS)
              > std::numeric_limits<std::int32_t>::max());

// I0(z) from the first BESSEL_TERMS terms of its series in t = z^2 / 4.
double bessel_i0(double z)
{
    const double t = z * z / 4;
    double sum = 1 + t;
    double term = t;
    for (int j = 2; j < BESSEL_TERMS; ++j) {
        term *= t / (j * j);
        sum += term;
    }
    return sum;
}

// The window lies inside the source: a contiguous dot product the compiler
// vectorises. Exact only where the row's sums fit 32 bits.
std::int32_t dot_32(const std::int16_t* row, const std::int16_t* window, std::int32_t tap_count)
{
    std::int32_t acc = 0;
    for (std::int32_t i = 0; i < tap_count; ++i) {
        acc += row[i] * window[i];
    }
    return acc;
}

std::int64_t dot_64(const std::int16_t* row, const std::int16_t* window, std::int32_t tap_count)
{
    std::int64_t acc = 0;
    for (std::int32_t i = 0; i < tap_count; ++i) {
        acc += row[i] * window[i];
    }
    return acc;
}

// Where the run of outputs stands: the position of the next one and its
// fraction, with the whole and the fractional part of the step.
struct run_cursor {
    std::int64_t position;
    std::int64_t fraction;
    std::int64_t whole;
    std::int64_t part;
    std::int64_t divisor;
};

void advance(run_cursor* cursor)
{
    cursor->fraction += cursor->part;
    cursor->position += cursor->whole;
    if (cursor->fraction >= cursor->divisor) {
        cursor->fraction -= cursor->divisor;
        ++cursor->position;
    }
}

// Q15 back to a sample: halves round upward, and the result is clipped.
std::int16_t round_q15(std::int64_t acc)
{
    const std::int64_t rounded = (acc + 16384) >> 15;
    return static_cast<std::int16_t>(std::clamp<std::int64_t>(rounded, -32768, 32767));
}

// The main path: writes outputs from the cursor on, up to `capacity`, for as
// long as the padded window lies inside the `source_count` samples, and
// returns how many it wrote. The zero taps past a row's end add nothing, so
// each sum is that of the row's own taps; all of them fit 32 bits. CHUNKS is
// the number of vectors of taps in a row, or 0 to take it from the record;
// WHOLE_STEPS says that the step has no fraction (as at 8000 and 48000 Hz),
// which leaves out its bookkeeping.
template <std::int32_t CHUNKS, bool WHOLE_STEPS>
[[gnu::always_inline]] inline std::int32_t run_padded_rows(const resampler& state, const std::int16_t* source,
                                                   std::int64_t source_count, std::int16_t* destination,
                                                   std::int32_t capacity, run_cursor* cursor)
{
    const std::int32_t padded_count = CHUNKS != 0 ? CHUNKS * RESAMPLER_LANES : state.padded_tap_count;
    const std::int64_t last_first = source_count - padded_count;
    const std::int32_t phase_bits = state.phase_bits;
    const std::int64_t phase_mask = state.phase_mask;
    const std::int16_t* const taps = state.padded_taps;
    run_cursor at = *cursor;
    std::int32_t written = 0;
    for (; written < capacity; ++written) {
        const std::int64_t first = at.position >> phase_bits;
        if (first > last_first) {
            break;
        }
        const std::int16_t* row = taps + (at.position & phase_mask) * padded_count;
        const std::int16_t* window = source + first;
        std::int32_t acc = 0;
        for (std::int32_t chunk = 0; chunk < padded_count; chunk += RESAMPLER_LANES) {
            // A fixed count of lanes: one vector of taps, no remainder.
            for (std::int32_t i = 0; i < RESAMPLER_LANES; ++i) {
                acc += row[chunk + i] * window[chunk + i];
            }
        }
        destination[written] = round_q15(acc);
        if constexpr (WHOLE_STEPS) {
            at.position += at.whole;
        } else {
            advance(&at);
        }
    }
    *cursor = at;
    return written;
}

// run_padded_rows with the row length a constant for rows of up to eight
// vectors (input rates up to 51200 Hz), so that the dot product unrolls.
template <bool WHOLE_STEPS>
[[gnu::always_inline]] inline std::int32_t run_padded_steps(const resampler& state, const std::int16_t* source,
                                                    std::int64_t source_count, std::int16_t* destination,
                                                    std::int32_t capacity, run_cursor* cursor)
{
    switch (state.padded_tap_count / RESAMPLER_LANES) {
    case 1: return run_padded_rows<1, WHOLE_STEPS>(state, source, source_count, destination, capacity, cursor);
    case 2: return run_padded_rows<2, WHOLE_STEPS>(state, source, source_count, destination, capacity, cursor);
    case 3: return run_padded_rows<3, WHOLE_STEPS>(state, source, source_count, destination, capacity, cursor);
    case 4: return run_padded_rows<4, WHOLE_STEPS>(state, source, source_count, destination, capacity, cursor);
    case 5: return run_padded_rows<5, WHOLE_STEPS>(state, source, source_count, destination, capacity, cursor);
    case 6: return run_padded_rows<6, WHOLE_STEPS>(state, source, source_count, destination, capacity, cursor);
    case 7: return run_padded_rows<7, WHOLE_STEPS>(state, source, source_count, destination, capacity, cursor);
    case 8: return run_padded_rows<8, WHOLE_STEPS>(state, source, source_count, destination, capacity, cursor);
    default: return run_padded_rows<0, WHOLE_STEPS>(state, source, source_count, destination, capacity, cursor);
    }
}

// Outputs a block at a time where each is one source sample on from the one
// before and all use row 0 (an input at the output rate): every tap multiplies
// a run of BLOCK_OUTPUTS neighbouring samples, a loop over the outputs that
// vectorises without a reduction. Writes whole blocks only, while the last
// window of a block lies inside the source, up to `capacity`; returns the
// outputs written. Like the rest of the main path it needs the row's sums to
// fit 32 bits, and then so does every partial sum.
constexpr std::int32_t BLOCK_OUTPUTS = 64;

[[gnu::always_inline]] inline std::int32_t run_unit_steps(const resampler& state, const std::int16_t* source,
                                                  std::int64_t source_count, std::int16_t* destination,
                                                  std::int32_t capacity, run_cursor* cursor)
{
    const std::int32_t tap_count = state.tap_count;
    const std::int16_t* const row = state.taps;
    std::int64_t first = cursor->position >> state.phase_bits;
    std::int32_t written = 0;
    while (written + BLOCK_OUTPUTS <= capacity && first + BLOCK_OUTPUTS - 1 + tap_count <= source_count) {
        std::int32_t acc[BLOCK_OUTPUTS] = {};
        for (std::int32_t i = 0; i < tap_count; ++i) {
            const std::int32_t tap = row[i];
            const std::int16_t* samples = source + first + i;
            for (std::int32_t k = 0; k < BLOCK_OUTPUTS; ++k) {
                acc[k] += tap * samples[k];
            }
        }
        for (std::int32_t k = 0; k < BLOCK_OUTPUTS; ++k) {
            destination[written + k] = round_q15(acc[k]);
        }
        written += BLOCK_OUTPUTS;
        first += BLOCK_OUTPUTS;
    }
    cursor->position += std::int64_t{written} << state.phase_bits;
    return written;
}

#if defined(__x86_64__)
// run_unit_steps in AVX2, sixteen outputs at a time and two taps per multiply:
// vpmaddwd adds the products of a pair of taps with the pairs of samples
// under them, in 32 bits, exactly, since every partial sum of the row fits 32
// bits. The row is read from the padded table, whose zero tap past an odd
// count completes the last pair.
constexpr std::int32_t WIDE_BLOCK_OUTPUTS = 16;

__attribute__((target("avx2")))
std::int32_t run_unit_steps_avx2(const resampler& state, const std::int16_t* source,
                                 std::int64_t source_count, std::int16_t* destination,
                                 std::int32_t capacity, run_cursor* cursor)
{
    const std::int16_t* const row = state.padded_taps;
    const std::int32_t pair_taps = (state.tap_count + 1) / 2 * 2;
    const __m256i half = _mm256_set1_epi32(16384);
    std::int64_t first = cursor->position >> state.phase_bits;
    std::int32_t written = 0;
    // The last pair reads one sample past the window of the block's last output.
    while (written + WIDE_BLOCK_OUTPUTS <= capacity
           && first + WIDE_BLOCK_OUTPUTS + pair_taps - 1 <= source_count) {
        __m256i low = _mm256_setzero_si256();   // outputs 0-3 and 8-11
        __m256i high = _mm256_setzero_si256();  // outputs 4-7 and 12-15
        for (std::int32_t i = 0; i < pair_taps; i += 2) {
            const std::int16_t* samples = source + first + i;
            const __m256i here = _mm256_loadu_si256(reinterpret_cast<const __m256i*>(samples));
            const __m256i next = _mm256_loadu_si256(reinterpret_cast<const __m256i*>(samples + 1));
            const __m256i taps = _mm256_set1_epi32(static_cast<std::int32_t>(
                static_cast<std::uint16_t>(row[i]) | static_cast<std::uint32_t>(static_cast<std::uint16_t>(row[i + 1])) << 16));
            low = _mm256_add_epi32(low, _mm256_madd_epi16(_mm256_unpacklo_epi16(here, next), taps));
            high = _mm256_add_epi32(high, _mm256_madd_epi16(_mm256_unpackhi_epi16(here, next), taps));
        }
        // (acc + 16384) >> 15, clipped to 16 bits, as round_q15; the pack puts
        // the outputs back in order within each half.
        low = _mm256_srai_epi32(_mm256_add_epi32(low, half), 15);
        high = _mm256_srai_epi32(_mm256_add_epi32(high, half), 15);
        _mm256_storeu_si256(reinterpret_cast<__m256i*>(destination + written),
                            _mm256_packs_epi32(low, high));
        written += WIDE_BLOCK_OUTPUTS;
        first += WIDE_BLOCK_OUTPUTS;
    }
    cursor->position += std::int64_t{written} << state.phase_bits;
    return written;
}

#endif

// The main path with its constants chosen, its body built once for each
// kernel path. An input at the output rate takes whole blocks of unit steps
// first.
template <bool WIDE>
[[gnu::always_inline]] inline std::int32_t run_padded_body(const resampler& state, const std::int16_t* source,
                                                           std::int64_t source_count, std::int16_t* destination,
                                                           std::int32_t capacity, run_cursor* cursor)
{
    if (cursor->part == 0 && cursor->whole == (std::int64_t{1} << state.phase_bits)
        && (cursor->position & state.phase_mask) == 0) {
        std::int32_t done = 0;
#if defined(__x86_64__)
        if constexpr (WIDE) {
            done = run_unit_steps_avx2(state, source, source_count, destination, capacity, cursor);
        }
#endif
        // The portable blocks take what the wide ones left, up to their own size.
        done += run_unit_steps(state, source, source_count, destination + done, capacity - done, cursor);
        return done + run_padded_steps<true>(state, source, source_count, destination + done, capacity - done, cursor);
    }
    if (cursor->part == 0) {
        return run_padded_steps<true>(state, source, source_count, destination, capacity, cursor);
    }
    return run_padded_steps<false>(state, source, source_count, destination, capacity, cursor);
}

std::int32_t run_padded_portable(const resampler& state, const std::int16_t* source,
                                 std::int64_t source_count, std::int16_t* destination,
                                 std::int32_t capacity, run_cursor* cursor)
{
    return run_padded_body<false>(state, source, source_count, destination, capacity, cursor);
}

#if defined(__x86_64__)
__attribute__((target("avx2")))
std::int32_t run_padded_wide(const resampler& state, const std::int16_t* source,
                             std::int64_t source_count, std::int16_t* destination,
                             std::int32_t capacity, run_cursor* cursor)
{
    return run_padded_body<true>(state, source, source_count, destination, capacity, cursor);
}
#endif

std::int32_t run_padded(const resampler& state, const std::int16_t* source,
                        std::int64_t source_count, std::int16_t* destination,
                        std::int32_t capacity, run_cursor* cursor)
{
#if defined(__x86_64__)
    if (active_kernel_path() == kernel_path::avx2) {
        return run_padded_wide(state, source, source_count, destination, capacity, cursor);
    }
#endif
    return run_padded_portable(state, source, source_count, destination, capacity, cursor);
}

// The window starts before sample 0 (`first` < 0): a tap before the start reads
// the sample mirrored about sample 0, and every index wraps at source_count,
// which only matters when the source is shorter than the window.
std::int64_t dot_mirrored(const std::int16_t* row, const std::int16_t* source,
                          std::int32_t source_count, std::int64_t first, std::int32_t tap_count)
{
    std::int64_t acc = 0;
    for (std::int32_t i = 0; i < tap_count; ++i) {
        const std::int64_t index = first + i;
        acc += row[i] * source[(index < 0 ? -index : index) % source_count];
    }
    return acc;
}

// Room for the outputs of `count` samples at in_rate Hz: every output the
// stop rule allows. Output k's window starts at floor(k * in_rate / OUT_RATE)
// - C, and the run goes on while that is below windows = max(0, count - L +
// 1), that is while k * in_rate < OUT_RATE * (windows + C). At OUT_RATE and
// above the destination never holds more samples than the input.
std::int64_t output_room(std::int32_t count, std::uint32_t in_rate, std::int32_t tap_count)
{
    if (count <= 0) {
        return 0;
    }
    const std::int64_t windows = std::max<std::int64_t>(0, std::int64_t{count} - tap_count + 1);
    const std::int64_t limit = std::int64_t{OUT_RATE} * (windows + (tap_count - 1) / 2);
    const std::int64_t outputs = (limit + in_rate - 1) / in_rate;
    return in_rate >= static_cast<std::uint32_t>(OUT_RATE) ? std::min<std::int64_t>(outputs, count) : outputs;
}

}  // namespace

std::int32_t resampler_tap_count(std::int32_t out_rate, std::int32_t in_rate,
                                 std::int32_t filter_size, double cutoff)
{
    const double band = out_rate * cutoff;
    if (band / in_rate >= 1.0) {
        return std::max(filter_size, 1);
    }
    // The quotient is formed from filter_size * in_rate and band, never from
    // the rounded factor: 16 / (6400 / 19600.0) lands a hair above 49.
    // filter_size * in_rate stays below 2^52 and so is exact; with the system's
    // constants band is the integer 6400, and the correctly rounded quotient of
    // two such integers is an integer only when the true quotient is one.
    const double needed = static_cast<double>(filter_size) * in_rate;
    const double taps = std::ceil(needed / band);
    return static_cast<std::int32_t>(std::max(taps, 1.0));
}

bool resampler_sums_fit_32_bits(const std::int16_t* taps, std::int32_t tap_count,
                                std::int32_t phase_count)
{
    for (std::int32_t p = 0; p < phase_count; ++p) {
        const std::int16_t* row = taps + static_cast<std::size_t>(p) * tap_count;
        std::int64_t magnitude = 0;
        for (std::int32_t i = 0; i < tap_count; ++i) {
            magnitude += std::abs(static_cast<std::int32_t>(row[i]));
        }
        if (magnitude * 32768 > std::numeric_limits<std::int32_t>::max()) {
            return false;
        }
    }
    return true;
}

bool build_tap_table(std::int16_t* taps, double factor, std::int32_t tap_count,
                     std::int32_t phase_count, std::int32_t scale, std::int32_t kaiser_beta)
{
    if (factor > 1.0) {
        factor = 1.0;
    }
    if (phase_count <= 0 || tap_count <= 0) {
        return true;
    }
    const std::int32_t centre = (tap_count - 1) / 2;
    double* raw = static_cast<double*>(std::malloc(static_cast<std::size_t>(tap_count) * sizeof(double)));
    if (raw == nullptr) {
        return false;
    }

    // Every formula keeps the order in which it is written, so the table comes
    // out bit for bit the same on every build.
    for (std::int32_t p = 0; p < phase_count; ++p) {
        double sum = 0;
        for (std::int32_t i = 0; i < tap_count; ++i) {
            const double d = (i - centre) - static_cast<double>(p) / phase_count;
            const double x = PI * d * factor;
            const double s = x == 0.0 ? 1.0 : std::sin(x) / x;
            const double w = 2 * x / (factor * tap_count * PI);
            const double r = 1 - w * w > 0 ? std::sqrt(1 - w * w) : 0.0;
            raw[i] = s * bessel_i0(kaiser_beta * r);
            sum += raw[i];
        }
        std::int16_t* row = taps + static_cast<std::size_t>(p) * tap_count;
        for (std::int32_t i = 0; i < tap_count; ++i) {
            const float scaled = static_cast<float>(scale * raw[i] / sum);
            const float rounded = std::nearbyint(scaled);  // ties to even
            row[i] = static_cast<std::int16_t>(std::clamp(rounded, -32768.0f, 32767.0f));
        }
    }
    std::free(raw);
    return true;
}

resampler* resampler_create(std::int32_t out_rate, std::int32_t in_rate, std::int32_t filter_size,
                            std::int32_t phase_bits, std::int32_t interpolate, double cutoff)
{
    auto* state = static_cast<resampler*>(std::calloc(1, sizeof(resampler)));
    if (state == nullptr) {
        return nullptr;
    }

    double factor = out_rate * cutoff / in_rate;
    if (factor > 1.0) {
        factor = 1.0;
    }
    const std::int32_t phase_count = std::int32_t{1} << phase_bits;
    state->phase_bits = phase_bits;
    state->phase_mask = phase_count - 1;
    state->interpolate = interpolate;

    const std::int32_t tap_count = resampler_tap_count(out_rate, in_rate, filter_size, cutoff);
    state->tap_count = tap_count;
    const std::size_t entries = static_cast<std::size_t>(tap_count) * static_cast<std::size_t>(phase_count);
    state->taps = static_cast<std::int16_t*>(std::malloc(std::max<std::size_t>(entries, 1) * sizeof(std::int16_t)));
    if (state->taps == nullptr
        || !build_tap_table(state->taps, factor, tap_count, phase_count, TAP_SCALE, KAISER_BETA)) {
        resampler_destroy(state);
        return nullptr;
    }
    state->sums_fit_32_bits = resampler_sums_fit_32_bits(state->taps, tap_count, phase_count);

    const std::int32_t padded_count = (tap_count + RESAMPLER_LANES - 1) / RESAMPLER_LANES * RESAMPLER_LANES;
    state->padded_tap_count = padded_count;
    state->padded_taps = static_cast<std::int16_t*>(
        std::calloc(static_cast<std::size_t>(padded_count) * static_cast<std::size_t>(phase_count),
                    sizeof(std::int16_t)));
    if (state->padded_taps == nullptr) {
        resampler_destroy(state);
        return nullptr;
    }
    for (std::int32_t p = 0; p < phase_count; ++p) {
        std::memcpy(state->padded_taps + static_cast<std::size_t>(p) * padded_count,
                    state->taps + static_cast<std::size_t>(p) * tap_count,
                    static_cast<std::size_t>(tap_count) * sizeof(std::int16_t));
    }

    state->step_divisor = out_rate;
    state->nominal_step = static_cast<std::int32_t>(std::int64_t{in_rate} << phase_bits);
    state->step = state->nominal_step;
    // The first output stands for source instant 0, under the centre tap.
    state->position = -std::int64_t{phase_count} * ((tap_count - 1) / 2);
    state->fraction = 0;
    state->adjust_remaining = 0;
    return state;
}

std::int32_t resampler_run(resampler* state, std::int16_t* destination, const std::int16_t* source,
                           std::int32_t* consumed, std::int32_t source_count,
                           std::int32_t destination_capacity, std::int32_t update)
{
    if (source_count <= 0) {
        *consumed = 0;
        return 0;
    }

    const std::int32_t tap_count = state->tap_count;
    const bool padded = state->padded_taps != nullptr && state->sums_fit_32_bits;
    // In 64 bits the position cannot wrap within any 32-bit count of samples.
    run_cursor cursor = {state->position, state->fraction, 0, 0, state->step_divisor};
    cursor.whole = state->step / cursor.divisor;
    cursor.part = state->step % cursor.divisor;

    std::int32_t written = 0;
    while (written < destination_capacity) {
        const std::int64_t first = cursor.position >> state->phase_bits;
        if (padded && first >= 0 && first + state->padded_tap_count <= source_count) {
            written += run_padded(*state, source, source_count, destination + written,
                                  destination_capacity - written, &cursor);
            continue;
        }
        const std::int16_t* row = state->taps + (cursor.position & state->phase_mask) * tap_count;
        std::int64_t acc;
        if (first < 0) {
            acc = dot_mirrored(row, source, source_count, first, tap_count);
        } else if (first + tap_count > source_count) {
            break;
        } else if (state->sums_fit_32_bits) {
            acc = dot_32(row, source + first, tap_count);
        } else {
            acc = dot_64(row, source + first, tap_count);
        }
        destination[written++] = round_q15(acc);
        advance(&cursor);
    }

    std::int64_t position = cursor.position;
    *consumed = static_cast<std::int32_t>(std::max<std::int64_t>(position, 0) >> state->phase_bits);
    if (position >= 0) {
        position &= state->phase_mask;  // counts from the first sample not consumed
    }
    if (update != 0) {
        state->position = position;
        state->fraction = static_cast<std::int32_t>(cursor.fraction);
    }
    return written;
}

void resampler_destroy(resampler* state)
{
    std::free(state->padded_taps);
    std::free(state->taps);
    std::free(state);
}

status begin_resampling_to_8000(std::int32_t count, std::uint32_t* rate, const diagnostics* sink,
                                chunked_resampling* run)
{
    tell_line(sink, "  resampling to  %dhz", OUT_RATE);
    *run = chunked_resampling{};

    // A rate of 0 never moves the window, so no room would hold its outputs.
    const std::uint32_t in_rate = *rate;
    if (in_rate == 0 || in_rate > RESAMPLER_MAX_IN_RATE) {
        return failure(error_code::unsupported_rate);
    }
    resampler* state = resampler_create(OUT_RATE, static_cast<std::int32_t>(in_rate), FILTER_SIZE,
                                        PHASE_BITS, 0, CUTOFF);
    if (state == nullptr) {
        return out_of_memory();
    }
    const std::int64_t total = output_room(count, in_rate, state->tap_count);
    if (total > MAX_COUNT) {
        resampler_destroy(state);
        return failure(error_code::unsupported_rate);
    }
    run->state = state;
    run->total = static_cast<std::int32_t>(total);
    *rate = static_cast<std::uint32_t>(OUT_RATE);
    return {};
}

std::int32_t resample_next(chunked_resampling* run, const std::int16_t* samples,
                           std::int32_t count, std::int16_t* destination, std::int32_t capacity)
{
    capacity = std::min(capacity, run->total - run->produced);
    if (capacity <= 0) {
        return 0;
    }
    // Each piece goes on where the last one stopped: the state's position
    // counts from the first sample no later window reads.
    std::int32_t consumed = 0;
    const std::int32_t written =
        resampler_run(run->state, destination, samples + run->released, &consumed,
                      count - run->released, capacity, 1);
    run->released += consumed;
    run->produced += written;
    return written;
}

void end_resampling(chunked_resampling* run)
{
    resampler_destroy(run->state);
    run->state = nullptr;
}

status resample_to_8000(std::int16_t** samples, std::int32_t count, std::uint32_t* rate,
                        std::int32_t* resampled_count, const diagnostics* sink)
{
    const std::uint32_t in_rate = *rate;
    chunked_resampling run;
    const status begun = begin_resampling_to_8000(count, rate, sink, &run);
    if (!begun.ok()) {
        return begun;
    }
    // The outputs go to an array of their own: the source stays whole until
    // the run has finished.
    const std::size_t room_bytes =
        static_cast<std::size_t>(std::max(run.total, 1)) * sizeof(std::int16_t);
    auto* outputs = static_cast<std::int16_t*>(std::malloc(room_bytes));
    if (outputs == nullptr) {
        end_resampling(&run);
        *rate = in_rate;
        return out_of_memory();
    }
    map_pages_at_once(outputs, room_bytes);  // the run fills the room
    *resampled_count = resample_next(&run, *samples, count, outputs, run.total);
    end_resampling(&run);
    std::free(*samples);
    *samples = outputs;
    return {};
}
