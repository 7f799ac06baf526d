#include "tools/listen/listen.h"

#include <cmath>
#include <cstring>

bool print_item(text_printer* printer, const listened_char& item, std::FILE* out)
{
    if (printer->tsv) {
        const char* text = item.text;
        if (item.kind == listened_kind::word_gap) {
            text = "space";
        } else if (item.kind == listened_kind::line_break) {
            text = "newline";
        }
        return std::fprintf(out, "%.3f\t%.1f\t%.1f\t%.1f\t%s\n", item.start_s, item.pitch_hz,
                            item.wpm, item.snr_db, text)
            >= 0;
    }
    switch (item.kind) {
    case listened_kind::character:
        if (item.text[0] == '\0') {
            return true;
        }
        if (printer->space_pending && std::fputc(' ', out) == EOF) {
            return false;
        }
        printer->space_pending = false;
        printer->line_open = true;
        return std::fputs(item.text, out) != EOF;
    case listened_kind::word_gap: printer->space_pending = printer->line_open; return true;
    case listened_kind::line_break:
        printer->space_pending = false;
        if (!printer->line_open) {
            return true;
        }
        printer->line_open = false;
        return std::fputc('\n', out) != EOF;
    }
    return true;
}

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
    bool plain = !text.empty();
    for (char c : text) {
        const bool safe = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9')
            || std::strchr("%+,-./:=@_", c) != nullptr;
        plain = plain && safe && c != '\0';
    }
    if (plain) {
        return text;
    }
    std::string quoted = "'";
    for (char c : text) {
        if (c == '\'') {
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

std::string progress_text(const std::string& name, double share, double done_s, double total_s)
{
    const bool hours = total_s >= 3600;
    const double percent = std::floor(100 * (share < 0 ? 0 : share > 1 ? 1 : share));
    char text[16];
    std::snprintf(text, sizeof text, "%.0f%%", percent);
    return name + " " + text + " (" + clock_text(done_s, hours) + " of "
        + clock_text(total_s, hours) + ")";
}
