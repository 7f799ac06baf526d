#pragma once

#include <cstddef>
#include <cstdio>
#include <string>

#include "listen/listener.h"

// What vellotap-listen writes: the decoded items as plain text or as
// tab-separated lines, and its progress line.

// Where the output of one input stands.
struct text_printer {
    bool tsv = false;
    bool line_open = false;      // text has been written since the last line end
    bool space_pending = false;  // a word gap waits for the next character
};

// Writes `item` to `out`. Plain text: a character as it is; a word gap as one
// blank, written only once a character follows on the same line; a line
// break as a line end after text. TSV: one line per item, "START\tPITCH\t
// WPM\tSNR\tTEXT\n" with START in seconds to 3 decimals, the others to 1,
// and TEXT the character, "space" for a word gap or "newline" for a line
// break. Returns false when a write fails.
bool print_item(text_printer* printer, const listened_char& item, std::FILE* out);

// Ends the text of one input: a line end after text left open. Returns false
// when the write fails.
bool finish_text(text_printer* printer, std::FILE* out);

// `text` quoted for a POSIX shell when it holds anything but letters, digits
// and "%+,-./:=@_" ("it's" becomes 'it'\''s').
std::string shell_quote(const std::string& text);

// The progress line: "NAME 42% (25:12 of 1:00:00)", the times as M:SS, or
// H:MM:SS from an hour of `total_s` on. `share` is 0 to 1.
std::string progress_text(const std::string& name, double share, double done_s, double total_s);
