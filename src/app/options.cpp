/*
 * Turns the command line into run settings and, for raw input, a format record. Arguments are
 * taken left to right, so a repeated option overrides its earlier value, and settings made before
 * a bad argument stay in place when -1 is returned. Numbers pass through parse_atoi, which reports
 * no errors: text without digits simply becomes 0.
 */
#include "app/options.h"

#include <cstdio>
#include <cstring>
#include <limits>

std::uint32_t parse_atoi(const char* text)
{
    const char* p = text;
    while (*p == ' ' || (*p >= '\t' && *p <= '\r')) {
        ++p;
    }
    bool negative = false;
    if (*p == '+' || *p == '-') {
        negative = *p == '-';
        ++p;
    }
    // Accumulate the magnitude as a negative number, so that the most negative
    // value fits, and saturate like strtol.
    constexpr std::int64_t lowest = std::numeric_limits<std::int64_t>::min();
    std::int64_t value = 0;
    bool saturated = false;
    for (; *p >= '0' && *p <= '9'; ++p) {
        int digit = *p - '0';
        // Division truncates toward zero, so this detects overflow before it happens. With value
        // at -922337203685477580, a digit 8 passes and gives exactly the lowest value, while a 9
        // saturates.
        if (value < (lowest + digit) / 10) {
            saturated = true;
        } else {
            value = value * 10 - digit;
        }
    }
    if (saturated) {
        value = negative ? lowest : std::numeric_limits<std::int64_t>::max();
    } else if (!negative) {
        // The lowest value has no positive counterpart, so negating it would overflow.
        value = value == lowest ? std::numeric_limits<std::int64_t>::max() : -value;
    }
    // Wraps modulo 2^32: "-1" gives 4294967295 and "4294967296" gives 0.
    return static_cast<std::uint32_t>(static_cast<std::uint64_t>(value));
}

wave_format raw_input_format(std::uint32_t sample_rate, std::uint16_t channels,
                             std::uint16_t bits_per_sample)
{
    wave_format format{};
    format.format_tag = 1;
    format.channels = channels;
    format.sample_rate = sample_rate;
    format.bits_per_sample = bits_per_sample;
    return format;
}

int parse_options(int argc, char** argv, run_settings* settings, wave_format* format)
{
    const int last = argc - 1;
    if (argc < 3) {
        return 0;  // a single argument is the input, whatever it looks like
    }
    for (int i = 1; i < last; ++i) {
        const char* arg = argv[i];
        if ((arg[0] != '-' && arg[0] != '/') || std::strlen(arg) != 2) {
            std::printf("\nError: wrong argument (%s)\n", arg);
            return -1;
        }
        switch (arg[1]) {
        case 'd':
            settings->debug = true;
            break;
        case 'm':
            settings->notation_output = true;
            break;
        case 'o':
            settings->optimize = false;
            break;
        case 'r':
            // The third value may be the last argument itself: in "-r 8000 1 16" with nothing
            // after it, 16 is both the bit count and the input name.
            if (i + 3 > last) {
                return -1;
            }
            settings->raw_input = true;
            *format = raw_input_format(parse_atoi(argv[i + 1]),
                                       static_cast<std::uint16_t>(parse_atoi(argv[i + 2])),
                                       static_cast<std::uint16_t>(parse_atoi(argv[i + 3])));
            // Steps over the three values, so that the loop's own increment lands on the next
            // option.
            i += 3;
            break;
        case 'w':
            // -w stands before the last argument, so its argument is always there.
            settings->dump_path = argv[i + 1];
            i += 1;
            break;
        default:
            std::printf("\nError: wrong option (%s)\n", arg);
            return -1;
        }
    }
    return 0;
}
