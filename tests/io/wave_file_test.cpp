/*
 * Checks the reading and writing of WAVE headers and the little-endian helpers beside them. Small
 * builders join chunks byte by byte, so sizes and ids can be wrong on purpose; the reader's
 * result, fields and stream position are then compared with a table. The writer is checked against
 * bytes from the same builders and by reading its output back. A pipe, a sparse file and a sink
 * that fills up cover streams that cannot seek, large offsets and failed writes.
 */
#include "io/wave_file.h"

#include <gtest/gtest.h>

#include <fcntl.h>
#include <unistd.h>

#include <climits>
#include <cstdio>
#include <cstring>
#include <string>
#include <tuple>
#include <vector>

#include "support/byte_stream.h"
#include "support/temp_dir.h"
#include "support/wave_bytes.h"

namespace {

// A chunk header and a body, which need not be as long as `size` says.
std::string chunk(const std::string& id, std::uint32_t size, const std::string& body)
{
    // Nothing is padded or checked: a caller that wants the pad byte of an odd chunk puts it into
    // the body, and the id must have 4 characters.
    return id + le32(size) + body;
}

// The fields agree: 2 channels of 16 bits make a block of 4 bytes, and 44100 blocks per second
// make 176400 bytes.
const wave_format CD_STEREO = {1, 2, 44100, 176400, 4, 16};

std::string record(const wave_format& f)
{
    return le16(f.format_tag) + le16(f.channels) + le32(f.sample_rate) + le32(f.avg_bytes_per_sec)
        + le16(f.block_align) + le16(f.bits_per_sample);
}

const std::string FMT = chunk("fmt ", 16, record(CD_STEREO));
const std::string DATA = chunk("data", 4, "abcd");

// The container size leaves out the first 8 bytes: with FMT and DATA it is 4 + 24 + 12 = 40 in a
// file of 48 bytes.
std::string wave(const std::string& chunks, const std::string& first_four = "RIFF",
                 const std::string& form_type = "WAVE")
{
    return first_four + le32(static_cast<std::uint32_t>(4 + chunks.size())) + form_type + chunks;
}

auto fields(const wave_format& f)
{
    return std::make_tuple(f.format_tag, f.channels, f.sample_rate, f.avg_bytes_per_sec,
                           f.block_align, f.bits_per_sample);
}

// Everything written to a stream, read back from its start.
std::string contents(std::FILE* stream)
{
    std::fflush(stream);
    std::rewind(stream);
    std::string bytes;
    // An int keeps the byte 0xFF apart from EOF.
    for (int c; (c = std::fgetc(stream)) != EOF;) {
        bytes += static_cast<char>(c);
    }
    return bytes;
}

TEST(ValueReaders, AssembleLittleEndianNumbers)
{
    byte_stream in(std::string("\xff" "\x34\x12" "\xff\xff" "\x12\x34\x56" "\xff\xff\xff"
                               "\x78\x56\x34\x12" "\x00\x00\x00\x80", 19));
    std::uint8_t byte = 0;
    std::uint16_t value16 = 0;
    std::int32_t value24 = 0;
    std::uint32_t value32 = 0;
    ASSERT_EQ(read_byte(in.file, &byte), 0);
    EXPECT_EQ(byte, 255);
    ASSERT_EQ(read_le16(in.file, &value16), 0);
    EXPECT_EQ(value16, 0x1234);
    ASSERT_EQ(read_le16(in.file, &value16), 0);
    EXPECT_EQ(value16, 0xFFFF);
    ASSERT_EQ(read_le24(in.file, &value24), 0);
    EXPECT_EQ(value24, 0x563412);
    ASSERT_EQ(read_le24(in.file, &value24), 0);
    EXPECT_EQ(value24, 0xFFFFFF);  // never sign-extended
    ASSERT_EQ(read_le32(in.file, &value32), 0);
    EXPECT_EQ(value32, 0x12345678u);
    ASSERT_EQ(read_le32(in.file, &value32), 0);
    EXPECT_EQ(value32, 0x80000000u);
}

TEST(ValueReaders, ShortReadFailsAndLeavesTheOutputUntouched)
{
    // Every reader meets a stream that ends one byte or more too early.
    const std::string full("fmt \x10\x00\x00\x00", 8);
    // Lengths run from 0 to 7. A reader is tried only while fewer bytes are there than it needs;
    // the chunk header needs 8, so it runs each time.
    for (std::size_t present = 0; present < full.size(); ++present) {
        SCOPED_TRACE(present);
        const std::string bytes = full.substr(0, present);
        if (present < 1) {
            byte_stream in(bytes);
            std::uint8_t value = 7;
            EXPECT_EQ(read_byte(in.file, &value), -1);
            EXPECT_EQ(value, 7);
        }
        if (present < 2) {
            byte_stream in(bytes);
            std::uint16_t value = 7;
            EXPECT_EQ(read_le16(in.file, &value), -1);
            EXPECT_EQ(value, 7);
        }
        if (present < 3) {
            byte_stream in(bytes);
            std::int32_t value = 7;
            EXPECT_EQ(read_le24(in.file, &value), -1);
            EXPECT_EQ(value, 7);
        }
        if (present < 4) {
            byte_stream in(bytes);
            std::uint32_t value = 7;
            EXPECT_EQ(read_le32(in.file, &value), -1);
            EXPECT_EQ(value, 7u);
            byte_stream raw(bytes);
            char buffer[4] = {'x', 'x', 'x', 'x'};
            EXPECT_EQ(read_raw(raw.file, buffer, 4), -1);
            EXPECT_EQ(std::string(buffer, 4), "xxxx");
        }
        byte_stream in(bytes);
        // With 4 to 7 bytes present the id has arrived whole, yet chunk_id must keep its old
        // content: a header is stored complete or not at all.
        chunk_header header = {{'x', 'x', 'x', 'x'}, 7};
        EXPECT_EQ(read_chunk_header(in.file, &header), -1);
        EXPECT_EQ(std::string(header.chunk_id, 4), "xxxx");
        EXPECT_EQ(header.chunk_size, 7u);
    }
}

TEST(ValueReaders, RawReadOfNoBytesSucceedsWithoutReading)
{
    byte_stream in("ab");
    char buffer[1] = {'z'};
    EXPECT_EQ(read_raw(in.file, buffer, 0), 0);
    EXPECT_EQ(buffer[0], 'z');
    EXPECT_EQ(std::ftell(in.file), 0);
    EXPECT_EQ(read_raw(in.file, buffer, -1), -1);
}

struct header_case {
    const char* name;
    std::string bytes;
    std::int32_t result;
    wave_format format;  // checked when the result is not -1
    long body_offset;    // where the stream stands after a success
};

TEST(ReadWaveHeader, AcceptsTheVariantsAndRejectsTheRest)
{
    const std::string chunks = FMT + DATA;
    const std::string rec = record(CD_STEREO);
    const std::string list = chunk("LIST", 26, std::string(26, 'L'));
    const std::string fmt18 = chunk("fmt ", 18, rec + "xx");
    const std::string fmt40 = chunk("fmt ", 40, rec + le16(22) + std::string(22, 'e'));
    const std::string fmt14 = chunk("fmt ", 14, rec.substr(0, 14));
    // The chunk says 14 bytes but a 16-byte record is read, so the last field takes the letters
    // "da": 100 + 97 * 256 = 24932. The data chunk is still found at byte 34, where the 14 bytes
    // end, so its body starts at 42.
    const wave_format borrowed = {1, 2, 44100, 176400, 4, 'd' | 'a' << 8};  // from "data"
    const std::string odd = chunk("junk", 3, std::string("abc\0", 4));  // with its pad byte
    // Has no body behind its claimed size, so the search must fail and not pick up the data chunk
    // that follows directly.
    const std::string huge = chunk("junk", 0xFFFFFFFFu, "");
    // The body offset is 12 bytes, plus the chunks ahead of data, plus 8: a LIST chunk of 34 bytes
    // moves it from 44 to 78, and data ahead of fmt gives 20. Wrong container sizes do no harm,
    // and a data size past the end is returned as claimed. 2^31 comes back as INT32_MIN and counts
    // as success; 2^32 - 1 becomes -1, the same as failure.
    const header_case cases[] = {
        {"plain", wave(chunks), 4, CD_STEREO, 44},
        {"any first four bytes", wave(chunks, "XYZW"), 4, CD_STEREO, 44},
        {"container size 0", "RIFF" + le32(0) + "WAVE" + chunks, 4, CD_STEREO, 44},
        {"container size past the end", "RIFF" + le32(99999) + "WAVE" + chunks, 4, CD_STEREO, 44},
        {"container size ends before data", "RIFF" + le32(28) + "WAVE" + chunks, 4, CD_STEREO, 44},
        {"form type WAVF", wave(chunks, "RIFF", "WAVF"), -1, {}, 0},
        {"form type in lower case", wave(chunks, "RIFF", "wave"), -1, {}, 0},
        {"chunk between fmt and data", wave(FMT + list + DATA), 4, CD_STEREO, 78},
        {"data before fmt", wave(DATA + FMT), 4, CD_STEREO, 20},
        {"fmt of 18 bytes", wave(fmt18 + DATA), 4, CD_STEREO, 46},
        {"fmt of 40 bytes", wave(fmt40 + DATA), 4, CD_STEREO, 68},
        {"fmt of 14 bytes borrows two", wave(fmt14 + DATA), 4, borrowed, 42},
        {"FMT in upper case", wave(chunk("FMT ", 16, rec) + DATA), -1, {}, 0},
        {"fmt without its blank", wave(chunk(std::string("fmt\0", 4), 16, rec) + DATA), -1, {}, 0},
        {"Data capitalised", wave(FMT + chunk("Data", 4, "abcd")), -1, {}, 0},
        {"odd chunk ahead of data", wave(FMT + odd + DATA), 4, CD_STEREO, 56},
        {"odd data chunk", wave(FMT + chunk("data", 3, "abc")), 3, CD_STEREO, 44},
        {"data size 0", wave(FMT + chunk("data", 0, "")), 0, CD_STEREO, 44},
        {"data larger than the file", wave(FMT + chunk("data", 1000, "ab")), 1000, CD_STEREO, 44},
        {"data of 2^31 bytes", wave(FMT + chunk("data", 1u << 31, "")), INT32_MIN, CD_STEREO, 44},
        {"data of 2^32 - 1 bytes", wave(FMT + chunk("data", 0xFFFFFFFFu, "")), -1, {}, 0},
        {"no data chunk", wave(FMT + list), -1, {}, 0},
        {"no fmt chunk", wave(list + DATA), -1, {}, 0},
        {"chunk of 2^32 - 1 bytes ahead of data", wave(FMT + huge + DATA), -1, {}, 0},
        {"ends within 12 bytes", "RIFF" + le32(0) + "WA", -1, {}, 0},
        {"ends inside the record", wave(chunk("fmt ", 16, rec.substr(0, 10))), -1, {}, 0},
    };
    for (const header_case& c : cases) {
        SCOPED_TRACE(c.name);
        byte_stream in(c.bytes);
        wave_format format{};
        EXPECT_EQ(read_wave_header(in.file, &format), c.result);
        // A failure may leave the fields half filled, so they and the position are compared only
        // after a success.
        if (c.result != -1) {
            EXPECT_EQ(fields(format), fields(c.format));
            EXPECT_EQ(std::ftell(in.file), c.body_offset);
        }
    }
}

TEST(ReadWaveHeader, KeepsTheFieldsReadBeforeAFailure)
{
    // Seven bytes hold the tag, the channels and three of the four bytes of the sample rate, so
    // the rate and the fields after it keep their 9.
    byte_stream in(wave(chunk("fmt ", 16, record(CD_STEREO).substr(0, 7))));
    wave_format format = {9, 9, 9, 9, 9, 9};
    EXPECT_EQ(read_wave_header(in.file, &format), -1);
    EXPECT_EQ(fields(format), fields(wave_format{1, 2, 9, 9, 9, 9}));
}

TEST(ReadWaveHeader, StreamThatCannotSeekFails)
{
    int ends[2];
    ASSERT_EQ(pipe(ends), 0);
    const std::string bytes = wave(FMT + DATA);
    ASSERT_EQ(write(ends[1], bytes.data(), bytes.size()), static_cast<ssize_t>(bytes.size()));
    // A reader that runs out of bytes now meets the end of file and does not wait. The 48 bytes
    // fit into the pipe, so the write above needed no reader.
    close(ends[1]);
    std::FILE* in = fdopen(ends[0], "rb");
    ASSERT_NE(in, nullptr);
    wave_format format{};
    EXPECT_EQ(read_wave_header(in, &format), -1);
    std::fclose(in);
}

TEST(ReadWaveHeader, SkipsAChunkOf2GiBForward)
{
    // A sparse file: an odd chunk of 2^31 + 1 bytes (and its pad byte) lies
    // between fmt and data.
    temp_dir dir;
    const std::string path = dir.file("big.wav");
    std::FILE* out = std::fopen(path.c_str(), "wb");
    ASSERT_NE(out, nullptr);
    // The head is 12 + 24 + 8 = 44 bytes. As a signed 32-bit number 0x80000001 is negative, so a
    // skip computed that way would go backward.
    const std::string head = wave(FMT + chunk("junk", 0x80000001u, ""));
    const off_t data_offset = static_cast<off_t>(head.size()) + 0x80000002LL;
    std::fwrite(head.data(), 1, head.size(), out);
    // Writing after a seek past the end leaves a hole, which takes hardly any disk space where the
    // file system supports it.
    if (fseeko(out, data_offset, SEEK_SET) != 0) {
        std::fclose(out);
        GTEST_SKIP() << "cannot make a sparse file of 2 GiB";
    }
    std::fwrite(DATA.data(), 1, DATA.size(), out);
    // Buffered bytes may reach the disk only here, so fclose can be the first call to report a
    // failed write.
    if (std::fclose(out) != 0) {
        GTEST_SKIP() << "cannot make a sparse file of 2 GiB";
    }

    std::FILE* in = std::fopen(path.c_str(), "rb");
    ASSERT_NE(in, nullptr);
    wave_format format{};
    EXPECT_EQ(read_wave_header(in, &format), 4);
    EXPECT_EQ(ftello(in), data_offset + 8);
    std::fclose(in);
}

struct writer_case {
    std::int32_t data_size;
    std::string extra;
    std::uint32_t container_size;
};

TEST(WriteWaveHeader, LaysOutTheHeaderAndReadsBack)
{
    // The container size is the data size plus the extra bytes plus 36: 4 for the form type, 24
    // for the fmt chunk and 8 for the data header. INT32_MAX + 36 is 0x80000023, which fits only
    // an unsigned field.
    const writer_case cases[] = {
        {1000, "", 1036},
        {1000, "\xab\xcd", 1038},
        {0, "", 36},
        {INT32_MAX, "", 0x80000023u},  // the 32-bit field wraps without overflow
        {INT32_MAX, std::string(32766, 'x'), 0x80000023u + 32766},
    };
    for (const writer_case& c : cases) {
        SCOPED_TRACE(c.data_size);
        SCOPED_TRACE(c.extra.size());
        const auto extra_length = static_cast<std::int32_t>(c.extra.size());
        // The extra bytes count as part of the fmt chunk: they raise its size and stand between
        // the record and the data chunk.
        const std::string expected = "RIFF" + le32(c.container_size) + "WAVE"
            + chunk("fmt ", 16 + static_cast<std::uint32_t>(extra_length), record(CD_STEREO))
            + c.extra + chunk("data", static_cast<std::uint32_t>(c.data_size), "");

        std::FILE* stream = std::tmpfile();
        ASSERT_NE(stream, nullptr);
        const auto* extra = reinterpret_cast<const std::uint8_t*>(c.extra.data());
        // Without extra bytes the pointer is null, so the writer must accept null with length 0.
        EXPECT_EQ(write_wave_header(stream, &CD_STEREO, c.data_size,
                                    extra_length == 0 ? nullptr : extra, extra_length),
                  0);
        EXPECT_EQ(std::ftell(stream), 44 + extra_length);
        EXPECT_EQ(contents(stream), expected);

        std::rewind(stream);
        wave_format format{};
        EXPECT_EQ(read_wave_header(stream, &format), c.data_size);
        EXPECT_EQ(fields(format), fields(CD_STEREO));
        EXPECT_EQ(std::ftell(stream), 44 + extra_length);
        std::fclose(stream);
    }
}

// A write-only, unbuffered stream that accepts `limit` bytes and fails every
// write after them.
struct limited_sink {
    std::string accepted;
    std::size_t limit = 0;
};

ssize_t limited_write(void* cookie, const char* data, std::size_t size)
{
    auto* sink = static_cast<limited_sink*>(cookie);
    std::size_t room = sink->limit - sink->accepted.size();
    if (room == 0) {
        return -1;
    }
    // A write that crosses the limit is taken in part, so a full sink holds exactly the first
    // limit bytes.
    std::size_t taken = size < room ? size : room;
    sink->accepted.append(data, taken);
    return static_cast<ssize_t>(taken);
}

TEST(WriteWaveHeader, StopsAtTheFirstFailedWrite)
{
    std::FILE* reference = std::tmpfile();
    ASSERT_NE(reference, nullptr);
    ASSERT_EQ(write_wave_header(reference, &CD_STEREO, 1000, nullptr, 0), 0);
    const std::string header = contents(reference);
    std::fclose(reference);
    ASSERT_EQ(header.size(), 44u);

    // Limits 0 to 43 cut the header at each byte in turn; 44 lets it through whole and is the only
    // round that succeeds.
    for (std::size_t limit = 0; limit <= header.size(); ++limit) {
        SCOPED_TRACE(limit);
        limited_sink sink;
        sink.limit = limit;
        std::FILE* stream = fopencookie(&sink, "w", {nullptr, limited_write, nullptr, nullptr});
        ASSERT_NE(stream, nullptr);
        // Without a buffer the writer sees a failure at once. With one, the 44 bytes could be held
        // back and the failure would appear only at fclose.
        std::setvbuf(stream, nullptr, _IONBF, 0);
        EXPECT_EQ(write_wave_header(stream, &CD_STEREO, 1000, nullptr, 0),
                  limit < header.size() ? -1 : 0);
        EXPECT_EQ(sink.accepted, header.substr(0, limit));
        std::fclose(stream);
    }
}

TEST(ValueWriters, SplitNumbersLowByteFirst)
{
    std::FILE* stream = std::tmpfile();
    ASSERT_NE(stream, nullptr);
    const chunk_header header = {{'a', 'b', 'c', 'd'}, 0x01020304u};
    EXPECT_EQ(write_le16(stream, 0xABCD1234u), 0);  // only the low 16 bits
    EXPECT_EQ(write_le32(stream, 0x89ABCDEFu), 0);
    EXPECT_EQ(write_chunk_header(stream, &header), 0);
    EXPECT_EQ(write_raw(stream, "zz", 0), 0);
    EXPECT_EQ(write_raw(stream, "zz", -1), -1);
    // The literal is split because a, b, c and d are hex digits and would otherwise extend the
    // escape \x89. No "zz" appears, so neither write_raw call stored a byte.
    EXPECT_EQ(contents(stream), "\x34\x12\xef\xcd\xab\x89" "abcd\x04\x03\x02\x01");
    std::fclose(stream);
}

}  // namespace
