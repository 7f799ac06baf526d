#include "io/pcm_loader.h"

#include <sys/stat.h>
#include <sys/types.h>

#include <algorithm>
#include <bit>
#include <cstdlib>

#include "common/memory.h"

namespace {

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
// malloc(0) returning null is not taken for a failure. Returns false, with
// the array as it was, when memory runs out.
bool resize_samples(std::int16_t** samples, std::int64_t capacity)
{
    std::size_t size_bytes = static_cast<std::size_t>(std::max<std::int64_t>(capacity, 1))
        * sizeof(std::int16_t);
    auto* grown = static_cast<std::int16_t*>(std::realloc(*samples, size_bytes));
    if (grown == nullptr) {
        return false;
    }
    *samples = grown;
    return true;
}

// Two stored bytes, low one first, read as a signed 16-bit number.
std::int16_t signed_16(std::uint8_t low, std::uint8_t high)
{
    return static_cast<std::int16_t>(static_cast<std::uint16_t>(low | high << 8));
}

bool supported_width(std::uint16_t bits_per_sample)
{
    return bits_per_sample == 8 || bits_per_sample == 16 || bits_per_sample == 24
           || bits_per_sample == 32;
}

// What a loading is asked to do, and where it stands.
struct loading {
    std::FILE* stream;
    std::uint16_t bits_per_sample;
    int bytes_per_sample;
    pcm_block_sink sink;  // null: the converted samples are stored as they are
    void* context;
    std::int64_t frame;         // samples per frame the sink keeps one of; 1 without a sink
    std::int64_t sample_total;  // samples the data size holds
    std::int16_t* samples;      // the result
    std::int64_t capacity;      // samples of room in it
    std::int64_t read;          // samples read so far
    std::int64_t stored;        // samples stored so far
};

// Room in the result for `samples_read` samples: one per frame with a sink.
std::int64_t room_for(const loading& load, std::int64_t samples_read)
{
    return (samples_read + load.frame - 1) / load.frame;
}

// The scratch of the block loop: `bytes` receives the stored bytes of a
// block, `converted` its samples when they pass through a sink. On a
// little-endian host stored 16-bit samples are already host samples: a
// sink's block is then read straight into `converted`, with no conversion.
struct block_scratch {
    std::int64_t block_samples;
    bool read_as_host;
    std::int16_t* converted;
    std::uint8_t* bytes;
};

void free_scratch(block_scratch* scratch)
{
    if (!scratch->read_as_host) {
        std::free(scratch->bytes);
    }
    std::free(scratch->converted);
}

// Allocates the scratch for blocks of whole frames (whatever a frame's
// width) of at most the samples still to read. Returns false when memory
// runs out, with nothing left allocated.
bool make_scratch(const loading& load, block_scratch* scratch)
{
    const std::int64_t block_bytes = load.sink != nullptr ? SINK_BLOCK_BYTES : BLOCK_BYTES;
    const std::int64_t block_frames =
        std::max<std::int64_t>(block_bytes / (load.bytes_per_sample * load.frame), 1);
    scratch->block_samples = std::min(load.sample_total, block_frames * load.frame);
    scratch->read_as_host = load.sink != nullptr && load.bits_per_sample == 16
                            && std::endian::native == std::endian::little;
    scratch->converted = nullptr;
    scratch->bytes = nullptr;
    if (load.sink != nullptr) {
        scratch->converted = static_cast<std::int16_t*>(
            std::malloc(static_cast<std::size_t>(scratch->block_samples) * sizeof(std::int16_t)));
        if (scratch->converted == nullptr) {
            return false;
        }
    }
    scratch->bytes = scratch->read_as_host
                         ? reinterpret_cast<std::uint8_t*>(scratch->converted)
                         : static_cast<std::uint8_t*>(std::malloc(static_cast<std::size_t>(
                               scratch->block_samples * load.bytes_per_sample)));
    if (scratch->bytes == nullptr) {
        std::free(scratch->converted);
        return false;
    }
    return true;
}

// Stores the `got` samples of one block that was read: converted into the
// result, or converted and handed to the sink, which writes into the result.
// Grows the result first when they might not fit. Returns false when memory
// runs out.
bool store_block(loading* load, const block_scratch& scratch, std::int64_t got)
{
    if (load->stored + room_for(*load, got) > load->capacity) {
        const std::int64_t capacity =
            std::min(room_for(*load, load->sample_total),
                     std::max(2 * load->capacity, load->stored + room_for(*load, got)));
        if (!resize_samples(&load->samples, capacity)) {
            return false;
        }
        load->capacity = capacity;
    }
    if (load->sink == nullptr) {
        convert_samples(scratch.bytes, got, load->bits_per_sample, load->samples + load->stored);
        load->stored += got;
    } else {
        if (!scratch.read_as_host) {
            convert_samples(scratch.bytes, got, load->bits_per_sample, scratch.converted);
        }
        load->stored += load->sink(scratch.converted, static_cast<std::int32_t>(got),
                                   load->samples + load->stored, load->context);
    }
    load->read += got;
    return true;
}

// Reads and stores block after block until the data size is read or the
// stream ends (or fails to read). Returns false when memory runs out.
bool read_blocks(loading* load)
{
    block_scratch scratch;
    if (!make_scratch(*load, &scratch)) {
        return false;
    }
    bool stored = true;
    while (stored && load->read < load->sample_total) {
        const auto wanted_bytes = static_cast<std::size_t>(
            std::min(scratch.block_samples, load->sample_total - load->read)
            * load->bytes_per_sample);
        const std::size_t got_bytes = std::fread(scratch.bytes, 1, wanted_bytes, load->stream);
        // A sample cut off by the end of the stream is dropped.
        const auto got = static_cast<std::int64_t>(got_bytes / load->bytes_per_sample);
        stored = store_block(load, scratch, got);
        if (got_bytes < wanted_bytes) {
            break;  // the end of the stream, or a read error
        }
    }
    free_scratch(&scratch);
    return stored;
}

// Both loaders. Without a sink the converted samples go straight into the
// array; with one they go through a block of scratch, and the sink stores at
// most one sample per frame.
status load_blocks(std::FILE* stream, std::int32_t data_size, std::uint16_t bits_per_sample,
                   std::uint16_t frame_samples, pcm_block_sink sink, void* context,
                   std::int16_t** samples, std::int32_t* sample_count, std::int32_t* stored_count)
{
    *samples = nullptr;
    *sample_count = 0;
    *stored_count = 0;
    const int bytes_per_sample = bits_per_sample / 8;  // a width of 12 gives 1
    if (bytes_per_sample == 0) {
        return failure(error_code::unsupported_width);
    }
    loading load{};
    load.stream = stream;
    load.bits_per_sample = bits_per_sample;
    load.bytes_per_sample = bytes_per_sample;
    load.sink = sink;
    load.context = context;
    load.frame = sink != nullptr ? std::max<std::uint16_t>(frame_samples, 1) : 1;
    load.sample_total = data_size > 0 ? data_size / bytes_per_sample : 0;

    // The room comes before the width test, so a failed allocation is reported
    // first even for a width that is refused.
    load.capacity = room_for(load, first_capacity(stream, load.sample_total, bytes_per_sample));
    if (!resize_samples(&load.samples, load.capacity)) {
        return out_of_memory();
    }
    // A file's room is what it holds: every page will be written.
    map_pages_at_once(load.samples, static_cast<std::size_t>(load.capacity) * sizeof(std::int16_t));
    if (!supported_width(bits_per_sample)) {
        std::free(load.samples);
        return failure(error_code::unsupported_width);
    }
    if (load.sample_total > 0 && !read_blocks(&load)) {
        std::free(load.samples);
        return out_of_memory();
    }

    *samples = load.samples;
    *sample_count = static_cast<std::int32_t>(load.read);
    *stored_count = static_cast<std::int32_t>(load.stored);
    return {};
}

}  // namespace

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

status load_pcm_samples(std::FILE* stream, std::int32_t data_size, std::uint16_t bits_per_sample,
                        std::int16_t** samples, std::int32_t* sample_count)
{
    std::int32_t stored = 0;
    return load_blocks(stream, data_size, bits_per_sample, 1, nullptr, nullptr, samples,
                       sample_count, &stored);
}

status load_pcm_frames(std::FILE* stream, std::int32_t data_size, std::uint16_t bits_per_sample,
                       std::uint16_t frame_samples, pcm_block_sink sink, void* context,
                       std::int16_t** samples, std::int32_t* sample_count,
                       std::int32_t* stored_count)
{
    return load_blocks(stream, data_size, bits_per_sample, frame_samples, sink, context, samples,
                       sample_count, stored_count);
}
