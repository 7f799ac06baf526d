#pragma once

#include <cstddef>
#include <cstdint>
#include <cstdio>

#include "listen/multi_listener.h"

// The waterfall of a recording: its spectrum over time as an SVG picture
// (time from left to right, pitch from bottom to top, the power as colour),
// with each decoded word written along its signal's trace, where it was
// keyed. The spectrum is a picture embedded in the SVG as PNG, one column per
// WATERFALL_COLUMN_S and one row per FFT bin of at most 12 Hz.
//
// Use: waterfall_create, then waterfall_feed the mono samples and
// waterfall_label the decoded items as they come, waterfall_write_svg at the
// end, waterfall_destroy. Memory grows with the length of the recording up to
// WATERFALL_MAX_S; later audio is left out of the picture (its text too).
// Prints nothing except into the file it is given; never ends the process.

inline constexpr double WATERFALL_COLUMN_S = 0.05;
inline constexpr double WATERFALL_MAX_S = 900;

struct waterfall;  // opaque

// A waterfall of mono input at `rate_hz` over `low_hz` .. `high_hz` (cut to
// half the rate), drawn at `pixels_per_second` across. Returns nullptr when
// memory runs out or the band is empty.
waterfall* waterfall_create(std::int32_t rate_hz, double low_hz, double high_hz, double pixels_per_second);

// Adds `count` samples, full scale 1.0.
void waterfall_feed(waterfall* self, const float* samples, std::size_t count);

// Adds one decoded item: characters make words, which a word gap or a line
// break ends.
void waterfall_label(waterfall* self, const multi_listened& item);

// Writes the picture to `out`. Returns false when a write fails.
bool waterfall_write_svg(waterfall* self, std::FILE* out);

// Frees a waterfall; nullptr is allowed.
void waterfall_destroy(waterfall* self);
