#pragma once

#include <cstdint>
#include <cstdio>

#include "common/diagnostics.h"
#include "common/status.h"
#include "common/types.h"
#include "morse/keying_detector.h"

// The decoder's one audio path, from the bytes of a recording to the symbol
// stream: read the format, load and mix to mono, condition the levels,
// resample to 8000 Hz and detect the keying. vellotap, its companions and the
// library's face all run these. Nothing here prints or ends the process:
// each step tells its lines to a diagnostics sink and returns a status.

// Refuses a format the decoder cannot take, for `data_size` bytes of sample
// data: error_code::corrupted_wave for a size of 0 or less (or -1, no
// header), then unsupported_format for a tag other than 1, then
// unsupported_rate for a rate of 0 or above RESAMPLER_MAX_IN_RATE. The width
// and the channel count are refused later, by the loader and the mixdown.
status check_audio_format(std::int32_t data_size, const wave_format& format);

// Tells the seven header lines to `sink`: "  wave size      %u" with
// `data_size` (so -1 shows as 4294967295), then the six fields of `format`.
void tell_audio_format(std::int32_t data_size, const wave_format& format, const diagnostics* sink);

// Reads the format of `input`, which stands at its first byte: its WAVE
// header, or with `raw_input` the format already in *format and the size of
// the whole input as the file system reports it (-1 when it cannot tell).
// Tells the seven header lines ("  wave size      %u", ...) to `sink`, then
// checks the format (check_audio_format). Writes the data size in bytes to
// `data_size`, and leaves the input at the first byte of the samples.
status read_audio_format(std::FILE* input, bool raw_input, wave_format* format,
                         std::int32_t* data_size, const diagnostics* sink);

// Loads `data_size` bytes of samples of `format` from `input` into *mono,
// mixed to mono as each block of frames is read, and, when `optimize` is set,
// removes their DC bias and normalises them (adjust_and_normalize). Tells
// "  samples:       %d" (the samples read, all channels) and the lines of
// the levels to `sink`. The mono samples (owned by the caller, free) number
// `mono_count`. Fails as the loader does (the width, memory) before the
// samples line, and with error_code::no_channels after it for a channel
// count of 0; *mono is then null. The input is left open.
status load_mono_audio(std::FILE* input, std::int32_t data_size, const wave_format& format,
                       bool optimize, const diagnostics* sink, std::int16_t** mono,
                       std::int32_t* mono_count);

// Told the samples at 8000 Hz as they come out of the resampler, before the
// detector rectifies them (vellotap's -w dump). `begin` learns their total
// once, before the first piece; each callback may be null. A failed status
// from either ends the detection with that status.
struct resampled_output {
    void* context;
    status (*begin)(void* context, std::int32_t total_samples);
    status (*piece)(void* context, const std::int16_t* samples, std::int32_t count);
};

// Resamples the `count` mono samples at `rate` Hz to 8000 Hz a piece at a
// time (the outputs never fill an array of their own), hands each piece to
// `output` (may be null) and detects the keying in them, telling the
// observer (may be null) of every block, run and the thresholds. The samples
// stay the caller's and are not changed. Writes the symbol stream (owned by
// the caller, free; null when there is no whole block) to *symbols and its
// length to `symbol_count`. Tells "  resampling to  8000hz" and, when the
// sink wants them, the detector's tables to `sink`. Fails as
// begin_resampling_to_8000 does, with the failures of `output`, and with
// error_code::system (ENOMEM).
status detect_keying_at_8000(const std::int16_t* samples, std::int32_t count, std::uint32_t rate,
                             const diagnostics* sink, const resampled_output* output,
                             const keying_observer* observer, morse_symbol** symbols,
                             std::int32_t* symbol_count);
