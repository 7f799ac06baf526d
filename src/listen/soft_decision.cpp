#include "listen/soft_decision.h"

#include <algorithm>
#include <cmath>

#include "listen/code_table.h"
#include "listen/index.h"

namespace {

constexpr double SOFT_AFTER_DOTS = 1.5;   // of the gap after a character, in its soft decision
constexpr double SOFT_LONGER_DOTS = 1.0;  // a code may end this much after the marks read
constexpr double SOFT_DOT_LOW = 0.8;      // a code's dot, from the character's length, within these of the speed
constexpr double SOFT_DOT_HIGH = 1.25;
constexpr double SOFT_MARGIN = 0.75;      // a code replaces the reading when it fits this much better



// The keyed time of a layout of `count` intervals (start, end pairs) inside
// [from_s, to_s].
double keyed_within(const double* intervals, int count, double from_s, double to_s)
{
    double sum = 0;
    for (int i = 0; i < count; ++i) {
        double a = std::max(intervals[2 * i], from_s);
        double b = std::min(intervals[2 * i + 1], to_s);
        if (b > a) sum += b - a;
    }
    return sum;
}

}  // namespace

void soft_lay_out(const std::uint8_t* elements, int count, double start_s, double dot_s, double* intervals)
{
    double t = start_s;
    for (int i = 0; i < count; ++i) {
        double length = elements[i] != 0 ? 3 * dot_s : dot_s;
        intervals[2 * i] = t;
        intervals[2 * i + 1] = t + length;
        t += length + dot_s;
    }
}

soft_fit soft_layout_fit(const envelope_view& v, const double* intervals, int count, std::int64_t n0, std::int64_t n1,
                         const soft_fade& fade)
{
    double step = 1 / v.rate_hz;
    double span = v.average_samples * step;
    double xx = 0, xy = 0, yy = 0;
    for (std::int64_t n = n0; n <= n1; ++n) {
        double t = envelope_time(v.clock, static_cast<double>(n));
        double x = keyed_within(intervals, count, t - span, t) / span;
        if (fade.ln_per_s != 0 && x > 0) x *= std::exp(fade.ln_per_s * (t - 0.5 * span - fade.mid_s));
        double y = v.history[n & (v.history_size - 1)] - v.floor;
        xx += x * x;
        xy += x * y;
        yy += y * y;
    }
    soft_fit fit;
    fit.cost = yy;
    if (xx > 0 && xy > 0) {
        fit.cost = yy - xy * xy / xx;
        fit.level = xy / xx;
    }
    return fit;
}

namespace {

double layout_cost(const envelope_view& v, const double* intervals, int count, std::int64_t n0, std::int64_t n1)
{
    return soft_layout_fit(v, intervals, count, n0, n1).cost;
}

void lay_out(const std::uint8_t* elements, int count, double start_s, double dot_s, double* intervals)
{
    soft_lay_out(elements, count, start_s, dot_s, intervals);
}


}  // namespace

void soft_decide(const envelope_view& v, double dot_s, double start_s, double end_s, std::uint8_t* elements,
                 int* count)
{
    if (*count <= 0) return;
    double step = 1 / v.rate_hz;
    double dot = dot_s;
    double origin = envelope_time(v.clock, 0);
    std::int64_t n0 = floor_index((start_s - dot - origin) / step);
    std::int64_t n1 = ceil_index((end_s + SOFT_AFTER_DOTS * dot - origin) / step) + v.average_samples;
    // As much of the gap after it as the envelope shows yet.
    n1 = std::min(n1, v.count - 1);
    std::int64_t last_mark = ceil_index((end_s - origin) / step) + v.average_samples;
    // Only what was heard since the last rewind: the character's start
    // lies in the envelope kept.
    if (n0 < v.count - v.history_size || n0 < v.from || n1 < last_mark || n0 < 0) return;
    double intervals[2 * LISTEN_MAX_ELEMENTS];
    double span_s = end_s - start_s;
    auto own_dot = [&](const std::uint8_t* e, int c) {
        return std::clamp(span_s / listen_code_dots(e, c), SOFT_DOT_LOW * dot, SOFT_DOT_HIGH * dot);
    };
    lay_out(elements, *count, start_s, own_dot(elements, *count), intervals);
    double best = layout_cost(v, intervals, *count, n0, n1);
    double hard = best;
    std::uint32_t best_code = 0;
    for (int index = 0; index < listen_code_count(); ++index) {
        const char* text = nullptr;
        std::uint32_t code = listen_code_at(index, &text);
        std::uint8_t e[LISTEN_MAX_ELEMENTS];
        int c = listen_unpack_code(code, e);
        double d = own_dot(e, c);
        double length = listen_code_dots(e, c) * d;
        if (start_s + length > end_s + SOFT_LONGER_DOTS * dot) continue;
        lay_out(e, c, start_s, d, intervals);
        double cost = layout_cost(v, intervals, c, n0, n1);
        if (cost < best) {
            best = cost;
            best_code = code;
        }
    }
    // A reading that is no code at all gives way to any code that fits better.
    bool known = listen_code_text(listen_pack_code(elements, *count)) != nullptr;
    if (best_code == 0 || (known && best > SOFT_MARGIN * hard)) return;
    *count = listen_unpack_code(best_code, elements);
}
