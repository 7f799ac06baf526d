#pragma once

// What the listener harnesses share: settings and samples made from the
// fuzzer's input, so that a few bytes reach the decoding itself.

#include <cmath>
#include <cstdint>
#include <cstring>
#include <vector>

#include "fuzz_support.h"

// A rate: mostly one that recordings have, now and then any 32-bit value.
inline std::int32_t fuzz_rate(fuzz_bytes& in)
{
    static const std::int32_t rates[] = {4000, 8000, 11025, 12000, 16000, 22050, 44100, 48000};
    const std::uint8_t pick = in.byte();
    if (pick >= 248) return static_cast<std::int32_t>(in.u32());
    return rates[pick % 8];
}

// A frequency: mostly a multiple of 20 Hz up to 5100 Hz, now and then any
// double (NaN, infinities, negative).
inline double fuzz_hz(fuzz_bytes& in)
{
    const std::uint8_t pick = in.byte();
    if (pick == 255) return in.any_double();
    return pick * 20.0;
}

// The first sample: mostly small, now and then any 64-bit value.
inline std::int64_t fuzz_first_sample(fuzz_bytes& in)
{
    const std::uint8_t pick = in.byte();
    if (pick >= 250) return static_cast<std::int64_t>(in.u64());
    return pick >= 240 ? static_cast<std::int64_t>(in.u32()) << 12 : static_cast<std::int64_t>(in.u32() & 0xFFFFF);
}

// The samples, by the next byte's low bits: 0 the rest as 16-bit samples;
// 1 as 32-bit floats (any value); otherwise a keyed tone: a byte of pitch
// (x 16 Hz), one of level, one of noise, then each byte a key state (bit 7)
// held for (bits 0..6) + 1 hundredths of a second. At most `most_s` seconds.
inline std::vector<float> fuzz_samples(fuzz_bytes& in, std::int32_t rate_hz, double most_s)
{
    std::vector<float> samples;
    const std::size_t most = static_cast<std::size_t>(most_s * rate_hz);
    const std::uint8_t mode = in.byte() & 3;
    if (mode == 0) {
        while (in.rest_size() >= 2 && samples.size() < most) {
            const auto value = static_cast<std::int16_t>(in.byte() | in.byte() << 8);
            samples.push_back(static_cast<float>(value) / 32768.0f);
        }
        return samples;
    }
    if (mode == 1) {
        while (in.rest_size() >= 4 && samples.size() < most) {
            const std::uint32_t bits = in.u32();
            float value = 0;
            std::memcpy(&value, &bits, sizeof value);
            samples.push_back(value);
        }
        return samples;
    }
    const double pitch_hz = in.byte() * 16.0;
    const double level = (in.byte() + 1) / 256.0;
    const double noise = in.byte() / 256.0;
    fuzz_random random{in.u32()};
    const double step = 2 * M_PI * pitch_hz / rate_hz;
    double phase = 0;
    while (in.rest_size() > 0 && samples.size() < most) {
        const std::uint8_t element = in.byte();
        const bool down = (element & 0x80) != 0;
        const std::size_t length = static_cast<std::size_t>(((element & 0x7F) + 1) * rate_hz / 100);
        for (std::size_t i = 0; i < length && samples.size() < most; ++i) {
            const double hiss = noise * (static_cast<double>(random.next() >> 11) / 9007199254740992.0 - 0.5);
            samples.push_back(static_cast<float>((down ? level * std::sin(phase) : 0.0) + hiss));
            phase = std::fmod(phase + step, 2 * M_PI);
        }
    }
    return samples;
}

// Two doubles alike to the bit (NaN too).
inline bool same_bits(double a, double b)
{
    return std::memcmp(&a, &b, sizeof a) == 0;
}
