#pragma once

#include <cstdint>

#include "listen/envelope_clock.h"

// The soft decision of one character: of the codes of the table laid out
// from the character's start at about the speed, the one that the envelope
// over it fits best (least squares, at the key-down level that fits it
// best, so that a fading signal is judged by its own level).

// The envelope the listener keeps, as the soft decision reads it. It only
// reads: the listener owns the samples.
struct envelope_view {
    const float* history = nullptr;  // a ring: sample n at history[n & (history_size - 1)]
    int history_size = 0;            // a power of two
    std::int64_t count = 0;          // envelope samples so far
    std::int64_t from = 0;           // the first one written since the last rewind
    int average_samples = 1;         // samples of the dot average (the matched filter)
    double rate_hz = 0;              // the envelope's rate
    envelope_clock clock;            // the time of each sample
    double floor = 0;                // the key-up level now
};

// Given the `count` elements (0 dot, 1 dash) read of the character from
// start_s to end_s at a dot of dot_s, puts in their place the code of the
// table the envelope fits clearly better, when one does (elements has room
// for LISTEN_MAX_ELEMENTS). Leaves them when the envelope over the character
// and a gap after it is not all there.
void soft_decide(const envelope_view& v, double dot_s, double start_s, double end_s, std::uint8_t* elements,
                 int* count);

// The pieces the sequence decoder shares. Lays out `count` elements from
// start_s at `dot_s` into `intervals` (start, end pairs; room for 2 * count).
void soft_lay_out(const std::uint8_t* elements, int count, double start_s, double dot_s, double* intervals);

// How far the envelope samples n0 .. n1 (all within the ring) lie from what a
// layout of `count` intervals would give through the dot average: the sum of
// squares left at the key-down level over v.floor that fits best (`level`,
// 0 when none above the floor fits; then `cost` is the envelope's own).
// With a fade (the key-down level changing by ln_per_s in natural log a
// second, as the levels measured it), the layout is passed through that
// change about mid_s, and `level` is the key-down level at mid_s.
struct soft_fade {
    double ln_per_s = 0;
    double mid_s = 0;
};
struct soft_fit {
    double cost = 0;
    double level = 0;
};
soft_fit soft_layout_fit(const envelope_view& v, const double* intervals, int count, std::int64_t n0, std::int64_t n1,
                         const soft_fade& fade = {});
