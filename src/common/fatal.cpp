/*
 * Both fatal exits print their message first, then share one ending that calls the process-wide
 * handler if one is set.
 */
#include "common/fatal.h"

#include <cstdio>
#include <cstdlib>

bool debug_output = false;

namespace {

fatal_exit_handler exit_handler = nullptr;

[[noreturn]] void end_process()
{
    if (exit_handler != nullptr) {
        exit_handler();
    }
    // Also reached when the handler returns, which keeps the noreturn promise.
    std::exit(1);
}

}  // namespace

void set_fatal_exit_handler(fatal_exit_handler handler)
{
    exit_handler = handler;
}

void fatal_error(const char* message)
{
    std::fprintf(stderr, "\nError: %s\n", message);
    end_process();
}

void fatal_system_error()
{
    std::perror("\nError");
    end_process();
}
