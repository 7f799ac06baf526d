// The I/Q reader: every WAVE and raw form gives the same pairs, and each kind
// of bad input its error, with the whole pairs before it handed out.

#include <gtest/gtest.h>

#include <fcntl.h>
#include <unistd.h>

#include <bit>
#include <cstring>
#include <limits>
#include <string>
#include <vector>

#include "io/iq_stream.h"
#include "support/temp_dir.h"
#include "support/wave_bytes.h"

namespace {

// The pairs of the fixture: exact in every form (multiples of 1/128).
const std::vector<float> PAIRS = {0.5f, -0.25f, -1.0f, 0.75f, 0.0f, 0.125f};

std::string le64(std::uint64_t v)
{
    return le32(static_cast<std::uint32_t>(v)) + le32(static_cast<std::uint32_t>(v >> 32));
}

std::string encode(const std::string& kind)
{
    std::string out;
    for (float v : PAIRS) {
        if (kind == "u8") {
            // Unsigned 8-bit centres on 128: 0.5 gives 64 + 128 = 192 and -1.0 gives 0. A value of
            // 1.0 would give 256, which does not fit the byte, hence the cap at 255.
            out += static_cast<char>(static_cast<int>(v * 128) + 128 > 255 ? 255 : static_cast<int>(v * 128) + 128);
        } else if (kind == "cu8") {
            out += static_cast<char>(static_cast<int>(v * 127.5f + 127.5f));
        } else if (kind == "s16") {
            out += le16(static_cast<std::uint32_t>(static_cast<std::int32_t>(v * 32768 > 32767 ? 32767 : v * 32768)));
        } else if (kind == "s24") {
            const std::uint32_t u = static_cast<std::uint32_t>(static_cast<std::int32_t>(v * 8388608));
            // Keeps the low three of the four little-endian bytes; the fourth only repeats the
            // sign. -0.25 is -2097152, or FFE00000 in hex, and leaves 00 00 E0.
            out += le32(u).substr(0, 3);
        } else if (kind == "s32") {
            // Going through 64 bits keeps the cast in range even for 1.0, whose 2147483648 a
            // signed 32-bit integer cannot hold. Narrowing to unsigned keeps the two's complement
            // bits, so -1.0 becomes 80000000 in hex.
            out += le32(static_cast<std::uint32_t>(static_cast<std::int64_t>(static_cast<double>(v) * 2147483648.0)));
        } else if (kind == "f32") {
            out += le32(std::bit_cast<std::uint32_t>(v));
        } else if (kind == "f64") {
            out += le64(std::bit_cast<std::uint64_t>(static_cast<double>(v)));
        }
    }
    return out;
}

std::string fmt_chunk(std::uint16_t tag, std::uint16_t channels, std::uint32_t rate, std::uint16_t bits)
{
    const std::uint16_t align = static_cast<std::uint16_t>(channels * ((bits + 7) / 8));
    return "fmt " + le32(16) + le16(tag) + le16(channels) + le32(rate) + le32(rate * align) + le16(align) + le16(bits);
}

std::string extensible(std::uint16_t bits, const std::string& data)
{
    const std::uint16_t align = static_cast<std::uint16_t>(2 * bits / 8);
    // The length is given because the tail holds zero bytes, where a plain C string would stop.
    // The le16(1) put before it in the chunk completes the 16-byte subformat GUID and carries the
    // real format tag, 1 for PCM.
    const std::string guid_tail("\x00\x00\x00\x00\x10\x00\x80\x00\x00\xAA\x00\x38\x9B\x71", 14);
    // The 40 bytes are the plain 16, the extension's size (22, stored in 2 bytes), the valid bits,
    // the channel mask 3 (front left and right) and the GUID: 16 + 2 + 2 + 4 + 16.
    std::string fmt = "fmt " + le32(40) + le16(0xFFFE) + le16(2) + le32(48000) + le32(48000u * align) +
                      le16(align) + le16(bits) + le16(22) + le16(bits) + le32(3) + le16(1) + guid_tail;
    std::string body = "WAVE" + fmt + "data" + le32(static_cast<std::uint32_t>(data.size())) + data;
    return "RIFF" + le32(static_cast<std::uint32_t>(body.size())) + body;
}

// RF64: sizes 0xFFFFFFFF and the real ones in ds64; a chunk after the data
// that must not be read as samples.
std::string rf64(const std::string& data)
{
    // The 28 bytes are three 64-bit fields and a 32-bit table length of 0. The RIFF size is left
    // at 0 while the data size is real; the sample count divides by 4 because a 16-bit pair takes
    // 4 bytes, so 12 bytes of data are 3 pairs.
    std::string ds64 = "ds64" + le32(28) + le64(0) + le64(data.size()) + le64(data.size() / 4) + le32(0);
    // The LIST chunk takes 12 bytes, as much as three pairs, so a reader that ran on past the data
    // would still end on a whole pair; the number of pairs is what gives it away.
    std::string body = "WAVE" + ds64 + fmt_chunk(1, 2, 48000, 16) + "data" + le32(0xFFFFFFFF) + data +
                       "LIST" + le32(4) + "abcd";
    return "RF64" + le32(0xFFFFFFFF) + body;
}

struct read_result {
    iq_status open;
    iq_status last;
    std::vector<float> pairs;
    std::uint32_t rate = 0;
};

// Runs one file through the reader to its end. rate and sample matter only for raw input; a WAVE
// file's rate has to come from its header. When the open gives no reader, last and rate keep their
// defaults.
read_result read_all(const std::string& path, bool raw, std::uint32_t rate, iq_sample sample)
{
    read_result r;
    int fd = open(path.c_str(), O_RDONLY);
    iq_reader* reader = nullptr;
    r.open = raw ? iq_reader_open_raw(fd, rate, sample, &reader) : iq_reader_open_wave(fd, &reader);
    if (reader != nullptr) {
        r.rate = iq_reader_info(reader).rate_hz;
        for (;;) {
            const float* p = nullptr;
            std::size_t n = 0;
            // Only the status of the call that hands out no pairs survives the loop, since a
            // status that came with pairs is overwritten by the next call. An error at the end of
            // the input must therefore be reported with n at 0.
            r.last = iq_reader_next(reader, &p, &n);
            if (n == 0) break;
            r.pairs.insert(r.pairs.end(), p, p + 2 * n);
        }
        EXPECT_EQ(iq_reader_pairs(reader), static_cast<std::int64_t>(r.pairs.size() / 2));
    }
    iq_reader_destroy(reader);
    close(fd);
    return r;
}

TEST(IqStream, EveryFormGivesTheSamePairs)
{
    temp_dir dir;
    struct row {
        const char* name;
        std::string bytes;
        bool raw;
        iq_sample sample;
    } rows[] = {
        {"WAVE 8-bit", wave_bytes(1, 2, 48000, 8, encode("u8")), false, {}},
        {"WAVE 16-bit", wave_bytes(1, 2, 48000, 16, encode("s16")), false, {}},
        {"WAVE 24-bit", wave_bytes(1, 2, 48000, 24, encode("s24")), false, {}},
        {"WAVE 32-bit", wave_bytes(1, 2, 48000, 32, encode("s32")), false, {}},
        {"WAVE float", wave_bytes(3, 2, 48000, 32, encode("f32")), false, {}},
        {"WAVE double", wave_bytes(3, 2, 48000, 64, encode("f64")), false, {}},
        {"WAVE_FORMAT_EXTENSIBLE 16-bit", extensible(16, encode("s16")), false, {}},
        {"RF64 with ds64 and a chunk after the data", rf64(encode("s16")), false, {}},
        {"raw cs16", encode("s16"), true, iq_sample::s16},
        {"raw cf32", encode("f32"), true, iq_sample::f32},
    };
    for (const row& r : rows) {
        SCOPED_TRACE(r.name);
        read_result got = read_all(dir.write("in", r.bytes), r.raw, 48000, r.sample);
        ASSERT_TRUE(iq_ok(got.open));
        EXPECT_TRUE(iq_ok(got.last));
        EXPECT_EQ(got.rate, 48000u);
        ASSERT_EQ(got.pairs.size(), PAIRS.size());
        // The slack is one 16-bit step, far below the 1/128 step of the 8-bit form, so a wrong
        // scale or offset there still shows.
        for (std::size_t i = 0; i < PAIRS.size(); ++i) EXPECT_NEAR(got.pairs[i], PAIRS[i], 1.0 / 32768) << i;
    }
    // cu8 centres on 127.5: 0 and 255 are full scale, no offset left.
    std::string cu8 = std::string("\x00\xFF", 2);
    read_result got = read_all(dir.write("cu8", cu8), true, 1024000, iq_sample::cu8);
    ASSERT_EQ(got.pairs.size(), 2u);
    EXPECT_FLOAT_EQ(got.pairs[0], -1.0f);
    EXPECT_FLOAT_EQ(got.pairs[1], 1.0f);
    // Floats that are not finite read as 0; doubles beyond a float's range
    // as the largest float, never an infinity.
    const double odd[] = {std::numeric_limits<double>::quiet_NaN(), -std::numeric_limits<double>::infinity(), 1e300,
                          -1e300};
    const float expected[] = {0.0f, 0.0f, std::numeric_limits<float>::max(), -std::numeric_limits<float>::max()};
    std::string doubles;
    for (double v : odd) doubles += le64(std::bit_cast<std::uint64_t>(v));
    got = read_all(dir.write("f64", wave_bytes(3, 2, 48000, 64, doubles)), false, 0, {});
    ASSERT_EQ(got.pairs.size(), 4u);
    for (std::size_t i = 0; i < 4; ++i) EXPECT_EQ(got.pairs[i], expected[i]) << i;
}

TEST(IqStream, BadInputIsNamed)
{
    temp_dir dir;
    const std::string one_pair = le16(1000) + le16(2000);
    struct row {
        const char* name;
        std::string bytes;
        bool raw;
        std::uint32_t raw_rate;
        iq_error at_open;
        iq_error at_end;
        std::size_t pairs;  // handed out before the error
        const char* text;
    } rows[] = {
        {"mono WAVE", wave_bytes(1, 1, 48000, 16, one_pair), false, 0, iq_error::not_two_channels, {}, 0,
         "the WAVE file has 1 channel: I/Q needs 2, I (left) and Q (right)"},
        {"three channels", wave_bytes(1, 3, 48000, 16, one_pair + one_pair + one_pair), false, 0,
         iq_error::not_two_channels, {}, 0, "the WAVE file has 3 channels: I/Q needs 2, I (left) and Q (right)"},
        {"a rate below 8000 Hz", wave_bytes(1, 2, 4000, 16, one_pair), false, 0, iq_error::bad_rate, {}, 0,
         "the rate 4000 Hz lies outside 8000 to 3200000 Hz"},
        {"a raw rate above 3.2 MHz", one_pair, true, 3200001, iq_error::bad_rate, {}, 0,
         "the rate 3200001 Hz lies outside 8000 to 3200000 Hz"},
        {"16-bit float", wave_bytes(3, 2, 48000, 16, one_pair), false, 0, iq_error::bad_bits, {}, 0,
         "16-bit float samples are not supported (32 or 64 bits)"},
        {"not a WAVE file", "hello, this is text", false, 0, iq_error::not_wave, {}, 0,
         "not a RIFF/WAVE file (raw I/Q needs --raw RATE FORMAT)"},
        {"empty", "", false, 0, iq_error::empty, {}, 0, "empty input: no WAVE header"},
        {"header cut", wave_bytes(1, 2, 48000, 16, "").substr(0, 30), false, 0, iq_error::truncated_header, {},
         0, "truncated WAVE header: the input ends after 30 bytes, before the data chunk"},
        {"raw cs16 ending inside a pair", one_pair + one_pair + "\x01\x02\x03", true, 48000, iq_error::none,
         iq_error::partial_pair, 2, "the I/Q samples end inside a pair (3 bytes left over)"},
        {"a data chunk of an odd size", wave_bytes(1, 2, 48000, 16, one_pair + "\x01\x02"), false, 0,
         iq_error::none, iq_error::partial_pair, 1, "the I/Q samples end inside a pair (2 bytes left over)"},
    };
    for (const row& r : rows) {
        SCOPED_TRACE(r.name);
        read_result got = read_all(dir.write("in", r.bytes), r.raw, r.raw_rate, iq_sample::s16);
        EXPECT_EQ(got.open.error, r.at_open);
        EXPECT_EQ(got.last.error, r.at_end);
        EXPECT_EQ(got.pairs.size(), 2 * r.pairs);
        char text[160];
        // A failed open is the error to show; after a good open it is the status that ended the
        // reading.
        iq_status shown = iq_ok(got.open) ? got.last : got.open;
        EXPECT_STREQ(iq_status_text(shown, text, sizeof text), r.text);
    }
}

TEST(IqStream, RawFormatNames)
{
    iq_sample s{};
    EXPECT_TRUE(iq_parse_raw_format("cu8", &s));
    EXPECT_EQ(s, iq_sample::cu8);
    EXPECT_TRUE(iq_parse_raw_format("cs16", &s));
    EXPECT_EQ(s, iq_sample::s16);
    EXPECT_TRUE(iq_parse_raw_format("cf32", &s));
    EXPECT_EQ(s, iq_sample::f32);
    // Names must match exactly, case included. s16 is the enumerator's name and not the format's,
    // and cf64 is refused although a WAVE file may hold 64-bit floats.
    for (const char* bad : {"cs8", "CU8", "", "cf64", "s16"}) EXPECT_FALSE(iq_parse_raw_format(bad, &s)) << bad;
}

}  // namespace
