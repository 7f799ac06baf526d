#include "listen/listener.h"

#include <algorithm>
#include <cmath>
#include <complex>
#include <memory>
#include <cstring>
#include <new>
#include <numbers>
#include <vector>

#include "listen/decimator.h"
#include "listen/keying_check.h"
#include "listen/listen_reader.h"
#include "listen/oscillator.h"
#include "listen/soft_decision.h"
#include "listen/tone_finder.h"

// The chain: the input is halved down to the working rate (9000 .. 18000 Hz);
// the tone finder looks at the spectrum there, and the samples wait in a
// delay line of a few seconds until a keyed tone has been found, so that its
// first characters are read too. The tone is then mixed to 0 Hz, low-passed
// and brought down to about 500 samples per second, averaged over one dot (the
// matched filter for a dot), and its magnitude is the envelope. The key-down
// and key-up levels of the envelope are followed separately; the key is down
// where the envelope stands above the middle of them. The phase of the mixed
// tone steers the mixer onto the tone as it drifts.

namespace {

constexpr double DELAY_S = 6.0;            // of the working rate kept for reading again
constexpr double READ_BACK_S = 3.0;        // how far back a tone just found is read
constexpr double BASEBAND_RATE_HZ = 500;   // about; the envelope's rate
constexpr int MAX_AVERAGE = 160;           // samples of the dot average at most
// The average spans this share of a dot: a little shorter than a dot, so
// that dots still reach the key-down level when the speed rises.
constexpr double AVERAGE_DOTS = 0.85;
constexpr double FIRST_AVERAGE_S = 0.024;  // the dot average before the speed is known
constexpr double HYSTERESIS_HIGH = 0.5;    // where a mark begins, between the key-up and key-down levels
constexpr double HYSTERESIS_LOW = 0.4;     // and where it ends
constexpr double THRESHOLD_FLOOR = 2.2;
constexpr double MARK_CAP_SHARE = 0.2;   // the threshold stands no higher than this share of the key-down level
constexpr double OWN_PEAK_SHARE = 0.68;    // a mark whose peak stays under this share of the key-down level ends by its own
constexpr int RECENT_LEVELS = 16;          // marks whose levels tell a fade
constexpr int FADE_MARKS = 4;              // at the least
constexpr double FADE_SPAN = 0.8;          // their span (log: 7 dB) that shows one
constexpr double MARK_CAP_FLOOR = 4;       // unless that is this near the key-up level
constexpr double MARK_OVER_FLOOR = 3;       // the key-down level stands at least this many times the key-up level
constexpr double FIRST_MARK_OVER_FLOOR = 4; // and at the start    // the threshold stands at least this many times the key-up level
constexpr double WARM_S = 1.0;             // of envelope before the tone was found sets the first levels
constexpr int WARM_SAMPLES = 640;          // room for that
constexpr int ENVELOPE_HISTORY = 1024;     // envelope samples kept, a power of two
constexpr double LOCK_RATIO = 2.5;         // keyed power over the floor to take a tone
constexpr double LOCK_HOLD_S = 0.4;        // the same bin stays the best this long
constexpr double LOCK_AFTER_S = 0.5;       // of spectrum seen before a tone is taken
constexpr float MIN_KEYED = 1e-12F;        // keyed power of a tone at the least (-120 dB)
constexpr double RETUNE_S = 1.5;           // a stronger tone elsewhere, this long
constexpr double RETUNE_HALF_S = 15;
constexpr double RETUNE_SHARE = 0.6;
constexpr double NEWCOMER_SILENCE_DOTS = 7;  // the one followed is silent this long: another may take over
constexpr double NEWCOMER_SHARE = 1e-3;      // and its keyed power is at least this share of the one followed (-30 dB)
constexpr double BUSY_S = 1;                 // unless it was sending during the followed one's over:
constexpr double BUSY_OVER_FLOOR = 10;       // its power this many times the floor
constexpr float BUSY_SHARE = 0.12F;          // in this share of the frames of the last BUSY_S
constexpr double MARK_ALPHA = 0.7;         // per mark, of its peak, in log domain
constexpr double MARK_PEAK_SHARE = 0.6;    // a mark peaks at this share of the key-down level
constexpr double MARK_PEAK_FLOOR = 4.5;    // or this many times the key-up level
constexpr double FLOOR_ALPHA = 0.01;
constexpr double FLOOR_SPAN = 2.5;         // the key-up level follows samples up to this many times it
constexpr double FLOOR_ALPHA_START = 0.05; // for the first 0.5 s
constexpr double MARK_FADE_STEP = 0.07;    // the key-down level sinks by this per weak mark (log)
constexpr double FADE_DECAY = 0.005;       // and by this per sample of a weak signal under the threshold
constexpr double FADE_SEEN_FLOOR = 3;      // a weak signal: this many times the key-up level
constexpr double FADE_SEEN_MARK = 0.2;     // and this share of the key-down level
constexpr double SHOWN_ALPHA = 0.2;        // per mark, of the SNR shown
constexpr double AFC_GAIN = 0.01;          // share of the phase step per sample
constexpr double AFC_RANGE_HZ = 250;       // from the pitch the spectrum found
// Samples are clipped to this many times full scale on entry, and NaN is
// read as 0: far beyond any recording, and small enough that the powers and
// sums that follow stay finite and a single spike fades from them within a
// second.
constexpr float SAMPLE_LIMIT = LISTENER_SAMPLE_LIMIT;
constexpr int PARTNER_MIN_BINS = 3;        // bins from the tone followed (about 100 Hz) where partners begin
constexpr double KEYING_SUSPECT_HOLD_S = 6.0;  // and while the spectrum suggests it is not Morse
constexpr double KEYING_HOLD_S = 3.0;      // items wait for the verdict on the keying this long at most
constexpr double INDEX_LIMIT = 4.0e15;     // sample indices lie within this (about 2^52)

// A time or position turned into a whole index: rounded down, NaN as 0,
// clamped to +-INDEX_LIMIT so that the cast and the sums after it stay
// defined.
std::int64_t floor_index(double x)
{
    if (std::isnan(x)) return 0;
    return static_cast<std::int64_t>(std::floor(std::clamp(x, -INDEX_LIMIT, INDEX_LIMIT)));
}

std::int64_t ceil_index(double x)
{
    if (std::isnan(x)) return 0;
    return static_cast<std::int64_t>(std::ceil(std::clamp(x, -INDEX_LIMIT, INDEX_LIMIT)));
}

}  // namespace

// Where the envelope crossed the threshold.
struct crossing_point {
    double cross_s = 0;   // time of the crossing
    double edge_s = 0;    // moved back by the delay of the average at the levels then
    double theta = 0;     // the threshold
    double floor = 0;     // the key-up level
    int length = 0;       // samples in the average
};

struct listener {
    std::int32_t rate_hz = 0;
    listener_settings settings;
    std::int64_t fed = 0;
    decimator dec;
    std::vector<float> clean_block;  // one piece of the input, sanitised
    std::vector<float> work_block;  // the decimator's output of one piece
    double work_rate_hz = 0;
    double work_delay_s = 0;   // the decimator's delay
    std::int64_t work_count = 0;  // samples at the working rate so far
    tone_finder finder;
    std::vector<float> delay_line;
    std::int64_t next_read = 0;   // next working-rate sample for the mixer
    // Tone.
    bool locked = false;
    int candidate_bin = -1;
    int candidate_frames = 0;
    int retune_frames = 0;
    int retune_loud_frames = 0;   // of those, frames the other's power stood above the lock level
    int newcomer_bin = -1;        // a keyed signal heard while the one followed is silent
    int newcomer_frames = 0;      // frames it has been that
    int newcomer_loud_frames = 0; // of those, frames its power stood above the lock level
    // Per bin, the share of the spectrum frames (averaged over about
    // BUSY_S) in which its power stood far above the floor while the signal
    // followed was sending: a signal that sends at the same time as the one
    // followed is not the next over.
    std::vector<float> busy;
    float busy_alpha = 0;
    double tone_peak_keyed = 0;   // the strongest keyed power of the tone followed
    double tone_peak_decay = 1;   // per spectrum frame
    double found_hz = 0;       // where the spectrum found the tone
    double tone_hz = 0;        // where the mixer is now
    // Mixer.
    oscillator osc;
    int dump_length = 1;       // working-rate samples per envelope sample
    int dump_index = 0;
    std::complex<double> rise, fall, last_rise;
    double envelope_rate_hz = 0;
    // Envelope.
    std::complex<float> ring[256];
    int ring_next = 0;
    std::int64_t envelope_count = 0;
    int average = 8;           // samples of the dot average
    std::complex<float> last_average;
    float last_envelope = 0;
    float history[ENVELOPE_HISTORY] = {};  // the last envelope samples
    // The first envelope sample written into `history` since the mixer was
    // last rewound: nothing before it is read.
    std::int64_t history_from = 0;
    float warm[WARM_SAMPLES] = {};
    int warm_count = 0;
    bool warming = false;      // the envelope goes into `warm`
    bool fresh = false;        // the next envelope sample is the first one read
    std::int64_t level_count = 0;
    double log_mark = 0, log_floor = 0;
    // Key state.
    bool mark = false;
    std::int64_t fall_count = 0;  // envelope samples when the last mark ended
    double recent_levels[RECENT_LEVELS] = {};  // the log levels of the last marks
    int level_count_marks = 0;
    double edge_s = 0;         // start of the present run
    double space_start_s = 0;  // end of the last mark taken
    bool queued = false;       // a mark waits: the dip after it may prove no gap
    listen_run queued_run{};
    double passed_end_s = 0;   // end of the last mark handed to the reader
    bool pending = false;      // the envelope has crossed; not yet held long enough
    crossing_point crossing;   // that crossing
    crossing_point mark_rise;  // where the present mark began
    double mark_sum = 0;       // envelope summed over the present mark
    // The phase turns of the present mark and of the mark queued, summed:
    // their angle is the mark's own pitch against the mixer's.
    std::complex<double> mark_turn, queued_turn;
    float mark_peak = 0;       // and its highest value
    bool have_peak = false;    // a mark has set the key-down level
    int mark_samples = 0;
    listen_reader reader{};
    // The measures last handed to the reader (they go into its items).
    double told_pitch_hz = 0;
    double told_snr_db = 0;
    // The reader asked to read again from replay_from_s.
    bool replay_asked = false;
    double replay_from_s = 0;
    std::int64_t samples_clipped = 0;
    double snr_db = 0;
    double shown_snr_db = 0;   // smoothed over the marks, for listener_observe
    bool have_shown = false;
    std::vector<listened_char> items;
    std::size_t items_taken = 0;
    // Items before this one have been judged to come from Morse keying
    // (listen/keying_check.h) and may be taken; those after it wait.
    std::size_t items_judged = 0;
    keying_check keying;
    keying_spectrum partners;
    bool heard = false;        // a character has been judged Morse
    double waiting_since_s = -1;  // input time the oldest item waiting began to, -1: none
};

const char* listener_status_text(listener_status status)
{
    switch (status) {
    case listener_status::ok: return "no error";
    case listener_status::bad_rate: return "the rate must lie between 4000 and 384000 Hz";
    case listener_status::bad_band: return "the band must lie between 0 Hz and half the rate";
    case listener_status::bad_tone: return "the tone must lie inside the band";
    case listener_status::out_of_memory: return "out of memory";
    }
    return "unknown error";
}

// Whether the key-down levels of the recent marks span more than a steady
// signal's do, or too few are known to tell.
static bool fading(const listener* self)
{
    // Until a few marks are known, a fade may be under way.
    if (self->level_count_marks < FADE_MARKS) return true;
    int n = std::min(self->level_count_marks, RECENT_LEVELS);
    double low = self->recent_levels[0];
    double high = low;
    for (int i = 1; i < n; ++i) {
        low = std::min(low, self->recent_levels[i]);
        high = std::max(high, self->recent_levels[i]);
    }
    return high - low > FADE_SPAN;
}

// The threshold the envelope must cross to begin a mark, or (in_mark) to
// end one: lower, so that a noise dip does not split a dash.
static double threshold(const listener* self, bool in_mark)
{
    double mark = std::exp(self->log_mark);
    double floor = std::exp(self->log_floor);
    if (in_mark) {
        // Between the key-up level and the mark's own peak when that is
        // lower than the key-down level (a fade).
        double own = self->mark_peak > 0 && self->mark_peak < OWN_PEAK_SHARE * mark ? static_cast<double>(self->mark_peak) : mark;
        return std::max(floor + HYSTERESIS_LOW * (own - floor), 0.8 * THRESHOLD_FLOOR * floor);
    }
    double between = floor + HYSTERESIS_HIGH * (mark - floor);
    // Far above the key-up level, no higher than a share of the key-down
    // level, so that a mark weaker than the last (a fade) still begins.
    // The cap waits until the average has left the last mark, so that the
    // shallow dip of a short gap is still a gap.
    bool settled = self->envelope_count - self->fall_count > self->average;
    // Only while the levels of the recent marks show a fade: a steady signal
    // keeps the middle, which a neighbour's leak into a narrow channel does
    // not reach.
    if (settled && fading(self)) between = std::min(between, std::max(MARK_CAP_SHARE * mark, MARK_CAP_FLOOR * floor));
    return std::max(between, THRESHOLD_FLOOR * floor);
}

// The envelope as the reader's soft decision sees it now.
static envelope_view view_of(const listener* self)
{
    envelope_view v;
    v.history = self->history;
    v.history_size = ENVELOPE_HISTORY;
    v.count = self->envelope_count;
    v.from = self->history_from;
    v.average_samples = self->average;
    v.rate_hz = self->envelope_rate_hz;
    v.dump_samples = self->dump_length;
    v.work_rate_hz = self->work_rate_hz;
    v.work_delay_s = self->work_delay_s;
    v.start_s = static_cast<double>(self->settings.first_sample) / self->rate_hz;
    v.floor = std::exp(self->log_floor);
    return v;
}

// Time in seconds from the start of the input of envelope sample `index`
// (fractional), before the delay of the dot average.
static double envelope_time(const listener* self, double index)
{
    envelope_view v;
    v.dump_samples = self->dump_length;
    v.work_rate_hz = self->work_rate_hz;
    v.work_delay_s = self->work_delay_s;
    v.start_s = static_cast<double>(self->settings.first_sample) / self->rate_hz;
    return envelope_time(v, index);
}

// What the reader found: a replay it asks for is done between samples.
static void note_step(listener* self, const reader_step& step)
{
    if (!step.replay) return;
    self->replay_asked = true;
    self->replay_from_s = step.replay_from_s;
}

// The measures last handed to the reader, with the envelope now.
static reader_input reader_input_now(const listener* self, const envelope_view* view)
{
    reader_input in;
    in.pitch_hz = self->told_pitch_hz;
    in.snr_db = self->told_snr_db;
    in.envelope = view;
    return in;
}

static void set_tone(listener* self, double hz)
{
    self->tone_hz = hz;
    self->osc.set(hz, self->work_rate_hz);
}

static void restart_reading(listener* self, bool may_replay)
{
    reader_reset(&self->reader, &self->items, may_replay);
    keying_check_reset(&self->keying);
    keying_spectrum_reset(&self->partners);
    self->waiting_since_s = -1;
    self->replay_asked = false;
    self->warm_count = 0;
    self->level_count = 0;
    self->mark = false;
    self->pending = false;
    self->queued = false;
    self->mark_sum = 0;
    self->mark_turn = 0;
    self->mark_peak = 0;
    self->have_peak = false;
    self->have_shown = false;
    self->level_count_marks = 0;
    self->mark_samples = 0;
    self->average = std::max(2, static_cast<int>(std::lround(FIRST_AVERAGE_S * self->envelope_rate_hz)));
}

// Hands the mark waiting in the queue to the reader, with the space before it.
static void pass_queued(listener* self)
{
    if (!self->queued) return;
    self->queued = false;
    self->told_pitch_hz = self->tone_hz;
    self->told_snr_db = self->snr_db;
    // What listener_observe shows: smoothed over the marks read, so that it
    // does not swing with the levels between them.
    self->shown_snr_db = self->have_shown ? self->shown_snr_db + SHOWN_ALPHA * (self->snr_db - self->shown_snr_db)
                                          : self->snr_db;
    self->have_shown = true;
    listen_run space{false, self->passed_end_s, self->queued_run.start_s, 0};
    double own_hz = std::abs(self->queued_turn) > 0
                        ? std::arg(self->queued_turn) * self->envelope_rate_hz / (2 * std::numbers::pi) : 0;
    keying_check_mark(&self->keying, self->queued_run.start_s, self->queued_run.end_s, self->tone_hz + own_hz);
    envelope_view view = view_of(self);
    reader_input in = reader_input_now(self, &view);
    if (space.end_s > space.start_s) note_step(self, reader_run(&self->reader, space, in));
    note_step(self, reader_run(&self->reader, self->queued_run, in));
    self->passed_end_s = self->queued_run.end_s;
}

// The pending crossing is confirmed: the present run ends there. A space
// goes to the reader only with the mark that ends it, and a mark only when
// its peak shows it is one: near the key-down level, or far above the key-up
// level. Else it was noise, and the space goes on.
static void end_run(listener* self)
{
    double step = 1 / self->envelope_rate_hz;
    if (!self->mark) {
        self->mark = true;
        self->mark_rise = self->crossing;
        self->edge_s = self->crossing.edge_s;
        return;
    }
    const crossing_point& rise = self->mark_rise;
    const crossing_point& fall = self->crossing;
    double peak = self->mark_peak;
    // The mark's own level: the mean of the envelope where the average lay
    // wholly inside it.
    double origin = envelope_time(self, 0);
    std::int64_t first = ceil_index((rise.edge_s - origin) / step + self->average - 1e-6);
    std::int64_t last = floor_index((fall.edge_s - origin) / step + 1e-6);
    first = std::max({first, self->envelope_count - ENVELOPE_HISTORY, self->history_from});
    last = std::min(last, self->envelope_count - 1);
    // A dot's peak is lifted by noise: the key-down level stands for it.
    // but a weaker peak shows a weaker mark (a fade).
    double level = self->have_peak ? std::min(std::exp(self->log_mark), peak) : peak;
    bool plateau = last - first >= 1;
    if (plateau) {
        double sum = 0;
        for (std::int64_t n = first; n <= last; ++n) sum += self->history[n & (ENVELOPE_HISTORY - 1)];
        level = sum / static_cast<double>(last - first + 1);
    }
    // The edges where the average, ramping between the key-up level and this
    // mark's level, crossed the threshold.
    auto share = [level](const crossing_point& c) {
        return std::clamp((c.theta - c.floor) / std::max(level - c.floor, 1e-30), 0.0, 1.0);
    };
    double start_s = std::max(rise.cross_s - share(rise) * rise.length * step, self->space_start_s);
    double end_s = std::max(fall.cross_s - (1 - share(fall)) * fall.length * step, start_s);
    double mark_level = std::exp(self->log_mark);
    double floor_level = std::exp(self->log_floor);
    bool real = peak > 0 && end_s - start_s >= reader_min_run_s(&self->reader) &&
                (peak >= MARK_PEAK_SHARE * mark_level || peak >= MARK_PEAK_FLOOR * floor_level);
    if (real) {
        double mean = self->mark_samples > 0 ? self->mark_sum / self->mark_samples : 0;
        listen_run run{true, start_s, end_s, 20 * std::log10(std::max(mean, 1e-30) / floor_level)};
        if (self->queued && start_s - self->queued_run.end_s < reader_min_run_s(&self->reader)) {
            // The dip before it, its edges placed, is too short for a gap: one mark.
            self->queued_run.end_s = end_s;
            self->queued_run.level_ratio_db = std::max(self->queued_run.level_ratio_db, run.level_ratio_db);
            self->queued_turn += self->mark_turn;
        } else {
            pass_queued(self);
            self->queued_run = run;
            self->queued_turn = self->mark_turn;
            self->queued = true;
        }
        // A dot's peak, which noise lifts, moves the key-down level less.
        double alpha = plateau ? MARK_ALPHA : MARK_ALPHA / 3;
        double log_level = std::log(std::max(plateau ? level : peak, 1e-30));
        self->log_mark = self->have_peak ? self->log_mark + alpha * (log_level - self->log_mark) : log_level;
        self->recent_levels[self->level_count_marks % RECENT_LEVELS] = log_level;
        ++self->level_count_marks;
        self->have_peak = true;
        self->space_start_s = end_s;
    } else if (end_s - start_s >= reader_min_run_s(&self->reader)) {
        // A mark too weak for the key-down level: the signal may be fading.
        self->log_mark -= MARK_FADE_STEP;
    }
    self->mark = false;
    self->fall_count = self->envelope_count;
    self->edge_s = self->space_start_s;
    self->mark_peak = 0;
    self->mark_sum = 0;
    self->mark_turn = 0;
    self->mark_samples = 0;
}

// One envelope sample through the levels and the key state.
static void read_envelope(listener* self, float envelope, double now_index)
{
    int length = self->average;
    double log_e = std::log(static_cast<double>(envelope));
    ++self->level_count;
    double theta = threshold(self, self->mark);
    bool above = envelope > theta;
    // A mark far longer than any dash is no keying (a carrier, a held key):
    // its level goes into the key-up level.
    bool held_too_long = self->mark && self->mark_samples > std::max(1.0, 10 * self->reader.dot_s) * self->envelope_rate_hz;
    if (!above || held_too_long) {
        // The key-up level follows what lies near it, so that marks that stay
        // under a threshold set too high do not lift it.
        double alpha = self->level_count < 0.5 * self->envelope_rate_hz ? FLOOR_ALPHA_START : FLOOR_ALPHA;
        if (log_e < self->log_floor + std::log(FLOOR_SPAN) || held_too_long)
            self->log_floor += alpha * (log_e - self->log_floor);
    }
    // Something keyed under the threshold, well above the key-up level: the
    // signal is fading, and the key-down level follows it down.
    if (!above && !self->mark && envelope > std::max(FADE_SEEN_FLOOR * std::exp(self->log_floor),
                                                     FADE_SEEN_MARK * std::exp(self->log_mark)))
        self->log_mark -= FADE_DECAY;
    self->log_mark = std::max(self->log_mark, self->log_floor + std::log(MARK_OVER_FLOOR));
    theta = threshold(self, self->mark);
    double mark_level = std::exp(self->log_mark);
    double floor_level = std::exp(self->log_floor);
    // The SNR in 2500 Hz: the key-up envelope's geometric mean is 0.749 of
    // the noise's rms, and the average passes envelope_rate / length Hz.
    double noise_rms = floor_level / 0.749;
    self->snr_db = 20 * std::log10(mark_level / noise_rms) +
                   10 * std::log10(self->envelope_rate_hz / length / 2500);
    // Where the envelope crossed the threshold, between the last sample and
    // this one, moved back by the delay of the average at that level.
    double min_run = reader_min_run_s(&self->reader);
    double now_s = envelope_time(self, now_index);
    if (above != self->mark) {
        if (!self->pending) {
            double previous = self->last_envelope;
            double fraction = previous != envelope ? (theta - previous) / (envelope - previous) : 1.0;
            fraction = std::clamp(fraction, 0.0, 1.0);
            double ramp = (theta - floor_level) / std::max(mark_level - floor_level, 1e-30);
            ramp = std::clamp(ramp, 0.0, 1.0);
            double lag = above ? ramp * length : (1 - ramp) * length;
            self->pending = true;
            self->crossing.cross_s = envelope_time(self, now_index - 1 + fraction);
            self->crossing.edge_s = envelope_time(self, now_index - 1 + fraction - lag);
            self->crossing.theta = theta;
            self->crossing.floor = floor_level;
            self->crossing.length = length;
        }
        if (now_s - self->crossing.cross_s >= min_run) {
            self->pending = false;
            end_run(self);
        }
    } else {
        self->pending = false;
    }
    if (self->mark || (self->pending && above)) self->mark_peak = std::max(self->mark_peak, envelope);
    if (self->mark) {
        self->mark_sum += envelope;
        ++self->mark_samples;
    } else if (!self->pending) {
        if (self->queued && now_s - self->queued_run.end_s >= min_run) pass_queued(self);
        self->told_pitch_hz = self->tone_hz;
        self->told_snr_db = self->snr_db;
        if (!self->queued) {
            envelope_view view = view_of(self);
            note_step(self, reader_space(&self->reader, self->edge_s, now_s, reader_input_now(self, &view)));
        }
    }
    self->last_envelope = envelope;
}


// Levels to start from: the key-up level from the lower part of the
// envelope of the last second before the tone was found, the key-down level
// from its top.
static void start_levels(listener* self)
{
    int count = self->warm_count;
    self->fresh = true;
    if (count == 0) {
        self->log_floor = std::log(1e-9);
        self->log_mark = self->log_floor + std::log(10.0);
        return;
    }
    float sorted[WARM_SAMPLES];
    std::copy(self->warm, self->warm + count, sorted);
    std::sort(sorted, sorted + count);
    int low_count = std::max(1, count * 2 / 5);
    double sum = 0;
    for (int i = 0; i < low_count; ++i) sum += std::log(static_cast<double>(sorted[i]));
    self->log_floor = sum / low_count;
    double top = std::max(static_cast<double>(sorted[count - 1 - count / 20]), 0.5 * sorted[count - 1]);
    self->log_mark = std::max(std::log(top), self->log_floor + std::log(FIRST_MARK_OVER_FLOOR));
}

static void envelope_sample(listener* self, std::complex<double> value)
{
    std::complex<float> z(static_cast<float>(value.real()), static_cast<float>(value.imag()));
    self->ring[self->ring_next] = z;
    self->ring_next = (self->ring_next + 1) & 255;
    ++self->envelope_count;
    int length = self->average;
    std::complex<float> sum(0, 0);
    for (int i = 1; i <= length; ++i) sum += self->ring[(self->ring_next - i) & 255];
    std::complex<float> averaged = sum / static_cast<float>(length);
    float envelope = std::max(std::abs(averaged), 1e-9F);
    double now_index = static_cast<double>(self->envelope_count - 1);
    if (self->warming) {
        if (self->warm_count < WARM_SAMPLES) self->warm[self->warm_count++] = envelope;
        return;
    }
    self->history[static_cast<std::int64_t>(now_index) & (ENVELOPE_HISTORY - 1)] = envelope;
    if (self->fresh) {
        self->fresh = false;
        self->edge_s = envelope_time(self, now_index);
        self->space_start_s = self->edge_s;
        self->passed_end_s = self->edge_s;
        self->queued = false;
        self->last_envelope = envelope;
        self->last_average = averaged;
    }
    double theta = threshold(self, self->mark);
    bool above = envelope > theta;
    // Follow the tone's pitch from the phase step while the key is down.
    if (self->mark && above && self->mark_samples > length) {
        std::complex<float> turn = averaged * std::conj(self->last_average);
        self->mark_turn += std::complex<double>(turn.real(), turn.imag());
        double step = std::atan2(turn.imag(), turn.real());
        double error_hz = step * self->envelope_rate_hz / (2 * std::numbers::pi);
        double hz = self->tone_hz + AFC_GAIN * error_hz;
        hz = std::clamp(hz, self->found_hz - AFC_RANGE_HZ, self->found_hz + AFC_RANGE_HZ);
        set_tone(self, hz);
    }
    self->last_average = averaged;

    read_envelope(self, envelope, now_index);
    if (self->reader.measured) {
        int wanted = static_cast<int>(std::lround(AVERAGE_DOTS * self->reader.dot_s * self->envelope_rate_hz));
        self->average = std::clamp(wanted, 2, MAX_AVERAGE);
    }
}

// One working-rate sample through the mixer and the first low-pass: a
// triangle two envelope samples long, so that each input counts towards two
// envelope samples.
static void mix_sample(listener* self, float sample)
{
    double x = sample;
    std::complex<double> mixed(x * self->osc.re, -x * self->osc.im);
    self->osc.advance();
    int k = self->dump_index;
    self->rise += mixed * static_cast<double>(k + 1);
    self->fall += mixed * static_cast<double>(self->dump_length - k);
    if (++self->dump_index == self->dump_length) {
        self->dump_index = 0;
        double weight = static_cast<double>(self->dump_length) * (self->dump_length + 1);
        std::complex<double> value = (self->last_rise + self->fall) / weight;
        self->last_rise = self->rise;
        self->rise = 0;
        self->fall = 0;
        envelope_sample(self, value);
    }
}

// Sets the mixer to start again at working sample `from` (moved up to the
// next envelope sample boundary), with the filters empty.
static void rewind_mixer(listener* self, std::int64_t from)
{
    std::int64_t dump = self->dump_length;
    std::int64_t start = (from + dump - 1) / dump * dump;
    self->next_read = start;
    self->envelope_count = start / dump;
    self->fall_count = self->envelope_count - MAX_AVERAGE - 1;
    self->dump_index = 0;
    self->rise = self->fall = self->last_rise = 0;
    std::fill(std::begin(self->ring), std::end(self->ring), std::complex<float>(0, 0));
    self->osc.restart();
    self->history_from = self->envelope_count;
}

// Lets the items waiting out once the keying has been judged Morse, or
// drops them when it has been judged not; they wait while too few marks are
// known, KEYING_HOLD_S at the most (at_end: not at all).
static void judge_items(listener* self, bool at_end)
{
    if (self->items_judged == self->items.size()) return;
    double start_s = static_cast<double>(self->settings.first_sample) / self->rate_hz;
    double now_s = start_s + static_cast<double>(self->next_read) / self->work_rate_hz - self->work_delay_s;
    if (self->waiting_since_s < 0) self->waiting_since_s = now_s;
    double waited_s = now_s - self->waiting_since_s;
    bool overdue = waited_s > KEYING_HOLD_S;
    keying_partner partner =
        self->settings.narrow_channel ? keying_partner::none : keying_spectrum_partner(&self->partners);
    if (partner == keying_partner::unknown && !at_end && !overdue) return;
    if (partner == keying_partner::suspect && !at_end && waited_s <= KEYING_SUSPECT_HOLD_S) return;
    keying_verdict verdict = keying_check_verdict(&self->keying, at_end || overdue);
    if (verdict == keying_verdict::unknown) return;
    self->waiting_since_s = -1;
    bool together = partner == keying_partner::together || partner == keying_partner::suspect;
    if (partner == keying_partner::opposite || (together && !keying_check_clean(&self->keying)))
        verdict = keying_verdict::not_morse;
    if (verdict == keying_verdict::not_morse) {
        self->items.resize(self->items_judged);
        return;
    }
    for (std::size_t i = self->items_judged; i < self->items.size(); ++i)
        if (self->items[i].kind == listened_kind::character) self->heard = true;
    self->items_judged = self->items.size();
}

static void lock_onto(listener* self, int bin)
{
    self->found_hz = tone_bin_hz(&self->finder, bin);
    set_tone(self, self->found_hz);
    // Read the new tone from as far back as the delay line holds, but after
    // a retune not before the end of what the old one gave.
    std::int64_t from = self->work_count - static_cast<std::int64_t>(READ_BACK_S * self->work_rate_hz);
    if (self->locked) {
        pass_queued(self);
        envelope_view view = view_of(self);
        reader_flush(&self->reader, reader_input_now(self, &view));
        // Another station: its text starts on a line of its own.
        if (self->reader.text_on_line) {
            listened_char brk{};
            brk.kind = listened_kind::line_break;
            brk.start_s = brk.end_s = self->reader.last_item_end_s;
            brk.pitch_hz = self->told_pitch_hz;
            brk.wpm = self->reader.dot_s > 0 ? 1.2 / self->reader.dot_s : 0;
            brk.snr_db = self->told_snr_db;
            self->items.push_back(brk);
            self->reader.text_on_line = false;
        }
        if (self->reader.last_item_end_s > 0) {
            double start_s = static_cast<double>(self->settings.first_sample) / self->rate_hz;
            std::int64_t after = floor_index((self->reader.last_item_end_s - start_s + self->work_delay_s) *
                                             self->work_rate_hz);
            from = std::max(from, after);
        }
    }
    from = std::clamp(from, std::int64_t{0}, self->work_count);
    judge_items(self, true);
    restart_reading(self, true);
    std::int64_t warm_from = std::max(from, self->work_count - static_cast<std::int64_t>(WARM_S * self->work_rate_hz));
    rewind_mixer(self, warm_from);
    self->warming = true;
    std::size_t size = self->delay_line.size();
    while (self->next_read < self->work_count) {
        mix_sample(self, self->delay_line[static_cast<std::size_t>(self->next_read % static_cast<std::int64_t>(size))]);
        ++self->next_read;
    }
    self->warming = false;
    start_levels(self);
    rewind_mixer(self, from);
    self->locked = true;
    self->retune_frames = 0;
    self->newcomer_frames = 0;
    self->newcomer_loud_frames = 0;
    self->tone_peak_keyed = tone_keyed(&self->finder, bin);
}

// How long the key of the signal followed has been up, in seconds of the
// input; 0 while a mark is on or waits to be read.
static double followed_silence_s(const listener* self)
{
    if (self->mark || self->pending || self->queued) return 0;
    double start_s = static_cast<double>(self->settings.first_sample) / self->rate_hz;
    double now_s = start_s + static_cast<double>(self->next_read) / self->work_rate_hz - self->work_delay_s;
    return std::max(0.0, now_s - std::max(self->passed_end_s, self->reader.last_mark_end_s));
}

// Without a pitch asked for: while the signal followed is silent for longer
// than a word gap, another keyed signal that is sending now (its power in
// this frame stands above the lock level in most frames of the hold) takes
// over as soon as it has been heard for LOCK_HOLD_S: the next over of a
// conversation, or a new station after a pause. Returns true when it did.
static bool follow_newcomer(listener* self, int current, float min_keyed, float floor)
{
    tone_finder* f = &self->finder;
    double dot_s = self->reader.dot_s > 0 ? self->reader.dot_s : 0.06;
    if (followed_silence_s(self) <= NEWCOMER_SILENCE_DOTS * dot_s) {
        // Still its over: note who else is sending meanwhile.
        float loud = static_cast<float>(BUSY_OVER_FLOOR) * floor;
        for (int k = f->low_bin; k <= f->high_bin; ++k) {
            std::size_t i = static_cast<std::size_t>(k);
            float on = f->power[i] > loud ? 1.0F : 0.0F;
            self->busy[i] += self->busy_alpha * (on - self->busy[i]);
        }
        self->newcomer_frames = 0;
        return false;
    }
    auto was_busy = [&](int k) {
        for (int j = std::max(k - 1, f->low_bin); j <= std::min(k + 1, f->high_bin); ++j)
            if (self->busy[static_cast<std::size_t>(j)] > BUSY_SHARE) return true;
        return false;
    };
    int best = -1;
    float best_keyed = std::max(min_keyed, static_cast<float>(NEWCOMER_SHARE * self->tone_peak_keyed));
    for (int k = f->low_bin; k <= f->high_bin; ++k) {
        if (std::abs(k - current) <= 2 || was_busy(k)) continue;
        float keyed = tone_keyed(f, k);
        if (keyed > best_keyed) {
            best_keyed = keyed;
            best = k;
        }
    }
    if (best < 0) {
        self->newcomer_frames = 0;
        return false;
    }
    if (self->newcomer_frames > 0 && std::abs(best - self->newcomer_bin) <= 1) {
        ++self->newcomer_frames;
    } else {
        self->newcomer_frames = 1;
        self->newcomer_loud_frames = 0;
    }
    self->newcomer_bin = best;
    float now = f->power[static_cast<std::size_t>(best)];
    if (now > min_keyed) ++self->newcomer_loud_frames;
    if (self->newcomer_frames * f->hop < LOCK_HOLD_S * self->work_rate_hz) return false;
    if (2 * self->newcomer_loud_frames < self->newcomer_frames) {
        self->newcomer_frames = 0;
        return false;
    }
    lock_onto(self, best);
    return true;
}

// After each spectrum frame: take a tone, or move to a stronger one.
static void watch_spectrum(listener* self)
{
    tone_finder* f = &self->finder;
    float floor = tone_floor(f);
    float min_keyed = std::max(static_cast<float>(LOCK_RATIO) * floor, MIN_KEYED);
    if (f->frames * f->hop < LOCK_AFTER_S * self->work_rate_hz) return;
    double asked_hz = self->settings.tone_hz;
    int best = tone_best_bin(f, asked_hz, min_keyed, LISTENER_TONE_REACH_HZ);
    if (!self->locked) {
        if (best < 0) {
            self->candidate_frames = 0;
            return;
        }
        if (self->candidate_frames > 0 && std::abs(best - self->candidate_bin) <= 1)
            ++self->candidate_frames;
        else
            self->candidate_frames = 1;
        self->candidate_bin = best;
        if (self->candidate_frames * f->hop >= LOCK_HOLD_S * self->work_rate_hz) lock_onto(self, best);
        return;
    }
    if (best < 0) {
        self->retune_frames = 0;
        return;
    }
    int current = tone_hz_bin(f, self->tone_hz);
    if (asked_hz <= 0 && follow_newcomer(self, current, min_keyed, floor)) return;
    float current_keyed = tone_keyed(f, current);
    if (current > f->low_bin) current_keyed = std::max(current_keyed, tone_keyed(f, current - 1));
    if (current < f->high_bin) current_keyed = std::max(current_keyed, tone_keyed(f, current + 1));
    // The tone followed keeps its claim for a while after it stops: a weaker
    // one takes over only once the strongest keyed power it had has faded
    // (halving every RETUNE_HALF_S) to within RETUNE_SHARE of the newcomer.
    self->tone_peak_keyed = std::max(self->tone_peak_keyed * self->tone_peak_decay, static_cast<double>(current_keyed));
    bool elsewhere = std::abs(best - current) > 2;
    bool better;
    if (asked_hz > 0) {
        // The signal asked for: the one followed gives way when it is no
        // longer keyed, or when a keyed one stands nearer the pitch asked.
        double asked_bin = asked_hz * f->frame_size / f->rate_hz;
        bool nearer = std::fabs(best - asked_bin) + 2 < std::fabs(current - asked_bin);
        better = current_keyed < min_keyed || nearer;
    } else {
        better = tone_keyed(f, best) > 2 * current_keyed && tone_keyed(f, best) > RETUNE_SHARE * self->tone_peak_keyed;
    }
    if (elsewhere && better) {
        // It must be sending now: the keyed power of a signal lingers for
        // seconds after it ends.
        if (self->retune_frames == 0) self->retune_loud_frames = 0;
        if (f->power[static_cast<std::size_t>(best)] > min_keyed) ++self->retune_loud_frames;
        if (++self->retune_frames >= RETUNE_S * self->work_rate_hz / f->hop) {
            if (3 * self->retune_loud_frames >= self->retune_frames)
                lock_onto(self, best);
            else
                self->retune_frames = 0;
        }
    } else {
        self->retune_frames = 0;
    }
}

// Once the reader has measured the speed from its first runs, it reads them
// again from the delay line with the dot average of that speed, when they
// are still there. Returns true when it rewound.
static bool replay_held(listener* self)
{
    listen_reader* r = &self->reader;
    double start_s = static_cast<double>(self->settings.first_sample) / self->rate_hz;
    double from_s = self->replay_from_s - 2 * r->dot_s;
    self->replay_asked = false;
    std::int64_t from = floor_index((from_s - start_s + self->work_delay_s) * self->work_rate_hz);
    std::int64_t oldest = self->work_count - static_cast<std::int64_t>(self->delay_line.size()) + 1;
    if (from < oldest) {
        reader_read_held(r);
        return false;
    }
    reader_start_replay(r);
    from = std::max<std::int64_t>(from, 0);
    self->average = std::clamp(static_cast<int>(std::lround(AVERAGE_DOTS * r->dot_s * self->envelope_rate_hz)), 2, MAX_AVERAGE);
    // Levels afresh from the first second read again, with this average.
    auto size = static_cast<std::int64_t>(self->delay_line.size());
    std::int64_t warm_end = std::min(self->work_count, from + static_cast<std::int64_t>(WARM_S * self->work_rate_hz));
    rewind_mixer(self, from);
    self->warming = true;
    self->warm_count = 0;
    while (self->next_read < warm_end) {
        float value = self->delay_line[static_cast<std::size_t>(self->next_read % size)];
        ++self->next_read;
        mix_sample(self, value);
    }
    self->warming = false;
    start_levels(self);
    self->have_peak = false;
    rewind_mixer(self, from);
    self->mark = false;
    self->pending = false;
    self->queued = false;
    self->mark_peak = 0;
    self->mark_sum = 0;
    self->mark_turn = 0;
    self->mark_samples = 0;
    return true;
}

// Mixes what waits in the delay line.
static void read_delay_line(listener* self)
{
    auto size = static_cast<std::int64_t>(self->delay_line.size());
    while (self->next_read < self->work_count) {
        float value = self->delay_line[static_cast<std::size_t>(self->next_read % size)];
        ++self->next_read;
        mix_sample(self, value);
        if (self->replay_asked) replay_held(self);
    }
}

static void work_sample(listener* self, float sample)
{
    std::size_t size = self->delay_line.size();
    self->delay_line[static_cast<std::size_t>(self->work_count % static_cast<std::int64_t>(size))] = sample;
    ++self->work_count;
    if (tone_finder_push(&self->finder, sample)) {
        watch_spectrum(self);
        if (self->locked && !self->settings.narrow_channel)
            keying_spectrum_frame(&self->partners, self->finder.power.data(), tone_hz_bin(&self->finder, self->tone_hz),
                                  PARTNER_MIN_BINS);
    }
    if (!self->locked) return;
    read_delay_line(self);
    judge_items(self, false);
}

listener_status listener_create(std::int32_t rate_hz, const listener_settings& settings,
                                listener** out)
{
    *out = nullptr;
    if (rate_hz < LISTENER_MIN_RATE || rate_hz > LISTENER_MAX_RATE) return listener_status::bad_rate;
    double nyquist = rate_hz / 2.0;
    if (!(settings.band_low_hz >= 0) || !(settings.band_high_hz > settings.band_low_hz) ||
        settings.band_low_hz >= nyquist)
        return listener_status::bad_band;
    if (!(settings.tone_hz >= 0) ||
        (settings.tone_hz > 0 && (settings.tone_hz < settings.band_low_hz || settings.tone_hz > settings.band_high_hz)))
        return listener_status::bad_tone;
    try {
        std::unique_ptr<listener> owner(new listener);
        listener* self = owner.get();
        self->rate_hz = rate_hz;
        self->settings = settings;
        decimator_init(&self->dec, rate_hz);
        self->work_rate_hz = self->dec.out_rate_hz;
        self->work_block.assign(DECIMATOR_BLOCK, 0.0F);
        self->clean_block.assign(DECIMATOR_BLOCK, 0.0F);
        double delay_in = 0;
        double stage_rate = rate_hz;
        for (const halfband_stage& stage : self->dec.stages) {
            delay_in += (stage.length - 1) / 2.0 / stage_rate;
            stage_rate /= 2;
        }
        self->work_delay_s = delay_in;
        double high = std::min(settings.band_high_hz, 0.47 * self->work_rate_hz);
        tone_finder_init(&self->finder, self->work_rate_hz, settings.band_low_hz, high, settings.floor_band_hz);
        keying_spectrum_init(&self->partners, self->finder.frame_size / 2, self->work_rate_hz / self->finder.hop);
        self->tone_peak_decay = std::pow(0.5, self->finder.hop / self->work_rate_hz / RETUNE_HALF_S);
        self->busy.assign(static_cast<std::size_t>(self->finder.frame_size / 2), 0.0F);
        self->busy_alpha = static_cast<float>(self->finder.hop / self->work_rate_hz / BUSY_S);
        self->delay_line.assign(static_cast<std::size_t>(DELAY_S * self->work_rate_hz), 0.0F);
        self->dump_length = std::max(1, static_cast<int>(std::lround(self->work_rate_hz / BASEBAND_RATE_HZ)));
        self->envelope_rate_hz = self->work_rate_hz / self->dump_length;
        self->items.reserve(256);
        if (settings.narrow_channel) self->keying.max_wander_hz = LISTENER_CHANNEL_WANDER_HZ;
        restart_reading(self, false);
        *out = owner.release();
    } catch (const std::bad_alloc&) {
        return listener_status::out_of_memory;
    }
    return listener_status::ok;
}

void listener_reset(listener* self)
{
    // A new record, into which what was allocated moves, with what the
    // settings made of it.
    listener fresh;
    fresh.rate_hz = self->rate_hz;
    fresh.settings = self->settings;
    fresh.dec = std::move(self->dec);
    decimator_reset(&fresh.dec);
    fresh.work_block = std::move(self->work_block);
    fresh.clean_block = std::move(self->clean_block);
    fresh.work_rate_hz = self->work_rate_hz;
    fresh.work_delay_s = self->work_delay_s;
    fresh.finder = std::move(self->finder);
    fresh.keying.max_wander_hz = self->keying.max_wander_hz;
    fresh.partners = std::move(self->partners);
    tone_finder_reset(&fresh.finder);
    fresh.tone_peak_decay = self->tone_peak_decay;
    fresh.busy = std::move(self->busy);
    std::fill(fresh.busy.begin(), fresh.busy.end(), 0.0F);
    fresh.busy_alpha = self->busy_alpha;
    fresh.delay_line = std::move(self->delay_line);
    std::fill(fresh.delay_line.begin(), fresh.delay_line.end(), 0.0F);
    fresh.dump_length = self->dump_length;
    fresh.envelope_rate_hz = self->envelope_rate_hz;
    fresh.items = std::move(self->items);
    fresh.items.clear();
    *self = std::move(fresh);
    restart_reading(self, false);
}

std::int64_t listener_sanitise(const float* in, std::size_t count, float* out)
{
    std::int64_t changed = 0;
    for (std::size_t i = 0; i < count; ++i) {
        float x = in[i];
        if (std::isnan(x)) {
            x = 0;
            ++changed;
        } else if (x > SAMPLE_LIMIT || x < -SAMPLE_LIMIT) {
            x = x > 0 ? SAMPLE_LIMIT : -SAMPLE_LIMIT;
            ++changed;
        }
        out[i] = x;
    }
    return changed;
}

void listener_feed(listener* self, const float* samples, std::size_t count)
{
    for (std::size_t done = 0; done < count;) {
        std::size_t piece = std::min(count - done, DECIMATOR_BLOCK);
        self->samples_clipped += listener_sanitise(samples + done, piece, self->clean_block.data());
        std::size_t made = decimator_block(&self->dec, self->clean_block.data(), piece, self->work_block.data());
        for (std::size_t i = 0; i < made; ++i) work_sample(self, self->work_block[i]);
        done += piece;
    }
    self->fed += static_cast<std::int64_t>(count);
}

void listener_flush(listener* self)
{
    if (self->locked) {
        // Runs still held for want of marks: measure the speed from them now.
        if (!self->reader.measured && self->reader.held_count > 0) {
            envelope_view view = view_of(self);
            note_step(self, reader_measure(&self->reader, reader_input_now(self, &view)));
            if (self->replay_asked && replay_held(self)) read_delay_line(self);
        }
        // Let the last tone through the filters: silence as long as they are.
        int tail = (self->average + 4) * self->dump_length;
        for (int i = 0; i < tail; ++i) mix_sample(self, 0.0F);
        if (self->pending) {
            self->pending = false;
            end_run(self);
        }
        if (self->mark) {
            // The last mark ends where the input does.
            double now_s = envelope_time(self, static_cast<double>(self->envelope_count - 1));
            self->crossing = {now_s, now_s, threshold(self, self->mark), std::exp(self->log_floor), 0};
            end_run(self);
        }
        pass_queued(self);
        envelope_view view = view_of(self);
        reader_flush(&self->reader, reader_input_now(self, &view));
        judge_items(self, true);
    }
}

std::size_t listener_take(listener* self, listened_char* out, std::size_t capacity)
{
    std::size_t available = self->items_judged - self->items_taken;
    std::size_t count = std::min(available, capacity);
    if (count > 0) std::memcpy(out, self->items.data() + self->items_taken, count * sizeof(listened_char));
    self->items_taken += count;
    if (self->items_taken == self->items_judged) {
        self->items.erase(self->items.begin(), self->items.begin() + static_cast<std::ptrdiff_t>(self->items_taken));
        self->items_taken = 0;
        self->items_judged = 0;
    }
    return count;
}

listener_state listener_observe(const listener* self)
{
    listener_state state{};
    state.locked = self->locked;
    state.pitch_hz = self->locked ? self->tone_hz : 0;
    state.wpm = reader_wpm(&self->reader);
    state.snr_db = self->locked ? (self->have_shown ? self->shown_snr_db : self->snr_db) : 0;
    state.time_s = static_cast<double>(self->settings.first_sample + self->fed) / self->rate_hz;
    state.samples_clipped = self->samples_clipped;
    return state;
}

bool listener_heard_signal(const listener* self) { return self->heard; }

bool listener_keying_clean(listener* self) { return keying_check_clean(&self->keying); }

void listener_destroy(listener* self) { delete self; }
