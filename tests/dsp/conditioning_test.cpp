#include "dsp/conditioning.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <string>
#include <vector>

#include "support/diagnostic_text.h"

namespace {

using samples = std::vector<std::int16_t>;

// mix_to_mono's count, for a call that must succeed.
std::int32_t mix(std::int16_t* buffer, std::int32_t count, std::uint16_t channels)
{
    std::int32_t frames = -1;
    EXPECT_TRUE(mix_to_mono(buffer, count, channels, &frames).ok());
    return frames;
}

struct mix_case {
    samples input;
    std::uint16_t channels;
    samples mono;
};

TEST(MixToMono, AveragesEachFrameTowardZero)
{
    samples wide(65536, -32768);  // a sum of 65535 extremes still fits 32 bits
    const mix_case cases[] = {
        {{1, 2, -3, -4, -5, 6}, 2, {1, -3, 0}},
        {{5, -7, 9}, 1, {5, -7, 9}},
        {{}, 1, {}},
        {{}, 2, {}},
        {{32767, 32767, -32768, -32768}, 2, {32767, -32768}},
        {{1, 2, 3, 4, -7}, 2, {1, 3, -7}},             // a partial frame of one sample
        {{3, 3, 3, -1, -2, -2, 5, -8}, 3, {3, -1, -1}},  // and of two: -3 / 2 is -1
        {wide, 65535, {-32768, -32768}},
    };
    for (const mix_case& c : cases) {
        SCOPED_TRACE(::testing::PrintToString(c.input.size()) + " samples, "
                     + std::to_string(c.channels) + " channels");
        samples buffer = c.input;
        const std::int32_t count = mix(buffer.data(), static_cast<std::int32_t>(buffer.size()),
                                       c.channels);
        ASSERT_EQ(count, static_cast<std::int32_t>(c.mono.size()));
        EXPECT_EQ(samples(buffer.begin(), buffer.begin() + count), c.mono);

        samples mono(c.mono.size() + 1, 12345);
        EXPECT_EQ(mix_frames_to_mono(c.input.data(), static_cast<std::int32_t>(c.input.size()),
                                     c.channels, mono.data()),
                  count);
        EXPECT_EQ(samples(mono.begin(), mono.begin() + count), c.mono);
        EXPECT_EQ(mono.back(), 12345);  // nothing written past the frames
    }
}

// The in-place mixdown works through a bounce block: over many blocks, with
// and without a partial frame at the end, it gives each frame's mean.
TEST(MixToMono, LongInputsMatchTheMeanOfEveryFrame)
{
    std::uint32_t seed = 1;
    for (std::uint16_t channels : {2, 3, 4, 5, 6, 7, 8, 9}) {
        for (std::int32_t count : {100000, 100001, 100002}) {
            SCOPED_TRACE(std::to_string(channels) + " channels, " + std::to_string(count));
            samples input(static_cast<std::size_t>(count));
            for (std::int16_t& s : input) {
                seed = seed * 1103515245 + 12345;
                s = static_cast<std::int16_t>(seed >> 16);
            }
            samples expected;
            for (std::int32_t first = 0; first < count; first += channels) {
                const std::int32_t held = std::min<std::int32_t>(channels, count - first);
                std::int32_t sum = 0;
                for (std::int32_t i = 0; i < held; ++i) {
                    sum += input[static_cast<std::size_t>(first + i)];
                }
                expected.push_back(static_cast<std::int16_t>(sum / held));
            }
            samples buffer = input;
            const std::int32_t frames = mix(buffer.data(), count, channels);
            ASSERT_EQ(frames, static_cast<std::int32_t>(expected.size()));
            EXPECT_EQ(samples(buffer.begin(), buffer.begin() + frames), expected);
        }
    }
}

TEST(MixToMono, NoChannelsFailsWhateverTheCount)
{
    samples buffer = {1, 2, 3, 4};
    for (std::int32_t count : {0, 4}) {
        SCOPED_TRACE(count);
        std::int32_t frames = -1;
        EXPECT_EQ(mix_to_mono(buffer.data(), count, 0, &frames).code, error_code::no_channels);
        EXPECT_EQ(frames, -1);
        EXPECT_EQ(buffer, (samples{1, 2, 3, 4}));
    }
}

struct level_case {
    samples input;
    samples output;
    std::string lines;
};

TEST(AdjustDcBias, CentresBetweenTheExtremes)
{
    const level_case cases[] = {
        {{100, -50, 300, 20}, {-25, -175, 175, -105}, "  bias adjust:   125\n"},
        {{300, 100, -50, 20}, {175, -25, -175, -105}, "  bias adjust:   125\n"},
        {{-3, 0}, {-2, 1}, "  bias adjust:   -1\n"},
        {{7, 7, 7}, {0, 0, 0}, "  bias adjust:   7\n"},
        {{}, {}, "  bias adjust:   0\n"},
        {{-32768, 32767}, {-32768, 32767}, "  bias adjust:   0\n"},
        {{-32768, -32768}, {0, 0}, "  bias adjust:   -32768\n"},
        {{32767, 32766}, {1, 0}, "  bias adjust:   32766\n"},
    };
    for (const level_case& c : cases) {
        SCOPED_TRACE(::testing::PrintToString(c.input));
        samples buffer = c.input;
        diagnostic_text told;
        const diagnostics sink = told.sink();
        adjust_dc_bias(buffer.data(), static_cast<std::int32_t>(buffer.size()), &sink);
        EXPECT_EQ(told.text, c.lines);
        EXPECT_EQ(buffer, c.output);
    }
}

TEST(NormalizeVolume, ScalesThePeakToFullScale)
{
    const level_case cases[] = {
        {{10000, -5000, 3}, {32767, -16383, 9},
         "  volume peaks:  -5000 10000\n  normalize:     22767\n"},
        {{-5000, 4000}, {-32768, 26218}, "  volume peaks:  -5000 4000\n  normalize:     27768\n"},
        {{3, 5, 1}, {19660, 32767, 6553}, "  volume peaks:  0 5\n  normalize:     32762\n"},
        {{32767, -5}, {32767, -5}, "  volume peaks:  -5 32767\n"},
        {{-32768, 5}, {-32768, 5}, "  volume peaks:  -32768 5\n"},
        {{}, {}, "  volume peaks:  0 0\n  normalize:     32767\n"},
        {{0, 0, 0}, {0, 0, 0}, "  volume peaks:  0 0\n  normalize:     32767\n"},
        // A lowest of -1 counts as a peak of 0, which scales nothing.
        {{-1, 0}, {-1, 0}, "  volume peaks:  -1 0\n  normalize:     32767\n"},
        // -(peak + 1) falls below -32768 for a peak up to 16383 and is clipped.
        {{-16384, 16383, -1}, {-32768, 32767, -2},
         "  volume peaks:  -16384 16383\n  normalize:     16384\n"},
        {{-2, 1, 0}, {-32768, 32767, 0}, "  volume peaks:  -2 1\n  normalize:     32766\n"},
        {{-16385, 16384}, {-32768, 32767}, "  volume peaks:  -16385 16384\n  normalize:     16383\n"},
        {{-32767, 100}, {-32768, 100}, "  volume peaks:  -32767 100\n  normalize:     1\n"},
    };
    for (const level_case& c : cases) {
        SCOPED_TRACE(::testing::PrintToString(c.input));
        samples buffer = c.input;
        diagnostic_text told;
        const diagnostics sink = told.sink();
        normalize_volume(buffer.data(), static_cast<std::int32_t>(buffer.size()), &sink);
        EXPECT_EQ(told.text, c.lines);
        EXPECT_EQ(buffer, c.output);
    }
}

// Unoptimised builds (the sanitizer build among them) take most of a minute
// over every sample, so there each peak gets its extreme magnitudes, the small
// ones and every 61st between them.
#ifdef __OPTIMIZE__
constexpr bool EVERY_SAMPLE = true;
#else
constexpr bool EVERY_SAMPLE = false;
#endif

bool checks_magnitude(std::int32_t magnitude, std::int32_t peak)
{
    return EVERY_SAMPLE || magnitude <= 64 || magnitude > peak - 64 || magnitude % 61 == 0;
}

// The scaling multiplies by a reciprocal instead of dividing; for every peak
// that can occur it must agree with the division (s * 32767) / peak on every
// sample the peak admits, -(peak + 1) to peak. The quotients of a * 32767 by
// the peak for a = 0, 1, 2, ... follow one another without a division: each
// step adds 32767 / peak and 32767 % peak and carries the remainder.
TEST(NormalizeVolume, ReciprocalEqualsTheDivisionForEveryPeak)
{
    samples buffer(65536);
    std::int64_t mismatches = 0;
    for (std::int32_t peak = 1; peak <= 32766; ++peak) {
        std::size_t count = 0;
        for (std::int32_t a = 0; a <= peak + 1; ++a) {
            if (checks_magnitude(a, peak)) {
                buffer[count++] = static_cast<std::int16_t>(-a);
                if (a > 0 && a <= peak) {
                    buffer[count++] = static_cast<std::int16_t>(a);
                }
            }
        }
        normalize_volume(buffer.data(), static_cast<std::int32_t>(count), nullptr);

        const std::int32_t step_quotient = 32767 / peak;
        const std::int32_t step_remainder = 32767 % peak;
        std::int32_t quotient = 0;
        std::int32_t remainder = 0;
        std::size_t next = 0;
        for (std::int32_t a = 0; a <= peak + 1; ++a) {
            if (checks_magnitude(a, peak)) {
                mismatches += buffer[next++] != std::max(-quotient, -32768);
                if (a > 0 && a <= peak) {
                    mismatches += buffer[next++] != quotient;
                }
            }
            quotient += step_quotient;
            remainder += step_remainder;
            if (remainder >= peak) {
                remainder -= peak;
                ++quotient;
            }
        }
    }
    EXPECT_EQ(mismatches, 0);
}

struct levelled {
    samples values;
    std::string lines;
};

levelled adjust_then_normalize(const samples& input)
{
    levelled result{input, {}};
    diagnostic_text told;
    const diagnostics sink = told.sink();
    adjust_dc_bias(result.values.data(), static_cast<std::int32_t>(input.size()), &sink);
    normalize_volume(result.values.data(), static_cast<std::int32_t>(input.size()), &sink);
    result.lines = told.text;
    return result;
}

levelled adjusted_and_normalized(const samples& input)
{
    levelled result{input, {}};
    sample_extremes extremes = NO_SAMPLE_EXTREMES;
    extend_extremes(input.data(), static_cast<std::int32_t>(input.size()), &extremes);
    diagnostic_text told;
    const diagnostics sink = told.sink();
    adjust_and_normalize(result.values.data(), static_cast<std::int32_t>(input.size()), extremes,
                         &sink);
    result.lines = told.text;
    return result;
}

// The one pass gives the samples and the lines of the two steps: short runs
// and long ones, every way the normalisation can end (full scale, peak 0,
// clipping at -32768).
TEST(AdjustAndNormalize, EqualsBiasAdjustThenNormalize)
{
    std::vector<samples> inputs = {
        {}, {0}, {7, 7, 7}, {-3, 0}, {100, -50, 300, 20}, {10000, -5000, 3}, {-5000, 4000},
        {32767, -5}, {-32768, 32767}, {-32768, -32768}, {32767, 32766}, {-1, 0}, {-16384, 16383, -1},
        {-2, 1, 0}, {5, 6},
    };
    std::uint32_t seed = 3;
    const auto next = [&seed]() {
        seed = seed * 1103515245 + 12345;
        return static_cast<std::int32_t>(seed >> 8);
    };
    // Long runs of a tone around an offset, more samples than values.
    const std::int32_t shapes[][3] = {
        {0, 30000, 100000}, {12000, 9000, 50000}, {-20000, 100, 3000}, {5, 1, 1000},
        {-32768, 0, 500}, {0, 16383, 70000}, {-300, 32767, 200000},
    };
    for (const auto& [offset, amplitude, count] : shapes) {
        samples run(static_cast<std::size_t>(count));
        for (std::int16_t& s : run) {
            const std::int32_t swing = amplitude == 0 ? 0 : next() % (amplitude + 1);
            s = static_cast<std::int16_t>(std::clamp(offset + (next() % 2 == 0 ? swing : -swing), -32768, 32767));
        }
        inputs.push_back(run);
    }
    samples every_value(65536);
    for (std::int32_t i = 0; i < 65536; ++i) {
        every_value[static_cast<std::size_t>(i)] = static_cast<std::int16_t>(i - 32768);
    }
    inputs.push_back(every_value);

    for (const samples& input : inputs) {
        SCOPED_TRACE(::testing::PrintToString(input.size()) + " samples from "
                     + ::testing::PrintToString(input.empty() ? 0 : input.front()));
        const levelled expected = adjust_then_normalize(input);
        const levelled result = adjusted_and_normalized(input);
        EXPECT_EQ(result.lines, expected.lines);
        EXPECT_TRUE(result.values == expected.values);
    }
}

// Every value a few peaks admit, three times over, in every build (the test
// above thins the values out where the build is not optimised).
TEST(NormalizeVolume, LongRunsEqualTheDivision)
{
    for (std::int32_t peak : {1, 2, 100, 16383, 16384, 25000, 32766}) {
        SCOPED_TRACE(peak);
        samples input;
        for (std::int32_t repeat = 0; repeat < 3; ++repeat) {
            for (std::int32_t s = -(peak + 1); s <= peak; ++s) {
                input.push_back(static_cast<std::int16_t>(s));
            }
        }
        samples expected;
        for (std::int16_t s : input) {
            expected.push_back(static_cast<std::int16_t>(std::max(s * 32767 / peak, -32768)));
        }
        normalize_volume(input.data(), static_cast<std::int32_t>(input.size()), nullptr);
        EXPECT_TRUE(input == expected);
    }
}

}  // namespace
