#include "listen/sequence_decoder.h"

#include <algorithm>
#include <cmath>
#include <cstring>

#include "listen/index.h"

namespace {

constexpr double AFTER_DOTS = 1.5;    // of the gap after a character, in its decision
constexpr double LONGER_DOTS = 1.0;   // a code may end this much after the marks read
constexpr double DOT_LOW = 0.8;       // a code's own dot, from the character's length, within these of the speed
constexpr double DOT_HIGH = 1.25;
constexpr double PRIOR_WEIGHT = 1.5;  // of the log prior against the log-likelihood
// The log prior of a dot lost against a letter gap where the key was
// heard up: most such gaps are letter gaps.
constexpr double GAP_DOT_BIAS = -3.0;
// The log prior of an E lost between two characters against none there.
constexpr double LOST_BIAS = -3.0;
// The log prior of a first dot lost (the levels saw no mark there).
constexpr double EARLY_BIAS = -1.5;
// The least noise assumed, as a share of the key-down level: a clean
// envelope leaves next to none, and the prior would then count for nothing
// anyway.
constexpr double LEAST_NOISE = 1e-3;

struct share {
    const char* text;
    double percent;  // of the characters of amateur traffic
};

// How often characters occur in amateur traffic (calls, reports, names,
// Q-codes, plain language): letters about as in English text with K, Q and
// the figures of reports and calls more common; signs rare; accented letters
// and prosigns rarer still.
constexpr share SHARES[] = {
    {"E", 9.0},  {"T", 6.5},  {"A", 6.5},  {"O", 6.0},  {"I", 5.5},  {"N", 5.5},  {"S", 5.5},  {"R", 6.0},
    {"H", 3.5},  {"L", 3.0},  {"D", 3.0},  {"C", 3.5},  {"U", 2.5},  {"M", 2.5},  {"W", 2.0},  {"F", 1.8},
    {"G", 1.8},  {"Y", 1.5},  {"P", 2.0},  {"B", 1.5},  {"V", 1.0},  {"K", 3.0},  {"J", 0.5},  {"X", 0.7},
    {"Q", 1.2},  {"Z", 0.4},  {"0", 1.0},  {"1", 1.0},  {"2", 1.0},  {"3", 1.0},  {"4", 1.0},  {"5", 2.0},
    {"6", 0.8},  {"7", 0.8},  {"8", 0.8},  {"9", 1.5},  {"/", 0.5},  {"?", 0.5},  {"=", 0.5},  {".", 0.2},
    {",", 0.2},  {"+", 0.1},  {"-", 0.05}, {"<SK>", 0.1}, {"<KA>", 0.03},
};
constexpr double OTHER_SIGN_PERCENT = 0.02;     // the other signs of the table
constexpr double ACCENTED_PERCENT = 0.003;      // a letter of more than one byte
constexpr double RARE_PROSIGN_PERCENT = 0.003;  // the other prosigns
constexpr double NO_CODE_PERCENT = 0.001;       // a reading that is no code




// The envelope samples n0 .. n1 over a span: false when they are not all
// heard since the last rewind and kept.
bool span_heard(const envelope_view& v, std::int64_t n0, std::int64_t n1)
{
    return n0 >= 0 && n0 >= v.from && n0 >= v.count - v.history_size && n1 >= n0 && n1 < v.count;
}

std::int64_t index_at(const envelope_view& v, double t_s)
{
    double origin = envelope_time(v.clock, 0);
    return floor_index((t_s - origin) * v.rate_hz);
}

}  // namespace

double sequence_log_prior(const char* text)
{
    if (text == nullptr) return std::log(NO_CODE_PERCENT / 100);
    for (const share& s : SHARES)
        if (std::strcmp(s.text, text) == 0) return std::log(s.percent / 100);
    if (text[0] == '<') return std::log(RARE_PROSIGN_PERCENT / 100);
    if (static_cast<unsigned char>(text[0]) >= 0x80) return std::log(ACCENTED_PERCENT / 100);
    return std::log(OTHER_SIGN_PERCENT / 100);
}

bool sequence_decide(const envelope_view& v, double dot_s, sequence_char* c)
{
    if (c->count <= 0 || c->count > LISTEN_MAX_ELEMENTS || !(dot_s > 0) || !(v.rate_hz > 0)) return false;
    double step = 1 / v.rate_hz;
    // A first dot lost: a code that starts with a dot may start two dots
    // earlier, when the gap before leaves room for it and a letter gap.
    bool early = c->may_start_early && span_heard(v, index_at(v, c->start_s - 3 * dot_s), v.count - 1);
    std::int64_t n0 = index_at(v, c->start_s - (early ? 3 : 1) * dot_s);
    std::int64_t n1 = ceil_index((c->end_s + AFTER_DOTS * dot_s - envelope_time(v.clock, 0)) / step) + v.average_samples;
    n1 = std::min(n1, v.count - 1);  // as much of the gap after it as is heard yet
    std::int64_t last_mark = ceil_index((c->end_s - envelope_time(v.clock, 0)) / step) + v.average_samples;
    if (!span_heard(v, n0, n1) || n1 < last_mark) return false;
    double span_s = c->end_s - c->start_s;
    auto own_dot = [&](const std::uint8_t* e, int count) {
        return std::clamp(span_s / listen_code_dots(e, count), DOT_LOW * dot_s, DOT_HIGH * dot_s);
    };
    // Every candidate: the codes of the table that fit in the span, and the
    // hard reading (last).
    struct candidate {
        std::uint32_t code;
        double cost;
        double log_prior;
        bool early;
    };
    candidate candidates[2 * 96];
    int n = 0;
    double intervals[2 * LISTEN_MAX_ELEMENTS];
    double best_cost = -1;
    double level = 0;
    for (int index = 0; index < listen_code_count() && n < 2 * 95; ++index) {
        const char* text = nullptr;
        std::uint32_t code = listen_code_at(index, &text);
        std::uint8_t e[LISTEN_MAX_ELEMENTS];
        int count = listen_unpack_code(code, e);
        for (int shifted = 0; shifted <= (early && e[0] == 0 && count > 1 ? 1 : 0); ++shifted) {
            double start_s = c->start_s - 2 * dot_s * shifted;
            double units = listen_code_dots(e, count);
            double d = std::clamp((c->end_s - start_s) / units, DOT_LOW * dot_s, DOT_HIGH * dot_s);
            if (start_s + units * d > c->end_s + LONGER_DOTS * dot_s) continue;
            soft_lay_out(e, count, start_s, d, intervals);
            soft_fit fit = soft_layout_fit(v, intervals, count, n0, n1, c->fade);
            candidates[n++] = {code, fit.cost, sequence_log_prior(text) + (shifted != 0 ? EARLY_BIAS : 0), shifted != 0};
            if (best_cost < 0 || fit.cost < best_cost) {
                best_cost = fit.cost;
                level = fit.level;
            }
        }
    }
    std::uint32_t hard = listen_pack_code(c->elements, c->count);
    const char* hard_text = listen_code_text(hard);
    soft_lay_out(c->elements, c->count, c->start_s, own_dot(c->elements, c->count), intervals);
    soft_fit hard_fit = soft_layout_fit(v, intervals, c->count, n0, n1, c->fade);
    if (hard_text == nullptr) candidates[n++] = {hard, hard_fit.cost, sequence_log_prior(nullptr), false};
    if (best_cost < 0 || hard_fit.cost < best_cost) {
        best_cost = hard_fit.cost;
        level = hard_fit.level;
    }
    // The noise: what the best layout leaves, per sample; the samples of one
    // dot average are one independent look.
    double samples = static_cast<double>(n1 - n0 + 1);
    double noise = std::max(best_cost / samples, LEAST_NOISE * LEAST_NOISE * level * level);
    if (!(noise > 0)) return false;
    double looks = 1.0 / std::max(1, v.average_samples);
    double best_score = 0;
    std::uint32_t best_code = 0;
    bool best_early = false;
    for (int i = 0; i < n; ++i) {
        double score = -candidates[i].cost * looks / (2 * noise) + PRIOR_WEIGHT * candidates[i].log_prior;
        if (best_code == 0 || score > best_score) {
            best_score = score;
            best_code = candidates[i].code;
            best_early = candidates[i].early;
        }
    }
    c->level = level;
    c->noise = noise;
    double empty = soft_layout_fit(v, intervals, 0, n0, n1).cost;
    c->presence = (empty - best_cost) * looks / (2 * noise);
    if (best_code == 0 || (best_code == hard && !best_early) || listen_code_text(best_code) == nullptr) return false;
    c->count = listen_unpack_code(best_code, c->elements);
    if (best_early) c->start_s -= 2 * dot_s;
    return true;
}

gap_dot sequence_dot_in_gap(const envelope_view& v, double dot_s, const sequence_char& c)
{
    if (c.count <= 0 || c.count >= LISTEN_MAX_ELEMENTS || !(dot_s > 0) || !(v.rate_hz > 0)) return gap_dot::none;
    std::uint8_t longer[LISTEN_MAX_ELEMENTS];
    std::memcpy(longer, c.elements, static_cast<std::size_t>(c.count));
    longer[c.count] = 0;
    std::uint32_t code = listen_pack_code(longer, c.count + 1);
    if (!listen_code_is_prefix(code)) return gap_dot::none;
    double step = 1 / v.rate_hz;
    double span = v.average_samples * step;
    // The samples whose dot average lies inside the slot [end + dot, end + 2 dots].
    double slot_from = c.end_s + dot_s;
    double slot_to = c.end_s + 2 * dot_s;
    std::int64_t a = ceil_index((slot_from + span - envelope_time(v.clock, 0)) / step);
    std::int64_t b = floor_index((slot_to - envelope_time(v.clock, 0)) / step);
    if (b < a) a = b = index_at(v, slot_to);
    std::int64_t n0 = index_at(v, c.start_s - dot_s);
    if (!span_heard(v, n0, b)) return gap_dot::not_heard;
    // The key-down level and the noise from the character's own layout.
    double intervals[2 * LISTEN_MAX_ELEMENTS];
    double units = listen_code_dots(c.elements, c.count);
    double own = std::clamp((c.end_s - c.start_s) / units, DOT_LOW * dot_s, DOT_HIGH * dot_s);
    soft_lay_out(c.elements, c.count, c.start_s, own, intervals);
    std::int64_t fit_to = index_at(v, c.end_s + dot_s) + v.average_samples / 2;
    fit_to = std::min(fit_to, a - 1);
    if (fit_to <= n0) return gap_dot::none;
    soft_fit fit = soft_layout_fit(v, intervals, c.count, n0, fit_to, c.fade);
    if (!(fit.level > 0)) return gap_dot::none;
    double samples = static_cast<double>(fit_to - n0 + 1);
    double noise = std::max(fit.cost / samples, LEAST_NOISE * LEAST_NOISE * fit.level * fit.level);
    double sum = 0;
    for (std::int64_t n = a; n <= b; ++n) sum += v.history[n & (v.history_size - 1)] - v.floor;
    double y = sum / static_cast<double>(b - a + 1);
    // One look when the slot holds one dot average, more when it holds more.
    double looks = std::max(1.0, dot_s / span);
    double noise_y = noise / looks;
    double dot_x = std::min(1.0, dot_s / span);
    double m = fit.level * dot_x;
    // At the key-down level the fade gives the slot.
    if (c.fade.ln_per_s != 0) m *= std::exp(c.fade.ln_per_s * (0.5 * (slot_from + slot_to) - c.fade.mid_s));
    double log_ratio = (y * y - (y - m) * (y - m)) / (2 * noise_y);
    // The prior: a dot lost in a character against a letter gap here.
    const char* longer_text = listen_code_text(code);
    const char* now_text = listen_code_text(listen_pack_code(c.elements, c.count));
    double prior = longer_text != nullptr && now_text != nullptr
                       ? sequence_log_prior(longer_text) - sequence_log_prior(now_text)
                       : 0;
    return log_ratio + PRIOR_WEIGHT * prior + GAP_DOT_BIAS > 0 ? gap_dot::dot : gap_dot::none;
}

std::uint32_t sequence_lost_in_gap(const envelope_view& v, double dot_s, double level, double noise, double at_s,
                                   double until_s, bool* heard)
{
    *heard = true;
    if (!(level > 0) || !(noise > 0) || !(dot_s > 0) || !(v.rate_hz > 0)) return 0;
    double span = v.average_samples / v.rate_hz;
    std::int64_t n0 = index_at(v, at_s);
    std::int64_t n1 = index_at(v, std::min(at_s + 3 * dot_s + span, until_s));
    if (n1 < index_at(v, at_s + dot_s + span) || !span_heard(v, n0, n1)) {
        *heard = false;
        return 0;
    }
    struct lost {
        const char* text;
        double intervals[4];
        int count;
        double cost;
    };
    lost candidates[] = {
        {"E", {at_s, at_s + dot_s, 0, 0}, 1, 0},
        {"I", {at_s, at_s + dot_s, at_s + 2 * dot_s, at_s + 3 * dot_s}, 2, 0},
        {"T", {at_s, at_s + 3 * dot_s, 0, 0}, 1, 0},
    };
    double without = 0;
    for (std::int64_t n = n0; n <= n1; ++n) {
        double t = envelope_time(v.clock, static_cast<double>(n));
        double y = v.history[n & (v.history_size - 1)] - v.floor;
        without += y * y;
        for (lost& c : candidates) {
            double x = 0;
            for (int i = 0; i < c.count; ++i) {
                double a = std::max(c.intervals[2 * i], t - span);
                double b = std::min(c.intervals[2 * i + 1], t);
                if (b > a) x += (b - a) / span;
            }
            c.cost += (y - level * x) * (y - level * x);
        }
    }
    double looks = 1.0 / std::max(1, v.average_samples);
    double best = 0;
    const char* best_text = nullptr;
    for (const lost& c : candidates) {
        double score = (without - c.cost) * looks / (2 * noise) + LOST_BIAS +
                       PRIOR_WEIGHT * (sequence_log_prior(c.text) - sequence_log_prior("E"));
        if (score > best) {
            best = score;
            best_text = c.text;
        }
    }
    if (best_text == nullptr) return 0;
    for (int index = 0; index < listen_code_count(); ++index) {
        const char* text = nullptr;
        std::uint32_t code = listen_code_at(index, &text);
        if (std::strcmp(text, best_text) == 0) return code;
    }
    return 0;
}
