#pragma once

#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <string>

#include "listen/listener.h"

// What vellotap-listen writes: the decoded items as plain text or as
// tab-separated lines, and its progress line.

// How items are written: as text, as tab-separated lines, or as JSON Lines.
enum class item_style : std::uint8_t { plain, tsv, json };

// The fields of a record (a TSV line or a JSON object) besides the item's
// own: its channel (with --all) and the input's name (with several inputs).
struct record_fields {
    bool channel = false;
    bool file = false;
    std::string file_name;  // as given, "-" for standard input
};

// Writes `item` of `channel` as one record ending in a line end. TSV:
// "START\tPITCH\tWPM\tSNR\tTEXT", then "\tCHANNEL" and "\tFILE" when
// `fields` asks for them, with START in seconds to 3 decimals, the others to
// 1, TEXT the character, "space" for a word gap or "newline" for a line
// break, and FILE through quoted_text (a tab in a name as \t). JSON: an
// object of the same fields, {"start_s":0.102,"pitch_hz":700.0,"wpm":20.0,
// "snr_db":-3.2,"text":"C","channel":1,"file":"a.wav"}, the strings
// escaped as JSON asks (a byte that is no part of UTF-8 as U+FFFD), a
// number that is not finite as null. Plain: nothing (see print_item).
// Returns false when a write fails.
bool write_record(item_style style, const record_fields& fields, const listened_char& item,
                  std::uint32_t channel, std::FILE* out);

// `text` as a JSON string, quotes included.
std::string json_string(const std::string& text);

// Where the output of one input stands.
struct text_printer {
    item_style style = item_style::plain;
    record_fields fields;        // of the records (channel stays false)
    bool line_open = false;      // text has been written since the last line end
    bool space_pending = false;  // a word gap waits for the next character
};

// Writes `item` to `out`. Plain text: a character as it is; a word gap as one
// blank, written only once a character follows on the same line; a line
// break as a line end after text. TSV and JSON: one record per item
// (write_record). Returns false when a write fails.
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
