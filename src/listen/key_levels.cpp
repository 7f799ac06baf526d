#include "listen/key_levels.h"

#include <algorithm>
#include <cmath>
#include <utility>

#include "listen/baseband.h"
#include "listen/index.h"

namespace {

constexpr double HYSTERESIS_HIGH = 0.5;    // where a mark begins, between the key-up and key-down levels
constexpr double HYSTERESIS_LOW = 0.4;     // and where it ends
constexpr double HYSTERESIS_LOW_FADING = 0.2;  // and while the marks fade
constexpr double THRESHOLD_FLOOR = 2.2;    // the threshold stands at least this many times the key-up level
constexpr double MARK_CAP_SHARE = 0.2;     // the threshold stands no higher than this share of the key-down level
constexpr double MARK_CAP_FLOOR = 4;       // unless that is this near the key-up level
constexpr double OWN_PEAK_SHARE = 0.68;    // a mark whose peak stays under this share of the key-down level ends by its own
constexpr int FADE_MARKS = 4;              // marks whose levels tell a fade, at the least
constexpr double FADE_SPAN_LN = 0.8;       // their span (7 dB) that shows one
// Flutter (fades several times a second, 12 dB deep or less) may spread a
// strong signal's recent marks' levels less than that, above all while few
// marks are known and at slow speeds, where a dash spans a dip: there a span
// of FLUTTER_SPAN_LN (3.5 dB) shows it, while the SNR stands over
// FLUTTER_SNR_DB (a weak signal's levels spread that far from noise alone).
constexpr double FLUTTER_SPAN_LN = 0.4;
constexpr double FLUTTER_SNR_DB = 6;
constexpr double MARK_OVER_FLOOR = 3;      // the key-down level stands at least this many times the key-up level
constexpr double FIRST_MARK_OVER_FLOOR = 4;  // and at the start
constexpr double MARK_ALPHA = 0.7;         // per mark, of its level, in log domain
constexpr double MARK_PEAK_SHARE = 0.6;    // a mark peaks at this share of the key-down level
constexpr double MARK_PEAK_FLOOR = 4.5;    // or this many times the key-up level
constexpr double FLOOR_ALPHA = 0.01;
constexpr double FLOOR_SPAN = 2.5;         // the key-up level follows samples up to this many times it
constexpr double FLOOR_ALPHA_START = 0.05; // for the first 0.5 s
constexpr double MARK_FADE_STEP_LN = 0.07; // the key-down level sinks by this per weak mark
constexpr double FADE_DECAY_LN = 0.005;    // and by this per sample of a weak signal under the threshold
constexpr double FADE_SEEN_FLOOR = 3;      // a weak signal: this many times the key-up level
constexpr double FADE_SEEN_MARK = 0.2;     // and this share of the key-down level
constexpr double SHOWN_ALPHA = 0.2;        // per mark, of the SNR shown
// The bottom of a deep fade: once the recent marks' levels span DEEP_SPAN_LN
// (14 dB) and the last mark lies in the lower half of that span, marks begin
// at DEEP_BEGIN_FLOOR times the key-up level, count from DEEP_PEAK_FLOOR
// times it, and end DEEP_END_SHARE of the way up to their own peak; only
// within DEEP_AFTER_COPY_S of a signal copied (levels_input::copied_since_s).
constexpr double DEEP_SPAN_LN = 1.61;
constexpr double DEEP_LOWER = 0.5;
constexpr double DEEP_BEGIN_FLOOR = 2.5;
constexpr double DEEP_PEAK_FLOOR = 3.0;
constexpr double DEEP_END_SHARE = 0.4;
constexpr double DEEP_AFTER_COPY_S = 4.0;



void call_run(level_events* out, const listen_run& run)
{
    level_call& c = out->calls[out->count++];
    c.space_so_far = false;
    c.run = run;
    c.turn = 0;
}

// The lowest and highest key-down levels of the recent marks known (at
// least one).
std::pair<double, double> recent_range(const key_levels* k)
{
    int n = std::min(k->level_count_marks, KEY_LEVELS_RECENT);
    auto [low, high] = std::minmax_element(k->recent_levels_ln, k->recent_levels_ln + n);
    return {*low, *high};
}

// Whether the key-down levels of the recent marks span more than a steady
// signal's do (a fade, or the flutter of a strong signal outside a narrow
// channel), or too few are known to tell.
bool fading(const key_levels* k)
{
    // Until a few marks are known, a fade may be under way.
    if (k->level_count_marks < FADE_MARKS) return true;
    auto [low, high] = recent_range(k);
    double span = high - low;
    if (span > FADE_SPAN_LN) return true;
    return !k->narrow && k->snr_db > FLUTTER_SNR_DB && span > FLUTTER_SPAN_LN;
}

// Whether the signal is at the bottom of a deep fade: the recent marks'
// levels span more than DEEP_SPAN_LN, and the key-down level or the last
// mark lies in the lower half of that span, shortly after a signal was
// copied (noise, speech and music, whose levels wander too, seldom give
// characters enough).
bool deep(const key_levels* k)
{
    if (k->level_count_marks < FADE_MARKS || !k->copying) return false;
    auto [low, high] = recent_range(k);
    double last = k->recent_levels_ln[(k->level_count_marks - 1) % KEY_LEVELS_RECENT];
    return high - low > DEEP_SPAN_LN && std::min(last, k->log_mark_ln) < low + DEEP_LOWER * (high - low);
}

// The threshold the envelope must cross to begin a mark, or (in_mark) to
// end one: lower, so that a noise dip does not split a dash.
double threshold(const key_levels* k, bool in_mark, int average_samples)
{
    double mark = std::exp(k->log_mark_ln);
    double floor = std::exp(k->log_floor_ln);
    if (in_mark) {
        // Between the key-up level and the mark's own peak when that is
        // lower than the key-down level (a fade).
        double own = k->mark_peak > 0 && k->mark_peak < OWN_PEAK_SHARE * mark ? static_cast<double>(k->mark_peak) : mark;
        // While the marks are known to fade (flutter), a dip inside a mark
        // goes deeper before it ends it.
        double share = k->level_count_marks >= FADE_MARKS && fading(k) ? HYSTERESIS_LOW_FADING : HYSTERESIS_LOW;
        if (deep(k)) share = std::max(share, DEEP_END_SHARE);
        return std::max(floor + share * (own - floor), 0.8 * THRESHOLD_FLOOR * floor);
    }
    double between = floor + HYSTERESIS_HIGH * (mark - floor);
    // Far above the key-up level, no higher than a share of the key-down
    // level, so that a mark weaker than the last (a fade) still begins.
    // The cap waits until the average has left the last mark, so that the
    // shallow dip of a short gap is still a gap.
    bool settled = k->count - k->fall_count > average_samples;
    // Only while the levels of the recent marks show a fade (or a strong
    // signal's flutter): a steady signal keeps the middle, which a
    // neighbour's leak into a narrow channel does not reach.
    if (settled && fading(k))
        between = std::min(between, std::max(MARK_CAP_SHARE * mark, (deep(k) ? DEEP_BEGIN_FLOOR : MARK_CAP_FLOOR) * floor));
    return std::max(between, THRESHOLD_FLOOR * floor);
}

// The pending crossing is confirmed: the present run ends there. A space
// goes on only with the mark that ends it, and a mark only when its peak
// shows it is one: near the key-down level, or far above the key-up level.
// Else it was noise, and the space goes on.
void end_run(key_levels* k, const levels_input& in, level_events* out)
{
    double step = 1 / k->envelope_rate_hz;
    if (!k->mark) {
        k->mark = true;
        k->mark_rise = k->crossing;
        k->edge_s = k->crossing.edge_s;
        return;
    }
    const crossing_point& rise = k->mark_rise;
    const crossing_point& fall = k->crossing;
    double peak = k->mark_peak;
    // The mark's own level: the mean of the envelope where the average lay
    // wholly inside it.
    double origin = envelope_time(k->clock, 0);
    std::int64_t first = ceil_index((rise.edge_s - origin) / step + in.average_samples - 1e-6);
    std::int64_t last = floor_index((fall.edge_s - origin) / step + 1e-6);
    first = std::max({first, k->count - KEY_LEVELS_HISTORY, k->history_from});
    last = std::min(last, k->count - 1);
    // A dot's peak is lifted by noise: the key-down level stands for it,
    // but a weaker peak shows a weaker mark (a fade).
    double level = k->have_peak ? std::min(std::exp(k->log_mark_ln), peak) : peak;
    bool plateau = last - first >= 1;
    if (plateau) {
        double sum = 0;
        for (std::int64_t n = first; n <= last; ++n) sum += k->history[n & (KEY_LEVELS_HISTORY - 1)];
        level = sum / static_cast<double>(last - first + 1);
    }
    // The edges where the average, ramping between the key-up level and this
    // mark's level, crossed the threshold.
    auto share = [level](const crossing_point& c) {
        return std::clamp((c.theta - c.floor) / std::max(level - c.floor, 1e-30), 0.0, 1.0);
    };
    double start_s = std::max(rise.cross_s - share(rise) * rise.length * step, k->space_start_s);
    double end_s = std::max(fall.cross_s - (1 - share(fall)) * fall.length * step, start_s);
    double mark_level = std::exp(k->log_mark_ln);
    double floor_level = std::exp(k->log_floor_ln);
    bool real = peak > 0 && end_s - start_s >= in.min_run_s &&
                (peak >= MARK_PEAK_SHARE * mark_level ||
                 peak >= (deep(k) ? DEEP_PEAK_FLOOR : MARK_PEAK_FLOOR) * floor_level);
    if (real) {
        double mean = k->mark_samples > 0 ? k->mark_sum / k->mark_samples : 0;
        listen_run run{true, start_s, end_s, 20 * std::log10(std::max(mean, 1e-30) / floor_level)};
        if (k->queued && start_s - k->queued_run.end_s < in.min_run_s) {
            // The dip before it, its edges placed, is too short for a gap: one mark.
            k->queued_run.end_s = end_s;
            k->queued_run.level_ratio_db = std::max(k->queued_run.level_ratio_db, run.level_ratio_db);
            k->queued_turn += k->mark_turn;
        } else {
            levels_pass_queued(k, out);
            k->queued_run = run;
            k->queued_turn = k->mark_turn;
            k->queued = true;
        }
        // A dot's peak, which noise lifts, moves the key-down level less.
        double alpha = plateau ? MARK_ALPHA : MARK_ALPHA / 3;
        double log_level = std::log(std::max(plateau ? level : peak, 1e-30));
        k->log_mark_ln = k->have_peak ? k->log_mark_ln + alpha * (log_level - k->log_mark_ln) : log_level;
        k->recent_levels_ln[k->level_count_marks % KEY_LEVELS_RECENT] = log_level;
        ++k->level_count_marks;
        k->have_peak = true;
        k->space_start_s = end_s;
    } else if (end_s - start_s >= in.min_run_s) {
        // A mark too weak for the key-down level: the signal may be fading.
        k->log_mark_ln -= MARK_FADE_STEP_LN;
    }
    k->mark = false;
    k->fall_count = k->count;
    k->edge_s = k->space_start_s;
    k->mark_peak = 0;
    k->mark_sum = 0;
    k->mark_turn = 0;
    k->mark_samples = 0;
}

}  // namespace

void levels_init(key_levels* k, const envelope_clock& clock, double envelope_rate_hz)
{
    k->clock = clock;
    k->envelope_rate_hz = envelope_rate_hz;
}

void levels_restart(key_levels* k)
{
    k->warm_count = 0;
    k->level_count = 0;
    k->mark = false;
    k->pending = false;
    k->queued = false;
    k->mark_sum = 0;
    k->mark_turn = 0;
    k->mark_peak = 0;
    k->have_peak = false;
    k->have_shown = false;
    k->level_count_marks = 0;
    k->mark_samples = 0;
}

void levels_rewind(key_levels* k, std::int64_t count)
{
    k->count = count;
    // As if the last mark ended long ago.
    k->fall_count = count - BASEBAND_MAX_AVERAGE - 1;
    k->history_from = count;
}

void levels_warm_begin(key_levels* k) { k->warm_count = 0; }

void levels_warm(key_levels* k, float envelope)
{
    if (k->warm_count < KEY_LEVELS_WARM) k->warm[k->warm_count++] = envelope;
}

void levels_start(key_levels* k, bool forget_mark)
{
    int count = k->warm_count;
    k->fresh = true;
    if (count == 0) {
        k->log_floor_ln = std::log(1e-9);
        k->log_mark_ln = k->log_floor_ln + std::log(10.0);
    } else {
        float sorted[KEY_LEVELS_WARM];
        std::copy(k->warm, k->warm + count, sorted);
        std::sort(sorted, sorted + count);
        int low_count = std::max(1, count * 2 / 5);
        double sum = 0;
        for (int i = 0; i < low_count; ++i) sum += std::log(static_cast<double>(sorted[i]));
        k->log_floor_ln = sum / low_count;
        double top = std::max(static_cast<double>(sorted[count - 1 - count / 20]), 0.5 * sorted[count - 1]);
        k->log_mark_ln = std::max(std::log(top), k->log_floor_ln + std::log(FIRST_MARK_OVER_FLOOR));
    }
    if (forget_mark) {
        k->have_peak = false;
        k->mark = false;
        k->pending = false;
        k->queued = false;
        k->mark_peak = 0;
        k->mark_sum = 0;
        k->mark_turn = 0;
        k->mark_samples = 0;
    }
}

bool levels_begin(key_levels* k, float envelope, std::int64_t index, int average_samples, bool* fresh)
{
    k->count = index + 1;
    k->history[index & (KEY_LEVELS_HISTORY - 1)] = envelope;
    *fresh = k->fresh;
    if (k->fresh) {
        k->fresh = false;
        k->edge_s = envelope_time(k->clock, static_cast<double>(index));
        k->space_start_s = k->edge_s;
        k->passed_end_s = k->edge_s;
        k->queued = false;
        k->last_envelope = envelope;
    }
    double theta = threshold(k, k->mark, average_samples);
    bool above = envelope > theta;
    return k->mark && above && k->mark_samples > average_samples;
}

void levels_turn(key_levels* k, std::complex<float> turn)
{
    if (k->mark) k->mark_turn += std::complex<double>(turn.real(), turn.imag());
}

void levels_step(key_levels* k, float envelope, std::int64_t index, const levels_input& in, level_events* out)
{
    out->count = 0;
    out->told = false;
    int length = in.average_samples;
    double now_index = static_cast<double>(index);
    double log_e = std::log(static_cast<double>(envelope));
    ++k->level_count;
    double at_s = envelope_time(k->clock, static_cast<double>(index));
    k->narrow = in.narrow_channel;
    k->copying = in.copied_since_s >= 0 && at_s - in.copied_since_s <= DEEP_AFTER_COPY_S && at_s >= in.copied_since_s;
    double theta = threshold(k, k->mark, length);
    bool above = envelope > theta;
    // A mark far longer than any dash is no keying (a carrier, a held key):
    // its level goes into the key-up level.
    bool held_too_long = k->mark && k->mark_samples > std::max(1.0, 10 * in.dot_s) * k->envelope_rate_hz;
    if (!above || held_too_long) {
        // The key-up level follows what lies near it, so that marks that stay
        // under a threshold set too high do not lift it.
        double alpha = k->level_count < 0.5 * k->envelope_rate_hz ? FLOOR_ALPHA_START : FLOOR_ALPHA;
        if (log_e < k->log_floor_ln + std::log(FLOOR_SPAN) || held_too_long)
            k->log_floor_ln += alpha * (log_e - k->log_floor_ln);
    }
    // Something keyed under the threshold, well above the key-up level: the
    // signal is fading, and the key-down level follows it down.
    if (!above && !k->mark && envelope > std::max(FADE_SEEN_FLOOR * std::exp(k->log_floor_ln),
                                                  FADE_SEEN_MARK * std::exp(k->log_mark_ln)))
        k->log_mark_ln -= FADE_DECAY_LN;
    k->log_mark_ln = std::max(k->log_mark_ln, k->log_floor_ln + std::log(MARK_OVER_FLOOR));
    theta = threshold(k, k->mark, length);
    double mark_level = std::exp(k->log_mark_ln);
    double floor_level = std::exp(k->log_floor_ln);
    // The SNR in 2500 Hz: the key-up envelope's geometric mean is 0.749 of
    // the noise's rms, and the average passes envelope_rate / length Hz.
    double noise_rms = floor_level / 0.749;
    k->snr_db = 20 * std::log10(mark_level / noise_rms) + 10 * std::log10(k->envelope_rate_hz / length / 2500);
    // Where the envelope crossed the threshold, between the last sample and
    // this one, moved back by the delay of the average at that level.
    double min_run = in.min_run_s;
    double now_s = envelope_time(k->clock, now_index);
    if (above != k->mark) {
        if (!k->pending) {
            double previous = k->last_envelope;
            double fraction = previous != envelope ? (theta - previous) / (envelope - previous) : 1.0;
            fraction = std::clamp(fraction, 0.0, 1.0);
            double ramp = (theta - floor_level) / std::max(mark_level - floor_level, 1e-30);
            ramp = std::clamp(ramp, 0.0, 1.0);
            double lag = above ? ramp * length : (1 - ramp) * length;
            k->pending = true;
            k->crossing.cross_s = envelope_time(k->clock, now_index - 1 + fraction);
            k->crossing.edge_s = envelope_time(k->clock, now_index - 1 + fraction - lag);
            k->crossing.theta = theta;
            k->crossing.floor = floor_level;
            k->crossing.length = length;
        }
        if (now_s - k->crossing.cross_s >= min_run) {
            k->pending = false;
            end_run(k, in, out);
        }
    } else {
        k->pending = false;
    }
    if (k->mark || (k->pending && above)) k->mark_peak = std::max(k->mark_peak, envelope);
    if (k->mark) {
        k->mark_sum += envelope;
        ++k->mark_samples;
    } else if (!k->pending) {
        if (k->queued && now_s - k->queued_run.end_s >= min_run) levels_pass_queued(k, out);
        out->told = true;
        if (!k->queued) {
            level_call& c = out->calls[out->count++];
            c.space_so_far = true;
            c.start_s = k->edge_s;
            c.now_s = now_s;
        }
    }
    k->last_envelope = envelope;
}

void levels_end_pending(key_levels* k, const levels_input& in, level_events* out)
{
    out->count = 0;
    out->told = false;
    if (!k->pending) return;
    k->pending = false;
    end_run(k, in, out);
}

void levels_end_mark(key_levels* k, const levels_input& in, level_events* out)
{
    out->count = 0;
    out->told = false;
    if (!k->mark) return;
    // The last mark ends where the input does.
    double now_s = envelope_time(k->clock, static_cast<double>(k->count - 1));
    k->crossing = {now_s, now_s, threshold(k, k->mark, in.average_samples), std::exp(k->log_floor_ln), 0};
    end_run(k, in, out);
}

void levels_pass_queued(key_levels* k, level_events* out)
{
    if (!k->queued) return;
    k->queued = false;
    out->told = true;
    // What the listener shows: smoothed over the marks handed on, so that it
    // does not swing with the levels between them.
    k->shown_snr_db = k->have_shown ? k->shown_snr_db + SHOWN_ALPHA * (k->snr_db - k->shown_snr_db) : k->snr_db;
    k->have_shown = true;
    listen_run space{false, k->passed_end_s, k->queued_run.start_s, 0};
    if (space.end_s > space.start_s) call_run(out, space);
    call_run(out, k->queued_run);
    out->calls[out->count - 1].turn = k->queued_turn;
    k->passed_end_s = k->queued_run.end_s;
}

double levels_floor(const key_levels* k) { return std::exp(k->log_floor_ln); }
