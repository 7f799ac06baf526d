#pragma once

#include <cstdint>
#include <cstdio>

#include "app/options.h"
#include "common/types.h"
#include "morse/keying_detector.h"

// Whether `path` names an existing file that is the one open as `stream`
// (the same device and inode, standard input included). Prints nothing.
bool names_open_file(const char* path, std::FILE* stream);

// Whether writing `path` (null: standard output) would destroy what `stream`
// reads: it is the same file, and a regular file or a block device. The same
// terminal, pipe, socket or /dev/null on both sides loses nothing. Prints
// nothing.
bool overwrites_open_file(const char* path, std::FILE* stream);

// Reads the format and data size of `input` (WAVE header, or -r with the size
// of the whole input), prints the header lines, refuses what the program
// cannot decode, and loads the samples, interleaved as stored; prints the
// samples line and closes the input unless it is standard input. Refuses a -w
// dump that would replace the input before reading anything. Returns the
// samples (owned by the caller) and writes their count to `sample_count`.
// Every failure ends the process.
std::int16_t* load_audio(std::FILE* input, bool input_is_stdin, const run_settings& settings,
                         wave_format* format, std::int32_t* sample_count);

// Mixes the `count` interleaved samples down to mono in place and, unless
// settings.optimize is off, removes their DC bias and normalises them, with
// the diagnostic lines of each step. Returns the mono sample count.
std::int32_t condition_audio(std::int16_t* samples, std::int32_t count,
                             const run_settings& settings, const wave_format& format);

// load_audio and then condition_audio in fewer passes over the samples, with
// the same lines, failures and results: the loader mixes each block of frames
// to mono as it reads them (the array never holds more than the mono
// samples), noting the extremes on the way, and the bias adjust and the
// normalisation share one pass. Returns the mono samples (owned by the
// caller) and writes their count to `mono_count`. Every failure ends the
// process.
std::int16_t* load_conditioned_audio(std::FILE* input, bool input_is_stdin,
                                     const run_settings& settings, wave_format* format,
                                     std::int32_t* mono_count);

// Resamples the `count` mono samples at *samples to 8000 Hz (replacing the
// array, which may move) and rewrites `format` to describe 16-bit mono PCM at
// that rate. Returns the new sample count.
std::int32_t resample_for_detection(std::int16_t** samples, std::int32_t count,
                                    wave_format* format);

// Resamples the `count` mono samples to 8000 Hz a piece at a time (the
// outputs never fill an array of their own), writes them to the -w dump when
// settings ask for it, and detects the keying in them; rewrites `format` to
// describe 16-bit mono PCM at 8000 Hz. The samples stay the caller's and are
// not changed. Returns the symbol stream (owned by the caller) and writes its
// length to `symbol_count`. Prints the resampling and dump lines and, with
// debug_output, the detector's; every failure ends the process. A non-null
// `observer` is told of every block, run and the thresholds as the detector
// finds them (see keying_observer).
morse_symbol* detect_resampled_keying(const std::int16_t* samples, std::int32_t count,
                                      const run_settings& settings, wave_format* format,
                                      std::int32_t* symbol_count,
                                      const keying_observer* observer = nullptr);

// Runs the audio stages over `input`, which stands at its first byte: the
// format and data size (WAVE header, or -r), the header lines, loading,
// mixdown, levels, resampling to 8000 Hz, the -w dump and keying detection.
// Closes the input unless it is standard input. Returns the symbol stream
// (owned by the caller) and writes its length to `count`. Prints its progress
// and diagnostic lines on standard error; every failure ends the process.
morse_symbol* run_audio_pipeline(std::FILE* input, bool input_is_stdin,
                                 const run_settings& settings, wave_format* format,
                                 std::int32_t* count);
