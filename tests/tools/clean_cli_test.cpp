// vellotap-clean run as a process: arguments and input in; the cleaned
// recording, standard error and the exit code out.

#include <gtest/gtest.h>

#include <cmath>
#include <cstdint>
#include <filesystem>
#include <regex>
#include <string>
#include <vector>

#include "common/version.h"
#include "support/process.h"
#include "support/temp_dir.h"
#include "support/wave_bytes.h"

namespace {

// Runs the cleaner as a child process on recordings made by the keyer or built byte by byte, and
// checks its exit code, both output streams and the files it leaves. A typical test makes a
// temporary folder, keys an input into it, runs the cleaner there with relative names, and reads
// the copy back. Where an exact copy is expected, the reference is another run of the cleaner, the
// decoder's own dump or the input itself. Exit code 0 covers copies made with a warning, 1 stands
// for files that cannot be read or written, and 2 for a bad command line.
const std::string HINT = "Try 'vellotap-clean --help' for more information.\n";

// Tests that touch files pass their temporary folder as `cwd`, so `args` and the expected messages
// can use bare names such as 'in.wav' and need not contain the folder's path.
process_result run_clean(const std::vector<std::string>& args, const process_input& input = {},
                         const std::string& cwd = {})
{
    return run_process(VELLOTAP_CLEAN_PATH, args, input, cwd);
}

// Keys `text` with the keyer's options into `name` in `dir`.
void key(const temp_dir& dir, const std::string& name, std::vector<std::string> options,
         const std::string& text = "PARIS PARIS")
{
    // `options` is taken by value because the full command line is built in it: the output name
    // goes in front, the caller's options follow, and the text comes last as the positional
    // argument. The name is relative and resolves in `dir.path`, the working folder of the run
    // below.
    options.insert(options.begin(), {"-o", name});
    options.push_back(text);
    process_result keyed = run_process(VELLOTAP_KEYER_PATH, options, {}, dir.path);
    // A fatal assertion needs a function returning void, and it leaves only this helper: the test
    // is marked as failed, but the caller goes on with its next statement.
    ASSERT_EQ(keyed.exit_code, 0) << keyed.err;
}

// Reads `count` bytes at `at` as a little-endian number. The caller must make sure that `at +
// count` lies within `bytes`, and `count` may be at most 4 or the high bytes are shifted out.
std::uint32_t le(const std::string& bytes, std::size_t at, int count)
{
    std::uint32_t value = 0;
    // Going from the last byte to the first puts the most significant one in first. The bytes 40
    // 1F give 0x1F after the first step and 0x1F40, which is 8000, after the second.
    for (int i = count - 1; i >= 0; --i) {
        // Where char is signed, a byte of 0x80 or more would be widened as a negative number and
        // set all the higher bits of `value`; the cast prevents that.
        value = value << 8 | static_cast<unsigned char>(bytes[at + static_cast<std::size_t>(i)]);
    }
    return value;
}

// The fields of a 44-byte WAVE header, checked to describe 16-bit mono PCM
// that fills the rest of the file; returns the rate, or 0.
std::uint32_t mono16_rate(const std::string& file)
{
    // The size test must stay first: the chain stops at the first true condition, so the reads at
    // fixed offsets below run only on a file of at least 44 bytes. The size fields are checked
    // against the real length, the RIFF size as length less 8 and the data size as length less 44,
    // so a truncated file or trailing chunks are refused. The byte rate must be twice the frame
    // rate, for example 16000 at 8000 Hz.
    if (file.size() < 44 || file.compare(0, 4, "RIFF") != 0 || file.compare(8, 8, "WAVEfmt ") != 0
        || file.compare(36, 4, "data") != 0 || le(file, 4, 4) != file.size() - 8
        || le(file, 16, 4) != 16 || le(file, 20, 2) != 1 || le(file, 22, 2) != 1
        || le(file, 28, 4) != 2 * le(file, 24, 4) || le(file, 32, 2) != 2 || le(file, 34, 2) != 16
        || le(file, 40, 4) != file.size() - 44) {
        return 0;
    }
    return le(file, 24, 4);
}

TEST(CleanCli, HelpAndVersion)
{
    // Help wins over the bad tone value because it comes first. The table in the next test has the
    // reverse order, `--width x --help`, where the bad value is reported instead.
    process_result help = run_clean({"--help", "--tone", "bad"});
    EXPECT_EQ(help.exit_code, 0);
    EXPECT_EQ(help.err, "");
    // Searching backwards from position 0 can only match at the start, so this tests that the
    // output begins with the usage line.
    EXPECT_EQ(help.out.rfind("Usage: vellotap-clean [options] IN OUT\n", 0), 0u);
    const char* listed[] = {"-r, --raw F C B", "--no-optimize", "--tone HZ", "(the strongest",
                            "--width HZ", "(100:", "--force", "--rate HZ", "(the input's rate)",
                            "-v, --verbose", "-h, --help", "-V, --version", "350 Hz", "545 to 685 Hz",
                            "13 dB", "Exit status"};
    // Only fragments are looked for, so the help text can be reworded or wrapped differently
    // around them without breaking the test.
    for (const char* text : listed) {
        EXPECT_NE(help.out.find(text), std::string::npos) << text;
    }
    EXPECT_EQ(run_clean({"-h"}).out, help.out);
    for (const char* flag : {"--version", "-V"}) {
        process_result version = run_clean({flag});
        EXPECT_EQ(version.out, std::string("vellotap-clean ") + VELLOTAP_VERSION + "\n");
        EXPECT_EQ(version.err, "");
        EXPECT_EQ(version.exit_code, 0);
    }
}

TEST(CleanCli, BadCommandLinesExitWithTwo)
{
    temp_dir dir;
    // The input exists, so no row can fail merely because it is missing. It is empty, which lets
    // the check at the end of the test notice anything written to it.
    dir.write("in.wav", "");
    // Builds the message for a value that is present but not acceptable. It names the long option
    // even when the short one was typed, so `-r` is reported as `--raw`; the complaints about
    // missing values in the table quote the option as typed.
    const auto bad = [](const std::string& value, const std::string& option,
                        const std::string& expected) {
        return "vellotap-clean: invalid value '" + value + "' for --" + option + ": expected " +
               expected + "\n" + HINT;
    };
    const auto usage = [](const std::string& message) {
        return "vellotap-clean: " + message + "\n" + HINT;
    };
    const std::string width = "a width from 20 to 1000 Hz";
    // Several rows sit just outside a limit: 19.9 and 1001 around the range 20 to 1000, 4294967296
    // as one more than 32 bits hold, 65536 as one more than 16 bits hold. The "nan" row matters
    // because a NaN compares false with both limits, so a test for "too small or too large" alone
    // would accept it. The " 16" row requires that leading blanks are not skipped, as the standard
    // number parsers would do.
    const struct {
        std::vector<std::string> args;
        std::string err;
    } rows[] = {
        {{}, usage("missing IN and OUT")},
        {{"in.wav"}, usage("missing OUT")},
        {{"in.wav", "out.wav", "more.wav"}, usage("too many arguments: 'more.wav'; give IN and OUT")},
        {{"--frobnicate", "in.wav", "out.wav"}, usage("unknown option '--frobnicate'")},
        {{"-o", "in.wav", "out.wav"}, usage("unknown option '-o'")},
        {{"-vV", "in.wav", "out.wav"}, usage("unknown option '-vV'")},
        {{"--verbose=yes", "in.wav", "out.wav"}, usage("option '--verbose' takes no value")},
        {{"--raw=8000", "in.wav", "out.wav"},
         usage("option '--raw' takes its 3 values as separate arguments")},
        {{"in.wav", "out.wav", "--tone"}, usage("option '--tone' needs a value")},
        {{"in.wav", "out.wav", "-r", "8000", "1"}, usage("option '-r' needs 3 values")},
        {{"--tone", "0", "in.wav", "out.wav"}, bad("0", "tone", "a frequency above 0 Hz")},
        {{"--tone=seven", "in.wav", "out.wav"}, bad("seven", "tone", "a frequency above 0 Hz")},
        {{"--width", "19.9", "in.wav", "out.wav"}, bad("19.9", "width", width)},
        {{"--width", "1001", "in.wav", "out.wav"}, bad("1001", "width", width)},
        {{"--width", "nan", "in.wav", "out.wav"}, bad("nan", "width", width)},
        {{"--rate", "44100", "in.wav", "out.wav"}, bad("44100", "rate", "8000, vellotap's own rate")},
        {{"-r", "4294967296", "1", "16", "in.wav", "out.wav"},
         bad("4294967296", "raw", "a whole number of frames per second from 0 to 4294967295")},
        {{"--raw", "8000", "65536", "16", "in.wav", "out.wav"},
         bad("65536", "raw", "a whole number of channels from 0 to 65535")},
        {{"-r", "8000", "1", " 16", "in.wav", "out.wav"},
         bad(" 16", "raw", "a whole number of bits per sample from 0 to 65535")},
        {{"--width", "x", "--help"}, bad("x", "width", width)},
        {{"in.wav", "in.wav"}, usage("OUT 'in.wav' is the input file; give another name")},
    };
    for (const auto& r : rows) {
        SCOPED_TRACE(testing::PrintToString(r.args));
        process_result result = run_clean(r.args, {}, dir.path);
        EXPECT_EQ(result.err, r.err);
        EXPECT_EQ(result.out, "");
        EXPECT_EQ(result.exit_code, 2);
    }
    // Covers all the rows at once, including the last, where the input is also named as the
    // output: a refusal must come before the output is opened, or the file could be changed or
    // truncated.
    EXPECT_EQ(read_file(dir.file("in.wav")), "");
}

TEST(CleanCli, FileErrorsExitWithOne)
{
    temp_dir dir;
    key(dir, "in.wav", {});
    std::filesystem::create_directory(dir.file("folder"));
    dir.write("text.wav", "not a recording at all");
    // The patterns must match the whole of standard error. Those for failures after the input was
    // opened start with `(.|\n)*` to pass over earlier lines; the newline is listed because `.`
    // does not match it.
    const struct {
        std::vector<std::string> args;
        std::string err;  // a regular expression
    } rows[] = {
        {{"missing.wav", "out.wav"},
         "vellotap-clean: cannot open 'missing.wav': No such file or directory\n"},
        {{"folder", "out.wav"}, "vellotap-clean: cannot open 'folder': Is a directory\n"},
        {{"in.wav", "nowhere/out.wav"},
         "(.|\n)*vellotap-clean: cannot create 'nowhere/out.wav': No such file or directory\n"},
        // Resampling to 8000 Hz first: the resampler goes too (a leak shows
        // under the sanitizers).
        {{"--rate", "8000", "in.wav", "nowhere/out.wav"},
         "(.|\n)*vellotap-clean: cannot create 'nowhere/out.wav': No such file or directory\n"},
        // The decoder's own header lines and errors, for a file and for
        // formats it cannot read.
        {{"-r", "8000", "1", "12", "text.wav", "out.wav"},
         "(.|\n)*\nError: number of bits used in the WAVE file not supported\n"},
        {{"-r", "0", "1", "16", "text.wav", "out.wav"},
         "(.|\n)*\nError: the sample rate of the WAVE file is not supported\n"},
        {{"text.wav", "out.wav"},
         "  wave size      4294967295\n  format tag     0\n  channels:      0\n"
         "  samples/sec:   0\n  avg/bytes/sec: 0\n  block align:   0\n  bits:          0\n"
         "\nError: corrupted WAVE file\n"},
    };
    for (const auto& r : rows) {
        SCOPED_TRACE(testing::PrintToString(r.args));
        process_result result = run_clean(r.args, {}, dir.path);
        EXPECT_TRUE(std::regex_match(result.err, std::regex(r.err))) << result.err;
        EXPECT_EQ(result.out, "");
        EXPECT_EQ(result.exit_code, 1);
        // The rows share one folder, so a file left behind by any row would fail this check in the
        // later rows too.
        EXPECT_FALSE(std::filesystem::exists(dir.file("out.wav")));
    }
}

// Standard error holds the decoder's header and level lines, then the
// cleaner's own; --verbose adds the filter and the levels.
TEST(CleanCli, ConsoleLines)
{
    temp_dir dir;
    key(dir, "in.wav", {"--rate", "11025"});
    // The byte rate of 22050 is 11025 frames of 2 bytes. The line about normalizing is optional,
    // so the pattern holds whether or not the decoder prints it.
    const std::string header =
        "  wave size      [0-9]+\n  format tag     1\n  channels:      1\n"
        "  samples/sec:   11025\n  avg/bytes/sec: 22050\n  block align:   2\n"
        "  bits:          16\n  samples:       [0-9]+\n  bias adjust:   -?[0-9]+\n"
        "  volume peaks:  -[0-9]+ [0-9]+\n(  normalize:     [0-9]+\n)?";
    // The number of taps follows the rate: 633 at 11025 Hz and 459 at 8000 Hz both last about 57.4
    // ms. The last two rows test the ends of the usable range: 300 Hz is under the 350 Hz limit,
    // and 5450 Hz is only 62.5 Hz below half the rate, 5512.5 Hz. Both still exit with 0, since
    // the recording is written without the filter.
    const struct {
        std::vector<std::string> args;
        std::string err;  // a regular expression
    } rows[] = {
        {{"in.wav", "out.wav"}, header + "vellotap-clean: tone 700.0 Hz, [0-9]+\\.[0-9] dB above the noise\n"},
        {{"-v", "in.wav", "out.wav"},
         header + "vellotap-clean: tone 700.0 Hz, [0-9]+\\.[0-9] dB above the noise\n"
                  "vellotap-clean: band-pass 650.0 to 750.0 Hz at -6 dB, transitions of 100 Hz, "
                  "633 taps at 11025 Hz\n"
                  "vellotap-clean: level -[0-9]+\\.[0-9] dB before, -[0-9]+\\.[0-9] dB after "
                  "\\(RMS, of full scale\\)\n"},
        {{"--verbose", "--tone", "600", "--rate", "8000", "in.wav", "out.wav"},
         header + "  resampling to  8000hz\nvellotap-clean: tone 600 Hz, as given\n"
                  "vellotap-clean: band-pass 525.0 to 675.0 Hz at -6 dB, transitions of 100 Hz, "
                  "459 taps at 8000 Hz\n"
                  "vellotap-clean: level -[0-9.]+ dB before, -[0-9.]+ dB after \\(RMS, of full "
                  "scale\\)\n"},
        {{"--tone", "300", "in.wav", "out.wav"},
         header + "vellotap-clean: tone 300 Hz, as given\nvellotap-clean: warning: a band-pass "
                  "around a tone below 350 Hz disturbs vellotap's 2.5 ms blocks; writing the "
                  "recording without it\n"},
        {{"--tone", "5450", "in.wav", "out.wav"},
         header + "vellotap-clean: tone 5450 Hz, as given\nvellotap-clean: warning: the "
                  "band-pass around 5450.0 Hz would reach half the rate; writing the recording "
                  "without it\n"},
    };
    for (const auto& r : rows) {
        SCOPED_TRACE(testing::PrintToString(r.args));
        process_result result = run_clean(r.args, {}, dir.path);
        EXPECT_TRUE(std::regex_match(result.err, std::regex(r.err))) << result.err;
        EXPECT_EQ(result.out, "");
        EXPECT_EQ(result.exit_code, 0);
    }
}

// A recording without a tone is copied with a warning.
TEST(CleanCli, SilenceAndNoiseAreCopied)
{
    temp_dir dir;
    const std::vector<std::int16_t> zeros(4000, 0);
    dir.write("silence.wav", wave_bytes(1, 1, 8000, 16, pcm16_bytes(zeros)));
    process_result silent = run_clean({"silence.wav", "out.wav"}, {}, dir.path);
    EXPECT_EQ(silent.exit_code, 0);
    const std::string tail = "vellotap-clean: no sound between 200 and 3000 Hz\n"
                             "vellotap-clean: warning: no clear tone (less than 13 dB above the "
                             "noise); writing the recording without the band-pass\n";
    // Has to be fatal: with a shorter output, the unsigned subtraction below would wrap round and
    // `substr` would throw.
    ASSERT_GE(silent.err.size(), tail.size());
    EXPECT_EQ(silent.err.substr(silent.err.size() - tail.size()), tail);
    // The input is already 16-bit mono with a plain header, so the copy can be compared with it
    // byte for byte.
    EXPECT_EQ(read_file(dir.file("out.wav")), read_file(dir.file("silence.wav")));

    // Noise alone: the keyer's noise with nothing keyed.
    process_result keyed = run_process(VELLOTAP_KEYER_PATH,
                                       {"-o", "noise.wav", "--snr-db", "0", "--lead-ms", "2000", ""},
                                       {}, dir.path);
    ASSERT_EQ(keyed.exit_code, 0);
    process_result noise = run_clean({"noise.wav", "out.wav"}, {}, dir.path);
    EXPECT_EQ(noise.exit_code, 0);
    EXPECT_NE(noise.err.find("vellotap-clean: warning: no clear tone"), std::string::npos)
        << noise.err;
}

// Whatever goes in, the copy is 16-bit mono PCM at the input's rate, or at
// 8000 Hz with --rate 8000, frame for frame.
TEST(CleanCli, WritesSixteenBitMonoAtTheInputRate)
{
    temp_dir dir;
    // The length of `clean` tells the cases apart further down: empty keeps the input's rate, two
    // words resample to 8000 Hz, and four words describe raw input. A new row must keep to this
    // scheme or extend the branches that test the length.
    const struct {
        std::vector<std::string> keyer;
        std::vector<std::string> clean;
        std::uint32_t rate;
    } rows[] = {
        {{"--rate", "8000"}, {}, 8000},
        {{"--rate", "44100", "--channels", "2", "--bits", "24"}, {}, 44100},
        {{"--rate", "22050", "--bits", "8"}, {}, 22050},
        {{"--rate", "48000", "--bits", "32", "--channels", "3"}, {"--rate", "8000"}, 8000},
        {{"--rate", "16000", "--raw"}, {"-r", "16000", "1", "16"}, 16000},
        {{"--rate", "11025", "--raw", "--channels", "2"}, {"--raw", "11025", "2", "16"}, 11025},
    };
    for (const auto& r : rows) {
        SCOPED_TRACE(testing::PrintToString(r.keyer) + testing::PrintToString(r.clean));
        key(dir, "in", r.keyer);
        std::vector<std::string> args = r.clean;
        args.insert(args.end(), {"in", "out.wav"});
        process_result result = run_clean(args, {}, dir.path);
        // Fatal because `out.wav` is reused by each row: going on after a failure could check the
        // copy left by the row before.
        ASSERT_EQ(result.exit_code, 0) << result.err;
        const std::string out = read_file(dir.file("out.wav"));
        EXPECT_EQ(mono16_rate(out), r.rate);

        // As many samples as the input has frames, or as the decoder's own
        // dump of the same recording at 8000 Hz.
        std::size_t frames = 0;
        const std::string in = read_file(dir.file("in"));
        if (r.clean.size() == 4) {
            // Raw input has no header, so the frames come from the file size: 2 bytes for each
            // channel, with the channel count taken from the third word of the `--raw` option.
            frames = in.size() / (2 * std::stoul(r.clean[2]));
        } else {
            // The size of the data divided by the bytes per frame, both read at the offsets of a
            // 44-byte header. Stereo at 24 bits has 6 bytes per frame.
            frames = le(in, 40, 4) / le(in, 32, 2);
        }
        if (r.clean.empty() || r.clean.size() == 4) {
            EXPECT_EQ(out.size() - 44, 2 * frames);
        } else {
            // After resampling, the number of frames cannot be read off the input, so the
            // decoder's dump of the same file provides the expected length.
            ASSERT_EQ(run_vellotap({"-w", "dump.wav", "in"}, {}, dir.path).exit_code, 0);
            EXPECT_EQ(out.size(), read_file(dir.file("dump.wav")).size());
        }
    }
}

// Without the band-pass, the copy is the decoder's own samples: its loader,
// mixdown and levels, and with --rate 8000 its resampler, as its -w dump
// shows them.
TEST(CleanCli, CopyWithoutTheBandPassIsTheDecodersOwnSamples)
{
    temp_dir dir;
    // The tone of 320 Hz is chosen to lie below the 350 Hz limit, so the cleaner leaves out its
    // band-pass without being asked to, and what remains can be compared with the decoder's dump.
    key(dir, "in.wav", {"--rate", "44100", "--channels", "2", "--amplitude", "0.4", "--tone", "320"});
    // Each row pairs the options that must have the same effect in the two programs: the decoder's
    // `-o` goes with the cleaner's `--no-optimize`.
    const struct {
        std::vector<std::string> decoder;
        std::vector<std::string> clean;
    } rows[] = {
        {{}, {}},
        {{"-o"}, {"--no-optimize"}},
    };
    for (const auto& r : rows) {
        SCOPED_TRACE(testing::PrintToString(r.clean));
        std::vector<std::string> decode = r.decoder;
        decode.insert(decode.end(), {"-w", "dump.wav", "in.wav"});
        ASSERT_EQ(run_vellotap(decode, {}, dir.path).exit_code, 0);
        std::vector<std::string> args = r.clean;
        args.insert(args.end(), {"--rate", "8000", "in.wav", "out.wav"});
        process_result result = run_clean(args, {}, dir.path);
        ASSERT_EQ(result.exit_code, 0);
        EXPECT_NE(result.err.find("warning: a band-pass around a tone below 350 Hz"),
                  std::string::npos);
        EXPECT_EQ(read_file(dir.file("out.wav")), read_file(dir.file("dump.wav")));
    }
    // --force band-passes it all the same.
    ASSERT_EQ(run_clean({"--force", "--rate", "8000", "in.wav", "out.wav"}, {}, dir.path).exit_code, 0);
    EXPECT_NE(read_file(dir.file("out.wav")), read_file(dir.file("dump.wav")));
}

// The same input gives the same bytes, from a file or through standard input
// and output, and the raw samples of a recording the same as its WAVE file.
TEST(CleanCli, SameInputSameBytes)
{
    temp_dir dir;
    key(dir, "in.wav", {"--rate", "22050", "--snr-db", "9"});
    // The same options as the line before apart from `--raw`. The comparison of the two copies
    // below relies on the keyer producing the same noise in both runs.
    key(dir, "in.raw", {"--rate", "22050", "--snr-db", "9", "--raw"});
    ASSERT_EQ(run_clean({"in.wav", "first.wav"}, {}, dir.path).exit_code, 0);
    ASSERT_EQ(run_clean({"-v", "in.wav", "second.wav"}, {}, dir.path).exit_code, 0);
    ASSERT_EQ(run_clean({"-r", "22050", "1", "16", "in.raw", "raw.wav"}, {}, dir.path).exit_code, 0);
    process_result piped = run_clean({"-", "-"}, {process_input::kind::file, dir.file("in.wav")},
                                     dir.path);
    ASSERT_EQ(piped.exit_code, 0);
    const std::string first = read_file(dir.file("first.wav"));
    // Shows that the reference is a real WAVE file; otherwise the comparisons below would also
    // hold between equally broken outputs.
    EXPECT_EQ(mono16_rate(first), 22050u);
    EXPECT_EQ(read_file(dir.file("second.wav")), first);
    EXPECT_EQ(read_file(dir.file("raw.wav")), first);
    EXPECT_EQ(piped.out, first);
}

// Standard input from a pipe gives the copy a file gives, header and all,
// whether it goes to a file or down a pipe: the pipe is copied to a
// temporary file first, so the sizes are known before the first sample.
TEST(CleanCli, ThroughAPipeTheSameCopy)
{
    temp_dir dir;
    key(dir, "stereo24.wav", {"--rate", "44100", "--channels", "2", "--bits", "24", "--snr-db", "9"});
    key(dir, "mono.raw", {"--rate", "8000", "--raw", "--snr-db", "6", "--tone", "1100"});
    key(dir, "hum.wav", {"--rate", "11025", "--hum-hz", "50", "--hum-level", "0.3", "--amplitude", "0.7"});
    // The data chunk before the fmt chunk: the reader seeks for them.
    const std::string canonical = read_file(dir.file("hum.wav"));
    // The first 12 bytes are the RIFF header, the next 24 the fmt chunk, and the data chunk starts
    // at 36. Moving the fmt chunk to the end leaves the length unchanged, so the RIFF size stays
    // right. The samples take 2 bytes each, so no padding byte is needed between the chunks.
    dir.write("data-first.wav", canonical.substr(0, 12) + canonical.substr(36) + canonical.substr(12, 24));
    const struct {
        std::string input;
        std::vector<std::string> options;
    } rows[] = {
        {"stereo24.wav", {}},
        {"stereo24.wav", {"--rate", "8000", "-v"}},
        {"mono.raw", {"-r", "8000", "1", "16"}},
        {"data-first.wav", {}},
        {"hum.wav", {"--no-optimize", "--tone", "700"}},
    };
    for (const auto& r : rows) {
        SCOPED_TRACE(r.input + " " + testing::PrintToString(r.options));
        std::vector<std::string> from_file = r.options;
        from_file.insert(from_file.end(), {r.input, "file.wav"});
        // The run on the named file comes first, because both its copy and its standard error are
        // the reference for the piped runs.
        process_result file = run_clean(from_file, {}, dir.path);
        ASSERT_EQ(file.exit_code, 0) << file.err;
        const std::string expected = read_file(dir.file("file.wav"));
        EXPECT_NE(mono16_rate(expected), 0u);

        const process_input pipe{process_input::kind::pipe, read_file(dir.file(r.input))};
        std::vector<std::string> to_stdout = r.options;
        to_stdout.insert(to_stdout.end(), {"-", "-"});
        process_result piped = run_clean(to_stdout, pipe, dir.path);
        EXPECT_EQ(piped.exit_code, 0);
        // Standard error must match as well, which also holds the `-v` row to the same filter and
        // level lines for both kinds of input.
        EXPECT_EQ(piped.err, file.err);
        EXPECT_EQ(piped.out, expected);

        std::vector<std::string> to_file = r.options;
        to_file.insert(to_file.end(), {"-", "piped.wav"});
        EXPECT_EQ(run_clean(to_file, pipe, dir.path).exit_code, 0);
        EXPECT_EQ(read_file(dir.file("piped.wav")), expected);
    }

    // Without a folder for the temporary copy, nothing is read or written.
    const std::string missing = dir.file("no-such-folder");
    // `env` takes assignments first and then the command with its arguments, so the variable is
    // set for this one run only. The path to the cleaner may consist of several words, and each
    // has to be an argument of its own.
    std::vector<std::string> env_args = {"TMPDIR=" + missing};
    for (const std::string& word : program_words(VELLOTAP_CLEAN_PATH)) {
        env_args.push_back(word);
    }
    env_args.insert(env_args.end(), {"-", "out.wav"});
    process_result refused = run_process("/usr/bin/env", env_args,
                                         {process_input::kind::pipe, read_file(dir.file("hum.wav"))}, dir.path);
    EXPECT_EQ(refused.err, "vellotap-clean: cannot create a temporary file in '" + missing
                               + "': No such file or directory\n");
    EXPECT_EQ(refused.exit_code, 1);
    // The rows above wrote only `file.wav` and `piped.wav`, so an `out.wav` here could come only
    // from the refused run.
    EXPECT_FALSE(std::filesystem::exists(dir.file("out.wav")));
}

// What cannot be written is refused before anything is: a band-pass whose
// taps round away, and a copy larger than a WAVE file holds, checked from the
// size of the input right after its header, with a hint that fits the
// options.
TEST(CleanCli, RefusesACopyItCannotMake)
{
    temp_dir dir;
    key(dir, "cq.raw", {"--raw", "--rate", "8000", "--tone", "700"}, "CQ CQ DE TEST K");
    // 537,000 bytes of silence at 1 Hz: 4,296,000,000 bytes at 8000 Hz.
    dir.write("slow.raw", std::string(537000, '\0'));
    // 1.5 GB of 8-bit samples at 44100 Hz, twice that at 16 bits: a sparse
    // file, never read.
    dir.write("long.raw", "");
    std::filesystem::resize_file(dir.file("long.raw"), 1500000000);
    // Exactly six lines may follow the wave size, and the refusal must come right after them. The
    // line with the number of samples, seen in a normal run, would be a seventh, so its absence is
    // checked too.
    const std::string header = "  wave size      [0-9]+\n(  [a-z/ ]+:? +[0-9]+\n){6}";
    // A gain of -2.3 dB, about 0.77 of the amplitude, is refused just as -120 dB is. The hints
    // depend on the options: the third row already resamples to 8000 Hz, so it is told to cut the
    // recording, and 134217 s at 16000 bytes per second is the last whole second below the limit.
    // The fourth is told to resample, which would bring it down to about 544 MB.
    const struct {
        std::vector<std::string> args;
        std::string err;  // a regular expression
    } rows[] = {
        {{"-r", "1536000", "1", "16", "--tone", "2800", "--width", "20", "cq.raw", "out.wav"},
         "(.|\n)*vellotap-clean: tone 2800 Hz, as given\nvellotap-clean: cannot build a band-pass "
         "20 Hz wide at 1536000 Hz: its 440619 integer taps round too coarsely, and its gain at "
         "the tone is -120.0 dB, not 0; nothing written; try --rate 8000 or a wider band "
         "\\(--width\\)\n"},
        {{"-r", "1200000", "1", "16", "--tone", "2800", "--width", "20", "cq.raw", "out.wav"},
         "(.|\n)*gain at the tone is -2.3 dB, not 0; nothing written; try --rate 8000 or a "
         "wider band \\(--width\\)\n"},
        {{"-r", "1", "1", "16", "--rate", "8000", "slow.raw", "out.wav"},
         header + "vellotap-clean: the copy needs 4296000000 bytes of samples, more than a WAVE "
                  "file can hold \\(2147483647\\); cut the recording into pieces of at most "
                  "134217 s\n"},
        {{"-r", "44100", "1", "8", "long.raw", "out.wav"},
         header + "vellotap-clean: the copy needs 3000000000 bytes of samples, more than a WAVE "
                  "file can hold \\(2147483647\\); try --rate 8000\n"},
    };
    for (const auto& r : rows) {
        SCOPED_TRACE(testing::PrintToString(r.args));
        process_result result = run_clean(r.args, {}, dir.path);
        EXPECT_TRUE(std::regex_match(result.err, std::regex(r.err))) << result.err;
        EXPECT_EQ(result.out, "");
        EXPECT_EQ(result.exit_code, 1);
        EXPECT_FALSE(std::filesystem::exists(dir.file("out.wav")));
    }
}

// Below about 430 Hz the recording holds no tone to look for: it is said so,
// once, and the copy written without the band-pass.
TEST(CleanCli, RateTooLowForATone)
{
    temp_dir dir;
    std::vector<std::int16_t> samples(900);
    for (std::size_t i = 0; i < samples.size(); ++i) {
        // A fixed sequence from -10000 to 9999 that is the same on each run; index 3 gives 23757,
        // then 3757, then -6243. The remainder is below 20000, so it fits 16 bits before the
        // offset is subtracted.
        samples[i] = static_cast<std::int16_t>((i * 7919) % 20000) - 10000;
    }
    dir.write("low.raw", pcm16_bytes(samples));
    // At 420 Hz, half the rate is 210 Hz, still above the lowest tone of 200 Hz, so this row shows
    // that the limit leaves some room above twice that tone.
    for (const char* rate : {"300", "420"}) {
        SCOPED_TRACE(rate);
        process_result result = run_clean({"-r", rate, "1", "16", "low.raw", "out.wav"}, {}, dir.path);
        EXPECT_EQ(result.exit_code, 0);
        const std::string tail = std::string("vellotap-clean: warning: at ") + rate
                                 + " Hz the recording cannot hold a tone of 200 Hz or more; "
                                   "writing it without the band-pass\n";
        ASSERT_GE(result.err.size(), tail.size());
        EXPECT_EQ(result.err.substr(result.err.size() - tail.size()), tail);
        // The message about finding no sound belongs to a search that was made and failed; here no
        // search is possible, so only the warning about the rate may appear.
        EXPECT_EQ(result.err.find("no sound"), std::string::npos);
        // The size is 1844 bytes at both rates: 900 samples of 2 bytes after the header, so
        // nothing was resampled or dropped.
        EXPECT_EQ(read_file(dir.file("out.wav")).size(), 44 + 2 * samples.size());
    }
}

}  // namespace
