#pragma once

#include <complex>
#include <cstdint>

#include "listen/envelope_clock.h"
#include "listen/listen_reader.h"

// The levels stage: from the envelope, the key-down and key-up levels
// followed through fades, the key state (where the envelope crosses a
// threshold between them, with hysteresis), and the runs of key-down and
// key-up it hands on, each mark with its level over the key-up level. It
// keeps the last KEY_LEVELS_HISTORY envelope samples, for a mark's own
// level and for the soft decision (key_levels_view).
//
// A mark is handed on only once the dip after it proves a gap (a dip too
// short for one joins the marks), and only when its peak shows it is one:
// near the key-down level, or far above the key-up level. A space goes with
// the mark that ends it; while the key stays up, the space so far.
//
// While the recent marks' levels show a fade (for a strong signal, outside
// a narrow channel, also the smaller spread of flutter), a mark begins at a
// share of the key-down level and a dip inside it must go deeper to end it.
//
// At the bottom of a deep fade (the recent marks' levels spanning more than
// 14 dB, the last of them in the lower half) the thresholds stand lower,
// nearer the key-up level, but only shortly after the reader put out
// characters (levels_input::copied_since_s): noise and speech, whose levels
// wander as deep, would begin marks there too.

inline constexpr int KEY_LEVELS_HISTORY = 1024;  // envelope samples kept, a power of two
inline constexpr int KEY_LEVELS_WARM = 640;      // envelope samples that can set the first levels
inline constexpr int KEY_LEVELS_RECENT = 16;     // marks whose levels tell a fade

// Where the envelope crossed the threshold.
struct crossing_point {
    double cross_s = 0;   // time of the crossing
    double edge_s = 0;    // moved back by the delay of the average at the levels then
    double theta = 0;     // the threshold
    double floor = 0;     // the key-up level
    int length = 0;       // samples in the average
};

struct key_levels {
    envelope_clock clock;
    double envelope_rate_hz = 0;
    float history[KEY_LEVELS_HISTORY] = {};  // the last envelope samples
    // The first envelope sample written into `history` since the last
    // rewind: nothing before it is read.
    std::int64_t history_from = 0;
    std::int64_t count = 0;    // envelope samples so far (the index of the next)
    float warm[KEY_LEVELS_WARM] = {};
    int warm_count = 0;
    bool fresh = false;        // the next envelope sample is the first one read
    std::int64_t level_count = 0;
    double log_mark_ln = 0;    // the key-down level (natural log)
    double log_floor_ln = 0;   // the key-up level (natural log)
    double snr_db = 0;         // of the levels now, in 2500 Hz
    double shown_snr_db = 0;   // smoothed over the marks handed on
    bool have_shown = false;
    // Key state.
    bool mark = false;
    std::int64_t fall_count = 0;  // envelope samples when the last mark ended
    double recent_levels_ln[KEY_LEVELS_RECENT] = {};  // the levels of the last marks
    int level_count_marks = 0;
    double edge_s = 0;         // start of the present run
    double space_start_s = 0;  // end of the last mark taken
    bool queued = false;       // a mark waits: the dip after it may prove no gap
    listen_run queued_run{};
    double passed_end_s = 0;   // end of the last mark handed on
    bool pending = false;      // the envelope has crossed; not yet held long enough
    crossing_point crossing;   // that crossing
    crossing_point mark_rise;  // where the present mark began
    double mark_sum = 0;       // envelope summed over the present mark
    // The phase turns of the present mark and of the mark queued, summed
    // (levels_turn): their angle is the mark's own pitch against the mixer's.
    std::complex<double> mark_turn, queued_turn;
    float mark_peak = 0;       // and its highest value
    bool have_peak = false;    // a mark has set the key-down level
    int mark_samples = 0;
    float last_envelope = 0;
    bool copying = false;      // a signal was copied shortly before (levels_input::copied_since_s)
    bool narrow = false;       // levels_input::narrow_channel of the last step
};

// What the stage needs from the reader for one step.
struct levels_input {
    double min_run_s = 0;     // a shorter run is noise
    double dot_s = 0.06;      // the dot in use
    int average_samples = 1;  // of the dot average that made the envelope
    // Since when the reader has put out several characters of keying
    // judged Morse (-1: not so many yet, or not judged so; the caller's
    // to tell): the lower thresholds at the bottom of a deep fade apply
    // only shortly after a signal was copied.
    double copied_since_s = -1;
    // A channel of the multi-listener, which a neighbour's marks leak into:
    // the flutter of a strong signal (a span of its recent marks' levels
    // smaller than a fade's) is not looked for there.
    bool narrow_channel = false;
};

// What one step hands on, in order: runs (key-down or key-up) that ended,
// and the key-up so far. `told`: the measures of the signal went with them
// (the reader's items take the pitch and SNR of this step).
struct level_call {
    bool space_so_far = false;   // else `run` ended
    listen_run run{};
    // For a mark: its phase turns summed (levels_turn), 0 when none were.
    std::complex<double> turn;
    double start_s = 0, now_s = 0;  // of the space so far
};
inline constexpr int LEVEL_CALLS = 8;
struct level_events {
    level_call calls[LEVEL_CALLS];
    int count = 0;
    bool told = false;
};

void levels_init(key_levels* k, const envelope_clock& clock, double envelope_rate_hz);

// Forgets the levels and the key state for a new reading (the envelope
// kept stays, as far as the next rewind allows).
void levels_restart(key_levels* k);

// The envelope goes on from index `count` (after a rewind of the mixer):
// nothing before it is read.
void levels_rewind(key_levels* k, std::int64_t count);

// Envelope before the reading starts, which sets the first levels.
void levels_warm_begin(key_levels* k);
void levels_warm(key_levels* k, float envelope);
// Levels to start from: the key-up level from the lower part of the warm
// envelope, the key-down level from its top. Also forgets any mark under
// way, with forget_mark.
void levels_start(key_levels* k, bool forget_mark);

// The first half of a step: stores the envelope sample `index`. Returns
// whether the key is held down past the dot average (the frequency-locked
// loop may follow the tone), and in *fresh whether this is the first sample
// of a reading.
bool levels_begin(key_levels* k, float envelope, std::int64_t index, int average_samples, bool* fresh);

// Between the two halves, while the key is held down (levels_begin true):
// the phase turn of the averaged tone since the last sample, summed into
// the present mark.
void levels_turn(key_levels* k, std::complex<float> turn);

// The second half: the levels and the key state.
void levels_step(key_levels* k, float envelope, std::int64_t index, const levels_input& in, level_events* out);

// At the end of the input: ends a crossing not yet held long enough.
void levels_end_pending(key_levels* k, const levels_input& in, level_events* out);
// Then a mark still under way, at the last envelope sample.
void levels_end_mark(key_levels* k, const levels_input& in, level_events* out);
// Then hands on the mark that waits, with the space before it.
void levels_pass_queued(key_levels* k, level_events* out);

// The key-up level now.
double levels_floor(const key_levels* k);
