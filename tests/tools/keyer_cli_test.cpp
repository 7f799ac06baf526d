// vellotap-keyer run as a process: arguments and input in; the recording,
// standard error and the exit code out.

#include <gtest/gtest.h>

#include <cstdint>
#include <cstdlib>
#include <fcntl.h>
#include <filesystem>
#include <fstream>
#include <sys/stat.h>
#include <thread>
#include <unistd.h>
#include <string>
#include <vector>

#include "common/version.h"
#include "support/process.h"
#include "support/temp_dir.h"
#include "support/wave_bytes.h"

namespace {

// Ends the messages for runs refused with exit code 2, from a bad value to an output file that is
// the input. Warnings, and file errors with exit code 1, come without it, so an expected text with
// or without HINT also says which kind of failure a row is about.
const std::string HINT = "Try 'vellotap-keyer --help' for more information.\n";

// Fixes the program, so that a test names just what varies: the arguments, what standard input is,
// and the directory in which relative names such as "text.txt" are looked up. The recording comes
// back as raw bytes in the result's `out`; the tests compare long ones as EXPECT_TRUE(a == b),
// which keeps a failure from printing the binary data that EXPECT_EQ would show.
process_result run_keyer(const std::vector<std::string>& args, const process_input& input = {},
                         const std::string& cwd = {})
{
    return run_process(VELLOTAP_KEYER_PATH, args, input, cwd);
}

// Joins each pair of bytes, low byte first, into one signed sample, as --raw writes them at 16
// bits. An odd byte at the end is dropped, and empty input gives no samples. The bytes 0x7E 0xA5
// make 0xA57E, or 42366, which the cast to 16 bits turns into -23170.
std::vector<std::int16_t> samples16(const std::string& bytes)
{
    std::vector<std::int16_t> samples;
    for (std::size_t i = 0; i + 1 < bytes.size(); i += 2) {
        // The cast to unsigned char must come before the bytes are joined. 23170 is stored as 0x82
        // 0x5A; where plain char is signed, 0x82 would widen to -126, its upper bits all set, and
        // swallow the high byte in the OR.
        auto low = static_cast<unsigned char>(bytes[i]);
        auto high = static_cast<unsigned char>(bytes[i + 1]);
        samples.push_back(static_cast<std::int16_t>(low | (high << 8)));
    }
    return samples;
}

// Help must win over a bad value that follows it, while a bad value before --help is still an
// error (the row "--wpm x --help" of BadCommandLinesExitWithTwo): arguments take effect from left
// to right.
TEST(KeyerCli, HelpAndVersion)
{
    process_result help = run_keyer({"--help", "--wpm", "bad"});
    EXPECT_EQ(help.exit_code, 0);
    EXPECT_EQ(help.err, "");
    // rfind with position 0 can match only at the very start, so this checks that the usage line
    // comes first, not just that it occurs somewhere.
    EXPECT_EQ(help.out.rfind("Usage: vellotap-keyer [options] [TEXT...]\n", 0), 0u);
    // Every option is listed, with its default in parentheses.
    const char* options[] = {
        "-o, --output FILE", "(-)",    "-i, --input FILE", "--raw",      "--wpm WPM",  "(20)",
        "--farnsworth WPM",  "(off)",  "--lead-ms MS",     "(100)",      "--tail-ms MS",
        "--tone HZ",         "(700)",  "--rate HZ",        "(8000)",     "--bits N",   "(16)",
        "--channels N",      "(1)",    "--amplitude A",    "(0.8)",      "--rise-ms MS",
        "(4)",               "--snr-db DB", "2500 Hz",     "(no noise)", "--seed N",   "-h, --help",
        "-V, --version",     "--hum-hz HZ", "(no hum)",    "--hum-level L", "(0.3)",
        "--fade-db DB",      "(no fading)", "--fade-period S", "(4)", "--fade-wander W",
        "--drift-hz HZ",
        "(no drift)",        "--jitter PCT", "--clicks N", "(no clicks)", "--click-level L",
        "--speed-change F",  "(no change)", "--speed-change-at X", "(0.5)", "--signal TEXT",
        "--signal-tone HZ",  "(300 Hz above --tone)", "--signal-wpm WPM", "(--wpm)",
        "--signal-db DB",    "--signal-start S", "(the lead of the main signal)",
        "--weight W",        "--pause S", "(no pauses)", "--pause-max S", "(--pause)",
        "--noise-band LOW HIGH", "(white noise)", "--agc DB", "(no AGC)", "--agc-release MS",
        "(200)",
    };
    // Each text is looked for on its own anywhere in the help, so the array need not follow the
    // order of the help. A new option needs its entry added here by hand; nothing derives the list
    // from the program.
    for (const char* text : options) {
        EXPECT_NE(help.out.find(text), std::string::npos) << text;
    }
    EXPECT_EQ(run_keyer({"-h"}).out, help.out);

    for (const char* flag : {"--version", "-V"}) {
        process_result version = run_keyer({flag});
        EXPECT_EQ(version.out, std::string("vellotap-keyer ") + VELLOTAP_VERSION + "\n");
        EXPECT_EQ(version.err, "");
        EXPECT_EQ(version.exit_code, 0);
    }
    // Pins the version to a literal. The checks above compare the program with the same macro and
    // would follow any change of it, so a new version number has to be entered here too.
    EXPECT_EQ(std::string(VELLOTAP_VERSION), "0.1a");
}

// Runs one refused command line per row and compares the whole of standard error, so the wording,
// the echoed value and the order of the checks are all fixed. Where a command line could be
// faulted for two reasons, the expected message shows which check comes first.
TEST(KeyerCli, BadCommandLinesExitWithTwo)
{
    // The file has to exist for the row that gives both "-i text.txt" and "E": that row can then
    // fail only because the text comes from two places, not because a file is missing.
    temp_dir dir;
    dir.write("text.txt", "E");
    // Builds the message for a value refused on its own. The option is passed without its dashes,
    // and the value is echoed exactly as given, even when empty or with a leading blank: bad("0",
    // "wpm", wpm) reads "invalid value '0' for --wpm: expected a number from 1 to 100". Refusals
    // that compare two options have their own wording and are spelled out in the rows.
    const auto bad = [](const std::string& value, const std::string& option,
                        const std::string& expected) {
        return "vellotap-keyer: invalid value '" + value + "' for --" + option + ": expected " +
               expected + "\n" + HINT;
    };
    // Shared by --wpm and --signal-wpm, which accept the same range.
    const std::string wpm = "a number from 1 to 100";
    // Shared by --lead-ms, --tail-ms and --rise-ms. The upper end is one day: 86400 s of 1000 ms.
    const std::string ms = "a number of milliseconds from 0 to 86400000";
    // Limits are probed at or just past their edges. Half the rate is itself refused: 2000.5 Hz at
    // a rate of 4001. Drift is added to the tone, so 700 + 3301 gives 4001 Hz and 700 - 700 gives
    // 0 Hz, both outside. Speed change multiplies: 80 x 1.6 is 128 WPM. The oversized recording
    // has 33177600000 frames of lead, then 23040 for the dot, 1536 for the edge and 38400 of tail;
    // 33177662976 frames of 64 bytes make 2123370430464.
    const struct {
        std::vector<std::string> args;
        std::string err;
    } rows[] = {
        {{"--wpm", "0", "E"}, bad("0", "wpm", wpm)},
        {{"--wpm", "101", "E"}, bad("101", "wpm", wpm)},
        {{"--wpm", "20x", "E"}, bad("20x", "wpm", wpm)},
        {{"--wpm", "", "E"}, bad("", "wpm", wpm)},
        {{"--wpm", " 20", "E"}, bad(" 20", "wpm", wpm)},
        {{"--wpm", "nan", "E"}, bad("nan", "wpm", wpm)},
        {{"--wpm=inf", "E"}, bad("inf", "wpm", wpm)},
        {{"--farnsworth", "0.5", "E"}, bad("0.5", "farnsworth", "a number from 1 to 100, below --wpm")},
        {{"--farnsworth", "20", "E"},
         "vellotap-keyer: --farnsworth 20 must be lower than --wpm (20)\n" + HINT},
        {{"--wpm", "12.5", "--farnsworth", "13", "E"},
         "vellotap-keyer: --farnsworth 13 must be lower than --wpm (12.5)\n" + HINT},
        {{"--tone", "0", "E"}, bad("0", "tone", "a frequency above 0 Hz")},
        {{"--tone", "-700", "E"}, bad("-700", "tone", "a frequency above 0 Hz")},
        {{"--tone", "4000", "E"},
         "vellotap-keyer: --tone 4000 must be below half the rate (4000 Hz)\n" + HINT},
        {{"--rate", "4001", "--tone", "2000.5", "E"},
         "vellotap-keyer: --tone 2000.5 must be below half the rate (2000.5 Hz)\n" + HINT},
        {{"--rate", "999", "E"}, bad("999", "rate", "a whole number from 1000 to 384000")},
        {{"--rate", "384001", "E"}, bad("384001", "rate", "a whole number from 1000 to 384000")},
        {{"--rate", "8000.0", "E"}, bad("8000.0", "rate", "a whole number from 1000 to 384000")},
        {{"--rate", "99999999999999999999", "E"},
         bad("99999999999999999999", "rate", "a whole number from 1000 to 384000")},
        {{"--bits", "12", "E"}, bad("12", "bits", "8, 16, 24 or 32")},
        {{"--bits", "0", "E"}, bad("0", "bits", "8, 16, 24 or 32")},
        {{"--bits", "64", "E"}, bad("64", "bits", "8, 16, 24 or 32")},
        {{"--channels", "0", "E"}, bad("0", "channels", "a whole number from 1 to 16")},
        {{"--channels", "17", "E"}, bad("17", "channels", "a whole number from 1 to 16")},
        {{"--amplitude", "1.01", "E"}, bad("1.01", "amplitude", "a number from 0 to 1")},
        {{"--amplitude", "-0.1", "E"}, bad("-0.1", "amplitude", "a number from 0 to 1")},
        {{"--rise-ms", "-1", "E"}, bad("-1", "rise-ms", ms)},
        {{"--lead-ms", "1e9", "E"}, bad("1e9", "lead-ms", ms)},
        {{"--tail-ms", "x", "E"}, bad("x", "tail-ms", ms)},
        {{"--snr-db", "loud", "E"}, bad("loud", "snr-db", "a number of decibels")},
        {{"--snr-db", "-inf", "E"}, bad("-inf", "snr-db", "a number of decibels")},
        {{"--seed", "-1", "E"}, bad("-1", "seed", "a whole number from 0 to 18446744073709551615")},
        {{"--seed", "18446744073709551616", "E"},
         bad("18446744073709551616", "seed", "a whole number from 0 to 18446744073709551615")},
        {{"--seed", "1.5", "E"}, bad("1.5", "seed", "a whole number from 0 to 18446744073709551615")},
        {{"--hum-hz", "0", "E"}, bad("0", "hum-hz", "a frequency above 0 Hz")},
        {{"--hum-hz", "4000", "E"},
         "vellotap-keyer: --hum-hz 4000 must be below half the rate (4000 Hz)\n" + HINT},
        {{"--hum-level", "10.5", "E"}, bad("10.5", "hum-level", "a number from 0 to 10")},
        {{"--hum-level", "-1", "E"}, bad("-1", "hum-level", "a number from 0 to 10")},
        {{"--fade-db", "-1", "E"}, bad("-1", "fade-db", "a number of decibels from 0 to 100")},
        {{"--fade-db", "101", "E"}, bad("101", "fade-db", "a number of decibels from 0 to 100")},
        {{"--fade-period", "0", "E"}, bad("0", "fade-period", "a number of seconds from 0.1 to 3600")},
        {{"--fade-period", "3601", "E"},
         bad("3601", "fade-period", "a number of seconds from 0.1 to 3600")},
        {{"--fade-wander", "0.91", "E"}, bad("0.91", "fade-wander", "a share from 0 to 0.9")},
        {{"--drift-hz", "up", "E"}, bad("up", "drift-hz", "a number of Hz")},
        {{"--drift-hz", "3301", "E"},
         "vellotap-keyer: --drift-hz 3301 takes the tone to 4001 Hz, outside 0 to half the rate "
         "(4000 Hz)\n" + HINT},
        {{"--drift-hz", "-700", "E"},
         "vellotap-keyer: --drift-hz -700 takes the tone to 0 Hz, outside 0 to half the rate "
         "(4000 Hz)\n" + HINT},
        {{"--jitter", "51", "E"}, bad("51", "jitter", "a percentage from 0 to 50")},
        {{"--jitter", "-1", "E"}, bad("-1", "jitter", "a percentage from 0 to 50")},
        {{"--clicks", "1001", "E"}, bad("1001", "clicks", "a number of clicks a second from 0 to 1000")},
        {{"--clicks", "-0.5", "E"}, bad("-0.5", "clicks", "a number of clicks a second from 0 to 1000")},
        {{"--click-level", "11", "E"}, bad("11", "click-level", "a number from 0 to 10")},
        {{"--speed-change", "0.09", "E"}, bad("0.09", "speed-change", "a factor from 0.1 to 10")},
        {{"--speed-change", "11", "E"}, bad("11", "speed-change", "a factor from 0.1 to 10")},
        {{"--wpm", "80", "--speed-change", "1.6", "E"},
         "vellotap-keyer: --speed-change 1.6 takes the speed to 128 WPM, outside 1 to 100\n" +
             HINT},
        {{"--wpm", "5", "--speed-change", "0.1", "E"},
         "vellotap-keyer: --speed-change 0.1 takes the speed to 0.5 WPM, outside 1 to 100\n" +
             HINT},
        {{"--speed-change-at", "1.5", "E"}, bad("1.5", "speed-change-at", "a share from 0 to 1")},
        {{"--signal-tone", "900", "--signal", "T", "E"},
         "vellotap-keyer: --signal-tone sets the signal of a --signal before it\n" + HINT},
        {{"--signal-start=1", "E"},
         "vellotap-keyer: --signal-start sets the signal of a --signal before it\n" + HINT},
        {{"--signal", "T", "--signal-tone", "0", "E"}, bad("0", "signal-tone", "a frequency above 0 Hz")},
        {{"--signal", "T", "--signal-wpm", "101", "E"}, bad("101", "signal-wpm", wpm)},
        {{"--signal", "T", "--signal-db", "21", "E"},
         bad("21", "signal-db", "a number of decibels from -100 to 20")},
        {{"--signal", "T", "--signal-start", "-1", "E"},
         bad("-1", "signal-start", "a number of seconds from 0 to 86400")},
        {{"--signal", "T", "--signal", "M", "--signal-tone", "4000", "E"},
         "vellotap-keyer: --signal-tone 4000 of signal 2 must be below half the rate (4000 Hz)\n" +
             HINT},
        // The default tone of a signal, 300 Hz above the main one.
        {{"--tone", "3800", "--signal", "T", "E"},
         "vellotap-keyer: --signal-tone 4100 of signal 1 must be below half the rate (4000 Hz)\n" +
             HINT},
        {{"--signal"}, "vellotap-keyer: option '--signal' needs a value\n" + HINT},
        {{"--weight", "0.6", "E"}, bad("0.6", "weight", "a number of dots from -0.5 to 0.5")},
        {{"--weight", "-0.51", "E"}, bad("-0.51", "weight", "a number of dots from -0.5 to 0.5")},
        {{"--pause", "0", "E"}, bad("0", "pause", "a number of seconds from 0.01 to 3600")},
        {{"--pause", "2", "--pause-max", "3601", "E"},
         bad("3601", "pause-max", "a number of seconds from 0.01 to 3600")},
        {{"--pause-max", "3", "E"}, "vellotap-keyer: --pause-max needs --pause\n" + HINT},
        {{"--pause", "2", "--pause-max", "1.5", "E"},
         "vellotap-keyer: --pause-max 1.5 must not be below --pause (2)\n" + HINT},
        {{"--snr-db", "0", "--noise-band", "5", "900", "E"},
         bad("5", "noise-band", "a frequency of at least 10 Hz")},
        {{"--snr-db", "0", "--noise-band", "500", "549", "E"},
         bad("549", "noise-band", "a frequency at least 50 Hz above the low edge")},
        {{"--snr-db", "0", "--noise-band", "500", "x", "E"},
         bad("x", "noise-band", "a frequency at least 50 Hz above the low edge")},
        {{"--snr-db", "0", "--noise-band", "500", "4000", "E"},
         "vellotap-keyer: --noise-band 4000 must end below half the rate (4000 Hz)\n" + HINT},
        {{"--noise-band", "500"}, "vellotap-keyer: option '--noise-band' needs 2 values\n" + HINT},
        {{"--noise-band", "500", "900", "E"},
         "vellotap-keyer: --noise-band shapes the noise of --snr-db: give --snr-db too\n" + HINT},
        {{"--agc", "10", "E"},
         "vellotap-keyer: --agc shapes the noise of --snr-db: give --snr-db too\n" + HINT},
        {{"--snr-db", "0", "--agc", "61", "E"}, bad("61", "agc", "a number of decibels from 0 to 60")},
        {{"--agc-release", "0", "E"},
         bad("0", "agc-release", "a number of milliseconds from 1 to 10000")},
        {{"--frobnicate", "E"}, "vellotap-keyer: unknown option '--frobnicate'\n" + HINT},
        {{"-x", "E"}, "vellotap-keyer: unknown option '-x'\n" + HINT},
        {{"-hV"}, "vellotap-keyer: unknown option '-hV'\n" + HINT},
        {{"--WPM", "20", "E"}, "vellotap-keyer: unknown option '--WPM'\n" + HINT},
        {{"--raw=yes", "E"}, "vellotap-keyer: option '--raw' takes no value\n" + HINT},
        {{"E", "--wpm"}, "vellotap-keyer: option '--wpm' needs a value\n" + HINT},
        {{"E", "-o"}, "vellotap-keyer: option '-o' needs a value\n" + HINT},
        {{"--wpm", "x", "--help"}, bad("x", "wpm", wpm)},
        {{"-i", "text.txt", "E"},
         "vellotap-keyer: give the text either as arguments or with -i, not both\n" + HINT},
        // 86400 s at 384000 Hz, 16 channels of 4 bytes, the dot, its edge and the tail.
        {{"--rate", "384000", "--channels", "16", "--bits", "32", "--lead-ms", "86400000", "E"},
         "vellotap-keyer: the recording needs 2123370430464 bytes of samples, more than a WAVE "
         "file can hold (2147483647); shorten the text or use --raw\n" + HINT},
    };
    for (const auto& r : rows) {
        SCOPED_TRACE(testing::PrintToString(r.args));
        // Runs in the temporary directory, where "text.txt" is found by its bare name.
        process_result result = run_keyer(r.args, {}, dir.path);
        EXPECT_EQ(result.err, r.err);
        // A refusal must come before any output, so that a pipeline never receives the start of a
        // recording that then breaks off.
        EXPECT_EQ(result.out, "");
        EXPECT_EQ(result.exit_code, 2);
    }

    // 65 pairs of "--signal E" are one signal more than the limit of 64. No main text is given
    // either, yet the message is about the count.
    std::vector<std::string> many;
    for (int i = 0; i < 65; ++i) {
        many.insert(many.end(), {"--signal", "E"});
    }
    process_result result = run_keyer(many);
    EXPECT_EQ(result.err,
              "vellotap-keyer: at most 64 signals besides the main one (--signal)\n" + HINT);
    EXPECT_EQ(result.exit_code, 2);
    // 128 arguments are 64 whole pairs, exactly the limit. The "E" added after them belongs to no
    // option and becomes the main text, so the run must succeed. An odd size here would leave a
    // "--signal" that takes this "E" as its value.
    many.resize(128);
    many.push_back("E");
    EXPECT_EQ(run_keyer(many).exit_code, 0);
}

// Checks lengths only, through --raw, where the output has no header: bytes are frames x channels
// x bytes per sample. This pins the timing rules and their rounding without depending on any
// sample value.
TEST(KeyerCli, RecordingSizesFollowTheOptions)
{
    // A dot lasts 1200 ms divided by the WPM, so 60 ms or 480 frames at 20 WPM and 8000 Hz; the
    // plain "E" is 800 + 480 + 32 + 800 = 2112 frames. A lead of 0.0625 ms is half a frame and
    // rounds up to one, hence 481. For Farnsworth 20/10, t_a is (60 x 20 - 37.2 x 10) / (20 x 10)
    // = 4.14 s, and 480 + 12202 + 480 = 13162. "EEEEE" is five dots and four gaps of three, 17
    // dots. With --weight 0.25 only the last mark's extra 120 frames lengthen the recording; the
    // first mark's come out of the pause.
    const struct {
        std::vector<std::string> args;
        std::size_t bytes;
    } rows[] = {
        // 20 WPM at 8000 Hz: a dot of 480 frames, lead and tail of 800, and
        // the last tone one edge of 32 frames longer.
        {{"--raw", "E"}, 2112 * 2},
        {{"--raw", "--lead-ms", "0", "--tail-ms", "0", "E"}, 512 * 2},
        {{"--raw", "--lead-ms", "0", "--tail-ms", "0", "--rise-ms", "0", "E"}, 480 * 2},
        {{"--raw", "--bits", "8", "E"}, 2112},
        {{"--raw", "--bits", "32", "--channels", "2", "E"}, 2112 * 8},
        // A dot of 4410 frames; T, a letter gap and E are 7 dots; an edge of
        // 176.4 frames; 3 channels of 3 bytes.
        {{"--raw", "--rate", "44100", "--wpm", "12", "--bits", "24", "--channels", "3", "TE"},
         (7 * 4410 + 2 * 4410 + 176) * 9},
        // Farnsworth 20/10: a word gap of 7 t_a / 19 = 12202.1 frames.
        {{"--raw", "--farnsworth", "10", "--lead-ms", "0", "--tail-ms", "0", "--rise-ms", "0",
          "E", "E"},
         13162 * 2},
        {{"--raw", "--lead-ms", "0.0625", "--tail-ms", "0", "--rise-ms", "0", "E"}, 481 * 2},
        {{"--raw", ""}, 1600 * 2},
        // Below 12 WPM the default lead is one dot: at 5 WPM 1920 frames, at
        // 12 WPM still 100 ms.
        {{"--raw", "--wpm", "5", "E"}, (1920 + 1920 + 32 + 800) * 2},
        {{"--raw", "--wpm", "12", "E"}, (800 + 800 + 32 + 800) * 2},
        {{"--raw", "--wpm", "5", "--lead-ms", "100", "E"}, (800 + 1920 + 32 + 800) * 2},
        // A further signal that ends last sets the length: a T at 10 WPM
        // from 1 s on.
        {{"--raw", "--signal", "T", "--signal-wpm", "10", "--signal-start", "1", "E"},
         (8000 + 2880 + 32 + 800) * 2},
        {{"--raw", "--signal", "T", "--signal-start", "0", "EEEEE"}, (800 + 480 * 17 + 32 + 800) * 2},
        // "E E": the word gap at twice the speed, then the E.
        {{"--raw", "--speed-change", "2", "--rise-ms", "0", "E", "E"},
         (800 + 480 + 7 * 240 + 240 + 800) * 2},
        // A pause of 2 s in place of the word gap; a heavier last mark.
        {{"--raw", "--pause", "2", "--rise-ms", "0", "E|E"}, (800 + 480 + 16000 + 480 + 800) * 2},
        {{"--raw", "--pause", "2", "--rise-ms", "0", "--weight", "0.25", "E|E"},
         (800 + 480 + 16000 + 600 + 800) * 2},
    };
    for (const auto& r : rows) {
        SCOPED_TRACE(testing::PrintToString(r.args));
        process_result result = run_keyer(r.args);
        // Only the size and the exit code are compared; what a run says on standard error is left
        // to WarningsGoToStandardError.
        EXPECT_EQ(result.out.size(), r.bytes);
        EXPECT_EQ(result.exit_code, 0);
    }
}

// Runs each command line twice, with and without --raw, and expects the WAVE file to be a 44-byte
// header followed by the very same samples. The header is built here from the row's numbers, not
// read back from the output, so each field is checked byte for byte.
TEST(KeyerCli, WaveOutputIsAHeaderAndTheRawSamples)
{
    // A data_bytes of 0 means that the length is taken from the --raw run, for a text whose length
    // is not worked out by hand. In the last row the lead of 0.125 ms is one frame, which with the
    // dot of 480 gives the odd 481.
    const struct {
        std::vector<std::string> args;
        std::uint16_t channels;
        std::uint32_t rate;
        std::uint16_t bits;
        std::uint32_t data_bytes;
        std::string err;
    } rows[] = {
        {{"E"}, 1, 8000, 16, 2112 * 2, ""},
        {{"--channels", "2", "--bits", "24", "E"}, 2, 8000, 24, 2112 * 6, ""},
        {{"--rate", "44100", "--bits", "32", "--channels", "16", "PARIS"}, 16, 44100, 32, 0, ""},
        // 481 frames of one byte: one more frame of silence keeps the data
        // chunk even, so that it needs no pad byte.
        {{"--bits", "8", "--rise-ms", "0", "--lead-ms", "0.125", "--tail-ms", "0", "E"}, 1, 8000,
         8, 482,
         "vellotap-keyer: warning: --lead-ms 0.125 is less than half a dot (30 ms at 20 WPM), "
         "the shortest lead after which vellotap decodes the first character\n"},
    };
    for (const auto& r : rows) {
        SCOPED_TRACE(testing::PrintToString(r.args));
        process_result wave = run_keyer(r.args);
        std::vector<std::string> raw_args = r.args;
        // Goes in front, so that it cannot end up as the value of an option or behind the text.
        raw_args.insert(raw_args.begin(), "--raw");
        process_result raw = run_keyer(raw_args);
        // Both runs must have succeeded before their outputs are taken apart below.
        ASSERT_EQ(wave.exit_code, 0);
        ASSERT_EQ(raw.exit_code, 0);
        // Must be no smaller than the raw output, because the padding below is the unsigned
        // difference of the two: 482 - 481 = 1 byte in the 8-bit row, and 0 in the others. That
        // byte is 0x80, the middle of the unsigned 8-bit range and so silence there, where a zero
        // byte would be the lowest value.
        std::uint32_t data_bytes = r.data_bytes != 0 ? r.data_bytes
                                                     : static_cast<std::uint32_t>(raw.out.size());
        // Bytes per frame, all channels together: 2 channels of 24 bits give 6, 16 channels of 32
        // bits give 64. It also makes up the byte rate in the header.
        const std::uint16_t block_align = static_cast<std::uint16_t>(r.channels * r.bits / 8);
        // The RIFF size counts what follows its own field, so it is the 44 bytes of header less 8,
        // plus the data: 36 + 4224 = 4260 for the plain "E". The 16 is the length of the format
        // chunk and the 1 after it stands for PCM, which is used here for all the bit depths.
        const std::string header = "RIFF" + le32(36 + data_bytes) + "WAVEfmt " + le32(16) +
                                   le16(1) + le16(r.channels) + le32(r.rate) +
                                   le32(r.rate * block_align) + le16(block_align) + le16(r.bits) +
                                   "data" + le32(data_bytes);
        // Has to stop the test on a mismatch, since substr(44) below throws when the output is
        // shorter than the header.
        ASSERT_EQ(wave.out.size(), 44 + data_bytes);
        EXPECT_TRUE(wave.out.substr(0, 44) == header);
        // The samples are those of --raw, and a frame of silence after them
        // where the data chunk was made even.
        std::string padded = raw.out + std::string(data_bytes - raw.out.size(), '\x80');
        EXPECT_TRUE(wave.out.substr(44) == padded);
        EXPECT_EQ(wave.err, r.err);
    }
}

TEST(KeyerCli, RawSamplesOfAHardKeyedDot)
{
    // With no rise time the tone starts at full strength, so the samples can be worked out by
    // hand. At 1000 Hz and 8000 frames a second a cycle takes 8 frames; the lead of 0.25 ms is 2
    // frames.
    process_result r = run_keyer({"--raw", "--tone", "1000", "--amplitude", "1", "--rise-ms", "0",
                                  "--lead-ms", "0.25", "--tail-ms", "0", "E"});
    ASSERT_EQ(r.exit_code, 0);
    std::vector<std::int16_t> s = samples16(r.out);
    ASSERT_EQ(s.size(), 482u);  // 2 frames of lead, the dot of 480
    // The tone's phase counts from the first frame of the recording.
    const std::vector<std::int16_t> first = {0, 0, 32767, 23170, 0, -23170, -32767, -23170, 0, 23170};
    // Frame 2 is a quarter of a cycle from the start of the recording, so the dot opens at the
    // peak of 32767, and frame 3 is sin(135 degrees) x 32767 = 23170. Were the phase counted from
    // the start of the dot, its first sample would be 0. The size asserted above makes the ten
    // frames read here valid.
    EXPECT_EQ(std::vector<std::int16_t>(s.begin(), s.begin() + 10), first);
}

// Gives the same words in each way the keyer accepts them and compares all the recordings with one
// made from a single argument. Equal bytes show that separate arguments, line ends and runs of
// blanks all turn into one word gap.
TEST(KeyerCli, TheTextComesFromArgumentsStandardInputOrAFile)
{
    temp_dir dir;
    // Blanks at both ends, a CR LF and a tab between the words: the ones at the ends must add no
    // silence, and the mixed run in the middle must count as a single word gap.
    dir.write("paris.txt", "  PARIS\r\n\t73 \n");
    const std::string expected = run_keyer({"--raw", "PARIS 73"}).out;
    // Without this, a keyer that fails and writes nothing would pass, since all the empty outputs
    // would be equal.
    ASSERT_FALSE(expected.empty());
    const struct {
        const char* what;
        std::vector<std::string> args;
        process_input input;
    } rows[] = {
        {"two arguments", {"--raw", "PARIS", "73"}, {}},
        {"white space inside an argument", {"--raw", "PARIS \n  73"}, {}},
        {"lower case", {"--raw", "paris", "73"}, {}},
        {"options after the text", {"PARIS", "--raw", "73"}, {}},
        {"text after --", {"--raw", "--", "PARIS", "73"}, {}},
        {"standard input", {"--raw"}, {process_input::kind::pipe, "PARIS\n73\n"}},
        {"standard input by -i -", {"--raw", "-i", "-"}, {process_input::kind::pipe, "PARIS 73"}},
        {"a file", {"--raw", "-i", "paris.txt"}, {}},
        {"a file by --input=", {"--raw", "--input=paris.txt"}, {}},
        {"bytes without a code are skipped", {"--raw", "PA#RIS", "73#"}, {}},
        {"the same options as their defaults",
         {"--raw", "--wpm=20", "--tone", "700", "--rate", "8000", "--bits", "16", "--channels",
          "1", "--amplitude", "0.8", "--rise-ms", "4", "--lead-ms", "100", "--tail-ms", "100",
          "--seed", "7", "PARIS 73"},
         {}},
    };
    for (const auto& r : rows) {
        SCOPED_TRACE(r.what);
        // The rows with "paris.txt" depend on the directory; the others do not read the file.
        process_result result = run_keyer(r.args, r.input, dir.path);
        EXPECT_TRUE(result.out == expected);
        EXPECT_EQ(result.exit_code, 0);
    }

    // "-" is text, not standard input: the code of the hyphen.
    EXPECT_FALSE(run_keyer({"--raw", "-"}).out == run_keyer({"--raw"}).out);
    // After "--" a lone hyphen is the same text as before it, so both ways must key the same
    // thing.
    EXPECT_TRUE(run_keyer({"--raw", "--", "-"}).out == run_keyer({"--raw", "-"}).out);
}

TEST(KeyerCli, OutputGoesToAFileOrStandardOutput)
{
    // A recording sent to a file must leave standard output empty, and the bytes in the file must
    // be those that standard output would have got. The name may follow -o as its own argument or
    // be attached to it, as in "-ocq2.raw", and "-" names standard output.
    temp_dir dir;
    const std::string expected = run_keyer({"--raw", "CQ"}).out;
    process_result to_file = run_keyer({"--raw", "-o", "cq.raw", "CQ"}, {}, dir.path);
    EXPECT_EQ(to_file.out, "");
    EXPECT_EQ(to_file.err, "");
    EXPECT_EQ(to_file.exit_code, 0);
    EXPECT_TRUE(read_file(dir.file("cq.raw")) == expected);
    EXPECT_TRUE(run_keyer({"--raw", "-o", "-", "CQ"}).out == expected);
    EXPECT_EQ(run_keyer({"--raw", "-ocq2.raw", "CQ"}, {}, dir.path).exit_code, 0);
    EXPECT_TRUE(read_file(dir.file("cq2.raw")) == expected);
}

// A warning does not fail the run: the exit code stays 0. Rows that expect an empty text matter as
// much as the others, since they show where a warning must stay away.
TEST(KeyerCli, WarningsGoToStandardError)
{
    // Each byte is reported once, in order of first appearance: "E#E" and "%#" hold two '#' but
    // give one line for it. Bytes are judged singly, so the two UTF-8 bytes of an accented e, 195
    // and 169, are named separately, while the single byte 0xE9 has a code and passes silently.
    // Half a dot at 5 WPM is 240 / 2 = 120 ms, so a lead of 119 warns and 120 does not. Warnings
    // about further signals carry their number, counted from 1.
    const struct {
        std::vector<std::string> args;
        std::string err;
    } rows[] = {
        {{"--raw", "E#E", "%#"},
         "vellotap-keyer: warning: no Morse code for '#' (byte 35), skipped\n"
         "vellotap-keyer: warning: no Morse code for '%' (byte 37), skipped\n"},
        {{"--raw", "caf\xC3\xA9"},
         "vellotap-keyer: warning: no Morse code for byte 195, skipped\n"
         "vellotap-keyer: warning: no Morse code for byte 169, skipped\n"},
        {{"--raw", "caf\xE9"}, ""},
        {{"--raw", "<>"},
         "vellotap-keyer: warning: no Morse code for '<' (byte 60), skipped\n"
         "vellotap-keyer: warning: no Morse code for '>' (byte 62), skipped\n"
         "vellotap-keyer: warning: the text has nothing to key\n"},
        {{"--raw", " "}, "vellotap-keyer: warning: the text has nothing to key\n"},
        {{"--raw", "--signal", "T#", "--signal", "%", "E"},
         "vellotap-keyer: warning: no Morse code for '#' (byte 35) in signal 1, skipped\n"
         "vellotap-keyer: warning: no Morse code for '%' (byte 37) in signal 2, skipped\n"
         "vellotap-keyer: warning: the text of signal 2 has nothing to key\n"},
        // The decoder needs a lead of half a dot: 120 ms at 5 WPM.
        {{"--raw", "--wpm", "5", "--lead-ms", "119", "E"},
         "vellotap-keyer: warning: --lead-ms 119 is less than half a dot (120 ms at 5 WPM), the "
         "shortest lead after which vellotap decodes the first character\n"},
        {{"--raw", "--wpm", "5", "--lead-ms", "120", "E"}, ""},
        {{"--raw", "--wpm", "5", "E"}, ""},
        // '|' keys a pause once pauses are set, and is skipped otherwise.
        {{"--raw", "E|E"}, "vellotap-keyer: warning: no Morse code for '|' (byte 124), skipped\n"},
        {{"--raw", "--pause", "2", "E|E#"},
         "vellotap-keyer: warning: no Morse code for '#' (byte 35), skipped\n"},
        {{"--raw", "--pause", "2", "--signal", "T|", "E"},
         "vellotap-keyer: warning: no Morse code for '|' (byte 124) in signal 1, skipped\n"},
    };
    for (const auto& r : rows) {
        SCOPED_TRACE(testing::PrintToString(r.args));
        process_result result = run_keyer(r.args);
        EXPECT_EQ(result.err, r.err);
        EXPECT_EQ(result.exit_code, 0);
    }
}

TEST(KeyerCli, NoiseRepeatsWithItsSeed)
{
    // One fixed command line is run twice, then changed in one respect at a time: another seed,
    // then no noise. A repeat that matches while both changes differ shows that the noise is there
    // and depends on the seed.
    const std::vector<std::string> noisy = {"--raw", "--snr-db", "10", "--seed", "5", "K"};
    const std::string a = run_keyer(noisy).out;
    EXPECT_TRUE(a == run_keyer(noisy).out);
    EXPECT_FALSE(a == run_keyer({"--raw", "--snr-db", "10", "--seed", "6", "K"}).out);
    EXPECT_FALSE(a == run_keyer({"--raw", "K"}).out);
    // Without noise the seed changes nothing.
    EXPECT_TRUE(run_keyer({"--raw", "--seed", "5", "K"}).out == run_keyer({"--raw", "K"}).out);
}

// Each random condition repeats with its seed and changes with another; each
// condition changes the recording, and at its "off" value leaves it as it is.
TEST(KeyerCli, ConditionsRepeatWithTheSeed)
{
    // The reference without any condition. It is used twice: each condition must differ from it,
    // and the "off" values at the end must give it back.
    const std::string plain = run_keyer({"--raw", "PARIS"}).out;
    const struct {
        std::vector<std::string> condition;
        // Whether the condition draws random numbers. The false rows must come out the same under
        // any seed, so marking a row wrongly fails in either direction.
        bool random;
    } rows[] = {
        {{"--jitter", "15"}, true},
        {{"--clicks", "20"}, true},
        {{"--fade-db", "20", "--fade-period", "0.5"}, true},
        {{"--fade-db", "20", "--fade-period", "0.5", "--fade-wander", "0.5"}, true},
        {{"--drift-hz", "150"}, false},
        {{"--speed-change", "1.6"}, false},
        {{"--weight", "0.2"}, false},
        {{"--snr-db", "10", "--noise-band", "400", "800"}, true},
        {{"--snr-db", "10", "--agc", "12"}, true},
        {{"--signal", "TEST", "--signal-db", "-10"}, false},
    };
    for (const auto& r : rows) {
        SCOPED_TRACE(testing::PrintToString(r.condition));
        // The seed has to stay the third element, because the loop replaces args[2] to run the
        // same command line with another seed.
        std::vector<std::string> args = {"--raw", "--seed", "5"};
        args.insert(args.end(), r.condition.begin(), r.condition.end());
        args.push_back("PARIS");
        const std::string a = run_keyer(args).out;
        EXPECT_TRUE(a == run_keyer(args).out);
        EXPECT_FALSE(a == plain);
        args[2].assign(1, '6');  // (assign, not = "6": g++ 12 warns of an overlap it imagines)
        // The outputs must be equal exactly when the condition is not random, so one check covers
        // both kinds of row.
        EXPECT_EQ(a == run_keyer(args).out, !r.random);
    }
    // The first five options are at values that do nothing. --fade-period, --click-level and
    // --speed-change-at are set away from anything neutral on purpose: they only shape fading,
    // clicks and a speed change, and without those they must have no effect.
    const std::vector<std::string> off = {"--jitter", "0", "--clicks", "0", "--fade-db", "0",
                                          "--drift-hz", "0", "--speed-change", "1",
                                          "--fade-period", "9", "--click-level", "3",
                                          "--speed-change-at", "0.1"};
    std::vector<std::string> args = {"--raw"};
    args.insert(args.end(), off.begin(), off.end());
    args.push_back("PARIS");
    EXPECT_TRUE(run_keyer(args).out == plain);
}

// The same recording from the text in arguments, in a file (read twice) and
// through a pipe (keyed as it comes with --raw, in blocks that follow the
// text, or held): the synthesis does not depend on how the blocks fall.
TEST(KeyerCli, TheSameRecordingHoweverTheTextArrives)
{
    temp_dir dir;
    const std::string text = "CQ CQ DE K1ABC K1ABC PSE K";
    dir.write("cq.txt", text);
    // The first set combines random conditions and two further signals at a rate that gives
    // fractional frames. The second has drift and a speed change, for which even --raw has to hold
    // piped text, as LongTextInBoundedMemory shows. Together with the raw and WAVE runs they take
    // the synthesis through its different ways of reading.
    const std::vector<std::string> conditions[] = {
        {"--jitter", "20", "--clicks", "10", "--fade-db", "12", "--snr-db", "10", "--hum-hz", "60",
         "--channels", "2", "--rate", "11025", "--signal", "QRL? QRL?", "--signal-tone", "1000",
         "--signal", "TEST", "--signal-start", "2.5", "--signal-wpm", "31", "--seed", "3"},
        {"--drift-hz", "-100", "--speed-change", "1.6", "--speed-change-at", "0.3", "--jitter", "5",
         "--snr-db", "20"},
    };
    for (const auto& condition : conditions) {
        // A WAVE header states the data length ahead of the samples, so the length must be known
        // before the first one is written; --raw has no such need and can start at once. Both are
        // tried for each way of passing the text.
        for (bool raw : {true, false}) {
            SCOPED_TRACE(testing::PrintToString(condition) + (raw ? " raw" : " WAVE"));
            std::vector<std::string> args = condition;
            if (raw) {
                args.push_back("--raw");
            }
            // `args` itself stays without a text, so that the runs below can add "-i" or leave the
            // text to standard input. Text in two places would be refused.
            std::vector<std::string> from_arguments = args;
            from_arguments.push_back(text);
            std::vector<std::string> from_file = args;
            from_file.insert(from_file.end(), {"-i", "cq.txt"});
            const std::string expected = run_keyer(from_arguments).out;
            // Guards against comparing empty or nearly empty outputs, which would agree whatever
            // the keyer did.
            ASSERT_GT(expected.size(), 100000u);
            EXPECT_TRUE(run_keyer(from_file, {}, dir.path).out == expected);
            EXPECT_TRUE(run_keyer(args, {process_input::kind::pipe, text}).out == expected);
            EXPECT_TRUE(run_keyer(args, {process_input::kind::file, dir.file("cq.txt")}).out ==
                        expected);
        }
    }
}

// Failures of the system, not of the command line: exit code 1 and the system's own reason,
// without the hint about --help. A directory given as input can be opened but not read, which is
// why its message says "cannot read" where the missing file says "cannot open".
TEST(KeyerCli, FileErrorsExitWithOne)
{
    temp_dir dir;
    const struct {
        std::vector<std::string> args;
        std::string err;
    } rows[] = {
        {{"--raw", "-i", "missing.txt"},
         "vellotap-keyer: cannot open 'missing.txt': No such file or directory\n"},
        {{"--raw", "-i", "."}, "vellotap-keyer: cannot read '.': Is a directory\n"},
        {{"--raw", "-o", "no/such/dir.raw", "E"},
         "vellotap-keyer: cannot create 'no/such/dir.raw': No such file or directory\n"},
    };
    for (const auto& r : rows) {
        SCOPED_TRACE(testing::PrintToString(r.args));
        process_result result = run_keyer(r.args, {}, dir.path);
        EXPECT_EQ(result.err, r.err);
        EXPECT_EQ(result.out, "");
        EXPECT_EQ(result.exit_code, 1);
    }
    // Stands after the table, so the rows above have been checked even where the device does not
    // exist and the rest is skipped. Writing to /dev/full fails with "No space left on device",
    // which brings about a write error without filling a disk.
    if (!std::filesystem::exists("/dev/full")) {
        GTEST_SKIP() << "no /dev/full to fail a write";
    }
    process_result full = run_keyer({"--raw", "-o", "/dev/full", "E"});
    EXPECT_EQ(full.err, "vellotap-keyer: cannot write '/dev/full': No space left on device\n");
    EXPECT_EQ(full.exit_code, 1);
}

// The text file is never written over, by any name, through standard input
// too: refused before anything is written.
TEST(KeyerCli, TheOutputMustNotBeTheTextInput)
{
    temp_dir dir;
    const std::string text = "CQ DE TEST";
    const std::string path = dir.write("t.txt", text);
    // The link's target is relative and is resolved from the directory the link is in, so it leads
    // to t.txt in the temporary directory.
    std::filesystem::create_symlink("t.txt", dir.file("link.txt"));
    // A hard link is a second name for the same file with nothing in its path to show it. The rows
    // that use it can only be refused by comparing the files themselves, not their names.
    std::filesystem::create_hard_link(path, dir.file("hard.txt"));
    const auto refused = [](const std::string& name) {
        return "vellotap-keyer: the output file '" + name + "' is the input file\n" + HINT;
    };
    // Here the text file arrives as standard input, with no name on the command line to compare;
    // the rows that use it need the open input itself checked against the output.
    const process_input stdin_is_text = {process_input::kind::file, path};
    const process_input none = {process_input::kind::null_device, ""};
    const struct {
        std::vector<std::string> args;
        process_input input;
        std::string err;
    } rows[] = {
        {{"-i", "t.txt", "-o", "t.txt"}, none, refused("t.txt")},
        {{"-i", "link.txt", "-o", "t.txt"}, none, refused("t.txt")},
        {{"-i", "t.txt", "-o", "link.txt"}, none, refused("link.txt")},
        {{"-i", "hard.txt", "-o", "t.txt"}, none, refused("t.txt")},
        {{"-i", "t.txt", "-o", "./hard.txt", "--raw"}, none, refused("./hard.txt")},
        {{"-o", "t.txt"}, stdin_is_text, refused("t.txt")},
        {{"-i", "-", "-o", "hard.txt"}, stdin_is_text, refused("hard.txt")},
        {{"-o", "/dev/stdin"}, stdin_is_text, refused("/dev/stdin")},
    };
    for (const auto& r : rows) {
        SCOPED_TRACE(testing::PrintToString(r.args));
        process_result result = run_keyer(r.args, r.input, dir.path);
        EXPECT_EQ(result.err, r.err);
        EXPECT_EQ(result.exit_code, 2);
        // Read after each run because the rows share one file: an overwrite shows up at the row
        // that caused it. It also shows that the refusal came before the output was opened for
        // writing, which would have emptied the file.
        EXPECT_EQ(read_file(path), text);
    }
    // Another file, and the same terminal or /dev/null on both sides, are
    // no input written over.
    EXPECT_EQ(run_keyer({"-i", "t.txt", "-o", "k.wav"}, {}, dir.path).exit_code, 0);
    EXPECT_EQ(run_keyer({"-o", "/dev/null"}, {process_input::kind::file, "/dev/null"}).exit_code,
              0);
}

// Text far longer than the recording it keys (bytes without a code take no
// time) comes through in bounded memory: keyed as it comes from a pipe with
// --raw, read twice from a file, and refused past a limit where a pipe must
// be held for the WAVE header. /dev/zero is such endless text.
TEST(KeyerCli, LongTextInBoundedMemory)
{
    temp_dir dir;
    // One MiB of a byte without a code, so that it adds to the text but nothing to the recording.
    const std::string piece(1 << 20, '#');
    {
        // Written a piece at a time: a child's peak memory counts from the
        // peak of its parent.
        std::ofstream file(dir.file("long.txt"), std::ios::binary);
        // 24 pieces are 25165824 bytes, well past the 16777216 that the keyer agrees to hold in
        // memory. The count must stay above 16, or the refusals expected further down would not
        // occur.
        for (int i = 0; i < 24; ++i) {
            file << piece;
        }
        // The only character that is keyed, so the long text must give the same recording as a
        // plain "E". The end of this block closes the file and writes out what is still buffered,
        // before any keyer reads it.
        file << " E";
    }
    const std::string warning = "vellotap-keyer: warning: no Morse code for '#' (byte 35), skipped\n";
    // The keyer's own memory, which a sanitizer makes large, and a few MB
    // more; holding the text would take 24 MB more.
    const long own_kb = run_keyer({"E"}).peak_rss_kb;
    // 8 MiB of room over a run with a one-letter text: enough for buffers, yet far below the 24
    // MiB that keeping the whole text would add.
    const long most_kb = own_kb + 8 * 1024;
    // The same text through a named pipe, written a piece at a time while
    // the keyer reads it; the writing stops where the keyer stops reading.
    const std::string fifo = dir.file("text.fifo");
    ASSERT_EQ(mkfifo(fifo.c_str(), 0600), 0);
    // Runs the keyer with the named pipe as its standard input while a second thread feeds it.
    // Opening a named pipe for writing waits for a reader, and opening it for reading waits for a
    // writer, so doing both in turn on one thread would hang.
    const auto piped = [&](const std::vector<std::string>& args) {
        std::thread writer([&] {
            int fd = open(fifo.c_str(), O_WRONLY);
            for (int i = 0; fd >= 0 && i < 24; ++i) {
                // A short or failed write means that the keyer has stopped reading, as it does
                // when it refuses the text, and ends the feeding early.
                if (write(fd, piece.data(), piece.size()) != static_cast<ssize_t>(piece.size())) {
                    break;
                }
            }
            if (fd >= 0) {
                // The result is of no interest, since the keyer may already have gone; naming it
                // keeps the compiler from complaining about an ignored return value. Closing the
                // pipe afterwards is what gives the reader its end of input.
                [[maybe_unused]] ssize_t end = write(fd, " E", 2);
                close(fd);
            }
        });
        process_result result = run_keyer(args, {process_input::kind::file, fifo});
        // The thread uses `fifo` and `piece` by reference and must end before they do; destroying
        // a std::thread that was not joined would end the program. Joining here also keeps the
        // writers of two successive calls from sharing the pipe.
        writer.join();
        return result;
    };

    // --raw from a pipe can be keyed as it arrives. The 25 million skipped bytes must yield a
    // single warning and leave the peak memory under the tight bound.
    process_result streamed = piped({"--raw"});
    EXPECT_TRUE(streamed.out == run_keyer({"--raw", "E"}).out);
    EXPECT_EQ(streamed.err, warning);
    EXPECT_EQ(streamed.exit_code, 0);
    EXPECT_LT(streamed.peak_rss_kb, most_kb);

    // A regular file can be read a second time, so even the WAVE form needs no copy of the text,
    // whether the file is named or comes as standard input. Although the text is read twice, the
    // warning must appear once.
    for (const std::vector<std::string>& args :
         {std::vector<std::string>{"-i", "long.txt"}, std::vector<std::string>{"-i", "-"}}) {
        SCOPED_TRACE(testing::PrintToString(args));
        process_result from_file =
            run_keyer(args, {process_input::kind::file, dir.file("long.txt")}, dir.path);
        EXPECT_TRUE(from_file.out == run_keyer({"E"}).out);
        EXPECT_EQ(from_file.err, warning);
        EXPECT_EQ(from_file.exit_code, 0);
        EXPECT_LT(from_file.peak_rss_kb, most_kb);
    }

    // The middle of the four refusals; the source goes before it and the way out after it. For
    // WAVE output the advice is --raw, while a run that already has --raw is held because of
    // --drift-hz or --speed-change and is told to drop those.
    const std::string held =
        " runs past 16777216 bytes, the most held in memory; give it as a file with -i, or ";
    const std::string from_pipe = "vellotap-keyer: the text from '-'";
    const std::string from_zero = "vellotap-keyer: the text from '/dev/zero'";
    // The runs take place while the table is being built, one after another in the order written,
    // so each use of the pipe is over before the next begins.
    const struct {
        process_result result;
        std::string err;
    } rows[] = {
        {piped({}), from_pipe + held + "key it with --raw\n" + HINT},
        {piped({"--raw", "--speed-change", "2"}),
         from_pipe + held + "key it without --drift-hz and --speed-change\n" + HINT},
        {run_keyer({"-i", "/dev/zero"}), from_zero + held + "key it with --raw\n" + HINT},
        {run_keyer({"--raw", "--drift-hz", "10", "-i", "/dev/zero"}),
         from_zero + held + "key it without --drift-hz and --speed-change\n" + HINT},
    };
    // The rows hold finished results and not their arguments, so the expected message serves as
    // the label of a failure.
    for (const auto& r : rows) {
        SCOPED_TRACE(r.err);
        EXPECT_EQ(r.result.err, r.err);
        EXPECT_EQ(r.result.out, "");
        EXPECT_EQ(r.result.exit_code, 2);
        // A looser bound than for the streamed runs, because the keyer may fill its 16 MiB before
        // it gives up: that plus the same 8 MiB of room makes 24 MiB. For /dev/zero, which never
        // ends, it also shows that reading stops at the limit.
        EXPECT_LT(r.result.peak_rss_kb, own_kb + 24 * 1024);
    }
}

// Waiting for text typed on a terminal, the keyer says so on standard error.
TEST(KeyerCli, TextFromATerminalIsAskedFor)
{
    // Opens the controlling side of a new pseudo-terminal, on which the test plays the person
    // typing. O_NOCTTY keeps it from becoming the test's own controlling terminal.
    int terminal = posix_openpt(O_RDWR | O_NOCTTY);
    if (terminal < 0 || grantpt(terminal) != 0 || unlockpt(terminal) != 0) {
        GTEST_SKIP() << "no pseudo-terminal";
    }
    // Copied at once into a string, since ptsname returns a buffer of its own that a later call
    // may overwrite. This is the side the keyer gets as standard input and sees as a terminal.
    const std::string other_side = ptsname(terminal);
    // A line, and the end of the text (Ctrl-D at the start of a line).
    const std::string typed = "E\n\x04";
    const std::string hint = "vellotap-keyer: reading text from standard input; end with Ctrl-D\n";
    for (bool raw : {false, true}) {
        SCOPED_TRACE(raw ? "raw" : "WAVE");
        // Typed before the keyer starts: the terminal keeps the input until it is read, so no
        // second thread is needed for so short a text.
        ASSERT_EQ(write(terminal, typed.data(), typed.size()), static_cast<ssize_t>(typed.size()));
        std::vector<std::string> args;
        if (raw) {
            args.push_back("--raw");
        }
        process_result result = run_keyer(args, {process_input::kind::file, other_side});
        EXPECT_EQ(result.err, hint);
        EXPECT_EQ(result.exit_code, 0);
        // The same options with the text as an argument give the recording to compare with, which
        // shows that the hint went to standard error alone and left the recording untouched.
        args.push_back("E");
        EXPECT_TRUE(result.out == run_keyer(args).out);
    }
    // Kept open until both runs are over, because closing this side hangs up the terminal that the
    // keyer reads from.
    close(terminal);
    // Text from arguments, a file or a pipe needs no hint.
    EXPECT_EQ(run_keyer({"--raw"}, {process_input::kind::pipe, "E"}).err, "");
}

}  // namespace
