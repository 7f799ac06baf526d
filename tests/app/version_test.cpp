// One version everywhere a user sees one: the banner, vellotap-keyer
// --version, the Debian package, the manual pages and the changelog's newest
// entry.

#include <gtest/gtest.h>

#include <sstream>
#include <string>

#include "common/version.h"
#include "support/process.h"
#include "support/temp_dir.h"

namespace {

// The text between `prefix` and the next `end` in `text`, or "(none)".
std::string text_after(const std::string& text, const std::string& prefix, char end)
{
    std::size_t start = text.find(prefix);
    if (start == std::string::npos) {
        return "(none)";
    }
    start += prefix.size();
    return text.substr(start, text.find(end, start) - start);
}

TEST(Version, EveryPlaceShowsTheSameVersion)
{
    const std::string version = VELLOTAP_VERSION;
    ASSERT_FALSE(version.empty());

    process_result banner = run_vellotap({});
    EXPECT_EQ(text_after(banner.err, "\nVELLOTAP ", '\n'), version);

    process_result keyer = run_process(VELLOTAP_KEYER_PATH, {"--version"});
    EXPECT_EQ(text_after(keyer.out, "vellotap-keyer ", '\n'), version);
    EXPECT_EQ(keyer.exit_code, 0);

    EXPECT_EQ(std::string(VELLOTAP_PACKAGE_VERSION), version);

    // Every installed program has a manual page: .TH NAME 1 DATE "vellotap
    // VERSION" "User Commands".
    const std::string source = VELLOTAP_SOURCE_DIR;
    ASSERT_NE(std::string(VELLOTAP_INSTALLED_PROGRAMS), "");
    std::istringstream programs(VELLOTAP_INSTALLED_PROGRAMS);
    for (std::string program; programs >> program;) {
        SCOPED_TRACE(program);
        std::string page = read_file(source + "/man/" + program + ".1");
        EXPECT_EQ(text_after(page, "\"vellotap ", '"'), version);
    }
    EXPECT_EQ(text_after(read_file(source + "/CHANGELOG.md"), "\n## ", ' '), version);
}

}  // namespace
