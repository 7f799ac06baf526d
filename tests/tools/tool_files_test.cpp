// What the three companions share of their files and messages, run as
// processes: a failed write leaves nothing behind and keeps the file it was
// to replace, an output over the input is refused whichever way it is named,
// and user text repeated in a message cannot split it or reach the terminal
// as control bytes.

#include <gtest/gtest.h>

#include <filesystem>
#include <set>
#include <string>
#include <sys/stat.h>
#include <vector>

#include "support/process.h"
#include "support/temp_dir.h"

namespace {

// `program` with `args`, through the shell line `shell`, in `dir`: "$0"
// stands for the program (run as run_process would run it) and "$@" for its
// arguments.
process_result run_in_shell(std::string shell, const std::string& program,
                            std::vector<std::string> args, const std::string& dir)
{
    for (std::size_t at; (at = shell.find("\"$0\"")) != std::string::npos;) {
        shell.replace(at, 4, shell_words(program));
    }
    args.insert(args.begin(), {"-c", shell, program});
    return run_process("/bin/sh", args, {}, dir);
}

std::set<std::string> files_in(const std::string& dir)
{
    std::set<std::string> names;
    for (const auto& entry : std::filesystem::directory_iterator(dir)) {
        names.insert(entry.path().filename().string());
    }
    return names;
}

void key(const temp_dir& dir, const std::string& name)
{
    process_result keyed =
        run_process(VELLOTAP_KEYER_PATH, {"-o", name, "PARIS PARIS"}, {}, dir.path);
    ASSERT_EQ(keyed.exit_code, 0) << keyed.err;
}

struct write_case {
    const char* program;
    const char* name;  // for the message
    std::vector<std::string> args;
    std::string output;
};

std::vector<write_case> write_cases()
{
    return {
        {VELLOTAP_KEYER_PATH, "vellotap-keyer", {"-o", "out.wav", "CQ CQ DE TEST"}, "out.wav"},
        {VELLOTAP_KEYER_PATH, "vellotap-keyer", {"--raw", "-o", "out.raw", "CQ CQ DE TEST"},
         "out.raw"},
        {VELLOTAP_SCOPE_PATH, "vellotap-scope", {"--output", "out.svg", "in.wav"}, "out.svg"},
        {VELLOTAP_CLEAN_PATH, "vellotap-clean", {"in.wav", "out.wav"}, "out.wav"},
        {VELLOTAP_CLEAN_PATH, "vellotap-clean", {"--rate", "8000", "in.wav", "out.wav"}, "out.wav"},
    };
}

// Past a file size limit of 512 bytes every output here fails part way: the
// failure is reported, and neither a partial file nor a temporary one stays;
// an earlier file of that name is kept as it was.
TEST(ToolFiles, AFailedWriteLeavesNoPartialFile)
{
    for (const write_case& c : write_cases()) {
        for (bool earlier : {false, true}) {
            SCOPED_TRACE(testing::PrintToString(c.args) + (earlier ? " over an earlier file" : ""));
            temp_dir dir;
            key(dir, "in.wav");
            if (earlier) {
                dir.write(c.output, "the earlier file");
            }
            const std::set<std::string> before = files_in(dir.path);
            process_result r = run_in_shell("ulimit -f 1; exec \"$0\" \"$@\"", c.program, c.args,
                                            dir.path);
            EXPECT_EQ(r.exit_code, 1);
            EXPECT_TRUE(r.err.ends_with(std::string(c.name) + ": cannot write '" + c.output
                                        + "': File too large\n"))
                << r.err;
            EXPECT_EQ(files_in(dir.path), before);
            if (earlier) {
                EXPECT_EQ(read_file(dir.file(c.output)), "the earlier file");
            }
        }
    }
}

// A successful write replaces the file by its name: the file a symbolic link
// names is replaced and the link stays, and the replaced file's permissions
// stay.
TEST(ToolFiles, AFinishedOutputTakesThePlaceOfTheOldFile)
{
    for (const write_case& c : write_cases()) {
        SCOPED_TRACE(testing::PrintToString(c.args));
        temp_dir dir;
        key(dir, "in.wav");
        process_result fresh = run_process(c.program, c.args, {}, dir.path);
        ASSERT_EQ(fresh.exit_code, 0) << fresh.err;
        const std::string expected = read_file(dir.file(c.output));

        std::filesystem::rename(dir.file(c.output), dir.file("target"));
        dir.write("target", "the earlier file");
        ASSERT_EQ(chmod(dir.file("target").c_str(), 0640), 0);
        std::filesystem::create_symlink("target", dir.file(c.output));
        process_result r = run_process(c.program, c.args, {}, dir.path);
        EXPECT_EQ(r.exit_code, 0) << r.err;
        EXPECT_TRUE(std::filesystem::is_symlink(dir.file(c.output)));
        EXPECT_EQ(read_file(dir.file("target")), expected);
        struct stat status;
        ASSERT_EQ(stat(dir.file("target").c_str(), &status), 0);
        EXPECT_EQ(status.st_mode & 07777, 0640u);
        EXPECT_EQ(files_in(dir.path), (std::set<std::string>{"in.wav", "target", c.output}));
    }
}

// A run ended by a signal while it writes leaves no temporary file: the
// keyer keys text from a pipe as it comes, so its output is open (under its
// temporary name) while it waits for more.
TEST(ToolFiles, ASignalLeavesNoTemporaryFile)
{
    for (const char* signal_name : {"TERM", "HUP"}) {
        SCOPED_TRACE(signal_name);
        temp_dir dir;
        const std::string script = std::string(R"(
mkfifo in.fifo
"$0" --raw -o out.raw < in.fifo & pid=$!
exec 3>in.fifo
printf 'CQ CQ ' >&3
for i in $(seq 1 1000); do
  ls -A | grep -q '^\.out\.raw\.' && break
  sleep 0.01
done
ls -A | tr '
' ' '
kill -)") + signal_name + R"( $pid
wait $pid
echo "exit $?"
exec 3>&-
ls -A | tr '
' ' '
)";
        process_result r = run_in_shell(script, VELLOTAP_KEYER_PATH, {}, dir.path);
        const std::string temporary = r.out.substr(0, r.out.find(' '));
        EXPECT_TRUE(temporary.starts_with(".out.raw.")) << r.out;
        EXPECT_TRUE(r.out.ends_with("\nin.fifo ")) << r.out;
        EXPECT_NE(r.out.find("exit " + std::to_string(128 + (signal_name[0] == 'T' ? 15 : 1))),
                  std::string::npos)
            << r.out;
    }
}

// Standard output that is the input file is refused as a named output is,
// before anything is written; the same terminal, pipe or /dev/null on both
// sides is no file that can be destroyed.
TEST(ToolFiles, StandardOutputOverTheInputIsRefused)
{
    const struct {
        const char* program;
        std::vector<std::string> args;
        std::string shell;
        std::string err;
    } rows[] = {
        {VELLOTAP_SCOPE_PATH, {"in.wav"}, "exec \"$0\" \"$@\" 1<>in.wav",
         "vellotap-scope: standard output is the input file\n"
         "Try 'vellotap-scope --help' for more information.\n"},
        {VELLOTAP_SCOPE_PATH, {"--text", "-"}, "exec \"$0\" \"$@\" <in.wav 1<>in.wav",
         "vellotap-scope: standard output is the input file\n"
         "Try 'vellotap-scope --help' for more information.\n"},
        {VELLOTAP_SCOPE_PATH, {"--output", "/dev/stdout", "in.wav"},
         "exec \"$0\" \"$@\" 1<>in.wav",
         "vellotap-scope: the output file '/dev/stdout' is the input file\n"
         "Try 'vellotap-scope --help' for more information.\n"},
        {VELLOTAP_KEYER_PATH, {"-i", "in.wav"}, "exec \"$0\" \"$@\" 1<>in.wav",
         "vellotap-keyer: standard output is the input file\n"
         "Try 'vellotap-keyer --help' for more information.\n"},
        {VELLOTAP_KEYER_PATH, {"--raw"}, "exec \"$0\" \"$@\" <in.wav 1<>in.wav",
         "vellotap-keyer: standard output is the input file\n"
         "Try 'vellotap-keyer --help' for more information.\n"},
        {VELLOTAP_CLEAN_PATH, {"in.wav", "-"}, "exec \"$0\" \"$@\" 1<>in.wav",
         "vellotap-clean: standard output is the input file; give OUT or redirect the output\n"
         "Try 'vellotap-clean --help' for more information.\n"},
        {VELLOTAP_CLEAN_PATH, {"-", "-"}, "exec \"$0\" \"$@\" <in.wav 1<>in.wav",
         "vellotap-clean: standard output is the input file; give OUT or redirect the output\n"
         "Try 'vellotap-clean --help' for more information.\n"},
    };
    for (const auto& r : rows) {
        SCOPED_TRACE(r.shell + " " + testing::PrintToString(r.args));
        temp_dir dir;
        key(dir, "in.wav");
        const std::string recording = read_file(dir.file("in.wav"));
        process_result result = run_in_shell(r.shell, r.program, r.args, dir.path);
        EXPECT_EQ(result.err, r.err);
        EXPECT_EQ(result.exit_code, 2);
        EXPECT_EQ(read_file(dir.file("in.wav")), recording);
    }

    // /dev/null read as the input and written as the output: read as the
    // empty input it is, by all three programs that read recordings.
    const struct {
        const char* program;
        std::vector<std::string> args;
    } null_rows[] = {
        {VELLOTAP_PATH, {"-w", "/dev/null", "/dev/null"}},
        {VELLOTAP_SCOPE_PATH, {"--output", "/dev/null", "/dev/null"}},
        {VELLOTAP_CLEAN_PATH, {"/dev/null", "/dev/null"}},
        {VELLOTAP_CLEAN_PATH, {"/dev/null", "-"}},
    };
    for (const auto& r : null_rows) {
        SCOPED_TRACE(testing::PrintToString(r.args));
        process_result result = run_in_shell("exec \"$0\" \"$@\" >/dev/null", r.program, r.args, "");
        EXPECT_TRUE(result.err.ends_with("\nError: corrupted WAVE file\n")) << result.err;
        EXPECT_EQ(result.exit_code, 1);
    }
}

// User text in a message: each control byte as its C escape or \xHH, every
// other byte (UTF-8 included) as it is.
TEST(ToolFiles, ControlBytesInMessagesAreQuoted)
{
    const struct {
        const char* program;
        std::vector<std::string> args;
        std::string err;  // the first line
    } rows[] = {
        {VELLOTAP_KEYER_PATH, {"--wpm", "1\n2\x1b[7mX"},
         "vellotap-keyer: invalid value '1\\n2\\x1b[7mX' for --wpm: expected a number from 1 to "
         "100\n"},
        {VELLOTAP_KEYER_PATH, {"--wpm=\t\r\v\f\a\b\x7f\x01"},
         "vellotap-keyer: invalid value '\\t\\r\\v\\f\\a\\b\\x7f\\x01' for --wpm: expected a "
         "number from 1 to 100\n"},
        {VELLOTAP_SCOPE_PATH, {"--scale", "2\xc3\xa9\\n", "in.wav"},
         "vellotap-scope: invalid value '2\xc3\xa9\\n' for --scale: expected a number from 1 to "
         "10000\n"},
        {VELLOTAP_SCOPE_PATH, {"--sc\x1b" "ale"}, "vellotap-scope: unknown option '--sc\\x1bale'\n"},
        {VELLOTAP_SCOPE_PATH, {"a\n", "b\x1b"},
         "vellotap-scope: only one input file, not 'a\\n' and 'b\\x1b'\n"},
        {VELLOTAP_CLEAN_PATH, {"--tone", "\n"},
         "vellotap-clean: invalid value '\\n' for --tone: expected a frequency above 0 Hz\n"},
        {VELLOTAP_CLEAN_PATH, {"in.wav", "out.wav", "\x1b]0;title\x07"},
         "vellotap-clean: too many arguments: '\\x1b]0;title\\a'; give IN and OUT\n"},
        {VELLOTAP_CLEAN_PATH, {"no\nsuch.wav", "out.wav"},
         "vellotap-clean: cannot open 'no\\nsuch.wav': No such file or directory\n"},
        {VELLOTAP_SCOPE_PATH, {"no\x1b[2Jsuch.wav"},
         "vellotap-scope: cannot open 'no\\x1b[2Jsuch.wav': No such file or directory\n"},
        {VELLOTAP_KEYER_PATH, {"-i", "no\rsuch.txt", "-o", "out.wav"},
         "vellotap-keyer: cannot open 'no\\rsuch.txt': No such file or directory\n"},
    };
    temp_dir dir;
    for (const auto& r : rows) {
        SCOPED_TRACE(testing::PrintToString(r.args));
        process_result result = run_process(r.program, r.args, {}, dir.path);
        EXPECT_EQ(result.err.substr(0, result.err.find('\n') + 1), r.err);
        EXPECT_NE(result.exit_code, 0);
        EXPECT_FALSE(std::filesystem::exists(dir.file("out.wav")));
    }
}

// --help and --version that cannot be written are an error, as any other
// output is: exit 1 with the reason.
TEST(ToolFiles, HelpAndVersionIntoAFullDiskFail)
{
    const std::vector<std::pair<const char*, const char*>> programs = {
        {VELLOTAP_KEYER_PATH, "vellotap-keyer"},
        {VELLOTAP_SCOPE_PATH, "vellotap-scope"},
        {VELLOTAP_CLEAN_PATH, "vellotap-clean"},
#ifdef VELLOTAP_LISTEN_PATH
        {VELLOTAP_LISTEN_PATH, "vellotap-listen"},
#endif
    };
    for (const auto& [program, name] : programs) {
        for (const char* option : {"--help", "-V"}) {
            SCOPED_TRACE(std::string(name) + " " + option);
            process_result r = run_in_shell("exec \"$0\" \"$@\" > /dev/full", program, {option}, "");
            EXPECT_EQ(r.err, std::string(name) + ": cannot write '-': No space left on device\n");
            EXPECT_EQ(r.exit_code, 1);
        }
    }
}

}  // namespace
