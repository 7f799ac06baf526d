#pragma once

#include <cstdint>
#include <cstdio>

#include "common/types.h"

// The 8 bytes ahead of every chunk of a RIFF file.
struct chunk_header {
    char chunk_id[4];          // compared byte for byte, case-sensitively; no terminator
    std::uint32_t chunk_size;  // bytes of the body that follows, not counting a pad byte
};

// Every number in the file is little-endian and is assembled or split one byte
// at a time, so nothing here depends on the host's byte order. None of these
// functions prints anything or ends the process.

// Reads `length` bytes into `buffer` in one request. Returns 0, or -1 when fewer
// arrive, `length` is negative or no scratch for them can be had; after a
// failure `buffer` is as it was. A length of 0 succeeds without reading.
std::int32_t read_raw(std::FILE* stream, void* buffer, std::int32_t length);

// The value readers fetch one byte per request and write `out` only once all of
// their bytes were read. Each returns 0, or -1 at the end of the stream or on a
// read error, leaving `out` untouched.
std::int32_t read_byte(std::FILE* stream, std::uint8_t* out);
std::int32_t read_le16(std::FILE* stream, std::uint16_t* out);
// 3 bytes into 0 to 2^24 - 1; never sign-extended.
std::int32_t read_le24(std::FILE* stream, std::int32_t* out);
std::int32_t read_le32(std::FILE* stream, std::uint32_t* out);

// Reads the 4 identifier bytes and the 32-bit size. Returns 0, or -1 on a short
// read, leaving `header` untouched.
std::int32_t read_chunk_header(std::FILE* stream, chunk_header* header);

// Reads the six `wave_format` fields, 16 bytes, in their file order. Returns 0,
// or -1 at the first short read; the fields read before it keep their new values.
std::int32_t read_fmt_record(std::FILE* stream, wave_format* format);

// Walks the chunk list from file offset 12 and returns the chunk_size of the
// first chunk named `identifier` (4 bytes), with the stream just past its
// header; a size of 2^31 or more comes back negative. Returns -1 when the stream
// ends first or a seek fails, so a stream that cannot seek always fails.
std::int32_t find_chunk(std::FILE* stream, const char* identifier);

// Reads the header of the WAVE file whose first byte the stream stands at: any
// first four bytes, then "WAVE", a "fmt " chunk and a "data" chunk in either
// order. Fills `format` from the first 16 bytes of the fmt chunk and returns the
// data chunk's size in bytes with the stream at its first body byte, or -1.
std::int32_t read_wave_header(std::FILE* stream, wave_format* format);

// The writers return 0 once every byte was accepted, or -1 at the first write
// the stream reports as failed, after which they write nothing more.

// Writes `length` bytes of `data` in one request; a length of 0 writes nothing.
// A negative length writes nothing and returns -1.
std::int32_t write_raw(std::FILE* stream, const void* data, std::int32_t length);
// The low 16 bits of `value`, low byte first.
std::int32_t write_le16(std::FILE* stream, std::uint32_t value);
// The 32 bits of `value`, least significant byte first.
std::int32_t write_le32(std::FILE* stream, std::uint32_t value);
std::int32_t write_chunk_header(std::FILE* stream, const chunk_header* header);
// The six `wave_format` fields, 16 bytes, in their file order.
std::int32_t write_fmt_record(std::FILE* stream, const wave_format* format);

// The `count` samples as 16-bit little-endian values, 2 * count bytes at
// `bytes`: the sample data of a 16-bit PCM WAVE file on any host. A count of 0
// or less writes nothing.
void encode_le16_samples(const std::int16_t* samples, std::int32_t count, std::uint8_t* bytes);

// Writes the `count` samples as 16-bit little-endian values, a block at a
// time; a count of 0 or less writes nothing.
std::int32_t write_le16_samples(std::FILE* stream, const std::int16_t* samples,
                                std::int32_t count);

// Writes a whole header of 44 + extra_length bytes: "RIFF", 36 + E + D, "WAVE",
// the fmt chunk (16 + E bytes: the record, then the `extra` bytes as given) and
// the data chunk header with size D = data_size (bytes, written by the caller
// after it). `extra` may be null when extra_length is 0. The sizes are 32-bit
// and wrap modulo 2^32. No pad byte is added, so an odd extra_length leaves the
// fmt chunk odd-sized and unpadded.
std::int32_t write_wave_header(std::FILE* stream, const wave_format* format,
                               std::int32_t data_size, const std::uint8_t* extra,
                               std::int32_t extra_length);
