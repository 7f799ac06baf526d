// The library's face (include/vellotap/vellotap.h), linked as the shared
// library an outside program links: its results and diagnostic lines against
// what the vellotap program prints for the same input, and its errors.

#include "vellotap/vellotap.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <string>
#include <vector>

#include "support/process.h"
#include "support/temp_dir.h"
#include "support/vellotap_output.h"
#include "support/wave_bytes.h"

namespace {

// The lines a decoder tells, each with a line end: vellotap's standard error
// after its banner.
void keep_line(void* user, const char* line, size_t length)
{
    auto* lines = static_cast<std::string*>(user);
    // The length bounds the line, so no terminator is relied on.
    lines->append(line, length);
    *lines += '\n';
}

// Ties a decoder to a scope, so it is also deleted when an ASSERT macro returns from the test
// early. A guard must not be copied: both copies would delete the same decoder.
struct decoder_guard {
    vellotap_decoder* decoder = vellotap_new(nullptr);
    ~decoder_guard() { vellotap_delete(decoder); }
};

enum class call { wave, pcm, dotdash };

// One input decoded both ways. For pcm the rate, channels and bits must repeat the numbers after
// -r in the options, or the program and the library would read the same bytes differently.
struct library_case {
    const char* what;
    std::string file;                   // in the fixture folder
    std::vector<std::string> options;   // vellotap's, before the file
    call how;
    std::uint32_t rate;                 // for pcm
    std::uint16_t channels;
    std::uint16_t bits;
};

// Makes the recordings once for the whole suite. The tests share one folder, so none of them may
// change a file in it.
class LibraryDecode : public ::testing::Test {
protected:
    static void SetUpTestSuite()
    {
        fixtures = new temp_dir;
        const std::vector<std::vector<std::string>> recordings = {
            {"-o", "stereo.raw", "--raw", "--rate", "44100", "--channels", "2", "PARIS 73"},
            {"-o", "unsigned.raw", "--raw", "--rate", "11025", "--bits", "8", "--snr-db", "12",
             "SOS DE K"},
            {"-o", "wide.wav", "--rate", "48000", "--bits", "24", "--snr-db", "9", "HELLO WORLD"},
        };
        for (const auto& args : recordings) {
            const process_result keyed = run_process(VELLOTAP_KEYER_PATH, args, {}, fixtures->path);
            ASSERT_EQ(keyed.exit_code, 0) << keyed.err;
        }
        fixtures->write("cq.wav", read_file(std::string(VELLOTAP_SOURCE_DIR) + "/samples/cq.wav"));
        // The hex escape ends at the '-', which is no hex digit, so it gives the single byte 0xB7.
        fixtures->write("marks.txt", ".- -... / -.-. \xb7-\n--..--  ...---...|o_ x");
    }
    static void TearDownTestSuite()
    {
        delete fixtures;
        fixtures = nullptr;
    }
    // Static because the suite's set-up runs before any test object exists.
    static temp_dir* fixtures;
};

temp_dir* LibraryDecode::fixtures = nullptr;

// Runs the program and the library on the same bytes and compares text and diagnostic lines. No
// expected text is written down, so even noise or a wrong rate makes a usable case: both sides
// only have to agree.
TEST_F(LibraryDecode, GivesWhatTheProgramPrints)
{
    const library_case cases[] = {
        {"a WAVE file", "cq.wav", {}, call::wave, 0, 0, 0},
        {"with the detector's tables", "cq.wav", {"-d"}, call::wave, 0, 0, 0},
        {"in notation, without the levels", "cq.wav", {"-m", "-o"}, call::wave, 0, 0, 0},
        {"24-bit 48 kHz with noise", "wide.wav", {"-d", "-m"}, call::wave, 0, 0, 0},
        {"raw 44.1 kHz stereo", "stereo.raw", {"-d", "-r", "44100", "2", "16"}, call::pcm, 44100, 2, 16},
        {"raw 8-bit unsigned with noise", "unsigned.raw", {"-r", "11025", "1", "8"}, call::pcm, 11025, 1, 8},
        {"raw read at the wrong rate", "stereo.raw", {"-r", "8000", "1", "16"}, call::pcm, 8000, 1, 16},
        {"dot-dash text", "marks.txt", {}, call::dotdash, 0, 0, 0},
        {"dot-dash text in notation", "marks.txt", {"-m"}, call::dotdash, 0, 0, 0},
    };
    for (const library_case& c : cases) {
        SCOPED_TRACE(c.what);
        std::vector<std::string> args = c.options;
        args.push_back(c.file);
        const process_result program = run_vellotap(args, {}, fixtures->path);
        ASSERT_EQ(program.exit_code, 0) << program.err;
        const std::string heading = "- decoded morse data:\n";
        // The text runs from after the heading to just before the final line end. With the
        // 22-character heading and "SOS\n" after it, the output has 26 characters, and 26 - 22 - 1
        // leaves the 3 of "SOS".
        const std::size_t text_at = program.out.find(heading) + heading.size();
        const std::string text = program.out.substr(text_at, program.out.size() - text_at - 1);

        decoder_guard d;
        ASSERT_NE(d.decoder, nullptr);
        std::string lines;
        const bool tables = std::find(args.begin(), args.end(), "-d") != args.end();
        EXPECT_EQ(vellotap_set_diagnostics(d.decoder, keep_line, &lines, tables ? 1 : 0), VELLOTAP_OK);
        EXPECT_EQ(vellotap_set_notation(d.decoder, std::find(args.begin(), args.end(), "-m") != args.end()),
                  VELLOTAP_OK);
        // The sense is reversed: the program's -o turns the levelling off, so its absence sets the
        // library's option to 1.
        EXPECT_EQ(vellotap_set_optimize(d.decoder, std::find(args.begin(), args.end(), "-o") == args.end()),
                  VELLOTAP_OK);
        const std::string bytes = read_file(fixtures->file(c.file));
        // -1 is no library code, so a case that reached no decode call would fail the assertion
        // below.
        int error = -1;
        switch (c.how) {
        case call::wave: error = vellotap_decode_wave(d.decoder, bytes.data(), bytes.size()); break;
        case call::pcm:
            error = vellotap_decode_pcm(d.decoder, bytes.data(), bytes.size(), c.rate, c.channels, c.bits);
            break;
        case call::dotdash: error = vellotap_decode_dotdash(d.decoder, bytes.data(), bytes.size()); break;
        }
        ASSERT_EQ(error, VELLOTAP_OK) << vellotap_strerror(error);
        size_t length = 0;
        const char* result = vellotap_result(d.decoder, &length);
        EXPECT_EQ(std::string(result, length), text);
        // The terminator lies just past the reported length, so the result also works as a C
        // string.
        EXPECT_EQ(result[length], '\0');
        EXPECT_EQ(BANNER + lines, program.err);
    }
}

// A decoder keeps its settings from one decode to the next, and each decode
// replaces the result.
TEST_F(LibraryDecode, EachDecodeReplacesTheResult)
{
    // One decoder serves every step, since the point is what a decode leaves behind for the next
    // one.
    decoder_guard d;
    const std::string cq = read_file(fixtures->file("cq.wav"));
    ASSERT_EQ(vellotap_decode_wave(d.decoder, cq.data(), cq.size()), VELLOTAP_OK);
    EXPECT_STREQ(vellotap_result(d.decoder, nullptr), "CQ CQ DE VELLOTAP K");
    ASSERT_EQ(vellotap_decode_dotdash(d.decoder, "... --- ...", 11), VELLOTAP_OK);
    EXPECT_STREQ(vellotap_result(d.decoder, nullptr), "SOS");
    // Empty text is a success with an empty result, whereas PCM input without samples is an error.
    ASSERT_EQ(vellotap_decode_dotdash(d.decoder, "", 0), VELLOTAP_OK);
    EXPECT_STREQ(vellotap_result(d.decoder, nullptr), "");
    // Puts text back in the decoder first; after the empty decode above, a failure that kept the
    // old result would go unnoticed.
    ASSERT_EQ(vellotap_decode_wave(d.decoder, cq.data(), cq.size()), VELLOTAP_OK);
    EXPECT_EQ(vellotap_decode_pcm(d.decoder, cq.data(), cq.size(), 0, 1, 16), VELLOTAP_ERR_BAD_RATE);
    EXPECT_STREQ(vellotap_result(d.decoder, nullptr), "") << "a failure leaves no result";
}

// The attempt is a plain function pointer, so its lambdas cannot capture; the data they share has
// static storage instead.
struct error_case {
    const char* what;
    int (*attempt)(vellotap_decoder* decoder);
    int error;
    std::string lines;  // what the decoder told before failing
};

// 16 samples of 2 bytes each, hence the size of 32 in the expected header lines.
const std::string SIXTEEN_SAMPLES = pcm16_bytes(std::vector<std::int16_t>(16, 1000));

// Builds the seven header lines told before the format is checked. The size is a string because a
// missing header shows as 4294967295, which does not fit an int.
std::string header_lines(const std::string& size, int tag, int channels, const std::string& rate,
                         const std::string& byte_rate, int align, int bits)
{
    return "  wave size      " + size + "\n  format tag     " + std::to_string(tag)
         + "\n  channels:      " + std::to_string(channels) + "\n  samples/sec:   " + rate
         + "\n  avg/bytes/sec: " + byte_rate + "\n  block align:   " + std::to_string(align)
         + "\n  bits:          " + std::to_string(bits) + "\n";
}

// The expected lines show how far each decode got before it was refused: bad arguments tell
// nothing, a bad format only the header lines, and later failures the lines of the steps already
// done.
TEST(LibraryErrors, BadInputGivesAnErrorCodeNotAnExit)
{
    // Both have a readable header, so they fail on what it says: format tag 3 in the first, 0
    // channels in the second.
    static const std::string float_wave = wave_bytes(3, 1, 8000, 32, std::string(64, '\0'));
    static const std::string no_channels = wave_bytes(1, 0, 8000, 16, SIXTEEN_SAMPLES);
    const error_case cases[] = {
        {"rate 0", [](vellotap_decoder* d) {
             return vellotap_decode_pcm(d, SIXTEEN_SAMPLES.data(), SIXTEEN_SAMPLES.size(), 0, 1, 16);
         }, VELLOTAP_ERR_BAD_RATE, header_lines("32", 1, 1, "0", "0", 0, 16)},
        {"a rate above 2097151 Hz", [](vellotap_decoder* d) {
             // One above the highest rate named by the case, to test the limit itself.
             return vellotap_decode_pcm(d, SIXTEEN_SAMPLES.data(), SIXTEEN_SAMPLES.size(), 2097152, 1, 16);
         }, VELLOTAP_ERR_BAD_RATE, header_lines("32", 1, 1, "2097152", "0", 0, 16)},
        {"a rate so low the outputs pass 2^31 - 1", [](vellotap_decoder* d) {
             // 600000 bytes are 300000 samples; from 1 Hz to 8000 Hz they would become 2400000000,
             // more than 2147483647. This shows only when resampling begins, so the loading and
             // level lines come first.
             static const std::string many(600000, '\0');
             return vellotap_decode_pcm(d, many.data(), many.size(), 1, 1, 16);
         }, VELLOTAP_ERR_BAD_RATE,
         header_lines("600000", 1, 1, "1", "0", 0, 16) + "  samples:       300000\n"
             + "  bias adjust:   0\n  volume peaks:  0 0\n  normalize:     32767\n"
             + "  resampling to  8000hz\n"},
        {"no channels", [](vellotap_decoder* d) {
             // The samples are loaded and counted before the mixdown refuses the channel count, so
             // the samples line is told.
             return vellotap_decode_pcm(d, SIXTEEN_SAMPLES.data(), SIXTEEN_SAMPLES.size(), 8000, 0, 16);
         }, VELLOTAP_ERR_BAD_CHANNELS, header_lines("32", 1, 0, "8000", "0", 0, 16) + "  samples:       16\n"},
        {"12 bits", [](vellotap_decoder* d) {
             // The loader refuses the width before it counts anything, so no samples line follows
             // the header.
             return vellotap_decode_pcm(d, SIXTEEN_SAMPLES.data(), SIXTEEN_SAMPLES.size(), 8000, 1, 12);
         }, VELLOTAP_ERR_BAD_WIDTH, header_lines("32", 1, 1, "8000", "0", 0, 12)},
        {"no samples", [](vellotap_decoder* d) {
             // A null pointer is accepted with size 0; the failure is about the missing data, and
             // comes after the header lines.
             return vellotap_decode_pcm(d, nullptr, 0, 8000, 1, 16);
         }, VELLOTAP_ERR_NO_DATA, header_lines("0", 1, 1, "8000", "0", 0, 16)},
        {"no bytes for a size", [](vellotap_decoder* d) {
             // Null with a size above 0 is a bad argument, refused before any line is told.
             return vellotap_decode_pcm(d, nullptr, 4, 8000, 1, 16);
         }, VELLOTAP_ERR_BAD_ARGUMENT, ""},
        {"no decoder", [](vellotap_decoder*) {
             // The loop's own decoder is not used here, so its lines and result must stay empty.
             return vellotap_decode_pcm(nullptr, SIXTEEN_SAMPLES.data(), SIXTEEN_SAMPLES.size(), 8000, 1, 16);
         }, VELLOTAP_ERR_BAD_ARGUMENT, ""},
        {"no decoder for text", [](vellotap_decoder*) { return vellotap_decode_dotdash(nullptr, "...", 3); },
         VELLOTAP_ERR_BAD_ARGUMENT, ""},
        {"no text for a length", [](vellotap_decoder* d) { return vellotap_decode_dotdash(d, nullptr, 3); },
         VELLOTAP_ERR_BAD_ARGUMENT, ""},
        {"no decoder for a setting", [](vellotap_decoder*) { return vellotap_set_notation(nullptr, 1); },
         VELLOTAP_ERR_BAD_ARGUMENT, ""},
        {"a WAVE file that is text", [](vellotap_decoder* d) {
             // Without a WAVE header the data size is -1, printed unsigned as 4294967295, and the
             // format fields stay 0.
             return vellotap_decode_wave(d, "hello, world", 12);
         }, VELLOTAP_ERR_NO_DATA, header_lines("4294967295", 0, 0, "0", "0", 0, 0)},
        {"an empty WAVE file", [](vellotap_decoder* d) { return vellotap_decode_wave(d, "", 0); },
         VELLOTAP_ERR_NO_DATA, header_lines("4294967295", 0, 0, "0", "0", 0, 0)},
        {"a float WAVE file", [](vellotap_decoder* d) {
             return vellotap_decode_wave(d, float_wave.data(), float_wave.size());
         }, VELLOTAP_ERR_NOT_PCM, header_lines("64", 3, 1, "8000", "32000", 4, 32)},
        {"a WAVE file without channels", [](vellotap_decoder* d) {
             return vellotap_decode_wave(d, no_channels.data(), no_channels.size());
         }, VELLOTAP_ERR_BAD_CHANNELS, header_lines("32", 1, 0, "8000", "0", 0, 16) + "  samples:       16\n"},
    };
    for (const error_case& c : cases) {
        SCOPED_TRACE(c.what);
        decoder_guard d;
        std::string lines;
        // Tables are asked for, yet no case expects any: every attempt fails before the detector
        // finishes.
        vellotap_set_diagnostics(d.decoder, keep_line, &lines, 1);
        const int error = c.attempt(d.decoder);
        EXPECT_EQ(error, c.error) << vellotap_strerror(error);
        EXPECT_EQ(lines, c.lines);
        EXPECT_STREQ(vellotap_result(d.decoder, nullptr), "");
    }
}

TEST(LibraryErrors, EveryCodeHasItsOwnText)
{
    std::vector<std::string> texts;
    // Relies on the codes being consecutive with VELLOTAP_ERR_BAD_TONE last; a code added after it
    // must replace it here and in the check past the end.
    for (int code = VELLOTAP_OK; code <= VELLOTAP_ERR_BAD_TONE; ++code) {
        const std::string text = vellotap_strerror(code);
        EXPECT_NE(text, "unknown error") << code;
        // Searched before the text is added, so it is compared only with those of earlier codes.
        EXPECT_EQ(std::find(texts.begin(), texts.end(), text), texts.end()) << text;
        texts.push_back(text);
    }
    EXPECT_STREQ(vellotap_strerror(-1), "unknown error");
    EXPECT_STREQ(vellotap_strerror(VELLOTAP_ERR_BAD_TONE + 1), "unknown error");
    EXPECT_EQ(vellotap_result(nullptr, nullptr), nullptr);
    EXPECT_EQ(vellotap_delete(nullptr), nullptr);
    // Compares the library linked at run time with the header compiled in, so a mismatched pair
    // fails.
    EXPECT_STREQ(vellotap_version(), VELLOTAP_VERSION_STRING);
}

#if VELLOTAP_HAVE_LISTENER
TEST(LibraryListener, RefusesARateItCannotTakeAndHearsNothingInSilence)
{
    struct listener_case {
        std::int32_t rate_hz;
        double low_hz, high_hz, tone_hz;
        int error;
    };
    // The 3999 Hz case ends its band at 1900 Hz, under half the rate (1999.5), so the band gives
    // no other ground for refusal.
    const listener_case cases[] = {
        {0, 200, 3000, 0, VELLOTAP_ERR_BAD_RATE},
        {3999, 200, 1900, 0, VELLOTAP_ERR_BAD_RATE},
        {384001, 200, 3000, 0, VELLOTAP_ERR_BAD_RATE},
        {8000, 200, 3000, 700, VELLOTAP_OK},
    };
    for (const listener_case& c : cases) {
        SCOPED_TRACE(c.rate_hz);
        // Starts as no valid code, so the constructor has to write it on success too.
        int error = -1;
        vellotap_listener* listener =
            vellotap_listener_new(c.rate_hz, c.low_hz, c.high_hz, c.tone_hz, 8000, &error);
        EXPECT_EQ(error, c.error) << vellotap_strerror(error);
        EXPECT_EQ(listener != nullptr, c.error == VELLOTAP_OK);
        if (listener != nullptr) {
            const std::vector<float> silence(8000, 0.0f);
            EXPECT_EQ(vellotap_listener_feed(listener, silence.data(), silence.size()), VELLOTAP_OK);
            // Flushed before the take, so that anything held back would be counted as well.
            EXPECT_EQ(vellotap_listener_flush(listener), VELLOTAP_OK);
            vellotap_listened items[4];
            EXPECT_EQ(vellotap_listener_take(listener, items, 4), 0u);
            EXPECT_EQ(vellotap_listener_heard_signal(listener), 0);
            const vellotap_listener_state heard = vellotap_listener_observe(listener);
            EXPECT_EQ(heard.locked, 0);
            // 8000 samples of silence at 8000 Hz last 1 s; the other second matches the 8000
            // passed as the fifth argument of vellotap_listener_new.
            EXPECT_DOUBLE_EQ(heard.time_s, 2.0) << "times count from the first sample given";
        }
        // Outside the condition on purpose: refused cases delete a null listener, which must work
        // too.
        EXPECT_EQ(vellotap_listener_delete(listener), nullptr);
    }
    // A count of 0 does not excuse a null listener.
    EXPECT_EQ(vellotap_listener_feed(nullptr, nullptr, 0), VELLOTAP_ERR_BAD_ARGUMENT);
}
// `codes` ("-.-. --.-": elements, ' ' between letters, '/' between words)
// keyed at `wpm` as a tone of `pitch_hz` and peak `level`, added to
// `samples` at 8000 Hz from `start_s` on, with 4 ms raised edges.
void add_keyed(std::vector<float>* samples, const std::string& codes, double wpm, double pitch_hz,
               double level, double start_s)
{
    const double rate = 8000;
    // A dot lasts 1.2 / wpm seconds: 400 samples at 24 wpm, about 533.3 at 18.
    const double dot = 1.2 / wpm * rate;
    // Kept as a fraction and cut to a whole sample only when a tone is written, so rounding does
    // not add up over the message.
    double at = start_s * rate;
    auto key = [&](double length) {
        const std::size_t first = static_cast<std::size_t>(at);
        const std::size_t end = static_cast<std::size_t>(at + length);
        // A tone that runs past the end of the array is cut off there.
        for (std::size_t i = first; i < end && i < samples->size(); ++i) {
            // Rises and falls in a straight line over 32 samples, 4 ms: 0 at the first sample, 0.5
            // at the 17th, then full level until the mirrored fall. Without the ramps the keying
            // would click across other pitches.
            const double edge = std::min({1.0, (i - first) / 32.0, (end - i) / 32.0});
            (*samples)[i] += static_cast<float>(level * edge * std::sin(2 * M_PI * pitch_hz * i / rate));
        }
        at += length;
    };
    for (std::size_t k = 0; k < codes.size(); ++k) {
        const char c = codes[k];
        if (c == '.' || c == '-') {
            key(c == '.' ? dot : 3 * dot);
            // Every element brings its own gap of 1 dot, which the longer gaps below build on.
            at += dot;
        } else if (c == ' ') {
            // Makes 3 dots between letters, with the 1 already added.
            at += 2 * dot;
        } else if (c == '/') {
            // Makes 7 dots right after an element. With a space on each side, as in the strings
            // below, the gap is 1 + 2 + 6 + 2 = 11 dots.
            at += 6 * dot;
        }
    }
}

// Two messages overlap in time but differ in pitch and speed; each must come out whole, with
// nothing from the other mixed in.
TEST(LibraryMultiListener, CopiesTwoSignalsAtOnceEachOnItsChannel)
{
    // 14 s hold both messages, which end at about 10.6 s and 10.1 s, and leave more than 3 s of
    // silence after them.
    std::vector<float> samples(8000 * 14, 0.0f);
    const std::string paris = ".--. .- .-. .. ... / .--. .- .-. .. ... / .--. .- .-. .. ...";
    const std::string cq = "-.-. --.- / -.-. --.- / -.. . / -.- .---- .- -... -.-.";
    add_keyed(&samples, paris, 18, 700, 0.3, 0.5);
    add_keyed(&samples, cq, 24, 1300, 0.3, 2.0);
    int error = -1;
    vellotap_multi_listener* listener = vellotap_multi_listener_new(8000, 200, 3000, 64, 0, &error);
    ASSERT_EQ(error, VELLOTAP_OK);
    ASSERT_NE(listener, nullptr);
    // Feeds pieces of 125 ms, as a live source would, so characters are split across calls.
    for (std::size_t at = 0; at < samples.size(); at += 1000) {
        ASSERT_EQ(vellotap_multi_listener_feed(listener, samples.data() + at,
                                               std::min<std::size_t>(1000, samples.size() - at)),
                  VELLOTAP_OK);
    }
    ASSERT_EQ(vellotap_multi_listener_flush(listener), VELLOTAP_OK);
    // There is a single take, so the room must cover everything: the two texts alone need 26
    // characters and 5 word gaps.
    std::vector<vellotap_multi_listened> items(512);
    items.resize(vellotap_multi_listener_take(listener, items.data(), items.size()));
    std::string low, high;
    for (const vellotap_multi_listened& heard : items) {
        // 1000 Hz lies midway between the pitches, so a channel need not report its exact pitch.
        // Stray text from a further channel would land in one of the strings and fail the test.
        std::string& text = heard.channel_hz < 1000 ? low : high;
        if (heard.item.kind == VELLOTAP_LISTENED_CHARACTER) {
            text += heard.item.text;
        } else if (heard.item.kind == VELLOTAP_LISTENED_WORD_GAP) {
            text += ' ';
        }
    }
    EXPECT_EQ(low, "PARIS PARIS PARIS");
    EXPECT_EQ(high, "CQ CQ DE K1ABC");
    EXPECT_EQ(vellotap_multi_listener_heard_signal(listener), 1);
    EXPECT_EQ(vellotap_multi_listener_delete(listener), nullptr);

    // The band's ends are swapped. The error still holds VELLOTAP_OK from the first listener, so
    // the refusal must overwrite it.
    EXPECT_EQ(vellotap_multi_listener_new(8000, 3000, 200, 64, 0, &error), nullptr);
    EXPECT_EQ(error, VELLOTAP_ERR_BAD_BAND);
    EXPECT_EQ(vellotap_multi_listener_feed(nullptr, nullptr, 0), VELLOTAP_ERR_BAD_ARGUMENT);
}
#endif

}  // namespace
