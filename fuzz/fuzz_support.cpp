#include "fuzz_support.h"

#include <csetjmp>
#include <cstdlib>
#include <sys/mman.h>
#include <unistd.h>

#include "common/fatal.h"

namespace {

std::jmp_buf fatal_jump;
std::FILE* real_stderr = nullptr;

[[noreturn]] void jump_back()
{
    std::longjmp(fatal_jump, 1);
}

// The stages write their diagnostic lines to stderr: send them nowhere, but
// keep the descriptor, where the sanitizers and the fuzzer report.
struct quiet_stderr {
    quiet_stderr()
    {
        real_stderr = stderr;
        std::FILE* null_stream = std::fopen("/dev/null", "w");
        if (null_stream != nullptr) {
            stderr = null_stream;
        }
        set_fatal_exit_handler(jump_back);
    }
} quiet;

}  // namespace

std::FILE* open_bytes(const std::uint8_t* data, std::size_t size)
{
    int descriptor = memfd_create("fuzz-input", 0);
    if (descriptor < 0) {
        std::abort();
    }
    std::size_t written = 0;
    while (written < size) {
        ssize_t n = write(descriptor, data + written, size - written);
        if (n <= 0) {
            std::abort();
        }
        written += static_cast<std::size_t>(n);
    }
    lseek(descriptor, 0, SEEK_SET);
    std::FILE* stream = fdopen(descriptor, "rb");
    if (stream == nullptr) {
        std::abort();
    }
    return stream;
}

bool run_guarded(void (*body)(void*), void* context)
{
    if (setjmp(fatal_jump) != 0) {
        return false;
    }
    body(context);
    return true;
}

void fuzz_check(bool holds, const char* what)
{
    if (!holds) {
        std::fprintf(real_stderr, "fuzz check failed: %s\n", what);
        std::abort();
    }
}
