// The program's console behaviour, run as a process: arguments and input in,
// both output streams and the exit code out.

#include <gtest/gtest.h>

#include <filesystem>
#include <string>
#include <vector>

#include "support/process.h"
#include "support/temp_dir.h"
#include "support/vellotap_output.h"

namespace {

// Builds the whole usage text, blank lines included, because the test compares it as one string.
// The name is a parameter since the expected line shows the program's path, VELLOTAP_PATH, rather
// than a bare name.
std::string usage(const std::string& name)
{
    return "\nUsage: " + name + " [options] <file.WAV/TXT>\n\nOptions:\n"
           "-r F C B  consider the file as raw headerless PCM data, you must specify the\n"
           "          Frequency, Channels and Bits like -r 44100 2 16\n"
           "-o        disable the automatic optimizations: DC bias adjust and normalize.\n"
           "          use this option only if your file is already clean and normalized\n"
           "-w FILE   debug option for dumping the handled samples from the memory to FILE\n"
           "-m        morse notation output (like ...___... instead of SOS)\n"
           "-d        debug info\n\n"
           "Note: the input file can be a PCM WAV audio file or also a text file which uses\n"
           "      the dotlinespace notation, like ._ or .-\n\n";
}

TEST(Cli, WithoutArgumentsPrintsTheUsage)
{
    // An empty argument list ends with exit code 1, yet the usage goes to standard output;
    // standard error holds the banner alone.
    process_result r = run_vellotap({});
    EXPECT_EQ(r.out, usage(VELLOTAP_PATH));
    EXPECT_EQ(r.err, BANNER);
    EXPECT_EQ(r.exit_code, 1);
}

// One run and what it must give. `out` is the whole of standard output, while the loop puts the
// banner in front of `err`, so an empty `err` still demands the banner and nothing more.
struct cli_case {
    const char* what;
    std::vector<std::string> args;
    std::string out;
    std::string err;  // after the banner
    int exit_code;
};

// Each case runs in a directory holding sos.txt, NOTES.TXT and a.Txt, which
// spell SOS, and a few more files.
TEST(Cli, ReadsOptionsAndDecodesTextFiles)
{
    temp_dir dir;
    for (const char* name : {"sos.txt", "NOTES.TXT", "a.Txt"}) {
        dir.write(name, "... --- ...\n");
    }
    // Two spaces and a slash both part words, so this decodes to "A B C". Nothing follows the last
    // letter and no space ends the result, unlike sos.txt, whose newline goes with the trailing
    // space in "SOS ".
    dir.write("words.txt", ".-  -... / -.-.");
    dir.write("empty.txt", "");

    const std::string sos = "SOS ";
    // The last argument is taken as the input and those before it as options: {"sos.txt", "-d"}
    // fails on sos.txt, and a lone -d is opened as a file. Argument errors go to standard output.
    // A missing file or a directory gives output on both streams, the "- open" line on standard
    // output and the error on standard error. A -r that runs short prints neither, so only exit
    // code 1 tells of it.
    const cli_case cases[] = {
        {"plain text file", {"sos.txt"}, decoded_output("sos.txt", sos), "", 0},
        {"upper-case extension", {"NOTES.TXT"}, decoded_output("NOTES.TXT", sos), "", 0},
        {"mixed-case extension", {"a.Txt"}, decoded_output("a.Txt", sos), "", 0},
        {"word gaps", {"words.txt"}, decoded_output("words.txt", "A B C"), "", 0},
        {"notation", {"-m", "sos.txt"}, decoded_output("sos.txt", "... ___ ... / "), "", 0},
        {"slash prefix", {"/m", "sos.txt"}, decoded_output("sos.txt", "... ___ ... / "), "", 0},
        {"empty decode", {"empty.txt"}, decoded_output("empty.txt", ""), "", 0},
        {"audio options do nothing for text",
         {"-r", "8000", "1", "16", "-o", "-w", "dump.wav", "-d", "sos.txt"},
         decoded_output("sos.txt", sos), "", 0},
        {"options repeat", {"-m", "-m", "-d", "-d", "sos.txt"},
         decoded_output("sos.txt", "... ___ ... / "), "", 0},
        {"a lone option is the input name", {"-d"}, "- open -d\n", "\nError: No such file or directory\n", 1},
        {"two-letter argument", {"-dm", "sos.txt"}, "\nError: wrong argument (-dm)\n", "", 1},
        {"one-letter argument", {"-", "sos.txt"}, "\nError: wrong argument (-)\n", "", 1},
        {"no dash", {"sos.txt", "-d"}, "\nError: wrong argument (sos.txt)\n", "", 1},
        {"unknown option", {"-x", "sos.txt"}, "\nError: wrong option (-x)\n", "", 1},
        {"options are case-sensitive", {"-D", "sos.txt"}, "\nError: wrong option (-D)\n", "", 1},
        {"unknown option after good ones", {"-m", "/q", "sos.txt"}, "\nError: wrong option (/q)\n",
         "", 1},
        {"-r runs short silently", {"-r", "8000", "1"}, "", "", 1},
        {"-r runs short before the input", {"-d", "-r", "8000"}, "", "", 1},
        {"missing file", {"missing.txt"}, "- open missing.txt\n",
         "\nError: No such file or directory\n", 1},
        {"missing file of any name", {"-m", "missing.wav"}, "- open missing.wav\n",
         "\nError: No such file or directory\n", 1},
        {"a directory", {"sub.txt"}, "- open sub.txt\n", "\nError: Is a directory\n", 1},
    };
    // The directory case needs this before the loop starts; the table holds only strings, so
    // creating it here is early enough.
    std::filesystem::create_directory(dir.file("sub.txt"));
    for (const cli_case& c : cases) {
        SCOPED_TRACE(c.what);
        process_result r = run_vellotap(c.args, {}, dir.path);
        EXPECT_EQ(r.out, c.out);
        EXPECT_EQ(r.err, BANNER + c.err);
        EXPECT_EQ(r.exit_code, c.exit_code);
    }
    EXPECT_FALSE(std::filesystem::exists(dir.file("dump.wav")));  // -w does nothing for text
}

}  // namespace
