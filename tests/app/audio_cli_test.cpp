// The audio path of the program, run as a process: header lines, checks,
// failures and the -w dump.

#include <gtest/gtest.h>

#include <cstdio>
#include <string>
#include <vector>

#include "support/process.h"
#include "support/temp_dir.h"
#include "support/vellotap_output.h"
#include "support/wave_bytes.h"

namespace {

// Runs the program as a child process on small generated recordings and checks its standard
// output, standard error and exit code. Inputs come from wave_bytes, which can build headers no
// valid file has, or from key, which has vellotap-keyer synthesize Morse audio. Each test works in
// its own temp_dir and passes it as the working directory, so the names on the command line can be
// relative and show up unchanged in the output. header_lines rebuilds the seven format lines in
// print order, and the tests append to them whatever the run prints next, so a check that moves
// earlier or later in the program changes the expected text.
std::string header_lines(unsigned size, unsigned tag, unsigned channels, unsigned rate,
                         unsigned byte_rate, unsigned align, unsigned bits)
{
    // The text cannot be cut short: seven lines of a 17-character label, at most 10 digits and a
    // newline make 196 characters.
    char text[512];
    std::snprintf(text, sizeof text,
                  "  wave size      %u\n  format tag     %u\n  channels:      %u\n"
                  "  samples/sec:   %u\n  avg/bytes/sec: %u\n  block align:   %u\n"
                  "  bits:          %u\n",
                  size, tag, channels, rate, byte_rate, align, bits);
    return text;
}

// The input name must be the last of args, because the loop builds the expected "- open" line from
// args.back().
struct failure_case {
    const char* what;
    std::vector<std::string> args;
    std::string err;  // after the banner
};

TEST(AudioCli, RejectsBrokenAndUnsupportedInput)
{
    temp_dir dir;
    // Four 16-bit samples are 8 bytes, which is the wave size of 8 in most of the expected headers
    // below.
    const std::string four_samples = pcm16_bytes({1, -1, 2, -2});
    dir.write("text.wav", "hello world, this is not audio");
    dir.write("empty.wav", "");
    dir.write("float.wav", wave_bytes(3, 1, 8000, 32, four_samples));
    dir.write("mono0.wav", wave_bytes(1, 0, 8000, 16, four_samples));
    // wave_bytes rounds a sample up to whole bytes, so 12 bits give a block align of 2 and 16000
    // bytes per second, and 4 bits give 1 and 8000.
    dir.write("bits12.wav", wave_bytes(1, 1, 8000, 12, four_samples));
    dir.write("bits4.wav", wave_bytes(1, 1, 8000, 4, four_samples));
    dir.write("rate0.wav", wave_bytes(1, 1, 0, 16, four_samples));
    dir.write("rate_high.wav", wave_bytes(1, 1, 2097152, 16, four_samples));
    // The first 36 bytes hold the RIFF header and the whole fmt chunk, so the format is read
    // correctly and only the data chunk is absent.
    dir.write("nodata.wav", wave_bytes(1, 1, 8000, 16, "").substr(0, 36));
    // Unlike nodata.wav this one has a data chunk, of size 0, so the size line shows 0 instead of
    // 4294967295 before the same error.
    dir.write("zero.wav", wave_bytes(1, 1, 8000, 16, ""));
    dir.write("good.wav", wave_bytes(1, 1, 8000, 16, four_samples));
    // The content is valid Morse text, so a program that took the bare name for a text file would
    // decode it and the case would fail.
    dir.write(".txt", "... --- ...");

    const std::string corrupted = "\nError: corrupted WAVE file\n";
    // A size of 4294967295 is shown when no data chunk was found, and fields the input did not
    // supply show 0. Raw input takes its size from the whole file, so good.wav counts 44 + 8 = 52
    // bytes, and its byte rate and block align stay 0. The missing channels are reported only
    // after the samples line (8 / 2 = 4), while a bad width or rate stops the run before it.
    const failure_case cases[] = {
        {"not a WAVE file", {"text.wav"},
         header_lines(4294967295u, 0, 0, 0, 0, 0, 0) + corrupted},
        {"an empty file", {"empty.wav"}, header_lines(4294967295u, 0, 0, 0, 0, 0, 0) + corrupted},
        {"no data chunk", {"nodata.wav"},
         header_lines(4294967295u, 1, 1, 8000, 16000, 2, 16) + corrupted},
        {"an empty data chunk", {"zero.wav"}, header_lines(0, 1, 1, 8000, 16000, 2, 16) + corrupted},
        {"a name that is only .txt is audio", {".txt"},
         header_lines(4294967295u, 0, 0, 0, 0, 0, 0) + corrupted},
        {"format tag 3", {"float.wav"},
         header_lines(8, 3, 1, 8000, 32000, 4, 32)
             + "\nError: only the classical PCM WAVE files are supported\n"},
        {"no channels", {"mono0.wav"},
         header_lines(8, 1, 0, 8000, 0, 0, 16) + "  samples:       4\n"
             + "\nError: the WAVE file doesn't have channels\n"},
        {"12 bits", {"bits12.wav"},
         header_lines(8, 1, 1, 8000, 16000, 2, 12)
             + "\nError: number of bits used in the WAVE file not supported\n"},
        {"4 bits", {"bits4.wav"},
         header_lines(8, 1, 1, 8000, 8000, 1, 4)
             + "\nError: number of bits used in the WAVE file not supported\n"},
        {"rate 0", {"rate0.wav"},
         header_lines(8, 1, 1, 0, 0, 2, 16)
             + "\nError: the sample rate of the WAVE file is not supported\n"},
        {"a rate the resampler cannot hold", {"rate_high.wav"},
         header_lines(8, 1, 1, 2097152, 4194304, 2, 16)
             + "\nError: the sample rate of the WAVE file is not supported\n"},
        {"raw: the header lines show the whole file", {"-r", "0", "1", "16", "text.wav"},
         header_lines(30, 1, 1, 0, 0, 0, 16)
             + "\nError: the sample rate of the WAVE file is not supported\n"},
        {"raw: an empty file", {"-r", "8000", "1", "16", "empty.wav"},
         header_lines(0, 1, 1, 8000, 0, 0, 16) + corrupted},
        {"raw: the numbers as atoi reads them", {"-r", "44100x", "+2", " 16", "empty.wav"},
         header_lines(0, 1, 2, 44100, 0, 0, 16) + corrupted},
        {"raw: a rate beyond 32 bits", {"-r", "4294967295", "1", "16", "good.wav"},
         header_lines(52, 1, 1, 4294967295u, 0, 0, 16)
             + "\nError: the sample rate of the WAVE file is not supported\n"},
        {"-w with only the input names the input twice", {"-w", "good.wav"},
         "\nError: the dump file would overwrite the input file\n"},
        {"a dump over its own input", {"-w", "good.wav", "good.wav"},
         "\nError: the dump file would overwrite the input file\n"},
        {"a dump over its own input, by another name", {"-w", "./good.wav", "good.wav"},
         "\nError: the dump file would overwrite the input file\n"},
        // Nothing is lost by writing /dev/null: it is read as the empty
        // input it is, as the tools read it.
        {"/dev/null as the input and the dump", {"-w", "/dev/null", "/dev/null"},
         header_lines(4294967295u, 0, 0, 0, 0, 0, 0) + corrupted},
    };
    for (const failure_case& c : cases) {
        SCOPED_TRACE(c.what);
        process_result r = run_vellotap(c.args, {}, dir.path);
        // Standard output holds the open line even when the dump is refused, and nothing after it,
        // since no case gets as far as a decoded text.
        EXPECT_EQ(r.out, "- open " + c.args.back() + "\n");
        // Comparing all of standard error also shows that a refused dump stops the run before any
        // header line is printed.
        EXPECT_EQ(r.err, BANNER + c.err);
        EXPECT_EQ(r.exit_code, 1);
    }
    // Several cases name good.wav as the dump. Opening it for writing would already have emptied
    // it, so the refusal has to come before that.
    EXPECT_EQ(read_file(dir.file("good.wav")), wave_bytes(1, 1, 8000, 16, four_samples));
}

}  // namespace

namespace {

// Keys `text` with vellotap-keyer into `name` inside `dir`.
void key(const temp_dir& dir, const std::string& name, const std::vector<std::string>& options,
         const std::string& text)
{
    std::vector<std::string> args = options;
    args.insert(args.end(), {"-o", name, text});
    process_result keyed = run_process(VELLOTAP_KEYER_PATH, args, {}, dir.path);
    // ASSERT_EQ leaves only this helper, not the calling test, which goes on and then fails on the
    // missing or incomplete recording.
    ASSERT_EQ(keyed.exit_code, 0) << keyed.err;
}

TEST(AudioCli, DecodesFilesAndStandardInput)
{
    temp_dir dir;
    key(dir, "paris.wav", {"--rate", "22050", "--channels", "2"}, "PARIS PARIS");
    key(dir, "paris.raw", {"--rate", "11025", "--bits", "24", "--raw"}, "PARIS PARIS");
    const std::string wave = read_file(dir.file("paris.wav"));
    const std::string raw = read_file(dir.file("paris.raw"));

    using kind = process_input::kind;
    // The expected sizes are computed from the keyed recordings: the file less its 44-byte header
    // for WAVE, the whole file for raw. The same bytes decode from a redirected file but not from
    // a pipe, where the size line shows 4294967295 for WAVE and 0 for raw.
    const struct {
        const char* what;
        std::vector<std::string> args;
        kind from;
        std::string source;  // the file to redirect, or the bytes to pipe
        std::string out;
        std::string header;  // the first header line
    } cases[] = {
        {"WAVE file", {"paris.wav"}, kind::null_device, "",
         decoded_output("paris.wav", "PARIS PARIS"),
         "  wave size      " + std::to_string(wave.size() - 44) + "\n"},
        {"WAVE on redirected standard input", {"-"}, kind::file, dir.file("paris.wav"),
         decoded_output("stdin", "PARIS PARIS"),
         "  wave size      " + std::to_string(wave.size() - 44) + "\n"},
        {"raw file", {"-r", "11025", "1", "24", "paris.raw"}, kind::null_device, "",
         decoded_output("paris.raw", "PARIS PARIS"),
         "  wave size      " + std::to_string(raw.size()) + "\n"},
        {"raw on redirected standard input", {"-r", "11025", "1", "24", "-"},
         kind::file, dir.file("paris.raw"), decoded_output("stdin", "PARIS PARIS"),
         "  wave size      " + std::to_string(raw.size()) + "\n"},
        {"WAVE through a pipe cannot seek", {"-"}, kind::pipe, wave, "- open stdin\n",
         "  wave size      4294967295\n"},
        {"raw through a pipe has no size", {"-r", "11025", "1", "24", "-"}, kind::pipe, raw,
         "- open stdin\n", "  wave size      0\n"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        process_result r = run_vellotap(c.args, {c.from, c.source}, dir.path);
        EXPECT_EQ(r.out, c.out);
        // Only the first header line is compared, as the rest depends on the recording. If
        // standard error were shorter than the banner, substr would throw and the test would fail.
        EXPECT_EQ(r.err.substr(BANNER.size(), c.header.size()), c.header);
        // The expected outcome is taken from the expected output: the pipe cases end at the open
        // line, without the word "decoded", and so must exit with 1.
        bool fails = c.out.find("decoded") == std::string::npos;
        EXPECT_EQ(r.exit_code, fails ? 1 : 0);
        if (fails) {
            EXPECT_TRUE(r.err.ends_with("\nError: corrupted WAVE file\n")) << r.err;
        }
    }
}

// 2^21 samples times 1024 is 2^31, one more than a signed 32-bit integer holds. At 44100 Hz that
// point comes after about 47.6 s, so the last words lie beyond it and a wrapped position would
// spoil the decoded text.
TEST(AudioCli, DecodesARecordingLongerThanTwoToThe21Samples)
{
    // 66 s at 44100 Hz: 2.9 million samples, past where a 32-bit source
    // position in 1/1024 samples would wrap.
    temp_dir dir;
    std::string text;
    // Each word with its gap takes about 3 s, so 22 of them give the 66 s.
    for (int i = 0; i < 22; ++i) {
        text += i == 0 ? "PARIS" : " PARIS";
    }
    key(dir, "long.wav", {"--rate", "44100"}, text);
    process_result r = run_vellotap({"long.wav"}, {}, dir.path);
    EXPECT_EQ(r.out, decoded_output("long.wav", text));
    // Only the leading digits are matched: 66 s at 44100 Hz is about 2910600 samples, and the
    // exact count is left open.
    EXPECT_NE(r.err.find("  samples:       29"), std::string::npos) << r.err;
    EXPECT_EQ(r.exit_code, 0);
}

// Every console line of a run with -d and -w, byte for byte.
TEST(AudioCli, PrintsEveryLineOfARun)
{
    temp_dir dir;
    key(dir, "paris.wav", {"--rate", "11025", "--channels", "2", "--tone", "600"}, "PARIS 73");
    process_result r = run_vellotap({"-d", "-w", "dump.wav", "paris.wav"}, {}, dir.path);
    EXPECT_EQ(r.out, decoded_output("paris.wav", "PARIS 73"));
    // The numbers depend on each other: 218032 bytes at 4 bytes a frame are 54508 frames, and the
    // samples line counts both channels, 109016. The normalize value is the room left above the
    // peak, 32767 - 26212 = 6555.
    EXPECT_EQ(r.err, BANNER + header_lines(218032, 1, 2, 11025, 44100, 4, 16)
                         + "  samples:       109016\n"
                           "  bias adjust:   0\n"
                           "  volume peaks:  -26212 26212\n"
                           "  normalize:     6555\n"
                           "  resampling to  8000hz\n"
                           "- dump dump.wav\n"
                           "  min_on         24\n"
                           "  med_on         64\n"
                           "  max_on         72\n"
                           "  min_off        24\n"
                           "  med_off        48\n"
                           "  max_off        144\n"
                           "\n"
                           " 3 1 3 2 3 2 3 1 4 1 3 2 4 1 3 2 3 1 4 1 3 1 4 1 3 1 3 1 5 2 3 2\n"
                           " 3 1 3 1 3 1 4 1 3 1 3 1 3 2 3 2 3\n");
    EXPECT_EQ(r.exit_code, 0);

    // The dump: a 44-byte header for 16-bit mono at 8000 Hz and the samples
    // that the resampler left.
    const std::string dump = read_file(dir.file("dump.wav"));
    // This has to stop the test, because with a shorter dump the unsigned subtraction below would
    // wrap to a huge size.
    ASSERT_GE(dump.size(), 44u);
    const std::int32_t data_size = static_cast<std::int32_t>(dump.size() - 44);
    // The zeros only give wave_bytes the right length to put in the header; they are cut off again
    // before the comparison.
    EXPECT_EQ(dump.substr(0, 44), wave_bytes(1, 1, 8000, 16, std::string(data_size, '\0')).substr(0, 44));
    // Scaling 54508 frames by 8000 / 11025 gives about 39552. The resampler ends a few samples
    // earlier, just as 400 samples become 390 in the next test.
    EXPECT_EQ(data_size, 2 * 39543);  // 54508 frames at 11025 Hz
}

TEST(AudioCli, DumpsTheSamplesAsTheyStandAfterResampling)
{
    // A constant 8000 Hz signal passes the filter unchanged (each row of the
    // table sums to 1.0), so the dump holds it as it was with -o, and zeros
    // once the bias is taken off.
    temp_dir dir;
    const int count = 400;
    dir.write("flat.wav", wave_bytes(1, 1, 8000, 16,
                                     pcm16_bytes(std::vector<std::int16_t>(count, -5000))));
    // With -o the three level lines are missing and the samples keep their value. Without it the
    // bias of -5000 is removed, which leaves peaks of 0 and the full 32767 as the normalize value.
    const struct {
        std::vector<std::string> options;
        std::int16_t level;
        std::string lines;
    } cases[] = {
        {{"-o"}, -5000, ""},
        {{}, 0, "  bias adjust:   -5000\n  volume peaks:  0 0\n  normalize:     32767\n"},
    };
    // Both runs write the same dump.wav, so it must be read back before the next run replaces it.
    for (const auto& c : cases) {
        SCOPED_TRACE(c.level);
        std::vector<std::string> args = c.options;
        args.insert(args.end(), {"-w", "dump.wav", "flat.wav"});
        process_result r = run_vellotap(args, {}, dir.path);
        EXPECT_EQ(r.err, BANNER + header_lines(800, 1, 1, 8000, 16000, 2, 16)
                             + "  samples:       400\n" + c.lines
                             + "  resampling to  8000hz\n- dump dump.wav\n");
        EXPECT_EQ(read_file(dir.file("dump.wav")),
                  wave_bytes(1, 1, 8000, 16,
                             pcm16_bytes(std::vector<std::int16_t>(count - 10, c.level))));
        EXPECT_EQ(r.exit_code, 0);
    }
}

// The dump is opened only after resampling, so the earlier lines are still printed. The failure
// then ends the run before decoding, and standard output stops at the open line.
TEST(AudioCli, ADumpThatCannotBeCreatedEndsTheRun)
{
    temp_dir dir;
    dir.write("flat.wav", wave_bytes(1, 1, 8000, 16, pcm16_bytes(std::vector<std::int16_t>(40, 0))));
    process_result r = run_vellotap({"-o", "-w", "no/such/dir.wav", "flat.wav"}, {}, dir.path);
    EXPECT_EQ(r.out, "- open flat.wav\n");
    EXPECT_TRUE(r.err.ends_with("  resampling to  8000hz\n- dump no/such/dir.wav\n"
                                "\nError: No such file or directory\n"))
        << r.err;
    EXPECT_EQ(r.exit_code, 1);
}

}  // namespace

namespace {

// The input is given as "-", so comparing names cannot reveal the clash; the refusal depends on
// recognizing the file behind standard input.
TEST(AudioCli, ADumpOverRedirectedStandardInputIsRefused)
{
    temp_dir dir;
    const std::string wave = wave_bytes(1, 1, 8000, 16, pcm16_bytes({1, 2, 3, 4}));
    dir.write("in.wav", wave);
    process_result r = run_vellotap({"-w", "in.wav", "-"}, {process_input::kind::file, dir.file("in.wav")},
                                    dir.path);
    EXPECT_EQ(r.out, "- open stdin\n");
    EXPECT_EQ(r.err, BANNER + "\nError: the dump file would overwrite the input file\n");
    EXPECT_EQ(r.exit_code, 1);
    // The unchanged bytes show that the dump was refused before in.wav was opened for writing,
    // which would have truncated it.
    EXPECT_EQ(read_file(dir.file("in.wav")), wave);
}

}  // namespace
