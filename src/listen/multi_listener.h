#pragma once

#include <cstddef>
#include <cstdint>

#include "listen/listener.h"

// The multi-listener: copies every keyed signal in a band at once. A short-
// time spectrum finds each signal as it starts (a peak that stands above the
// noise floor of its own frequency); each one gets a channel of its own, which
// cuts a narrow band around the peak out of the input and runs one listener
// (listen/listener.h) on it. A channel that stays silent for
// MULTI_LISTENER_SILENCE_S is closed. Two channels that are one signal: a
// peak that never stands over a stronger channel near it (the sidebands and
// key clicks of a strong signal) gets no channel, or loses the one it got
// within its first seconds, with the items it held back; a peak within
// MULTI_LISTENER_MIN_SPACING_HZ of a channel belongs to it. Beside other
// channels, a channel counts as heard only where it stands over them, and
// what it decodes long after it was last heard is dropped.
//
// Each channel's listener judges its marks as Morse (listen/keying_check.h;
// a narrow_channel listener), and the band's spectrum gives the channel's
// partners: a tone that falls as it rises (an FSK pair, or by chance another
// station among many), or a tone or the band's broad amplitude rising and
// falling with it (harmonics of a voice, or another station keying the same
// text in step). Beside a partner a channel's items wait until its marks
// prove clean keying (listen/keying_check.h: keying_check_clean), for 6 s of
// input at most, and are then dropped.
//
// Use: multi_listener_create with the input rate, multi_listener_feed mono
// samples a piece at a time, multi_listener_take the items decoded so far
// (each tagged with its channel), and at the end of the input
// multi_listener_flush and a last multi_listener_take; then
// multi_listener_destroy. Feeding the same samples in pieces of any size gives
// the same items in the same order.
//
// Memory: a fixed part set by the rate (the spectrum and about
// MULTI_LISTENER_HISTORY_S of input, from which a new channel starts, so that
// the first characters of a signal are copied too) and a fixed part per open
// channel; it does not grow with the length of the input as long as the
// caller takes the items.
//
// Library code: it prints nothing and never ends the process. Errors come
// back as listener_status values. A multi-listener is not shared between
// threads.

struct multi_listener_settings {
    // The search band, in Hz. The upper edge is cut to just below half the
    // rate.
    double band_low_hz = 200;
    double band_high_hz = 3000;
    // Index in the input of the first sample fed, as in listener_settings.
    std::int64_t first_sample = 0;
    // At most this many channels are open at once (1 ..
    // MULTI_LISTENER_MAX_CHANNELS); a new signal finds no channel while all
    // are taken. 300 is what a 192 kHz span holds.
    std::int32_t max_channels = 300;
};

// The most channels a multi-listener may be allowed to open at once.
inline constexpr std::int32_t MULTI_LISTENER_MAX_CHANNELS = 1000;

// A channel closes after this long without its tone.
inline constexpr double MULTI_LISTENER_SILENCE_S = 10.0;
// How much input a new channel hears from before the moment it opened.
inline constexpr double MULTI_LISTENER_HISTORY_S = 2.5;
// Two channels are never closer than this (Hz): a peak nearer an open channel
// belongs to it.
inline constexpr double MULTI_LISTENER_MIN_SPACING_HZ = 40.0;

// One decoded item of one channel. item.pitch_hz is the pitch in the input
// (not in the channel's narrow band); the other fields are as the listener
// gives them (listen/listener.h).
struct multi_listened {
    std::uint32_t channel;  // 1, 2, 3, ... in the order the channels opened
    double channel_hz;      // the pitch at which the channel opened
    listened_char item;
};

// An open channel, for a display.
struct multi_channel_state {
    std::uint32_t channel;
    double channel_hz;  // where the channel listens
    double opened_s;    // input time at which it was opened
    double heard_s;     // input time of its tone's last sign
    listener_state listener;  // what its listener hears (pitch in the input)
};

struct multi_listener;  // opaque

// Creates a multi-listener for mono input at `rate_hz` (LISTENER_MIN_RATE ..
// LISTENER_MAX_RATE) and stores it in *out, which the caller then owns and
// frees with multi_listener_destroy. The band and first_sample take the
// ranges of listener_create (listen/listener.h: bad_band, empty_band,
// bad_first_sample), max_channels 1 .. MULTI_LISTENER_MAX_CHANNELS (else
// bad_max_channels); bad_rate, out_of_memory. On an error *out is set to
// nullptr.
listener_status multi_listener_create(std::int32_t rate_hz, const multi_listener_settings& settings,
                                      multi_listener** out);

// Feeds `count` mono samples, full scale 1.0, sanitised as listener_feed
// does (NaN as 0, beyond +-LISTENER_SAMPLE_LIMIT clipped). Returns ok, or out_of_memory
// when a new channel could not be made (the signal is then not copied; the
// others go on).
listener_status multi_listener_feed(multi_listener* self, const float* samples, std::size_t count);

// Ends the input: every channel decides whatever is still pending.
void multi_listener_flush(multi_listener* self);

// Moves up to `capacity` decoded items into `out` and returns how many it
// moved. Items come channel by channel as each becomes certain: every
// channel's own items are in time order, those of different channels need
// not be. Items not taken stay for the next call.
std::size_t multi_listener_take(multi_listener* self, multi_listened* out, std::size_t capacity);

// Copies the state of up to `capacity` open channels, in the order they
// opened, into `out` and returns how many are open.
std::size_t multi_listener_channels(const multi_listener* self, multi_channel_state* out,
                                    std::size_t capacity);

// Input time fed so far, in seconds from the start of the input.
double multi_listener_time_s(const multi_listener* self);

// Input samples that were NaN (read as 0) or lay beyond
// +-LISTENER_SAMPLE_LIMIT (clipped to it) so far, as
// listener_state::samples_clipped: they do not stop the decode.
std::int64_t multi_listener_samples_clipped(const multi_listener* self);

// True once any channel has decoded a character.
bool multi_listener_heard_signal(const multi_listener* self);

// Frees a multi-listener; nullptr is allowed.
void multi_listener_destroy(multi_listener* self);
