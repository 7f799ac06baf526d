#pragma once

#include <cstdint>

#include "listen/code_table.h"
#include "listen/soft_decision.h"

// The sequence decoder: decides the elements of a weak signal's characters
// from the envelope rather than from the hard key-down and key-up runs.
//
// Each reading is a layout of elements on a grid of dot slots at the dot
// length measured (drifting: each code's own dot lies within 0.8 .. 1.25 of
// it), judged by how well the envelope over it fits the layout passed
// through the dot average, at the key-down level that fits it best (a fading
// signal is judged by its own level). The misfit of a layout, over the
// noise the best layout leaves, is its log-likelihood; to it goes the log of
// how often the character occurs in amateur traffic (letters, figures and
// the common signs likely; accented letters and rare prosigns unlikely).
// The reading of highest posterior wins.
//
// Three decisions use it:
// - sequence_decide: the whole character once its letter gap has come,
//   among the codes of the table and the hard reading (and, where the gap
//   before leaves room, the codes that begin with a dot lost two dots
//   before the first mark);
// - sequence_dot_in_gap: at the moment a gap would end a character (about
//   two dots after its last mark), whether a dot lost in the noise lies in
//   the slot after the one-dot gap, so that the character goes on instead of
//   splitting in two (a K whose dot is lost reads T T otherwise);
// - sequence_lost_in_gap: in a gap of about seven dots after a character,
//   whether an E, I or T lost in the noise lies three dots after it (TEMP
//   reads TMP otherwise).
//
// All only read the envelope (owned by the caller) and return what they
// found; none prints, allocates or keeps state. When the envelope over the span is
// not all there (before the last rewind, or older than the ring holds),
// they leave the reading as it is.

// A character as read so far: elements (0 dot, 1 dash) from start_s to
// end_s (the start of its first mark, the end of its last), in seconds.
struct sequence_char {
    std::uint8_t elements[LISTEN_MAX_ELEMENTS] = {};
    int count = 0;
    double start_s = 0;
    double end_s = 0;
    // The gap before leaves room for a first dot lost and a letter gap: a
    // reading may start two dots earlier (sequence_decide moves start_s).
    bool may_start_early = false;
    // The key-down level's change along the character, as the levels
    // measured its marks (a fade): the layouts follow it.
    soft_fade fade;
    // Set by sequence_decide: the key-down level over the envelope's key-up
    // level that fits the reading, and the noise it leaves (the variance of
    // one envelope sample); 0 when not decided.
    double level = 0;
    double noise = 0;
    // and the log-likelihood ratio of the reading against key-up all along.
    double presence = 0;
};

// The log prior of a character of the table by its text (natural log of its
// share of amateur traffic); of a reading that is no code, the lowest.
double sequence_log_prior(const char* text);

// Decides the character's elements from the envelope over it and 1.5 dots of
// the gap after it (as far as heard), at a dot of dot_s. Returns true when
// it put another reading in place of c's elements (always a code of the
// table; with may_start_early, start_s may move two dots earlier).
bool sequence_decide(const envelope_view& v, double dot_s, sequence_char* c);

// Whether the slot one dot after c's last mark holds a dot rather than
// key-up, given the envelope up to now, with the prior that c's elements and
// one more dot begin a code. Reads that slot and the marks of c (for the
// key-down level and the noise).
// not_heard: the envelope over that slot (or over c) is not there yet, or
// no longer; the elements with one more dot begin no code: none.
enum class gap_dot { not_heard, none, dot };
gap_dot sequence_dot_in_gap(const envelope_view& v, double dot_s, const sequence_char& c);

// Whether a character of one or two elements lost in the noise (E, I or T)
// starts at at_s, keyed at `level` in noise of `noise` (as sequence_decide
// found them for the character before), rather than key-up up to three dots
// and a dot average after it, or up to until_s when that is sooner (the
// next mark): a character lost between two others. Returns
// its code, or 0 for none; *heard false (and 0) when the envelope up to
// there is not all heard yet or no longer kept. The prior: that of the
// character, against none where the key was heard up.
std::uint32_t sequence_lost_in_gap(const envelope_view& v, double dot_s, double level, double noise, double at_s,
                                   double until_s, bool* heard);
