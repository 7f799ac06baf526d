#include "listen/keying_check.h"

#include <algorithm>
#include <cmath>

namespace {

// Where a mark or a gap counts as one dot, as a dash of three (hand keying
// stretches dashes), or between them, in dots.
constexpr double DOT_LOW = 0.6, DOT_HIGH = 1.5;
constexpr double DASH_LOW = 2.2, DASH_HIGH = 4.3;
constexpr double TWO_LOW = 1.65, TWO_HIGH = 2.15;
constexpr double LONG_LOW = 4.6, LONG_HIGH = 7.0;
constexpr double PAUSE_DOTS = 10;
constexpr double MIN_DOT_S = 0.016;  // 75 WPM: noise makes runs shorter still
constexpr double MIN_FIT = 0.6;
constexpr double MAX_BETWEEN = 0.3;
// Clean keying: nearly every mark a dot or a dash, nearly no run between,
// gaps inside characters among the gaps.
constexpr int CLEAN_MARKS = 16;
constexpr double CLEAN_FIT = 0.95;
constexpr double CLEAN_BETWEEN = 0.05;
constexpr double CLEAN_INNER = 0.3;  // a longer gap is a pause, no part of the grid

bool fits_mark(double units) { return (units >= DOT_LOW && units <= DOT_HIGH) || (units >= DASH_LOW && units <= DASH_HIGH); }

struct window_view {
    double start[KEYING_WINDOW];
    double end[KEYING_WINDOW];
    double pitch[KEYING_WINDOW];
    int n = 0;
};

window_view in_order(const keying_check* k)
{
    window_view w;
    w.n = k->count;
    int first = (k->next - k->count + KEYING_WINDOW) % KEYING_WINDOW;
    for (int i = 0; i < w.n; ++i) {
        int j = (first + i) % KEYING_WINDOW;
        w.start[i] = k->start_s[j];
        w.end[i] = k->end_s[j];
        w.pitch[i] = k->pitch_hz[j];
    }
    return w;
}

// How many marks a unit of dot_s fits.
int marks_fitting(const window_view& w, double dot_s)
{
    int fitting = 0;
    for (int i = 0; i < w.n; ++i)
        if (fits_mark((w.end[i] - w.start[i]) / dot_s)) ++fitting;
    return fitting;
}

keying_measures measure(const keying_check* k)
{
    window_view w = in_order(k);
    keying_measures m;
    m.marks = w.n;
    if (w.n == 0) return m;
    // The unit: of the candidates each mark gives (it is a dot, or a dash),
    // the one that fits the most marks; of equals, the longest (a run of
    // dashes alone is read as dashes only when gaps of a third of them show
    // it, below).
    double best = 0;
    int best_fit = -1;
    for (int i = 0; i < w.n; ++i) {
        double length = w.end[i] - w.start[i];
        for (double dot : {length, length / 3}) {
            if (!(dot > 0)) continue;
            int fit = marks_fitting(w, dot);
            if (fit > best_fit || (fit == best_fit && dot > best)) {
                best_fit = fit;
                best = dot;
            }
        }
    }
    m.dot_s = best;
    m.mark_fit = static_cast<double>(std::max(best_fit, 0)) / w.n;
    int between = 0, runs = 0, gaps = 0, inner = 0;
    for (int i = 0; i < w.n; ++i) {
        double units = (w.end[i] - w.start[i]) / best;
        ++runs;
        if ((units >= TWO_LOW && units <= TWO_HIGH) || (units >= LONG_LOW && units <= LONG_HIGH)) ++between;
        if (i == 0) continue;
        double gap = (w.start[i] - w.end[i - 1]) / best;
        if (gap > PAUSE_DOTS) continue;
        ++runs;
        ++gaps;
        if (gap >= TWO_LOW && gap <= TWO_HIGH) ++between;
        if (gap >= DOT_LOW && gap <= DOT_HIGH) ++inner;
    }
    m.between = runs > 0 ? static_cast<double>(between) / runs : 0;
    m.inner_gaps = gaps > 0 ? static_cast<double>(inner) / gaps : 0;
    // The pitch against a straight line through it in time (a drift), at
    // the middle of each mark: the median distance from the line.
    if (w.n >= 3) {
        double t0 = w.start[0];
        double st = 0, sp = 0, stt = 0, stp = 0;
        for (int i = 0; i < w.n; ++i) {
            double t = 0.5 * (w.start[i] + w.end[i]) - t0;
            st += t;
            sp += w.pitch[i];
            stt += t * t;
            stp += t * w.pitch[i];
        }
        double n = w.n;
        double spread_t = stt - st * st / n;
        double slope = spread_t > 1e-12 ? (stp - st * sp / n) / spread_t : 0;
        double offset = (sp - slope * st) / n;
        double distance[KEYING_WINDOW];
        for (int i = 0; i < w.n; ++i) {
            double t = 0.5 * (w.start[i] + w.end[i]) - t0;
            distance[i] = std::fabs(w.pitch[i] - (offset + slope * t));
        }
        std::nth_element(distance, distance + w.n / 2, distance + w.n);
        m.pitch_step_hz = distance[w.n / 2];
    }
    return m;
}

}  // namespace

void keying_check_reset(keying_check* k)
{
    double wander = k->max_wander_hz;
    *k = keying_check{};
    k->max_wander_hz = wander;
}

void keying_check_mark(keying_check* k, double start_s, double end_s, double pitch_hz)
{
    // Read again from an earlier time: forget what lies from there on.
    while (k->count > 0) {
        int last = (k->next - 1 + KEYING_WINDOW) % KEYING_WINDOW;
        if (k->start_s[last] < start_s) break;
        k->next = last;
        --k->count;
    }
    k->start_s[k->next] = start_s;
    k->end_s[k->next] = end_s;
    k->pitch_hz[k->next] = pitch_hz;
    k->next = (k->next + 1) % KEYING_WINDOW;
    k->count = std::min(k->count + 1, KEYING_WINDOW);
    k->dirty = true;
}

keying_measures keying_check_measures(keying_check* k)
{
    if (k->dirty) {
        k->measures = measure(k);
        const keying_measures& m = k->measures;
        bool grid = m.dot_s >= MIN_DOT_S && m.mark_fit >= MIN_FIT && m.between <= MAX_BETWEEN;
        bool steady = m.pitch_step_hz <= k->max_wander_hz;
        k->verdict = grid && steady ? keying_verdict::morse : keying_verdict::not_morse;
        k->dirty = false;
    }
    return k->measures;
}

bool keying_check_clean(keying_check* k)
{
    keying_measures m = keying_check_measures(k);
    return m.marks >= CLEAN_MARKS && m.mark_fit >= CLEAN_FIT && m.between <= CLEAN_BETWEEN &&
           m.inner_gaps >= CLEAN_INNER && m.dot_s >= MIN_DOT_S;
}

keying_verdict keying_check_verdict(keying_check* k, bool at_end)
{
    if (k->count == 0) return keying_verdict::unknown;
    if (!at_end && k->count < KEYING_MIN_MARKS) return keying_verdict::unknown;
    keying_check_measures(k);
    return k->verdict;
}

namespace {

constexpr double OPPOSITE_BELOW = -0.5;
constexpr double TOGETHER_ABOVE = 0.5;
constexpr double SIGNIFICANCE = 4.0;
constexpr double TOGETHER_SIGNIFICANCE = 5.0;
constexpr double BROAD_SIGNIFICANCE = 3.0;
// The broad amplitude leaves out this many times min_offset around the tone
// (its own key clicks).
constexpr int BROAD_AWAY = 4;
// Or as many as this rise with it by this much: a series of harmonics.
constexpr double SOME_TOGETHER = 0.3;
constexpr int SOME_PARTNERS = 3;
// A partner this close needs no series.
constexpr double CLOSELY_TOGETHER = 0.85;
constexpr double DECIDE_BAR = 0.7;  // alone, once the bar is this low
// A partner holds a signal: its mean power stands this many times over the
// median of the bins' (noise alone has its changes too).
constexpr double PARTNER_OVER_MEDIAN = 4;
// and at least this share of the followed bin's (a keyed tone's own
// splatter at its edges is far weaker).
constexpr double PARTNER_SHARE = 0.1;

double amplitude_at(const float* power, int bins, int bin)
{
    double a = 0;
    for (int k = std::max(0, bin - 1); k <= std::min(bins - 1, bin + 1); ++k)
        a = std::max(a, std::sqrt(static_cast<double>(power[k])));
    return a;
}

}  // namespace

void keying_spectrum_init(keying_spectrum* s, int bins, double frames_per_s)
{
    s->bins = bins;
    s->alpha = 1.0 / std::max(1.0, KEYING_SPECTRUM_S * frames_per_s);
    s->min_frames = std::max(2, static_cast<int>(std::lround(KEYING_SPECTRUM_MIN_S * frames_per_s)));
    s->last_y.assign(static_cast<std::size_t>(bins), 0.0F);
    s->yy.assign(static_cast<std::size_t>(bins), 0.0F);
    s->xy.assign(static_cast<std::size_t>(bins), 0.0F);
    s->mean.assign(static_cast<std::size_t>(bins), 0.0F);
    s->scratch.assign(static_cast<std::size_t>(bins), 0.0F);
    keying_spectrum_reset(s);
}

void keying_spectrum_reset(keying_spectrum* s)
{
    s->frames = 0;
    s->followed = -1;
    s->last_x = 0;
    s->xx = 0;
    std::fill(s->last_y.begin(), s->last_y.end(), 0.0F);
    std::fill(s->yy.begin(), s->yy.end(), 0.0F);
    std::fill(s->xy.begin(), s->xy.end(), 0.0F);
    std::fill(s->mean.begin(), s->mean.end(), 0.0F);
    s->lowest = 0;
    s->highest = 0;
    s->some_together = 0;
    s->last_broad = s->bb = s->xb = s->broad = 0;
}

void keying_spectrum_frame(keying_spectrum* s, const float* power, int followed, int min_offset)
{
    if (followed < 0 || followed >= s->bins) return;
    if (s->followed >= 0 && std::abs(followed - s->followed) > 1) keying_spectrum_reset(s);
    s->followed = followed;
    double x = amplitude_at(power, s->bins, followed);
    bool first = s->frames == 0;
    double dx = x - s->last_x;
    s->last_x = x;
    ++s->frames;
    // A plain mean until the average is full, then a running one.
    double alpha = std::max(s->alpha, 1.0 / s->frames);
    double alpha_change = std::max(s->alpha, 1.0 / std::max(1, s->frames - 1));
    float a = static_cast<float>(alpha_change);
    if (!first) s->xx += alpha_change * (dx * dx - s->xx);
    for (int k = 0; k < s->bins; ++k) {
        std::size_t i = static_cast<std::size_t>(k);
        s->mean[i] += static_cast<float>(alpha) * (power[i] - s->mean[i]);
    }
    std::copy(s->mean.begin(), s->mean.end(), s->scratch.begin());
    auto middle = s->scratch.begin() + s->bins / 2;
    std::nth_element(s->scratch.begin(), middle, s->scratch.end());
    float loud = std::max(static_cast<float>(PARTNER_OVER_MEDIAN) * *middle,
                          static_cast<float>(PARTNER_SHARE) * s->mean[static_cast<std::size_t>(followed)]);
    double lowest = 0, highest = 0;
    // The partners that rise with it, counted as peaks apart (bins more than
    // two apart), and those of them over SOME_TOGETHER.
    int some = 0;
    double cluster_best = 0;
    int cluster_end = -10;
    for (int k = 0; k < s->bins; ++k) {
        std::size_t i = static_cast<std::size_t>(k);
        float y = std::sqrt(power[i]);
        float dy = y - s->last_y[i];
        s->last_y[i] = y;
        if (first) continue;
        s->yy[i] += a * (dy * dy - s->yy[i]);
        s->xy[i] += a * (static_cast<float>(dx) * dy - s->xy[i]);
        if (std::abs(k - followed) < min_offset || !(s->mean[i] > loud)) continue;
        if (!(s->yy[i] >= KEYING_PARTNER_SHARE * s->xx) || !(s->xx > 0)) continue;
        double c = s->xy[i] / std::sqrt(s->xx * static_cast<double>(s->yy[i]));
        lowest = std::min(lowest, c);
        if (c <= 0) continue;
        if (k > cluster_end + 2) {
            // A new peak: the one before is done.
            if (cluster_best > SOME_TOGETHER) ++some;
            highest = std::max(highest, cluster_best);
            cluster_best = 0;
        }
        cluster_best = std::max(cluster_best, c);
        cluster_end = k;
    }
    if (cluster_best > SOME_TOGETHER) ++some;
    highest = std::max(highest, cluster_best);
    s->lowest = lowest;
    s->highest = highest;
    // The broad amplitude of the band: it rises with every harmonic of a
    // voice at once, but not with one keyed tone among noise and others.
    double broad = 0;
    int counted = 0;
    for (int k = 0; k < s->bins; ++k) {
        if (std::abs(k - followed) < BROAD_AWAY * min_offset) continue;
        broad += std::sqrt(static_cast<double>(power[static_cast<std::size_t>(k)]));
        ++counted;
    }
    broad = counted > 0 ? broad / counted : 0;
    double db = broad - s->last_broad;
    s->last_broad = broad;
    if (!first) {
        s->bb += alpha_change * (db * db - s->bb);
        s->xb += alpha_change * (dx * db - s->xb);
    }
    s->broad = s->bb > 0 && s->xx > 0 ? s->xb / std::sqrt(s->bb * s->xx) : 0;
    s->some_together = some;
}

keying_partner keying_spectrum_partner(const keying_spectrum* s)
{
    if (s->frames < s->min_frames) return keying_partner::unknown;
    // Over few frames, noise alone correlates by chance: the bar stands
    // SIGNIFICANCE standard errors high until the average is full.
    double samples = std::min(static_cast<double>(s->frames), 2 / s->alpha);
    double bar = SIGNIFICANCE / std::sqrt(samples);
    if (s->lowest < std::min(OPPOSITE_BELOW, -bar)) return keying_partner::opposite;
    // Harmonics: a partner over a higher bar (keyed signals beside it
    // coincide by chance more often than noise does), or several.
    double together_bar = TOGETHER_SIGNIFICANCE / std::sqrt(samples);
    bool series = s->some_together >= s->min_series || s->highest > CLOSELY_TOGETHER;
    // The broad amplitude is one partner, not the best of many: a lower bar.
    double broad_bar = BROAD_SIGNIFICANCE / std::sqrt(samples);
    if (s->broad_together > 0 && s->broad > std::max(s->broad_together, broad_bar)) return keying_partner::together;
    if (s->highest > std::max(TOGETHER_ABOVE, together_bar) && series) return keying_partner::together;
    if (s->some_together >= SOME_PARTNERS && SOME_TOGETHER > bar) return keying_partner::together;
    if (bar > DECIDE_BAR) return keying_partner::unknown;
    // A partner over the plain bar that the frames do not yet prove.
    if (s->lowest < OPPOSITE_BELOW || (s->highest > TOGETHER_ABOVE && series)) return keying_partner::suspect;
    return keying_partner::none;
}
