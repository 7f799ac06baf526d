// The bash completion script, run by bash as bash-completion runs it: the
// words of a command line in, the candidates out. The companions' options
// come from their --help, vellotap's from the script itself.

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "support/process.h"
#include "support/temp_dir.h"

namespace {

// The candidates for the last of `words` (words[0] is the program), sorted,
// one per line.
std::string complete(const temp_dir& dir, const std::vector<std::string>& words)
{
    std::string script = "source \"$0\"; COMP_WORDS=(";
    for (const std::string& word : words) {
        script += " '" + word + "'";
    }
    script += "); COMP_CWORD=" + std::to_string(words.size() - 1)
              + "; _vellotap_complete; printf '%s\\n' \"${COMPREPLY[@]}\" | sort";
    process_result r = run_process("/bin/bash", {"-c", script, VELLOTAP_SOURCE_DIR
                                                 "/completion/vellotap.bash"},
                                   {}, dir.path);
    EXPECT_EQ(r.err, "");
    return r.out;
}

TEST(Completion, OptionsValuesAndFiles)
{
#if defined(VELLOTAP_TEST_EMULATOR)
    GTEST_SKIP() << "the script runs the programs, which need the emulator here";
#endif
    temp_dir dir;
    dir.write("in.wav", "");
    dir.write("notes.txt", "");
    const struct {
        std::string program;
        std::vector<std::string> rest;
        std::string candidates;
    } rows[] = {
        {VELLOTAP_PATH, {"-"}, "-d\n-m\n-o\n-r\n-w\n"},
        {VELLOTAP_PATH, {"-w", "i"}, "in.wav\n"},
        {VELLOTAP_PATH, {"-r", "8000", ""}, "\n"},
        {VELLOTAP_PATH, {"-r", "8000", "1", "16", "n"}, "notes.txt\n"},
        {VELLOTAP_KEYER_PATH, {"--w"}, "--weight\n--wpm\n"},
        {VELLOTAP_KEYER_PATH, {"--wpm", ""}, "\n"},
        {VELLOTAP_KEYER_PATH, {"-i", "n"}, "notes.txt\n"},
        {VELLOTAP_KEYER_PATH, {"--hum"}, "--hum-hz\n--hum-level\n"},
        // Both values of a two-value option are numbers, not files.
        {VELLOTAP_KEYER_PATH, {"--noise-band", "400", ""}, "\n"},
        {VELLOTAP_KEYER_PATH, {"--noise-band", "400", "800", "n"}, "notes.txt\n"},
        {VELLOTAP_KEYER_PATH, {"--pa"}, "--pause\n--pause-max\n"},
        {VELLOTAP_SCOPE_PATH, {"--t"}, "--text\n--to\n"},
        {VELLOTAP_SCOPE_PATH, {"-r", "8000", "1", ""}, "\n"},
        {VELLOTAP_SCOPE_PATH, {"-", "i"}, "in.wav\n"},
        {VELLOTAP_CLEAN_PATH, {"--f"}, "--force\n"},
        {VELLOTAP_CLEAN_PATH, {"--tone", "7"}, "\n"},
        {VELLOTAP_CLEAN_PATH, {"in.wav", ""}, "in.wav\nnotes.txt\n"},
#ifdef VELLOTAP_LISTEN_PATH
        {VELLOTAP_LISTEN_PATH, {"--t"}, "--tone\n--tsv\n"},
        {VELLOTAP_LISTEN_PATH, {"--band", "200", ""}, "\n"},
#endif
    };
    for (const auto& r : rows) {
        std::vector<std::string> words = {r.program};
        words.insert(words.end(), r.rest.begin(), r.rest.end());
        SCOPED_TRACE(testing::PrintToString(words));
        EXPECT_EQ(complete(dir, words), r.candidates);
    }
}

}  // namespace
