#pragma once

#include <cstdint>
#include <cstdio>

#include "app/options.h"
#include "app/same_file.h"
#include "common/types.h"
#include "morse/keying_detector.h"

// The audio path of src/pipeline/audio_path.h as the programs run it: its
// lines go to standard error (stderr_diagnostics), and every failure ends the
// process with vellotap's message and exit code 1.

// Refuses a -w dump that would replace the input, reads the format and data
// size of `input` (WAVE header, or -r with the size of the whole input),
// prints the header lines, refuses what the program cannot decode, loads the
// samples mixing each block of frames to mono as it reads them, prints the
// samples line, closes the input unless it is standard input, and, unless
// settings.optimize is off, removes the DC bias and normalises with the lines
// of each step. Returns the mono samples (owned by the caller) and writes
// their count to `mono_count`. Every failure ends the process.
std::int16_t* load_conditioned_audio(std::FILE* input, bool input_is_stdin,
                                     const run_settings& settings, wave_format* format,
                                     std::int32_t* mono_count);

// Resamples the `count` mono samples at *samples to 8000 Hz (replacing the
// array, which may move) and rewrites `format` to describe 16-bit mono PCM at
// that rate. Returns the new sample count. Prints the resampling line; every
// failure ends the process. For vellotap-clean, which keeps the 8000 Hz
// samples; vellotap itself resamples a piece at a time (below).
std::int32_t resample_for_detection(std::int16_t** samples, std::int32_t count,
                                    wave_format* format);

// Resamples the `count` mono samples to 8000 Hz a piece at a time (the
// outputs never fill an array of their own), writes them to the -w dump when
// settings ask for it, and detects the keying in them; rewrites `format` to
// describe 16-bit mono PCM at 8000 Hz. The samples stay the caller's and are
// not changed. Returns the symbol stream (owned by the caller) and writes its
// length to `symbol_count`. Prints the resampling and dump lines and, with
// settings.debug, the detector's; every failure ends the process. A non-null
// `observer` is told of every block, run and the thresholds as the detector
// finds them (see keying_observer).
morse_symbol* detect_resampled_keying(const std::int16_t* samples, std::int32_t count,
                                      const run_settings& settings, wave_format* format,
                                      std::int32_t* symbol_count,
                                      const keying_observer* observer = nullptr);

// load_conditioned_audio and then detect_resampled_keying: every audio stage
// of vellotap over `input`, which stands at its first byte. Returns the
// symbol stream (owned by the caller) and writes its length to `count`.
morse_symbol* run_audio_pipeline(std::FILE* input, bool input_is_stdin,
                                 const run_settings& settings, wave_format* format,
                                 std::int32_t* count);
