#include "dsp/kernels.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <cstring>

namespace {

// The suite runs once as it is and once with VELLOTAP_KERNELS=portable; this
// test fails when the setting does not reach the kernels, so the second run
// cannot pass on the wide kernels unnoticed.
TEST(KernelPath, FollowsTheEnvironment)
{
    const char* forced = std::getenv("VELLOTAP_KERNELS");
    if (forced != nullptr && std::strcmp(forced, "portable") == 0) {
        EXPECT_EQ(active_kernel_path(), kernel_path::portable);
    } else {
#if defined(__x86_64__)
        EXPECT_NE(active_kernel_path(), kernel_path::portable);
#else
        EXPECT_EQ(active_kernel_path(), kernel_path::portable);
#endif
    }
    EXPECT_STREQ(kernel_path_name(active_kernel_path()),
                 active_kernel_path() == kernel_path::avx2   ? "avx2"
                 : active_kernel_path() == kernel_path::sse2 ? "sse2"
                                                             : "portable");
}

}  // namespace
