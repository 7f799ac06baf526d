// cmake/uninstall.cmake, run as the uninstall target runs it, over a manifest
// of an installation in a scratch prefix: the files it lists go, and so do
// the folders they leave empty, but not a folder that still holds another
// program's file, nor the prefix's bin, share and share/man.

#include <gtest/gtest.h>

#include <filesystem>
#include <string>
#include <vector>

#include "support/process.h"
#include "support/temp_dir.h"

namespace {

TEST(Uninstall, RemovesTheManifestAndTheFoldersLeftEmpty)
{
    temp_dir dir;
    const std::string prefix = dir.file("prefix");
    const std::vector<std::string> installed = {
        "bin/vellotap", "bin/vellotap-keyer", "share/man/man1/vellotap.1",
        "share/doc/vellotap/README.md", "share/bash-completion/completions/vellotap"};
    std::string manifest;
    for (const std::string& file : installed) {
        std::filesystem::create_directories(std::filesystem::path(prefix + "/" + file).parent_path());
        dir.write("prefix/" + file, "x");
        manifest += prefix + "/" + file + "\n";
    }
    dir.write("prefix/share/man/man1/other.1", "another program's page");
    dir.write("install_manifest.txt", manifest);

    process_result r = run_process("/usr/bin/env", {"cmake", "-DMANIFEST=" + dir.file("install_manifest.txt"), "-P",
                                             VELLOTAP_SOURCE_DIR "/cmake/uninstall.cmake"});
    EXPECT_EQ(r.exit_code, 0) << r.err;
    for (const std::string& file : installed) {
        EXPECT_FALSE(std::filesystem::exists(prefix + "/" + file)) << file;
    }
    for (const char* kept : {"bin", "share", "share/man", "share/man/man1/other.1"}) {
        EXPECT_TRUE(std::filesystem::exists(prefix + "/" + kept)) << kept;
    }
    for (const char* gone : {"share/doc", "share/bash-completion"}) {
        EXPECT_FALSE(std::filesystem::exists(prefix + "/" + gone)) << gone;
    }

    // Without a manifest it says so and fails.
    process_result none = run_process("/usr/bin/env", {"cmake", "-DMANIFEST=" + dir.file("none.txt"), "-P",
                                                VELLOTAP_SOURCE_DIR "/cmake/uninstall.cmake"});
    EXPECT_NE(none.exit_code, 0);
    EXPECT_NE(none.err.find("nothing to uninstall"), std::string::npos) << none.err;
}

}  // namespace
