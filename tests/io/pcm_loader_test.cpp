/*
 * Checks loaders that turn 8-, 16-, 24- and 32-bit PCM bytes into 16-bit samples, whole or reduced
 * through a sink. A test opens a byte string as a memory stream, a disk file or a pipe, loads it
 * through a helper and compares the samples and the bytes left unread. Expected values come from
 * tables, from a reader that takes one sample at a time, or from the plain loader followed by the
 * sink's reduction. The helpers drain the stream, so each stream serves one load.
 */
#include "io/pcm_loader.h"

#include <gtest/gtest.h>

#include <malloc.h>
#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <random>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "io/wave_file.h"
#include "support/byte_stream.h"
#include "support/temp_dir.h"

namespace {

using samples = std::vector<std::int16_t>;

std::string rest_of(std::FILE* stream)
{
    std::string rest;
    char buffer[4096];
    for (std::size_t got; (got = std::fread(buffer, 1, sizeof buffer, stream)) > 0;) {
        rest.append(buffer, got);
    }
    return rest;
}

// A stream that cannot seek: `bytes` arrive through a pipe from a second
// thread, and the reading end is unbuffered, as standard input is.
struct pipe_stream {
    // Content larger than a pipe holds would block a single thread, so a second one writes while
    // the test reads. If pipe fails, file stays null and no thread starts; the tests assert on
    // that.
    explicit pipe_stream(const std::string& content) : bytes(content)
    {
        int ends[2];
        if (pipe(ends) != 0) {
            return;
        }
        file = fdopen(ends[0], "rb");
        std::setvbuf(file, nullptr, _IONBF, 0);
        writer = std::thread([this, write_end = ends[1]]() {
            for (std::size_t sent = 0; sent < bytes.size();) {
                ssize_t written = write(write_end, bytes.data() + sent, bytes.size() - sent);
                if (written <= 0) {
                    break;
                }
                sent += static_cast<std::size_t>(written);
            }
            // The reader meets its end of file only once this end is closed; otherwise rest_of
            // would wait forever.
            close(write_end);
        });
    }
    ~pipe_stream()
    {
        // The order matters: drain first so the writer can finish, since closing the reading end
        // earlier could raise SIGPIPE in it. The join comes last and is needed because destroying
        // a joinable std::thread terminates the program.
        if (file != nullptr) {
            rest_of(file);  // the writer must not block on a full pipe
            std::fclose(file);
            writer.join();
        }
    }
    pipe_stream(const pipe_stream&) = delete;
    pipe_stream& operator=(const pipe_stream&) = delete;

    std::string bytes;
    std::FILE* file = nullptr;
    std::thread writer;
};

struct loaded {
    samples values;
    std::string unread;  // what the stream still held afterwards
};

// Success must give a non-null array even for 0 samples. A count the loader left unset would still
// be -1 and fail the check.
loaded load(std::FILE* stream, std::int32_t data_size, std::uint16_t bits_per_sample)
{
    std::int32_t count = -1;
    std::int16_t* result = nullptr;
    EXPECT_TRUE(load_pcm_samples(stream, data_size, bits_per_sample, &result, &count).ok());
    EXPECT_NE(result, nullptr);
    EXPECT_GE(count, 0);
    loaded out{samples(result, result + count), rest_of(stream)};
    std::free(result);
    return out;
}

// The loader as one read request per sample through the value readers.
loaded load_one_at_a_time(std::FILE* stream, std::int32_t data_size,
                          std::uint16_t bits_per_sample)
{
    loaded out;
    // The division drops a partial sample: 11 bytes at 16 bits give 5. A width below 8 would
    // divide by zero, so callers pass 8, 16, 24 or 32.
    const std::int32_t total = data_size / (bits_per_sample / 8);
    for (std::int32_t i = 0; i < total; ++i) {
        std::uint8_t value8 = 0;
        std::uint16_t value16 = 0;
        std::int32_t value24 = 0;
        std::uint32_t value32 = 0;
        if (bits_per_sample == 8 && read_byte(stream, &value8) == 0) {
            // 8-bit samples are unsigned around 128: 0 gives -128 * 256 = -32768, and 255 gives
            // 127 * 256 = 32512.
            out.values.push_back(static_cast<std::int16_t>((value8 - 128) * 256));
        } else if (bits_per_sample == 16 && read_le16(stream, &value16) == 0) {
            out.values.push_back(static_cast<std::int16_t>(value16));
        } else if (bits_per_sample == 24 && read_le24(stream, &value24) == 0) {
            // read_le24 does not extend the sign, but the shift moves bit 23 to bit 15 and the
            // cast restores it: 0x800000 >> 8 is 0x8000, or -32768.
            out.values.push_back(static_cast<std::int16_t>(value24 >> 8));
        } else if (bits_per_sample == 32 && read_le32(stream, &value32) == 0) {
            out.values.push_back(static_cast<std::int16_t>(value32 >> 16));
        } else {
            // The bytes of a cut-off sample are used up by the failed read, so they do not show in
            // unread.
            break;
        }
    }
    out.unread = rest_of(stream);
    return out;
}

struct conversion_case {
    std::uint16_t bits;
    std::string bytes;
    samples values;
};

TEST(LoadPcmSamples, ConvertsEachWidthAtItsExtremes)
{
    // Explicit lengths keep the zero bytes, which would end a plain literal. Wider samples keep
    // their top 16 bits: 12 34 56 is 0x563412, and its upper part 0x5634 is 22068.
    const conversion_case cases[] = {
        {8, std::string("\x00\x80\xff\x7f\x81", 5), {-32768, 0, 32512, -256, 256}},
        {16, std::string("\x34\x12\xff\xff\x00\x80\xff\x7f\x00\x00", 10),
         {4660, -1, -32768, 32767, 0}},
        {24, std::string("\x12\x34\x56\xff\xff\x7f\x00\x00\x80\xff\xff\xff", 12),
         {22068, 32767, -32768, -1}},
        {32, std::string("\x00\x00\x00\x80\xff\xff\xff\x7f\x00\x00\x01\x00\xff\xff\xff\xff", 16),
         {-32768, 32767, 1, -1}},
    };
    for (const conversion_case& c : cases) {
        SCOPED_TRACE(c.bits);
        byte_stream in(c.bytes);
        EXPECT_EQ(load(in.file, static_cast<std::int32_t>(c.bytes.size()), c.bits).values,
                  c.values);
    }
}

struct count_case {
    const char* name;
    std::uint16_t bits;
    std::string bytes;
    std::int32_t data_size;
    std::size_t count;
    std::string unread;
};

TEST(LoadPcmSamples, ReadsWholeSamplesUpToTheSizeOrTheEndOfTheStream)
{
    const std::string bytes_301(301, '\x11');
    // The size is cut to whole samples first: 11 bytes at 16 bits become 10, so "AB" stays in the
    // stream. If the stream ends early instead, the bytes of a partial sample are read and
    // dropped: 301 bytes give 150 samples and leave nothing.
    const count_case cases[] = {
        {"11 bytes at 16 bits", 16, "0123456789AB", 11, 5, "AB"},
        {"1 byte at 16 bits", 16, "0x", 1, 0, "0x"},
        {"1000 bytes claimed, 301 present", 16, bytes_301, 1000, 150, ""},
        {"a 24-bit sample cut off", 24, "01234567", 9, 2, ""},
        {"a 32-bit sample cut off", 32, "0123456789abc", 16, 3, ""},
        {"8 bits, fewer than present", 8, "01234", 3, 3, "34"},
        {"size 0", 16, "0123", 0, 0, "0123"},
        {"an empty stream", 16, "", 100, 0, ""},
    };
    for (const count_case& c : cases) {
        SCOPED_TRACE(c.name);
        byte_stream in(c.bytes);
        loaded out = load(in.file, c.data_size, c.bits);
        EXPECT_EQ(out.values.size(), c.count);
        EXPECT_EQ(out.unread, c.unread);
    }
}

TEST(LoadPcmSamples, RefusesAnUnsupportedWidth)
{
    for (std::uint16_t bits : {0, 4, 7, 12, 20, 64}) {
        SCOPED_TRACE(bits);
        byte_stream in(std::string(100, '\x01'));
        std::int32_t count = -1;
        // Starts as a non-null address that is never dereferenced, so the null check below proves
        // the loader cleared it.
        std::int16_t* result = reinterpret_cast<std::int16_t*>(&count);
        EXPECT_EQ(load_pcm_samples(in.file, 100, bits, &result, &count).code,
                  error_code::unsupported_width);
        EXPECT_EQ(result, nullptr);
        EXPECT_EQ(count, 0);
        EXPECT_EQ(std::ftell(in.file), 0);  // nothing read
    }
}

TEST(LoadPcmSamples, BlockReadsMatchReadingOneSampleAtATime)
{
    // Sizes around the 1 MiB blocks, none a whole number of them; the stream
    // holds either a few bytes more than the size or a part of a sample less.
    temp_dir dir;
    std::mt19937 random(4);
    // At 16 bits these sizes also leave half a sample over: 1048577 bytes hold 524288 samples and
    // one byte, which must stay unread if present.
    const std::int32_t sizes[] = {1, 1048575, 1048577, 2 * 1048576 + 7};
    for (std::uint16_t bits : {8, 16, 24, 32}) {
        for (std::int32_t data_size : sizes) {
            for (std::int32_t slack : {5, -2}) {
                SCOPED_TRACE(bits);
                SCOPED_TRACE(data_size);
                SCOPED_TRACE(slack);
                // Size 1 with slack -2 would give a negative length, which becomes a huge size_t,
                // so at least one byte is made.
                std::string bytes(static_cast<std::size_t>(std::max(data_size + slack, 1)), '\0');
                for (char& b : bytes) {
                    b = static_cast<char>(random());
                }
                loaded expected;
                {
                    byte_stream in(bytes);
                    expected = load_one_at_a_time(in.file, data_size, bits);
                }
                {
                    byte_stream in(bytes);
                    loaded out = load(in.file, data_size, bits);
                    EXPECT_TRUE(out.values == expected.values) << "from memory";
                    EXPECT_EQ(out.unread, expected.unread) << "from memory";
                }
                const std::string path = dir.write("samples.raw", bytes);
                {
                    std::FILE* in = std::fopen(path.c_str(), "rb");
                    ASSERT_NE(in, nullptr);
                    loaded out = load(in, data_size, bits);
                    EXPECT_TRUE(out.values == expected.values) << "from a file";
                    EXPECT_EQ(out.unread, expected.unread) << "from a file";
                    std::fclose(in);
                }
                {
                    pipe_stream in(bytes);
                    ASSERT_NE(in.file, nullptr);
                    loaded out = load(in.file, data_size, bits);
                    EXPECT_TRUE(out.values == expected.values) << "from a pipe";
                    EXPECT_EQ(out.unread, expected.unread) << "from a pipe";
                }
            }
        }
    }
}

TEST(LoadPcmSamples, SizeClaimedPastTheEndCostsNoMemory)
{
    // A header that claims about 2 GiB of data ahead of 100 bytes: the result
    // is sized by what arrives, not by the claim.
    temp_dir dir;
    const std::string path = dir.write("short.wav", std::string(44, 'h') + std::string(100, 's'));
    // At 16 bits this is 1073741823 samples, so an array sized by the claim would take about 2
    // GiB.
    const std::int32_t claimed = 0x7FFFFFFE;
    {
        std::FILE* in = std::fopen(path.c_str(), "rb");
        ASSERT_NE(in, nullptr);
        ASSERT_EQ(std::fseek(in, 44, SEEK_SET), 0);
        std::int32_t count = -1;
        std::int16_t* result = nullptr;
        ASSERT_TRUE(load_pcm_samples(in, claimed, 16, &result, &count).ok());
        EXPECT_EQ(count, 50);
        EXPECT_LT(malloc_usable_size(result), 4096u);
        std::free(result);
        std::fclose(in);
    }
    {
        pipe_stream in(std::string(100, 's'));
        ASSERT_NE(in.file, nullptr);
        std::int32_t count = -1;
        std::int16_t* result = nullptr;
        ASSERT_TRUE(load_pcm_samples(in.file, claimed, 8, &result, &count).ok());
        EXPECT_EQ(count, 100);
        // The limit is looser for the pipe, 1 MiB for 200 bytes of samples, but far below the 4
        // GiB the claim would need at two bytes per sample.
        EXPECT_LT(malloc_usable_size(result), 1u << 20);
        std::free(result);
    }
}

// A sink for the tests: keeps the last sample of each frame (or of the part
// of one) and notes the size of every block it is given.
struct last_of_frame {
    std::int32_t frame;
    std::vector<std::int32_t> block_counts;
};

// Returns how many values it stored, at most count. The context carries the frame length, which
// must be above 0 or the loop would not advance.
std::int32_t keep_last_of_frame(const std::int16_t* block, std::int32_t count,
                                std::int16_t* destination, void* context)
{
    auto* sink = static_cast<last_of_frame*>(context);
    sink->block_counts.push_back(count);
    std::int32_t kept = 0;
    for (std::int32_t first = 0; first < count; first += sink->frame) {
        // The minimum covers a partial frame: 5 samples in frames of 2 keep indices 1, 3 and 4. A
        // frame split over two blocks would yield a value for each part, so blocks before the last
        // must end on a frame boundary.
        destination[kept++] = block[std::min(first + sink->frame, count) - 1];
    }
    return kept;
}

struct framed {
    loaded out;
    std::int32_t sample_count = -1;
    std::vector<std::int32_t> block_counts;
};

framed load_framed(std::FILE* stream, std::int32_t data_size, std::uint16_t bits_per_sample,
                   std::uint16_t frame)
{
    last_of_frame sink{frame, {}};
    framed result;
    std::int32_t stored = -1;
    std::int16_t* kept = nullptr;
    EXPECT_TRUE(load_pcm_frames(stream, data_size, bits_per_sample, frame, keep_last_of_frame, &sink,
                                &kept, &result.sample_count, &stored)
                    .ok());
    EXPECT_NE(kept, nullptr);
    // The array is as long as stored, the sink's total, while sample_count tells how many were
    // read: 7 samples in frames of 3 are 7 read and 3 stored.
    result.out = {samples(kept, kept + stored), rest_of(stream)};
    result.block_counts = sink.block_counts;
    std::free(kept);
    return result;
}

// The loader with a sink reads what the plain loader reads, hands the sink
// whole frames in every block but the last, and stores what the sink keeps:
// every width, frames of 1 to 65535 samples (wider than a block), the size a
// whole number of frames or not, the stream longer than the size or cut off
// in a sample, from memory, a file and a pipe.
TEST(LoadPcmFrames, MatchesLoadingThenReducingEachFrame)
{
    temp_dir dir;
    std::mt19937 random(8);
    // At 8 bits, 600000 bytes fill nine frames of 65535 samples and part of a tenth, so ten values
    // are kept.
    const std::int32_t sizes[] = {1, 7, 131071, 131073, 3 * 131072 + 7, 600000};
    for (std::uint16_t bits : {8, 16, 24, 32}) {
        for (std::uint16_t frame : {1, 2, 3, 65535}) {
            for (std::int32_t data_size : sizes) {
                for (std::int32_t slack : {5, -2}) {
                    SCOPED_TRACE(::testing::PrintToString(std::vector<std::int32_t>{bits, frame, data_size, slack}));
                    std::string bytes(static_cast<std::size_t>(std::max(data_size + slack, 1)), '\0');
                    for (char& b : bytes) {
                        b = static_cast<char>(random());
                    }
                    loaded plain;
                    {
                        byte_stream in(bytes);
                        plain = load(in.file, data_size, bits);
                    }
                    samples expected;
                    // The reference reduces the whole array at once and knows nothing of blocks.
                    // If the loader split a frame between blocks, its result would hold extra
                    // values.
                    for (std::size_t first = 0; first < plain.values.size(); first += frame) {
                        expected.push_back(plain.values[std::min(first + frame, plain.values.size()) - 1]);
                    }

                    const std::string path = dir.write("samples.raw", bytes);
                    std::FILE* file = std::fopen(path.c_str(), "rb");
                    ASSERT_NE(file, nullptr);
                    byte_stream memory(bytes);
                    pipe_stream pipe(bytes);
                    ASSERT_NE(pipe.file, nullptr);
                    const std::pair<const char*, std::FILE*> sources[] = {
                        {"from memory", memory.file}, {"from a file", file}, {"from a pipe", pipe.file}};
                    for (const auto& [name, stream] : sources) {
                        SCOPED_TRACE(name);
                        const framed result = load_framed(stream, data_size, bits, frame);
                        EXPECT_EQ(result.sample_count, static_cast<std::int32_t>(plain.values.size()));
                        EXPECT_TRUE(result.out.values == expected);
                        EXPECT_EQ(result.out.unread, plain.unread);
                        // Adding 1 to b avoids size() - 1, which would wrap for an empty list when
                        // no block reached the sink. The last block is exempt because it may end
                        // in a partial frame.
                        for (std::size_t b = 0; b + 1 < result.block_counts.size(); ++b) {
                            EXPECT_EQ(result.block_counts[b] % frame, 0) << "block " << b;
                        }
                    }
                    std::fclose(file);
                }
            }
        }
    }
}

TEST(LoadPcmFrames, RefusesAnUnsupportedWidth)
{
    for (std::uint16_t bits : {0, 4, 12, 64}) {
        SCOPED_TRACE(bits);
        byte_stream in(std::string(100, '\x01'));
        last_of_frame sink{2, {}};
        std::int32_t count = -1;
        std::int32_t stored = -1;
        std::int16_t* kept = nullptr;
        EXPECT_EQ(load_pcm_frames(in.file, 100, bits, 2, keep_last_of_frame, &sink, &kept, &count,
                                  &stored)
                      .code,
                  error_code::unsupported_width);
        EXPECT_EQ(kept, nullptr);
        // An empty list shows that the width is refused before the sink is given a block.
        EXPECT_TRUE(sink.block_counts.empty());
    }
}

}  // namespace
