#include "io/pcm_loader.h"

#include <sys/stat.h>
#include <sys/types.h>

#include <algorithm>
#include <bit>
#include <cstdlib>

#include "common/fatal.h"
#include "common/memory.h"

namespace {

const char* const UNSUPPORTED_WIDTH = "number of bits used in the WAVE file not supported";

// Stored bytes fetched per read request; a whole number of samples is asked for.
constexpr std::int64_t BLOCK_BYTES = 1 << 20;

// The same for a loader with a sink, whose converted block then passes through
// the sink: small enough for both to stay in the processor's cache.
constexpr std::int64_t SINK_BLOCK_BYTES = 1 << 17;

// A stream of unknown length (a pipe) starts with room for this many samples and
// doubles it as more arrive, so a stated size that the stream never delivers
// costs no memory.
constexpr std::int64_t FIRST_STREAM_SAMPLES = 1 << 16;

// Room to reserve before reading `sample_total` samples of `bytes_per_sample`
// bytes: no more than a regular file still holds past the current position.
std::int64_t first_capacity(std::FILE* stream, std::int64_t sample_total, int bytes_per_sample)
{
    struct stat status;
    int descriptor = fileno(stream);
    if (descriptor >= 0 && fstat(descriptor, &status) == 0 && S_ISREG(status.st_mode)) {
        off_t position = ftello(stream);
        if (position >= 0) {
            off_t remaining_bytes = status.st_size > position ? status.st_size - position : 0;
            return std::min<std::int64_t>(sample_total, remaining_bytes / bytes_per_sample);
        }
    }
    return std::min(sample_total, FIRST_STREAM_SAMPLES);
}

// Grows (or first allocates) the array to `capacity` samples. At least one
// sample is reserved, so that an empty result is never a null pointer and
// malloc(0) returning null is not taken for a failure.
std::int16_t* resize_samples(std::int16_t* samples, std::int64_t capacity)
{
    std::size_t size_bytes = static_cast<std::size_t>(std::max<std::int64_t>(capacity, 1))
        * sizeof(std::int16_t);
    return static_cast<std::int16_t*>(checked_realloc(samples, size_bytes));
}

// Two stored bytes, low one first, read as a signed 16-bit number.
std::int16_t signed_16(std::uint8_t low, std::uint8_t high)
{
    return static_cast<std::int16_t>(static_cast<std::uint16_t>(low | high << 8));
}

// Converts `sample_count` whole stored samples of `bits_per_sample` bits
// (8, 16, 24 or 32) from `bytes` into `samples`. The wider ones keep their upper
// two bytes.
void convert_samples(const std::uint8_t* bytes, std::int64_t sample_count,
                     std::uint16_t bits_per_sample, std::int16_t* samples)
{
    switch (bits_per_sample) {
    case 8:  // unsigned, 128 is the zero level
        for (std::int64_t i = 0; i < sample_count; ++i) {
            samples[i] = static_cast<std::int16_t>((bytes[i] - 128) * 256);
        }
        break;
    case 16:
        for (std::int64_t i = 0; i < sample_count; ++i) {
            samples[i] = signed_16(bytes[2 * i], bytes[2 * i + 1]);
        }
        break;
    case 24:
        for (std::int64_t i = 0; i < sample_count; ++i) {
            samples[i] = signed_16(bytes[3 * i + 1], bytes[3 * i + 2]);
        }
        break;
    case 32:
        for (std::int64_t i = 0; i < sample_count; ++i) {
            samples[i] = signed_16(bytes[4 * i + 2], bytes[4 * i + 3]);
        }
        break;
    default:
        break;
    }
}

// The loop of both loaders. Without a sink the converted samples go straight
// into the array; with one they go through `converted`, a block of scratch,
// and the sink stores at most one sample per frame.
std::int16_t* load_blocks(std::FILE* stream, std::int32_t data_size, std::uint16_t bits_per_sample,
                          std::uint16_t frame_samples, pcm_block_sink sink, void* context,
                          std::int32_t* sample_count, std::int32_t* stored_count)
{
    const int bytes_per_sample = bits_per_sample / 8;  // a width of 12 gives 1
    if (bytes_per_sample == 0) {
        fatal_error(UNSUPPORTED_WIDTH);
    }
    const std::int64_t sample_total = data_size > 0 ? data_size / bytes_per_sample : 0;
    const std::int64_t frame = sink != nullptr ? std::max<std::uint16_t>(frame_samples, 1) : 1;
    const auto room_for = [frame](std::int64_t samples_read) { return (samples_read + frame - 1) / frame; };
    const std::int64_t room_total = room_for(sample_total);

    // The room comes before the width test, so a failed allocation is reported
    // first even for a width that is refused.
    std::int64_t capacity = room_for(first_capacity(stream, sample_total, bytes_per_sample));
    std::int16_t* samples = resize_samples(nullptr, capacity);
    // A file's room is what it holds: every page will be written.
    map_pages_at_once(samples, static_cast<std::size_t>(capacity) * sizeof(std::int16_t));
    if (bits_per_sample != 8 && bits_per_sample != 16 && bits_per_sample != 24
        && bits_per_sample != 32) {
        std::free(samples);
        fatal_error(UNSUPPORTED_WIDTH);
    }

    std::int64_t read = 0;
    std::int64_t stored = 0;
    if (sample_total > 0) {
        // A sink's blocks hold whole frames, however wide a frame is.
        const std::int64_t block_bytes = sink != nullptr ? SINK_BLOCK_BYTES : BLOCK_BYTES;
        const std::int64_t block_frames = std::max<std::int64_t>(block_bytes / (bytes_per_sample * frame), 1);
        const std::int64_t block_samples = std::min(sample_total, block_frames * frame);
        // On a little-endian host stored 16-bit samples are already host
        // samples: a sink's block is read as it is, with no conversion.
        const bool read_as_host = sink != nullptr && bits_per_sample == 16
            && std::endian::native == std::endian::little;
        std::int16_t* converted = nullptr;
        if (sink != nullptr) {
            converted = static_cast<std::int16_t*>(
                checked_malloc(static_cast<std::size_t>(block_samples) * sizeof(std::int16_t)));
        }
        auto* block = read_as_host ? reinterpret_cast<std::uint8_t*>(converted)
                                   : static_cast<std::uint8_t*>(checked_malloc(
                                         static_cast<std::size_t>(block_samples * bytes_per_sample)));
        while (read < sample_total) {
            const auto wanted_bytes = static_cast<std::size_t>(
                std::min(block_samples, sample_total - read) * bytes_per_sample);
            const std::size_t got_bytes = std::fread(block, 1, wanted_bytes, stream);
            // A sample cut off by the end of the stream is dropped.
            const auto got = static_cast<std::int64_t>(got_bytes / bytes_per_sample);
            if (stored + room_for(got) > capacity) {
                capacity = std::min(room_total, std::max(2 * capacity, stored + room_for(got)));
                samples = resize_samples(samples, capacity);
            }
            if (sink == nullptr) {
                convert_samples(block, got, bits_per_sample, samples + stored);
                stored += got;
            } else {
                if (!read_as_host) {
                    convert_samples(block, got, bits_per_sample, converted);
                }
                stored += sink(converted, static_cast<std::int32_t>(got), samples + stored, context);
            }
            read += got;
            if (got_bytes < wanted_bytes) {
                break;  // the end of the stream, or a read error
            }
        }
        if (!read_as_host) {
            std::free(block);
        }
        std::free(converted);
    }

    *sample_count = static_cast<std::int32_t>(read);
    *stored_count = static_cast<std::int32_t>(stored);
    return samples;
}

}  // namespace

std::int16_t* load_pcm_samples(std::FILE* stream, std::int32_t data_size,
                               std::int32_t* sample_count, std::uint16_t bits_per_sample)
{
    std::int32_t stored = 0;
    return load_blocks(stream, data_size, bits_per_sample, 1, nullptr, nullptr, sample_count, &stored);
}

std::int16_t* load_pcm_frames(std::FILE* stream, std::int32_t data_size,
                              std::uint16_t bits_per_sample, std::uint16_t frame_samples,
                              pcm_block_sink sink, void* context, std::int32_t* sample_count,
                              std::int32_t* stored_count)
{
    return load_blocks(stream, data_size, bits_per_sample, frame_samples, sink, context,
                       sample_count, stored_count);
}
