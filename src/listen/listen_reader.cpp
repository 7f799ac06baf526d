#include "listen/listen_reader.h"

#include <algorithm>
#include <cmath>
#include <cstring>
#include <memory>
#include <type_traits>
#include <cstdio>

#include "listen/index.h"

namespace {

constexpr double DEFAULT_DOT_S = 0.06;  // 20 WPM, until measured
constexpr double MIN_DOT_S = 0.015;     // 80 WPM
constexpr double WEAK_MIN_DOT_S = 0.03;  // 40 WPM, below READER_SEQUENCE_BELOW_DB
constexpr double MAX_DOT_S = 0.3;       // 4 WPM
constexpr double LOG3 = 1.0986122886681098;
// Marks held before the speed is measured, at the least and at the most.
constexpr int MEASURE_MARKS = 8;
constexpr int MEASURE_MARKS_MOST = 20;
// A character goes out only while this share of recent marks fits a dot or a
// dash, and its tone stands this far above the key-up level.
constexpr double MIN_FIT = 0.5;
constexpr double MIN_LEVEL_DB = 9;
// Decided by the sequence decoder, a character whose marks stand less high
// goes out when they stand this far at least and the envelope shows it this
// clearly (its log-likelihood against key-up all along).
constexpr double SEQUENCE_MIN_LEVEL_DB = 3;
constexpr double SEQUENCE_MIN_PRESENCE = 30;
// The dot the stream decoder reads with, within these of the runs' dot.
constexpr double STREAM_DOT_LOW = 0.8;
constexpr double STREAM_DOT_HIGH = 1.25;
// The stream decoder, once it decides, goes on until the SNR is above this.
constexpr double STREAM_LEAVE_DB = 4;
constexpr double STREAM_RUN_BELOW_DB = 10;
constexpr double STREAM_SNR_S = 5;  // the SNR they go by is followed over about this time
constexpr double STREAM_SNR_SETTLE_S = 0.3;  // and measured this long at least before it decides
constexpr double STREAM_RUN_UNTIL_DB = 13;
// Of the log of the dot each character decided shows, followed.
constexpr double STREAM_DOT_FOLLOW = 0.1;
// Amid a text, a faint character the stream decoder decided needs a share
// of SEQUENCE_MIN_PRESENCE, its time key-down over this many dots; and the
// next character, clear, within this many word gaps of it.
constexpr double STREAM_AMID_MARK_DOTS = 12;
constexpr double STREAM_HELD_WORD_GAPS = 2;
// That log-likelihood grows with the time the key is down: amid a text (a
// letter gap after a character that went out by the whole of it, and the
// recent marks and gaps clean Morse), a character keyed down for fewer than
// this many dots needs only its share of it (an E a fifth, a T or an S
// three fifths).
constexpr double AMID_TEXT_MARK_DOTS = 5;
constexpr double CLEAN_FIT = 0.95;
constexpr double CLEAN_GAP_SHARE = 0.6;
// and this share of recent gaps are gaps inside characters (about half of
// them in Morse text; notes of music or syllables of speech seldom leave a
// gap of one dot).
constexpr double MIN_GAP_SHARE = 0.25;
constexpr double LINE_BREAK_S = 3.0;  // the least silence that ends a line
// A gap longer than this many times the middle of the recent gaps between
// characters is a pause (between calls, before an answer), not a word gap:
// word gaps are 7 / 3 of the letter gaps, with Farnsworth spacing too, and
// most gaps are letter gaps. Once this many gaps are known.
constexpr double PAUSE_MEDIAN_GAPS = 4.0;
constexpr int PAUSE_AFTER_GAPS = 4;
// The spacing is known once a gap between characters is at most this many
// dots (a letter gap of even spacing, with a spread), once the longest gap
// stands WORD_OVER_LETTER times over the shortest (letter and word gaps:
// 7 / 3 of it, less a spread), or after SPACING_GAPS gaps.
constexpr double EVEN_LETTER_GAP_DOTS = 4.5;
constexpr double WORD_OVER_LETTER = 1.8;
constexpr int SPACING_GAPS = 12;
// A mark longer than this many dots is a dash: the geometric middle of one
// and three, so that the dashes of a speed up to 1.7 times higher are still
// dashes at the old speed.
constexpr double DASH_DOTS = 1.7320508075688772;
constexpr double MIN_RUN_DOTS = 0.18;  // a shorter run is noise, once the speed is known
constexpr double MAX_MARK_DOTS = 7;    // a longer mark is no element
constexpr double MAX_PITCH_SPREAD_HZ = 15;  // over a character, at the most
constexpr double MAX_DRIFT_HZ_S = 10;      // and this much more a second from the one before
// A gap that would end a character is looked into for a lost dot when it is
// this many dots long (the slot after a one-dot gap heard, and little more).
constexpr double GAP_DOT_LEAST_DOTS = 2.3;
constexpr double GAP_DOT_MOST_DOTS = 3.6;
// A gap after a character is looked into for a lost E, I or T when it is
// this many dots long (three dots after it and a dot average more heard),
constexpr double LOST_LEAST_DOTS = 6.3;
constexpr double LOST_MOST_DOTS = 10.5;
// and before the next mark, when the gap is this long at least (an E lost
// leaves seven dots).
constexpr double LOST_WHOLE_LEAST_DOTS = 6.0;
// A character may have lost its first dot when the gap before it is this
// long (the dot, a one-dot gap and a letter gap).
constexpr double EARLY_GAP_DOTS = 5.5;
// A weak signal's speed is measured again when the recent marks show a dot
// this many times longer or shorter than the one in use, at most once in
// this time.
constexpr double REMEASURE_RATIO = 1.25;
constexpr double REMEASURE_EVERY_S = 4.0;
// The soft decisions follow the change of level along a character (a fade)
// when a straight line through the levels (in dB) of its marks and of those
// up to FADE_BEFORE_S before it, FADE_LEAST_MARKS at the least, explains
// FADE_LEAST_FIT of their variance (noise scatters them) and changes by
// FADE_LEAST_DB over them (noise at -9 dB tilts a few marks by less).
constexpr double FADE_BEFORE_S = 0.6;
constexpr int FADE_LEAST_MARKS = 3;
constexpr double FADE_LEAST_DB = 6;
constexpr double FADE_LEAST_FIT = 0.7;
// The stream decoder's key-down level in a fade: the line through the
// levels of the marks of the last STREAM_FADE_S (fitted as above), carried
// on from the last mark by up to STREAM_FADE_AHEAD_S while it falls, down
// to STREAM_FADE_LEAST of the levels stage's level at the most.
constexpr double STREAM_FADE_S = 1.0;
constexpr double STREAM_FADE_AHEAD_S = 0.5;
constexpr double STREAM_FADE_LEAST = 0.35;

// A gap longer than this ends a character: the middle of the mean gaps
// inside characters and between them as measured, since noise shortens the
// marks and so lengthens the gaps (two dots when they are exact).
double letter_threshold_s(const listen_reader* r)
{
    double inner = r->gap_dot_s > 0 ? r->gap_dot_s : r->dot_s;
    return std::clamp(0.5 * (inner + r->letter_gap_s), 1.7 * r->dot_s, 2.6 * r->dot_s);
}

double word_threshold_s(const listen_reader* r)
{
    return std::max(5 * r->dot_s, (1 + 7.0 / 3) / 2 * r->letter_gap_s);
}

double line_threshold_s(const listen_reader* r)
{
    return std::max(LINE_BREAK_S, 2 * 7.0 / 3 * r->letter_gap_s);
}

struct two_clusters {
    double low;       // geometric means of the two clusters
    double high;
    int low_count;
    int high_count;   // 0 when there is one value only
};

// Splits `count` lengths in log domain into two clusters, by the least
// spread within them.
two_clusters split_lengths(const double* lengths, int count)
{
    double logs[READER_HELD_RUNS];
    int n = std::min(count, READER_HELD_RUNS);
    for (int i = 0; i < n; ++i) logs[i] = std::log(lengths[i]);
    std::sort(logs, logs + n);
    two_clusters best{n > 0 ? std::exp(logs[0]) : 0, 0, n, 0};
    double best_cost = 0;
    for (int split = 1; split < n; ++split) {
        double low = 0;
        double high = 0;
        for (int i = 0; i < split; ++i) low += logs[i];
        for (int i = split; i < n; ++i) high += logs[i];
        low /= split;
        high /= (n - split);
        double cost = 0;
        for (int i = 0; i < split; ++i) cost += (logs[i] - low) * (logs[i] - low);
        for (int i = split; i < n; ++i) cost += (logs[i] - high) * (logs[i] - high);
        if (split == 1 || cost < best_cost) {
            best_cost = cost;
            best = {std::exp(low), std::exp(high), split, n - split};
        }
    }
    return best;
}

// The dot length that `count` mark lengths give when they split into dots
// and dashes, or 0 when they do not (one cluster only).
double cluster_dot(const double* lengths, int count)
{
    two_clusters c = split_lengths(lengths, count);
    if (c.high_count == 0) return 0;
    double ratio = c.high / c.low;
    if (ratio < 2 || ratio > 5) return 0;
    double dot_log = (c.low_count * std::log(c.low) + c.high_count * (std::log(c.high) - LOG3)) /
                     (c.low_count + c.high_count);
    return std::exp(dot_log);
}

// The letter gap, in dots, that `count` gaps of more than two dots (in dots
// of their time) give: the shorter cluster when they split into letter and
// word gaps; one cluster is of letter gaps when short, when far longer than
// word gaps, or when there are many of them (Farnsworth spacing), else of
// word gaps.
double cluster_letter_gap(const double* gaps, int count)
{
    if (count == 0) return 3;
    two_clusters c = split_lengths(gaps, count);
    double gap;
    if (c.high_count > 0 && c.high / c.low >= 1.6 && c.high / c.low <= 4) {
        gap = c.low;
    } else {
        double sum = 0;
        for (int i = 0; i < count; ++i) sum += std::log(gaps[i]);
        double typical = std::exp(sum / count);
        gap = typical < 5 || typical > 9.5 || count >= 5 ? typical : 3;
    }
    return std::max(gap, 2.5);
}

// The shortest dot a signal is read with: below READER_SEQUENCE_BELOW_DB
// WEAK_MIN_DOT_S. Noise cuts a weak signal's marks short and breaks them
// into pieces; the speed measured from them rises, and the shorter average
// it asks for lets more noise through, until the speed would stand at the
// fastest there is. Few signals that weak are keyed faster than 40 WPM.
double shortest_dot(const listen_reader* r)
{
    return r->snr_db < READER_SEQUENCE_BELOW_DB ? WEAK_MIN_DOT_S : MIN_DOT_S;
}

double clamp_dot(const listen_reader* r, double dot_s) { return std::clamp(dot_s, shortest_dot(r), MAX_DOT_S); }

// Whether a mark of `units` dots fits a dot or a dash.
bool fits_element(double units) { return (units >= 0.5 && units <= 1.6) || (units >= 2.2 && units <= 4.5); }

listened_char make_item(const listen_reader* r, listened_kind kind, double start_s, double end_s, const char* text)
{
    listened_char item{};
    item.kind = kind;
    item.start_s = start_s;
    item.end_s = end_s;
    item.pitch_hz = r->pitch_hz;
    item.wpm = reader_wpm(r);
    item.snr_db = r->snr_db;
    std::size_t length = std::strlen(text);
    if (length >= sizeof item.text) length = sizeof item.text - 1;
    std::memcpy(item.text, text, length);
    item.text[length] = '\0';
    return item;
}

void put_item(listen_reader* r, listened_kind kind, double start_s, double end_s, const char* text)
{
    r->out->push_back(make_item(r, kind, start_s, end_s, text));
    r->last_item_end_s = end_s;
}

// Hands out the characters held for want of the spacing. Once the gaps
// split in two, a gap before one is a word gap when it lies with the longer
// ones (the letter gap measured from the first gaps may have been a word
// gap); else when it was long enough for one by the speed.
void release_held(listen_reader* r)
{
    bool split = r->longest_long_s >= WORD_OVER_LETTER * r->shortest_long_s;
    double middle = std::sqrt(r->shortest_long_s * r->longest_long_s);
    for (int i = 0; i < r->held_char_count; ++i) {
        const reader_held_char& h = r->held_chars[i];
        bool word = split ? h.gap_s >= middle : h.may_be_word;
        if (!r->spacing_known && !split) word = false;  // at the end, one kind of gap: letter gaps
        if (word) r->out->push_back(h.gap);
        r->out->push_back(h.item);
    }
    r->held_char_count = 0;
}

// A gap between characters or words has been measured: whether the spacing
// is known now.
void note_long_gap(listen_reader* r, double length_s)
{
    if (r->shortest_long_s == 0 || length_s < r->shortest_long_s) r->shortest_long_s = length_s;
    r->longest_long_s = std::max(r->longest_long_s, length_s);
    if (r->spacing_known) return;
    if (r->shortest_long_s <= EVEN_LETTER_GAP_DOTS * r->dot_s ||
        r->longest_long_s >= WORD_OVER_LETTER * r->shortest_long_s || r->gaps_count >= SPACING_GAPS) {
        r->spacing_known = true;
        release_held(r);
    }
}

// Hands out a character from start_s to end_s with the gap before it, when
// the keying looks like Morse, with the word gap before it or held back
// while the spacing is not known.
// A weak signal whose speed stands at the fastest it is read with is
// noise, or its speed is not known until it is measured again.
bool at_fastest(const listen_reader* r)
{
    return r->snr_db < READER_SEQUENCE_BELOW_DB && r->dot_s <= WEAK_MIN_DOT_S;
}

void put_character(listen_reader* r, const char* text, double start_s, double end_s, double gap_before_s,
                   double own_dot_s)
{
    if (r->fit < MIN_FIT || r->gap_share < MIN_GAP_SHARE) return;
    // Whether the gap before was a word gap is decided only now, with the
    // speed this character's marks show: the gap before a change of
    // speed is keyed at the new one.
    // The speed is that of the recent marks and of this character's own,
    // half and half.
    double scale = std::sqrt(own_dot_s / r->dot_s);
    bool word = r->text_on_line && gap_before_s >= scale * word_threshold_s(r);
    if (!r->spacing_known && r->text_on_line && r->held_char_count < READER_HELD_CHARS) {
        // The spacing is not known yet: the character waits, and whether
        // the gap before it was a word gap with it.
        reader_held_char& h = r->held_chars[r->held_char_count++];
        h.gap = make_item(r, listened_kind::word_gap, r->last_item_end_s, start_s, "");
        h.may_be_word = word;
        h.gap_s = gap_before_s;
        h.item = make_item(r, listened_kind::character, start_s, end_s, text);
        r->last_item_end_s = end_s;
    } else {
        if (r->held_char_count > 0) release_held(r);
        if (word) put_item(r, listened_kind::word_gap, r->last_item_end_s, start_s, "");
        put_item(r, listened_kind::character, start_s, end_s, text);
    }
    r->text_on_line = true;
    r->heard = true;
    r->copied_end_s[r->copied_next] = end_s;
    r->copied_next = (r->copied_next + 1) % READER_COPIED;
}

// Whether a character being read is decided from the envelope.
bool reads_soft(const listen_reader* r)
{
    return !r->too_long && r->element_count > 0 && r->envelope != nullptr && r->measured &&
           r->snr_db <= (r->hard_decisions ? READER_SOFT_BELOW_DB : READER_SEQUENCE_BELOW_DB);
}

// The key-down level's change (natural log a second): the least-squares
// line through the levels of the marks from from_s to to_s (back from the
// last one), when that line explains most of their spread and changes by
// more than noise tilts them; else none.
soft_fade fade_over(const listen_reader* r, double from_s, double to_s)
{
    soft_fade fade;
    int have = std::min(r->mark_level_count, READER_LEVEL_MARKS);
    double t[READER_LEVEL_MARKS];
    double l[READER_LEVEL_MARKS];
    int n = 0;
    for (int i = 0; i < have; ++i) {
        int at = (r->mark_level_count - 1 - i) % READER_LEVEL_MARKS;
        if (r->mark_mid_s[at] < from_s || r->mark_mid_s[at] > to_s) break;
        t[n] = r->mark_mid_s[at];
        l[n] = r->mark_level_db[at];
        ++n;
    }
    if (n < FADE_LEAST_MARKS) return fade;
    double mt = 0, ml = 0;
    for (int i = 0; i < n; ++i) {
        mt += t[i];
        ml += l[i];
    }
    mt /= n;
    ml /= n;
    double tt = 0, tl = 0, ll = 0;
    for (int i = 0; i < n; ++i) {
        tt += (t[i] - mt) * (t[i] - mt);
        tl += (t[i] - mt) * (l[i] - ml);
        ll += (l[i] - ml) * (l[i] - ml);
    }
    if (!(tt > 0) || !(ll > 0) || tl * tl / (tt * ll) < FADE_LEAST_FIT) return fade;
    double db_per_s = tl / tt;
    // t runs from the last mark back.
    if (std::abs(db_per_s) * (t[0] - t[n - 1]) < FADE_LEAST_DB) return fade;
    fade.ln_per_s = db_per_s * std::log(10.0) / 20;
    fade.mid_s = mt;
    return fade;
}

// Along the character: its marks and those just before it.
soft_fade char_fade(const listen_reader* r)
{
    if (r->element_count < 1) return {};
    return fade_over(r, r->char_start_s - FADE_BEFORE_S, r->char_end_s);
}

// The key-down level the stream decoder reads with: the levels stage's,
// or, while the recent marks' levels fall along a line, that line carried on
// past the last mark (the levels stage holds the last mark's level).
double stream_level(const listen_reader* r)
{
    if (r->mark_level_count < 1 || r->envelope == nullptr || !(r->envelope->rate_hz > 0)) return r->mark_level;
    double now_s = envelope_time(r->envelope->clock, static_cast<double>(r->envelope->count));
    soft_fade fade = fade_over(r, now_s - STREAM_FADE_S, now_s);
    if (!(fade.ln_per_s < 0)) return r->mark_level;
    double last_s = r->mark_mid_s[(r->mark_level_count - 1) % READER_LEVEL_MARKS];
    double ahead_s = std::clamp(now_s - last_s, 0.0, STREAM_FADE_AHEAD_S);
    return r->mark_level * std::max(STREAM_FADE_LEAST, std::exp(fade.ln_per_s * ahead_s));
}

sequence_char char_now(const listen_reader* r)
{
    sequence_char c;
    std::copy(r->elements, r->elements + r->element_count, c.elements);
    c.count = r->element_count;
    c.start_s = r->char_start_s;
    c.end_s = r->char_end_s;
    c.fade = char_fade(r);
    return c;
}

// A gap of length_s after the last mark would end the character (`whole`:
// the gap has ended): whether it does, or a dot lost in the noise lies in
// it (then the character goes on with that dot, and the gap is measured from
// it). Decided by the sequence decoder once the slot after a one-dot gap is
// heard: the character waits for that.
bool gap_ends_character(listen_reader* r, double length_s, bool whole)
{
    if (length_s < letter_threshold_s(r)) return false;
    if (!reads_soft(r) || r->hard_decisions || r->element_count >= LISTEN_MAX_ELEMENTS || r->stream_deciding)
        return true;
    // A lost dot leaves a gap of three dots; give up on one once the gap is
    // far longer, or the envelope does not show it.
    if (length_s < GAP_DOT_LEAST_DOTS * r->dot_s) return whole;
    if (length_s > GAP_DOT_MOST_DOTS * r->dot_s) return true;
    gap_dot found = sequence_dot_in_gap(*r->envelope, r->dot_s, char_now(r));
    if (found == gap_dot::not_heard) return whole;
    if (found == gap_dot::none) return true;
    r->elements[r->element_count++] = 0;
    r->char_end_s += 2 * r->dot_s;
    r->last_mark_end_s = r->char_end_s;
    r->gap_from_s = r->char_end_s;
    return gap_ends_character(r, length_s - 2 * r->dot_s, whole);
}

void read_mark(listen_reader* r, const listen_run& run);
void finish_character(listen_reader* r);

// A gap of length_s after a character decided soft (`whole`: the gap has
// ended, before a mark): once three dots after it and a dot average more are
// heard, whether an E, I or T lost in the noise lies there (then its marks are
// read, and the gap is measured from them).
void look_for_lost(listen_reader* r, double length_s, bool whole)
{
    if (r->hard_decisions || r->envelope == nullptr || !r->measured || r->snr_db > READER_SEQUENCE_BELOW_DB ||
        r->stream_deciding ||
        r->element_count > 0 || r->too_long || !r->text_on_line || !(r->last_level > 0) ||
        r->lost_checked_s == r->last_mark_end_s)
        return;
    if (length_s < (whole ? LOST_WHOLE_LEAST_DOTS : LOST_LEAST_DOTS) * r->dot_s) return;
    bool heard = true;
    double at_s = r->last_mark_end_s + 3 * r->dot_s;
    std::uint32_t code = length_s > LOST_MOST_DOTS * r->dot_s
                             ? 0
                             : sequence_lost_in_gap(*r->envelope, r->dot_s, r->last_level, r->last_noise, at_s,
                                                    r->last_mark_end_s + length_s, &heard);
    if (!heard && !whole) return;
    r->lost_checked_s = r->last_mark_end_s;
    if (code == 0) return;
    std::uint8_t elements[LISTEN_MAX_ELEMENTS];
    int count = listen_unpack_code(code, elements);
    listen_run e{};
    for (int i = 0; i < count; ++i) {
        double length = elements[i] != 0 ? 3 * r->dot_s : r->dot_s;
        e = listen_run{true, at_s, at_s + length, r->last_level_db};
        read_mark(r, e);
        at_s += length + r->dot_s;
    }
    r->gap_from_s = e.end_s;
    r->lost_checked_s = e.end_s;
    if (whole) finish_character(r);
}

void finish_character(listen_reader* r)
{
    if (r->element_count == 0 && !r->too_long) return;
    const char* text = nullptr;
    double level_db = r->char_level_db / std::max(1, r->element_count);
    r->last_level_db = level_db;
    // Far under the noise, the character is decided from the envelope over it.
    bool soft = reads_soft(r) && !r->stream_deciding;
    double presence = 0;
    if (soft) {
        if (r->hard_decisions) {
            soft_decide(*r->envelope, r->dot_s, r->char_start_s, r->char_end_s, r->elements, &r->element_count);
        } else {
            sequence_char c = char_now(r);
            c.may_start_early = r->gap_before_s >= EARLY_GAP_DOTS * r->dot_s;
            bool changed = sequence_decide(*r->envelope, r->dot_s, &c);
            if (changed) {
                std::copy(c.elements, c.elements + c.count, r->elements);
                r->element_count = c.count;
                r->gap_before_s -= r->char_start_s - c.start_s;
                r->char_start_s = c.start_s;
            }
            r->last_level = c.level;
            presence = c.presence;
            r->last_noise = c.noise;
        }
    }
    if (!r->too_long) text = listen_code_text(listen_pack_code(r->elements, r->element_count));
    if (text == nullptr) text = LISTENER_UNKNOWN_MARK;
    // Decided by the sequence decoder, a character of weak marks goes out
    // when the envelope shows it clearly: amid a text, as clearly as its
    // time key-down allows.
    bool decided_soft = soft && !r->hard_decisions && level_db >= SEQUENCE_MIN_LEVEL_DB;
    bool full = level_db >= MIN_LEVEL_DB || (decided_soft && presence >= SEQUENCE_MIN_PRESENCE);
    bool amid_text = r->text_on_line && r->last_out_full && r->gap_before_s < word_threshold_s(r) &&
                     r->fit >= CLEAN_FIT && r->gap_share >= CLEAN_GAP_SHARE;
    double down_dots = listen_code_dots_down(r->elements, r->element_count);
    double bar = SEQUENCE_MIN_PRESENCE * (amid_text ? std::min(1.0, down_dots / AMID_TEXT_MARK_DOTS) : 1.0);
    bool strong = full || (decided_soft && presence >= bar);
    bool goes_out = r->fit >= MIN_FIT && r->gap_share >= MIN_GAP_SHARE && strong && !r->spoiled && !at_fastest(r);
    r->last_out_full = goes_out && full;
    // While the stream decoder decides the characters, the runs' own reading
    // only measures.
    r->last_spoiled = r->spoiled;
    if (goes_out && !r->stream_deciding && r->char_start_s >= r->last_item_end_s) {
        // Its own dot from its whole length, which the placing of the edges
        // of single marks does not bias.
        int units = listen_code_dots(r->elements, r->element_count);
        double own_dot_s = r->too_long ? r->dot_s : (r->char_end_s - r->char_start_s) / units;
        put_character(r, text, r->char_start_s, r->char_end_s, r->gap_before_s, own_dot_s);
    }
    r->element_count = 0;
    r->too_long = false;
    r->spoiled = false;
    r->char_level_db = 0;
}

// Whether the stream decoder reads the envelope: while the signal is weak
// enough that it may soon decide (below STREAM_RUN_BELOW_DB, until above
// STREAM_RUN_UNTIL_DB), once the speed is measured; and whether it decides
// the characters: below READER_SEQUENCE_BELOW_DB, until above
// STREAM_LEAVE_DB. It reads ahead of deciding so that its readings have
// settled where they take over from the runs'.
bool stream_runs(const listen_reader* r)
{
    if (r->hard_decisions || r->envelope == nullptr || !r->measured || !(r->mark_level > 0)) return false;
    return r->slow_snr_db <= (r->stream.active ? STREAM_RUN_UNTIL_DB : STREAM_RUN_BELOW_DB);
}

bool stream_decides(const listen_reader* r)
{
    if (r->slow_snr_calls < STREAM_SNR_SETTLE_S * r->envelope->rate_hz) return false;
    return r->stream.active &&
           r->slow_snr_db <= (r->stream_deciding ? STREAM_LEAVE_DB : READER_SEQUENCE_BELOW_DB);
}

stream_timing timing_of(const listen_reader* r)
{
    stream_timing t;
    t.dot_s = r->dot_s * std::exp(std::clamp(r->stream_dot_ln, std::log(STREAM_DOT_LOW), std::log(STREAM_DOT_HIGH)));
    t.inner_gap_dots = r->gap_dot_s > 0 ? r->gap_dot_s / r->dot_s : 1;
    t.letter_gap_dots = r->letter_gap_s / r->dot_s;
    return t;
}

// Takes the characters the stream decoder decided: hands them out while it
// decides, after the last item the runs' reading handed out.
void take_stream(listen_reader* r)
{
    stream_char chars[STREAM_QUEUE];
    int count = stream_take(&r->stream, chars);
    for (int i = 0; i < count; ++i) {
        const stream_char& c = chars[i];
        std::uint8_t elements[LISTEN_MAX_ELEMENTS];
        int n = listen_unpack_code(c.code, elements);
        int units = listen_code_dots(elements, n);
        double gap_before_s = r->stream_last_end_s > 0 ? c.start_s - r->stream_last_end_s : 0;
        r->stream_last_end_s = c.end_s;
        // The dot the stream decoder reads with follows the characters it
        // decided: the runs' measure is biased where noise shortens the marks.
        double own_s = (c.end_s - c.start_s) / units;
        if (own_s > 0 && units >= 3) r->stream_dot_ln += STREAM_DOT_FOLLOW * (std::log(own_s / r->dot_s) - r->stream_dot_ln);
        const char* text = listen_code_text(c.code);
        // Amid a text (after a character that went out clearly, inside the
        // word), a faint character needs as much presence as its time
        // key-down allows; it waits for the next character, and goes out
        // only when that one is clear and follows within two word gaps.
        bool soft_level = r->last_level_db >= SEQUENCE_MIN_LEVEL_DB;
        bool clear = r->last_level_db >= MIN_LEVEL_DB || (soft_level && c.presence >= SEQUENCE_MIN_PRESENCE);
        bool amid_text = r->stream_last_clear && r->text_on_line && gap_before_s > 0 &&
                         gap_before_s < word_threshold_s(r);
        double bar = SEQUENCE_MIN_PRESENCE * std::min(1.0, listen_code_dots_down(elements, n) / STREAM_AMID_MARK_DOTS);
        bool faint = !clear && amid_text && soft_level && c.presence >= bar;
        if (!r->stream_deciding || c.start_s < r->last_item_end_s) continue;
        bool goes_out = text != nullptr && (clear || faint) && !r->last_spoiled && !at_fastest(r);
        if (r->stream_held.text != nullptr) {
            const stream_held_char h = r->stream_held;
            r->stream_held.text = nullptr;
            if (goes_out && clear && gap_before_s < STREAM_HELD_WORD_GAPS * word_threshold_s(r))
                put_character(r, h.text, h.start_s, h.end_s, h.gap_before_s, h.own_s);
        }
        r->stream_last_clear = goes_out && clear;
        if (!goes_out) continue;
        if (!clear) {
            r->stream_held = {text, c.start_s, c.end_s, gap_before_s, own_s};
            continue;
        }
        put_character(r, text, c.start_s, c.end_s, gap_before_s, own_s);
    }
}

// Reads the envelope heard since the last call with the stream decoder
// (starting or stopping it as the signal's strength asks), and hands out
// the characters it decided (`all`: every one it holds, at the end).
void follow_stream(listen_reader* r, bool all)
{
    // The SNR over the last seconds: a fade does not move it far.
    if (r->envelope != nullptr && r->envelope->rate_hz > 0) {
        // A mean over the calls so far, then over the last few seconds.
        double most = STREAM_SNR_S * r->envelope->rate_hz;
        r->slow_snr_calls = std::min(r->slow_snr_calls + 1, most);
        r->slow_snr_db += (r->snr_db - r->slow_snr_db) / r->slow_snr_calls;
    }
    if (!stream_runs(r)) {
        if (r->stream.active) stream_stop(&r->stream);
        r->stream_deciding = false;
        return;
    }
    if (!r->stream.active) {
        // From as far back as the envelope is kept.
        stream_start(&r->stream, *r->envelope, 0);
        r->stream_dot_ln = 0;
        r->stream_last_end_s = 0;
        r->stream_last_clear = false;
        r->stream_held.text = nullptr;
    }
    bool deciding = stream_decides(r);
    if (deciding && !r->stream_deciding) r->stream_deciding = true;
    stream_timing t = timing_of(r);
    stream_advance(&r->stream, *r->envelope, stream_level(r), t);
    // When it stops deciding, it hands out what it holds.
    stream_decide(&r->stream, *r->envelope, t, all || (r->stream_deciding && !deciding));
    take_stream(r);
    r->stream_deciding = deciding;
}

// The dot length from the recent marks: their clustering when it shows dots
// and dashes, else each mark read as a dot or a dash at the present speed.
double marks_dot(const listen_reader* r)
{
    double dot = cluster_dot(r->recent, r->recent_count);
    if (dot > 0) return dot;
    double sum = 0;
    for (int i = 0; i < r->recent_count; ++i) {
        double length = r->recent[i];
        sum += std::log(length > DASH_DOTS * r->dot_s ? length / 3 : length);
    }
    return std::exp(sum / r->recent_count);
}

// The share of the gaps inside characters in the speed: noise cuts a weak
// signal's marks short and lengthens its gaps by about as much (measured
// alone, its marks read it 8 % fast at -9 dB, 47 % at -12 dB), so there the
// gaps weigh more.
constexpr double GAP_SHARE_OF_SPEED = 0.25;
constexpr double WEAK_GAP_SHARE_OF_SPEED = 0.375;

void update_speed(listen_reader* r)
{
    double from_marks = marks_dot(r);
    double target = from_marks;
    double share = r->snr_db < READER_SEQUENCE_BELOW_DB ? WEAK_GAP_SHARE_OF_SPEED : GAP_SHARE_OF_SPEED;
    if (r->gap_dot_s > 0) target = std::exp((1 - share) * std::log(from_marks) + share * std::log(r->gap_dot_s));
    double dot = clamp_dot(r, std::exp(std::log(r->dot_s) + 0.5 * (std::log(target) - std::log(r->dot_s))));
    // The letter gap is kept in dots: it follows a change of speed at once.
    r->letter_gap_s *= dot / r->dot_s;
    r->dot_s = dot;
}

// Whether a gap of `dots` is a pause: it would lift the letter gap, and the
// word gaps after it would be lost.
bool is_pause(const listen_reader* r, double dots)
{
    if (r->gaps_count < PAUSE_AFTER_GAPS) return false;
    double sorted[READER_RECENT_GAPS];
    std::copy(r->gaps, r->gaps + r->gaps_count, sorted);
    std::nth_element(sorted, sorted + r->gaps_count / 2, sorted + r->gaps_count);
    return dots > PAUSE_MEDIAN_GAPS * sorted[r->gaps_count / 2];
}

void read_space(listen_reader* r, double length_s, bool whole)
{
    if (r->have_mark && length_s < line_threshold_s(r))
        r->gap_share += 0.1 * ((length_s < letter_threshold_s(r) ? 1.0 : 0.0) - r->gap_share);
    if (gap_ends_character(r, length_s, whole)) finish_character(r);
    if (!r->have_mark) return;
    if (length_s < letter_threshold_s(r)) {
        if (length_s > 0.4 * r->dot_s) {
            r->gap_dot_s = r->gap_dot_s > 0
                               ? std::exp(std::log(r->gap_dot_s) + 0.2 * (std::log(length_s) - std::log(r->gap_dot_s)))
                               : length_s;
        }
    } else if (length_s < line_threshold_s(r) && !is_pause(r, length_s / r->dot_s)) {
        r->gaps[r->gaps_next] = length_s / r->dot_s;
        r->gaps_next = (r->gaps_next + 1) % READER_RECENT_GAPS;
        r->gaps_count = std::min(r->gaps_count + 1, READER_RECENT_GAPS);
        note_long_gap(r, length_s);
        double target = r->dot_s * cluster_letter_gap(r->gaps, r->gaps_count);
        r->letter_gap_s = std::exp(0.5 * (std::log(r->letter_gap_s) + std::log(target)));
    }
    r->letter_gap_s = std::max(r->letter_gap_s, 2.5 * r->dot_s);
}

void read_mark(listen_reader* r, const listen_run& run)
{
    double length = run.end_s - run.start_s;
    if (!(length > 0)) return;
    bool dash = length > DASH_DOTS * r->dot_s;
    double units = length / r->dot_s;
    r->fit += 0.15 * ((fits_element(units) ? 1.0 : 0.0) - r->fit);
    if (r->element_count == 0 && !r->too_long) {
        r->char_start_s = run.start_s;
        r->char_level_db = 0;
        r->gap_before_s = r->have_mark ? run.start_s - r->last_mark_end_s : 0;
    }
    // A mark of many dashes is no element (a note, a held key): the
    // character holding it does not go out.
    if (units > MAX_MARK_DOTS) r->spoiled = true;
    // Nor does one over which the pitch wanders (notes of music, which the
    // mixer follows): a keyed tone drifts slowly.
    if (r->element_count == 0 && !r->too_long) r->char_low_hz = r->char_high_hz = r->pitch_hz;
    r->char_low_hz = std::min(r->char_low_hz, r->pitch_hz);
    r->char_high_hz = std::max(r->char_high_hz, r->pitch_hz);
    if (r->char_high_hz - r->char_low_hz > MAX_PITCH_SPREAD_HZ) r->spoiled = true;
    // and from the character before, more than a drift would move it.
    if (r->element_count == 0 && !r->too_long && r->last_char_hz > 0 &&
        std::abs(r->pitch_hz - r->last_char_hz) > MAX_PITCH_SPREAD_HZ + MAX_DRIFT_HZ_S * (run.start_s - r->last_char_s))
        r->spoiled = true;
    if (r->element_count == 0 && !r->too_long) r->last_char_s = run.end_s;
    r->last_char_hz = r->pitch_hz;
    if (r->element_count < LISTEN_MAX_ELEMENTS) {
        r->mark_level_db[r->mark_level_count % READER_LEVEL_MARKS] = run.level_ratio_db;
        r->mark_mid_s[r->mark_level_count % READER_LEVEL_MARKS] = 0.5 * (run.start_s + run.end_s);
        ++r->mark_level_count;
        r->elements[r->element_count++] = dash ? 1 : 0;
        r->char_level_db += run.level_ratio_db;
    } else {
        r->too_long = true;
    }
    r->char_end_s = run.end_s;
    r->last_mark_end_s = run.end_s;
    r->gap_from_s = 0;
    r->have_mark = true;
    if (length < 1.2) {
        r->recent[r->recent_next] = length;
        r->recent_next = (r->recent_next + 1) % READER_RECENT_MARKS;
        r->recent_count = std::min(r->recent_count + 1, READER_RECENT_MARKS);
        update_speed(r);
    }
}

void read_run(listen_reader* r, const listen_run& run)
{
    r->since[r->since_next] = run;
    r->since_next = (r->since_next + 1) % READER_HELD_RUNS;
    r->since_count = std::min(r->since_count + 1, READER_HELD_RUNS);
    if (run.mark) {
        if (r->have_mark) look_for_lost(r, run.start_s - r->last_mark_end_s, true);
        read_mark(r, run);
    }
    else
        read_space(r, run.end_s - std::max(run.start_s, r->gap_from_s), true);
}

// The dot length that `count` runs (the first a mark) show; `enough` tells
// whether they hold three marks at least (else it is 0).
double runs_dot(const listen_run* runs, int count, bool* enough)
{
    double marks[READER_HELD_RUNS];
    int mark_count = 0;
    double shortest_space = 0;
    for (int i = 0; i < count; ++i) {
        const listen_run& run = runs[i];
        double length = run.end_s - run.start_s;
        if (run.mark) {
            marks[mark_count++] = length;
        } else if (i > 0 && (shortest_space == 0 || length < shortest_space)) {
            shortest_space = length;
        }
    }
    *enough = mark_count >= 3;
    if (!*enough) return 0;
    double dot = cluster_dot(marks, mark_count);
    if (dot > 0) return dot;
    double sum = 0;
    for (int i = 0; i < mark_count; ++i) sum += std::log(marks[i]);
    double typical = std::exp(sum / mark_count);
    // One length of mark only: dashes when shorter gaps come between them,
    // dots otherwise.
    return shortest_space > 0 && shortest_space < 0.6 * typical ? typical / 3 : typical;
}

// Measures the speed from the held runs. Returns false when they are too
// few to tell it (then they are read at the speed assumed so far, and it is
// measured again on the next ones).
bool measure_held(listen_reader* r)
{
    bool enough = false;
    double dot = runs_dot(r->held, r->held_count, &enough);
    if (dot > 0) r->dot_s = clamp_dot(r, dot);
    // The letter gap from the held gaps of more than two dots.
    for (int i = 1; i < r->held_count; ++i) {
        const listen_run& run = r->held[i];
        double length = run.end_s - run.start_s;
        if (run.mark || length < letter_threshold_s(r) || length > LINE_BREAK_S) continue;
        r->gaps[r->gaps_next] = length / r->dot_s;
        note_long_gap(r, length);
        r->gaps_next = (r->gaps_next + 1) % READER_RECENT_GAPS;
        r->gaps_count = std::min(r->gaps_count + 1, READER_RECENT_GAPS);
    }
    r->letter_gap_s = r->dot_s * cluster_letter_gap(r->gaps, r->gaps_count);
    // The fit of the held marks, so that the first characters are judged as
    // the later ones.
    double shortest = MIN_RUN_DOTS * r->dot_s * 0.999;
    int fitting = 0;
    int counted = 0;
    for (int i = 0; i < r->held_count; ++i) {
        const listen_run& run = r->held[i];
        if (!run.mark) continue;
        double units = (run.end_s - run.start_s) / r->dot_s;
        if (units * r->dot_s < shortest) continue;
        ++counted;
        if (fits_element(units)) ++fitting;
    }
    if (counted > 0) r->fit = static_cast<double>(fitting) / counted;
    int gaps = 0;
    int inner = 0;
    for (int i = 1; i < r->held_count; ++i) {
        const listen_run& run = r->held[i];
        double length = run.end_s - run.start_s;
        if (run.mark || length < shortest || length > LINE_BREAK_S) continue;
        ++gaps;
        if (length < letter_threshold_s(r)) ++inner;
    }
    if (gaps > 0) r->gap_share = static_cast<double>(inner) / gaps;
    return enough;
}

// Reads the held runs at the speed measured (or assumed).
void read_held(listen_reader* r, bool enough)
{
    // Runs too short to be elements join their neighbours.
    r->measured = true;
    double shortest = reader_min_run_s(r) * 0.999;
    listen_run merged{};
    bool have_merged = false;
    for (int i = 0; i < r->held_count; ++i) {
        const listen_run& run = r->held[i];
        if (!have_merged) {
            merged = run;
            have_merged = true;
            continue;
        }
        if (run.mark == merged.mark || run.end_s - run.start_s < shortest) {
            merged.end_s = run.end_s;
            continue;
        }
        read_run(r, merged);
        merged = run;
    }
    if (have_merged) read_run(r, merged);
    r->held_count = 0;
    r->measured = enough;
}

// Measures the speed from the held runs; then, when the caller can replay
// them, asks for it, else reads them.
void measure_and_read(listen_reader* r)
{
    bool enough = measure_held(r);
    if (enough && r->replay_allowed) {
        r->measured = true;
        r->replay_pending = true;
        r->replay_from_s = r->held[0].start_s;
        return;
    }
    read_held(r, enough);
}

// When a weak signal's speed stands at the fastest it is read with (see
// shortest_dot; a first measure on a few broken marks, or on noise before
// the keying, may put it there too) and the last MEASURE_MARKS marks show a
// speed REMEASURE_RATIO away, the speed is measured again from them, and
// the runs among them after the last item that went out are read again
// (from the caller's replay, when it may). Marks that fit no element are no
// reason on their own: notes of music, or a signal read too slow, whose
// marks the long average blurs together, would be measured slower still.
void measure_again_at_fastest(listen_reader* r)
{
    if (!r->measured || r->snr_db >= READER_SEQUENCE_BELOW_DB) return;
    if (r->dot_s > shortest_dot(r)) return;
    int count = 0;  // the runs from the oldest of the last marks on
    int marks = 0;
    while (count < r->since_count && marks < MEASURE_MARKS) {
        if (r->since[(r->since_next - 1 - count + READER_HELD_RUNS) % READER_HELD_RUNS].mark) ++marks;
        ++count;
    }
    if (marks < MEASURE_MARKS) return;
    listen_run runs[READER_HELD_RUNS];
    for (int i = 0; i < count; ++i)
        runs[i] = r->since[(r->since_next - count + i + READER_HELD_RUNS) % READER_HELD_RUNS];
    double now_s = runs[count - 1].end_s;
    if (r->remeasured_s > 0 && now_s - r->remeasured_s < REMEASURE_EVERY_S) return;
    bool enough = false;  // (eight marks are)
    double dot = clamp_dot(r, runs_dot(runs, count, &enough));
    if (std::abs(std::log(dot / r->dot_s)) < std::log(REMEASURE_RATIO)) return;
    r->remeasured_s = now_s;
    r->letter_gap_s *= dot / r->dot_s;
    r->dot_s = dot;
    // The speed starts afresh from these marks; the gaps kept in dots of the
    // old speed are forgotten.
    r->recent_count = 0;
    r->recent_next = 0;
    for (int i = 0; i < count; ++i) {
        if (!runs[i].mark) continue;
        r->recent[r->recent_next] = runs[i].end_s - runs[i].start_s;
        r->recent_next = (r->recent_next + 1) % READER_RECENT_MARKS;
        r->recent_count = std::min(r->recent_count + 1, READER_RECENT_MARKS);
    }
    r->gaps_count = 0;
    r->gaps_next = 0;
    r->gap_dot_s = 0;
    int fitting = 0;
    for (int i = 0; i < count; ++i)
        if (runs[i].mark && fits_element((runs[i].end_s - runs[i].start_s) / dot)) ++fitting;
    r->fit = static_cast<double>(fitting) / marks;
    // The runs after the last item that went out are read again, from their
    // first mark: the character being read is forgotten.
    int from = 0;
    while (from < count && (runs[from].start_s < r->last_item_end_s || !runs[from].mark)) ++from;
    if (from == count) return;
    r->held_count = count - from;
    std::copy(runs + from, runs + count, r->held);
    r->element_count = 0;
    r->too_long = false;
    r->spoiled = false;
    r->char_level_db = 0;
    r->gap_from_s = 0;
    // They leave the ring of the runs read, which they join again as they
    // are read once more.
    r->since_count -= r->held_count;
    r->since_next = (r->since_next - r->held_count + READER_HELD_RUNS) % READER_HELD_RUNS;
    if (r->replay_allowed) {
        r->replay_pending = true;
        r->replay_from_s = r->held[0].start_s;
        return;
    }
    read_held(r, true);
}

// What a call found, and the envelope forgotten: it is lent for the call.
reader_step step_of(listen_reader* r)
{
    r->envelope = nullptr;
    reader_step step;
    step.replay = r->replay_pending;
    step.replay_from_s = r->replay_from_s;
    return step;
}

void take_input(listen_reader* r, const reader_input& in)
{
    r->pitch_hz = in.pitch_hz;
    r->snr_db = in.snr_db;
    r->envelope = in.envelope;
    r->hard_decisions = in.hard_decisions;
    r->mark_level = in.mark_level;
}

}  // namespace

void reader_reset(listen_reader* r, std::vector<listened_char>* out, bool may_replay)
{
    bool heard = r->heard;
    // In place: the stream decoder's beam makes the record too large for a
    // temporary on the stack.
    static_assert(std::is_trivially_destructible_v<listen_reader>);
    std::construct_at(r);
    r->replay_allowed = may_replay;
    r->heard = heard;
    r->out = out;
    r->dot_s = DEFAULT_DOT_S;
    r->letter_gap_s = 3 * DEFAULT_DOT_S;
    r->fit = 0.5;
    r->gap_share = 0.5;
}

double reader_min_run_s(const listen_reader* r)
{
    return r->measured ? MIN_RUN_DOTS * r->dot_s : 0.6 * MIN_DOT_S;
}

double reader_wpm(const listen_reader* r) { return 1.2 / r->dot_s; }

double reader_copied_since_s(const listen_reader* r)
{
    // The oldest in the ring; 0 where none went in yet.
    double oldest = r->copied_end_s[r->copied_next];
    return oldest > 0 ? oldest : -1;
}

reader_step reader_run(listen_reader* r, const listen_run& run, const reader_input& in)
{
    take_input(r, in);
    if (r->replay_pending) return step_of(r);
    if (r->measured) {
        follow_stream(r, false);
        read_run(r, run);
        if (run.mark) measure_again_at_fastest(r);
        return step_of(r);
    }
    if (r->held_count == 0 && !run.mark) return step_of(r);  // silence before the first mark
    if (r->held_count == READER_HELD_RUNS) measure_and_read(r);
    if (r->measured) {
        read_run(r, run);
        return step_of(r);
    }
    r->held[r->held_count++] = run;
    int marks = (r->held_count + 1) / 2;
    if (run.mark && marks >= MEASURE_MARKS) {
        double low = 0;
        double high = 0;
        for (int i = 0; i < r->held_count; i += 2) {
            double length = r->held[i].end_s - r->held[i].start_s;
            if (low == 0 || length < low) low = length;
            high = std::max(high, length);
        }
        if (high > 2 * low || marks >= MEASURE_MARKS_MOST) measure_and_read(r);
    }
    return step_of(r);
}

reader_step reader_space(listen_reader* r, double start_s, double now_s, const reader_input& in)
{
    take_input(r, in);
    if (r->replay_pending) return step_of(r);
    double length = now_s - std::max(start_s, r->gap_from_s);
    if (!r->measured) {
        // A long silence after a few marks: read them with what they show.
        if (r->held_count > 0 && length > 1.5) {
            measure_and_read(r);
        } else {
            return step_of(r);
        }
    }
    follow_stream(r, false);
    if (gap_ends_character(r, length, false)) finish_character(r);
    look_for_lost(r, length, false);
    if (r->text_on_line && length >= line_threshold_s(r)) {
        release_held(r);
        put_item(r, listened_kind::line_break, r->last_item_end_s, now_s, "");
        r->text_on_line = false;
    }
    return step_of(r);
}

reader_step reader_measure(listen_reader* r, const reader_input& in)
{
    take_input(r, in);
    if (!r->measured && r->held_count > 0) measure_and_read(r);
    return step_of(r);
}

void reader_read_held(listen_reader* r)
{
    r->replay_pending = false;
    read_held(r, true);
}

void reader_start_replay(listen_reader* r)
{
    r->replay_pending = false;
    r->held_count = 0;
    r->gap_from_s = 0;
    r->recent_count = 0;
    r->recent_next = 0;
    r->gaps_count = 0;
    r->gaps_next = 0;
    r->gap_dot_s = 0;
    r->mark_level_count = 0;
    r->shortest_long_s = 0;
    r->longest_long_s = 0;
    r->spacing_known = false;
    stream_stop(&r->stream);
    r->since_count = 0;
}

void reader_flush(listen_reader* r, const reader_input& in)
{
    take_input(r, in);
    if (!r->measured && r->held_count > 0) measure_and_read(r);
    follow_stream(r, true);
    finish_character(r);
    release_held(r);
    r->envelope = nullptr;
}
