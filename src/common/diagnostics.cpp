/*
 * Formats each line into a stack buffer and passes that to the callback, so the pointer it gets is
 * valid only during the call.
 */
#include "common/diagnostics.h"

#include <cstdarg>
#include <cstdio>

void tell_line(const diagnostics* sink, const char* format, ...)
{
    if (sink == nullptr || sink->line == nullptr) {
        return;
    }
    char line[256];
    std::va_list arguments;
    va_start(arguments, format);
    const int length = std::vsnprintf(line, sizeof line, format, arguments);
    va_end(arguments);
    if (length < 0) {
        return;
    }
    // vsnprintf returns the uncut length: 300 keeps 255, leaving out the terminator.
    const std::size_t kept = static_cast<std::size_t>(length) < sizeof line
                                 ? static_cast<std::size_t>(length)
                                 : sizeof line - 1;
    sink->line(sink->user, line, kept);
}
