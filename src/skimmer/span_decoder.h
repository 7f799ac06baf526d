#pragma once

#include <cstddef>
#include <cstdint>

#include "listen/multi_listener.h"

// The span decoder: every keyed signal of a wide span of a band, decoded on
// several threads. The input (complex baseband I/Q, or real audio) is cut
// into overlapping sub-bands by a filter bank of FFTs (overlap-save: a
// forward transform of about 0.13 s of input every three quarters of it,
// and per sub-band the bins of its band, windowed with raised-cosine edges,
// brought back by a small inverse transform), each sub-band becoming real
// audio at about 8000 Hz that one multi-listener (listen/multi_listener.h)
// decodes. Sub-band k owns the frequencies from span_low_hz + k * S to
// span_low_hz + (k + 1) * S (S: SPAN_SUB_BAND_HZ rounded to the bank's
// bins) and hears SPAN_OVERLAP_HZ more on each side, so that a signal near
// a boundary is heard whole in one of them; the items of a channel whose
// frequency lies outside what its sub-band owns are dropped, and of two
// channels of neighbouring sub-bands within MULTI_LISTENER_MIN_SPACING_HZ of
// each other (a signal on the boundary itself) only the one that spoke first
// is kept.
//
// Frequencies are offsets in the input: for I/Q, Hz from the centre (below it
// negative: a tone at -3 kHz is not the one at +3 kHz); for real audio, the
// audio pitch. Times are seconds from the first sample fed.
//
// Use: span_decoder_create, span_decoder_feed_iq (or _feed_real) a piece at a
// time, span_decoder_take the items decoded so far, and at the end
// span_decoder_flush and a last take; span_decoder_destroy. The sub-bands of
// each block of input are decoded on the worker threads while the caller's
// thread reads on and transforms the next block; the items come out in an
// order fixed by the input alone: feeding the same samples in pieces of any
// size, with any number of threads, gives the same items in the same order.
//
// Memory: fixed by the rate and the span (the bank: a few transforms of about
// 0.13 s of input; the sub-bands' multi-listeners); it does not grow with
// the length of the input as long as the caller takes the items.
//
// Library code: it prints nothing and never ends the process. A span decoder
// is driven from one thread (its workers are its own).

// The width each sub-band owns, and what it hears beyond it on each side.
inline constexpr double SPAN_SUB_BAND_HZ = 3000.0;
inline constexpr double SPAN_OVERLAP_HZ = 300.0;
// The widest span.
inline constexpr double SPAN_MAX_HZ = 192000.0;
// The most worker threads.
inline constexpr int SPAN_MAX_THREADS = 256;

struct span_settings {
    // The input rate: I/Q pairs or real samples per second (IQ_MIN_RATE_HZ ..
    // IQ_MAX_RATE_HZ for I/Q, 4000 .. 384000 for real audio).
    std::int32_t rate_hz = 0;
    bool real_input = false;
    // The span decoded, as offsets in the input (Hz): for I/Q within
    // -rate/2 .. rate/2, for real audio within 0 .. rate/2. At most
    // SPAN_MAX_HZ wide.
    double low_hz = 0;
    double high_hz = 0;
    int threads = 1;  // worker threads, 1 .. SPAN_MAX_THREADS
};

// One decoded item of one channel. `channel` numbers the channels of the
// whole span 1, 2, 3, ... in the order their first item came out; hz is the
// channel's frequency (where it opened), item.pitch_hz the item's own, both
// as offsets in the input (see above).
struct span_item {
    std::uint32_t channel;
    double hz;
    listened_char item;
};

enum class span_status {
    ok,
    bad_rate,
    bad_span,     // empty, wider than SPAN_MAX_HZ, or outside the input's band
    bad_threads,
    out_of_memory,  // also: a worker thread could not be started
};

// A sentence for `status`, lower case with no full stop. Static storage.
const char* span_status_text(span_status status);

struct span_decoder;  // opaque

// Creates a span decoder and its worker threads and stores it in *out, which
// the caller then owns (span_decoder_destroy); *out is null on an error.
span_status span_decoder_create(const span_settings& settings, span_decoder** out);

// Feeds `count` I/Q pairs (2 * count floats, I first, full scale 1.0); only
// for I/Q input. Returns ok, or out_of_memory when a channel could not be
// made (that signal is not copied; the others go on).
span_status span_decoder_feed_iq(span_decoder* self, const float* pairs, std::size_t count);

// Feeds `count` real samples; only for real input.
span_status span_decoder_feed_real(span_decoder* self, const float* samples, std::size_t count);

// Ends the input: the last block is decoded and every channel decides what
// is pending.
void span_decoder_flush(span_decoder* self);

// Moves up to `capacity` items into `out` and returns how many it moved.
// Each channel's items are in time order; those of different channels need
// not be.
std::size_t span_decoder_take(span_decoder* self, span_item* out, std::size_t capacity);

// The number of sub-bands, and the real-audio rate each is decoded at (Hz).
int span_decoder_sub_bands(const span_decoder* self);
double span_decoder_sub_band_rate(const span_decoder* self);

// Input time fed so far (s).
double span_decoder_time_s(const span_decoder* self);

// True once any channel has decoded a character.
bool span_decoder_heard_signal(const span_decoder* self);

// Stops the workers and frees everything; nullptr is allowed.
void span_decoder_destroy(span_decoder* self);
