// The pipeline's fused loading and conditioning against the separate steps it
// stands for.

#include "app/audio_pipeline.h"

#include <gtest/gtest.h>

#include <cstdio>
#include <cstdlib>
#include <random>
#include <string>
#include <vector>

#include "app/fatal.h"
#include "dsp/conditioning.h"
#include "reference/audio_steps.h"
#include "support/temp_dir.h"
#include "support/wave_bytes.h"

namespace {

using samples = std::vector<std::int16_t>;

struct pipeline_case {
    std::uint16_t channels;
    std::uint16_t bits;
    std::int32_t data_bytes;  // what the header (or the file, for raw) claims
    std::int32_t held_bytes;  // what the file holds after the header
    bool raw;
    bool optimize;
};

struct conditioned {
    samples values;
    std::int32_t count = -1;
    std::string lines;
};

std::string data_of(const pipeline_case& c, std::uint32_t seed)
{
    std::mt19937 random(seed);
    std::string bytes(static_cast<std::size_t>(c.held_bytes), '\0');
    // A tone over a bias, so that both level steps have work to do.
    for (std::size_t i = 0; i < bytes.size(); ++i) {
        bytes[i] = static_cast<char>(i % 2 == 1 ? 0x30 + random() % 0x20 : random());
    }
    return bytes;
}

enum class steps { separate, condition_audio, fused };

conditioned run(const std::string& path, const pipeline_case& c, steps how)
{
    run_settings settings;
    settings.raw_input = c.raw;
    settings.optimize = c.optimize;
    wave_format format = {};
    if (c.raw) {
        format = {1, c.channels, 8000, 0, 0, c.bits};
    }
    std::FILE* input = std::fopen(path.c_str(), "rb");
    EXPECT_NE(input, nullptr);
    conditioned result;
    ::testing::internal::CaptureStderr();
    std::int16_t* buffer = nullptr;
    if (how == steps::fused) {
        buffer = load_conditioned_audio(input, false, settings, &format, &result.count);
    } else {
        // The reference steps tell their lines where the program prints.
        const diagnostics sink = stderr_diagnostics(false);
        std::int32_t loaded = 0;
        EXPECT_TRUE(load_audio(input, c.raw, &format, &sink, &buffer, &loaded).ok());
        std::fclose(input);
        if (how == steps::condition_audio) {
            EXPECT_TRUE(condition_audio(buffer, loaded, format, c.optimize, &sink, &result.count).ok());
        } else {
            EXPECT_TRUE(mix_to_mono(buffer, loaded, format.channels, &result.count).ok());
            if (c.optimize) {
                adjust_dc_bias(buffer, result.count, &sink);
                normalize_volume(buffer, result.count, &sink);
            }
        }
    }
    result.lines = ::testing::internal::GetCapturedStderr();
    result.values.assign(buffer, buffer + result.count);
    std::free(buffer);
    return result;
}

// Both condition_audio and the fused loader give what the steps give one
// after the other.
TEST(LoadConditionedAudio, EqualsLoadingThenConditioning)
{
    temp_dir dir;
    std::vector<pipeline_case> cases;
    for (std::uint16_t channels : {1, 2, 3}) {
        for (std::uint16_t bits : {8, 16, 24, 32}) {
            const std::int32_t frame_bytes = channels * (bits / 8);
            const std::int32_t whole = 70001 * frame_bytes;
            for (bool optimize : {true, false}) {
                cases.push_back({channels, bits, whole, whole, false, optimize});
                // A trailing partial frame, and a part of a sample after it.
                cases.push_back({channels, bits, whole + bits / 8 + 1, whole + bits / 8 + 1, false, optimize});
                // A header that claims more than the file holds.
                cases.push_back({channels, bits, whole, whole / 3 + 1, false, optimize});
                cases.push_back({channels, bits, 5, 5, false, optimize});
                cases.push_back({channels, bits, 0, whole + 2, true, optimize});
                cases.push_back({channels, bits, 0, 1, true, optimize});
            }
        }
    }
    std::uint32_t seed = 0;
    for (const pipeline_case& c : cases) {
        SCOPED_TRACE(::testing::PrintToString(std::vector<std::int32_t>{
            c.channels, c.bits, c.data_bytes, c.held_bytes, c.raw, c.optimize}));
        const std::string data = data_of(c, ++seed);
        const std::string path = dir.write(
            "input", c.raw ? data : wave_bytes(1, c.channels, 8000, c.bits, std::string(
                                                   static_cast<std::size_t>(c.data_bytes), '\0'))
                                        .substr(0, 44) + data);
        const conditioned expected = run(path, c, steps::separate);
        for (steps how : {steps::condition_audio, steps::fused}) {
            SCOPED_TRACE(how == steps::fused ? "fused" : "condition_audio");
            const conditioned result = run(path, c, how);
            EXPECT_EQ(result.lines, expected.lines);
            EXPECT_EQ(result.count, expected.count);
            EXPECT_TRUE(result.values == expected.values);
        }
    }
}

// The failures of the steps come where they came: a width before the samples
// line, no channels after it.
TEST(LoadConditionedAudioDeathTest, FailsWhereTheStepsFail)
{
    temp_dir dir;
    const std::string four_samples = pcm16_bytes({1, -1, 2, -2});
    const std::string no_channels = dir.write("mono0.wav", wave_bytes(1, 0, 8000, 16, four_samples));
    const std::string bits12 = dir.write("bits12.wav", wave_bytes(1, 1, 8000, 12, four_samples));
    const run_settings settings;
    for (const auto& [path, tail] : {
             std::pair{no_channels, "  bits:          16\n  samples:       4\n\nError: the WAVE file doesn't have channels\n$"},
             std::pair{bits12, "  bits:          12\n\nError: number of bits used in the WAVE file not supported\n$"}}) {
        SCOPED_TRACE(path);
        EXPECT_EXIT(
            {
                std::FILE* input = std::fopen(path.c_str(), "rb");
                wave_format format = {};
                std::int32_t count = 0;
                load_conditioned_audio(input, false, settings, &format, &count);
            },
            ::testing::ExitedWithCode(1), tail);
    }
}

}  // namespace
