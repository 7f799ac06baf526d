#pragma once

#include <cstdint>

#include "common/types.h"

// What the command line asks for, read once by the audio pipeline and the
// decoder.
struct run_settings {
    bool raw_input = false;        // -r F C B: no WAVE header, format given
    bool optimize = true;          // -o turns off DC bias adjust and normalisation
    bool notation_output = false;  // -m: dot-underscore notation instead of text
    const char* dump_path = nullptr;  // -w FILE: dump the resampled samples there
    bool debug = false;            // -d: the keying detector's tables on standard error
};

// The low 32 bits of what the C library's atoi makes of `text`: leading white
// space, an optional sign, decimal digits up to the first other character, 0
// without digits; a value beyond the signed 64-bit range saturates first.
std::uint32_t parse_atoi(const char* text);

// The format record of raw input (-r F C B): integer PCM at `sample_rate`
// frames per second, `channels` channels and `bits_per_sample` bits, with the
// byte rate and block align left 0 as no header gave them.
wave_format raw_input_format(std::uint32_t sample_rate, std::uint16_t channels,
                             std::uint16_t bits_per_sample);

// Reads the options in argv[1] .. argv[argc - 2] (the last argument is the
// input, and option arguments may reach it) into `settings` and `format`
// (-r). Returns 0, or -1 after writing "wrong argument" or "wrong
// option" to standard output, or -1 silently when -r runs short. argc >= 2.
int parse_options(int argc, char** argv, run_settings* settings, wave_format* format);
