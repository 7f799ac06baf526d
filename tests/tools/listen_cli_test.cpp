// vellotap-listen run as a process: arguments and input in; the text,
// standard error and the exit code out.

#include <gtest/gtest.h>

#include <fcntl.h>
#include <poll.h>
#include <pty.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <bit>
#include <filesystem>
#include <limits>
#include <chrono>
#include <cstdint>
#include <regex>
#include <sstream>
#include <string>
#include <vector>

#include "common/version.h"
#include "support/process.h"
#include "support/temp_dir.h"
#include "support/wave_bytes.h"

// POSIX leaves the declaration of environ to the program. It goes to posix_spawnp below, so that a
// child started without run_process gets this process's own environment.
extern char** environ;

namespace {

// The tests that need a listener that decodes run once the real one stands
// behind src/listen/listener.h; the placeholder hears nothing.
constexpr bool LISTENER_DECODES = true;

// GTEST_SKIP expands to a return statement, so this has to stand in the test body itself: in a
// helper it would leave the helper and the test would run on. The caller's semicolon ends the
// streamed message.
#define NEEDS_LISTENER()   \
    if (!LISTENER_DECODES) \
    GTEST_SKIP() << "the listener is the placeholder"

// Follows the message of a command line error, exit 2. An input error, exit 1, prints its one line
// without it.
const std::string HINT = "Try 'vellotap-listen --help' for more information.\n";

// Tests that write files pass their temporary directory as `cwd`, so that arguments, and with them
// the names in the expected messages, can stay short and relative.
process_result run_listen(const std::vector<std::string>& args, const process_input& input = {},
                          const std::string& cwd = {})
{
    return run_process(VELLOTAP_LISTEN_PATH, args, input, cwd);
}

// Keys `text` with the keyer's options into `name` in `dir`.
void key(const temp_dir& dir, const std::string& name, std::vector<std::string> options,
         const std::string& text)
{
    // `options` is a copy, so the caller's table stays as it was. The output name goes in front
    // and the text last, as the one plain argument.
    options.insert(options.begin(), {"-o", name});
    options.push_back(text);
    process_result keyed = run_process(VELLOTAP_KEYER_PATH, options, {}, dir.path);
    // ASSERT_EQ needs a function returning void, and on failure it leaves this helper but not the
    // test that called it. The test then goes on with a missing or older file, so read this
    // failure first when several are reported.
    ASSERT_EQ(keyed.exit_code, 0) << keyed.err;
}

// `seconds` of silence as a 16-bit mono WAVE file at `rate`.
std::string silence(double seconds, std::uint32_t rate = 8000)
{
    // Two zero bytes make one sample: 0.5 s at 8000 Hz gives 4000 samples, 8000 bytes of data. A
    // fraction of a sample is cut off.
    const auto count = static_cast<std::size_t>(seconds * rate);
    return wave_bytes(1, 1, rate, 16, std::string(2 * count, '\0'));
}

// Half a second of silence at 8000 Hz, its data chunk before its fmt chunk.
std::string data_first()
{
    // silence() lays out 12 bytes of RIFF header, 24 of fmt chunk and then, from byte 36, the data
    // chunk. The two chunks are swapped and a new RIFF size is written, which counts "WAVE" and
    // both chunks: 4 + 8008 + 24 = 8036.
    const std::string wave = silence(0.5);
    const std::string chunks = wave.substr(36) + wave.substr(12, 24);
    return "RIFF" + le32(static_cast<std::uint32_t>(4 + chunks.size())) + "WAVE" + chunks;
}

TEST(ListenCli, HelpAndVersion)
{
    // The bad --tone value after --help must go unreported: help wins over errors in the rest of
    // the line.
    process_result help = run_listen({"--help", "--tone", "bad"});
    EXPECT_EQ(help.exit_code, 0);
    EXPECT_EQ(help.err, "");
    // rfind with position 0 can match at the very start and nowhere else, so a result of 0 means
    // "starts with". The same idiom is used further down.
    EXPECT_EQ(help.out.rfind("Usage: vellotap-listen [options] FILE|-...\n", 0), 0u);
    // Fragments rather than the full text, so that the help can be reworded without touching the
    // test as long as these options, defaults and exit codes stay in it.
    const char* listed[] = {"-r, --raw RATE CHANNELS BITS",
                            "32f or",
                            "64f",
                            "--tone HZ",
                            "--band LOW HIGH",
                            "(200 3000)",
                            "--tsv",
                            "--json",
                            "'space'",
                            "'newline'",
                            "-h, --help",
                            "-V, --version",
                            "'*'",
                            "'<SK>'",
                            "Exit status",
                            "3 when"};
    for (const char* text : listed) {
        EXPECT_NE(help.out.find(text), std::string::npos) << text;
    }
    EXPECT_EQ(run_listen({"-h"}).out, help.out);
    for (const char* flag : {"--version", "-V"}) {
        process_result version = run_listen({flag});
        EXPECT_EQ(version.out, std::string("vellotap-listen ") + VELLOTAP_VERSION + "\n");
        EXPECT_EQ(version.err, "");
        EXPECT_EQ(version.exit_code, 0);
    }
}

TEST(ListenCli, BadCommandLinesExit2)
{
    // No input file is made for these cases: the run has to stop at its arguments, before it could
    // report anything about an input. Where a range is tested the value lies just outside it, such
    // as 3999 for a lowest rate of 4000. The value -5 shows that a word starting with a dash is
    // still taken as a value of --band, and 3500 is checked against the default band of 200 to
    // 3000 Hz.
    const struct {
        std::vector<std::string> args;
        std::string message;
    } cases[] = {
        {{}, "missing FILE (- for standard input)"},
        {{"--tsv"}, "missing FILE (- for standard input)"},
        {{"--bogus", "a.wav"}, "unknown option '--bogus'"},
        {{"--tsv=1", "a.wav"}, "option '--tsv' takes no value"},
        {{"a.wav", "--raw", "8000", "1"}, "option '--raw' needs 3 values"},
        {{"--raw", "3999", "1", "16", "-"},
         "invalid value '3999' for --raw: expected a whole number of frames per second from 4000 "
         "to 384000"},
        {{"--raw", "8000", "0", "16", "-"},
         "invalid value '0' for --raw: expected a whole number of channels from 1 to 65535"},
        {{"-r", "8000", "1", "12", "-"},
         "invalid value '12' for --raw: expected bits per sample: 8, 16, 24, 32, 32f or 64f"},
        {{"--raw", "8000", "1", "16f", "-"},
         "invalid value '16f' for --raw: expected bits per sample: 8, 16, 24, 32, 32f or 64f"},
        {{"--tone", "0", "a.wav"}, "invalid value '0' for --tone: expected a frequency above 0 Hz"},
        {{"--tone=abc", "a.wav"},
         "invalid value 'abc' for --tone: expected a frequency above 0 Hz"},
        {{"--band", "-5", "300", "a.wav"},
         "invalid value '-5' for --band: expected a frequency of 0 Hz or more"},
        {{"--band", "800", "600", "a.wav"},
         "invalid value '600' for --band: expected a frequency above LOW"},
        {{"--tone", "3500", "a.wav"},
         "--tone 3500 lies outside the band of 200 to 3000 Hz; widen it with --band"},
        {{"--band", "500", "900", "--tone", "450", "a.wav"},
         "--tone 450 lies outside the band of 500 to 900 Hz; widen it with --band"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.message);
        process_result r = run_listen(c.args);
        EXPECT_EQ(r.exit_code, 2);
        EXPECT_EQ(r.out, "");
        // The whole of standard error is compared, so a second message or a missing hint fails
        // too.
        EXPECT_EQ(r.err, "vellotap-listen: " + c.message + "\n" + HINT);
    }
}

TEST(ListenCli, BadInputExits1WithOneLine)
{
    temp_dir dir;
    const std::string good = silence(0.5);
    dir.write("good.wav", good);
    // 30 bytes end inside the fmt chunk, which runs from byte 12 to byte 36.
    dir.write("cut.wav", good.substr(0, 30));
    dir.write("mp3.wav", wave_bytes(0x55, 1, 8000, 16, ""));
    // The quote in the name has to come out escaped in the suggested sox command, or the shell
    // would read the pasted line wrongly.
    dir.write("mono'.wav", wave_bytes(0x55, 1, 8000, 16, ""));
    dir.write("none.wav", wave_bytes(1, 0, 8000, 16, std::string(100, '\0')));
    dir.write("slow.wav", wave_bytes(1, 1, 2000, 16, std::string(100, '\0')));
    // The length is given because the literal holds zero bytes; without it the string would end
    // after "fLaC".
    dir.write("song.flac", std::string("fLaC\0\0\0\x22", 8));
    dir.write("song.mp3", "ID3\x04");
    dir.write("notes.txt", "... --- ...\n");
    // At 4000 Hz half the rate is 2000 Hz. The band and tone cases below are valid on the command
    // line and fail once the file's rate is known, hence exit 1 and not 2.
    dir.write("4000.wav", silence(0.5, 4000));
    const std::string prefix = "vellotap-listen: ";
    // `from` says what standard input is. For a pipe, `input` holds the bytes sent through it. An
    // input read from "-" has no name to suggest, so its conversion hint says FILE.
    const struct {
        std::vector<std::string> args;
        process_input::kind from;
        std::string input;
        std::string err;
    } cases[] = {
        {{"missing.wav"},
         process_input::kind::null_device,
         "",
         "cannot open 'missing.wav': No such file or directory"},
        {{"."}, process_input::kind::null_device, "", "cannot read '.': Is a directory"},
        {{"cut.wav"},
         process_input::kind::null_device,
         "",
         "'cut.wav': truncated WAVE header: the input ends after 30 bytes, before the data chunk"},
        {{"mp3.wav"},
         process_input::kind::null_device,
         "",
         "'mp3.wav': the WAVE file holds MP3 audio (format tag 0x0055), not PCM; convert it: sox "
         "mp3.wav -t wav -e signed-integer -b 16 - | vellotap-listen -"},
        {{"mono'.wav"},
         process_input::kind::null_device,
         "",
         "'mono'.wav': the WAVE file holds MP3 audio (format tag 0x0055), not PCM; convert it: "
         "sox 'mono'\\''.wav' -t wav -e signed-integer -b 16 - | vellotap-listen -"},
        {{"none.wav"},
         process_input::kind::null_device,
         "",
         "'none.wav': the audio has no channels (0)"},
        {{"slow.wav"},
         process_input::kind::null_device,
         "",
         "'slow.wav': the rate 2000 Hz lies outside 4000 to 384000 Hz"},
        {{"song.flac"},
         process_input::kind::null_device,
         "",
         "'song.flac': a FLAC file, not a PCM WAVE file; convert it: sox song.flac -t wav -e signed-integer -b 16 - | "
         "vellotap-listen -"},
        {{"song.mp3"},
         process_input::kind::null_device,
         "",
         "'song.mp3': an MP3 file, not a PCM WAVE file; convert it: sox song.mp3 -t wav -e signed-integer -b 16 - | "
         "vellotap-listen -"},
        {{"notes.txt"}, process_input::kind::null_device, "", "'notes.txt': not a RIFF/WAVE file"},
        {{"--band", "2500", "3000", "4000.wav"},
         process_input::kind::null_device,
         "",
         "'4000.wav': the band must lie between 0 Hz and half the rate"},
        {{"--tone", "2500", "--band", "200", "3000", "4000.wav"},
         process_input::kind::null_device,
         "",
         "'4000.wav': the tone must lie below half the rate"},
        {{"-"}, process_input::kind::pipe, "", "'-': empty input: no WAVE header"},
        {{"-"},
         process_input::kind::pipe,
         "fLaC",
         "'-': a FLAC file, not a PCM WAVE file; convert it: sox FILE -t wav -e signed-integer -b 16 - | vellotap-listen "
         "-"},
        {{"-"},
         process_input::kind::pipe,
         data_first(),
         "'-': the WAVE file's data chunk comes before its fmt chunk, which only a file can go "
         "back to"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.err);
        process_result r = run_listen(c.args, {c.from, c.input}, dir.path);
        EXPECT_EQ(r.exit_code, 1);
        EXPECT_EQ(r.out, "");
        // Compared as a whole: one line, and no usage hint after it.
        EXPECT_EQ(r.err, prefix + c.err + "\n");
    }
}

// A readable input without a signal is no error but has its own exit code, so that a script can
// tell it from a bad file (1) and from a bad command line (2).
TEST(ListenCli, NoSignalExits3WithANote)
{
    temp_dir dir;
    // More than a minute: no progress line, standard error being no terminal.
    dir.write("long.wav", wave_bytes(1, 1, 4000, 8, std::string(4000 * 61, '\x80')));
    // Read with --raw 8000 1 16, these 16000 zero bytes are one second of silence.
    dir.write("quiet.raw", std::string(16000, '\0'));
    // The same bytes that are refused from a pipe above. As a file the input can be sought, so the
    // listener goes back for the fmt chunk and reads it.
    dir.write("data-first.wav", data_first());
    // For kind::file, `input` is the path of the file that becomes standard input, not its
    // contents as with a pipe.
    const struct {
        std::vector<std::string> args;
        process_input::kind from;
        std::string input;
        std::string name;
    } cases[] = {
        {{"long.wav"}, process_input::kind::null_device, "", "long.wav"},
        {{"data-first.wav"}, process_input::kind::null_device, "", "data-first.wav"},
        {{"--tsv", "long.wav"}, process_input::kind::null_device, "", "long.wav"},
        {{"--raw", "8000", "1", "16", "quiet.raw"},
         process_input::kind::null_device,
         "",
         "quiet.raw"},
        {{"-"}, process_input::kind::pipe, silence(1), "-"},
        {{"-"}, process_input::kind::file, dir.file("long.wav"), "-"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.args[0]);
        process_result r = run_listen(c.args, {c.from, c.input}, dir.path);
        EXPECT_EQ(r.exit_code, 3);
        EXPECT_EQ(r.out, "");
        EXPECT_EQ(r.err, "vellotap-listen: no keyed signal found in '" + c.name + "'\n");
    }
}

TEST(ListenCli, SeveralInputsEachUnderItsName)
{
    temp_dir dir;
    dir.write("a.wav", silence(0.5));
    dir.write("b.wav", silence(0.5, 44100));
    // The missing file in the middle must neither stop the run nor lose its heading. Standard
    // input is "standard input" in a heading but '-' in a message.
    process_result r = run_listen({"a.wav", "missing.wav", "b.wav", "-"},
                                  {process_input::kind::pipe, silence(0.2)}, dir.path);
    EXPECT_EQ(r.out,
              "==> a.wav <==\n\n==> missing.wav <==\n\n==> b.wav <==\n\n==> standard input <==\n");
    EXPECT_EQ(r.err,
              "vellotap-listen: no keyed signal found in 'a.wav'\n"
              "vellotap-listen: cannot open 'missing.wav': No such file or directory\n"
              "vellotap-listen: no keyed signal found in 'b.wav'\n"
              "vellotap-listen: no keyed signal found in '-'\n");
    EXPECT_EQ(r.exit_code, 1);  // an input error outweighs no signal

    // With no input error among them, silent inputs together give 3, as a single one does.
    process_result quiet = run_listen({"a.wav", "b.wav"}, {}, dir.path);
    EXPECT_EQ(quiet.out, "==> a.wav <==\n\n==> b.wav <==\n");
    EXPECT_EQ(quiet.exit_code, 3);
}

// Runs `command` with /bin/sh in `dir`.
process_result shell(const std::string& command, const temp_dir& dir)
{
    // A shell pipeline exits with the status of its last command, so tests that end theirs with
    // the listener find its exit code in the result.
    return run_process("/bin/sh", {"-c", command}, {}, dir.path);
}

TEST(ListenCli, PipesThatTrickleOrCloseEarly)
{
    temp_dir dir;
    dir.write("quiet.wav", silence(1));
    // Quoted for the shell, since the path is pasted into command lines.
    const std::string listen = shell_words(VELLOTAP_LISTEN_PATH);
    // A writer of one byte per write.
    process_result trickle = shell("dd if=quiet.wav bs=1 status=none | " + listen + " -", dir);
    EXPECT_EQ(trickle.exit_code, 3);
    EXPECT_EQ(trickle.err, "vellotap-listen: no keyed signal found in '-'\n");

    // Cut inside the header, and inside the data.
    process_result header = shell("head -c 40 quiet.wav | " + listen + " -", dir);
    EXPECT_EQ(header.exit_code, 1);
    EXPECT_EQ(header.err,
              "vellotap-listen: '-': truncated WAVE header: the input ends after 40 "
              "bytes, before the data chunk\n");
    // 1001 bytes leave 957 after the 44-byte header: 478 whole samples and one odd byte. Once the
    // header is complete a short data chunk is no error; what came is used, and here it is silent.
    process_result data = shell("head -c 1001 quiet.wav | " + listen + " -", dir);
    EXPECT_EQ(data.exit_code, 3);
    EXPECT_EQ(data.err, "vellotap-listen: no keyed signal found in '-'\n");
}

// Runs vellotap-listen with `args`, standard error on a terminal and
// standard output on a pipe; returns what the terminal showed.
std::string run_with_terminal_stderr(const std::vector<std::string>& args)
{
    int master = -1;
    int slave = -1;
    // ADD_FAILURE with a return is used in this function because the ASSERT macros do not compile
    // where a value is returned.
    if (openpty(&master, &slave, nullptr, nullptr, nullptr) != 0) {
        ADD_FAILURE() << "openpty failed";
        return "";
    }
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_addopen(&actions, 0, "/dev/null", O_RDONLY, 0);
    // Standard output is dropped here; the caller gets what was written to standard error.
    posix_spawn_file_actions_addopen(&actions, 1, "/dev/null", O_WRONLY, 0);
    // With the terminal's slave end as descriptor 2, the child finds a terminal on standard error,
    // which is what turns the progress line on.
    posix_spawn_file_actions_adddup2(&actions, slave, 2);
    // The child must not keep a copy of the master end, which belongs to this process alone.
    posix_spawn_file_actions_addclose(&actions, master);
    std::vector<std::string> words = program_words(VELLOTAP_LISTEN_PATH);
    words.insert(words.end(), args.begin(), args.end());
    // argv holds pointers into `words`, so `words` has to be complete before this loop and must
    // stay unchanged until the child is started. The null pointer ends the list.
    std::vector<char*> argv;
    for (std::string& w : words) {
        argv.push_back(w.data());
    }
    argv.push_back(nullptr);
    pid_t child = 0;
    // Returns an error number instead of setting errno; 0 means that the child was started.
    const int spawned = posix_spawnp(&child, argv[0], &actions, nullptr, argv.data(), environ);
    posix_spawn_file_actions_destroy(&actions);
    // This process must give up its own copy of the slave end: while it is open the terminal still
    // has a writer, and the read loop below would wait for ever after the child has gone.
    close(slave);
    std::string shown;
    if (spawned != 0) {
        ADD_FAILURE() << "posix_spawn failed";
        close(master);
        return shown;
    }
    // Read until the terminal has no writer left (EIO on Linux).
    char buffer[4096];
    // Reading comes before waitpid. A child that fills the terminal's buffer blocks until someone
    // reads, so waiting first could hang both sides.
    for (ssize_t n; (n = read(master, buffer, sizeof buffer)) > 0;) {
        shown.append(buffer, static_cast<std::size_t>(n));
    }
    int status = 0;
    waitpid(child, &status, 0);
    close(master);
    return shown;
}

TEST(ListenCli, ProgressOnATerminalForFilesOfMoreThanAMinute)
{
    temp_dir dir;
    // write() returns the path, which is used as the argument because this child is not started in
    // the temporary directory. 61 seconds lie just above the limit of a minute, the 59 below just
    // under it.
    const std::string long_file =
        dir.write("long.wav", wave_bytes(1, 1, 4000, 8, std::string(4000 * 61, '\x80')));
    const std::string short_file =
        dir.write("short.wav", wave_bytes(1, 1, 4000, 8, std::string(4000 * 59, '\x80')));

    const std::string shown = run_with_terminal_stderr({long_file});
    // "\r\033[K" goes back to the first column and clears the line, so that a new progress line
    // replaces the last one. 1:01 is the file's 61 seconds.
    const std::regex progress("\r\033\\[Kvellotap-listen: " + long_file
                              + " [0-9]+% \\(0:[0-9]{2} of 1:01\\)");
    EXPECT_TRUE(std::regex_search(shown, progress)) << shown;
    // Cleared before the note.
    EXPECT_NE(shown.find("\r\033[Kvellotap-listen: no keyed signal found in '" + long_file + "'"),
              std::string::npos)
        << shown;

    // Compared as a whole, so even one progress line would fail it. The terminal turns the newline
    // into "\r\n" on the way out.
    EXPECT_EQ(run_with_terminal_stderr({short_file}),
              "vellotap-listen: no keyed signal found in '" + short_file + "'\r\n");
    // --all too.
    EXPECT_TRUE(std::regex_search(run_with_terminal_stderr({"--all", long_file}), progress));
}

// ---- Decoding: these need the real listener.

const std::string CQ = "CQ CQ DE VELLOTAP K";

// Reads `count` bytes, at most 4, lowest byte first in the file. It starts at the highest: 34 12
// in hex gives 0x12, then 0x1234. The cast to unsigned char keeps bytes from 0x80 up from being
// sign-extended over the others. The caller makes sure that the bytes exist.
std::uint32_t le_at(const std::string& bytes, std::size_t at, int count)
{
    std::uint32_t value = 0;
    for (int i = count - 1; i >= 0; --i) {
        value = value << 8 | static_cast<unsigned char>(bytes[at + static_cast<std::size_t>(i)]);
    }
    return value;
}

// The samples of the keyer's 16-bit mono 44-byte-header WAVE file.
std::vector<std::int16_t> samples_of(const std::string& wave)
{
    std::vector<std::int16_t> samples;
    // The test on at + 1 leaves out an odd last byte. The cast restores the sign: 0xFFFF becomes
    // -1.
    for (std::size_t at = 44; at + 1 < wave.size(); at += 2) {
        samples.push_back(static_cast<std::int16_t>(le_at(wave, at, 2)));
    }
    return samples;
}

// Makes a 32-bit float WAVE file of 16-bit samples, either with the plain float format tag 3 or
// with the extensible header, which carries the same 3 inside its sub-format.
std::string float_wave(const std::vector<std::int16_t>& samples, std::uint32_t rate,
                       bool extensible)
{
    std::string data;
    for (std::int16_t s : samples) {
        // Dividing by 32768 maps the 16-bit range onto -1 up to just below 1, without rounding:
        // 16384 becomes 0.5. bit_cast takes the float's bits as they are; a plain conversion would
        // round the value to an integer.
        data += le32(std::bit_cast<std::uint32_t>(static_cast<float>(s) / 32768.0f));
    }
    if (!extensible) {
        return wave_bytes(3, 1, rate, 32, data);
    }
    // The 16 common bytes, a 2-byte extension size of 22, then the extension: 2 + 4 + 2 + 14 = 22.
    // Together they are the 40 bytes written as the chunk size below, so a change to one field has
    // to be carried through both numbers. The length 14 is needed because the literal starts with
    // a zero byte.
    const std::string fmt = le16(0xFFFE) + le16(1) + le32(rate) + le32(rate * 4) + le16(4)
        + le16(32) + le16(22) + le16(32) + le32(4) + le16(3)
        + std::string("\x00\x00\x00\x00\x10\x00\x80\x00\x00\xAA\x00\x38\x9B\x71", 14);
    const std::string chunks =
        "fmt " + le32(40) + fmt + "data" + le32(static_cast<std::uint32_t>(data.size())) + data;
    return "RIFF" + le32(static_cast<std::uint32_t>(4 + chunks.size())) + "WAVE" + chunks;
}

TEST(ListenCliDecoding, KeyedRecordingsInEveryFormat)
{
    NEEDS_LISTENER();
    temp_dir dir;
    // `keyer` and `listen` belong together: a raw recording has no header, so its rate, channels
    // and bits must be repeated to the listener. 4000 and 384000 Hz are the two ends of the
    // accepted rates.
    const struct {
        const char* name;
        std::vector<std::string> keyer;
        std::vector<std::string> listen;  // before the file
    } cases[] = {
        {"8000 Hz 16-bit", {"--rate", "8000"}, {}},
        {"44100 Hz stereo 24-bit", {"--rate", "44100", "--channels", "2", "--bits", "24"}, {}},
        {"4000 Hz 8-bit", {"--rate", "4000", "--bits", "8", "--tone", "600"}, {}},
        {"384000 Hz 32-bit", {"--rate", "384000", "--bits", "32"}, {}},
        {"raw 12000 Hz", {"--rate", "12000", "--raw"}, {"--raw", "12000", "1", "16"}},
        {"30 WPM at 1200 Hz", {"--wpm", "30", "--tone", "1200"}, {"--tone", "1200"}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // The cases share one file name, each overwriting the last. It has no extension, so
        // nothing in the name tells the format.
        key(dir, "keyed", c.keyer, CQ);
        std::vector<std::string> args = c.listen;
        args.push_back("keyed");
        process_result r = run_listen(args, {}, dir.path);
        EXPECT_EQ(r.out, CQ + "\n");
        EXPECT_EQ(r.err, "");
        EXPECT_EQ(r.exit_code, 0);
    }

    // The keyer's integer samples are repacked as floats, so both float files carry the same
    // signal and must give the same text.
    key(dir, "mono.wav", {"--rate", "12000"}, CQ);
    const std::vector<std::int16_t> samples = samples_of(read_file(dir.file("mono.wav")));
    dir.write("float.wav", float_wave(samples, 12000, false));
    dir.write("extensible.wav", float_wave(samples, 12000, true));
    for (const char* name : {"float.wav", "extensible.wav"}) {
        SCOPED_TRACE(name);
        process_result r = run_listen({name}, {}, dir.path);
        EXPECT_EQ(r.out, CQ + "\n");
        EXPECT_EQ(r.exit_code, 0);
    }
}

TEST(ListenCliDecoding, TsvLinesAndHeadedInputs)
{
    NEEDS_LISTENER();
    temp_dir dir;
    key(dir, "cq.wav", {"--wpm", "20", "--tone", "700"}, CQ);
    key(dir, "k.wav", {"--wpm", "25", "--tone", "900"}, "TEST K");
    process_result tsv = run_listen({"--tsv", "cq.wav"}, {}, dir.path);
    EXPECT_EQ(tsv.exit_code, 0);
    // Five columns: start in seconds, tone in Hz, speed in words per minute, a number that may be
    // negative and has its form checked but not its value, and the character.
    const std::regex line(R"((\d+\.\d{3})\t(\d+\.\d)\t(\d+\.\d)\t(-?\d+\.\d)\t(\S+))");
    std::istringstream lines(tsv.out);
    std::string text;
    // Starts below zero so that a first character at 0.000 passes. Equal starts are allowed, going
    // back is not.
    double last_start = -1;
    for (std::string l; std::getline(lines, l);) {
        std::smatch m;
        ASSERT_TRUE(std::regex_match(l, m, line)) << l;
        // Tone and speed are measured from the sound, so they get a tolerance around the 700 Hz
        // and 20 words per minute that were keyed.
        EXPECT_NEAR(std::stod(m[2]), 700, 10) << l;
        EXPECT_NEAR(std::stod(m[3]), 20, 2) << l;
        EXPECT_GE(std::stod(m[1]), last_start) << l;
        last_start = std::stod(m[1]);
        // A gap between words is a line of its own with the word "space", since a bare blank would
        // be hard to see in a table. Turned back into a blank, the column must spell the whole
        // message.
        text += m[5] == "space" ? std::string(" ") : std::string(m[5]);
    }
    EXPECT_EQ(text, CQ);

    // The two recordings differ in tone and speed, and each must still decode in full in the same
    // run.
    process_result both = run_listen({"cq.wav", "k.wav"}, {}, dir.path);
    EXPECT_EQ(both.out, "==> cq.wav <==\n" + CQ + "\n\n==> k.wav <==\nTEST K\n");
    EXPECT_EQ(both.exit_code, 0);
}

TEST(ListenCliDecoding, AFullOutputIsAnError)
{
    NEEDS_LISTENER();
    temp_dir dir;
    key(dir, "cq.wav", {}, CQ);
    // Writes to /dev/full fail with "No space left on device". Text this short may sit in a buffer
    // until the end, so the final flush has to be checked as well for the error to show.
    process_result r = shell(shell_words(VELLOTAP_LISTEN_PATH) + " cq.wav > /dev/full", dir);
    EXPECT_EQ(r.err, "vellotap-listen: cannot write '-': No space left on device\n");
    EXPECT_EQ(r.exit_code, 1);
}

TEST(ListenCliDecoding, PipesDecodeWhatCame)
{
    NEEDS_LISTENER();
    temp_dir dir;
    key(dir, "cq.wav", {"--wpm", "20"}, CQ);
    const std::string listen = shell_words(VELLOTAP_LISTEN_PATH);
    process_result trickle = shell("dd if=cq.wav bs=1 status=none | " + listen + " -", dir);
    EXPECT_EQ(trickle.out, CQ + "\n");
    EXPECT_EQ(trickle.exit_code, 0);

    // About the first two thirds of the recording: the first words come out.
    const std::size_t size = read_file(dir.file("cq.wav")).size();
    // The cut falls somewhere in the message, so just the beginning is compared. A recording that
    // breaks off after some text counts as a success, exit 0.
    process_result cut =
        shell("head -c " + std::to_string(size * 2 / 3) + " cq.wav | " + listen + " -", dir);
    EXPECT_EQ(cut.out.rfind("CQ CQ DE", 0), 0u) << cut.out;
    EXPECT_EQ(cut.exit_code, 0);
}

TEST(ListenCliDecoding, TextComesOutWhileThePipeStaysOpen)
{
    NEEDS_LISTENER();
    temp_dir dir;
    key(dir, "cq.wav", {"--wpm", "20", "--tail-ms", "1500"}, CQ);
    const std::string wave = read_file(dir.file("cq.wav"));

    int in_pipe[2];
    int out_pipe[2];
    ASSERT_EQ(pipe(in_pipe), 0);
    ASSERT_EQ(pipe(out_pipe), 0);
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_adddup2(&actions, in_pipe[0], 0);
    posix_spawn_file_actions_adddup2(&actions, out_pipe[1], 1);
    // The child must not inherit the write end of its own input. It would then be a writer itself
    // and would not see the end of input when the test closes its copy, and waitpid below would
    // hang.
    posix_spawn_file_actions_addclose(&actions, in_pipe[1]);
    posix_spawn_file_actions_addclose(&actions, out_pipe[0]);
    std::vector<std::string> words = program_words(VELLOTAP_LISTEN_PATH);
    words.push_back("-");
    std::vector<char*> argv;
    for (std::string& word : words) {
        argv.push_back(word.data());
    }
    argv.push_back(nullptr);
    pid_t child = 0;
    ASSERT_EQ(posix_spawnp(&child, argv[0], &actions, nullptr, argv.data(), environ), 0);
    posix_spawn_file_actions_destroy(&actions);
    // With the child's ends closed here, a child that dies early shows up as a failed write or an
    // end of output instead of a wait without end.
    close(in_pipe[0]);
    close(out_pipe[1]);

    // The whole recording goes in, the pipe stays open: the text must come
    // out all the same, within a few seconds.
    std::size_t at = 0;
    // write may take less than it is given, so `at` moves on by what was taken. Nothing is read
    // meanwhile, which works because the decoded text is far smaller than the output pipe's
    // buffer.
    while (at < wave.size()) {
        ssize_t n = write(in_pipe[1], wave.data() + at, wave.size() - at);
        ASSERT_GT(n, 0);
        at += static_cast<std::size_t>(n);
    }
    std::string out;
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(10);
    while (out.find("VELLOTAP") == std::string::npos
           && std::chrono::steady_clock::now() < deadline) {
        // The wait of 100 ms lets the loop look at the deadline again when nothing arrives; a
        // plain read would block past it.
        pollfd ready{out_pipe[0], POLLIN, 0};
        if (poll(&ready, 1, 100) > 0) {
            char buffer[256];
            ssize_t n = read(out_pipe[0], buffer, sizeof buffer);
            // No more output will come: the child has closed its end, or the read failed. The
            // check below then reports what was received.
            if (n <= 0) {
                break;
            }
            out.append(buffer, static_cast<std::size_t>(n));
        }
    }
    EXPECT_EQ(out.rfind("CQ CQ DE VELLOTAP", 0), 0u) << out;
    // This must follow the loop, as the point is to see text before the input ends. It must also
    // come before waitpid, since the child runs on until its input ends. The output pipe is closed
    // last, so that the child can still write what remains.
    close(in_pipe[1]);
    int status = 0;
    waitpid(child, &status, 0);
    close(out_pipe[0]);
}

// ---- Outputs that must not meet the inputs, names, failed writes, samples
// beyond full scale.

// Standard output or the waterfall onto an input, by any route, is refused
// before anything is read or written: exit 2, the input as it was.
TEST(ListenCliFiles, OutputOntoTheInputIsRefused)
{
    const std::string listen = shell_words(VELLOTAP_LISTEN_PATH);
    const std::string stdout_onto = "vellotap-listen: standard output is the input file ";
    const std::string picture_onto = "vellotap-listen: the waterfall ";
    // Each command is completed by the shell, which opens the redirections before the listener
    // starts. They use >> and 1<> because a plain > would empty in.wav before the listener could
    // refuse. The links and /dev/stdin reach the same file under another name, so comparing names
    // is not enough. In the row with quiet.wav the clash is with the second input, and it must be
    // found before the first is decoded.
    const struct {
        std::string command;
        std::string err;
    } rows[] = {
        {"--tsv in.wav 1<>in.wav", stdout_onto + "'in.wav'\n"},
        {"in.wav >> in.wav", stdout_onto + "'in.wav'\n"},
        {"quiet.wav in.wav >> in.wav", stdout_onto + "'in.wav'\n"},
        {"- < in.wav 1<>in.wav", stdout_onto + "'-'\n"},
        {"--all in.wav >> in.wav", stdout_onto + "'in.wav'\n"},
        {"--all --waterfall in.wav in.wav",
         picture_onto + "'in.wav' is the input file 'in.wav'; give another name\n"},
        {"--all --waterfall link.wav in.wav",
         picture_onto + "'link.wav' is the input file 'in.wav'; give another name\n"},
        {"--all --waterfall hard.wav in.wav",
         picture_onto + "'hard.wav' is the input file 'in.wav'; give another name\n"},
        {"--all --waterfall /dev/stdin - < in.wav",
         picture_onto + "'/dev/stdin' is the input file '-'; give another name\n"},
    };
    for (const auto& row : rows) {
        SCOPED_TRACE(row.command);
        // A fresh directory for each row, so that an input damaged by one cannot affect the next.
        temp_dir dir;
        key(dir, "in.wav", {}, "TEST");
        dir.write("quiet.wav", silence(0.5));
        const std::string recording = read_file(dir.file("in.wav"));
        std::filesystem::create_symlink("in.wav", dir.file("link.wav"));
        std::filesystem::create_hard_link(dir.file("in.wav"), dir.file("hard.wav"));
        process_result r = shell("exec " + listen + " " + row.command, dir);
        EXPECT_EQ(r.err, row.err + HINT);
        EXPECT_EQ(r.exit_code, 2);
        EXPECT_EQ(read_file(dir.file("in.wav")), recording);
    }
    // The same pipe, terminal or /dev/null on both sides destroys nothing.
    temp_dir dir;
    dir.write("quiet.wav", silence(0.5));
    // Exit 1 shows that the run got past the check, which would give 2, and failed on /dev/null as
    // an input.
    process_result null = shell(listen + " /dev/null > /dev/null", dir);
    EXPECT_EQ(null.exit_code, 1) << null.err;
}

// The waterfall is written under a temporary name and renamed at the end:
// a run ended by a signal, or past a file size limit, keeps the earlier
// picture and leaves no temporary file.
TEST(ListenCliFiles, AnUnfinishedWaterfallKeepsTheEarlierOne)
{
    const std::string listen = shell_words(VELLOTAP_LISTEN_PATH);
    for (const char* signal_name : {"INT", "TERM"}) {
        SCOPED_TRACE(signal_name);
        temp_dir dir;
        key(dir, "in.wav", {"--tail-ms", "3000"}, "CQ CQ DE TEST");
        dir.write("pic.svg", "the earlier picture");
        // The recording comes through a FIFO that stays open: the decode is
        // still going when the signal comes.
        const std::string script = std::string("mkfifo in.fifo\n{ cat in.wav; sleep 5; } > in.fifo & writer=$!\n")
            + "timeout --preserve-status -s " + signal_name + " 0.5 " + listen
            + " --all --waterfall pic.svg - < in.fifo > /dev/null\necho \"exit $?\"\n"
              "kill $writer\nls -A | tr '\\n' ' '\n";
        process_result r = shell(script, dir);
        // A process ended by a signal is reported as 128 plus its number: 130 for INT, 2, and 143
        // for TERM, 15.
        EXPECT_EQ(r.out, "exit " + std::to_string(128 + (signal_name[0] == 'I' ? 2 : 15))
                             + "\nin.fifo in.wav pic.svg ");
        EXPECT_EQ(read_file(dir.file("pic.svg")), "the earlier picture");
    }
    temp_dir dir;
    key(dir, "in.wav", {}, "CQ CQ DE TEST");
    dir.write("pic.svg", "the earlier picture");
    // Crossing the file size limit raises SIGXFSZ, which by default kills the process. The message
    // and exit 1 expected below mean that the listener has to see the write fail instead.
    process_result limited = shell("ulimit -f 8; exec " + listen + " --all --waterfall pic.svg in.wav", dir);
    EXPECT_EQ(limited.err, "vellotap-listen: cannot write 'pic.svg': File too large\n");
    EXPECT_EQ(limited.exit_code, 1);
    EXPECT_EQ(read_file(dir.file("pic.svg")), "the earlier picture");
    // Just in.wav and pic.svg; the iterator lists hidden files too, so a leftover temporary file
    // would be a third.
    EXPECT_EQ(std::distance(std::filesystem::directory_iterator(dir.path),
                            std::filesystem::directory_iterator()),
              2);

    process_result dash = run_listen({"--all", "--waterfall", "-", "in.wav"}, {}, dir.path);
    EXPECT_EQ(dash.err,
              "vellotap-listen: --waterfall needs a file name: standard output carries the text\n"
                  + HINT);
    EXPECT_EQ(dash.exit_code, 2);
    // The refusal must also leave no file that is really called "-".
    EXPECT_FALSE(std::filesystem::exists(dir.file("-")));
}

// A name's control bytes reach the terminal quoted: in messages, in the
// headings of several inputs, in the progress line.
TEST(ListenCliFiles, ControlBytesInNamesAreQuoted)
{
    temp_dir dir;
    // A newline, and a sequence by which many terminals set the window title. In `quoted` the
    // newline and the bell take their short C escapes and the escape byte its hex form.
    const std::string odd = "a\nb\x1b]0;title\x07.wav";
    const std::string quoted = "a\\nb\\x1b]0;title\\a.wav";
    dir.write(odd, silence(0.5));
    process_result missing = run_listen({"no\x1b[2J.wav"}, {}, dir.path);
    EXPECT_EQ(missing.err,
              "vellotap-listen: cannot open 'no\\x1b[2J.wav': No such file or directory\n");
    process_result two = run_listen({odd, odd}, {}, dir.path);
    EXPECT_EQ(two.out, "==> " + quoted + " <==\n\n==> " + quoted + " <==\n");
    EXPECT_EQ(two.err, "vellotap-listen: no keyed signal found in '" + quoted + "'\n"
                           "vellotap-listen: no keyed signal found in '" + quoted + "'\n");
    // The ID3 start leads to the conversion hint, which may print the name a second time inside
    // the sox command. That is why the whole output is searched for a bare carriage return.
    dir.write("mp3\r.wav", "ID3\x03" + std::string(60, '\0'));
    process_result hint = run_listen({"mp3\r.wav"}, {}, dir.path);
    EXPECT_EQ(hint.err.find('\r'), std::string::npos) << hint.err;
    EXPECT_EQ(hint.err.rfind("vellotap-listen: 'mp3\\r.wav': ", 0), 0u) << hint.err;

    // Long enough, at 61 seconds, for the progress line to appear.
    const std::string long_odd = dir.write("long\x1b[7m.wav", wave_bytes(1, 1, 4000, 8, std::string(4000 * 61, '\x80')));
    const std::string shown = run_with_terminal_stderr({long_odd});
    // The progress line has an escape sequence of its own to clear the line, so the search is for
    // the name's sequence and not for any escape byte.
    EXPECT_EQ(shown.find('\x1b' + std::string("[7m")), std::string::npos) << shown;
    // The space after the name picks out the progress line, where the percentage follows; in the
    // closing note a quote follows the name.
    EXPECT_NE(shown.find("long\\x1b[7m.wav "), std::string::npos) << shown;
}

// A failed write ends the run at once, with the error and exit 1: an endless
// pipe into a full standard output does not run on. The pipe here is a
// recording fed again and again (at most 200 times, each counted in a file).
TEST(ListenCliFiles, AFailedWriteEndsAnEndlessStream)
{
    NEEDS_LISTENER();
    temp_dir dir;
    key(dir, "cq.raw", {"--raw"}, CQ);
    dir.write("pic.svg", "the earlier picture");
    for (const char* mode : {"", "--all ", "--all --waterfall pic.svg "}) {
        SCOPED_TRACE(mode);
        // `count` holds the number of the latest pass. When the listener exits, the pipe loses its
        // reader, cat fails and the loop ends. The limit of 200 lets the test finish even if the
        // listener reads on, and the check below 100 then fails.
        process_result r = shell("i=0; while [ $i -lt 200 ] && echo $i > count && cat cq.raw 2>/dev/null; do i=$((i+1)); done | "
                                     + shell_words(VELLOTAP_LISTEN_PATH) + " " + mode
                                     + "--raw 8000 1 16 - > /dev/full",
                                 dir);
        EXPECT_EQ(r.err, "vellotap-listen: cannot write '-': No space left on device\n");
        EXPECT_EQ(r.exit_code, 1);
        EXPECT_LT(std::stoi(read_file(dir.file("count"))), 100);
    }
    // The picture is given up with the run, and the earlier one kept.
    EXPECT_EQ(read_file(dir.file("pic.svg")), "the earlier picture");
    // The recording, the picture and the count file, with no temporary file besides them.
    EXPECT_EQ(std::distance(std::filesystem::directory_iterator(dir.path),
                            std::filesystem::directory_iterator()),
              3);
}

// A float sample beyond full scale (a spike, an infinity, NaN) is clipped
// with one warning and loses nothing after it; garbage floats (a file read
// one byte out of step) are decoded as what they are, with the warning.
TEST(ListenCliFiles, SamplesBeyondFullScaleAreClippedWithAWarning)
{
    NEEDS_LISTENER();
    temp_dir dir;
    const std::string text = "CQ CQ DE VELLOTAP VELLOTAP PSE K";
    key(dir, "cq.wav", {"--wpm", "22"}, text);
    const std::vector<std::int16_t> samples = samples_of(read_file(dir.file("cq.wav")));
    // Scaled by 0.7: every bit of the floats' mantissas in use, as in a
    // recording made in float.
    std::string data;
    // A 16-bit value divided by 32768 leaves the lowest byte of its float zero. The shifted file
    // below needs that byte filled, because there it becomes the next float's top byte, with the
    // sign and most of the exponent.
    for (std::int16_t sample : samples) {
        data += le32(std::bit_cast<std::uint32_t>(static_cast<float>(sample) * 0.7f / 32768.0f));
    }
    const std::string clean = wave_bytes(3, 1, 8000, 32, data);
    const std::string warning = "vellotap-listen: warning: 'spike.wav': samples beyond full scale "
                                "from 1.000 s on are clipped, NaN ones set to 0\n";
    // A huge finite value, a moderate one, an infinity and NaN, for which comparisons are false,
    // so that a plain range check would let it through.
    for (float spike : {3e38f, 1e5f, -std::numeric_limits<float>::infinity(),
                        std::numeric_limits<float>::quiet_NaN()}) {
        SCOPED_TRACE(spike);
        std::string wave = clean;
        const std::uint32_t bits = std::bit_cast<std::uint32_t>(spike);
        // Past the 44-byte header at 4 bytes a sample, sample 8000 at 8000 Hz is at 1.000 s, the
        // time in the warning. Four bytes replace four, so the sizes in the header stay right. The
        // second bad sample next to it must not bring a second warning.
        wave.replace(44 + 4 * 8000, 4, le32(bits));
        wave.replace(44 + 4 * 8001, 4, le32(bits));
        dir.write("spike.wav", wave);
        for (const char* mode : {"", "--all"}) {
            std::vector<std::string> args = {"spike.wav"};
            // The empty mode adds no argument at all; passing it on would give the listener an
            // empty word to deal with.
            if (*mode != '\0') {
                args.insert(args.begin(), mode);
            }
            process_result r = run_listen(args, {}, dir.path);
            EXPECT_EQ(r.err, warning);
            EXPECT_EQ(r.exit_code, 0);
            // Just the end of the message is compared: what follows the spike must be intact,
            // while the letters around it are left open.
            EXPECT_NE(r.out.find("VELLOTAP PSE K"), std::string::npos) << mode << r.out;
        }
    }
    // One byte out of step: every sample is garbage, many beyond full scale.
    dir.write("shifted.wav", clean.substr(0, 44) + clean.substr(45) + '\0');
    process_result shifted = run_listen({"shifted.wav"}, {}, dir.path);
    EXPECT_EQ(shifted.err.rfind("vellotap-listen: warning: 'shifted.wav': samples beyond full scale from ", 0), 0u)
        << shifted.err;
    // Garbage may or may not look like keying, so text and no signal are both accepted; an input
    // error is not.
    EXPECT_TRUE(shifted.exit_code == 0 || shifted.exit_code == 3) << shifted.err;
}

// The command a conversion hint prints works as printed: run through sox
// (where there is one), it makes a recording that decodes. sox keeps a WAVE
// input's encoding unless told otherwise.
TEST(ListenCliDecoding, ConversionHintsWorkAsPrinted)
{
    NEEDS_LISTENER();
    if (run_process("/bin/sh", {"-c", "command -v sox"}).exit_code != 0) {
        GTEST_SKIP() << "no sox to convert with";
    }
    temp_dir dir;
    key(dir, "cq.wav", {}, CQ);
    for (const char* encoding : {"a-law", "u-law", "ms-adpcm", "ima-adpcm", "gsm-full-rate"}) {
        SCOPED_TRACE(encoding);
        // The blank in the name means that the printed command works only if the hint quotes it.
        const std::string name = std::string(encoding) + " file.wav";
        process_result made = shell("sox cq.wav -e " + std::string(encoding) + " '" + name + "'", dir);
        ASSERT_EQ(made.exit_code, 0) << made.err;
        process_result refused = run_listen({name}, {}, dir.path);
        EXPECT_EQ(refused.exit_code, 1);
        const std::string marker = "; convert it: ";
        const std::size_t at = refused.err.find(marker);
        ASSERT_NE(at, std::string::npos) << refused.err;
        // All that follows the marker is taken as the command, so the hint has to come last in the
        // message.
        std::string command = refused.err.substr(at + marker.size());
        command.pop_back();  // the line end
        ASSERT_EQ(command.rfind("sox '" + name + "' -t wav ", 0), 0u) << command;
        const std::string program = "| vellotap-listen -";
        ASSERT_TRUE(command.ends_with(program)) << command;
        // The hint names the program as a user would type it, but the build under test need not be
        // on the PATH. That one word is replaced by its path, and the rest runs exactly as
        // printed.
        command.replace(command.size() - program.size(), program.size(),
                        "| " + shell_words(VELLOTAP_LISTEN_PATH) + " -");
        process_result converted = shell(command, dir);
        // These encodings lose some sound quality, yet the text must come out whole.
        EXPECT_EQ(converted.out, CQ + "\n") << converted.err;
        EXPECT_EQ(converted.exit_code, 0);
    }
}

}  // namespace
