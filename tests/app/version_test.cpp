// One version everywhere a user sees one: the banner, the tools' --version,
// the Debian package, the manual pages and the changelog's newest entry.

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

    const struct {
        const char* name;
        const char* path;
    } tools[] = {
        {"vellotap-keyer", VELLOTAP_KEYER_PATH},
        {"vellotap-scope", VELLOTAP_SCOPE_PATH},
        {"vellotap-clean", VELLOTAP_CLEAN_PATH},
#ifdef VELLOTAP_LISTEN_PATH
        {"vellotap-listen", VELLOTAP_LISTEN_PATH},
        {"vellotap-skimmer", VELLOTAP_SKIMMER_PATH},
#endif
    };
    for (const auto& tool : tools) {
        SCOPED_TRACE(tool.name);
        process_result result = run_process(tool.path, {"--version"});
        EXPECT_EQ(result.out, std::string(tool.name) + " " + version + "\n");
        EXPECT_EQ(result.exit_code, 0);
    }

    EXPECT_EQ(std::string(VELLOTAP_PACKAGE_VERSION), version);

    // Every program is installed, with a manual page: .TH NAME 1 DATE
    // "vellotap VERSION" "User Commands".
    const std::string source = VELLOTAP_SOURCE_DIR;
    std::string installed = "vellotap vellotap-keyer vellotap-scope vellotap-clean";
#ifdef VELLOTAP_LISTEN_PATH
    installed += " vellotap-listen vellotap-skimmer";
#endif
    EXPECT_EQ(std::string(VELLOTAP_INSTALLED_PROGRAMS), installed);
    std::istringstream programs(VELLOTAP_INSTALLED_PROGRAMS);
    for (std::string program; programs >> program;) {
        SCOPED_TRACE(program);
        std::string page = read_file(source + "/man/" + program + ".1");
        EXPECT_EQ(text_after(page, "\"vellotap ", '"'), version);
    }
    EXPECT_EQ(text_after(read_file(source + "/CHANGELOG.md"), "\n## ", ' '), version);
}

}  // namespace
