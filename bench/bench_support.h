#pragma once

#include <cmath>
#include <cstdint>
#include <cstdio>
#include <random>
#include <vector>

#include <unistd.h>

// Keyed tone with some noise, as a recording looks: `seconds` of `rate` Hz,
// `channels` interleaved, the same tone on each. 60 ms on, 30 ms off.
inline std::vector<std::int16_t> keyed_tone(std::uint32_t rate, std::int32_t channels, std::int32_t seconds,
                                            double amplitude)
{
    const std::size_t frames = static_cast<std::size_t>(rate) * static_cast<std::size_t>(seconds);
    std::vector<std::int16_t> samples(frames * static_cast<std::size_t>(channels));
    std::mt19937 generator(7);
    std::uniform_int_distribution<int> noise(-2000, 2000);
    const std::size_t element = rate * 60 / 1000;
    for (std::size_t i = 0; i < frames; ++i) {
        const bool key_down = (i / element) % 3 != 2;
        const double tone = key_down ? amplitude * std::sin(2 * 3.141592653589793 * 700 * static_cast<double>(i) / rate) : 0;
        for (std::int32_t c = 0; c < channels; ++c) {
            samples[i * static_cast<std::size_t>(channels) + static_cast<std::size_t>(c)] =
                static_cast<std::int16_t>(tone + noise(generator));
        }
    }
    return samples;
}

// Sends standard error to /dev/null while it lives: the stages print a line
// or two per call, which would bury the benchmark's table.
struct quiet_stderr {
    quiet_stderr() : saved(dup(fileno(stderr)))
    {
        std::fflush(stderr);
        std::FILE* null_device = std::fopen("/dev/null", "w");
        if (null_device != nullptr) {
            dup2(fileno(null_device), fileno(stderr));
            std::fclose(null_device);
        }
    }
    ~quiet_stderr()
    {
        std::fflush(stderr);
        dup2(saved, fileno(stderr));
        close(saved);
    }
    quiet_stderr(const quiet_stderr&) = delete;
    quiet_stderr& operator=(const quiet_stderr&) = delete;

    int saved;
};
