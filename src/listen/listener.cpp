#include "listen/listener.h"

#include <algorithm>
#include <cmath>
#include <complex>
#include <cstring>
#include <memory>
#include <new>
#include <numbers>
#include <string>
#include <vector>

#include "listen/baseband.h"
#include "listen/decimator.h"
#include "listen/index.h"
#include "listen/key_levels.h"
#include "listen/keying_check.h"
#include "listen/listen_reader.h"
#include "listen/multi_listener.h"
#include "listen/soft_decision.h"
#include "listen/peak.h"
#include "listen/tone_finder.h"

// The listener routes: the input is sanitised and halved down to the
// working rate (9000 .. 18000 Hz); the tone finder looks at the spectrum
// there, and the samples wait in a delay line of a few seconds until a keyed
// tone has been found, so that its first characters are read too. Then each
// sample goes through the stages in turn: the baseband (listen/baseband.h:
// the tone mixed to 0 Hz, averaged over a dot: the envelope), the levels
// (listen/key_levels.h: the key state through fades: runs) and the reader
// (listen/listen_reader.h: characters). What a stage finds goes to the next;
// when the reader has measured the speed it asks for its first runs again,
// which the listener replays from the delay line.

namespace {

constexpr double DELAY_S = 6.0;            // of the working rate kept for reading again
constexpr double READ_BACK_S = 3.0;        // how far back a tone just found is read
constexpr double BASEBAND_RATE_HZ = 500;   // about; the envelope's rate
// The dot average spans this share of a dot: a little shorter than a dot,
// so that dots still reach the key-down level when the speed rises.
constexpr double AVERAGE_DOTS = 0.85;
constexpr double FIRST_AVERAGE_S = 0.024;  // the dot average before the speed is known
constexpr double AVERAGE_GAP_LOW = 0.6;  // the gap it follows, at least this share of the dot
// Below READER_SEQUENCE_BELOW_DB the dot average spans this long at the
// least (a dot at 41 WPM less a sixth). Noise cuts a weak signal's marks
// short; the speed measured from them rises, the shorter average that speed
// asks for lets more noise through and cuts them shorter still, until the
// speed stands at the fastest there is. Few weak signals are keyed that
// fast, and a dot average somewhat longer than their dot costs them little.
constexpr double WEAK_AVERAGE_S = 0.025;
constexpr double WARM_S = 1.0;             // of envelope before the tone was found sets the first levels
constexpr double LOCK_RATIO = 2.5;         // keyed power over the floor to take a tone
constexpr double LOCK_HOLD_S = 0.4;        // the same bin stays the best this long
constexpr double LOCK_AFTER_S = 0.5;       // of spectrum seen before a tone is taken
constexpr float MIN_KEYED = 1e-12F;        // keyed power of a tone at the least (-120 dB)
constexpr double SHORT_INPUT_S = 1.5;       // an input shorter than this takes its tone at the end
constexpr double RETUNE_S = 1.5;           // a stronger tone elsewhere, this long
constexpr double RETUNE_HALF_S = 15;
constexpr double RETUNE_SHARE = 0.6;
constexpr double NEWCOMER_SILENCE_DOTS = 7;  // the one followed is silent this long: another may take over
constexpr double NEWCOMER_GAP_SHARE = 1.3;   // or than its longest recent gap by this share
constexpr double NEWCOMER_SHARE = 1e-3;      // and its keyed power is at least this share of the one followed (-30 dB)
constexpr double NEWCOMER_NEAR_HZ = 30;      // another is at least this far from it
constexpr double STRONGER_RATIO = 4;        // a newcomer this many times stronger (6 dB) is read back in full
constexpr double BUSY_S = 1;                 // unless it was sending during the followed one's over:
constexpr double BUSY_OVER_FLOOR = 10;       // its power this many times the floor
constexpr int OWN_PEAK_BINS = 4;             // the bins around it in which the one followed is the peak
constexpr double BUSY_WITHIN_DOTS = 3;       // (counted while the one followed is up for no longer than this)
constexpr double BUSY_KEY_UP_SHARE = 1e-3;   // (and while its own bins stand under this share of their peak,
constexpr float OWN_PEAK_DECAY = 0.97F;      //  which decays by this a frame)
constexpr float BUSY_SHARE = 0.12F;          // in this share of the frames of the last BUSY_S
constexpr int PARTNER_MIN_BINS = 3;        // bins from the tone followed (about 100 Hz) where partners begin
constexpr double KEYING_SUSPECT_HOLD_S = 6.0;  // and while the spectrum suggests it is not Morse
constexpr double KEYING_HOLD_S = 3.0;      // items wait for the verdict on the keying this long at most
constexpr float SAMPLE_LIMIT = LISTENER_SAMPLE_LIMIT;


}  // namespace

struct listener {
    std::int32_t rate_hz = 0;
    listener_settings settings;
    std::int64_t fed = 0;
    decimator dec;
    std::vector<float> clean_block;  // one piece of the input, sanitised
    std::vector<float> work_block;   // the decimator's output of one piece
    double work_rate_hz = 0;
    double work_delay_s = 0;         // the decimator's delay
    std::int64_t work_count = 0;     // samples at the working rate so far
    tone_finder finder;
    std::vector<float> delay_line;
    std::int64_t next_read = 0;      // next working-rate sample for the baseband
    // Tone.
    bool locked = false;
    int candidate_bin = -1;
    int candidate_frames = 0;
    int retune_frames = 0;
    int retune_loud_frames = 0;   // of those, frames the other's power stood above the lock level
    int newcomer_bin = -1;        // a keyed signal heard while the one followed is silent
    int newcomer_frames = 0;      // frames it has been that
    float own_peak = 0;              // the recent peak of the power in the bins of the one followed
    std::int64_t own_loud_frame = 0;  // the last frame in which the one followed was the peak around it
    double newcomer_hz = 0;       // its pitch, when found near the one followed (else 0)
    int newcomer_loud_frames = 0; // of those, frames its power stood above the lock level
    // Per bin, the share of the spectrum frames (averaged over about
    // BUSY_S) in which its power stood far above the floor while the signal
    // followed was sending: a signal that sends at the same time as the one
    // followed is not the next over.
    std::vector<float> busy;
    float busy_alpha = 0;
    double tone_peak_keyed = 0;      // the strongest keyed power of the tone followed
    double tone_peak_decay = 1;      // per spectrum frame
    // The stages.
    baseband base;
    bool warming = false;            // the envelope sets the first levels
    key_levels levels;
    listen_reader reader{};
    // The measures last handed to the reader (they go into its items).
    double told_pitch_hz = 0;
    double told_snr_db = 0;
    // The reader asked to read again from replay_from_s.
    bool replay_asked = false;
    double replay_from_s = 0;
    std::int64_t samples_clipped = 0;
    std::vector<listened_char> items;
    std::size_t items_taken = 0;
    // Items before this one have been judged to come from Morse keying
    // (listen/keying_check.h) and may be taken; those after it wait.
    std::size_t items_judged = 0;
    keying_check keying;
    keying_spectrum partners;
    bool heard = false;        // a character has been judged Morse
    bool text_on_line = false; // characters let out since the last line break let out
    double waiting_since_s = -1;  // input time the oldest item waiting began to, -1: none
    bool judged_morse = false;  // the last verdict on the keying of this reading was Morse
};

const char* listener_status_text(listener_status status)
{
    switch (status) {
    case listener_status::ok: return "no error";
    case listener_status::bad_rate: return "the rate must lie between 4000 and 384000 Hz";
    case listener_status::bad_band: return "the band must lie between 0 Hz and half the rate";
    case listener_status::bad_tone: return "the tone must lie inside the band";
    case listener_status::out_of_memory: return "out of memory";
    case listener_status::empty_band: return "the band's upper edge must lie above its lower edge";
    case listener_status::tone_above_half_rate: return "the tone must lie below half the rate";
    case listener_status::bad_first_sample: {
        static const std::string text =
            "the first sample's index must lie between 0 and " + std::to_string(LISTENER_MAX_FIRST_SAMPLE);
        return text.c_str();
    }
    case listener_status::bad_max_channels: {
        static const std::string text =
            "the number of channels must lie between 1 and " + std::to_string(MULTI_LISTENER_MAX_CHANNELS);
        return text.c_str();
    }
    }
    return "unknown error";
}

// The envelope as the reader's soft decision sees it now.
static envelope_view view_of(const listener* self)
{
    envelope_view v;
    v.history = self->levels.history;
    v.history_size = KEY_LEVELS_HISTORY;
    v.count = self->base.count;
    v.from = self->levels.history_from;
    v.average_samples = self->base.average_samples;
    v.rate_hz = self->base.envelope_rate_hz;
    v.clock = self->levels.clock;
    v.floor = levels_floor(&self->levels);
    return v;
}

// What the reader needs from the levels for their next step.
static levels_input levels_input_now(const listener* self)
{
    levels_input in;
    in.min_run_s = reader_min_run_s(&self->reader);
    in.dot_s = self->reader.dot_s;
    in.average_samples = self->base.average_samples;
    // Only once the keying has been judged Morse (speech gives characters
    // too, which the verdict then drops), and not in a channel of the
    // multi-listener: a neighbour 50 Hz away leaks marks into it whose
    // levels look like the bottom of a fade.
    in.copied_since_s =
        self->judged_morse && !self->settings.narrow_channel ? reader_copied_since_s(&self->reader) : -1;
    in.narrow_channel = self->settings.narrow_channel;
    return in;
}

// Hands what the levels found to the reader, in order; a replay the reader
// asks for is done between samples.
static void hand_on(listener* self, const level_events& events)
{
    if (events.told) {
        self->told_pitch_hz = self->base.tone_hz;
        self->told_snr_db = self->levels.snr_db;
    }
    if (events.count == 0) return;
    envelope_view view = view_of(self);
    reader_input in;
    in.pitch_hz = self->told_pitch_hz;
    in.snr_db = self->told_snr_db;
    in.envelope = &view;
    in.mark_level = std::exp(self->levels.log_mark_ln) - view.floor;
    in.hard_decisions = self->settings.hard_decisions;
    for (int i = 0; i < events.count; ++i) {
        const level_call& c = events.calls[i];
        if (!c.space_so_far && c.run.mark) {
            // The mark's own pitch: the mixer's, moved by its phase turns.
            double own_hz = std::abs(c.turn) > 0 ? std::arg(c.turn) * self->base.envelope_rate_hz / (2 * std::numbers::pi) : 0;
            keying_check_mark(&self->keying, c.run.start_s, c.run.end_s, self->base.tone_hz + own_hz);
        }
        reader_step step = c.space_so_far ? reader_space(&self->reader, c.start_s, c.now_s, in)
                                          : reader_run(&self->reader, c.run, in);
        if (step.replay) {
            self->replay_asked = true;
            self->replay_from_s = step.replay_from_s;
        }
    }
}

// The measures last handed to the reader, with the envelope now.
static reader_input reader_input_now(const listener* self, const envelope_view* view)
{
    reader_input in;
    in.pitch_hz = self->told_pitch_hz;
    in.snr_db = self->told_snr_db;
    in.envelope = view;
    in.mark_level = std::exp(self->levels.log_mark_ln) - view->floor;
    in.hard_decisions = self->settings.hard_decisions;
    return in;
}

static void pass_queued(listener* self)
{
    level_events events;
    levels_pass_queued(&self->levels, &events);
    hand_on(self, events);
}

static void restart_reading(listener* self, bool may_replay)
{
    reader_reset(&self->reader, &self->items, may_replay);
    keying_check_reset(&self->keying);
    keying_spectrum_reset(&self->partners);
    self->waiting_since_s = -1;
    self->judged_morse = false;
    self->replay_asked = false;
    levels_restart(&self->levels);
    self->base.average_samples = std::max(2, static_cast<int>(std::lround(FIRST_AVERAGE_S * self->base.envelope_rate_hz)));
}

// The dot average for the speed the reader measured: over the shorter of
// a dot and the gap inside characters (heavy weighting shortens the gaps,
// which a dot's average would fill in and so run the elements together),
// and for a weak signal over WEAK_AVERAGE_S at the least.
static int average_for(const listener* self, double dot_s)
{
    double gap_s = self->reader.gap_dot_s;
    double span_s = gap_s > 0 ? std::clamp(gap_s, AVERAGE_GAP_LOW * dot_s, dot_s) : dot_s;
    double average_s = AVERAGE_DOTS * span_s;
    if (self->told_snr_db < READER_SEQUENCE_BELOW_DB) average_s = std::max(average_s, WEAK_AVERAGE_S);
    int wanted = static_cast<int>(std::lround(average_s * self->base.envelope_rate_hz));
    return std::clamp(wanted, 2, BASEBAND_MAX_AVERAGE);
}

// One working-rate sample through the stages.
static void stage_sample(listener* self, float sample)
{
    baseband_sample s;
    if (!baseband_push(&self->base, sample, &s)) return;
    if (self->warming) {
        levels_warm(&self->levels, s.envelope);
        return;
    }
    bool fresh = false;
    bool key_down = levels_begin(&self->levels, s.envelope, s.index, self->base.average_samples, &fresh);
    if (fresh) self->base.last_average = s.averaged;
    if (key_down) levels_turn(&self->levels, s.averaged * std::conj(self->base.last_average));
    baseband_follow(&self->base, s, key_down);
    level_events events;
    levels_step(&self->levels, s.envelope, s.index, levels_input_now(self), &events);
    hand_on(self, events);
    if (self->reader.measured) self->base.average_samples = average_for(self, self->reader.dot_s);
}

// Sets the stages to start again at working sample `from` (moved up to the
// next envelope sample boundary), with the filters empty.
static void rewind_stages(listener* self, std::int64_t from)
{
    self->next_read = baseband_rewind(&self->base, from);
    levels_rewind(&self->levels, self->base.count);
}

// Runs the delay line from next_read up to `end` through the baseband into
// the warm envelope, then sets the first levels from it.
static void warm_levels(listener* self, std::int64_t end, bool forget_mark)
{
    auto size = static_cast<std::int64_t>(self->delay_line.size());
    self->warming = true;
    while (self->next_read < end) {
        float value = self->delay_line[static_cast<std::size_t>(self->next_read % size)];
        ++self->next_read;
        stage_sample(self, value);
    }
    self->warming = false;
    levels_start(&self->levels, forget_mark);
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
    self->judged_morse = verdict != keying_verdict::not_morse;
    if (verdict == keying_verdict::not_morse) {
        // A line break still ends the text let out before it.
        std::size_t kept = self->items_judged;
        for (std::size_t i = self->items_judged; i < self->items.size(); ++i)
            if (self->items[i].kind == listened_kind::line_break && self->text_on_line) {
                self->items[kept++] = self->items[i];
                self->text_on_line = false;
            }
        self->items.resize(kept);
        self->items_judged = kept;
        return;
    }
    for (std::size_t i = self->items_judged; i < self->items.size(); ++i) {
        listened_kind kind = self->items[i].kind;
        if (kind == listened_kind::character) self->heard = self->text_on_line = true;
        if (kind == listened_kind::line_break) self->text_on_line = false;
    }
    self->items_judged = self->items.size();
}

// Takes the tone of `bin` at `hz` (when > 0; else where the spectrum's mean
// power puts its peak) and reads it from as far back as it may.
static void lock_onto(listener* self, int bin, double hz = 0)
{
    baseband_find(&self->base, hz > 0 ? hz : tone_bin_hz(&self->finder, bin));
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
        // (The end of its last mark: a line break after it ends later, where
        // the silence reached its length.)
        // A station far stronger than the one followed may have begun while
        // the reader still took its marks, seen through the narrow filter,
        // for the weaker one's: it is read from as far back as it may, and
        // the weaker one does not show through its own filter.
        bool far_stronger = tone_keyed(&self->finder, bin) > STRONGER_RATIO * self->tone_peak_keyed;
        if (self->reader.last_mark_end_s > 0 && !far_stronger) {
            double start_s = static_cast<double>(self->settings.first_sample) / self->rate_hz;
            std::int64_t after = floor_index((self->reader.last_mark_end_s - start_s + self->work_delay_s) *
                                             self->work_rate_hz);
            from = std::max(from, after);
        }
    }
    from = std::clamp(from, std::int64_t{0}, self->work_count);
    judge_items(self, true);
    restart_reading(self, true);
    std::int64_t warm_from = std::max(from, self->work_count - static_cast<std::int64_t>(WARM_S * self->work_rate_hz));
    rewind_stages(self, warm_from);
    warm_levels(self, self->work_count, false);
    rewind_stages(self, from);
    self->locked = true;
    self->retune_frames = 0;
    self->newcomer_frames = 0;
    self->newcomer_loud_frames = 0;
    self->own_loud_frame = self->finder.frames;
    self->tone_peak_keyed = tone_keyed(&self->finder, bin);
}

// Whether a signal at `bin` was sending during the over of the one followed
// at `current` (whose own bins, and the two beside them either way, always
// seem so).
static bool busy_near(const listener* self, int bin, int current)
{
    const tone_finder* f = &self->finder;
    for (int j = std::max(bin - 1, f->low_bin); j <= std::min(bin + 1, f->high_bin); ++j)
        if (std::abs(j - current) > 2 && self->busy[static_cast<std::size_t>(j)] > BUSY_SHARE) return true;
    return false;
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
    // Longer than a word gap, and than the longest gap it keyed of late
    // (Farnsworth spacing stretches them).
    double longest_dots = NEWCOMER_SILENCE_DOTS;
    for (int i = 0; i < self->reader.gaps_count; ++i)
        longest_dots = std::max(longest_dots, NEWCOMER_GAP_SHARE * self->reader.gaps[i]);
    // How long the one followed has been silent, as the spectrum shows it:
    // since the last frame in which its own bins stood far above the floor
    // and were the peak around it. (The key state would take a stronger
    // neighbour seen through its filter for its marks, or miss the first
    // marks after a pause.)
    float own = 0;
    for (int k = std::max(current - 1, 0); k <= std::min(current + 1, f->frame_size / 2 - 1); ++k)
        own = std::max(own, f->power[static_cast<std::size_t>(k)]);
    float around = 0;
    for (int k = std::max(current - OWN_PEAK_BINS, f->low_bin); k <= std::min(current + OWN_PEAK_BINS, f->high_bin); ++k)
        around = std::max(around, f->power[static_cast<std::size_t>(k)]);
    if (own > static_cast<float>(BUSY_OVER_FLOOR) * floor && own > min_keyed && own >= around) self->own_loud_frame = f->frames;
    self->own_peak = std::max(own, self->own_peak * OWN_PEAK_DECAY);
    double spectral_silence_s = static_cast<double>(f->frames - self->own_loud_frame) * f->hop / self->work_rate_hz;
    double silence_s = spectral_silence_s;
    if (silence_s <= longest_dots * dot_s) {
        // Still its over: note who else is sending meanwhile (while it is
        // inside a word: one who starts in the pause after it is not).
        self->newcomer_frames = 0;
        if (silence_s > BUSY_WITHIN_DOTS * dot_s) return false;
        // Only in its key-up frames (its own bins near the floor, or far
        // under their recent peak where there is hardly any noise): in the
        // others its key clicks and what it spills beside its tone would
        // count.
        float loud = static_cast<float>(BUSY_OVER_FLOOR) * floor;
        if (own > std::max(loud, static_cast<float>(BUSY_KEY_UP_SHARE) * self->own_peak)) return false;
        for (int k = f->low_bin; k <= f->high_bin; ++k) {
            std::size_t i = static_cast<std::size_t>(k);
            float on = f->power[i] > loud ? 1.0F : 0.0F;
            self->busy[i] += self->busy_alpha * (on - self->busy[i]);
        }
        return false;
    }
    int best = -1;
    float best_keyed = std::max(min_keyed, static_cast<float>(NEWCOMER_SHARE * self->tone_peak_keyed));
    for (int k = f->low_bin; k <= f->high_bin; ++k) {
        if (std::abs(k - current) <= 2 || busy_near(self, k, current)) continue;
        float keyed = tone_keyed(f, k);
        if (keyed > best_keyed) {
            best_keyed = keyed;
            best = k;
        }
    }
    // Near the pitch followed, whose keyed power lingers, what sends now
    // shows in this frame's power alone (far above the floor, where noise
    // hardly ever reaches), at least NEWCOMER_NEAR_HZ away.
    double near_hz = 0;
    if (best < 0) {
        float loudest = std::max(best_keyed, static_cast<float>(BUSY_OVER_FLOOR) * floor);
        int reach = 2;  // the bins the search above leaves out
        for (int k = std::max(current - reach, f->low_bin + 1); k <= std::min(current + reach, f->high_bin - 1); ++k) {
            std::size_t i = static_cast<std::size_t>(k);
            float p = f->power[i];
            if (!(p > loudest) || f->power[i - 1] > p || f->power[i + 1] > p) continue;
            double offset = peak_offset(std::log(std::max(f->power[i - 1], 1e-30F)), std::log(p),
                                        std::log(std::max(f->power[i + 1], 1e-30F)));
            double hz = (k + offset) * f->rate_hz / f->frame_size;
            if (std::fabs(hz - self->base.tone_hz) < NEWCOMER_NEAR_HZ) continue;
            loudest = p;
            best = k;
            near_hz = hz;
        }
    }
    if (best < 0) {
        // Between its marks: the one heard goes on being weighed.
        if (self->newcomer_frames == 0) return false;
        best = self->newcomer_bin;
        near_hz = self->newcomer_hz;
    }
    if (self->newcomer_frames > 0 && std::abs(best - self->newcomer_bin) <= 1) {
        ++self->newcomer_frames;
    } else {
        self->newcomer_frames = 1;
        self->newcomer_loud_frames = 0;
    }
    self->newcomer_bin = best;
    self->newcomer_hz = near_hz;
    float now = f->power[static_cast<std::size_t>(best)];
    if (now > std::max(min_keyed, static_cast<float>(BUSY_OVER_FLOOR) * floor)) ++self->newcomer_loud_frames;
    if (self->newcomer_frames * f->hop < LOCK_HOLD_S * self->work_rate_hz) return false;
    if (2 * self->newcomer_loud_frames < self->newcomer_frames) {
        self->newcomer_frames = 0;
        return false;
    }
    lock_onto(self, best, near_hz);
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
    int current = tone_hz_bin(f, self->base.tone_hz);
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
        // One that was sending all through the over of the one followed
        // must be stronger than it was, not only than its fading claim.
        double share = busy_near(self, best, current) ? 1.0 : RETUNE_SHARE;
        better = tone_keyed(f, best) > 2 * current_keyed && tone_keyed(f, best) > share * self->tone_peak_keyed;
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
    self->base.average_samples = average_for(self, r->dot_s);
    // Levels afresh from the first second read again, with this average.
    std::int64_t warm_end = std::min(self->work_count, from + static_cast<std::int64_t>(WARM_S * self->work_rate_hz));
    rewind_stages(self, from);
    levels_warm_begin(&self->levels);
    warm_levels(self, warm_end, true);
    rewind_stages(self, from);
    return true;
}

// Runs what waits in the delay line through the stages.
static void read_delay_line(listener* self)
{
    auto size = static_cast<std::int64_t>(self->delay_line.size());
    while (self->next_read < self->work_count) {
        float value = self->delay_line[static_cast<std::size_t>(self->next_read % size)];
        ++self->next_read;
        stage_sample(self, value);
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
            keying_spectrum_frame(&self->partners, self->finder.power.data(), tone_hz_bin(&self->finder, self->base.tone_hz),
                                  PARTNER_MIN_BINS);
    }
    if (!self->locked) return;
    read_delay_line(self);
    judge_items(self, false);
}

// The stages for the rate and settings, as new.
static void set_up_stages(listener* self)
{
    int dump = std::max(1, static_cast<int>(std::lround(self->work_rate_hz / BASEBAND_RATE_HZ)));
    baseband_init(&self->base, self->work_rate_hz, dump);
    envelope_clock clock;
    clock.dump_samples = dump;
    clock.work_rate_hz = self->work_rate_hz;
    clock.work_delay_s = self->work_delay_s;
    clock.start_s = static_cast<double>(self->settings.first_sample) / self->rate_hz;
    levels_init(&self->levels, clock, self->base.envelope_rate_hz);
}

// listener_create, with first_sample taken up to `most_first_sample`.
static listener_status create_listener(std::int32_t rate_hz, const listener_settings& settings,
                                       std::int64_t most_first_sample, listener** out)
{
    *out = nullptr;
    if (rate_hz < LISTENER_MIN_RATE || rate_hz > LISTENER_MAX_RATE) return listener_status::bad_rate;
    double nyquist = rate_hz / 2.0;
    if (!(settings.band_low_hz >= 0) || settings.band_low_hz >= nyquist) return listener_status::bad_band;
    if (!(settings.band_high_hz > settings.band_low_hz)) return listener_status::empty_band;
    if (settings.tone_hz >= nyquist) return listener_status::tone_above_half_rate;
    if (!(settings.tone_hz >= 0) ||
        (settings.tone_hz > 0 && (settings.tone_hz < settings.band_low_hz || settings.tone_hz > settings.band_high_hz)))
        return listener_status::bad_tone;
    if (settings.first_sample < 0 || settings.first_sample > most_first_sample)
        return listener_status::bad_first_sample;
    try {
        std::unique_ptr<listener> owner(new listener);
        listener* self = owner.get();
        self->rate_hz = rate_hz;
        self->settings = settings;
        // A band that reaches above the usual one keeps a higher working rate.
        decimator_init(&self->dec, rate_hz, std::min(settings.band_high_hz, nyquist));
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
        set_up_stages(self);
        self->items.reserve(256);
        if (settings.narrow_channel) self->keying.max_wander_hz = LISTENER_CHANNEL_WANDER_HZ;
        restart_reading(self, false);
        *out = owner.release();
    } catch (const std::bad_alloc&) {
        return listener_status::out_of_memory;
    }
    return listener_status::ok;
}

listener_status listener_create(std::int32_t rate_hz, const listener_settings& settings,
                                listener** out)
{
    return create_listener(rate_hz, settings, LISTENER_MAX_FIRST_SAMPLE, out);
}

listener_status listener_create_for_channel(std::int32_t rate_hz, const listener_settings& settings,
                                            listener** out)
{
    return create_listener(rate_hz, settings, INT64_MAX, out);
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
    tone_finder_reset(&fresh.finder);
    fresh.keying.max_wander_hz = self->keying.max_wander_hz;
    fresh.partners = std::move(self->partners);
    fresh.tone_peak_decay = self->tone_peak_decay;
    fresh.busy = std::move(self->busy);
    std::fill(fresh.busy.begin(), fresh.busy.end(), 0.0F);
    fresh.busy_alpha = self->busy_alpha;
    fresh.delay_line = std::move(self->delay_line);
    std::fill(fresh.delay_line.begin(), fresh.delay_line.end(), 0.0F);
    fresh.items = std::move(self->items);
    fresh.items.clear();
    *self = std::move(fresh);
    set_up_stages(self);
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

// At the end of an input too short for the spectrum to have taken a tone
// the usual way: the spectrum of what there was (with silence after it)
// decides, so that a recording of one character still gives it.
static void lock_on_short_input(listener* self)
{
    if (self->locked || self->work_count == 0 || self->work_count > SHORT_INPUT_S * self->work_rate_hz) return;
    tone_finder* f = &self->finder;
    auto pad = static_cast<std::int64_t>((LOCK_AFTER_S + LOCK_HOLD_S) * self->work_rate_hz);
    for (std::int64_t i = 0; i < pad; ++i) tone_finder_push(f, 0.0F);
    float min_keyed = std::max(static_cast<float>(LOCK_RATIO) * tone_floor(f), MIN_KEYED);
    int best = tone_best_bin(f, self->settings.tone_hz, min_keyed, LISTENER_TONE_REACH_HZ);
    if (best < 0) return;
    lock_onto(self, best);
    read_delay_line(self);
}

void listener_flush(listener* self)
{
    lock_on_short_input(self);
    if (self->locked) {
        // Runs still held for want of marks: measure the speed from them now.
        if (!self->reader.measured && self->reader.held_count > 0) {
            envelope_view view = view_of(self);
            reader_step step = reader_measure(&self->reader, reader_input_now(self, &view));
            if (step.replay) {
                self->replay_asked = true;
                self->replay_from_s = step.replay_from_s;
            }
            if (self->replay_asked && replay_held(self)) read_delay_line(self);
        }
        // Let the last tone through the filters: silence as long as they are.
        int tail = (self->base.average_samples + 4) * self->base.dump_samples;
        for (int i = 0; i < tail; ++i) stage_sample(self, 0.0F);
        level_events events;
        levels_end_pending(&self->levels, levels_input_now(self), &events);
        hand_on(self, events);
        levels_end_mark(&self->levels, levels_input_now(self), &events);
        hand_on(self, events);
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
    state.pitch_hz = self->locked ? self->base.tone_hz : 0;
    state.wpm = reader_wpm(&self->reader);
    state.snr_db = self->locked ? (self->levels.have_shown ? self->levels.shown_snr_db : self->levels.snr_db) : 0;
    state.time_s = static_cast<double>(self->settings.first_sample + self->fed) / self->rate_hz;
    state.samples_clipped = self->samples_clipped;
    return state;
}

bool listener_heard_signal(const listener* self) { return self->heard; }

bool listener_keying_clean(listener* self) { return keying_check_clean(&self->keying); }

void listener_destroy(listener* self) { delete self; }
