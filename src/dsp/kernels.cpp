/*
 * Chooses the kernel path from the environment and the processor, and keeps it for the process.
 */
#include "dsp/kernels.h"

#include <cstdlib>
#include <cstring>

namespace {

kernel_path choose_kernel_path()
{
    const char* forced = std::getenv("VELLOTAP_KERNELS");
    // Only the exact value "portable" counts; "sse2" is ignored and detection decides.
    if (forced != nullptr && std::strcmp(forced, "portable") == 0) {
        return kernel_path::portable;
    }
#if defined(__x86_64__)
    return __builtin_cpu_supports("avx2") ? kernel_path::avx2 : kernel_path::sse2;
#else
    return kernel_path::portable;
#endif
}

}  // namespace

kernel_path active_kernel_path()
{
    // Initialised once, even when threads race to the first call; later environment changes have
    // no effect.
    static const kernel_path path = choose_kernel_path();
    return path;
}

const char* kernel_path_name(kernel_path path)
{
    switch (path) {
    case kernel_path::sse2: return "sse2";
    case kernel_path::avx2: return "avx2";
    case kernel_path::portable: break;
    }
    return "portable";
}
