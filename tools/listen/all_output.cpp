#include "tools/listen/all_output.h"

#include <algorithm>
#include <cmath>

#include "tools/listen/listen.h"
#include "tools/listen/waterfall.h"

namespace {

all_printer::word* find_word(all_printer* printer, std::uint32_t channel)
{
    for (all_printer::word& w : printer->words) {
        if (w.channel == channel) return &w;
    }
    return nullptr;
}

// Writes the word of `channel`, if it has one, and forgets it.
bool write_word(all_printer* printer, std::uint32_t channel, std::FILE* out)
{
    all_printer::word* w = find_word(printer, channel);
    if (w == nullptr) return true;
    bool ok = true;
    if (!w->text.empty()) {
        bool same_line = printer->open_channel == channel &&
                         printer->line_bytes + 1 + w->text.size() <= ALL_LINE_BYTES;
        if (same_line) {
            ok = std::fprintf(out, " %s", w->text.c_str()) >= 0;
            printer->line_bytes += 1 + w->text.size();
        } else {
            if (printer->open_channel != 0) ok = std::fputc('\n', out) != EOF;
            int prefix = std::fprintf(out, "%5.0f Hz %2.0f WPM  ", w->pitch_hz, w->wpm);
            ok = prefix >= 0 && std::fputs(w->text.c_str(), out) != EOF && ok;
            printer->open_channel = channel;
            printer->line_bytes = static_cast<std::size_t>(std::max(prefix, 0)) + w->text.size();
        }
    }
    printer->words.erase(printer->words.begin() + (w - printer->words.data()));
    return ok;
}

bool write_tsv(const multi_listened& item, std::FILE* out)
{
    text_printer one;
    one.tsv = true;
    return print_item(&one, item.item, out);
}

bool earlier(const multi_listened& a, const multi_listened& b)
{
    if (a.item.start_s != b.item.start_s) return a.item.start_s < b.item.start_s;
    return a.channel < b.channel;
}

}  // namespace

bool print_all_item(all_printer* printer, const multi_listened& item, std::FILE* out)
{
    if (printer->tsv) {
        // Kept sorted by start; a signal's own items come in order, so the
        // place is found from the back.
        auto at = std::upper_bound(printer->waiting.begin(), printer->waiting.end(), item, earlier);
        printer->waiting.insert(at, item);
        return true;
    }
    switch (item.item.kind) {
    case listened_kind::character: {
        if (item.item.text[0] == '\0') return true;
        all_printer::word* w = find_word(printer, item.channel);
        if (w == nullptr) {
            printer->words.push_back({item.channel, item.item.pitch_hz, item.item.wpm, {}});
            w = &printer->words.back();
        }
        w->text += item.item.text;
        return true;
    }
    case listened_kind::word_gap:
        return write_word(printer, item.channel, out);
    case listened_kind::line_break: {
        bool ok = write_word(printer, item.channel, out);
        if (printer->open_channel == item.channel) {
            ok = std::fputc('\n', out) != EOF && ok;
            printer->open_channel = 0;
            printer->line_bytes = 0;
        }
        return ok;
    }
    }
    return true;
}

bool print_all_due(all_printer* printer, double now_s, std::FILE* out)
{
    std::size_t due = 0;
    bool ok = true;
    while (due < printer->waiting.size() && printer->waiting[due].item.start_s <= now_s - ALL_TSV_HOLD_S) {
        ok = write_tsv(printer->waiting[due], out) && ok;
        ++due;
    }
    printer->waiting.erase(printer->waiting.begin(), printer->waiting.begin() + static_cast<std::ptrdiff_t>(due));
    return ok;
}

bool finish_all(all_printer* printer, std::FILE* out)
{
    bool ok = true;
    for (const multi_listened& item : printer->waiting) ok = write_tsv(item, out) && ok;
    printer->waiting.clear();
    while (!printer->words.empty()) ok = write_word(printer, printer->words.front().channel, out) && ok;
    if (printer->open_channel != 0) {
        ok = std::fputc('\n', out) != EOF && ok;
        printer->open_channel = 0;
        printer->line_bytes = 0;
    }
    return ok;
}

listener_status listen_all(audio_reader* reader, const multi_listener_settings& settings,
                           all_printer* printer, waterfall* picture, std::FILE* out,
                           const listen_all_watch& watch, audio_status* read, bool* heard,
                           bool* written)
{
    *heard = false;
    multi_listener* ears = nullptr;
    const audio_info& info = audio_reader_info(reader);
    listener_status made = multi_listener_create(static_cast<std::int32_t>(info.format.rate_hz), settings, &ears);
    if (made != listener_status::ok) return made;
    listener_status result = listener_status::ok;
    multi_listened items[64];
    auto drain = [&](bool end) {
        bool wrote = false;
        for (std::size_t n; (n = multi_listener_take(ears, items, 64)) > 0;) {
            for (std::size_t i = 0; i < n; ++i) {
                *written = print_all_item(printer, items[i], out) && *written;
                if (picture != nullptr) waterfall_label(picture, items[i]);
            }
            wrote = true;
        }
        double now = multi_listener_time_s(ears);
        *written = (end ? finish_all(printer, out) : print_all_due(printer, now, out)) && *written;
        if (wrote || end) *written = std::fflush(out) == 0 && *written;
    };
    for (;;) {
        const float* samples = nullptr;
        std::size_t count = 0;
        *read = audio_reader_next(reader, &samples, &count);
        if (!audio_ok(*read) || count == 0) break;
        listener_status fed = multi_listener_feed(ears, samples, count);
        if (fed != listener_status::ok) result = fed;
        if (picture != nullptr) waterfall_feed(picture, samples, count);
        drain(false);
        if (!*written) break;
        if (watch.after_piece != nullptr) watch.after_piece(watch.context, reader);
    }
    multi_listener_flush(ears);
    if (*written) drain(true);
    *heard = multi_listener_heard_signal(ears);
    multi_listener_destroy(ears);
    return result;
}
