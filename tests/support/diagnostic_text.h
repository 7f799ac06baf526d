#pragma once

#include <string>

#include "common/diagnostics.h"

// A diagnostics sink that keeps the lines it is told, each with a line end
// after it: the text the programs write to standard error for them.
struct diagnostic_text {
    std::string text;

    // A sink into `text`; with `detector_tables`, one that asks for the
    // detector's tables too. Valid while this object lives.
    diagnostics sink(bool detector_tables = false)
    {
        diagnostics d;
        d.line = [](void* user, const char* line, std::size_t length) {
            auto* self = static_cast<diagnostic_text*>(user);
            self->text.append(line, length);
            self->text += '\n';
        };
        d.user = this;
        d.detector_tables = detector_tables;
        return d;
    }
};
