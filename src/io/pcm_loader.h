#pragma once

#include <cstdint>
#include <cstdio>

// Reads data_size / (bits_per_sample / 8) whole stored samples (data_size in
// bytes; a trailing part of a sample stays unread) of 8, 16, 24 or 32 bits from
// the stream's position and returns them as 16-bit samples, channels interleaved
// as stored, with their number in `sample_count`. The end of the stream or a
// read error only shortens the count; a sample it cuts off is not stored. The
// caller owns the array (free), which is never null and holds room for at least
// `sample_count` samples. Ends the process through fatal_error on any other
// width ("number of bits used in the WAVE file not supported") and through
// fatal_system_error when memory runs out.
std::int16_t* load_pcm_samples(std::FILE* stream, std::int32_t data_size,
                               std::int32_t* sample_count, std::uint16_t bits_per_sample);
