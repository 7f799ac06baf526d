/*
 * Reads and writes the chunk headers, format record and 16-bit samples of WAVE files on a C
 * stream. Multi-byte reads go through read_bytes, multi-byte writes through write_byte, and the
 * record and header functions join such calls with ||, so the order of the calls is the byte order
 * of the file and the first failure stops the rest. Reading a header rests on seek_chunk, which
 * starts from the front of the file for each name. Apart from the stream and its position nothing
 * is kept between calls, so sample data has to be read or written directly after its header.
 */
#include "io/wave_file.h"

#include <sys/types.h>

#include <cstdlib>
#include <cstring>

namespace {

// Chunks are walked with 64-bit offsets, so a size of 2^31 or more moves the
// stream forward, never backwards.
static_assert(sizeof(off_t) >= 8, "chunk sizes need 64-bit seek offsets");

constexpr off_t FIRST_CHUNK_OFFSET = 12;  // after the container id, size and form type
// The sum of the field widths 2 + 2 + 4 + 4 + 2 + 2, which has to match what write_fmt_record puts
// out.
constexpr std::uint32_t FMT_RECORD_BYTES = 16;
// 4 + 8 + 16 + 8. The RIFF header's own 8 bytes are not counted, which is why a file with no extra
// bytes has 44 bytes ahead of its samples.
constexpr std::uint32_t RIFF_FIXED_BYTES = 36;  // "WAVE", fmt header, record, data header

// Reads `count` bytes one request at a time into `bytes`.
std::int32_t read_bytes(std::FILE* stream, std::uint8_t* bytes, int count)
{
    for (int i = 0; i < count; ++i) {
        int byte = std::fgetc(stream);
        // The test comes before the narrowing: a stored 0xFF arrives as 255, distinct from the
        // negative EOF, and the two could be confused once cut to 8 bits.
        if (byte == EOF) {
            return -1;
        }
        bytes[i] = static_cast<std::uint8_t>(byte);
    }
    return 0;
}

std::int32_t write_byte(std::FILE* stream, std::uint32_t value)
{
    return std::fputc(static_cast<int>(value & 0xFF), stream) == EOF ? -1 : 0;
}

// Walks the chunk list from its first chunk to the one named `identifier` and
// leaves the stream just past its header. Returns 0 with the chunk's size in
// `size`, or -1.
std::int32_t seek_chunk(std::FILE* stream, const char* identifier, std::uint32_t* size)
{
    // An absolute seek makes each search independent of where the last one stopped, and its
    // success also clears an end-of-file mark left by a search that ran out.
    if (fseeko(stream, FIRST_CHUNK_OFFSET, SEEK_SET) != 0) {
        return -1;
    }
    chunk_header header;
    // Seeking past the end of a regular file succeeds, so a chunk size larger than the file shows
    // up here, as a header that cannot be read.
    while (read_chunk_header(stream, &header) == 0) {
        if (std::memcmp(header.chunk_id, identifier, sizeof header.chunk_id) == 0) {
            *size = header.chunk_size;
            return 0;
        }
        // An odd-sized body is followed by a pad byte that its size does not count.
        off_t body_bytes = static_cast<off_t>(header.chunk_size) + (header.chunk_size & 1);
        // A size of 5 moves 6 bytes. The sum is made in off_t, so 0xFFFFFFFF plus its pad byte
        // gives 2^32 instead of wrapping to 0 and staying put.
        if (fseeko(stream, body_bytes, SEEK_CUR) != 0) {
            return -1;
        }
    }
    return -1;
}

}  // namespace

std::int32_t read_raw(std::FILE* stream, void* buffer, std::int32_t length)
{
    if (length < 0) {
        return -1;
    }
    if (length == 0) {
        return 0;
    }
    // The bytes arrive in scratch first, so that a short read leaves the
    // caller's buffer as it was.
    const auto length_bytes = static_cast<std::size_t>(length);
    std::uint8_t small[16];
    // Short reads such as the 4-byte identifiers fit the array and need no heap allocation.
    void* scratch = length_bytes <= sizeof small ? small : std::malloc(length_bytes);
    if (scratch == nullptr) {
        return -1;
    }
    // Bytes that did arrive in a short read are still consumed, so the stream does not return to
    // where it stood.
    const bool whole = std::fread(scratch, 1, length_bytes, stream) == length_bytes;
    if (whole) {
        std::memcpy(buffer, scratch, length_bytes);
    }
    if (scratch != small) {
        std::free(scratch);
    }
    return whole ? 0 : -1;
}

std::int32_t read_byte(std::FILE* stream, std::uint8_t* out)
{
    // Passing `out` directly is fine for a single byte, since read_bytes stores nothing when its
    // first byte is missing; the wider readers need a local array.
    return read_bytes(stream, out, 1);
}

std::int32_t read_le16(std::FILE* stream, std::uint16_t* out)
{
    std::uint8_t b[2];
    if (read_bytes(stream, b, 2) != 0) {
        return -1;
    }
    *out = static_cast<std::uint16_t>(b[0] | b[1] << 8);
    return 0;
}

std::int32_t read_le24(std::FILE* stream, std::int32_t* out)
{
    std::uint8_t b[3];
    if (read_bytes(stream, b, 3) != 0) {
        return -1;
    }
    *out = b[0] | b[1] << 8 | b[2] << 16;
    return 0;
}

std::int32_t read_le32(std::FILE* stream, std::uint32_t* out)
{
    // The bytes are widened to 32 unsigned bits before shifting, because a top byte of 0x80 or
    // more shifted by 24 would not fit a signed int.
    std::uint8_t b[4];
    if (read_bytes(stream, b, 4) != 0) {
        return -1;
    }
    *out = static_cast<std::uint32_t>(b[0]) | static_cast<std::uint32_t>(b[1]) << 8
        | static_cast<std::uint32_t>(b[2]) << 16 | static_cast<std::uint32_t>(b[3]) << 24;
    return 0;
}

std::int32_t read_chunk_header(std::FILE* stream, chunk_header* header)
{
    // Filled locally because the identifier may arrive while the size is cut off.
    chunk_header read;
    if (read_raw(stream, read.chunk_id, sizeof read.chunk_id) != 0
        || read_le32(stream, &read.chunk_size) != 0) {
        return -1;
    }
    *header = read;
    return 0;
}

std::int32_t read_fmt_record(std::FILE* stream, wave_format* format)
{
    if (read_le16(stream, &format->format_tag) != 0 || read_le16(stream, &format->channels) != 0
        || read_le32(stream, &format->sample_rate) != 0
        || read_le32(stream, &format->avg_bytes_per_sec) != 0
        || read_le16(stream, &format->block_align) != 0
        || read_le16(stream, &format->bits_per_sample) != 0) {
        return -1;
    }
    return 0;
}

std::int32_t find_chunk(std::FILE* stream, const char* identifier)
{
    std::uint32_t size = 0;
    if (seek_chunk(stream, identifier, &size) != 0) {
        return -1;
    }
    return static_cast<std::int32_t>(size);
}

std::int32_t read_wave_header(std::FILE* stream, wave_format* format)
{
    chunk_header container;  // any identifier and size pass
    char form_type[4];
    // These 12 bytes come from the current position, while the chunk search seeks to offset 12 of
    // the file; the two agree only when the header starts the file.
    if (read_chunk_header(stream, &container) != 0
        || read_raw(stream, form_type, sizeof form_type) != 0
        || std::memcmp(form_type, "WAVE", sizeof form_type) != 0) {
        return -1;
    }
    // Any fmt size is accepted: the record is always its first 16 bytes, and a
    // shorter chunk lends the record the bytes that follow it.
    std::uint32_t fmt_size = 0;
    if (seek_chunk(stream, "fmt ", &fmt_size) != 0 || read_fmt_record(stream, format) != 0) {
        return -1;
    }
    // The search begins again at the first chunk, so it does not matter where the record ended: an
    // fmt chunk of 18 or 40 bytes is skipped by its own size.
    return find_chunk(stream, "data");
}

std::int32_t write_raw(std::FILE* stream, const void* data, std::int32_t length)
{
    if (length < 0) {
        return -1;
    }
    // Returning before `data` is touched is what lets write_wave_header pass a null `extra` with
    // length 0.
    if (length == 0) {
        return 0;
    }
    std::size_t length_bytes = static_cast<std::size_t>(length);
    return std::fwrite(data, 1, length_bytes, stream) == length_bytes ? 0 : -1;
}

std::int32_t write_le16(std::FILE* stream, std::uint32_t value)
{
    if (write_byte(stream, value) != 0 || write_byte(stream, value >> 8) != 0) {
        return -1;
    }
    return 0;
}

std::int32_t write_le32(std::FILE* stream, std::uint32_t value)
{
    if (write_byte(stream, value) != 0 || write_byte(stream, value >> 8) != 0
        || write_byte(stream, value >> 16) != 0 || write_byte(stream, value >> 24) != 0) {
        return -1;
    }
    return 0;
}

std::int32_t write_chunk_header(std::FILE* stream, const chunk_header* header)
{
    if (write_raw(stream, header->chunk_id, sizeof header->chunk_id) != 0
        || write_le32(stream, header->chunk_size) != 0) {
        return -1;
    }
    return 0;
}

std::int32_t write_fmt_record(std::FILE* stream, const wave_format* format)
{
    // The fields go out as given: the byte rate and block alignment are not derived from the
    // others, so the caller keeps them consistent.
    if (write_le16(stream, format->format_tag) != 0 || write_le16(stream, format->channels) != 0
        || write_le32(stream, format->sample_rate) != 0
        || write_le32(stream, format->avg_bytes_per_sec) != 0
        || write_le16(stream, format->block_align) != 0
        || write_le16(stream, format->bits_per_sample) != 0) {
        return -1;
    }
    return 0;
}

void encode_le16_samples(const std::int16_t* samples, std::int32_t count, std::uint8_t* bytes)
{
    for (std::int32_t i = 0; i < count; ++i) {
        // Going through the unsigned type keeps the bit pattern and makes the shift well defined:
        // -2 becomes 0xFFFE and is stored as FE FF.
        const auto value = static_cast<std::uint16_t>(samples[i]);
        bytes[2 * i] = static_cast<std::uint8_t>(value & 0xFF);
        bytes[2 * i + 1] = static_cast<std::uint8_t>(value >> 8);
    }
}

std::int32_t write_le16_samples(std::FILE* stream, const std::int16_t* samples,
                                std::int32_t count)
{
    constexpr std::int32_t BLOCK = 4096;
    std::uint8_t bytes[2 * BLOCK];
    for (std::int32_t first = 0; first < count; first += BLOCK) {
        // 10000 samples go out as blocks of 4096, 4096 and 1808; blocks written before a failure
        // stay in the stream.
        const std::int32_t n = count - first < BLOCK ? count - first : BLOCK;
        encode_le16_samples(samples + first, n, bytes);
        if (write_raw(stream, bytes, 2 * n) != 0) {
            return -1;
        }
    }
    return 0;
}

std::int32_t write_wave_header(std::FILE* stream, const wave_format* format,
                               std::int32_t data_size, const std::uint8_t* extra,
                               std::int32_t extra_length)
{
    // The sizes are 32-bit fields of the file: unsigned arithmetic wraps where
    // signed arithmetic would overflow.
    const std::uint32_t data_bytes = static_cast<std::uint32_t>(data_size);
    const std::uint32_t extra_bytes = static_cast<std::uint32_t>(extra_length);
    // With 2 extra bytes and 1000 data bytes this size is 1038 and the fmt size 18, so a reader
    // that skips by size lands on the data header.
    const chunk_header riff = {{'R', 'I', 'F', 'F'}, RIFF_FIXED_BYTES + extra_bytes + data_bytes};
    const chunk_header fmt = {{'f', 'm', 't', ' '}, FMT_RECORD_BYTES + extra_bytes};
    const chunk_header data = {{'d', 'a', 't', 'a'}, data_bytes};

    // Every size is settled beforehand, so nothing is patched later and the stream need not seek.
    // A failure midway leaves a partial header behind.
    if (write_chunk_header(stream, &riff) != 0 || write_raw(stream, "WAVE", 4) != 0
        || write_chunk_header(stream, &fmt) != 0 || write_fmt_record(stream, format) != 0
        || write_raw(stream, extra, extra_length) != 0
        || write_chunk_header(stream, &data) != 0) {
        return -1;
    }
    return 0;
}
