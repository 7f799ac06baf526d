#include "skimmer/skimmer.h"

#include <algorithm>
#include <cmath>

namespace {

channel_printer::word* find_word(channel_printer* printer, std::uint32_t channel)
{
    for (channel_printer::word& w : printer->words)
        if (w.channel == channel) return &w;
    return nullptr;
}

// Writes the word of `channel`, if it has one, and forgets it.
bool write_word(channel_printer* printer, std::uint32_t channel, std::FILE* out)
{
    channel_printer::word* w = find_word(printer, channel);
    if (w == nullptr) return true;
    bool ok = true;
    if (!w->text.empty()) {
        const bool same_line = printer->open_channel == channel &&
                               printer->line_bytes + 1 + w->text.size() <= CHANNEL_LINE_BYTES;
        if (same_line) {
            ok = std::fprintf(out, " %s", w->text.c_str()) >= 0;
            printer->line_bytes += 1 + w->text.size();
        } else {
            if (printer->open_channel != 0) ok = std::fputc('\n', out) != EOF;
            const int prefix = std::fprintf(out, "%9.1f kHz %2.0f WPM  ", w->khz, w->wpm);
            ok = prefix >= 0 && std::fputs(w->text.c_str(), out) != EOF && ok;
            printer->open_channel = channel;
            printer->line_bytes = static_cast<std::size_t>(std::max(prefix, 0)) + w->text.size();
        }
    }
    printer->words.erase(printer->words.begin() + (w - printer->words.data()));
    return ok;
}

}  // namespace

double radio_khz(const frequency_plan& plan, double hz)
{
    return std::round((plan.base_khz + plan.sign * hz / 1000.0) * 10.0) / 10.0;
}

bool print_channel_item(channel_printer* printer, const span_item& item, std::FILE* out)
{
    switch (item.item.kind) {
    case listened_kind::character: {
        if (item.item.text[0] == '\0') return true;
        channel_printer::word* w = find_word(printer, item.channel);
        if (w == nullptr) {
            printer->words.push_back({item.channel, radio_khz(printer->plan, item.hz), item.item.wpm, {}});
            w = &printer->words.back();
        }
        w->text += item.item.text;
        return true;
    }
    case listened_kind::word_gap: return write_word(printer, item.channel, out);
    case listened_kind::line_break: {
        bool ok = write_word(printer, item.channel, out);
        if (printer->open_channel == item.channel) {
            ok = std::fputc('\n', out) != EOF && ok;
            printer->open_channel = 0;
        }
        return ok;
    }
    }
    return true;
}

bool finish_channels(channel_printer* printer, std::FILE* out)
{
    bool ok = true;
    while (!printer->words.empty()) ok = write_word(printer, printer->words.front().channel, out) && ok;
    if (printer->open_channel != 0) {
        ok = std::fputc('\n', out) != EOF && ok;
        printer->open_channel = 0;
    }
    return ok;
}
