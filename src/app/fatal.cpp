/*
 * Ends the process with a message on standard error when a status, file or allocation has failed,
 * and builds the sink for progress lines, so a checked call that returns has succeeded.
 */
#include "app/fatal.h"

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>

namespace {

void write_line_to_stderr(void*, const char* line, std::size_t length)
{
    // Room to join line and newline for a single fwrite: 511 characters still fit, while longer
    // lines go out whole in two writes.
    char text[512];
    if (length + 1 <= sizeof text) {
        std::memcpy(text, line, length);
        text[length] = '\n';
        std::fwrite(text, 1, length + 1, stderr);
    } else {
        std::fwrite(line, 1, length, stderr);
        std::fputc('\n', stderr);
    }
}

}  // namespace

void fatal_error(const char* message)
{
    std::fprintf(stderr, "\nError: %s\n", message);
    std::exit(1);
}

void fatal_system_error()
{
    // perror reads errno, so callers must let nothing change it between the failure and this call.
    std::perror("\nError");
    std::exit(1);
}

void exit_on_failure(const status& outcome)
{
    if (!outcome.ok()) {
        fatal_error(status_message(outcome));
    }
}

void* checked_malloc(std::size_t size_bytes)
{
    void* block = std::malloc(size_bytes > 0 ? size_bytes : 1);
    if (block == nullptr) {
        fatal_system_error();
    }
    return block;
}

void* checked_realloc(void* block, std::size_t size_bytes)
{
    void* grown = std::realloc(block, size_bytes);
    if (grown == nullptr) {
        fatal_system_error();
    }
    return grown;
}

diagnostics stderr_diagnostics(bool detector_tables)
{
    diagnostics sink;
    sink.line = write_line_to_stderr;
    sink.detector_tables = detector_tables;
    return sink;
}
