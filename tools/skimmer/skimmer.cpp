/*
 * Gathers decoded characters per channel into words, and words into lines stamped with a radio
 * frequency. Characters only extend the pending word; any other item moves that word to the line.
 * Lines go out on width, on a line break or at the finish, and a failed write does not stop later
 * ones.
 */
#include "tools/skimmer/skimmer.h"

#include <cmath>

namespace {

constexpr int PREFIX_BYTES = 22;  // "  14025.3 kHz 22 WPM  "

channel_printer::channel_line* find_line(channel_printer* printer, std::uint32_t channel)
{
    for (channel_printer::channel_line& l : printer->lines)
        if (l.channel == channel) return &l;
    return nullptr;
}

bool write_line(channel_printer::channel_line& l, std::FILE* out)
{
    bool ok = true;
    if (!l.line.empty()) ok = std::fprintf(out, "%9.1f kHz %2.0f WPM  %s\n", l.khz, l.wpm, l.line.c_str()) >= 0;
    l.line.clear();
    return ok;
}

// Moves the word of `l` to its line, writing the line first when the word
// would not fit.
bool end_word(channel_printer::channel_line& l, std::FILE* out)
{
    if (l.word.empty()) return true;
    bool ok = true;
    // The newline is not counted: with 50 bytes in the line, a 7-byte word makes 22 + 50 + 1 + 7 =
    // 80 and still fits. A word is never split, so an overlong one gets a longer line.
    if (!l.line.empty() && PREFIX_BYTES + l.line.size() + 1 + l.word.size() > CHANNEL_LINE_BYTES)
        ok = write_line(l, out);
    if (!l.line.empty()) l.line += ' ';
    l.line += l.word;
    l.word.clear();
    return ok;
}

}  // namespace

double radio_khz(const frequency_plan& plan, double hz)
{
    // With base 14000, sign -1 and 1234 Hz, 13998.766 becomes 13998.8.
    return std::round((plan.base_khz + plan.sign * hz / 1000.0) * 10.0) / 10.0;
}

bool print_channel_item(channel_printer* printer, const span_item& item, std::FILE* out)
{
    channel_printer::channel_line* l = find_line(printer, item.channel);
    if (item.item.kind == listened_kind::character) {
        if (item.item.text[0] == '\0') return true;
        if (l == nullptr) {
            printer->lines.push_back({item.channel, radio_khz(printer->plan, item.hz), item.item.wpm, {}, {}});
            l = &printer->lines.back();
        }
        if (l->line.empty() && l->word.empty()) l->wpm = item.item.wpm;
        l->word += item.item.text;
        return true;
    }
    if (l == nullptr) return true;
    bool ok = end_word(*l, out);
    if (item.item.kind == listened_kind::line_break) {
        ok = write_line(*l, out) && ok;
        // Erasing invalidates l, so the write comes first; the channel's next character starts a
        // new entry at the back.
        printer->lines.erase(printer->lines.begin() + (l - printer->lines.data()));
    }
    return ok;
}

bool finish_channels(channel_printer* printer, std::FILE* out)
{
    bool ok = true;
    for (channel_printer::channel_line& l : printer->lines) {
        // The pending word must join the line before the line is written.
        ok = end_word(l, out) && ok;
        ok = write_line(l, out) && ok;
    }
    printer->lines.clear();
    return ok;
}
