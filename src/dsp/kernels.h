#pragma once

// Which form of the processor-specific kernels runs: one decision for the
// whole process, taken at the first call and kept. The resampler and the
// level conditioning have a portable form of each kernel, which every
// processor runs, and on x86-64 forms in SSE2 (which every x86-64 processor
// has) and AVX2, bit for bit the same, which run where the processor has
// them. Setting VELLOTAP_KERNELS=portable in the environment makes the
// portable forms run everywhere, so that tests can run them on an x86-64
// machine too.
enum class kernel_path {
    portable,
    sse2,  // x86-64 without AVX2
    avx2,
};

// The path in force. Prints nothing.
kernel_path active_kernel_path();

// "portable", "sse2" or "avx2".
const char* kernel_path_name(kernel_path path);
