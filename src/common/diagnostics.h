#pragma once

#include <cstddef>

// Where the stages send the lines that tell what they read and did ("  bias
// adjust:   0"), instead of printing them: a callback the caller chooses,
// handed each line without its line end. The sink is passed to each stage
// that has lines to tell; a null sink, or one without a callback, drops them.
using diagnostic_line_callback = void (*)(void* user, const char* line, std::size_t length);

struct diagnostics {
    diagnostic_line_callback line = nullptr;
    void* user = nullptr;  // handed back to `line`, not owned
    // The keying detector's timing table and symbol dump (vellotap -d) are
    // told only when this is set.
    bool detector_tables = false;
};

// Formats one line like printf (at most 255 bytes; a longer one is cut) and
// hands it to the sink's callback. Does nothing for a null sink or callback.
void tell_line(const diagnostics* sink, const char* format, ...)
    __attribute__((format(printf, 2, 3)));

// Whether the sink wants the detector's tables.
inline bool wants_detector_tables(const diagnostics* sink)
{
    return sink != nullptr && sink->line != nullptr && sink->detector_tables;
}
