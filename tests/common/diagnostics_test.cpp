/*
 * Checks how diagnostic lines reach a callback and how a status turns into its message. The sink
 * carries a callback and a user pointer; here the pointer leads to a record that gathers the lines
 * for comparison afterwards.
 */
#include "common/diagnostics.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "common/status.h"

namespace {

struct told_lines {
    std::vector<std::string> lines;
    bool terminated = true;  // every line had its zero byte where its length ends
};

// Reads line[length], one past the text, so the sender must put a zero byte there; one line
// without it leaves `terminated` false for good.
void keep(void* user, const char* line, std::size_t length)
{
    auto* told = static_cast<told_lines*>(user);
    told->lines.emplace_back(line, length);
    told->terminated = told->terminated && line[length] == '\0';
}

// A line is formatted whole up to 255 bytes and cut there beyond; a sink
// without a callback, or none, drops it.
TEST(TellLine, FormatsEachLineAndCutsALongOne)
{
    const std::string long_word(300, 'x');
    told_lines told;
    diagnostics sink;
    sink.line = keep;
    sink.user = &told;
    tell_line(&sink, "  bias adjust:   %d", -12);
    tell_line(&sink, "%s", "");
    tell_line(&sink, "%s", long_word.c_str());
    tell_line(nullptr, "dropped %d", 1);
    diagnostics silent;
    tell_line(&silent, "dropped %d", 2);
    // Three lines, not five: the calls without a sink or a callback added nothing, and the 300
    // letters were cut to 255.
    EXPECT_EQ(told.lines, (std::vector<std::string>{"  bias adjust:   -12", "", long_word.substr(0, 255)}));
    EXPECT_TRUE(told.terminated);
    EXPECT_FALSE(wants_detector_tables(&silent));
    sink.detector_tables = true;
    EXPECT_TRUE(wants_detector_tables(&sink));
    silent.detector_tables = true;
    EXPECT_FALSE(wants_detector_tables(&silent)) << "no callback, no tables";
}

TEST(StatusMessage, SystemErrorsTellTheirErrno)
{
    EXPECT_STREQ(status_message(out_of_memory()), "Cannot allocate memory");
    // On Linux errno 2 is ENOENT, whose text this is.
    EXPECT_STREQ(status_message(system_failure(2)), "No such file or directory");
    EXPECT_STREQ(status_message(failure(error_code::no_channels)), "the WAVE file doesn't have channels");
    EXPECT_TRUE(status{}.ok());
    EXPECT_FALSE(out_of_memory().ok());
}

}  // namespace
