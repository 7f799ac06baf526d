#pragma once

#include <cstddef>
#include <cstdint>

#include "listen/listener.h"
#include "skimmer/call_sign.h"

// The spotter: turns what each channel of a band decodes into spots, the
// reports that a station was heard on a frequency.
//
// Use: spotter_create, then for every decoded item of every channel
// spotter_feed (the items of multi_listener_take, each with the frequency of
// its channel in kHz), now and then spotter_advance with the input time the
// decoder has reached, spotter_take the spots made so far, and at the end of
// the input spotter_flush and a last spotter_take; spotter_destroy. The same
// items in the same order give the same spots, however the calls to
// spotter_advance fall.
//
// Which words are spotted. Each channel's characters are gathered into words
// (at word gaps and line breaks). A word with a call's shape
// (skimmer/call_sign.h) is a reading of that call; it is spotted once it is
// confirmed:
//   - read twice on the channel within SPOTTER_WINDOW_S: repeated
//     ("DE K1ABC K1ABC") or copied the same again later; or
//   - read once, with confidence, right after CQ, DE, TEST or QRZ, right
//     before TEST, or right before or after K (or KN, BK, AR, SK, and the
//     prosigns <KN> <BK> <AR> <SK>).
// A reading has confidence when every character of it stood at least
// settings.min_snr_db over the noise and no unknown code ('*') touches it.
// A reading that differs in one character from a call read more often on the
// same channel (or as often) is taken for a bust and not spotted. The call
// of the station called, not the one sending (a reading right before DE or a
// report: K1ABC DE ..., K1ABC 5NN, K1ABC UR ...), is not spotted on its own
// readings; it counts with one of the sender's.
//
// Each reading is decided SPOTTER_DECIDE_S of input after it ends, or at the
// line break after it when that comes sooner, from the words of its channel
// that ended by then (so that the readings after it count too). The decision
// is made when the channel's items pass that time, or when spotter_advance
// reaches SPOTTER_LATE_S after it (a channel that fell silent), or at the
// flush: the same items give the same spots however spotter_advance is
// called, as long as each channel's items come within SPOTTER_LATE_S of
// their time.
//
// The kind: BEACON when the channel's recent text holds VVV, BEACON or BCN,
// or the call was sent three times after DE with no CQ; else CQ when CQ,
// TEST or QRZ comes before the call in the same over (since the last line
// break, with no other call and no K between, at most 8 words back) or TEST
// right after it; else DX.
//
// Repeats: a call spotted once is spotted again only when settings.hold_s
// has passed since its last spot within settings.same_khz of the frequency,
// or when it is heard farther than that from every frequency it was spotted
// on (it moved). This holds across channels: the same station copied in two
// channels gives one spot.
//
// Memory: a few recent words per open channel; a channel fed nothing for
// SPOTTER_WINDOW_S of input time is forgotten, and the calls spotted are
// forgotten hold_s after their spot.
//
// Library code: it prints nothing and never ends the process. A spotter is
// not shared between threads (feed it from the thread that gathers the
// channels' items).

enum class spot_kind : std::uint8_t { cq, dx, beacon };

// "CQ", "DX" or "BEACON". Static storage.
const char* spot_kind_text(spot_kind kind);

struct spotter_settings {
    // A call is spotted again on the same frequency after this long (s).
    double hold_s = 600;
    // Within this of a frequency a call was spotted on, it is the same
    // frequency (kHz).
    double same_khz = 0.3;
    // A character under this SNR (dB, listened_char::snr_db) makes a reading
    // of low confidence: the call then needs a second reading.
    double min_snr_db = 6;
};

// Readings this far apart in input time (s) are gathered for one decision.
inline constexpr double SPOTTER_WINDOW_S = 60.0;
// How long after a reading (s) its decision waits for more.
inline constexpr double SPOTTER_DECIDE_S = 8.0;
// How late (s of input) a channel's items may come after their time.
inline constexpr double SPOTTER_LATE_S = 20.0;

struct spot {
    char call[CALL_SIGN_MAX_CHARS + 1];  // as read, with prefix/designator; NUL-terminated
    spot_kind kind;
    double frequency_khz;  // rounded to 0.1 kHz
    double snr_db;         // mean over the characters of the readings
    double wpm;            // mean over the characters of the readings
    // Input time (s from the first sample) of the end of the reading that
    // confirmed it: when a live skimmer could have made the spot.
    double time_s;
    std::uint32_t channel;  // the channel of that reading
};

struct spotter;  // opaque

// Makes a spotter; the caller owns it and frees it with spotter_destroy.
// Returns nullptr when out of memory or when a setting is negative.
spotter* spotter_create(const spotter_settings& settings);

// Feeds one decoded item of channel `channel` (any number the caller keeps
// for one signal, e.g. multi_listened::channel), whose frequency is
// `frequency_khz` (the radio frequency of the item's pitch). A channel's
// items must come in time order; different channels may interleave. Returns
// false when out of memory (the item is then lost).
bool spotter_feed(spotter* self, std::uint32_t channel, double frequency_khz,
                  const listened_char& item);

// Tells the spotter that the decoder has reached input time `now_s`: calls
// whose decision time has come are decided, stale channels forgotten.
void spotter_advance(spotter* self, double now_s);

// Ends the input: every call still waiting is decided.
void spotter_flush(spotter* self);

// Moves up to `capacity` spots made so far, in the order they were made, into
// `out`, and returns how many it moved. Spots not taken stay for the next call.
std::size_t spotter_take(spotter* self, spot* out, std::size_t capacity);

// Frees a spotter; nullptr is allowed.
void spotter_destroy(spotter* self);
