/*
 * Turns the decoded items of many signals into one output stream. In plain style, characters
 * gather in an over of their channel, and the list of overs is a queue: its front gets the
 * output's one unfinished line, and the rest wait. In the record styles, items are held sorted by
 * start for a fixed time, so that late ones from other signals fall into place. listen_all drives
 * both: it feeds a piece of audio, drains the items, writes what is due and flushes, then finishes
 * everything at the end of input. A failed write is reported as false, but the printer's state
 * still moves on.
 */
#include "tools/listen/all_output.h"

#include <algorithm>
#include <cmath>

#include "tools/listen/waterfall.h"

namespace {

using over = all_printer::over;

// An ended over may still wait in the list while its channel sends again, so ended ones are
// skipped. At most one over of a channel is still going. The pointer holds only until the list
// next grows or shrinks.
over* find_over(all_printer* printer, std::uint32_t channel)
{
    for (over& o : printer->overs) {
        if (o.channel == channel && !o.ended) return &o;
    }
    return nullptr;
}

bool emit(all_printer* printer, const std::string& text, std::FILE* out)
{
    // With nothing to write, before_write is not called either, so a progress line stays up.
    if (text.empty()) return true;
    if (printer->before_write) printer->before_write();
    return std::fwrite(text.data(), 1, text.size(), out) == text.size();
}

// The text of `o` not written yet: the line's head if it has not begun, and
// its complete words.
std::string take_text(over* o)
{
    std::string text;
    if (!o->begun) {
        char head[64];
        std::snprintf(head, sizeof head, "#%u %5.0f Hz %2.0f WPM  ", o->channel, o->pitch_hz, o->wpm);
        text = head;
        o->begun = true;
    }
    // Each stored word carries its blank in front, and the head already ends in two: " CQ CQ"
    // first goes out as "CQ CQ", a later " DE" as it is.
    if (!o->words.empty()) {
        text.append(o->words, o->has_word ? 0 : 1, std::string::npos);  // no blank before the first
        o->has_word = true;
        o->words.clear();
    }
    return text;
}

// Completes the word `o` is receiving.
void complete_word(over* o)
{
    if (o->word.empty()) return;
    o->words += ' ' + o->word;
    o->word.clear();
}

// Gives the output, while no line stands open, to the overs in their order:
// each one that has ended written whole, the first one still going begun and
// left open.
bool pass_the_line(all_printer* printer, std::FILE* out)
{
    bool ok = true;
    // Setting open_channel ends the loop, so no channel may be numbered 0. An over may be opened
    // before it has a complete word: its head is then written alone.
    while (printer->open_channel == 0 && !printer->overs.empty()) {
        over& next = printer->overs.front();
        if (next.ended) {
            // The write stands left of &&, so it is still tried, and the queue still moves on,
            // after an earlier one has failed.
            ok = emit(printer, take_text(&next) + '\n', out) && ok;
            printer->overs.erase(printer->overs.begin());
        } else {
            ok = emit(printer, take_text(&next), out) && ok;
            printer->open_channel = next.channel;
        }
    }
    return ok;
}

// Ends the over `o`: its line is ended at once when it stands open, and
// written in its turn otherwise.
bool end_over(all_printer* printer, over* o, std::FILE* out)
{
    // The last word may have had no gap after it; it must be completed before the text is taken.
    complete_word(o);
    o->ended = true;
    bool ok = true;
    if (printer->open_channel == o->channel) {
        ok = emit(printer, take_text(o) + '\n', out);
        printer->open_channel = 0;
        // The index comes from the pointer's distance to the first element. From here on `o` no
        // longer points to this over, so callers must not use it after end_over.
        printer->overs.erase(printer->overs.begin() + (o - printer->overs.data()));
    }
    // Does nothing while another over's line stands open; this over then waits, ended, in the
    // list.
    return pass_the_line(printer, out) && ok;
}

bool write_record_of(const all_printer& printer, const multi_listened& item, std::FILE* out)
{
    return write_record(printer.style, printer.fields, item.item, item.channel, out);
}

// Equal starts are ordered by channel, so records that begin together come out in a fixed order.
bool earlier(const multi_listened& a, const multi_listened& b)
{
    if (a.item.start_s != b.item.start_s) return a.item.start_s < b.item.start_s;
    return a.channel < b.channel;
}

}  // namespace

// In plain style a character only extends its over's word. Output happens when a gap completes a
// word, or when a character comes so late that the channel's previous over has to end first.
bool print_all_item(all_printer* printer, const multi_listened& item, std::FILE* out)
{
    if (printer->style != item_style::plain) {
        // Kept sorted by start; a signal's own items come in order, so the
        // place is found from the back.
        auto at = std::upper_bound(printer->waiting.begin(), printer->waiting.end(), item, earlier);
        // upper_bound places an item after its equals, so two of one channel with the same start
        // keep their order of arrival.
        printer->waiting.insert(at, item);
        return true;
    }
    bool ok = true;
    over* o = find_over(printer, item.channel);
    if (item.item.kind == listened_kind::character) {
        // An empty text neither begins an over nor moves last_end_s, so it cannot bridge a pause.
        if (item.item.text[0] == '\0') return true;
        // print_all_due runs only after a whole batch of items, which may hold characters from
        // both sides of a pause, so the pause is also checked here.
        if (o != nullptr && item.item.start_s - o->last_end_s >= ALL_OVER_PAUSE_S) {
            ok = end_over(printer, o, out);
            o = nullptr;
        }
        if (o == nullptr) {
            over fresh;
            fresh.channel = item.channel;
            fresh.pitch_hz = item.item.pitch_hz;
            fresh.wpm = item.item.wpm;
            printer->overs.push_back(fresh);
            // Taken after push_back, which may move the whole list.
            o = &printer->overs.back();
        }
        o->word += item.item.text;
        o->last_end_s = item.item.end_s;
        return ok;
    }
    // A word gap or a line break: the word is complete.
    if (o == nullptr) return true;
    complete_word(o);
    // The open line gets the word at once. Otherwise pass_the_line writes only if no line is open,
    // and it begins with the front over, which may belong to another channel.
    if (printer->open_channel == o->channel) return emit(printer, take_text(o), out) && ok;
    return pass_the_line(printer, out) && ok;
}

bool print_all_due(all_printer* printer, double now_s, std::FILE* out)
{
    bool ok = true;
    if (printer->style == item_style::plain) {
        for (std::size_t i = 0; i < printer->overs.size();) {
            over& o = printer->overs[i];
            if (!o.ended && now_s - o.last_end_s >= ALL_OVER_PAUSE_S) {
                const std::size_t before = printer->overs.size();
                ok = end_over(printer, &o, out) && ok;
                // Ending one over can also release ended ones behind it, so the index no longer
                // holds. Each restart follows a removal, so the loop ends.
                if (printer->overs.size() < before) {
                    i = 0;  // one or more left the list: look again from the front
                    continue;
                }
            }
            ++i;
        }
        return ok;
    }
    std::size_t due = 0;
    // The list is sorted, so the first item not yet due ends the search. With now_s at 20 and a
    // hold of 8, starts up to 12.0 are written.
    while (due < printer->waiting.size() && printer->waiting[due].item.start_s <= now_s - ALL_TSV_HOLD_S) {
        ok = write_record_of(*printer, printer->waiting[due], out) && ok;
        ++due;
    }
    printer->waiting.erase(printer->waiting.begin(), printer->waiting.begin() + static_cast<std::ptrdiff_t>(due));
    return ok;
}

// Records carry their own line end, so only plain text can leave a line open.
bool all_line_open(const all_printer& printer)
{
    return printer.style == item_style::plain && printer.open_channel != 0;
}

bool finish_all(all_printer* printer, std::FILE* out)
{
    bool ok = true;
    for (const multi_listened& item : printer->waiting) ok = write_record_of(*printer, item, out) && ok;
    printer->waiting.clear();
    // The open line is the one over in the list that has begun.
    for (over& o : printer->overs) {
        complete_word(&o);
        o.ended = true;
    }
    auto open = std::find_if(printer->overs.begin(), printer->overs.end(), [](const over& o) { return o.begun; });
    // The open line has to be finished first, or another over's head would land on it.
    if (open != printer->overs.end()) {
        ok = emit(printer, take_text(&*open) + '\n', out) && ok;
        printer->overs.erase(open);
    }
    // Without this pass_the_line would write nothing. As every over is now ended, it empties the
    // list.
    printer->open_channel = 0;
    return pass_the_line(printer, out) && ok;
}

// The caller must set *written to true beforehand, as it is only ever combined with &&. When the
// multi-listener cannot be created, *read and *written are left as they were.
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
    // Takes items until none are left, even after a failed write, and only then settles what is
    // due at the listener's time.
    auto drain = [&](bool end) {
        for (std::size_t n; (n = multi_listener_take(ears, items, 64)) > 0;) {
            for (std::size_t i = 0; i < n; ++i) {
                *written = print_all_item(printer, items[i], out) && *written;
                if (picture != nullptr) waterfall_label(picture, items[i]);
            }
        }
        double now = multi_listener_time_s(ears);
        *written = (end ? finish_all(printer, out) : print_all_due(printer, now, out)) && *written;
        *written = std::fflush(out) == 0 && *written;
    };
    for (;;) {
        const float* samples = nullptr;
        std::size_t count = 0;
        *read = audio_reader_next(reader, &samples, &count);
        if (!audio_ok(*read) || count == 0) break;
        listener_status fed = multi_listener_feed(ears, samples, count);
        // A later ok does not erase a failure, and reading goes on after one.
        if (fed != listener_status::ok) result = fed;
        // The picture gets the samples before drain adds the labels decoded from them.
        if (picture != nullptr) waterfall_feed(picture, samples, count);
        drain(false);
        if (!*written) break;
        if (watch.after_piece != nullptr) watch.after_piece(watch.context, reader);
    }
    multi_listener_flush(ears);
    // After a failed write the remaining items are left untaken.
    if (*written) drain(true);
    *heard = multi_listener_heard_signal(ears);
    multi_listener_destroy(ears);
    return result;
}
