#include "dsp/spectrum_frame.h"

#include <gtest/gtest.h>

#include <cmath>
#include <cstddef>
#include <numbers>
#include <stdexcept>
#include <string>
#include <vector>

#include "listen/peak.h"

namespace {

// A cos(2 pi bins i / size + phase), i = 0 .. size - 1: `bins` cycles a frame.
std::vector<float> tone(std::size_t size, double bins, double amplitude, double phase)
{
    std::vector<float> samples(size);
    for (std::size_t i = 0; i < size; ++i)
        samples[i] = static_cast<float>(
            amplitude * std::cos(2 * std::numbers::pi * bins * static_cast<double>(i) / static_cast<double>(size) + phase));
    return samples;
}

struct expected_bin {
    std::size_t bin;
    double power;
};

// Exact tones: their power in their bin, the window's leakage of a quarter
// (-6.02 dB) into each neighbour, and nothing further out.
TEST(SpectrumFrame, ExactTonesGiveTheirPowerAndTheWindowsLeakage)
{
    struct test_case {
        std::string name;
        std::size_t size;
        double bins, amplitude, phase;
        std::vector<expected_bin> expected;  // every other bin is about 0
    };
    // A of (A size / 4)^2 centred, (A size / 8)^2 beside; DC and half the
    // rate (A size / 2)^2, their one neighbour (A size / 4)^2.
    const std::vector<test_case> cases = {
        {"centred on bin 10", 64, 10, 1.0, 0.0, {{9, 64}, {10, 256}, {11, 64}}},
        {"centred on bin 3, other phase", 64, 3, 0.5, 1.3, {{2, 16}, {3, 64}, {4, 16}}},
        {"centred on bin 100 of 1024", 1024, 100, 0.25, -2.0, {{99, 1024}, {100, 4096}, {101, 1024}}},
        {"DC", 64, 0, 0.5, 0.0, {{0, 256}, {1, 64}}},
        {"half the rate", 64, 32, 0.5, 0.0, {{31, 64}, {32, 256}}},
        {"silence", 16, 0, 0.0, 0.0, {}},
    };
    for (const test_case& c : cases) {
        SCOPED_TRACE(c.name);
        spectrum_frame s;
        spectrum_frame_init(&s, c.size);
        const std::vector<float> samples = tone(c.size, c.bins, c.amplitude, c.phase);
        const float* power = spectrum_frame_analyse(&s, samples.data());
        ASSERT_EQ(power, s.power.data());
        ASSERT_EQ(s.power.size(), c.size / 2 + 1);
        std::vector<double> want(c.size / 2 + 1, 0.0);
        for (const expected_bin& e : c.expected) want[e.bin] = e.power;
        for (std::size_t k = 0; k <= c.size / 2; ++k) {
            SCOPED_TRACE("bin " + std::to_string(k));
            EXPECT_NEAR(power[k], want[k], 1e-5 * (want[k] + 1));
        }
    }
}

// A tone between bins: its highest bin and the parabola through the ln of it
// and its neighbours place it within 0.02 bins (the Hann window's bias of
// that interpolation is at most about 0.016 bins).
TEST(SpectrumFrame, ToneBetweenBinsInterpolatesToItsPitch)
{
    struct test_case {
        double bins;
        std::size_t peak_bin;
    };
    const test_case cases[] = {{10.1, 10}, {10.25, 10}, {10.4, 10}, {9.7, 10}, {20.33, 20}, {5.0, 5}};
    constexpr std::size_t SIZE = 64;
    spectrum_frame s;
    spectrum_frame_init(&s, SIZE);
    for (const test_case& c : cases) {
        SCOPED_TRACE(c.bins);
        const std::vector<float> samples = tone(SIZE, c.bins, 0.7, 0.4);
        const float* power = spectrum_frame_analyse(&s, samples.data());
        std::size_t top = 1;
        for (std::size_t k = 1; k < SIZE / 2; ++k)
            if (power[k] > power[top]) top = k;
        ASSERT_EQ(top, c.peak_bin);
        double offset = peak_offset(std::log(power[top - 1]), std::log(power[top]), std::log(power[top + 1]));
        EXPECT_NEAR(static_cast<double>(top) + offset, c.bins, 0.02);
    }
}

// A frame read out of a ring, across its end, is the frame read in one
// piece; and the last frame's power does not carry into the next.
TEST(SpectrumFrame, RingFrameIsTheFrameInOnePiece)
{
    constexpr std::size_t SIZE = 32, RING = 128;
    std::vector<float> ring(RING);
    for (std::size_t i = 0; i < RING; ++i) ring[i] = static_cast<float>(std::sin(0.37 * static_cast<double>(i * i)));
    spectrum_frame whole, ringed;
    spectrum_frame_init(&whole, SIZE);
    spectrum_frame_init(&ringed, SIZE);
    for (std::size_t first : {std::size_t{0}, std::size_t{50}, RING - 5, RING + 7}) {
        SCOPED_TRACE(first);
        std::vector<float> frame(SIZE);
        for (std::size_t i = 0; i < SIZE; ++i) frame[i] = ring[(first + i) % RING];
        const float* want = spectrum_frame_analyse(&whole, frame.data());
        const float* got = spectrum_frame_analyse_ring(&ringed, ring.data(), RING, first);
        for (std::size_t k = 0; k <= SIZE / 2; ++k) EXPECT_EQ(got[k], want[k]) << "bin " << k;
    }
}

TEST(SpectrumFrame, SizeMustBeAPowerOfTwoFromFour)
{
    for (std::size_t size : {0, 1, 2, 3, 6, 48, 100}) {
        spectrum_frame s;
        EXPECT_THROW(spectrum_frame_init(&s, size), std::invalid_argument) << size;
    }
    // The window is weighted half a sample off its ends: symmetric, and no
    // sample is lost to a zero weight.
    for (std::size_t size : {4, 8, 4096}) {
        spectrum_frame s;
        spectrum_frame_init(&s, size);
        EXPECT_EQ(s.power.size(), size / 2 + 1);
        EXPECT_EQ(s.power[0], 0.0F);
        EXPECT_GT(s.window[0], 0.0F) << size;
        for (std::size_t i = 0; i < size; ++i) EXPECT_FLOAT_EQ(s.window[i], s.window[size - 1 - i]) << size << " " << i;
    }
}

}  // namespace
