#pragma once

#include <cstdint>
#include <cstdio>

#include "app/options.h"
#include "common/types.h"

// Runs the audio stages over `input`, which stands at its first byte: the
// format and data size (WAVE header, or -r), the header lines, loading,
// mixdown, levels, resampling to 8000 Hz, the -w dump and keying detection.
// Closes the input unless it is standard input. Returns the symbol stream
// (owned by the caller) and writes its length to `count`. Prints its progress
// and diagnostic lines on standard error; every failure ends the process.
morse_symbol* run_audio_pipeline(std::FILE* input, bool input_is_stdin,
                                 const run_settings& settings, wave_format* format,
                                 std::int32_t* count);
