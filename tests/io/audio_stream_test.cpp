/*
 * Builds WAVE files and raw PCM as byte strings and checks what the audio reader makes of them:
 * samples, format, clip counts, bounded pieces and the text of each error. Small builders nest, a
 * fmt body inside a chunk inside a RIFF form, and the result goes to read_all, which feeds it
 * through a memory callback that can split it at every byte. Tables of cases run the same bytes
 * with several read sizes, so a result that depends on where a read ends shows up as a failure.
 * The tests about files, pipes and directories open the reader themselves, because there the kind
 * of source decides the outcome.
 */
#include "io/audio_stream.h"

#include <gtest/gtest.h>

#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <bit>
#include <cmath>
#include <cstring>
#include <limits>
#include <string>
#include <vector>

#include "support/byte_stream.h"
#include "support/temp_dir.h"
#include "support/wave_bytes.h"

namespace {

// A source that hands out at most `piece` bytes per read.
struct memory_source {
    std::string bytes;
    // Must be above 0: a piece of 0 would make the first read return 0, which means the end of the
    // input.
    std::size_t piece;
    // Stays at or below bytes.size(), so the unsigned subtraction in read_memory cannot wrap.
    std::size_t at = 0;
};

// The read callback behind read_all; `context` must be a memory_source that outlives the reader.
// It returns 0 once every byte is handed out and never a negative count, so failing reads have to
// be tested with a real descriptor.
std::int64_t read_memory(void* context, unsigned char* buffer, std::size_t capacity)
{
    auto* m = static_cast<memory_source*>(context);
    // The smallest of the room offered, the piece and what is left: 10 bytes with a piece of 7 and
    // a large buffer come as 7, then 3, then 0.
    std::size_t n = std::min({capacity, m->piece, m->bytes.size() - m->at});
    std::memcpy(buffer, m->bytes.data() + m->at, n);
    m->at += n;
    return static_cast<std::int64_t>(n);
}

// What one pass over an input gave. When the open fails only `status` is set and the other fields
// keep their initial values; otherwise `status` is that of the last audio_reader_next.
struct read_result {
    audio_status status;
    audio_info info;
    std::vector<float> samples;
    // The highest count a single audio_reader_next returned, for the tests that bound the size of
    // a piece.
    std::size_t largest_piece = 0;
    std::int64_t clipped = 0;         // audio_reader_clipped_samples at the end
    std::int64_t first_clipped = -1;  // audio_reader_first_clipped_frame
};

// Opens `bytes` (raw when `raw` is given) through a source of `piece`-byte
// reads and reads every sample.
// Samples as close as float rounding of the scaling leaves them.
void expect_samples(const std::vector<float>& actual, const std::vector<float>& expected)
{
    // A fatal failure leaves only this helper, not the calling test, but it keeps the loop from
    // indexing past the end of a shorter `expected`.
    ASSERT_EQ(actual.size(), expected.size());
    for (std::size_t i = 0; i < actual.size(); ++i) {
        // A NaN in `actual` fails here as well, since no comparison with it holds; so the cases
        // that expect a NaN to be read as 0 do check it.
        EXPECT_NEAR(actual[i], expected[i], 1e-6) << "sample " << i;
    }
}

// Takes a reader through its whole life: open, info, pieces until the end or an error, totals,
// destroy. The status is returned rather than asserted, so the same helper serves good and bad
// input.
read_result read_all(const std::string& bytes, std::size_t piece, const audio_format* raw = nullptr)
{
    // The source only points at this local, so the reader has to be destroyed before the function
    // returns.
    memory_source memory{bytes, piece};
    audio_source source;
    source.read = read_memory;
    source.context = &memory;
    read_result result;
    audio_reader* reader = nullptr;
    result.status = raw != nullptr ? audio_reader_open_raw(source, *raw, &reader)
                                   : audio_reader_open_wave(source, &reader);
    // A failed open must leave `reader` null; the early return relies on it, as it destroys
    // nothing.
    if (!audio_ok(result.status)) {
        EXPECT_EQ(reader, nullptr);
        return result;
    }
    result.info = audio_reader_info(reader);
    for (;;) {
        const float* samples = nullptr;
        std::size_t count = 0;
        result.status = audio_reader_next(reader, &samples, &count);
        // An ok status with a count of 0 is the normal end. An error ends the loop too and stays
        // in result.status for the caller to check.
        if (!audio_ok(result.status) || count == 0) {
            break;
        }
        // Copied piece by piece, so that the result remains valid after the reader is destroyed
        // below.
        result.samples.insert(result.samples.end(), samples, samples + count);
        result.largest_piece = std::max(result.largest_piece, count);
    }
    // The totals cover the whole stream, so they are asked for after the last piece and before the
    // destroy.
    result.clipped = audio_reader_clipped_samples(reader);
    result.first_clipped = audio_reader_first_clipped_frame(reader);
    // Channels are mixed to one, so each frame gives one sample: four 16-bit values in stereo are
    // 2 frames and 2 samples.
    EXPECT_EQ(audio_reader_frames(reader), static_cast<std::int64_t>(result.samples.size()));
    audio_reader_destroy(reader);
    return result;
}

std::string text_of(const audio_status& status)
{
    char text[256];
    // The text becomes a std::string before the local buffer goes out of scope.
    return audio_status_text(status, text, sizeof text);
}

std::string le24(std::uint32_t value)
{
    // The low byte comes first, so cutting the fourth byte drops the top 8 bits: 0x400000 becomes
    // 00 00 40.
    return le32(value).substr(0, 3);
}

std::string le64(std::uint64_t value)
{
    // Low half first, to keep the whole value little-endian; the first cast keeps just the lower
    // 32 bits.
    return le32(static_cast<std::uint32_t>(value)) + le32(static_cast<std::uint32_t>(value >> 32));
}

std::string f32(float value)
{
    // The bit pattern is written, not a converted value, so NaN and the infinities reach the
    // reader unchanged. 0.25f is 0x3E800000, stored as 00 00 80 3E.
    return le32(std::bit_cast<std::uint32_t>(value));
}

std::string f64(double value)
{
    return le64(std::bit_cast<std::uint64_t>(value));
}

// `id` must be four characters, hence the space in "fmt ". The size field leaves out the padding
// byte that follows an odd body: "INFOabc" states 7 but takes 8 bytes after its header, 16 in all.
std::string chunk(const std::string& id, const std::string& body)
{
    std::string out = id + le32(static_cast<std::uint32_t>(body.size())) + body;
    return body.size() % 2 == 1 ? out + std::string(1, '\0') : out;
}

// The 16-byte fmt body. `container_bits` is the room a sample takes; left at 0, it is `bits`
// rounded up to whole bytes, so 12 gives 16 and 20 gives 24. A case with 0 bits has to pass it, or
// the frame size would come out as 0.
std::string fmt_body(std::uint16_t tag, std::uint16_t channels, std::uint32_t rate,
                     std::uint16_t bits, std::uint16_t container_bits = 0)
{
    if (container_bits == 0) {
        container_bits = static_cast<std::uint16_t>((bits + 7) / 8 * 8);
    }
    // Bytes per frame: three channels of 16 bits give 3 * 2 = 6, and at 8000 Hz a byte rate of
    // 48000.
    const std::uint32_t align = channels * (container_bits / 8u);
    return le16(tag) + le16(channels) + le32(rate) + le32(rate * align) + le16(align) + le16(bits);
}

// The fmt body of WAVE_FORMAT_EXTENSIBLE around subformat `tag`.
std::string extensible_body(std::uint16_t tag, std::uint16_t channels, std::uint32_t rate,
                            std::uint16_t bits,
                            const std::string& guid_tail = std::string(
                                "\x00\x00\x00\x00\x10\x00\x80\x00\x00\xAA\x00\x38\x9B\x71", 14))
{
    // The 22 counts the bytes after it: 2 for the valid bits, 4 for the channel mask, 2 for the
    // tag and 14 for the rest of the GUID. The tag forms the GUID's first two bytes, so the
    // default tail suits PCM and float alike.
    return fmt_body(0xFFFE, channels, rate, bits) + le16(22) + le16(bits) + le32(3) + le16(tag)
        + guid_tail;
}

std::string riff(const std::string& chunks, const std::string& magic = "RIFF")
{
    // The stated size covers "WAVE" and the chunks, but not the 8 bytes of magic and size before
    // them.
    return magic + le32(static_cast<std::uint32_t>(4 + chunks.size())) + "WAVE" + chunks;
}

std::string wave_of(const std::string& fmt, const std::string& data)
{
    return riff(chunk("fmt ", fmt) + chunk("data", data));
}

// A data chunk header stating `size` whatever follows.
std::string data_stating(std::uint32_t size, const std::string& bytes)
{
    // Unlike chunk(), this neither pads nor counts `bytes`, so the stated size may be false. It
    // belongs at the end of a file, where `bytes` runs to the end of the input.
    return "data" + le32(size) + bytes;
}

const std::string PCM16_3 = pcm16_bytes({-32768, 0, 16384});
// 16-bit samples are divided by 32768, so -32768 is exactly -1 and 16384 is 0.5.
const std::vector<float> PCM16_3_VALUES = {-1.0f, 0.0f, 0.5f};

struct format_case {
    const char* name;
    std::string bytes;
    std::vector<float> expected;
    std::uint32_t rate_hz;
};

// Expected values follow from the container's full scale, not from the valid bits: 0x400000 in 24
// bits is 0.5 even when only 20 bits count. 8-bit samples are unsigned around 128, so 0xFF gives
// (255 - 128) / 128. Channels are averaged: 12288, 0 and 12288 have the mean 8192, which is 0.25.
std::vector<format_case> format_cases()
{
    const float nan = std::numeric_limits<float>::quiet_NaN();
    // Shared by the cases about chunk layout. Data sizes of 0, 2, 1000, 0x7FFFF000 and 0xFFFFFFFF
    // must all yield the same three samples, yet a well-formed LIST chunk after the data must not
    // be read as sound. A seventh data byte is half a frame and is dropped.
    const std::string fmt16 = fmt_body(1, 1, 8000, 16);
    return {
        {"8-bit unsigned",
         wave_of(fmt_body(1, 1, 8000, 8), std::string("\x00\x80\xFF", 3)),
         {-1.0f, 0.0f, 127.0f / 128},
         8000},
        {"16-bit", wave_of(fmt16, PCM16_3), PCM16_3_VALUES, 8000},
        {"24-bit",
         wave_of(fmt_body(1, 1, 8000, 24), le24(0x800000) + le24(0x400000) + le24(0xFFFFFF)),
         {-1.0f, 0.5f, -1.0f / 8388608},
         8000},
        {"32-bit",
         wave_of(fmt_body(1, 1, 8000, 32), le32(0x80000000) + le32(0x40000000) + le32(0)),
         {-1.0f, 0.5f, 0.0f},
         8000},
        {"20 bits in 24", wave_of(fmt_body(1, 1, 8000, 20, 24), le24(0x400000)), {0.5f}, 8000},
        {"12 bits in 16", wave_of(fmt_body(1, 1, 8000, 12), pcm16_bytes({-16384})), {-0.5f}, 8000},
        {"float 32, beyond full scale clipped, NaN as 0",
         wave_of(fmt_body(3, 1, 8000, 32), f32(0.25f) + f32(-1.5f) + f32(nan) + f32(1.0f)),
         {0.25f, -1.0f, 0.0f, 1.0f},
         8000},
        {"float 64",
         wave_of(fmt_body(3, 1, 8000, 64), f64(0.125) + f64(-0.5)),
         {0.125f, -0.5f},
         8000},
        {"extensible 24-bit PCM",
         wave_of(extensible_body(1, 1, 8000, 24), le24(0x400000)),
         {0.5f},
         8000},
        {"extensible float 32",
         wave_of(extensible_body(3, 1, 8000, 32), f32(-0.75f)),
         {-0.75f},
         8000},
        {"stereo mixed to the mean",
         wave_of(fmt_body(1, 2, 44100, 16), pcm16_bytes({16384, -16384, 16384, 0})),
         {0.0f, 0.25f},
         44100},
        {"three channels",
         wave_of(fmt_body(1, 3, 8000, 16), pcm16_bytes({3 * 4096, 0, 3 * 4096})),
         {0.25f},
         8000},
        {"4000 Hz", wave_of(fmt_body(1, 1, 4000, 16), PCM16_3), PCM16_3_VALUES, 4000},
        {"384000 Hz", wave_of(fmt_body(1, 1, 384000, 16), PCM16_3), PCM16_3_VALUES, 384000},
        {"chunks before fmt and data, an odd one padded",
         riff(chunk("LIST", "INFOabc") + chunk("fmt ", fmt16)
              + chunk("JUNK", std::string(1000, 'x')) + chunk("data", PCM16_3)),
         PCM16_3_VALUES, 8000},
        {"a long fmt chunk",
         riff(chunk("fmt ", fmt16 + std::string(30, '\0')) + chunk("data", PCM16_3)),
         PCM16_3_VALUES, 8000},
        {"RF64, data to the end",
         "RF64" + le32(0xFFFFFFFF) + "WAVE" + chunk("ds64", std::string(28, '\0'))
             + chunk("fmt ", fmt16) + data_stating(0xFFFFFFFF, PCM16_3),
         PCM16_3_VALUES, 8000},
        {"size 0xFFFFFFFF: to the end",
         riff(chunk("fmt ", fmt16) + data_stating(0xFFFFFFFF, PCM16_3)), PCM16_3_VALUES, 8000},
        {"size 0x7FFFF000: to the end",
         riff(chunk("fmt ", fmt16) + data_stating(0x7FFFF000, PCM16_3)), PCM16_3_VALUES, 8000},
        {"size 0: to the end", riff(chunk("fmt ", fmt16) + data_stating(0, PCM16_3)),
         PCM16_3_VALUES, 8000},
        {"size larger than the data", riff(chunk("fmt ", fmt16) + data_stating(1000, PCM16_3)),
         PCM16_3_VALUES, 8000},
        {"size too short, samples go on", riff(chunk("fmt ", fmt16) + data_stating(2, PCM16_3)),
         PCM16_3_VALUES, 8000},
        {"a chunk after the data",
         riff(chunk("fmt ", fmt16) + chunk("data", PCM16_3) + chunk("LIST", "INFO")),
         PCM16_3_VALUES, 8000},
        {"a cut-off frame dropped", wave_of(fmt16, PCM16_3 + "\x01"), PCM16_3_VALUES, 8000},
        {"no samples", wave_of(fmt16, ""), {}, 8000},
    };
}

TEST(AudioStream, ReadsEveryFormatTheSameInPiecesOfAnySize)
{
    for (const format_case& c : format_cases()) {
        SCOPED_TRACE(c.name);
        // Reads of 1, 3 and 7 bytes split headers and samples at shifting places, while 1 << 20
        // exceeds every input here and leaves the reader's own buffer as the limit.
        for (std::size_t piece :
             {std::size_t{1}, std::size_t{3}, std::size_t{7}, std::size_t{1} << 20}) {
            SCOPED_TRACE(piece);
            read_result r = read_all(c.bytes, piece);
            ASSERT_TRUE(audio_ok(r.status)) << text_of(r.status);
            expect_samples(r.samples, c.expected);
            EXPECT_EQ(r.info.format.rate_hz, c.rate_hz);
        }
    }
}

// Float samples beyond full scale reach no one as they are: each is clipped
// (a NaN zeroed) before the mix, so that two huge channels cannot sum to an
// infinity, and counted, with the frame of the first.
TEST(AudioStream, ClipsAndCountsFloatSamplesBeyondFullScale)
{
    const float inf = std::numeric_limits<float>::infinity();
    const float nan = std::numeric_limits<float>::quiet_NaN();
    const struct {
        const char* name;
        std::string bytes;
        std::vector<float> expected;
        // Counts samples in all channels, not frames: the stereo case clips both values of its
        // second frame and expects 2.
        std::int64_t clipped;
        // A frame index from 0, or -1 when nothing was clipped. Exactly 1.0 and -1.0 lie within
        // full scale and do not count. In the spike case two good samples come first, so the index
        // is 2.
        std::int64_t first_clipped;
    } cases[] = {
        {"within full scale", wave_of(fmt_body(3, 1, 8000, 32), f32(1.0f) + f32(-1.0f)),
         {1.0f, -1.0f}, 0, -1},
        {"a spike, infinities and NaN",
         wave_of(fmt_body(3, 1, 8000, 32),
                 f32(0.5f) + f32(0.5f) + f32(3e38f) + f32(-inf) + f32(nan) + f32(inf) + f32(0.5f)),
         {0.5f, 0.5f, 1.0f, -1.0f, 0.0f, 1.0f, 0.5f}, 4, 2},
        {"huge on both channels",
         wave_of(fmt_body(3, 2, 8000, 32), f32(0.25f) + f32(0.25f) + f32(3e38f) + f32(3e38f)),
         {0.25f, 1.0f}, 2, 1},
        {"float 64 beyond float's range",
         wave_of(fmt_body(3, 1, 8000, 64), f64(0.5) + f64(1e300) + f64(-1e5)), {0.5f, 1.0f, -1.0f},
         2, 1},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // Both sizes must give the same totals, so the count and the frame position have to carry
        // over from one read to the next.
        for (std::size_t piece : {std::size_t{1}, std::size_t{1} << 20}) {
            read_result r = read_all(c.bytes, piece);
            ASSERT_TRUE(audio_ok(r.status)) << text_of(r.status);
            expect_samples(r.samples, c.expected);
            EXPECT_EQ(r.clipped, c.clipped);
            EXPECT_EQ(r.first_clipped, c.first_clipped);
        }
    }
}

TEST(AudioStream, ReadsThroughFilesAndDescriptors)
{
    // One stereo frame with equal channels, so the mean is 0.5 and the first piece holds a single
    // sample.
    const std::string bytes = wave_of(fmt_body(1, 2, 8000, 16), pcm16_bytes({16384, 16384}));
    byte_stream stream(bytes);
    temp_dir dir;
    const int descriptor = open(dir.write("a.wav", bytes).c_str(), O_RDONLY);
    ASSERT_GE(descriptor, 0);
    // Each source sets one way of reading and leaves the other fields at their defaults.
    audio_source sources[2];
    sources[0].file = stream.file;
    sources[1].descriptor = descriptor;
    for (const audio_source& source : sources) {
        audio_reader* reader = nullptr;
        ASSERT_TRUE(audio_ok(audio_reader_open_wave(source, &reader)));
        // 12 bytes of RIFF header, 24 of fmt chunk and 8 of data chunk header make 44; the two
        // 16-bit samples after them are the 4 data bytes.
        EXPECT_EQ(audio_reader_info(reader).header_bytes, 44);
        EXPECT_EQ(audio_reader_info(reader).data_bytes, 4);
        EXPECT_EQ(audio_reader_info(reader).format.frame_bytes, 4u);
        const float* samples = nullptr;
        std::size_t count = 0;
        ASSERT_TRUE(audio_ok(audio_reader_next(reader, &samples, &count)));
        ASSERT_EQ(count, 1u);
        EXPECT_EQ(samples[0], 0.5f);
        ASSERT_TRUE(audio_ok(audio_reader_next(reader, &samples, &count)));
        EXPECT_EQ(count, 0u);
        audio_reader_destroy(reader);
    }
    // Closed by the test, after the reader that used it has been destroyed.
    close(descriptor);
}

// To read such a file the reader has to pass over the data, find the fmt chunk and then seek back
// to the samples.
TEST(AudioStream, GoesBackForDataBeforeFmtInAFile)
{
    const std::string fmt16 = fmt_body(1, 1, 8000, 16);
    const struct {
        const char* name;
        std::string bytes;
        // With an error other than none no reader comes back, so `expected` is left empty and is
        // not compared.
        audio_error error;
        std::vector<float> expected;
    } cases[] = {
        {"data, then fmt", riff(chunk("data", PCM16_3) + chunk("fmt ", fmt16)), audio_error::none,
         PCM16_3_VALUES},
        {"odd data, a chunk, then fmt",
         riff(chunk("LIST", "ab") + chunk("data", std::string("\x80", 1)) + chunk("JUNK", "xyz")
              + chunk("fmt ", fmt_body(1, 1, 8000, 8))),
         audio_error::none, {0.0f}},
        {"no fmt at all", riff(chunk("data", PCM16_3) + chunk("LIST", "ab")), audio_error::no_fmt,
         {}},
        {"data to the end", riff(data_stating(0xFFFFFFFF, PCM16_3)), audio_error::data_before_fmt,
         {}},
    };
    temp_dir dir;
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // Behind some bytes already read, as standard input redirected from
        // a file may be.
        const std::string path = dir.write("early.wav", "skip" + c.bytes);
        const int descriptor = open(path.c_str(), O_RDONLY);
        ASSERT_GE(descriptor, 0);
        char ignored[4];
        // The descriptor now stands at offset 4, and going back must allow for that: in the first
        // case the samples begin at 4 + 12 + 8 = 24 in the file, not at 20.
        ASSERT_EQ(read(descriptor, ignored, 4), 4);
        audio_source source;
        source.descriptor = descriptor;
        audio_reader* reader = nullptr;
        audio_status status = audio_reader_open_wave(source, &reader);
        EXPECT_EQ(status.error, c.error) << text_of(status);
        if (reader != nullptr) {
            std::vector<float> samples;
            const float* piece = nullptr;
            std::size_t count = 0;
            while (audio_ok(audio_reader_next(reader, &piece, &count)) && count > 0) {
                samples.insert(samples.end(), piece, piece + count);
            }
            expect_samples(samples, c.expected);
            audio_reader_destroy(reader);
        }
        close(descriptor);
    }
    // A read callback cannot go back, so the bytes that give no_fmt from a file already fail at
    // their data chunk here.
    EXPECT_EQ(text_of(read_all(cases[2].bytes, 1).status),
              "the WAVE file's data chunk comes before its fmt chunk, which only a file can go "
              "back to");

    // A pipe arrives through the same `descriptor` field as a file but cannot seek, so the first
    // case, which succeeds from a file, must fail here.
    int pipe_ends[2];
    ASSERT_EQ(pipe(pipe_ends), 0);
    // These 50 bytes fit in the pipe's buffer, so the write does not block although nobody is
    // reading yet.
    ASSERT_EQ(write(pipe_ends[1], cases[0].bytes.data(), cases[0].bytes.size()),
              static_cast<ssize_t>(cases[0].bytes.size()));
    // With the write end closed the reader can meet the end of the input; left open, a read past
    // the 50 bytes would wait for ever.
    close(pipe_ends[1]);
    audio_source piped;
    piped.descriptor = pipe_ends[0];
    audio_reader* reader = nullptr;
    EXPECT_EQ(audio_reader_open_wave(piped, &reader).error, audio_error::data_before_fmt);
    close(pipe_ends[0]);
}

TEST(AudioStream, PiecesStayBounded)
{
    // 8-bit mono: one byte a sample, the most samples per byte read.
    const std::string data(300000, '\x80');
    // The source would hand over everything at once, so only the reader's own limit can keep the
    // pieces small.
    read_result whole = read_all(wave_of(fmt_body(1, 1, 8000, 8), data), 1 << 20);
    ASSERT_TRUE(audio_ok(whole.status));
    EXPECT_EQ(whole.samples.size(), data.size());
    EXPECT_LE(whole.largest_piece, AUDIO_MAX_PIECE_SAMPLES);

    // A read of one byte at a time hands on each sample as it comes.
    read_result trickle = read_all(wave_of(fmt_body(1, 2, 8000, 16), std::string(4000, '\0')), 1);
    // One more byte completes at most one 4-byte frame, so no piece can hold two samples; 4000
    // bytes make 1000 frames.
    EXPECT_EQ(trickle.largest_piece, 1u);
    EXPECT_EQ(trickle.samples.size(), 1000u);

    // A frame larger than the usual buffer still fits.
    read_result wide =
        read_all(wave_of(fmt_body(3, 65535, 8000, 64), std::string(65535 * 8 * 3, '\0')), 1 << 16);
    // 65535 is the most channels the 16-bit field can state. A frame then takes 65535 * 8 = 524280
    // bytes, so at 65536 bytes a read it needs at least eight reads to complete.
    ASSERT_TRUE(audio_ok(wide.status)) << text_of(wide.status);
    EXPECT_EQ(wide.samples.size(), 3u);
}

TEST(AudioStream, ReadsRawPcm)
{
    const struct {
        const char* name;
        // Rate, channels, bits per sample and whether the samples are float: what a fmt chunk
        // would otherwise tell.
        audio_format format;
        std::string bytes;
        std::vector<float> expected;
    } cases[] = {
        {"8-bit", {8000, 1, 8, false}, std::string("\x00\xC0", 2), {-1.0f, 0.5f}},
        {"16-bit stereo",
         {8000, 2, 16, false},
         pcm16_bytes({16384, 0, -32768, -32768}),
         {0.25f, -1.0f}},
        {"24-bit", {8000, 1, 24, false}, le24(0xC00000), {-0.5f}},
        {"32-bit", {8000, 1, 32, false}, le32(0x40000000), {0.5f}},
        {"float 32", {8000, 1, 32, true}, f32(0.5f) + f32(-0.25f), {0.5f, -0.25f}},
        {"float 64 stereo", {384000, 2, 64, true}, f64(0.5) + f64(0.25), {0.375f}},
        {"empty", {8000, 1, 16, false}, "", {}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        for (std::size_t piece : {std::size_t{1}, std::size_t{1} << 20}) {
            // Samples scale as they do in a WAVE file: the 8-bit 0xC0 is (192 - 128) / 128 = 0.5.
            // Empty raw input is a valid stream of no samples, whereas an empty WAVE input is an
            // error.
            read_result r = read_all(c.bytes, piece, &c.format);
            ASSERT_TRUE(audio_ok(r.status)) << text_of(r.status);
            expect_samples(r.samples, c.expected);
            EXPECT_EQ(r.info.header_bytes, 0);
        }
    }
}

TEST(AudioStream, RejectsBadInputWithAClearMessage)
{
    const std::string fmt16 = fmt_body(1, 1, 8000, 16);
    // 50 bytes long, with the fmt body at offsets 20 to 35, so cutting at 10 lands in the RIFF
    // header and at 30 in the fmt chunk.
    const std::string good = wave_of(fmt16, PCM16_3);
    const struct {
        const char* name;
        std::string bytes;
        audio_error error;
        // Compared in full, numbers included. A truncated header reports the bytes that were
        // there, not those promised: the LIST chunk stating 100 bytes ends the input at 36 + 8 + 2
        // = 46.
        const char* message;
        // True where the input is recognised as sound in another encoding or file type, or has an
        // unknown subformat; false for damaged headers and for rates, bits or channels out of
        // range.
        bool convertible;
    } cases[] = {
        {"empty", "", audio_error::empty, "empty input: no WAVE header", false},
        {"cut in the RIFF header", good.substr(0, 10), audio_error::truncated_header,
         "truncated WAVE header: the input ends after 10 bytes, before the data chunk", false},
        {"cut in the fmt chunk", good.substr(0, 30), audio_error::truncated_header,
         "truncated WAVE header: the input ends after 30 bytes, before the data chunk", false},
        {"no data chunk", riff(chunk("fmt ", fmt16)), audio_error::truncated_header,
         "truncated WAVE header: the input ends after 36 bytes, before the data chunk", false},
        {"a chunk longer than the input", riff(chunk("fmt ", fmt16) + "LIST" + le32(100) + "ab"),
         audio_error::truncated_header,
         "truncated WAVE header: the input ends after 46 bytes, before the data chunk", false},
        {"text", "hello, world\n", audio_error::not_wave, "not a RIFF/WAVE file", false},
        {"RIFF of another form", "RIFF" + le32(4) + "AVI " + chunk("data", ""),
         audio_error::not_wave, "not a RIFF/WAVE file", false},
        {"MP3 in WAVE", wave_of(fmt_body(0x55, 1, 8000, 0), ""), audio_error::not_pcm,
         "the WAVE file holds MP3 audio (format tag 0x0055), not PCM", true},
        {"A-law", wave_of(fmt_body(6, 1, 8000, 8), ""), audio_error::not_pcm,
         "the WAVE file holds A-law audio (format tag 0x0006), not PCM", true},
        {"mu-law", wave_of(fmt_body(7, 1, 8000, 8), ""), audio_error::not_pcm,
         "the WAVE file holds mu-law audio (format tag 0x0007), not PCM", true},
        {"IMA ADPCM", wave_of(fmt_body(0x11, 1, 8000, 4), ""), audio_error::not_pcm,
         "the WAVE file holds IMA ADPCM audio (format tag 0x0011), not PCM", true},
        {"an unknown tag", wave_of(fmt_body(0x1234, 1, 8000, 16), ""), audio_error::not_pcm,
         "the WAVE file's format tag 0x1234 is neither PCM (1) nor IEEE float (3)", true},
        {"extensible MP3", wave_of(extensible_body(0x55, 1, 8000, 16), ""), audio_error::not_pcm,
         "the WAVE file holds MP3 audio (format tag 0x0055), not PCM", true},
        {"extensible, unknown GUID",
         wave_of(extensible_body(1, 1, 8000, 16, std::string(14, 'g')), ""),
         audio_error::bad_subformat,
         "the WAVE_FORMAT_EXTENSIBLE file has an unknown subformat GUID", true},
        {"extensible, short fmt", wave_of(fmt_body(0xFFFE, 1, 8000, 16), ""), audio_error::bad_fmt,
         "the WAVE file's fmt chunk is too short (16 bytes)", false},
        {"fmt of 14 bytes", wave_of(fmt16.substr(0, 14), ""), audio_error::bad_fmt,
         "the WAVE file's fmt chunk is too short (14 bytes)", false},
        {"data before fmt", riff(chunk("data", PCM16_3) + chunk("fmt ", fmt16)),
         audio_error::data_before_fmt,
         "the WAVE file's data chunk comes before its fmt chunk, which only a file can go back to",
         false},
        {"zero channels", wave_of(fmt_body(1, 0, 8000, 16), PCM16_3), audio_error::zero_channels,
         "the audio has no channels (0)", false},
        {"0 bits", wave_of(fmt_body(1, 1, 8000, 0, 16), PCM16_3), audio_error::bad_bits,
         "0-bit samples are not supported (1 to 32 bits)", false},
        {"40 bits", wave_of(fmt_body(1, 1, 8000, 40), ""), audio_error::bad_bits,
         "40-bit samples are not supported (1 to 32 bits)", false},
        {"16-bit float", wave_of(fmt_body(3, 1, 8000, 16), PCM16_3), audio_error::bad_bits,
         "16-bit float samples are not supported (32 or 64 bits)", false},
        {"3999 Hz", wave_of(fmt_body(1, 1, 3999, 16), PCM16_3), audio_error::bad_rate,
         "the rate 3999 Hz lies outside 4000 to 384000 Hz", false},
        {"384001 Hz", wave_of(fmt_body(1, 1, 384001, 16), PCM16_3), audio_error::bad_rate,
         "the rate 384001 Hz lies outside 4000 to 384000 Hz", false},
        {"FLAC", "fLaC\x00\x00\x00\x22", audio_error::compressed_file,
         "a FLAC file, not a PCM WAVE file", true},
        {"MP3 with a tag", "ID3\x04\x00\x00", audio_error::compressed_file,
         "an MP3 file, not a PCM WAVE file", true},
        {"MP3 without a tag", "\xFF\xFB\x90\x64", audio_error::compressed_file,
         "an MP3 file, not a PCM WAVE file", true},
        {"Ogg", "OggS\x00\x02", audio_error::compressed_file, "an Ogg file, not a PCM WAVE file",
         true},
        {"AIFF",
         "FORM\x00\x00\x00\x10"
         "AIFF",
         audio_error::compressed_file, "an AIFF file, not a PCM WAVE file", true},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // At one byte a read even a four-byte signature arrives in parts, and the error, its text
        // and the convertible flag must still be the same.
        for (std::size_t piece : {std::size_t{1}, std::size_t{1} << 20}) {
            read_result r = read_all(c.bytes, piece);
            EXPECT_EQ(r.status.error, c.error);
            EXPECT_EQ(text_of(r.status), c.message);
            EXPECT_EQ(audio_status_convertible(r.status), c.convertible);
        }
    }

    // The same limits hold without a header, and the messages are worded as for WAVE files. The
    // input bytes are the same in each case, so the format alone decides the message.
    const struct {
        audio_format format;
        const char* message;
    } raw_cases[] = {
        {{8000, 0, 16, false}, "the audio has no channels (0)"},
        {{8000, 1, 48, false}, "48-bit samples are not supported (1 to 32 bits)"},
        {{8000, 1, 24, true}, "24-bit float samples are not supported (32 or 64 bits)"},
        {{1000, 1, 16, false}, "the rate 1000 Hz lies outside 4000 to 384000 Hz"},
    };
    for (const auto& c : raw_cases) {
        SCOPED_TRACE(c.message);
        EXPECT_EQ(text_of(read_all("abcd", 4, &c.format).status), c.message);
    }
}

TEST(AudioStream, ReportsTheSystemErrorOfADirectory)
{
    temp_dir dir;
    // On Linux a directory can be opened for reading, and only read() on it fails, which gives a
    // real system error without any special device.
    const int descriptor = open(dir.path.c_str(), O_RDONLY);
    ASSERT_GE(descriptor, 0);
    audio_source source;
    source.descriptor = descriptor;
    audio_reader* reader = nullptr;
    audio_status status = audio_reader_open_wave(source, &reader);
    EXPECT_EQ(status.error, audio_error::read_failed);
    EXPECT_EQ(text_of(status), "Is a directory");
    EXPECT_EQ(reader, nullptr);

    audio_format raw{8000, 1, 16, false};
    // The raw open succeeds on the same descriptor, as there is no header to read; the error
    // appears with the first audio_reader_next.
    ASSERT_TRUE(audio_ok(audio_reader_open_raw(source, raw, &reader)));
    const float* samples = nullptr;
    // Starts at 1 so that the 0 expected below shows that a failing call sets the count itself.
    std::size_t count = 1;
    EXPECT_EQ(text_of(audio_reader_next(reader, &samples, &count)), "Is a directory");
    EXPECT_EQ(count, 0u);
    // A failed read does not free the reader; unlike after a failed open, it still has to be
    // destroyed.
    audio_reader_destroy(reader);
    close(descriptor);
}

}  // namespace
