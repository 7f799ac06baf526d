#include "listen/keying_reader.h"

#include <algorithm>
#include <cmath>
#include <cstring>
#ifdef LISTEN_TRACE
#include <cstdio>
#include <cstdlib>
#endif

namespace {

constexpr double DEFAULT_DOT_S = 0.06;  // 20 WPM, until measured
constexpr double MIN_DOT_S = 0.015;     // 80 WPM
constexpr double MAX_DOT_S = 0.3;       // 4 WPM
constexpr double LOG3 = 1.0986122886681098;
// Marks held before the speed is measured, at the least and at the most.
constexpr int MEASURE_MARKS = 8;
constexpr int MEASURE_MARKS_MOST = 20;
// A character goes out only while this share of recent marks fits a dot or a
// dash, and its tone stands this far above the key-up level.
constexpr double MIN_FIT = 0.5;
constexpr double MIN_LEVEL_DB = 10.5;
constexpr double LINE_BREAK_S = 3.0;  // the least silence that ends a line

double word_threshold_s(const keying_reader* r)
{
    return std::max(5 * r->dot_s, (1 + 7.0 / 3) / 2 * r->letter_gap_s);
}

double line_threshold_s(const keying_reader* r)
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

// The letter gap that `count` gaps of more than two dots give: the shorter
// cluster when they split into letter and word gaps; one cluster is of
// letter gaps when short, when far longer than word gaps, or when there are
// many of them (Farnsworth spacing), else of word gaps.
double cluster_letter_gap(const double* gaps, int count, double dot_s)
{
    if (count == 0) return 3 * dot_s;
    two_clusters c = split_lengths(gaps, count);
    double gap;
    if (c.high_count > 0 && c.high / c.low >= 1.6 && c.high / c.low <= 4) {
        gap = c.low;
    } else {
        double sum = 0;
        for (int i = 0; i < count; ++i) sum += std::log(gaps[i]);
        double typical = std::exp(sum / count);
        gap = typical < 5 * dot_s || typical > 9.5 * dot_s || count >= 5 ? typical : 3 * dot_s;
    }
    return std::max(gap, 2.5 * dot_s);
}

double clamp_dot(double dot_s) { return std::clamp(dot_s, MIN_DOT_S, MAX_DOT_S); }

void put_item(keying_reader* r, listened_kind kind, double start_s, double end_s, const char* text)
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
    r->out->push_back(item);
    r->last_item_end_s = end_s;
}

void finish_character(keying_reader* r)
{
    if (r->element_count == 0 && !r->too_long) return;
    const char* text = nullptr;
    if (!r->too_long) text = listen_code_text(listen_pack_code(r->elements, r->element_count));
    if (text == nullptr) text = LISTENER_UNKNOWN_MARK;
    double level_db = r->char_level_db / std::max(1, r->element_count);
    if (r->fit >= MIN_FIT && level_db >= MIN_LEVEL_DB) {
        if (r->word_pending && r->text_on_line)
            put_item(r, listened_kind::word_gap, r->last_item_end_s, r->char_start_s, "");
        put_item(r, listened_kind::character, r->char_start_s, r->char_end_s, text);
        r->text_on_line = true;
        r->heard = true;
    }
    r->word_pending = false;
    r->element_count = 0;
    r->too_long = false;
    r->char_level_db = 0;
}

// The dot length from the recent marks: their clustering when it shows dots
// and dashes, else each mark read as a dot or a dash at the present speed.
double marks_dot(const keying_reader* r)
{
    double dot = cluster_dot(r->recent, r->recent_count);
    if (dot > 0) return dot;
    double sum = 0;
    for (int i = 0; i < r->recent_count; ++i) {
        double length = r->recent[i];
        sum += std::log(length > 2 * r->dot_s ? length / 3 : length);
    }
    return std::exp(sum / r->recent_count);
}

void update_speed(keying_reader* r)
{
    double from_marks = marks_dot(r);
    double target = from_marks;
    if (r->gap_dot_s > 0) target = std::exp(0.75 * std::log(from_marks) + 0.25 * std::log(r->gap_dot_s));
    r->dot_s = clamp_dot(std::exp(std::log(r->dot_s) + 0.5 * (std::log(target) - std::log(r->dot_s))));
}

void read_space(keying_reader* r, double length_s)
{
    if (length_s >= 2 * r->dot_s) finish_character(r);
    if (!r->have_mark) return;
    double word = word_threshold_s(r);
    if (length_s < 2 * r->dot_s) {
        if (length_s > 0.4 * r->dot_s) {
            r->gap_dot_s = r->gap_dot_s > 0
                               ? std::exp(std::log(r->gap_dot_s) + 0.2 * (std::log(length_s) - std::log(r->gap_dot_s)))
                               : length_s;
        }
    } else if (length_s < line_threshold_s(r)) {
        if (length_s >= word) r->word_pending = true;
        r->gaps[r->gaps_next] = length_s;
        r->gaps_next = (r->gaps_next + 1) % READER_RECENT_GAPS;
        r->gaps_count = std::min(r->gaps_count + 1, READER_RECENT_GAPS);
        double target = cluster_letter_gap(r->gaps, r->gaps_count, r->dot_s);
        r->letter_gap_s = std::exp(0.5 * (std::log(r->letter_gap_s) + std::log(target)));
    }
    r->letter_gap_s = std::max(r->letter_gap_s, 2.5 * r->dot_s);
}

void read_mark(keying_reader* r, const keying_run& run)
{
    double length = run.end_s - run.start_s;
    if (!(length > 0)) return;
    if (r->have_mark) {
        double gap = run.start_s - r->last_mark_end_s;
        if (gap >= word_threshold_s(r)) r->word_pending = true;
    }
    bool dash = length > 2 * r->dot_s;
    double units = length / r->dot_s;
    bool fits = (units >= 0.5 && units <= 1.6) || (units >= 2.2 && units <= 4.5);
    r->fit += 0.15 * ((fits ? 1.0 : 0.0) - r->fit);
    if (r->element_count == 0 && !r->too_long) {
        r->char_start_s = run.start_s;
        r->char_level_db = 0;
    }
    if (r->element_count < LISTEN_MAX_ELEMENTS) {
        r->elements[r->element_count++] = dash ? 1 : 0;
        r->char_level_db += run.level_ratio_db;
    } else {
        r->too_long = true;
    }
    r->char_end_s = run.end_s;
    r->last_mark_end_s = run.end_s;
    r->have_mark = true;
    if (length < 1.2) {
        r->recent[r->recent_next] = length;
        r->recent_next = (r->recent_next + 1) % READER_RECENT_MARKS;
        r->recent_count = std::min(r->recent_count + 1, READER_RECENT_MARKS);
        update_speed(r);
    }
}

void read_run(keying_reader* r, const keying_run& run)
{
    if (run.mark)
        read_mark(r, run);
    else
        read_space(r, run.end_s - run.start_s);
}

// Measures the speed from the held runs, then reads them.
void measure_and_read(keying_reader* r)
{
    double marks[READER_HELD_RUNS];
    int mark_count = 0;
    double shortest_space = 0;
    for (int i = 0; i < r->held_count; ++i) {
        const keying_run& run = r->held[i];
        double length = run.end_s - run.start_s;
        if (run.mark) {
            marks[mark_count++] = length;
        } else if (i > 0 && (shortest_space == 0 || length < shortest_space)) {
            shortest_space = length;
        }
    }
    // Too few marks to tell the speed: read them at the speed assumed so far
    // and measure again on the next ones.
    bool enough = mark_count >= 3;
    double dot = enough ? cluster_dot(marks, mark_count) : 0;
    if (dot == 0 && enough) {
        double sum = 0;
        for (int i = 0; i < mark_count; ++i) sum += std::log(marks[i]);
        double typical = std::exp(sum / mark_count);
        // One length of mark only: dashes when shorter gaps come between
        // them, dots otherwise.
        dot = shortest_space > 0 && shortest_space < 0.6 * typical ? typical / 3 : typical;
    }
    if (dot > 0) r->dot_s = clamp_dot(dot);
    // The letter gap from the held gaps of more than two dots.
    for (int i = 1; i < r->held_count; ++i) {
        const keying_run& run = r->held[i];
        double length = run.end_s - run.start_s;
        if (run.mark || length < 2 * r->dot_s || length > LINE_BREAK_S) continue;
        r->gaps[r->gaps_next] = length;
        r->gaps_next = (r->gaps_next + 1) % READER_RECENT_GAPS;
        r->gaps_count = std::min(r->gaps_count + 1, READER_RECENT_GAPS);
    }
    r->letter_gap_s = cluster_letter_gap(r->gaps, r->gaps_count, r->dot_s);
    // Runs too short to be elements join their neighbours.
    double shortest = reader_min_run_s(r) * 0.999;
    r->measured = true;
    keying_run merged{};
    bool have_merged = false;
    // The fit of the held marks, so that the first characters are judged as
    // the later ones.
    int fitting = 0;
    int counted = 0;
    for (int i = 0; i < r->held_count; ++i) {
        const keying_run& run = r->held[i];
        if (!run.mark) continue;
        double units = (run.end_s - run.start_s) / r->dot_s;
        if (units * r->dot_s < shortest) continue;
        ++counted;
        if ((units >= 0.5 && units <= 1.6) || (units >= 2.2 && units <= 4.5)) ++fitting;
    }
    if (counted > 0) r->fit = static_cast<double>(fitting) / counted;
    for (int i = 0; i < r->held_count; ++i) {
        const keying_run& run = r->held[i];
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
    r->held_mark_s = 0;
    r->measured = enough;
}

}  // namespace

void reader_reset(keying_reader* r, std::vector<listened_char>* out)
{
    bool heard = r->heard;
    *r = keying_reader{};
    r->heard = heard;
    r->out = out;
    r->dot_s = DEFAULT_DOT_S;
    r->letter_gap_s = 3 * DEFAULT_DOT_S;
    r->fit = 0.5;
}

double reader_min_run_s(const keying_reader* r)
{
    return r->measured ? 0.4 * r->dot_s : 0.6 * MIN_DOT_S;
}

double reader_wpm(const keying_reader* r) { return 1.2 / r->dot_s; }

void reader_run(keying_reader* r, const keying_run& run)
{
#ifdef LISTEN_TRACE
    if (std::getenv("LDEBUG")) std::fprintf(stderr, "run %c %.3f %.3f len %.1f ms lvl %.1f dot %.1f ms meas %d\n", run.mark ? 'M' : 's', run.start_s, run.end_s, (run.end_s - run.start_s) * 1000, run.level_ratio_db, r->dot_s * 1000, r->measured);
#endif
    if (r->measured) {
        read_run(r, run);
        return;
    }
    if (r->held_count == 0 && !run.mark) return;  // silence before the first mark
    if (r->held_count == READER_HELD_RUNS) measure_and_read(r);
    if (r->measured) {
        read_run(r, run);
        return;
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
}

void reader_space(keying_reader* r, double start_s, double now_s)
{
    double length = now_s - start_s;
    if (!r->measured) {
        // A long silence after a few marks: read them with what they show.
        if (r->held_count > 0 && length > 1.5) {
            measure_and_read(r);
        } else {
            return;
        }
    }
    if (length >= 2 * r->dot_s) finish_character(r);
    if (r->text_on_line && length >= line_threshold_s(r)) {
        put_item(r, listened_kind::line_break, r->last_item_end_s, now_s, "");
        r->text_on_line = false;
        r->word_pending = false;
    }
}

void reader_flush(keying_reader* r)
{
    if (!r->measured && r->held_count > 0) measure_and_read(r);
    finish_character(r);
}
