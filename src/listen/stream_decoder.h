#pragma once

#include <cstdint>

#include "listen/soft_decision.h"

// The stream decoder: decides a weak signal's characters from the envelope
// over the whole stream, not inside the boundaries the hard key-down and
// key-up runs drew, so that a mark lost or invented moves no boundary.
//
// It reads the envelope in slots of a third of a dot (whole envelope
// samples) and keeps a beam of readings, each a path through the code tree:
// the code read so far of the present character, whether the key is down or
// up in this slot and since when, and the characters it finished since the
// last decision. Each slot, every reading goes on as it is, or the key
// changes: a mark ends as a dot or a dash, a gap ends as a gap inside the
// character or a gap between characters (then the character is finished and
// the next one starts from the root). Its score is the sum of:
// - the log-likelihood of the slot's envelope (its mean, over the key-up
//   level) against what its key states of the last slots would give through
//   the dot average, at the key-down level given (or at 0.6 or 0.35 of it,
//   now and then: a fade faster than the levels follow), each with a spread
//   of a twentieth of it of its own, in the noise of the key-up slots (a
//   Gaussian of their median deviation, which the readings do not move; the
//   slots of one dot average count as one independent look);
// - the log-likelihood of each run's length in dots (log-normal: a dot about
//   1, a dash about 3, a gap inside a character as measured, a gap between
//   characters as measured, or a word gap or pause longer);
// - the log prior of each character finished (listen/sequence_decoder.h:
//   sequence_log_prior), weighted as the sequence decoder weighs it.
// Readings that reach the same state merge (the better one stays); the best
// STREAM_BEAM go on.
//
// A character is decided when every reading agrees on it (their first
// character finished is the same code), or, when the caller asks
// (stream_decide), once the best reading has been in the gap after it for
// STREAM_DECIDE_DOTS (about two dots to a letter gap after its last
// element, once the dot average has passed it); the readings that do not
// agree go. Decided characters wait in a queue of STREAM_QUEUE for the
// caller (stream_take).
//
// Fixed size, no allocation, no printing; the envelope is read only (owned
// by the caller), up to the last sample heard.

inline constexpr int STREAM_BEAM = 48;      // readings kept
inline constexpr int STREAM_PENDING = 3;    // characters a reading holds undecided
inline constexpr int STREAM_QUEUE = 16;     // decided characters waiting
inline constexpr double STREAM_DECIDE_DOTS = 3.0;  // of the gap after a character, then decided

// A character decided: its packed code (listen/code_table.h), the start of
// its first mark and the end of its last (s), and the log-likelihood ratio
// of the envelope over it against key-up all along.
struct stream_char {
    std::uint32_t code = 0;
    double start_s = 0;
    double end_s = 0;
    double presence = 0;
};

// One reading.
struct stream_reading {
    double score = 0;
    std::uint32_t node = 1;      // the code read so far of the present character (1: none)
    bool mark = false;           // the key is down in the last slot
    std::uint8_t bits = 0;       // the key in the last 8 slots, the last in bit 0
    std::int64_t run_start = -1; // envelope sample where the present run began (-1: before the first)
    std::int64_t char_start = 0; // and the present character
    std::int64_t last_end = 0;   // where the last mark ended
    double presence = 0;         // of the present character so far
    stream_char pending[STREAM_PENDING];
    int pending_count = 0;
};

// A way on from a reading (beam[parent]) for the next slot.
enum class way_kind : std::uint8_t {
    go_on,        // the key stays as it was
    mark_ends,    // a mark ends as a dot or a dash (node)
    mark_within,  // a mark starts within the character
    next_char,    // a mark starts the next character: the present one is finished
    first_mark,   // a mark starts the first character (none before, or decided)
};
struct stream_way {
    double score = 0;
    int parent = 0;
    way_kind kind = way_kind::go_on;
    std::uint8_t bits = 0;
    bool mark = false;
    std::uint32_t node = 1;
    std::int64_t run_start = -1;
};

// What the decoder reads the envelope with, at each step.
struct stream_timing {
    double dot_s = 0.06;        // the dot in use
    double inner_gap_dots = 1;  // the mean gap inside characters, in dots
    double letter_gap_dots = 3; // the mean gap between characters, in dots
};

struct stream_decoder {
    bool active = false;
    std::int64_t next = 0;       // the first envelope sample of the next slot
    double noise = 0;            // variance of a slot's mean at key-up
    double deviation = 0;        // the median of its deviation, 0 before one
    stream_reading beam[STREAM_BEAM];
    int beam_count = 0;
    stream_reading spare[STREAM_BEAM];      // the readings of the next slot, being made
    stream_way ways[3 * STREAM_BEAM];       // the ways on from the readings, for the next slot
    int way_count = 0;
    double way_top = 0;                     // the best score among them
    std::int32_t merge[256];                // open addressing over `ways`, by state (a power of two)
    stream_char queue[STREAM_QUEUE];
    int queue_count = 0;
};

// Starts reading at envelope sample `from` (clamped to what the view still
// holds), in a gap, with nothing read.
void stream_start(stream_decoder* d, const envelope_view& v, std::int64_t from);

// Stops: forgets the readings and the queue.
void stream_stop(stream_decoder* d);

// Reads the slots heard since the last call (every slot whose samples are
// all in the view), at the key-down level `mark_level` (over the view's
// key-up level). A rewind of the view (its `from` past the next slot)
// starts it again there.
void stream_advance(stream_decoder* d, const envelope_view& v, double mark_level, const stream_timing& t);

// Decides what the best reading holds: its characters finished, and its
// present character when the key has been up after it STREAM_DECIDE_DOTS
// (or at all, with `all`: the end of the input). The readings that do not
// agree go; the characters go to the queue.
void stream_decide(stream_decoder* d, const envelope_view& v, const stream_timing& t, bool all);

// Takes the decided characters out of the queue, oldest first, into `out`
// (room for STREAM_QUEUE); returns their number.
int stream_take(stream_decoder* d, stream_char* out);
