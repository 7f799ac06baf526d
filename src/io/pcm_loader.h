#pragma once

#include <cstdint>
#include <cstdio>

#include "common/status.h"

// Reads data_size / (bits_per_sample / 8) whole stored samples (data_size in
// bytes; a trailing part of a sample stays unread) of 8, 16, 24 or 32 bits from
// the stream's position into *samples as 16-bit samples, channels interleaved
// as stored, with their number in `sample_count`. The end of the stream or a
// read error only shortens the count; a sample it cuts off is not stored. The
// caller owns the array (free), which is never null after success and holds
// room for at least `sample_count` samples. Fails with
// error_code::unsupported_width on any other width and with
// error_code::system (ENOMEM) when memory runs out; a width below 8 bits
// fails before anything is allocated, the others after the first room is,
// so that running out of memory is told first. After a failure *samples is
// null. Prints nothing.
// Converts `sample_count` whole stored little-endian samples of
// `bits_per_sample` bits (8 unsigned, 16, 24 or 32 signed) from `bytes` into
// 16-bit `samples`: the wider ones keep their upper two bytes, 8-bit ones are
// centred and scaled by 256. Any other width converts nothing.
void convert_samples(const std::uint8_t* bytes, std::int64_t sample_count,
                     std::uint16_t bits_per_sample, std::int16_t* samples);

status load_pcm_samples(std::FILE* stream, std::int32_t data_size, std::uint16_t bits_per_sample,
                        std::int16_t** samples, std::int32_t* sample_count);

// Takes `count` converted samples at `block`, whole frames of the frame size
// given to load_pcm_frames but for a part of a frame at the end of the data,
// writes what it makes of them at `destination` and returns how many samples it
// wrote there: at most one per frame, a partial one included. `context` is the
// caller's.
using pcm_block_sink = std::int32_t (*)(const std::int16_t* block, std::int32_t count,
                                        std::int16_t* destination, void* context);

// load_pcm_samples with every block of converted samples handed to `sink`
// before it is stored: the array holds only what the sink wrote, so with one
// sample kept per frame of `frame_samples` (at least 1) samples it needs room
// for one frame in that many. `sample_count` receives the number of samples
// read, `stored_count` the number the sink wrote. Fails as load_pcm_samples
// does, in the same order; the caller owns the array (free).
status load_pcm_frames(std::FILE* stream, std::int32_t data_size, std::uint16_t bits_per_sample,
                       std::uint16_t frame_samples, pcm_block_sink sink, void* context,
                       std::int16_t** samples, std::int32_t* sample_count,
                       std::int32_t* stored_count);
