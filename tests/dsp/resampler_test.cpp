#include "dsp/resampler.h"

#include <gtest/gtest.h>

#include <malloc.h>

#include <cstdlib>
#include <cstring>
#include <limits>
#include <random>
#include <string>
#include <utility>
#include <vector>

#include "support/diagnostic_text.h"

namespace {

using samples = std::vector<std::int16_t>;

constexpr std::int32_t OUT_RATE = 8000;

resampler* create_at(std::int32_t in_rate)
{
    return resampler_create(OUT_RATE, in_rate, 16, 10, 0, 0.8);
}

samples row_of(const resampler* state, std::int32_t phase)
{
    const std::int16_t* row = state->taps + static_cast<std::size_t>(phase) * state->tap_count;
    return samples(row, row + state->tap_count);
}

samples random_samples(std::size_t count, std::uint32_t seed)
{
    std::mt19937 generator(seed);
    std::uniform_int_distribution<int> sample(-32768, 32767);
    samples result(count);
    for (std::int16_t& s : result) {
        s = static_cast<std::int16_t>(sample(generator));
    }
    return result;
}

std::int64_t floor_div(std::int64_t value, std::int64_t divisor)
{
    const std::int64_t quotient = value / divisor;
    return quotient * divisor > value ? quotient - 1 : quotient;
}

// Output k evaluated straight from the formulas, with nothing carried from one
// output to the next: it stands at position start + floor(k * step /
// step_divisor), reads the window from floor(position / P) on with row
// position mod P, mirrors taps before sample 0 and wraps indices at the count
// there, sums in 64 bits and rounds (acc + 16384) / 32768 down. The run stops
// at the first window at or past sample 0 that passes the last sample.
samples direct_outputs(const resampler* state, const samples& source, std::int64_t capacity)
{
    samples result;
    const std::int64_t count = static_cast<std::int64_t>(source.size());
    if (count == 0) {
        return result;
    }
    const std::int64_t phases = std::int64_t{1} << state->phase_bits;
    for (std::int64_t k = 0; k < capacity; ++k) {
        const std::int64_t position = state->position + k * state->step / state->step_divisor;
        const std::int64_t first = floor_div(position, phases);
        const std::int16_t* row = state->taps + (position - first * phases) * state->tap_count;
        if (first >= 0 && first + state->tap_count > count) {
            break;
        }
        std::int64_t acc = 0;
        for (std::int32_t i = 0; i < state->tap_count; ++i) {
            const std::int64_t index = first + i;
            acc += std::int64_t{row[i]} * source[static_cast<std::size_t>(std::llabs(index) % count)];
        }
        const std::int64_t rounded = floor_div(acc + 16384, 32768);
        result.push_back(static_cast<std::int16_t>(std::min<std::int64_t>(32767, std::max<std::int64_t>(-32768, rounded))));
    }
    return result;
}

struct resampled {
    samples outputs;
    std::uint32_t rate;
    std::string lines;
    std::size_t room_bytes = 0;  // what the returned array holds
};

using resample_step = status (*)(std::int16_t** samples, std::int32_t count, std::uint32_t* rate,
                                 std::int32_t* resampled_count, const diagnostics* sink);

// The step run a piece at a time, pieces of 1 to 1000 outputs, gathered into
// an array like resample_to_8000's.
status resample_in_pieces(std::int16_t** buffer, std::int32_t count, std::uint32_t* rate,
                          std::int32_t* resampled_count, const diagnostics* sink)
{
    chunked_resampling run;
    const status begun = begin_resampling_to_8000(count, rate, sink, &run);
    if (!begun.ok()) {
        return begun;
    }
    auto* outputs = static_cast<std::int16_t*>(
        std::malloc(static_cast<std::size_t>(std::max(run.total, 1)) * sizeof(std::int16_t)));
    std::int32_t done = 0;
    std::int32_t piece = 1;
    for (std::int32_t n; (n = resample_next(&run, *buffer, count, outputs + done, piece)) > 0;) {
        done += n;
        piece = piece * 7 % 1000 + 1;
    }
    EXPECT_EQ(done, run.total);
    end_resampling(&run);
    std::free(*buffer);
    *buffer = outputs;
    *resampled_count = done;
    return {};
}

// The two ways of the step: in one run and in pieces.
const std::pair<const char*, resample_step> RESAMPLE_STEPS[] = {
    {"resample_to_8000", resample_to_8000},
    {"in pieces", resample_in_pieces},
};

resampled resample(const samples& input, std::uint32_t rate, resample_step step = resample_to_8000)
{
    std::int16_t* buffer =
        static_cast<std::int16_t*>(std::malloc(std::max<std::size_t>(input.size(), 1) * sizeof(std::int16_t)));
    if (!input.empty()) {
        std::memcpy(buffer, input.data(), input.size() * sizeof(std::int16_t));
    }
    diagnostic_text told;
    const diagnostics sink = told.sink();
    std::int32_t count = 0;
    EXPECT_TRUE(step(&buffer, static_cast<std::int32_t>(input.size()), &rate, &count, &sink).ok());
    resampled result{{}, rate, told.text};
    EXPECT_NE(buffer, nullptr);
    result.outputs.assign(buffer, buffer + count);
    result.room_bytes = malloc_usable_size(buffer);
    std::free(buffer);
    return result;
}

TEST(ResamplerTapCount, IsTheExactCeilingOfTheQuotient)
{
    const std::int32_t cases[][2] = {
        {1, 16},     {4000, 16},   {6400, 16},   {6401, 17},   {8000, 20},  {11025, 28},
        {19600, 49}, {22050, 56},  {39200, 98},  {41200, 103}, {44100, 111}, {48000, 120},
        {78400, 196}, {96000, 240},
    };
    for (const auto& [rate, taps] : cases) {
        SCOPED_TRACE(rate);
        EXPECT_EQ(resampler_tap_count(OUT_RATE, rate, 16, 0.8), taps);
    }
    // Above 6400 Hz the factor is 6400 / rate, so L = ceil(16 * rate / 6400).
    std::int32_t wrong = 0;
    for (std::int32_t rate = 1; rate <= 96000; ++rate) {
        const std::int32_t expected = rate <= 6400 ? 16 : (rate + 399) / 400;
        wrong += resampler_tap_count(OUT_RATE, rate, 16, 0.8) != expected;
    }
    EXPECT_EQ(wrong, 0);
}

TEST(ResamplerCreate, SetsStepPositionAndTable)
{
    struct create_case {
        std::int32_t rate;
        std::int32_t taps;
        std::int32_t step;
        std::int64_t position;
    };
    const create_case cases[] = {
        {44100, 111, 45158400, -56320},
        {8000, 20, 8192000, -9216},
        {4000, 16, 4096000, -7168},
        {static_cast<std::int32_t>(RESAMPLER_MAX_IN_RATE), 5243, 2147482624, -2683904},
    };
    for (const create_case& c : cases) {
        SCOPED_TRACE(c.rate);
        resampler* state = create_at(c.rate);
        EXPECT_EQ(state->tap_count, c.taps);
        EXPECT_EQ(state->nominal_step, c.step);
        EXPECT_EQ(state->step, c.step);
        EXPECT_EQ(state->position, c.position);
        EXPECT_EQ(state->fraction, 0);
        EXPECT_EQ(state->step_divisor, OUT_RATE);
        EXPECT_EQ(state->adjust_remaining, 0);
        EXPECT_EQ(state->phase_bits, 10);
        EXPECT_EQ(state->phase_mask, 1023);
        EXPECT_EQ(state->interpolate, 0);
        // Every row sums to 32768 give or take the rounding of its taps.
        for (std::int32_t p = 0; p < 1024; p += 31) {
            std::int32_t sum = 0;
            for (std::int16_t tap : row_of(state, p)) {
                sum += tap;
            }
            EXPECT_LE(std::abs(sum - 32768), c.taps / 2) << "row " << p;
        }
        // The main path's copy: every row, then zero taps to a whole vector.
        EXPECT_EQ(state->padded_tap_count % RESAMPLER_LANES, 0);
        EXPECT_GE(state->padded_tap_count, c.taps);
        EXPECT_LT(state->padded_tap_count, c.taps + RESAMPLER_LANES);
        std::int64_t differences = 0;
        for (std::int32_t p = 0; p < 1024; ++p) {
            const samples row = row_of(state, p);
            const std::int16_t* padded = state->padded_taps + static_cast<std::size_t>(p) * state->padded_tap_count;
            for (std::int32_t i = 0; i < state->padded_tap_count; ++i) {
                differences += padded[i] != (i < c.taps ? row[static_cast<std::size_t>(i)] : 0);
            }
        }
        EXPECT_EQ(differences, 0);
        resampler_destroy(state);
    }
}

TEST(BuildTapTable, ReproducesTheRowsAt8000Hz)
{
    resampler* state = create_at(8000);
    EXPECT_EQ(row_of(state, 0), (samples{-7, 44, -129, 190, 0, -756, 2238, -4179, 5876, 26214, 5876,
                                         -4179, 2238, -756, 0, 190, -129, 44, -7, 0}));
    EXPECT_EQ(row_of(state, 512), (samples{-4, 14, 0, -125, 449, -892, 1025, 0, -3713, 19630, 19630,
                                           -3713, 0, 1025, -892, 449, -125, 0, 14, -4}));
    resampler_destroy(state);
}

TEST(BuildTapTable, LeavesTheTableAloneForNoPhasesOrTaps)
{
    samples taps(4, 77);
    build_tap_table(taps.data(), 0.5, 0, 4, 32768, 9);
    build_tap_table(taps.data(), 0.5, 4, 0, 32768, 9);
    EXPECT_EQ(taps, samples(4, 77));
}

TEST(BuildTapTable, TakesAFactorAboveOneAsOne)
{
    samples clamped(16 * 8);
    samples unit(16 * 8);
    build_tap_table(clamped.data(), 3.0, 16, 8, 32768, 9);
    build_tap_table(unit.data(), 1.0, 16, 8, 32768, 9);
    EXPECT_EQ(clamped, unit);
    // A single tap takes the whole scale, clipped to 32767.
    build_tap_table(unit.data(), 1.0, 1, 1, 32768, 9);
    EXPECT_EQ(unit[0], 32767);
}

TEST(ResampleTo8000, OutputCountsAndLine)
{
    struct count_case {
        std::uint32_t rate;
        std::size_t input;
        std::size_t outputs;
    };
    const count_case cases[] = {
        {8000, 0, 0},     {8000, 5, 5},       {8000, 15, 9},    {8000, 19, 9},
        {8000, 20, 10},   {8000, 1000, 990},  {44100, 4000, 716}, {44100, 0, 0},
        {44100, 50, 10},  // shorter than the window: only the mirrored start
        // Below 8000 Hz the whole recording is converted, past the input's count:
        // 2 * (n - 8) outputs at 4000 Hz.
        {4000, 1000, 1984}, {6400, 1000, 1240}, {1, 3, 56000},
    };
    for (const auto& [name, step] : RESAMPLE_STEPS) {
        for (const count_case& c : cases) {
            SCOPED_TRACE(name + ::testing::PrintToString(std::vector<std::size_t>{c.rate, c.input}));
            const resampled result = resample(random_samples(c.input, c.rate), c.rate, step);
            EXPECT_EQ(result.outputs.size(), c.outputs);
            // Room for the outputs alone, not for the input's count.
            EXPECT_LT(result.room_bytes, 2 * c.outputs + 64);
            EXPECT_EQ(result.rate, 8000u);
            EXPECT_EQ(result.lines, "  resampling to  8000hz\n");
        }
    }
}

// The run steps its position from output to output and sums most windows in
// 32 bits; it must give every output of the formulas at every rate.
TEST(ResampleTo8000, EqualsTheDirectEvaluation)
{
    struct rate_case {
        std::int32_t rate;
        std::size_t input;
    };
    const rate_case cases[] = {
        {8000, 3000}, {8000, 5},    {8000, 15},   {44100, 20000}, {44100, 111}, {48000, 9000},
        {22050, 7000}, {11025, 50}, {19600, 5000}, {6401, 2000},  {96000, 30000}, {4000, 700},
        {6400, 10},   {7999, 1000}, {1, 3},
    };
    for (const rate_case& c : cases) {
        SCOPED_TRACE(::testing::PrintToString(std::vector<std::size_t>{static_cast<std::size_t>(c.rate), c.input}));
        const samples input = random_samples(c.input, static_cast<std::uint32_t>(c.rate + c.input));
        resampler* state = create_at(c.rate);
        const std::int64_t capacity = c.rate >= OUT_RATE ? static_cast<std::int64_t>(c.input)
                                                         : std::numeric_limits<std::int64_t>::max();
        const samples expected = direct_outputs(state, input, capacity);
        resampler_destroy(state);
        for (const auto& [name, step] : RESAMPLE_STEPS) {
            EXPECT_EQ(resample(input, static_cast<std::uint32_t>(c.rate), step).outputs, expected) << name;
        }
    }
}

// Run a piece at a time, the step gives the outputs of one run, with the
// same line: pieces that end inside the mirrored start, at every rate up to
// the highest.
TEST(ResampleInPieces, EqualsOneRun)
{
    struct pieces_case {
        std::uint32_t rate;
        std::size_t input;
    };
    const pieces_case cases[] = {
        {1, 40},       {4000, 20000},  {8000, 50000},    {8001, 30001},
        {11025, 40000}, {44100, 300000}, {48000, 100000}, {192000, 400000},
        {RESAMPLER_MAX_IN_RATE, 16000},
    };
    for (const pieces_case& c : cases) {
        SCOPED_TRACE(::testing::PrintToString(std::vector<std::size_t>{c.rate, c.input}));
        const samples input = random_samples(c.input, c.rate);
        const resampled whole = resample(input, c.rate, resample_to_8000);
        const resampled pieces = resample(input, c.rate, resample_in_pieces);
        ASSERT_EQ(pieces.outputs.size(), whole.outputs.size());
        EXPECT_TRUE(pieces.outputs == whole.outputs);
        EXPECT_EQ(pieces.lines, whole.lines);
    }
}

// The main path stops where its padded window would pass the last sample and
// leaves the last few outputs to the exact window; a full destination stops it
// early, and a run split into pieces carries on where the last one stopped.
TEST(ResamplerRun, MainPathMatchesTheDirectEvaluationAtEveryEnd)
{
    // Rows of 1 to 8 vectors of taps, and of 15.
    for (std::int32_t rate : {4000, 8000, 16000, 22050, 32000, 38400, 44100, 48000, 96000}) {
        // Runs without `update` leave the record as it was, so one serves all.
        resampler* state = create_at(rate);
        const std::int32_t taps = state->tap_count;
        for (std::int32_t count = taps - 1; count <= taps + 2 * RESAMPLER_LANES + 8; ++count) {
            SCOPED_TRACE(std::to_string(rate) + " Hz, " + std::to_string(count) + " samples");
            const samples input = random_samples(static_cast<std::size_t>(count),
                                                 static_cast<std::uint32_t>(rate + count));
            const samples expected = direct_outputs(state, input, count);
            samples outputs(static_cast<std::size_t>(count));
            std::int32_t consumed = 0;
            const std::int32_t written =
                resampler_run(state, outputs.data(), input.data(), &consumed, count, count, 0);
            outputs.resize(static_cast<std::size_t>(written));
            EXPECT_EQ(outputs, expected);

            // One output short of the room: the run stops at the destination's end.
            if (written > 1) {
                samples short_outputs(static_cast<std::size_t>(written - 1));
                EXPECT_EQ(resampler_run(state, short_outputs.data(), input.data(), &consumed, count,
                                        written - 1, 0),
                          written - 1);
                EXPECT_EQ(short_outputs, samples(expected.begin(), expected.end() - 1));
            }
        }
        resampler_destroy(state);
    }

    // At 8000 Hz the outputs go a block at a time: long inputs, with room
    // for all of them or for a few fewer.
    resampler* same_rate = create_at(8000);
    for (std::int32_t count : {200, 1000, 1001, 1063, 4000}) {
        const samples input = random_samples(static_cast<std::size_t>(count), static_cast<std::uint32_t>(count));
        const samples expected = direct_outputs(same_rate, input, count);
        for (std::int32_t room : {count, count - 10, count - 11, count - 75}) {
            SCOPED_TRACE(std::to_string(count) + " samples at 8000 Hz, room for " + std::to_string(room));
            samples outputs(static_cast<std::size_t>(room));
            std::int32_t consumed = 0;
            const std::int32_t written =
                resampler_run(same_rate, outputs.data(), input.data(), &consumed, count, room, 0);
            outputs.resize(static_cast<std::size_t>(written));
            EXPECT_EQ(outputs, samples(expected.begin(), expected.begin() + std::min<std::int32_t>(room, count - 10)));
        }
    }
    resampler_destroy(same_rate);

    // A run in pieces, each going on where the one before stopped.
    const samples input = random_samples(20000, 3);
    for (std::int32_t rate : {44100, 8000}) {
        SCOPED_TRACE(std::to_string(rate) + " Hz in pieces");
        resampler* whole = create_at(rate);
        const samples expected = direct_outputs(whole, input, 20000);
        resampler_destroy(whole);
        resampler* state = create_at(rate);
        samples outputs;
        std::int32_t start = 0;
        for (std::int32_t end : {700, 703, 814, 941, 4941, 20000}) {
            samples part(20000);
            std::int32_t consumed = 0;
            const std::int32_t written = resampler_run(state, part.data(), input.data() + start, &consumed,
                                                       end - start, 20000, 1);
            outputs.insert(outputs.end(), part.begin(), part.begin() + written);
            start += consumed;
        }
        resampler_destroy(state);
        EXPECT_EQ(outputs, expected);
    }
}

// A constant signal comes out unchanged at 8000 Hz, row 0 summing to 32768.
TEST(ResampleTo8000, KeepsAConstantAt8000Hz)
{
    for (std::int16_t level : {std::int16_t{-32768}, std::int16_t{-1}, std::int16_t{12345}, std::int16_t{32767}}) {
        SCOPED_TRACE(level);
        EXPECT_EQ(resample(samples(200, level), 8000).outputs, samples(190, level));
    }
}

// Past 2^21 source samples a 32-bit position in 1/1024 of a sample wraps.
TEST(ResampleTo8000, StaysExactPastTwoToTheTwentyOneSamples)
{
    const std::size_t count = (std::size_t{1} << 21) + 300000;
    const samples input = random_samples(count, 21);
    resampler* state = create_at(44100);
    const samples expected = direct_outputs(state, input, static_cast<std::int64_t>(count));
    resampler_destroy(state);
    for (const auto& [name, step] : RESAMPLE_STEPS) {
        SCOPED_TRACE(name);
        const samples outputs = resample(input, 44100, step).outputs;
        ASSERT_EQ(outputs.size(), expected.size());
        ASSERT_GT(outputs.size(), 400000u);
        EXPECT_EQ(outputs, expected);
    }
}

TEST(ResampleTo8000, RefusesRatesItCannotHold)
{
    struct refusal_case {
        std::uint32_t rate;
        std::size_t input;
    };
    const refusal_case cases[] = {
        {0, 0},
        {0, 10},
        {RESAMPLER_MAX_IN_RATE + 1, 10},
        {std::numeric_limits<std::uint32_t>::max(), 10},
        // 8000 * (300000 - 8) outputs at 1 Hz would pass 2^31 - 1.
        {1, 300000},
    };
    for (const auto& [name, step] : RESAMPLE_STEPS) {
        for (const refusal_case& c : cases) {
            SCOPED_TRACE(name + ::testing::PrintToString(std::vector<std::size_t>{c.rate, c.input}));
            std::int16_t* buffer = static_cast<std::int16_t*>(std::calloc(std::max<std::size_t>(c.input, 1), sizeof(std::int16_t)));
            std::int16_t* const given = buffer;
            std::uint32_t rate = c.rate;
            std::int32_t count = -1;
            diagnostic_text told;
            const diagnostics sink = told.sink();
            EXPECT_EQ(step(&buffer, static_cast<std::int32_t>(c.input), &rate, &count, &sink).code,
                      error_code::unsupported_rate);
            EXPECT_EQ(told.text, "  resampling to  8000hz\n");
            EXPECT_EQ(buffer, given);  // the samples and the rate as they were
            EXPECT_EQ(rate, c.rate);
            EXPECT_EQ(count, -1);
            std::free(buffer);
        }
    }
}

// A record made by hand: P = 1, two taps, one source sample per output, so
// output k is (t0 * s[k] + t1 * s[k + 1] + 16384) >> 15, clipped.
struct two_tap_case {
    std::int16_t taps[2];
    std::int16_t source[2];
    std::int16_t output;
};

std::int16_t run_two_taps(const two_tap_case& c)
{
    std::int16_t taps[2] = {c.taps[0], c.taps[1]};
    resampler state = {};
    state.taps = taps;
    state.tap_count = 2;
    state.step = 1000;
    state.nominal_step = 1000;
    state.step_divisor = 1000;
    state.sums_fit_32_bits = resampler_sums_fit_32_bits(taps, 2, 1);
    std::int16_t output = 0x5555;
    std::int32_t consumed = -1;
    const std::int32_t written = resampler_run(&state, &output, c.source, &consumed, 2, 1, 0);
    EXPECT_EQ(written, 1);
    EXPECT_EQ(consumed, 1);
    return output;
}

TEST(ResamplerRun, RoundsHalvesUpAndClips)
{
    const two_tap_case cases[] = {
        {{1, 0}, {16384, 0}, 1},
        {{1, 0}, {16383, 0}, 0},
        {{1, 0}, {-16384, 0}, 0},
        {{1, 0}, {-16385, 0}, -1},
        {{16384, 16384}, {1, 1}, 1},
        {{16384, 16384}, {-1, 1}, 0},
        {{32767, 32767}, {32767, 32767}, 32767},
        {{32767, 32767}, {-32768, -32768}, -32768},
        // These sums pass 2^31 - 1 and must not wrap.
        {{-32768, -32768}, {-32768, -32768}, 32767},
        {{-32768, -32768}, {32767, 32767}, -32768},
        {{-32768, -32768}, {-32768, 0}, 32767},
    };
    for (const two_tap_case& c : cases) {
        SCOPED_TRACE(::testing::PrintToString(std::vector<int>{c.taps[0], c.taps[1], c.source[0], c.source[1]}));
        EXPECT_EQ(run_two_taps(c), c.output);
    }
}

TEST(ResamplerSumsFit32Bits, HoldsUpTo65535InMagnitudePerRow)
{
    struct fit_case {
        samples taps;
        std::int32_t tap_count;
        bool fits;
    };
    const fit_case cases[] = {
        {{32767, 32767, 1}, 3, true},
        {{32767, 32767, 2}, 3, false},
        {{-32768, 32767}, 2, true},
        {{-32768, -32768}, 2, false},
        {{100, 100, -32768, -32768}, 2, false},  // only the second row passes
        {{}, 0, true},
    };
    for (const fit_case& c : cases) {
        SCOPED_TRACE(::testing::PrintToString(c.taps));
        const std::int32_t phases = c.tap_count == 0 ? 1 : static_cast<std::int32_t>(c.taps.size()) / c.tap_count;
        EXPECT_EQ(resampler_sums_fit_32_bits(c.taps.data(), c.tap_count, phases), c.fits);
    }
    // The tables the system builds all take the 32-bit sums.
    for (std::int32_t rate : {1, 6401, 8000, 11025, 22050, 44100, 48000, 96000}) {
        SCOPED_TRACE(rate);
        resampler* state = create_at(rate);
        EXPECT_TRUE(state->sums_fit_32_bits);
        resampler_destroy(state);
    }
}

// Where a row's sums could pass 32 bits the run sums in 64 bits, on the main
// path as on the mirrored start.
TEST(ResamplerRun, SumsLargeRowsIn64Bits)
{
    resampler* state = create_at(8000);
    for (std::int32_t i = 0; i < state->tap_count; ++i) {
        state->taps[i] = static_cast<std::int16_t>(i % 2 == 0 ? -32768 : 30000);
    }
    state->sums_fit_32_bits = resampler_sums_fit_32_bits(state->taps, state->tap_count, 1024);
    ASSERT_FALSE(state->sums_fit_32_bits);
    samples input(100, -32768);
    for (std::size_t i = 0; i < input.size(); i += 3) {
        input[i] = 32767;
    }
    const samples expected = direct_outputs(state, input, 100);
    samples outputs(100);
    std::int32_t consumed = 0;
    const std::int32_t written = resampler_run(state, outputs.data(), input.data(), &consumed, 100, 100, 0);
    outputs.resize(static_cast<std::size_t>(written));
    EXPECT_EQ(outputs, expected);
    resampler_destroy(state);
}

TEST(ResamplerRun, ReportsConsumedAndKeepsProgress)
{
    struct progress_case {
        std::int32_t rate;
        std::int32_t input;
        std::int32_t update;
        std::int32_t written;
        std::int32_t consumed;
        std::int64_t position;
        std::int32_t fraction;
    };
    const progress_case cases[] = {
        // 90 outputs end at position -9216 + 90 * 1024 = 82944 = 81 * 1024.
        {8000, 100, 1, 90, 81, 0, 0},
        {8000, 100, 0, 90, 81, -9216, 0},
        // 8 outputs stay before sample 0: -9216 + 8 * 1024 = -1024.
        {8000, 8, 1, 8, 0, -1024, 0},
        // 716 outputs at 44100 Hz: -56320 + 716 * 45158400 / 8000 units, 3891
        // samples and 972 units, with 6400 / 8000 of a unit left over.
        {44100, 4000, 1, 716, 3891, 972, 6400},
        {44100, 0, 1, 0, 0, -56320, 0},
    };
    for (const progress_case& c : cases) {
        SCOPED_TRACE(::testing::PrintToString(std::vector<std::int32_t>{c.rate, c.input, c.update}));
        resampler* state = create_at(c.rate);
        const samples input = random_samples(static_cast<std::size_t>(c.input), 5);
        samples outputs(static_cast<std::size_t>(c.input) + 1);
        std::int32_t consumed = -1;
        EXPECT_EQ(resampler_run(state, outputs.data(), input.data(), &consumed, c.input,
                                std::max(c.input, 1), c.update),
                  c.written);
        EXPECT_EQ(consumed, c.consumed);
        EXPECT_EQ(state->position, c.position);
        EXPECT_EQ(state->fraction, c.fraction);
        resampler_destroy(state);
    }
}

}  // namespace

namespace {

// The worst input for the sums: full-scale samples whose signs follow the
// taps', so that a window's sum comes as near the 32-bit limit as the row
// lets it, and outputs clip. Every path of the run must give the exact
// outputs, at the output rate (whole blocks of outputs) and above it.
TEST(ResampleTo8000, FullScaleInputAgainstTheSignsOfTheTaps)
{
    for (std::int32_t rate : {8000, 11025, 44100}) {
        SCOPED_TRACE(rate);
        resampler* state = create_at(rate);
        const std::int32_t taps = state->tap_count;
        samples input(4000);
        for (std::size_t n = 0; n < input.size(); ++n) {
            // The window of output k starts near sample k * rate / 8000 - C;
            // over every stretch of `taps` samples the signs run as in row 0,
            // one way up and the other way down.
            const std::int16_t tap = state->taps[n % static_cast<std::size_t>(taps)];
            const bool flip = (n / static_cast<std::size_t>(taps)) % 2 == 1;
            input[n] = (tap < 0) != flip ? -32768 : 32767;
        }
        const samples expected = direct_outputs(state, input, static_cast<std::int64_t>(input.size()));
        resampler_destroy(state);
        EXPECT_TRUE(resample(input, static_cast<std::uint32_t>(rate)).outputs == expected);
    }
}

}  // namespace
