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
