#pragma once

#include <cstddef>
#include <cstdint>

#include "listen/listened_char.h"

// The streaming listener: a Morse decoder for real signals (weak, fading,
// drifting, hand-keyed). It finds a keyed tone by itself, follows its pitch
// and speed, and hands back decoded characters as they become certain.
//
// Use: listener_create with the input rate, listener_feed mono samples a
// piece at a time, listener_take the characters decoded so far, and at the
// end of the input listener_flush and a last listener_take; then
// listener_destroy. Feeding the same samples in pieces of any size gives the
// same characters, with the same times and measures.
//
// Library code: it prints nothing and never ends the process. Errors come
// back as listener_status values. A listener is not shared between threads;
// distinct listeners are independent. Its memory is fixed when it is created
// (under 1 MB: six seconds of the input at 9000 .. 18000 Hz, or at the input
// rate when lower) and does not grow with the input, except for the items not
// yet taken.
//
// When characters come out. A character is decided once the gap after it is
// longer than about two dots (the middle of the gaps inside and between
// characters as measured), so it comes out about two dots after its last
// element (0.5 s at 5 WPM). The first characters of a signal wait until its
// speed is measured (eight marks with dots and dashes among them, twenty
// marks, or a silence of 1.5 s after a few), then come out together, read
// from the start; a found tone is read from up to 3 s before it was found.
// They may wait longer for the verdict on the keying (below): 1 to 3 s of
// spectrum after the tone was found, up to 6 s while a partner is suspected.
//
// Confidence. A character is read only while what is heard looks like Morse
// to the reader: at least half the recent marks last one or three dots, at
// least a quarter of the recent gaps are gaps inside characters, and the
// character's tone stands at least 9 dB above the key-up level (the
// envelope averaged over the dot); a character with a mark of more than
// seven dots, or over which the pitch wanders, is not read. Then the items
// wait for the verdict on the keying (listen/keying_check.h), which drops
// them when the tone followed is not Morse: its marks fit no grid of dots
// and dashes at 75 WPM or slower, or their own pitch wanders more than 4 Hz
// about a drift (1.5 Hz in a narrow_channel); or, in the spectrum, another
// tone falls as it rises (the other tone of an FSK pair: RTTY) or rises and
// falls with it (a harmonic of speech or music) unless its marks are clean
// keying. These are no higher thresholds: weak Morse passes them as strong
// Morse does. Silence, hiss, coloured noise, a steady carrier, hum, speech,
// RTTY and PSK31 give nothing; music, sweeps and 8-FSK slots give a letter
// now and then (docs/accuracy.md has the figures).

// What to listen to.
struct listener_settings {
    // The search band for the tone, in Hz. The upper edge is cut to just below
    // half the rate.
    double band_low_hz = 200;
    double band_high_hz = 3000;
    // When > 0, the keyed signal nearest this pitch (Hz) among those within
    // LISTENER_TONE_REACH_HZ of it, whenever it starts and however strong
    // the others are; nothing while none is keyed that near. When 0, the
    // strongest keyed signal in the band. Either is followed as it drifts.
    // Without tone_hz, another takes over after 1.5 s of being twice as
    // strong, once the strongest keyed power the one followed had, halved
    // every 15 s, is within 1 / 0.6 of it: a weaker station waits a while
    // after a stronger one ends. With tone_hz, after 1.5 s of the one
    // followed being no longer keyed, or of another standing nearer the
    // pitch asked for.
    double tone_hz = 0;
    // The noise floor the tone must stand above is the median power over the
    // band, widened to at least this many Hz around it (clamped to 0 .. half
    // the rate), so that a band narrower than the tone's spread (--band
    // 680 720) still finds it. 0: the band alone.
    double floor_band_hz = 500;
    // Index in the input of the first sample fed, so that times count from
    // the start of the input when a listener starts part way through it.
    std::int64_t first_sample = 0;
    // Weak characters decided as before the sequence decoder: from the
    // key-down and key-up runs, with the soft re-reading of one character
    // at a time (for comparing the two).
    bool hard_decisions = false;
    // The input is one narrow channel cut out of a band around tone_hz (as
    // the multi-listener makes them), which a keyed tone cannot leave: what
    // is heard is judged Morse without looking for partners in the spectrum,
    // and its marks' own pitch may wander LISTENER_CHANNEL_WANDER_HZ at most
    // (not KEYING_MAX_WANDER_HZ).
    bool narrow_channel = false;
};

// Each refusal of a setting has its own status and sentence.
enum class listener_status {
    ok,
    bad_rate,       // the rate lies outside LISTENER_MIN_RATE .. LISTENER_MAX_RATE
    // The band's lower edge is negative, not a number, or at or above half
    // the rate.
    bad_band,
    bad_tone,       // the tone is negative, not a number, or outside the band
    out_of_memory,
    empty_band,     // the band's upper edge is not above its lower edge
    tone_above_half_rate,  // the tone is at or above half the rate
    bad_first_sample,      // first_sample lies outside 0 .. LISTENER_MAX_FIRST_SAMPLE
    // The multi-listener's max_channels lies outside 1 ..
    // MULTI_LISTENER_MAX_CHANNELS (listen/multi_listener.h).
    bad_max_channels,
};

// In a narrow channel, how far the marks' own pitch may lie from a straight
// line through it in time (the median over the recent marks), in Hz: a
// harmonic of speech passes through a channel, a keyed tone stands still.
inline constexpr double LISTENER_CHANNEL_WANDER_HZ = 1.5;

// How near the pitch asked for (listener_settings::tone_hz) a signal must
// lie to be taken, in Hz.
inline constexpr double LISTENER_TONE_REACH_HZ = 150;

inline constexpr std::int32_t LISTENER_MIN_RATE = 4000;
// Input samples are clipped to this many times full scale (+-64: 36 dB over
// it; no recording comes near, and a single spike of it fades from the
// levels within a second).
inline constexpr float LISTENER_SAMPLE_LIMIT = 64.0F;

// Copies `count` samples from `in` to `out` (which may be `in`), NaN made 0
// and values beyond +-LISTENER_SAMPLE_LIMIT clipped to it; returns how many
// it changed.
std::int64_t listener_sanitise(const float* in, std::size_t count, float* out);
inline constexpr std::int32_t LISTENER_MAX_RATE = 384000;
// The largest first_sample a listener or multi-listener is created with:
// 2^44 samples (1.4 years of input at 384000 Hz, 139 years at 4000 Hz).
// Up to it the items' times in seconds keep a microsecond, and no count of
// samples can overflow however long the input runs.
inline constexpr std::int64_t LISTENER_MAX_FIRST_SAMPLE = std::int64_t{1} << 44;

// A sentence for `status`, lower case with no full stop ("the rate must lie
// between 4000 and 384000 Hz"). Static storage.
const char* listener_status_text(listener_status status);


// What the listener hears now, for a display or a progress line.
struct listener_state {
    bool locked;       // a keyed signal is being followed
    double pitch_hz;   // 0 when not locked
    double wpm;
    // The SNR the recent marks showed (as listened_char::snr_db), smoothed
    // over about five marks; before the first mark, that of the levels now.
    double snr_db;
    double time_s;     // audio time fed so far, from the start of the input
    // Input samples that were not numbers (NaN, read as 0) or lay beyond
    // +-LISTENER_SAMPLE_LIMIT (clipped to it), so far. Such samples do not
    // stop the decode; a program may warn once when this becomes nonzero.
    std::int64_t samples_clipped = 0;
};

struct listener;  // opaque

// Creates a listener for mono input at `rate_hz` (LISTENER_MIN_RATE ..
// LISTENER_MAX_RATE) and stores it in *out, which the caller then owns and
// frees with listener_destroy. The settings' ranges: band_low_hz from 0 to
// below half the rate (else bad_band); band_high_hz above band_low_hz (else
// empty_band); tone_hz 0, or inside the band (else bad_tone) and below half
// the rate (else tone_above_half_rate); first_sample 0 ..
// LISTENER_MAX_FIRST_SAMPLE (else bad_first_sample). On an error *out is set
// to nullptr.
listener_status listener_create(std::int32_t rate_hz, const listener_settings& settings,
                                listener** out);

// As listener_create, for a multi-listener's channel: it opens later in an
// input that the multi-listener may have started up to
// LISTENER_MAX_FIRST_SAMPLE into, so its first_sample may lie beyond that
// limit by what has been fed since (never negative).
listener_status listener_create_for_channel(std::int32_t rate_hz, const listener_settings& settings,
                                            listener** out);

// Feeds `count` mono samples, full scale 1.0. Memory stays bounded whatever
// the length of the input, as long as the caller takes the decoded characters.
// A sample that is NaN is read as 0, one beyond +-LISTENER_SAMPLE_LIMIT
// (infinities included) as that limit; both are counted in
// listener_state::samples_clipped. Any float input is defined behaviour.
void listener_feed(listener* self, const float* samples, std::size_t count);

// Ends the input: decides whatever is still pending.
void listener_flush(listener* self);

// Moves up to `capacity` decoded items, oldest first, into `out` and returns
// how many it moved. Items not taken stay for the next call.
std::size_t listener_take(listener* self, listened_char* out, std::size_t capacity);

// What the listener hears now.
listener_state listener_observe(const listener* self);

// True once a character has been judged Morse and let out (anywhere in the
// input so far): a keyed signal was found and read with confidence.
bool listener_heard_signal(const listener* self);

// Whether the recent marks are clean Morse keying (listen/keying_check.h:
// keying_check_clean).
bool listener_keying_clean(listener* self);

// Puts the listener back to the state listener_create left it in, with the
// same rate and settings, as if it had never been fed: the items not taken
// are dropped. It allocates nothing. Feeding it the same samples then gives
// the same items as a new listener.
void listener_reset(listener* self);

// Frees a listener; nullptr is allowed.
void listener_destroy(listener* self);
