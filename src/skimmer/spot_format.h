#pragma once

#include <cstdint>
#include <string>
#include <string_view>

#include "skimmer/spotter.h"

// The forms a spot is written in. Each function returns one line without its
// line end (the caller adds "\n" for a file, the telnet server "\r\n").
// Times are UTC, given as seconds since 1970-01-01T00:00Z; a spot's own
// time_s is input time, so the caller passes the UTC of the input's first
// sample (`start_utc_s`) and the line shows start_utc_s + spot.time_s.
// Pure functions: nothing printed, no state.
//
// The cluster line, as the cluster network carries a skimmer's spot (all
// columns counted from 1; the line is 75 characters, or longer only when the
// spotter's name or the call overflow their fields, which then push the
// rest to the right by as much):
//
//   DX de SPOTTER-#:   14025.3  K1ABC        CW    24 dB  22 WPM  CQ      1234Z
//   |     |            |     |  |            |     |      |       |       |
//   1     7           20    25  28          41    47     54      62      70
//
//    1-5   "DX de"
//    7-    the spotter's name and a colon, then spaces up to column 16
//   17-25  the frequency in kHz with one decimal, right-aligned to column 25
//   28-40  the call, left-aligned, padded to 13 characters
//   41-42  the mode, "CW"
//   43-73  the comment: SNR right-aligned in columns 43-46 and " dB",
//          speed right-aligned in 51-53 and " WPM", the kind from column 62
//   71-75  the time, HHMMZ
//
// In the comment field the cluster software reads the SNR, speed and kind
// by these positions. See docs/skimmer.md.
//
// TSV: fields separated by tabs, no header:
//   time (2027-01-02T12:34:56Z)  spotter  frequency_khz (1 decimal)  call
//   mode (CW)  snr_db (integer)  wpm (integer)  kind (CQ, DX, BEACON)
// JSON: one object per line with the same fields and names:
//   {"time":"2027-01-02T12:34:56Z","spotter":"N0CALL-#","frequency_khz":14025.3,
//    "call":"K1ABC","mode":"CW","snr_db":24,"wpm":22,"kind":"CQ"}

// The name a skimmer reports under when it is given none.
inline constexpr char SPOT_SPOTTER_PLACEHOLDER[] = "N0CALL-#";

std::string spot_cluster_line(const spot& s, std::string_view spotter, double start_utc_s);
std::string spot_tsv_line(const spot& s, std::string_view spotter, double start_utc_s);
std::string spot_json_line(const spot& s, std::string_view spotter, double start_utc_s);
