/*
 * Builds the text that the program prints for decoded items, and its progress line. print_item
 * handles the items of a single signal: it passes records on to write_record, and for plain text
 * it tracks in text_printer whether a line is open and a blank is owed, which finish_text settles
 * at the end of the input. write_record keeps no state, so the output of many signals can share
 * it. The functions that return strings only build them; those that write return false on failure.
 */
#include "tools/listen/listen.h"

#include <cmath>
#include <cstring>

#include "tools/companion/cli.h"

namespace {

// A number of a record: %.Nf, or null (JSON) / the C text (TSV) when not finite.
void append_number(std::string* record, double value, int decimals, bool json)
{
    char text[64];
    if (json && !std::isfinite(value)) {
        std::snprintf(text, sizeof text, "null");
    } else {
        std::snprintf(text, sizeof text, "%.*f", decimals, value);
    }
    *record += text;
}

// The length of the UTF-8 sequence at `p` (of `left` bytes), or 0 when none
// begins there.
std::size_t utf8_length(const unsigned char* p, std::size_t left)
{
    // Needs at least one byte at `p`. An ASCII byte gives 0 too, so json_string deals with those
    // first.
    std::size_t length = 0;
    std::uint32_t lowest = 0;
    // 0xC0 and 0xC1 are left out because they could only begin overlong forms of ASCII.
    if (p[0] >= 0xC2 && p[0] <= 0xDF) {
        length = 2;
        lowest = 0x80;
    } else if (p[0] >= 0xE0 && p[0] <= 0xEF) {
        length = 3;
        lowest = 0x800;
    } else if (p[0] >= 0xF0 && p[0] <= 0xF4) {
        length = 4;
        lowest = 0x10000;
    } else {
        return 0;
    }
    if (left < length) {
        return 0;
    }
    // The shift leaves just the payload bits of the first byte: 0x1F, 0x0F or 0x07 for lengths 2,
    // 3 and 4. C3 A9 gives 0x03, then 0x03 << 6 | 0x29 = 0xE9.
    std::uint32_t code = p[0] & (0x7F >> length);
    for (std::size_t i = 1; i < length; ++i) {
        if ((p[i] & 0xC0) != 0x80) {
            return 0;
        }
        code = code << 6 | (p[i] & 0x3F);
    }
    const bool surrogate = code >= 0xD800 && code <= 0xDFFF;
    // `lowest` refuses overlong forms: E0 80 80 decodes to 0, below 0x800. The upper limit refuses
    // F4 90 80 80, which would be 0x110000.
    return code >= lowest && code <= 0x10FFFF && !surrogate ? length : 0;
}

}  // namespace

std::string json_string(const std::string& text)
{
    std::string quoted = "\"";
    // Read as unsigned, since a plain char may be negative from 0x80 on and would then pass for a
    // control character.
    const auto* bytes = reinterpret_cast<const unsigned char*>(text.data());
    for (std::size_t i = 0; i < text.size();) {
        const unsigned char byte = bytes[i];
        if (byte == '"' || byte == '\\') {
            quoted += '\\';
            quoted += static_cast<char>(byte);
            ++i;
        } else if (byte < 0x20 || byte == 0x7F) {
            char escape[8];
            std::snprintf(escape, sizeof escape, "\\u%04x", byte);
            quoted += escape;
            ++i;
        } else if (byte < 0x80) {
            quoted += static_cast<char>(byte);
            ++i;
        } else if (const std::size_t length = utf8_length(bytes + i, text.size() - i); length > 0) {
            quoted.append(text, i, length);
            i += length;
        } else {
            // Only one byte is skipped, so decoding can pick up again at the next. A cut-off E2 82
            // becomes two replacement characters.
            quoted += "\\ufffd";
            ++i;
        }
    }
    return quoted + "\"";
}

// The whole record is built in memory and handed over in one fwrite, and a short count is a
// failure. Gaps and breaks are written as words, so no item needs a literal blank or line end in
// its text field.
bool write_record(item_style style, const record_fields& fields, const listened_char& item,
                  std::uint32_t channel, std::FILE* out)
{
    const char* text = item.text;
    if (item.kind == listened_kind::word_gap) {
        text = "space";
    } else if (item.kind == listened_kind::line_break) {
        text = "newline";
    }
    std::string record;
    if (style == item_style::tsv) {
        append_number(&record, item.start_s, 3, false);
        record += '\t';
        append_number(&record, item.pitch_hz, 1, false);
        record += '\t';
        append_number(&record, item.wpm, 1, false);
        record += '\t';
        append_number(&record, item.snr_db, 1, false);
        record += '\t';
        record += text;
        // The optional columns are not padded: with `file` alone, the name takes the sixth place,
        // where the channel would otherwise stand.
        if (fields.channel) {
            record += '\t' + std::to_string(channel);
        }
        if (fields.file) {
            record += '\t' + quoted_text(fields.file_name.c_str());
        }
    } else if (style == item_style::json) {
        record = "{\"start_s\":";
        append_number(&record, item.start_s, 3, true);
        record += ",\"pitch_hz\":";
        append_number(&record, item.pitch_hz, 1, true);
        record += ",\"wpm\":";
        append_number(&record, item.wpm, 1, true);
        record += ",\"snr_db\":";
        append_number(&record, item.snr_db, 1, true);
        record += ",\"text\":" + json_string(text);
        if (fields.channel) {
            record += ",\"channel\":" + std::to_string(channel);
        }
        if (fields.file) {
            record += ",\"file\":" + json_string(fields.file_name);
        }
        record += '}';
    } else {
        return true;
    }
    record += '\n';
    return std::fwrite(record.data(), 1, record.size(), out) == record.size();
}

// The blank of a word gap is held back until a character follows, so a line never ends in one.
bool print_item(text_printer* printer, const listened_char& item, std::FILE* out)
{
    if (printer->style != item_style::plain) {
        return write_record(printer->style, printer->fields, item, 0, out);
    }
    switch (item.kind) {
    case listened_kind::character:
        // An empty character leaves a pending blank pending.
        if (item.text[0] == '\0') {
            return true;
        }
        if (printer->space_pending && std::fputc(' ', out) == EOF) {
            return false;
        }
        printer->space_pending = false;
        printer->line_open = true;
        return std::fputs(item.text, out) != EOF;
    // A gap at the start of a line is dropped, and several in a row still make one blank.
    case listened_kind::word_gap: printer->space_pending = printer->line_open; return true;
    case listened_kind::line_break:
        // The blank owed is dropped, since the line end already parts the words.
        printer->space_pending = false;
        if (!printer->line_open) {
            return true;
        }
        printer->line_open = false;
        return std::fputc('\n', out) != EOF;
    }
    return true;
}

// Writes nothing after records, since print_item never sets line_open for them. The state is
// reset, so a second call writes nothing either.
bool finish_text(text_printer* printer, std::FILE* out)
{
    printer->space_pending = false;
    if (!printer->line_open) {
        return true;
    }
    printer->line_open = false;
    return std::fputc('\n', out) != EOF;
}

std::string shell_quote(const std::string& text)
{
    // An empty text must be quoted as '', or the shell would see no argument at all.
    bool plain = !text.empty();
    for (char c : text) {
        const bool safe = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9')
            || std::strchr("%+,-./:=@_", c) != nullptr;
        // strchr also finds the NUL that ends its string, so a NUL byte has to be ruled out
        // separately.
        plain = plain && safe && c != '\0';
    }
    if (plain) {
        return text;
    }
    std::string quoted = "'";
    for (char c : text) {
        if (c == '\'') {
            // Nothing can be escaped inside single quotes, so the quoting is closed, an escaped
            // quote added, and the quoting opened again.
            quoted += "'\\''";
        } else {
            quoted += c;
        }
    }
    return quoted + "'";
}

namespace {

std::string clock_text(double seconds, bool hours)
{
    // Negative and NaN times fail the comparison and show as 0.
    const long long whole = seconds > 0 ? static_cast<long long>(std::floor(seconds)) : 0;
    char text[32];
    if (hours) {
        std::snprintf(text, sizeof text, "%lld:%02lld:%02lld", whole / 3600, whole / 60 % 60,
                      whole % 60);
    } else {
        std::snprintf(text, sizeof text, "%lld:%02lld", whole / 60, whole % 60);
    }
    return text;
}

}  // namespace

// The total alone picks the form of both times, so they match: 1512 s of 3600 s reads "0:25:12 of
// 1:00:00", while 72 s of 600 s reads "1:12 of 10:00".
std::string progress_text(const std::string& name, double share, double done_s, double total_s)
{
    const bool hours = total_s >= 3600;
    // Rounded down, so a share of 0.999 shows 99% and 100% appears only at the end. Shares outside
    // 0 to 1 are clamped, but done_s is shown as given.
    const double percent = std::floor(100 * (share < 0 ? 0 : share > 1 ? 1 : share));
    char text[16];
    std::snprintf(text, sizeof text, "%.0f%%", percent);
    return name + " " + text + " (" + clock_text(done_s, hours) + " of "
        + clock_text(total_s, hours) + ")";
}
