#pragma once

#include <cstdint>
#include <cstdio>

#include "common/diagnostics.h"
#include "common/status.h"
#include "common/types.h"

// The audio path one step at a time, each over a whole array: the reference
// forms that the tests, the benchmarks and the fuzzers compare the decoder's
// own path (src/pipeline/audio_path.h) against. Nothing in the programs or
// the library runs them, and they are not installed.

// read_audio_format, then every sample loaded interleaved as stored
// (load_pcm_samples), then "  samples:       %d" told to `sink`. The samples
// (owned by the caller, free) number `sample_count`. Fails as those steps
// fail; *samples is then null. The input is left open.
status load_audio(std::FILE* input, bool raw_input, wave_format* format, const diagnostics* sink,
                  std::int16_t** samples, std::int32_t* sample_count);

// Mixes the `count` interleaved samples down to mono in place (mix_to_mono)
// and, with `optimize`, takes their extremes and runs adjust_and_normalize,
// telling its lines to `sink`. Writes the mono sample count to `mono_count`.
// Fails as mix_to_mono does.
status condition_audio(std::int16_t* samples, std::int32_t count, const wave_format& format,
                       bool optimize, const diagnostics* sink, std::int32_t* mono_count);
