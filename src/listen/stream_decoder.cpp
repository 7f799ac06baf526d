#include "listen/stream_decoder.h"

#include <algorithm>
#include <cmath>
#include <cstring>
#include <iterator>
#include <numbers>

#include "listen/code_table.h"
#include "listen/sequence_decoder.h"

namespace {

constexpr int SLOTS_PER_DOT = 3;
constexpr int TAPS = 8;               // slots of key state a slot's envelope depends on, at the most
constexpr int CODES = 2048;           // packed codes of up to 10 elements
constexpr double PRIOR_WEIGHT = 1.25;  // of the log prior (the sequence decoder weighs it 1.5)
constexpr double KEEP_NATS = 40;      // a reading this far below the best goes
constexpr double NOISE_ALPHA = 0.05;  // the step of the noise's median followed over the slots
constexpr double FIRST_NOISE = 0.45;  // the noise's deviation at the start, as a share of the key-up level
constexpr double HALF_NORMAL_MEDIAN = 0.6745;  // of |x| where x is normal, in deviations
constexpr double LEAST_NOISE = 0.02;  // the least deviation, as a share of the key-down level
// The spreads of the runs' lengths (standard deviations of their logs).
constexpr double DOT_SPREAD = 0.2;
constexpr double DASH_SPREAD = 0.16;
constexpr double INNER_SPREAD = 0.17;
constexpr double LETTER_SPREAD = 0.17;
constexpr double WORD_SPREAD = 0.35;
// Of the gaps between characters: shares of letter gaps, word gaps and
// pauses (spread evenly in log from four letter gaps to PAUSE_MOST_DOTS).
constexpr double LETTER_SHARE = 0.75;
constexpr double WORD_SHARE = 0.22;
constexpr double PAUSE_SHARE = 0.03;
constexpr double PAUSE_MOST_DOTS = 200;

// The key-down level as a share of the one measured, and the log of how
// often it is so.
constexpr int LEVEL_SHARES = 3;
constexpr double LEVEL_FACTOR[LEVEL_SHARES] = {1.0, 0.6, 0.35};
constexpr double LEVEL_LOG_SHARE[LEVEL_SHARES] = {-0.10536051565782628, -2.659260036932778, -3.506557897319982};  // 0.9, 0.07, 0.03
// The spread of the key-down level about the one expected, as a share of
// it: the levels stage's value lags a fade, and a strong mark's envelope
// misfits it by many noise deviations, which would rather move the
// readings' edges than explain the difference.
constexpr double LEVEL_SPREAD = 0.05;

struct code_facts {
    bool prefix[CODES];
    bool code[CODES];
    double log_prior[CODES];
};

const code_facts& facts()
{
    static const code_facts f = [] {
        code_facts c{};
        for (int i = 1; i < CODES; ++i) {
            std::uint32_t code = static_cast<std::uint32_t>(i);
            c.prefix[i] = listen_code_is_prefix(code);
            const char* text = listen_code_text(code);
            c.code[i] = text != nullptr;
            c.log_prior[i] = sequence_log_prior(text);
        }
        return c;
    }();
    return f;
}

bool is_prefix(std::uint32_t code) { return code < CODES && facts().prefix[code]; }

// Log density of a length whose log is ld, log-normal about the length whose
// log is mean_ln with a spread of `spread` in log.
double log_normal(double ld, double mean_ln, double spread)
{
    constexpr double HALF_LOG_TWO_PI = 0.91893853320467274;
    double z = (ld - mean_ln) / spread;
    return -0.5 * z * z - std::log(spread) - ld - HALF_LOG_TWO_PI;
}

double log_sum(double a, double b)
{
    double high = std::max(a, b);
    return high + std::log1p(std::exp(-std::abs(a - b)));
}

// The timing a slot's runs are judged by: logs of the lengths in dots.
struct timing_logs {
    double inner_ln;
    double letter_ln;
    double word_ln;
    double pause_from_ln;  // pauses from four letter gaps
    double pause_norm;     // the log of the pauses' density's span in log
};

timing_logs timing_logs_of(double inner, double letter)
{
    return {std::log(inner), std::log(letter), std::log(7.0 / 3 * letter), std::log(4 * letter),
            std::log(std::log(PAUSE_MOST_DOTS / (4 * letter)))};
}

// The log-likelihoods of a run of some length: a mark as a dot or a dash
// (each half of the marks), a gap within a character or between two.
struct run_odds {
    double dot, dash, within, between;
};

run_odds odds_of(double length, const timing_logs& t)
{
    constexpr double LOG_HALF = -0.69314718055994531;
    constexpr double LOG_THREE = 1.0986122886681098;
    double ld = std::log(length);
    run_odds o;
    o.dot = LOG_HALF + log_normal(ld, 0, DOT_SPREAD);
    o.dash = LOG_HALF + log_normal(ld, LOG_THREE, DASH_SPREAD);
    o.within = log_normal(ld, t.inner_ln, INNER_SPREAD);
    o.between = log_sum(std::log(LETTER_SHARE) + log_normal(ld, t.letter_ln, LETTER_SPREAD),
                        std::log(WORD_SHARE) + log_normal(ld, t.word_ln, WORD_SPREAD));
    if (ld >= t.pause_from_ln) o.between = log_sum(o.between, std::log(PAUSE_SHARE) - ld - t.pause_norm);
    return o;
}

std::int64_t oldest(const envelope_view& v)
{
    return std::max<std::int64_t>({v.from, v.count - v.history_size + 1, 0});
}

double time_of(const envelope_view& v, std::int64_t n) { return envelope_time(v.clock, static_cast<double>(n) - 0.5); }

int slot_samples(const envelope_view& v, double dot_s)
{
    return std::max(1, static_cast<int>(std::lround(dot_s * v.rate_hz / SLOTS_PER_DOT)));
}

// Drops reading i of the beam.
void drop(stream_decoder* d, int i) { d->beam[i] = d->beam[--d->beam_count]; }

int best_of(const stream_decoder* d)
{
    int best = 0;
    for (int i = 1; i < d->beam_count; ++i)
        if (d->beam[i].score > d->beam[best].score) best = i;
    return best;
}

void enqueue(stream_decoder* d, const stream_char& c)
{
    if (d->queue_count < STREAM_QUEUE) d->queue[d->queue_count++] = c;
}

// Decides the first `count` characters of the best reading (taken from
// `chars`, with the best's present character closed as the last one when
// `close`): the readings that do not hold the same go.
void decide(stream_decoder* d, const stream_char* chars, int count, bool close_present)
{
    for (int i = 0; i < count; ++i) enqueue(d, chars[i]);
    int i = 0;
    while (i < d->beam_count) {
        stream_reading& r = d->beam[i];
        bool agrees = true;
        int from_pending = 0;
        for (int c = 0; c < count && agrees; ++c) {
            bool last = c == count - 1;
            if (c < r.pending_count) {
                agrees = r.pending[c].code == chars[c].code;
                ++from_pending;
            } else if (last && close_present && c == r.pending_count && !r.mark && r.node == chars[c].code) {
                r.node = 1;
                r.presence = 0;
            } else {
                agrees = false;
            }
        }
        if (!agrees) {
            drop(d, i);
            continue;
        }
        std::copy(r.pending + from_pending, r.pending + r.pending_count, r.pending);
        r.pending_count -= from_pending;
        ++i;
    }
}

// Readings that all agree on their first character: it is decided.
void decide_agreed(stream_decoder* d)
{
    while (d->beam_count > 0) {
        const stream_reading& best = d->beam[best_of(d)];
        bool agreed = best.pending_count > 0;
        for (int i = 0; i < d->beam_count && agreed; ++i)
            agreed = d->beam[i].pending_count > 0 && d->beam[i].pending[0].code == best.pending[0].code;
        // A reading full of undecided characters decides its first.
        if (!agreed && best.pending_count < STREAM_PENDING - 1) return;
        stream_char first = best.pending[0];
        decide(d, &first, 1, false);
    }
}

// Puts a way on into the candidates of the next slot, merged with one of
// the same state (the better one stays).
void offer(stream_decoder* d, const stream_way& w)
{
    if (d->way_count > 0 && w.score < d->way_top - KEEP_NATS) return;
    if (d->way_count == 0 || w.score > d->way_top) d->way_top = w.score;
    constexpr int SIZE = static_cast<int>(sizeof d->merge / sizeof d->merge[0]);
    static_assert(SIZE == 256, "the hash below takes the top 8 bits");
    std::uint64_t key = (static_cast<std::uint64_t>(w.run_start + 1) << 20) ^ (static_cast<std::uint64_t>(w.node) << 9) ^
                        (static_cast<std::uint64_t>(w.bits) << 1) ^ (w.mark ? 1u : 0u);
    int at = static_cast<int>((key * 0x9E3779B97F4A7C15ull) >> 56);
    for (int probe = 0; probe < SIZE; ++probe, at = (at + 1) & (SIZE - 1)) {
        int index = d->merge[at];
        if (index < 0) {
            if (d->way_count >= static_cast<int>(sizeof d->ways / sizeof d->ways[0])) return;
            d->merge[at] = d->way_count;
            d->ways[d->way_count++] = w;
            return;
        }
        stream_way& other = d->ways[index];
        if (other.node == w.node && other.mark == w.mark && other.bits == w.bits && other.run_start == w.run_start) {
            if (w.score > other.score) other = w;
            return;
        }
    }
}

}  // namespace

void stream_start(stream_decoder* d, const envelope_view& v, std::int64_t from)
{
    stream_stop(d);
    d->active = true;
    d->next = std::max(from, oldest(v));
    d->beam_count = 1;
    d->beam[0] = stream_reading{};
}

void stream_stop(stream_decoder* d)
{
    d->active = false;
    d->beam_count = 0;
    d->queue_count = 0;
    d->way_count = 0;
    d->noise = 0;
    d->deviation = 0;
}

void stream_advance(stream_decoder* d, const envelope_view& v, double mark_level, const stream_timing& t)
{
    if (!d->active || !(v.rate_hz > 0) || !(t.dot_s > 0) || !(mark_level > 0)) return;
    if (d->next < oldest(v)) stream_start(d, v, oldest(v));
    const code_facts& f = facts();
    int s = slot_samples(v, t.dot_s);
    double dot_samples = t.dot_s * v.rate_hz;
    // What a slot's mean gives of the key state of the slots before it,
    // through the dot average (a box of `span` slots).
    double span = std::max(1.0, static_cast<double>(v.average_samples) / s);
    double taps[TAPS] = {};
    constexpr int SUB = 8;
    for (int k = 0; k < SUB; ++k) {
        double u = (k + 0.5) / SUB;
        for (int j = 0; j < TAPS; ++j) {
            double overlap = std::min(u, 1.0 - j) - std::max(u - span, -static_cast<double>(j));
            if (overlap > 0) taps[j] += overlap / span / SUB;
        }
    }
    double looks = std::min(1.0, static_cast<double>(s) / std::max(1, v.average_samples));
    double inner = std::clamp(t.inner_gap_dots, 0.5, 1.6);
    double letter = std::max(2.5, t.letter_gap_dots);
    double level = mark_level;
    if (!(d->deviation > 0)) d->deviation = HALF_NORMAL_MEDIAN * std::max(FIRST_NOISE * v.floor, LEAST_NOISE * level);
    d->noise = d->deviation * d->deviation / (HALF_NORMAL_MEDIAN * HALF_NORMAL_MEDIAN);
    while (d->next + s <= v.count) {
        double sum = 0;
        for (std::int64_t n = d->next; n < d->next + s; ++n) sum += v.history[n & (v.history_size - 1)] - v.floor;
        double y = sum / s;
        double noise = std::max(d->noise, LEAST_NOISE * LEAST_NOISE * level * level);
        double weight = looks / (2 * noise);
        std::int64_t slot = d->next;
        d->way_count = 0;
        std::fill(std::begin(d->merge), std::end(d->merge), -1);
        double emit_of[256];
        double seen_of[256];
        bool emitted[256] = {};
        // The log-likelihoods of the runs' lengths, by where they began (most
        // readings share a few).
        std::int64_t cached_start = -2;
        timing_logs logs = timing_logs_of(inner, letter);
        run_odds odds{};
        for (int i = 0; i < d->beam_count; ++i) {
            const stream_reading& r = d->beam[i];
            double length = r.run_start >= 0 ? (slot - r.run_start) / dot_samples : 0;
            if (length > 0 && r.run_start != cached_start) {
                odds = odds_of(length, logs);
                cached_start = r.run_start;
            }
            // The key state of this slot: as it was, or changed.
            for (int change = 0; change < 2; ++change) {
                bool mark = change == 0 ? r.mark : !r.mark;
                std::uint8_t bits = static_cast<std::uint8_t>((r.bits << 1) | (mark ? 1 : 0));
                if (!emitted[bits]) {
                    emitted[bits] = true;
                    // The key-down level may lie below the one measured (a
                    // fade faster than the levels follow): a mixture of levels.
                    double x = 0;
                    for (int j = 0; j < TAPS; ++j)
                        if ((bits >> j) & 1) x += taps[j];
                    double best = -1e300;
                    double terms[LEVEL_SHARES];
                    for (int a = 0; a < LEVEL_SHARES; ++a) {
                        double mean = LEVEL_FACTOR[a] * level * x;
                        double m = y - mean;
                        // The level's own spread adds to the noise's.
                        double spread = LEVEL_SPREAD * mean;
                        double ratio = 1 + spread * spread / noise;
                        terms[a] = LEVEL_LOG_SHARE[a] - m * m * weight / ratio - 0.5 * looks * std::log(ratio);
                        best = std::max(best, terms[a]);
                    }
                    double total = 0;
                    for (double term : terms) total += std::exp(term - best);
                    emit_of[bits] = -(best + std::log(total));
                    double misfit = (y - level * x) * (y - level * x);
                    seen_of[bits] = (y * y - misfit) * weight;
                }
                double score = r.score - emit_of[bits];
                if (d->way_count > 0 && score < d->way_top - KEEP_NATS - 2) continue;
                stream_way w{score, i, way_kind::go_on, bits, mark, r.node, r.run_start};
                if (change == 0) {
                    offer(d, w);
                    continue;
                }
                w.run_start = slot;
                if (!mark) {
                    // A mark ends: a dot or a dash.
                    if (!(length > 0)) continue;
                    for (std::uint32_t e = 0; e < 2; ++e) {
                        std::uint32_t node = r.node * 2 + e;
                        if (!is_prefix(node)) continue;
                        stream_way ended = w;
                        ended.kind = way_kind::mark_ends;
                        ended.node = node;
                        ended.score += e != 0 ? odds.dash : odds.dot;
                        offer(d, ended);
                    }
                    continue;
                }
                // A mark starts: within the character, or the first of the next.
                if (r.node == 1) {
                    w.kind = way_kind::first_mark;
                    if (r.run_start >= 0 && length > 0) w.score += odds.between;
                    offer(d, w);
                    continue;
                }
                if (!(length > 0)) continue;
                if (is_prefix(r.node * 2) || is_prefix(r.node * 2 + 1)) {
                    stream_way within = w;
                    within.kind = way_kind::mark_within;
                    within.score += odds.within;
                    offer(d, within);
                }
                if (f.code[r.node] && r.pending_count < STREAM_PENDING) {
                    stream_way after = w;
                    after.kind = way_kind::next_char;
                    after.node = 1;
                    after.score += odds.between + PRIOR_WEIGHT * f.log_prior[r.node];
                    offer(d, after);
                }
            }
        }
        d->next += s;
        if (d->way_count == 0) {
            // No reading could go on (none should): start afresh.
            stream_start(d, v, d->next);
            continue;
        }
        // The best go on, their scores from the best's.
        double top = d->way_top;
        stream_way* end = d->ways + d->way_count;
        end = std::remove_if(d->ways, end, [&](const stream_way& w) { return w.score < top - KEEP_NATS; });
        int kept = static_cast<int>(end - d->ways);
        if (kept > STREAM_BEAM) {
            std::nth_element(d->ways, d->ways + STREAM_BEAM, end,
                             [](const stream_way& a, const stream_way& b) { return a.score > b.score; });
            kept = STREAM_BEAM;
        }
        for (int i = 0; i < kept; ++i) {
            const stream_way& w = d->ways[i];
            const stream_reading& r = d->beam[w.parent];
            stream_reading& n = d->spare[i];
            n = r;
            n.score = w.score - top;
            n.bits = w.bits;
            n.mark = w.mark;
            n.node = w.node;
            n.run_start = w.run_start;
            double seen = seen_of[w.bits];
            switch (w.kind) {
            case way_kind::go_on:
            case way_kind::mark_within:
                n.presence += seen;
                break;
            case way_kind::mark_ends:
                n.presence += seen;
                n.last_end = slot;
                break;
            case way_kind::next_char:
                n.pending[n.pending_count++] = {r.node, time_of(v, r.char_start), time_of(v, r.last_end), r.presence};
                [[fallthrough]];
            case way_kind::first_mark:
                n.char_start = slot;
                n.presence = seen;
                break;
            }
        }
        std::swap_ranges(d->beam, d->beam + std::max(kept, d->beam_count), d->spare);
        d->beam_count = kept;
        // The noise: the median of the key-up slots' deviation (those under
        // half the key-down level), followed by steps of a share of it, so
        // that it does not depend on the readings.
        if (y < 0.5 * level) {
            double a = std::abs(y);
            d->deviation *= a > d->deviation ? 1 + NOISE_ALPHA : 1 - NOISE_ALPHA;
        }
        d->noise = d->deviation * d->deviation / (HALF_NORMAL_MEDIAN * HALF_NORMAL_MEDIAN);
        decide_agreed(d);
    }
}

void stream_decide(stream_decoder* d, const envelope_view& v, const stream_timing& t, bool all)
{
    if (!d->active || d->beam_count == 0) return;
    const stream_reading& best = d->beam[best_of(d)];
    stream_char chars[STREAM_PENDING + 1];
    int count = best.pending_count;
    std::copy(best.pending, best.pending + count, chars);
    double gap_dots = best.run_start >= 0 && t.dot_s > 0 && v.rate_hz > 0
                          ? (d->next - best.run_start) / (t.dot_s * v.rate_hz)
                          : 0;
    bool close = !best.mark && best.node != 1 && facts().code[best.node < CODES ? best.node : 0] &&
                 (all || gap_dots >= STREAM_DECIDE_DOTS);
    if (close) chars[count++] = {best.node, time_of(v, best.char_start), time_of(v, best.last_end), best.presence};
    if (count > 0) decide(d, chars, count, close);
}

int stream_take(stream_decoder* d, stream_char* out)
{
    int n = d->queue_count;
    std::copy(d->queue, d->queue + n, out);
    d->queue_count = 0;
    return n;
}
