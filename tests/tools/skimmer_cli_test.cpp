// vellotap-skimmer run as a process: keyed I/Q bands in every input form and
// a receiver's audio in, the text per signal at its radio frequency and the
// spots out; the hold time; the command line and bad input with their
// messages and exit codes.

#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <regex>
#include <string>
#include <vector>

#include "common/version.h"
#include "support/process.h"
#include "support/temp_dir.h"
#include "support/wave_bytes.h"

namespace {

// Closes every message of a rejected command line (exit code 2); messages about the input itself
// (exit code 1) go without it.
const std::string HINT = "Try 'vellotap-skimmer --help' for more information.\n";

// Runs the skimmer with `args` and hands back its exit code and what it wrote to standard output
// and standard error. Only the piped rows pass an `input`; elsewhere the default stands.
process_result skimmer(const std::vector<std::string>& args, const process_input& input = {})
{
    return run_process(VELLOTAP_SKIMMER_PATH, args, input);
}

// A band of three signals around the centre: below it, above it, and far
// above it, keyed by iqkey in `format` into `path`. The noise of 8-bit I/Q
// spans a few steps, as a receiver's does: below one step the rounding
// leaves tones of its own.
void key_band(const std::string& path, const std::string& format, std::int32_t rate = 96000)
{
    // 8-bit samples have 128 steps to full scale: -50 dB is a factor of about 0.003, or 0.4 of a
    // step, while -35 dB is about 0.018, or 2.3 steps, enough to blur the rounding.
    const char* noise = format == "cu8" ? "-35" : "-50";
    // Each --signal takes its offset from the centre in Hz, its speed in WPM, its level, its start
    // in seconds and its text. At the default rate the band reaches 48000 Hz to either side, so
    // 41260 fits.
    process_result made = run_process(
        VELLOTAP_IQKEY_PATH, {"--rate", std::to_string(rate), "--noise-dbfs", noise, "--format", format, "--signal",
                              "-3000", "22", "-20", "0.3", "CQ CQ DE K1ABC K", "--signal", "3000", "26", "-24", "0.5",
                              "TEST DL2XYZ", "--signal", "41260", "18", "-22", "0.2", "VVV DE W1AW", path});
    // A fatal assertion needs a function that returns void, and it leaves only this helper: the
    // calling test is marked failed but runs on.
    ASSERT_EQ(made.exit_code, 0) << made.err;
}

// What key_band's signals give around a centre of 14050 kHz: -3000 Hz is 14047.0, 3000 Hz is
// 14053.0, and 41260 Hz is 14091.26, printed as 14091.3. The lines stand in the order sorted_lines
// puts them in.
const std::string BAND_TEXT =
    "  14047.0 kHz 22 WPM  CQ CQ DE K1ABC K\n"
    "  14053.0 kHz 26 WPM  TEST DL2XYZ\n"
    "  14091.3 kHz 18 WPM  VVV DE W1AW\n";

// The lines sorted, as channels of one band may end in any order.
std::string sorted_lines(const std::string& text)
{
    std::vector<std::string> lines;
    std::size_t at = 0;
    // Each line keeps its newline. When no newline is left, `at` stands at the start of whatever
    // follows the last one.
    for (std::size_t end; (end = text.find('\n', at)) != std::string::npos; at = end + 1)
        lines.push_back(text.substr(at, end - at + 1));
    // The frequencies are padded on the left to one width, so byte order is also frequency order.
    std::sort(lines.begin(), lines.end());
    std::string out;
    for (const std::string& l : lines) out += l;
    // An unfinished last line stays at the end, unsorted, so output cut short still differs from
    // the expected text.
    return out + text.substr(at);
}

// The same three signals must give the same text whichever way the samples arrive. The raw forms
// have no header, so their rows name the rate and the format with --raw.
TEST(SkimmerCli, EveryInputFormGivesEachSignalAtItsFrequency)
{
    temp_dir dir;
    struct row {
        const char* name;
        // Serves both as iqkey's --format and as the extension of the band's file.
        const char* format;
        std::vector<std::string> options;
        bool from_pipe;
    } rows[] = {
        {"16-bit WAVE", "wav16", {}, false},
        {"float WAVE", "wavf32", {}, false},
        {"RF64", "rf64", {}, false},
        {"raw cu8 from a pipe", "cu8", {"--raw", "96000", "cu8"}, true},
        {"raw cs16", "cs16", {"--raw", "96000", "cs16"}, false},
        {"raw cf32 from a pipe", "cf32", {"--raw", "96000", "cf32"}, true},
    };
    for (const row& r : rows) {
        SCOPED_TRACE(r.name);
        const std::string band = dir.file(std::string("band.") + r.format);
        key_band(band, r.format);
        // With two threads the channels may end in either order, hence the sorting below. All rows
        // write to the same text file, so the comparison also needs each run to replace the text
        // of the run before.
        std::vector<std::string> args = {"--iq", "--center-khz", "14050", "--threads", "2", "--text",
                                         dir.file("text")};
        args.insert(args.end(), r.options.begin(), r.options.end());
        process_input input;
        // A pipe cannot be sought in, so these rows show that the input can be read in one pass
        // from front to back.
        if (r.from_pipe) {
            input.from = process_input::kind::pipe;
            input.value = read_file(band);
            args.push_back("-");
        } else {
            args.push_back(band);
        }
        process_result got = skimmer(args, input);
        EXPECT_EQ(got.err, "");
        EXPECT_EQ(got.exit_code, 0);
        EXPECT_EQ(sorted_lines(read_file(dir.file("text"))), BAND_TEXT);
    }
}

TEST(SkimmerCli, RatesOfEveryKind)
{
    // Rates whose sub-bands' audio comes out at 8000 Hz exactly (8000,
    // 250000), at another rate (44100), one the multi-listener would not
    // copy at (10000 Hz as the sub-bands' rate), and a prime rate.
    temp_dir dir;
    for (const char* rate : {"8000", "10000", "44100", "250000", "250007"}) {
        SCOPED_TRACE(rate);
        // Both signals must fit the lowest rate, 8000, which reaches only 4000 Hz to either side
        // of the centre. Around 7000 kHz, -2500 Hz is 6997.5 and 1210 Hz is 7001.21, printed as
        // 7001.2.
        process_result made = run_process(
            VELLOTAP_IQKEY_PATH, {"--rate", rate, "--noise-dbfs", "-50", "--format", "cs16", "--signal", "-2500", "22",
                                  "-20", "0.3", "CQ DE K1ABC K", "--signal", "1210", "25", "-22", "0.5", "TEST DL2XYZ",
                                  dir.file("band.cs16")});
        ASSERT_EQ(made.exit_code, 0) << made.err;
        process_result got = skimmer({"--iq", "--raw", rate, "cs16", "--center-khz", "7000", "--text", "-",
                                      "--tsv", dir.file("band.cs16")});
        EXPECT_EQ(got.exit_code, 0) << got.err;
        // With --text - the text shares standard output with the --tsv spots, so the lines are
        // searched for rather than the whole output compared.
        EXPECT_NE(got.out.find("   6997.5 kHz 22 WPM  CQ DE K1ABC K\n"), std::string::npos) << got.out;
        EXPECT_NE(got.out.find("   7001.2 kHz 25 WPM  TEST DL2XYZ\n"), std::string::npos) << got.out;
    }
}

TEST(SkimmerCli, SpanAndTextFile)
{
    temp_dir dir;
    key_band(dir.file("band.wav"), "wav16");
    // 20 kHz around the centre: the signal at +41.26 kHz lies outside.
    process_result got =
        skimmer({"--iq", "--center-khz", "14050", "--span", "20", "--text", dir.file("text"), dir.file("band.wav")});
    EXPECT_EQ(got.exit_code, 0) << got.err;
    // Standard output holds the spots, so the signal outside the span must be missing there as
    // well as in the text file.
    EXPECT_EQ(got.out.find("W1AW"), std::string::npos);
    EXPECT_EQ(sorted_lines(read_file(dir.file("text"))),
              "  14047.0 kHz 22 WPM  CQ CQ DE K1ABC K\n  14053.0 kHz 26 WPM  TEST DL2XYZ\n");
}

TEST(SkimmerCli, AudioOfAReceiverOnEitherSideband)
{
    temp_dir dir;
    // Two signals in one recording: the main text at 700 Hz and 24 WPM, and a second at 2300 Hz
    // and 20 WPM that starts 0.4 s in.
    process_result made = run_process(
        VELLOTAP_KEYER_PATH, {"--rate", "48000", "--amplitude", "0.3", "--tone", "700", "--wpm", "24", "--snr-db", "20", "--signal",
                              "TEST DL2XYZ", "--signal-tone", "2300", "--signal-wpm", "20", "--signal-start", "0.4",
                              "-o", dir.file("audio.wav"), "CQ DE K1ABC"});
    ASSERT_EQ(made.exit_code, 0) << made.err;
    // On the upper sideband a tone adds to the dial: 7020 + 0.7 = 7020.7. On the lower it is
    // subtracted: 7030 - 0.7 = 7029.3 and 7030 - 2.3 = 7027.7, which also swaps the order of the
    // lines. The first row gives no --side and expects the same as usb.
    struct row {
        std::vector<std::string> options;
        std::string out;
    } rows[] = {
        {{"--dial-khz", "7020"}, "   7020.7 kHz 24 WPM  CQ DE K1ABC\n   7022.3 kHz 20 WPM  TEST DL2XYZ\n"},
        {{"--dial-khz", "7020", "--side", "usb"},
         "   7020.7 kHz 24 WPM  CQ DE K1ABC\n   7022.3 kHz 20 WPM  TEST DL2XYZ\n"},
        {{"--dial-khz", "7030", "--side", "lsb"},
         "   7027.7 kHz 20 WPM  TEST DL2XYZ\n   7029.3 kHz 24 WPM  CQ DE K1ABC\n"},
    };
    for (const row& r : rows) {
        std::vector<std::string> args = r.options;
        args.insert(args.end(), {"--text", dir.file("text"), dir.file("audio.wav")});
        process_result got = skimmer(args);
        EXPECT_EQ(got.exit_code, 0) << got.err;
        EXPECT_EQ(sorted_lines(read_file(dir.file("text"))), r.out);
        // K1ABC's CQ is spotted at its frequency.
        EXPECT_NE(got.out.find(r.out.find("7020.7") != std::string::npos ? " 7020.7  K1ABC " : " 7029.3  K1ABC "),
                  std::string::npos)
            << got.out;
    }
}

TEST(SkimmerCli, SpotsInEachForm)
{
    temp_dir dir;
    key_band(dir.file("band.wav"), "wav16");
    const std::vector<std::string> common = {"--iq", "--center-khz", "14050", "--start", "2027-01-02T12:34Z"};
    // Runs the skimmer over the one band with the options that choose a form, and gives its spots
    // sorted, since the channels may end in any order.
    auto run = [&](std::vector<std::string> more) {
        std::vector<std::string> args = common;
        args.insert(args.end(), more.begin(), more.end());
        args.push_back(dir.file("band.wav"));
        process_result got = skimmer(args);
        EXPECT_EQ(got.exit_code, 0) << got.err;
        EXPECT_EQ(got.err, "");
        return sorted_lines(got.out);
    };
    // The cluster line: 75 characters, each field in its columns.
    const std::string lines = run({});
    // Only the signal-to-noise figure is left open, as a number padded to three places. 1234Z
    // comes from the --start time; TEST is spotted as CQ like a plain call, and VVV as BEACON.
    const std::regex cluster(
        "DX de N0CALL-#:  14047\\.0  K1ABC        CW   [ 0-9]{2}[0-9] dB  22 WPM  CQ        1234Z\n"
        "DX de N0CALL-#:  14053\\.0  DL2XYZ       CW   [ 0-9]{2}[0-9] dB  26 WPM  CQ        1234Z\n"
        "DX de N0CALL-#:  14091\\.3  W1AW         CW   [ 0-9]{2}[0-9] dB  18 WPM  BEACON    1234Z\n");
    EXPECT_TRUE(std::regex_match(lines, cluster)) << lines;
    const std::string tsv = run({"--tsv", "--spotter", "DL1ABC"});
    // The time is --start plus the place in the recording, so the seconds may be any from 00 to
    // 09. The (^|\n) ties the match to the start of a line wherever sorting has put it.
    EXPECT_TRUE(std::regex_search(tsv, std::regex("(^|\\n)2027-01-02T12:34:0[0-9]Z\\tDL1ABC\\t14047\\.0\\tK1ABC\\tCW\\t[0-9]+\\t22\\tCQ\\n")))
        << tsv;
    const std::string json = run({"--json"});
    EXPECT_NE(json.find("\"frequency_khz\":14091.3,\"call\":\"W1AW\",\"mode\":\"CW\""), std::string::npos) << json;
}

TEST(SkimmerCli, HoldTime)
{
    // K1ABC calls CQ twice on one frequency, 40 s apart.
    temp_dir dir;
    process_result made = run_process(
        VELLOTAP_IQKEY_PATH, {"--rate", "16000", "--noise-dbfs", "-50", "--signal", "2000", "24", "-20", "0.3",
                              "CQ CQ DE K1ABC K1ABC K", "--signal", "2000", "24", "-20", "40", "CQ CQ DE K1ABC K1ABC K",
                              dir.file("band.wav")});
    ASSERT_EQ(made.exit_code, 0) << made.err;
    // --hold is in minutes: 10 covers the 40 s between the calls, so the second is not spotted
    // again, while 0.5 is 30 s and has run out by then. Without the option the second call is
    // still held back.
    struct row {
        std::vector<std::string> hold;
        std::size_t spots;
    } rows[] = {{{}, 1}, {{"--hold", "10"}, 1}, {{"--hold", "0.5"}, 2}};
    for (const row& r : rows) {
        SCOPED_TRACE(testing::PrintToString(r.hold));
        std::vector<std::string> args = {"--iq", "--center-khz", "7000", "--tsv"};
        args.insert(args.end(), r.hold.begin(), r.hold.end());
        args.push_back(dir.file("band.wav"));
        process_result got = skimmer(args);
        EXPECT_EQ(got.exit_code, 0) << got.err;
        std::size_t spots = 0;
        // Stepping one byte past the start of a match is enough to go on to the next one. The tabs
        // at both ends keep the frequency and the call whole fields.
        for (std::size_t at = 0; (at = got.out.find("\t7002.0\tK1ABC\t", at)) != std::string::npos; ++at) ++spots;
        EXPECT_EQ(spots, r.spots) << got.out;
    }
}

TEST(SkimmerCli, TelnetPortInUse)
{
    // Hold a port on loopback, then ask the skimmer to serve on it.
    int holder = socket(AF_INET, SOCK_STREAM, 0);
    ASSERT_GE(holder, 0);
    // The port is left at 0, so the system picks a free one, and getsockname reads back which.
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    ASSERT_EQ(bind(holder, reinterpret_cast<sockaddr*>(&address), sizeof address), 0);
    ASSERT_EQ(listen(holder, 1), 0);
    socklen_t size = sizeof address;
    getsockname(holder, reinterpret_cast<sockaddr*>(&address), &size);
    const std::string port = std::to_string(ntohs(address.sin_port));
    temp_dir dir;
    key_band(dir.file("band.wav"), "wav16", 16000);
    // --telnet is refused without --spotter, so the call is given to get as far as opening the
    // port.
    process_result got = skimmer({"--iq", "--spotter", "DL1ABC", "--telnet", port, dir.file("band.wav")});
    // Closed only after the skimmer has ended, so that the port is taken for the whole of its run.
    close(holder);
    // The command line is valid and only the port is not to be had: exit code 1, no hint, and no
    // spot written.
    EXPECT_EQ(got.exit_code, 1);
    EXPECT_EQ(got.err, "vellotap-skimmer: cannot serve telnet: port " + port + " on 127.0.0.1 is in use\n");
    EXPECT_EQ(got.out, "");
}

TEST(SkimmerCli, BadInputAndCommandLines)
{
    temp_dir dir;
    // One I/Q pair of 16-bit samples, four bytes.
    const std::string pair = le16(1000) + le16(2000);
    const std::string mono = dir.write("mono.wav", wave_bytes(1, 1, 48000, 16, pair));
    const std::string slow = dir.write("slow.wav", wave_bytes(1, 2, 4000, 16, pair));
    // Nine bytes: two whole pairs and one byte over.
    const std::string odd = dir.write("odd.cs16", pair + pair + "\x01");
    const std::string wide = dir.write("wide.wav", wave_bytes(1, 2, 48000, 16, pair));
    const std::string p = "vellotap-skimmer: ";
    // Exit code 1 is for input that cannot be used, with the file named in the message; 2 is for a
    // command line refused as it stands, with the hint. A span of 100 kHz is within the option's
    // limits and fails only against the 48 kHz of the file, while 300 is refused outright. The
    // formats --raw accepts depend on --iq, so cu8 is an error without it.
    struct row {
        std::vector<std::string> args;
        int exit_code;
        std::string err;
    } rows[] = {
        {{"--iq", mono}, 1, p + "'" + mono + "': the WAVE file has 1 channel: I/Q needs 2, I (left) and Q (right)\n"},
        {{"--iq", slow}, 1, p + "'" + slow + "': the rate 4000 Hz lies outside 8000 to 3200000 Hz\n"},
        {{"--iq", "--raw", "48000", "cs16", odd}, 1,
         p + "'" + odd + "': the I/Q samples end inside a pair (1 byte left over)\n"},
        {{"--iq", "--span", "100", wide}, 1, p + "'" + wide + "': --span 100 kHz is wider than the 48 kHz of the input\n"},
        {{"--iq", dir.file("none.wav")}, 1, p + "cannot open '" + dir.file("none.wav") + "': No such file or directory\n"},
        {{"--iq", "--raw", "5000", "cu8", "-"}, 2,
         p + "invalid value '5000' for --raw: expected a rate from 8000 to 3200000 I/Q pairs per second\n" + HINT},
        {{"--iq", "--raw", "96000", "cs8", "-"}, 2,
         p + "invalid value 'cs8' for --raw: expected an I/Q format: cu8, cs16 or cf32\n" + HINT},
        {{"--raw", "48000", "cu8", "-"}, 2,
         p + "invalid value 'cu8' for --raw: expected an audio format: u8, s16, s24, s32, f32 or f64\n" + HINT},
        {{"--iq", "--dial-khz", "7000", "-"}, 2,
         p + "--dial-khz and --side are for audio; I/Q takes --center-khz\n" + HINT},
        {{"--center-khz", "7000", "-"}, 2, p + "--center-khz is for I/Q (--iq); audio takes --dial-khz\n" + HINT},
        {{"--side", "cw", "-"}, 2, p + "invalid value 'cw' for --side: expected usb or lsb\n" + HINT},
        {{"--threads", "0", "-"}, 2, p + "invalid value '0' for --threads: expected a whole number from 1 to 256\n" + HINT},
        {{"--span", "300", "-"}, 2, p + "invalid value '300' for --span: expected a width in kHz from 0.1 to 192\n" + HINT},
        {{"--iq"}, 2, p + "missing FILE (- for standard input)\n" + HINT},
        {{"a.wav", "b.wav"}, 2, p + "one input at a time: 'a.wav' and 'b.wav'\n" + HINT},
        {{"--telnet", "7300", "-"}, 2,
         p + "--telnet needs --spotter CALL: the cluster network takes spots under a call\n" + HINT},
        {{"--listen", "0.0.0.0", "-"}, 2, p + "--listen is the telnet server's address: give --telnet PORT too\n" + HINT},
        {{"--tsv", "--json", "-"}, 2, p + "--tsv and --json are two forms of the spots: give one\n" + HINT},
        {{"--start", "2027-13-02T12:00Z", "-"}, 2,
         p + "invalid value '2027-13-02T12:00Z' for --start: expected a UTC time such as 2027-01-02T12:00Z\n" + HINT},
        {{"--spotter", "A B", "-"}, 2,
         p + "invalid value 'A B' for --spotter: expected a call of letters, digits, '/' and '-', 3 to 15 characters\n" +
             HINT},
        {{"--hold", "-1", "-"}, 2, p + "invalid value '-1' for --hold: expected minutes from 0 to 1440\n" + HINT},
    };
    for (const row& r : rows) {
        SCOPED_TRACE(testing::PrintToString(r.args));
        process_result got = skimmer(r.args);
        EXPECT_EQ(got.exit_code, r.exit_code);
        EXPECT_EQ(got.err, r.err);
        // Messages go to standard error alone, so a reader of the spots never gets one among them.
        EXPECT_EQ(got.out, "");
    }
}

TEST(SkimmerCli, HelpAndVersion)
{
    process_result help = skimmer({"--help"});
    EXPECT_EQ(help.exit_code, 0);
    // rfind from position 0 can match only at the very start, so this checks the first line and
    // leaves the rest of the help free to change.
    EXPECT_EQ(help.out.rfind("Usage: vellotap-skimmer [options] FILE|-\n", 0), 0u);
    process_result version = skimmer({"-V"});
    EXPECT_EQ(version.exit_code, 0);
    EXPECT_EQ(version.out, std::string("vellotap-skimmer ") + VELLOTAP_VERSION + "\n");
}

}  // namespace
