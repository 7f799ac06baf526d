// The library's face (include/vellotap/vellotap.h), linked as the shared
// library an outside program links: its results and diagnostic lines against
// what the vellotap program prints for the same input, and its errors.

#include "vellotap/vellotap.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <map>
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
    // `user` is the std::string given to vellotap_set_diagnostics. The line is appended by its
    // length, so it needs no terminator of its own.
    auto* lines = static_cast<std::string*>(user);
    lines->append(line, length);
    *lines += '\n';
}

// Owns one decoder for a scope, so that it is deleted also when a failed ASSERT returns from the
// test early.
struct decoder_guard {
    vellotap_decoder* decoder = vellotap_new(nullptr);
    ~decoder_guard() { vellotap_delete(decoder); }
};

// Picks which of the library's three decode functions a case goes through.
enum class call { wave, pcm, dotdash };

// One input decoded twice, by the program and by the library. The program gets the raw format as
// text in `options` ("-r", "44100", "2", "16"), the library gets it as numbers in `rate`,
// `channels` and `bits`, so the two must be kept equal by hand.
struct library_case {
    const char* what;
    std::string file;                   // in the fixture folder
    std::vector<std::string> options;   // vellotap's, before the file
    call how;
    std::uint32_t rate;                 // for pcm
    std::uint16_t channels;
    std::uint16_t bits;
};

// Holds the input files that the tests of this suite read. They are made once for the whole suite,
// so a test must not change them.
class LibraryDecode : public ::testing::Test {
protected:
    static void SetUpTestSuite()
    {
        // The folder must exist before the keyer runs, because the bare names after "-o" are
        // written in it.
        fixtures = new temp_dir;
        const std::vector<std::vector<std::string>> recordings = {
            {"-o", "stereo.raw", "--raw", "--rate", "44100", "--channels", "2", "PARIS 73"},
            {"-o", "unsigned.raw", "--raw", "--rate", "11025", "--bits", "8", "--snr-db", "12",
             "SOS DE K"},
            {"-o", "wide.wav", "--rate", "48000", "--bits", "24", "--snr-db", "9", "HELLO WORLD"},
        };
        for (const auto& args : recordings) {
            const process_result keyed = run_process(VELLOTAP_KEYER_PATH, args, {}, fixtures->path);
            // A failed ASSERT leaves this function at once, so the files after it are not written.
            ASSERT_EQ(keyed.exit_code, 0) << keyed.err;
        }
        fixtures->write("cq.wav", read_file(std::string(VELLOTAP_SOURCE_DIR) + "/samples/cq.wav"));
        // Elements mixed with line breaks, doubled spaces and bytes that are no dot or dash. The
        // expected text is not written down anywhere: the program's own output gives it. The
        // escape \xb7 ends at the '-', which is no hex digit.
        fixtures->write("marks.txt", ".- -... / -.-. \xb7-\n--..--  ...---...|o_ x");
    }
    static void TearDownTestSuite()
    {
        // The folder is held by a plain static pointer, so it has to be deleted here, after the
        // last test of the suite.
        delete fixtures;
        fixtures = nullptr;
    }
    static temp_dir* fixtures;
};

// A static member that is not inline needs this one definition outside the class.
temp_dir* LibraryDecode::fixtures = nullptr;

// Runs the program on a file, then gives the library the same bytes with the settings its options
// stand for. The text and the diagnostic lines must both agree, so a change of output in only one
// of the two fails here.
TEST_F(LibraryDecode, GivesWhatTheProgramPrints)
{
    // A case needs no sensible decode, only the same one from both sides: "stereo.raw" holds 44.1
    // kHz stereo, and one case reads it as 8 kHz mono.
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
        // The text runs from after the heading to before the last line end. With the 22-byte
        // heading at 0 and "SOS\n" after it, the output has 26 bytes, and 26 - 22 - 1 leaves the 3
        // of "SOS".
        const std::size_t text_at = program.out.find(heading) + heading.size();
        const std::string text = program.out.substr(text_at, program.out.size() - text_at - 1);

        decoder_guard d;
        ASSERT_NE(d.decoder, nullptr);
        std::string lines;
        // "-d" only sets the last argument below. The callback is installed either way, because
        // the program's lines without tables are compared too.
        const bool tables = std::find(args.begin(), args.end(), "-d") != args.end();
        EXPECT_EQ(vellotap_set_diagnostics(d.decoder, keep_line, &lines, tables ? 1 : 0), VELLOTAP_OK);
        EXPECT_EQ(vellotap_set_notation(d.decoder, std::find(args.begin(), args.end(), "-m") != args.end()),
                  VELLOTAP_OK);
        // The option works the other way round from "-m": the setting is on unless "-o" is given.
        // For {"-m", "-o"} notation is 1 and optimize is 0.
        EXPECT_EQ(vellotap_set_optimize(d.decoder, std::find(args.begin(), args.end(), "-o") == args.end()),
                  VELLOTAP_OK);
        const std::string bytes = read_file(fixtures->file(c.file));
        // -1 is no code of the library, so a `call` value without an arm in the switch would fail
        // the ASSERT below instead of passing as VELLOTAP_OK.
        int error = -1;
        switch (c.how) {
        case call::wave: error = vellotap_decode_wave(d.decoder, bytes.data(), bytes.size()); break;
        case call::pcm:
            error = vellotap_decode_pcm(d.decoder, bytes.data(), bytes.size(), c.rate, c.channels, c.bits);
            break;
        case call::dotdash: error = vellotap_decode_dotdash(d.decoder, bytes.data(), bytes.size()); break;
        }
        // Stops here on an error, since the comparisons after it only make sense for a finished
        // decode.
        ASSERT_EQ(error, VELLOTAP_OK) << vellotap_strerror(error);
        size_t length = 0;
        const char* result = vellotap_result(d.decoder, &length);
        EXPECT_EQ(std::string(result, length), text);
        // With the comparison above, this shows that the length leaves out the terminator and that
        // the terminator is there.
        EXPECT_EQ(result[length], '\0');
        // The banner comes from the program alone and never reaches the callback, so it is put in
        // front of the library's lines.
        EXPECT_EQ(BANNER + lines, program.err);
    }
}

// A decoder keeps its settings from one decode to the next, and each decode
// replaces the result.
TEST_F(LibraryDecode, EachDecodeReplacesTheResult)
{
    // One decoder goes through all the steps, because what one decode leaves for the next is the
    // thing tested.
    decoder_guard d;
    const std::string cq = read_file(fixtures->file("cq.wav"));
    ASSERT_EQ(vellotap_decode_wave(d.decoder, cq.data(), cq.size()), VELLOTAP_OK);
    EXPECT_STREQ(vellotap_result(d.decoder, nullptr), "CQ CQ DE VELLOTAP K");
    ASSERT_EQ(vellotap_decode_dotdash(d.decoder, "... --- ...", 11), VELLOTAP_OK);
    EXPECT_STREQ(vellotap_result(d.decoder, nullptr), "SOS");
    // Empty text is no error for this function: it gives VELLOTAP_OK and an empty result, which
    // must replace "SOS".
    ASSERT_EQ(vellotap_decode_dotdash(d.decoder, "", 0), VELLOTAP_OK);
    EXPECT_STREQ(vellotap_result(d.decoder, nullptr), "");
    // Fills the result again first. Without this decode the result would already be empty, and the
    // check after the failure would show nothing.
    ASSERT_EQ(vellotap_decode_wave(d.decoder, cq.data(), cq.size()), VELLOTAP_OK);
    EXPECT_EQ(vellotap_decode_pcm(d.decoder, cq.data(), cq.size(), 0, 1, 16), VELLOTAP_ERR_BAD_RATE);
    EXPECT_STREQ(vellotap_result(d.decoder, nullptr), "") << "a failure leaves no result";
}

// One call that must fail. `attempt` is a plain function pointer, so its lambda can capture
// nothing; the inputs it uses are therefore literals, statics or constants of the namespace.
struct error_case {
    const char* what;
    int (*attempt)(vellotap_decoder* decoder);
    int error;
    std::string lines;  // what the decoder told before failing
};

// 16 samples of 2 bytes make 32 bytes, the "32" in the wave size lines expected below.
const std::string SIXTEEN_SAMPLES = pcm16_bytes(std::vector<std::int16_t>(16, 1000));

// The seven lines a decoder tells about the format before it decodes, spaces included, as the
// comparison is exact. `size` is text because values such as 4294967295 do not fit an int.
std::string header_lines(const std::string& size, int tag, int channels, const std::string& rate,
                         const std::string& byte_rate, int align, int bits)
{
    return "  wave size      " + size + "\n  format tag     " + std::to_string(tag)
         + "\n  channels:      " + std::to_string(channels) + "\n  samples/sec:   " + rate
         + "\n  avg/bytes/sec: " + byte_rate + "\n  block align:   " + std::to_string(align)
         + "\n  bits:          " + std::to_string(bits) + "\n";
}

// Each case checks the code, the lines told up to the failure and the empty result. A call that
// ended the process instead of returning would end the whole test program.
TEST(LibraryErrors, BadInputGivesAnErrorCodeNotAnExit)
{
    // Static, so that the lambdas below can use them without a capture.
    static const std::string float_wave = wave_bytes(3, 1, 8000, 32, std::string(64, '\0'));
    static const std::string no_channels = wave_bytes(1, 0, 8000, 16, SIXTEEN_SAMPLES);
    // The expected lines show how far each decode got. A wrong argument is refused before any
    // line; rate 0, a wrong width or no data right after the header lines; zero channels only
    // after the sample count. Moving one of these checks in the library changes the lines here.
    const error_case cases[] = {
        {"rate 0", [](vellotap_decoder* d) {
             // For raw samples the byte rate and block align lines read 0, whatever the rate,
             // channels and width.
             return vellotap_decode_pcm(d, SIXTEEN_SAMPLES.data(), SIXTEEN_SAMPLES.size(), 0, 1, 16);
         }, VELLOTAP_ERR_BAD_RATE, header_lines("32", 1, 1, "0", "0", 0, 16)},
        {"a rate above 2097151 Hz", [](vellotap_decoder* d) {
             // One past the highest rate the case's name gives, 2097151 Hz.
             return vellotap_decode_pcm(d, SIXTEEN_SAMPLES.data(), SIXTEEN_SAMPLES.size(), 2097152, 1, 16);
         }, VELLOTAP_ERR_BAD_RATE, header_lines("32", 1, 1, "2097152", "0", 0, 16)},
        {"a rate so low the outputs pass 2^31 - 1", [](vellotap_decoder* d) {
             // 600000 bytes are 300000 samples of 16 bits. At 1 Hz, brought to 8000 Hz, they would
             // become 300000 * 8000 = 2400000000 samples, more than 2147483647. The rate itself
             // passes the first check, so the lines go on up to the resampling.
             static const std::string many(600000, '\0');
             return vellotap_decode_pcm(d, many.data(), many.size(), 1, 1, 16);
         }, VELLOTAP_ERR_BAD_RATE,
         header_lines("600000", 1, 1, "1", "0", 0, 16) + "  samples:       300000\n"
             + "  bias adjust:   0\n  volume peaks:  0 0\n  normalize:     32767\n"
             + "  resampling to  8000hz\n"},
        {"no channels", [](vellotap_decoder* d) {
             // The 32 bytes are counted as 16 samples before the channel count is refused, hence
             // the extra line.
             return vellotap_decode_pcm(d, SIXTEEN_SAMPLES.data(), SIXTEEN_SAMPLES.size(), 8000, 0, 16);
         }, VELLOTAP_ERR_BAD_CHANNELS, header_lines("32", 1, 0, "8000", "0", 0, 16) + "  samples:       16\n"},
        {"12 bits", [](vellotap_decoder* d) {
             return vellotap_decode_pcm(d, SIXTEEN_SAMPLES.data(), SIXTEEN_SAMPLES.size(), 8000, 1, 12);
         }, VELLOTAP_ERR_BAD_WIDTH, header_lines("32", 1, 1, "8000", "0", 0, 12)},
        {"no samples", [](vellotap_decoder* d) {
             // A null pointer is allowed when the size is 0, so this fails for lack of data, after
             // the header lines, and not as a bad argument.
             return vellotap_decode_pcm(d, nullptr, 0, 8000, 1, 16);
         }, VELLOTAP_ERR_NO_DATA, header_lines("0", 1, 1, "8000", "0", 0, 16)},
        {"no bytes for a size", [](vellotap_decoder* d) {
             // The same null pointer with a size above 0 is a bad argument, found before the first
             // line.
             return vellotap_decode_pcm(d, nullptr, 4, 8000, 1, 16);
         }, VELLOTAP_ERR_BAD_ARGUMENT, ""},
        {"no decoder", [](vellotap_decoder*) {
             // The case ignores the decoder it is handed, and as that one is never called, its
             // callback tells nothing.
             return vellotap_decode_pcm(nullptr, SIXTEEN_SAMPLES.data(), SIXTEEN_SAMPLES.size(), 8000, 1, 16);
         }, VELLOTAP_ERR_BAD_ARGUMENT, ""},
        {"no decoder for text", [](vellotap_decoder*) { return vellotap_decode_dotdash(nullptr, "...", 3); },
         VELLOTAP_ERR_BAD_ARGUMENT, ""},
        {"no text for a length", [](vellotap_decoder* d) { return vellotap_decode_dotdash(d, nullptr, 3); },
         VELLOTAP_ERR_BAD_ARGUMENT, ""},
        {"no decoder for a setting", [](vellotap_decoder*) { return vellotap_set_notation(nullptr, 1); },
         VELLOTAP_ERR_BAD_ARGUMENT, ""},
        {"a WAVE file that is text", [](vellotap_decoder* d) {
             // No format is found in the text, so the fields read 0 and the size reads 4294967295,
             // the highest 32-bit value. The empty file in the next case gives the same lines.
             return vellotap_decode_wave(d, "hello, world", 12);
         }, VELLOTAP_ERR_NO_DATA, header_lines("4294967295", 0, 0, "0", "0", 0, 0)},
        {"an empty WAVE file", [](vellotap_decoder* d) { return vellotap_decode_wave(d, "", 0); },
         VELLOTAP_ERR_NO_DATA, header_lines("4294967295", 0, 0, "0", "0", 0, 0)},
        {"a float WAVE file", [](vellotap_decoder* d) {
             // Here the header lines come from the file's own fields: 4 bytes a sample at 8000 Hz
             // give the 32000 and the block align of 4.
             return vellotap_decode_wave(d, float_wave.data(), float_wave.size());
         }, VELLOTAP_ERR_NOT_PCM, header_lines("64", 3, 1, "8000", "32000", 4, 32)},
        {"a WAVE file without channels", [](vellotap_decoder* d) {
             // The same code and lines as for raw samples with no channels, this time with the 0
             // read from the file.
             return vellotap_decode_wave(d, no_channels.data(), no_channels.size());
         }, VELLOTAP_ERR_BAD_CHANNELS, header_lines("32", 1, 0, "8000", "0", 0, 16) + "  samples:       16\n"},
    };
    for (const error_case& c : cases) {
        SCOPED_TRACE(c.what);
        // A new decoder for each case, so that neither lines nor a result can come from the case
        // before.
        decoder_guard d;
        std::string lines;
        vellotap_set_diagnostics(d.decoder, keep_line, &lines, 1);
        const int error = c.attempt(d.decoder);
        EXPECT_EQ(error, c.error) << vellotap_strerror(error);
        EXPECT_EQ(lines, c.lines);
        // After a failure the result is an empty string, not a null pointer.
        EXPECT_STREQ(vellotap_result(d.decoder, nullptr), "");
    }
}

// Counts on the codes being consecutive, from VELLOTAP_OK to VELLOTAP_ERR_BAD_MAX_CHANNELS. A code
// with a text added after the last one makes the check one past it fail, and both that check and
// the loop's end then have to move.
TEST(LibraryErrors, EveryCodeHasItsOwnText)
{
    std::vector<std::string> texts;
    for (int code = VELLOTAP_OK; code <= VELLOTAP_ERR_BAD_MAX_CHANNELS; ++code) {
        const std::string text = vellotap_strerror(code);
        EXPECT_NE(text, "unknown error") << code;
        // Looked up before it is added, so each text is compared only with those of lower codes.
        EXPECT_EQ(std::find(texts.begin(), texts.end(), text), texts.end()) << text;
        texts.push_back(text);
    }
    EXPECT_STREQ(vellotap_strerror(-1), "unknown error");
    EXPECT_STREQ(vellotap_strerror(VELLOTAP_ERR_BAD_MAX_CHANNELS + 1), "unknown error");
    // Without a decoder the result is a null pointer, unlike the empty string a decoder gives
    // after a failure.
    EXPECT_EQ(vellotap_result(nullptr, nullptr), nullptr);
    EXPECT_EQ(vellotap_delete(nullptr), nullptr);
    // The macro was compiled into this test, the function answers from the linked library: they
    // differ when header and library do not belong together.
    EXPECT_STREQ(vellotap_version(), VELLOTAP_VERSION_STRING);
}

#if VELLOTAP_HAVE_LISTENER
// Every refusal of both constructors: its code and sentence, and that the
// values at the edges of each range are taken.
TEST(LibraryListener, EachBadArgumentHasItsOwnCodeAndSentence)
{
    // Which constructors a case is given to. Only the single listener takes a tone and only the
    // multi-listener a channel count, so cases about those go to one of them.
    enum class maker { both, single, multi };
    // The arguments of both constructors in one row. The multi-listener never sees `tone_hz`, nor
    // the single listener `max_channels`.
    struct argument_case {
        const char* what;
        maker which;
        std::int32_t rate_hz;
        double low_hz, high_hz, tone_hz;
        std::int64_t first_sample;
        std::int32_t max_channels;
        int error;
    };
    // Every ordering comparison with NaN is false, so a range check written as "refuse when below
    // or above" would let it through. The cases with it guard against that.
    const double nan = std::nan("");
    const double inf = INFINITY;
    // Asked from the library, so that the cases at and just past the limit follow it when it
    // changes.
    const std::int32_t most = vellotap_multi_listener_max_channels();
    // Accepted edges come first, then refusals, many just one step outside. A tone of 0 is taken
    // even with a band from 200 Hz. At 8000 Hz an infinite upper edge is accepted, but a tone must
    // stay below 4000. A tone of 1100 over a band to 1000 is outside the band, while 4500 in a
    // band to 5000 gets the half-rate code. The last three rows have several bad arguments and fix
    // the order of the checks: rate, band, first sample, channel count.
    const argument_case cases[] = {
        {"the lowest rate", maker::both, 4000, 200, 1900, 0, 0, 1, VELLOTAP_OK},
        {"the highest rate", maker::both, 384000, 0, 3000, 3000, 0, 64, VELLOTAP_OK},
        {"an upper edge cut at half the rate", maker::both, 8000, 200, inf, 3900, 0, 64, VELLOTAP_OK},
        {"the last first sample, the most channels", maker::both, 8000, 200, 3000, 200,
         VELLOTAP_MAX_FIRST_SAMPLE, most, VELLOTAP_OK},
        {"a rate of 0", maker::both, 0, 200, 3000, 0, 0, 64, VELLOTAP_ERR_BAD_RATE},
        {"a negative rate", maker::both, INT32_MIN, 200, 3000, 0, 0, 64, VELLOTAP_ERR_BAD_RATE},
        {"a rate just too low", maker::both, 3999, 200, 1900, 0, 0, 64, VELLOTAP_ERR_BAD_RATE},
        {"a rate just too high", maker::both, 384001, 200, 3000, 0, 0, 64, VELLOTAP_ERR_BAD_RATE},
        {"a negative lower edge", maker::both, 8000, -1, 3000, 0, 0, 64, VELLOTAP_ERR_BAD_BAND},
        {"a lower edge not a number", maker::both, 8000, nan, 3000, 0, 0, 64, VELLOTAP_ERR_BAD_BAND},
        {"a lower edge at half the rate", maker::both, 8000, 4000, 4500, 0, 0, 64, VELLOTAP_ERR_BAD_BAND},
        {"an infinite lower edge", maker::both, 8000, inf, inf, 0, 0, 64, VELLOTAP_ERR_BAD_BAND},
        {"an empty band", maker::both, 8000, 900, 900, 0, 0, 64, VELLOTAP_ERR_EMPTY_BAND},
        {"a band upside down", maker::both, 8000, 3000, 200, 0, 0, 64, VELLOTAP_ERR_EMPTY_BAND},
        {"an upper edge not a number", maker::both, 8000, 200, nan, 0, 0, 64, VELLOTAP_ERR_EMPTY_BAND},
        {"a negative tone", maker::single, 8000, 200, 3000, -5, 0, 64, VELLOTAP_ERR_BAD_TONE},
        {"a tone not a number", maker::single, 8000, 200, 3000, nan, 0, 64, VELLOTAP_ERR_BAD_TONE},
        {"a tone under the band", maker::single, 8000, 500, 1000, 400, 0, 64, VELLOTAP_ERR_BAD_TONE},
        {"a tone over the band", maker::single, 8000, 500, 1000, 1100, 0, 64, VELLOTAP_ERR_BAD_TONE},
        {"a tone above half the rate, in a band cut there", maker::single, 8000, 200, 5000, 4500, 0, 64,
         VELLOTAP_ERR_TONE_ABOVE_HALF_RATE},
        {"a tone at half the rate", maker::single, 8000, 200, 5000, 4000, 0, 64,
         VELLOTAP_ERR_TONE_ABOVE_HALF_RATE},
        {"an infinite tone", maker::single, 8000, 200, inf, inf, 0, 64, VELLOTAP_ERR_TONE_ABOVE_HALF_RATE},
        {"a first sample of -1", maker::both, 8000, 200, 3000, 0, -1, 64, VELLOTAP_ERR_BAD_FIRST_SAMPLE},
        {"the lowest first sample", maker::both, 8000, 200, 3000, 0, INT64_MIN, 64, VELLOTAP_ERR_BAD_FIRST_SAMPLE},
        {"a first sample one past the last", maker::both, 8000, 200, 3000, 0, VELLOTAP_MAX_FIRST_SAMPLE + 1, 64,
         VELLOTAP_ERR_BAD_FIRST_SAMPLE},
        {"the highest first sample", maker::both, 8000, 200, 3000, 0, INT64_MAX, 64,
         VELLOTAP_ERR_BAD_FIRST_SAMPLE},
        {"no channels", maker::multi, 8000, 200, 3000, 0, 0, 0, VELLOTAP_ERR_BAD_MAX_CHANNELS},
        {"-1 channels", maker::multi, 8000, 200, 3000, 0, 0, -1, VELLOTAP_ERR_BAD_MAX_CHANNELS},
        {"the lowest channel count", maker::multi, 8000, 200, 3000, 0, 0, INT32_MIN, VELLOTAP_ERR_BAD_MAX_CHANNELS},
        {"one channel too many", maker::multi, 8000, 200, 3000, 0, 0, most + 1, VELLOTAP_ERR_BAD_MAX_CHANNELS},
        {"a bad rate before a bad band", maker::both, 1, -1, -2, -3, -1, -1, VELLOTAP_ERR_BAD_RATE},
        {"a bad band before a bad first sample", maker::both, 8000, 300, 200, 0, -1, -1, VELLOTAP_ERR_EMPTY_BAND},
        {"a bad first sample before a bad channel count", maker::multi, 8000, 200, 3000, 0, -1, -1,
         VELLOTAP_ERR_BAD_FIRST_SAMPLE},
    };
    // A code used in a case must have its sentence here, as at() throws for a missing key. The
    // first sample's limit is written out in digits, while the channel limit is taken from `most`.
    const std::map<int, std::string> sentences = {
        {VELLOTAP_OK, "no error"},
        {VELLOTAP_ERR_BAD_RATE, "the sample rate is not supported"},
        {VELLOTAP_ERR_BAD_BAND, "the band must lie between 0 Hz and half the rate"},
        {VELLOTAP_ERR_EMPTY_BAND, "the band's upper edge must lie above its lower edge"},
        {VELLOTAP_ERR_BAD_TONE, "the tone must lie inside the band"},
        {VELLOTAP_ERR_TONE_ABOVE_HALF_RATE, "the tone must lie below half the rate"},
        {VELLOTAP_ERR_BAD_FIRST_SAMPLE, "the first sample's index must lie between 0 and 17592186044416"},
        {VELLOTAP_ERR_BAD_MAX_CHANNELS, "the number of channels must lie between 1 and " + std::to_string(most)},
    };
    for (const argument_case& c : cases) {
        SCOPED_TRACE(c.what);
        // The std::string on the right makes this a comparison of texts, not of pointers.
        EXPECT_EQ(vellotap_strerror(c.error), sentences.at(c.error));
        if (c.which != maker::multi) {
            // Starts at -1, so an accepted case also shows that the constructor writes VELLOTAP_OK
            // and does not leave the variable alone.
            int error = -1;
            vellotap_listener* listener =
                vellotap_listener_new(c.rate_hz, c.low_hz, c.high_hz, c.tone_hz, c.first_sample, &error);
            EXPECT_EQ(error, c.error) << "listener: " << vellotap_strerror(error);
            // A listener comes back exactly when there is no error. The delete below is called in
            // both cases, with null after a refusal.
            EXPECT_EQ(listener != nullptr, c.error == VELLOTAP_OK);
            vellotap_listener_delete(listener);
        }
        if (c.which != maker::single) {
            int error = -1;
            vellotap_multi_listener* listener = vellotap_multi_listener_new(
                c.rate_hz, c.low_hz, c.high_hz, c.max_channels, c.first_sample, &error);
            EXPECT_EQ(error, c.error) << "multi-listener: " << vellotap_strerror(error);
            EXPECT_EQ(listener != nullptr, c.error == VELLOTAP_OK);
            vellotap_multi_listener_delete(listener);
        }
    }
    // The error pointer is optional: with a rate of 0 and nowhere to put the code, the null result
    // alone tells of the failure.
    EXPECT_EQ(vellotap_listener_new(0, 200, 3000, 0, 0, nullptr), nullptr) << "no error pointer";
    EXPECT_GE(most, 300) << "room for a band full of signals";
}

TEST(LibraryListener, HearsNothingInSilenceAndCountsTimeFromTheFirstSample)
{
    int error = -1;
    // A first sample of 8000 at 8000 Hz puts the start of the input at 1 s.
    vellotap_listener* listener = vellotap_listener_new(8000, 200, 3000, 700, 8000, &error);
    ASSERT_EQ(error, VELLOTAP_OK);
    const std::vector<float> silence(8000, 0.0f);
    EXPECT_EQ(vellotap_listener_feed(listener, silence.data(), silence.size()), VELLOTAP_OK);
    // Flushed before the take, so that an item held back until the end of the input would be seen
    // too.
    EXPECT_EQ(vellotap_listener_flush(listener), VELLOTAP_OK);
    vellotap_listened items[4];
    EXPECT_EQ(vellotap_listener_take(listener, items, 4), 0u);
    EXPECT_EQ(vellotap_listener_heard_signal(listener), 0);
    const vellotap_listener_state heard = vellotap_listener_observe(listener);
    EXPECT_EQ(heard.locked, 0);
    // 8000 samples before the input and 8000 fed make 16000, and 16000 / 8000 Hz is 2.0 s.
    EXPECT_DOUBLE_EQ(heard.time_s, 2.0) << "times count from the first sample given";
    EXPECT_EQ(vellotap_listener_delete(listener), nullptr);

    // Without a listener, the calls that return a code give an error, take gives 0 items and
    // observe a state with time 0.
    EXPECT_EQ(vellotap_listener_feed(nullptr, nullptr, 0), VELLOTAP_ERR_BAD_ARGUMENT);
    EXPECT_EQ(vellotap_listener_flush(nullptr), VELLOTAP_ERR_BAD_ARGUMENT);
    EXPECT_EQ(vellotap_listener_take(nullptr, items, 4), 0u);
    EXPECT_EQ(vellotap_listener_observe(nullptr).time_s, 0.0);
}

// `codes` ("-.-. --.-": elements, ' ' between letters, '/' between words)
// keyed at `wpm` as a tone of `pitch_hz` and peak `level`, added to
// `samples` at `rate` Hz from `start_s` on, with 4 ms raised edges.
void add_keyed(std::vector<float>* samples, const std::string& codes, double wpm, double pitch_hz,
               double level, double start_s, double rate = 8000)
{
    // A dot lasts 1.2 / wpm seconds: at 24 wpm 0.05 s, or 400 samples at 8000 Hz.
    const double dot = 1.2 / wpm * rate;
    // 32 samples at 8000 Hz.
    const double edge_samples = 0.004 * rate;
    // Kept as a fraction of samples, so that rounding does not add up over a long text: a dot at
    // 28 wpm is about 342.86 samples.
    double at = start_s * rate;
    // Adds one element of the tone at `at` and moves `at` to its end. The sine runs on the index
    // in `samples`, not on the element's own start, so its phase carries on from element to
    // element as if one steady tone were keyed.
    auto key = [&](double length) {
        const std::size_t first = static_cast<std::size_t>(at);
        const std::size_t end = static_cast<std::size_t>(at + length);
        // What would lie past the end of `samples` is left out without a word, so the caller has
        // to make the buffer long enough for its text.
        for (std::size_t i = first; i < end && i < samples->size(); ++i) {
            // Rises from 0 at the first sample to 1 and falls again at the end. With 32 edge
            // samples, the one 16 after the start gets 0.5 and the last one 1/32.
            const double edge = std::min({1.0, (i - first) / edge_samples, (end - i) / edge_samples});
            (*samples)[i] += static_cast<float>(level * edge * std::sin(2 * M_PI * pitch_hz * i / rate));
        }
        at += length;
    };
    for (std::size_t k = 0; k < codes.size(); ++k) {
        const char c = codes[k];
        if (c == '.' || c == '-') {
            key(c == '.' ? dot : 3 * dot);
            // The one-dot gap after each element; the longer gaps below build on it.
            at += dot;
        } else if (c == ' ') {
            // With the dot already left after the last element this makes 3 dots between letters.
            at += 2 * dot;
        } else if (c == '/') {
            // Adds to the gaps around it: in "... / .--." the last element leaves 1 dot, the two
            // spaces 2 each and the '/' 6, in all 11.
            at += 6 * dot;
        }
    }
}

// The codes of `text` (capital letters, digits, spaces) for add_keyed.
std::string codes_of(const std::string& text)
{
    // Indexed by c - 'A', so the order has to stay A to Z.
    static const char* const letters[] = {".-", "-...", "-.-.", "-..", ".", "..-.", "--.", "....", "..",
                                          ".---", "-.-", ".-..", "--", "-.", "---", ".--.", "--.-", ".-.",
                                          "...", "-", "..-", "...-", ".--", "-..-", "-.--", "--.."};
    static const char* const digits[] = {"-----", ".----", "..---", "...--", "....-",
                                         ".....", "-....", "--...", "---..", "----."};
    std::string codes;
    for (const char c : text) {
        if (c == ' ') {
            // The letter before has already left a space, so "DE K" becomes "-.. . / -.- ".
            codes += "/ ";
        } else {
            // Anything that is no digit is looked up as a capital letter; a character outside the
            // allowed ones would index outside the table.
            codes += c >= '0' && c <= '9' ? digits[c - '0'] : letters[c - 'A'];
            codes += ' ';
        }
    }
    return codes;
}

// What a listener gave, gathered over its takes. `starts` has one entry for each item, line breaks
// included, which leave nothing in `text`; a position in one is therefore not a position in the
// other.
struct heard_text {
    std::string text;  // characters, ' ' for a word gap
    std::vector<double> starts;
    std::size_t items = 0;
};

void add_item(heard_text* heard, const vellotap_listened& item)
{
    // A line break is counted but not written. Of the other kinds, a character gives its text and
    // the rest a space.
    if (item.kind != VELLOTAP_LISTENED_LINE_BREAK) {
        heard->text += item.kind == VELLOTAP_LISTENED_CHARACTER ? item.text : " ";
    }
    heard->starts.push_back(item.start_s);
    ++heard->items;
}

// `samples` at `rate_hz` through a listener starting at `first_sample`, fed
// in pieces of 4000 and taken `capacity` at a time.
heard_text listen(const std::vector<float>& samples, std::int32_t rate_hz, std::int64_t first_sample,
                  std::size_t capacity)
{
    heard_text heard;
    int error = -1;
    vellotap_listener* listener = vellotap_listener_new(rate_hz, 200, 3000, 0, first_sample, &error);
    EXPECT_EQ(error, VELLOTAP_OK);
    // An ASSERT cannot be used in a function that returns a value, so the null pointer is handled
    // by hand after the EXPECT.
    if (listener == nullptr) return heard;
    std::vector<vellotap_listened> items(capacity);
    // Takes until nothing is left, as more items may be waiting than `capacity` holds in one call.
    const auto take = [&] {
        for (std::size_t n; (n = vellotap_listener_take(listener, items.data(), capacity)) > 0;) {
            for (std::size_t i = 0; i < n; ++i) add_item(&heard, items[i]);
        }
    };
    for (std::size_t at = 0; at < samples.size(); at += 4000) {
        // The last piece may be shorter than 4000.
        vellotap_listener_feed(listener, samples.data() + at, std::min<std::size_t>(4000, samples.size() - at));
        take();
    }
    // The flush ends the input and can release further items, so they are taken once more after
    // it.
    vellotap_listener_flush(listener);
    take();
    vellotap_listener_delete(listener);
    return heard;
}

// The same for the multi-listener, with the input in one feed and one take of up to 1000 items.
// The channel of an item is not kept and the items are joined in the order they come, so this
// suits a recording with a single signal.
heard_text listen_all(const std::vector<float>& samples, std::int32_t rate_hz, std::int64_t first_sample)
{
    heard_text heard;
    int error = -1;
    vellotap_multi_listener* listener = vellotap_multi_listener_new(rate_hz, 200, 3000, 8, first_sample, &error);
    EXPECT_EQ(error, VELLOTAP_OK);
    if (listener == nullptr) return heard;
    EXPECT_EQ(vellotap_multi_listener_feed(listener, samples.data(), samples.size()), VELLOTAP_OK);
    vellotap_multi_listener_flush(listener);
    std::vector<vellotap_multi_listened> items(1000);
    // Cut to the number taken, so that the loop does not read unused entries.
    items.resize(vellotap_multi_listener_take(listener, items.data(), items.size()));
    for (const vellotap_multi_listened& item : items) add_item(&heard, item.item);
    vellotap_multi_listener_delete(listener);
    return heard;
}

const std::string PANGRAM = "THE QUICK BROWN FOX JUMPS OVER THE LAZY DOG 0123456789";

// More items than one take moves inside the library (64 at a time), taken
// in one call, in calls smaller than that, and one by one.
TEST(LibraryListener, TakesEveryItemWhateverTheCapacity)
{
    // One pangram has 54 characters, so three with two spaces between them have 164, above the 128
    // asked for below.
    const std::string text = PANGRAM + " " + PANGRAM + " " + PANGRAM;
    // 100 s of room, since add_keyed drops what does not fit.
    std::vector<float> samples(8000 * 100, 0.0f);
    add_keyed(&samples, codes_of(text), 28, 700, 0.3, 0.5);
    const heard_text whole = listen(samples, 8000, 0, 1000);
    EXPECT_EQ(whole.text, text);
    // More than two full moves of 64, so that a take has to go on to a third.
    EXPECT_GT(whole.items, 128u);
    // The smallest capacity, one that does not divide 64, 64 itself and one past it.
    for (std::size_t capacity : {1u, 7u, 64u, 65u}) {
        SCOPED_TRACE(capacity);
        const heard_text pieces = listen(samples, 8000, 0, capacity);
        EXPECT_EQ(pieces.text, whole.text);
        // Compared exactly: the samples and the pieces they are fed in are the same, and only the
        // takes differ.
        EXPECT_EQ(pieces.starts, whole.starts);
    }
}

// Times count from the first sample of the input at the input's own rate
// (48000 Hz, four times the listener's working rate), and stay exact at the
// largest first sample allowed, for both listeners.
TEST(LibraryListener, TimesCountFromTheFirstSampleAtTheInputRate)
{
    const std::int32_t rate = 48000;
    std::vector<float> samples(static_cast<std::size_t>(rate) * 14, 0.0f);
    add_keyed(&samples, codes_of("CQ CQ DE K1ABC"), 22, 800, 0.3, 1.25, rate);
    const heard_text from_start = listen(samples, rate, 0, 100);
    ASSERT_EQ(from_start.text, "CQ CQ DE K1ABC");
    // The tone was keyed from 1.25 s on. The single listener must place it within 5 ms, the
    // multi-listener below within 0.1 s.
    EXPECT_NEAR(from_start.starts.front(), 1.25, 0.005);
    const heard_text all_from_start = listen_all(samples, rate, 0);
    ASSERT_EQ(all_from_start.text, "CQ CQ DE K1ABC");
    EXPECT_NEAR(all_from_start.starts.front(), 1.25, 0.1);

    // The multi-listener's channels keep to a grid of the input's samples
    // (every sixth at 48000 Hz), so that its items' times are the same ones
    // on a shifted grid only to a few microseconds; on the same grid, exactly.
    struct start_case {
        // `all` picks the multi-listener, and `within_s` is how far an item's time may lie from
        // the one in the run from sample 0.
        bool all;
        std::int64_t first_sample;
        double within_s;
    };
    // 48000 * 3600 is a multiple of 6 and so on the grid. The limit, 17592186044416, is 4 past a
    // multiple of 6, so one case steps back to the grid, and the last one, off it, is allowed 2e-4
    // s; a whole step of 6 samples is 1.25e-4 s.
    const start_case cases[] = {
        {false, std::int64_t{rate} * 3600 + 7, 1e-6},
        {false, VELLOTAP_MAX_FIRST_SAMPLE, 1e-6},
        {true, std::int64_t{rate} * 3600, 1e-6},
        {true, VELLOTAP_MAX_FIRST_SAMPLE - VELLOTAP_MAX_FIRST_SAMPLE % 6, 1e-6},
        {true, VELLOTAP_MAX_FIRST_SAMPLE, 2e-4},
    };
    for (const start_case& c : cases) {
        SCOPED_TRACE(std::string(c.all ? "multi-listener from " : "listener from ") + std::to_string(c.first_sample));
        // At the largest first sample this is about 3.7e8 s, where neighbouring doubles lie some
        // 6e-8 s apart. The 1e-6 s allowed leaves room for that rounding.
        const double offset_s = static_cast<double>(c.first_sample) / rate;
        const heard_text& reference = c.all ? all_from_start : from_start;
        const heard_text later = c.all ? listen_all(samples, rate, c.first_sample)
                                       : listen(samples, rate, c.first_sample, 100);
        EXPECT_EQ(later.text, reference.text);
        // Must hold before the loop, which uses one index for both lists.
        ASSERT_EQ(later.starts.size(), reference.starts.size());
        for (std::size_t i = 0; i < later.starts.size(); ++i) {
            EXPECT_NEAR(later.starts[i] - offset_s, reference.starts[i], c.within_s) << i;
        }
    }
}

TEST(LibraryMultiListener, CopiesTwoSignalsAtOnceEachOnItsChannel)
{
    std::vector<float> samples(8000 * 14, 0.0f);
    const std::string paris = ".--. .- .-. .. ... / .--. .- .-. .. ... / .--. .- .-. .. ...";
    const std::string cq = "-.-. --.- / -.-. --.- / -.. . / -.- .---- .- -... -.-.";
    // add_keyed adds to what is there, so the two signals overlap from 2.0 s on, 600 Hz apart and
    // at different speeds.
    add_keyed(&samples, paris, 18, 700, 0.3, 0.5);
    add_keyed(&samples, cq, 24, 1300, 0.3, 2.0);
    int error = -1;
    vellotap_multi_listener* listener = vellotap_multi_listener_new(8000, 200, 3000, 64, 0, &error);
    ASSERT_EQ(error, VELLOTAP_OK);
    ASSERT_NE(listener, nullptr);
    // Pieces of 1000 samples, 125 ms each, so letters are cut across feeds and must still come out
    // whole.
    for (std::size_t at = 0; at < samples.size(); at += 1000) {
        ASSERT_EQ(vellotap_multi_listener_feed(listener, samples.data() + at,
                                               std::min<std::size_t>(1000, samples.size() - at)),
                  VELLOTAP_OK);
    }
    ASSERT_EQ(vellotap_multi_listener_flush(listener), VELLOTAP_OK);
    // One take with room for 512 items, far more than the two short texts need.
    std::vector<vellotap_multi_listened> items(512);
    items.resize(vellotap_multi_listener_take(listener, items.data(), items.size()));
    std::string low, high;
    for (const vellotap_multi_listened& heard : items) {
        // Divides at 1000 Hz, between the tones at 700 and 1300, so a channel need not report the
        // exact pitch.
        std::string& text = heard.channel_hz < 1000 ? low : high;
        if (heard.item.kind == VELLOTAP_LISTENED_CHARACTER) {
            // Line breaks match neither branch and are left out.
            text += heard.item.text;
        } else if (heard.item.kind == VELLOTAP_LISTENED_WORD_GAP) {
            text += ' ';
        }
    }
    // Both texts must match in full, so an item that landed on the wrong side, or an extra one
    // from a third channel, would show.
    EXPECT_EQ(low, "PARIS PARIS PARIS");
    EXPECT_EQ(high, "CQ CQ DE K1ABC");
    EXPECT_EQ(vellotap_multi_listener_heard_signal(listener), 1);
    EXPECT_EQ(vellotap_multi_listener_delete(listener), nullptr);

    // `error` still holds VELLOTAP_OK from the first constructor, so the check after this shows
    // that a refusal overwrites it.
    EXPECT_EQ(vellotap_multi_listener_new(8000, 3000, 200, 64, 0, &error), nullptr);
    EXPECT_EQ(error, VELLOTAP_ERR_EMPTY_BAND);
    EXPECT_EQ(vellotap_multi_listener_feed(nullptr, nullptr, 0), VELLOTAP_ERR_BAD_ARGUMENT);
}
#endif

}  // namespace
