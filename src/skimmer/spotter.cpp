#include "skimmer/spotter.h"

#include <algorithm>
#include <array>
#include <cmath>
#include <cstring>
#include <deque>
#include <new>
#include <string>
#include <string_view>
#include <vector>

namespace {

// A word longer than this (bytes) is kept as "*": no call is so long.
constexpr std::size_t MAX_WORD_BYTES = 64;

// One word of a channel's text.
struct word_record {
    std::string text;
    double start_s = 0;
    double end_s = 0;
    double snr_sum_db = 0;
    double min_snr_db = 0;
    double wpm_sum = 0;
    double khz_sum = 0;
    int chars = 0;
    bool unknown = false;  // holds a code that matches nothing
    std::uint64_t over = 0;  // counts the line breaks before it
};

// A reading waiting for its decision.
struct pending_reading {
    std::uint64_t seq;  // the word's number in its channel
    double decide_s;
};

struct channel_state {
    std::uint32_t id = 0;
    std::deque<word_record> words;
    std::uint64_t first_seq = 0;  // the number of words.front()
    word_record open;             // the word being gathered
    bool has_open = false;
    std::uint64_t over = 0;
    std::vector<pending_reading> pending;  // in the order of their words
    double last_s = 0;                     // end of the latest item
};

struct spotted_call {
    std::string call;
    double khz;
    double time_s;
};

bool word_in(std::string_view word, std::initializer_list<std::string_view> list)
{
    return std::find(list.begin(), list.end(), word) != list.end();
}

// QRZ? and CQ? count as QRZ and CQ.
std::string_view plain(std::string_view word)
{
    while (!word.empty() && word.back() == '?') word.remove_suffix(1);
    return word;
}

bool is_cue(std::string_view word) { return word_in(plain(word), {"CQ", "DE", "TEST", "QRZ"}); }
bool is_cq(std::string_view word) { return word_in(plain(word), {"CQ", "TEST", "QRZ"}); }
bool is_over_end(std::string_view word)
{
    return word_in(word, {"K", "KN", "BK", "AR", "SK", "<KN>", "<BK>", "<AR>", "<SK>"});
}
bool is_beacon_word(std::string_view word) { return word_in(word, {"VVV", "BEACON", "BCN"}); }
// The words after a call that make it the call of the station called.
bool is_after_called(std::string_view word)
{
    return word_in(word, {"DE", "5NN", "599", "ENN", "UR", "RST", "GM", "GA", "GE", "TNX"});
}

bool is_call(const word_record& w) { return call_sign_shape(w.text); }

}  // namespace

struct spotter {
    spotter_settings settings;
    std::vector<channel_state> channels;
    std::vector<spotted_call> history;
    std::deque<spot> made;
    double latest_s = 0;
};

namespace {

// The words of `ch` that ended by `decide_s` and within the window before it,
// as indexes into ch.words: [first, last).
struct window_range {
    std::size_t first;
    std::size_t last;
};

window_range window_of(const channel_state& ch, double decide_s)
{
    std::size_t last = 0;
    while (last < ch.words.size() && ch.words[last].end_s <= decide_s) ++last;
    std::size_t first = 0;
    while (first < last && ch.words[first].end_s < decide_s - SPOTTER_WINDOW_S) ++first;
    return {first, last};
}

struct reading_view {
    std::size_t index;
    bool called;     // the call of the station called
    bool context;    // right after a cue, before TEST, next to an over's end
    bool confident;
    bool cq;         // in a CQ
};

reading_view view_reading(const spotter& self, const channel_state& ch, window_range range,
                          std::size_t i)
{
    const word_record& w = ch.words[i];
    const word_record* previous = i > range.first ? &ch.words[i - 1] : nullptr;
    const word_record* next = i + 1 < range.last ? &ch.words[i + 1] : nullptr;
    reading_view r{i, false, false, false, false};
    bool after_cue = previous != nullptr && is_cue(previous->text);
    r.called = !after_cue && next != nullptr && is_after_called(next->text);
    r.context = after_cue || (previous != nullptr && is_over_end(previous->text)) ||
                (next != nullptr && (is_over_end(next->text) || plain(next->text) == "TEST"));
    r.confident = w.min_snr_db >= self.settings.min_snr_db &&
                  !(previous != nullptr && previous->unknown) && !(next != nullptr && next->unknown);
    // CQ, TEST or QRZ before it in the same over, with no other call or
    // over's end between; or TEST right after it.
    for (std::size_t j = i, steps = 0; j > range.first && steps < 8; ++steps) {
        --j;
        const word_record& before = ch.words[j];
        if (before.over != w.over) break;
        if (is_cq(before.text)) {
            r.cq = true;
            break;
        }
        if (is_over_end(before.text)) break;
        if (before.text != w.text && is_call(before)) break;
    }
    if (next != nullptr && plain(next->text) == "TEST") r.cq = true;
    return r;
}

// Decides the reading `p` of `ch` at its decision time.
void decide(spotter* self, channel_state& ch, const pending_reading& p)
{
    if (p.seq < ch.first_seq || p.seq - ch.first_seq >= ch.words.size()) return;
    const std::string call = ch.words[p.seq - ch.first_seq].text;
    window_range range = window_of(ch, p.decide_s);

    std::vector<reading_view> readings;
    for (std::size_t i = range.first; i < range.last; ++i) {
        if (ch.words[i].text == call) readings.push_back(view_reading(*self, ch, range, i));
    }
    if (readings.empty()) return;
    std::size_t senders = 0;
    for (const reading_view& r : readings) senders += r.called ? 0 : 1;
    if (senders == 0) return;

    // Which reading confirms it, if any.
    const reading_view* confirming = nullptr;
    if (readings.size() >= 2) {
        confirming = &readings[1];
    } else {
        for (const reading_view& r : readings) {
            if (!r.called && r.context && r.confident) {
                confirming = &r;
                break;
            }
        }
    }
    if (confirming == nullptr) return;

    // A busted reading: another call one character away, read as often or
    // more often.
    std::vector<std::string_view> seen;
    for (std::size_t i = range.first; i < range.last; ++i) {
        const std::string& other = ch.words[i].text;
        if (other == call || std::find(seen.begin(), seen.end(), other) != seen.end()) continue;
        if (!call_sign_shape(other)) continue;
        seen.push_back(other);
        if (call_sign_distance(call, other, 2) > 1) continue;
        std::size_t other_count = 0;
        for (std::size_t j = range.first; j < range.last; ++j) other_count += ch.words[j].text == other;
        if (other_count >= readings.size()) return;
    }

    // The kind.
    bool beacon = false;
    bool any_cq = false;
    for (std::size_t i = range.first; i < range.last; ++i) {
        if (is_beacon_word(ch.words[i].text)) beacon = true;
        if (is_cq(ch.words[i].text)) any_cq = true;
    }
    for (std::size_t i = range.first; !beacon && !any_cq && i + 3 < range.last + 0; ++i) {
        if (ch.words[i].text == "DE" && ch.words[i + 1].text == call && ch.words[i + 2].text == call &&
            ch.words[i + 3].text == call) {
            beacon = true;
        }
    }
    bool cq = false;
    for (const reading_view& r : readings) cq = cq || (!r.called && r.cq);

    double snr_sum = 0, wpm_sum = 0, khz_sum = 0;
    int chars = 0;
    for (const reading_view& r : readings) {
        const word_record& w = ch.words[r.index];
        snr_sum += w.snr_sum_db;
        wpm_sum += w.wpm_sum;
        khz_sum += w.khz_sum;
        chars += w.chars;
    }
    if (chars == 0) return;
    double khz = std::round(khz_sum / chars * 10.0) / 10.0;
    double time_s = ch.words[confirming->index].end_s;

    // The hold: once per hold time on a frequency.
    for (const spotted_call& earlier : self->history) {
        if (earlier.call == call && std::fabs(earlier.khz - khz) <= self->settings.same_khz + 1e-9 &&
            time_s - earlier.time_s < self->settings.hold_s) {
            return;
        }
    }
    std::erase_if(self->history, [&](const spotted_call& earlier) {
        return earlier.call == call && std::fabs(earlier.khz - khz) <= self->settings.same_khz + 1e-9;
    });
    self->history.push_back({call, khz, time_s});

    spot s{};
    std::memcpy(s.call, call.data(), std::min(call.size(), CALL_SIGN_MAX_CHARS));
    s.kind = beacon ? spot_kind::beacon : cq ? spot_kind::cq : spot_kind::dx;
    s.frequency_khz = khz;
    s.snr_db = snr_sum / chars;
    s.wpm = wpm_sum / chars;
    s.time_s = time_s;
    s.channel = ch.id;
    self->made.push_back(s);
}

// Decides the readings of `ch` whose time has come: those due by `due_s`.
void decide_due(spotter* self, channel_state& ch, double due_s)
{
    std::size_t kept = 0;
    for (std::size_t i = 0; i < ch.pending.size(); ++i) {
        if (ch.pending[i].decide_s <= due_s) {
            decide(self, ch, ch.pending[i]);
        } else {
            ch.pending[kept++] = ch.pending[i];
        }
    }
    ch.pending.resize(kept);
}

void close_word(channel_state& ch)
{
    if (!ch.has_open) return;
    ch.has_open = false;
    word_record w = std::move(ch.open);
    ch.open = word_record{};
    if (w.chars == 0) return;
    w.over = ch.over;
    bool reading = call_sign_shape(w.text);
    double end_s = w.end_s;
    ch.words.push_back(std::move(w));
    if (reading) ch.pending.push_back({ch.first_seq + ch.words.size() - 1, end_s + SPOTTER_DECIDE_S});
}

// Forgets the words no decision can look at any more.
void trim_words(channel_state& ch)
{
    double keep_from = ch.last_s;
    for (const pending_reading& p : ch.pending) keep_from = std::min(keep_from, p.decide_s);
    keep_from -= SPOTTER_WINDOW_S;
    while (!ch.words.empty() && ch.words.front().end_s < keep_from) {
        ch.words.pop_front();
        ++ch.first_seq;
    }
}

channel_state* find_channel(spotter* self, std::uint32_t id)
{
    for (channel_state& ch : self->channels) {
        if (ch.id == id) return &ch;
    }
    self->channels.emplace_back();
    self->channels.back().id = id;
    return &self->channels.back();
}

}  // namespace

const char* spot_kind_text(spot_kind kind)
{
    switch (kind) {
    case spot_kind::cq: return "CQ";
    case spot_kind::dx: return "DX";
    case spot_kind::beacon: return "BEACON";
    }
    return "DX";
}

spotter* spotter_create(const spotter_settings& settings)
{
    if (!(settings.hold_s >= 0) || !(settings.same_khz >= 0) || !std::isfinite(settings.min_snr_db)) {
        return nullptr;
    }
    spotter* self = new (std::nothrow) spotter;
    if (self != nullptr) self->settings = settings;
    return self;
}

bool spotter_feed(spotter* self, std::uint32_t channel, double frequency_khz, const listened_char& item)
{
    try {
        channel_state* ch = find_channel(self, channel);
        // Readings due before a character are decided first: it comes after
        // their time. A gap first ends the word before it.
        if (item.kind == listened_kind::character) decide_due(self, *ch, item.start_s);
        ch->last_s = std::max(ch->last_s, item.end_s);
        self->latest_s = std::max(self->latest_s, item.end_s);
        switch (item.kind) {
        case listened_kind::character: {
            word_record& w = ch->open;
            if (!ch->has_open) {
                ch->has_open = true;
                w.start_s = item.start_s;
                w.min_snr_db = item.snr_db;
            }
            // A run of characters with no gap is no call past a few
            // characters: its text stops growing, and it stays no call.
            if (w.text.size() < MAX_WORD_BYTES) {
                w.text += item.text;
            } else {
                w.text = "*";
                w.unknown = true;
            }
            w.end_s = item.end_s;
            w.snr_sum_db += item.snr_db;
            w.min_snr_db = std::min(w.min_snr_db, item.snr_db);
            w.wpm_sum += item.wpm;
            w.khz_sum += frequency_khz;
            ++w.chars;
            if (std::strcmp(item.text, LISTENER_UNKNOWN_MARK) == 0) w.unknown = true;
            break;
        }
        case listened_kind::word_gap:
            close_word(*ch);
            decide_due(self, *ch, item.start_s);
            break;
        case listened_kind::line_break:
            close_word(*ch);
            for (pending_reading& p : ch->pending) p.decide_s = std::min(p.decide_s, item.start_s);
            decide_due(self, *ch, item.start_s);
            ++ch->over;
            break;
        }
        trim_words(*ch);
        return true;
    } catch (const std::bad_alloc&) {
        return false;
    }
}

void spotter_advance(spotter* self, double now_s)
{
    self->latest_s = std::max(self->latest_s, now_s);
    for (channel_state& ch : self->channels) {
        if (ch.has_open && ch.open.end_s + SPOTTER_LATE_S <= now_s) close_word(ch);
        decide_due(self, ch, now_s - SPOTTER_LATE_S);
        trim_words(ch);
    }
    std::erase_if(self->channels, [&](const channel_state& ch) {
        return ch.pending.empty() && !ch.has_open && ch.last_s + SPOTTER_WINDOW_S <= now_s;
    });
    std::erase_if(self->history, [&](const spotted_call& s) {
        return s.time_s + self->settings.hold_s < now_s;
    });
}

void spotter_flush(spotter* self)
{
    for (channel_state& ch : self->channels) {
        close_word(ch);
        decide_due(self, ch, INFINITY);
    }
}

std::size_t spotter_take(spotter* self, spot* out, std::size_t capacity)
{
    std::size_t n = std::min(capacity, self->made.size());
    std::copy_n(self->made.begin(), n, out);
    self->made.erase(self->made.begin(), self->made.begin() + static_cast<std::ptrdiff_t>(n));
    return n;
}

void spotter_destroy(spotter* self) { delete self; }
