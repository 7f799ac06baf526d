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
// The cluster line, as the cluster network carries a skimmer's spot. The
// columns (counted from 1) are the fixed ones of the cluster's spot line,
// which loggers and band maps cut by position:
//
//   DX de N0CALL-#:  14025.3  K1ABC        CW    24 dB  22 WPM  CQ        1234Z
//   1-5   7-           -24    27-38       40-41 42-47 51-54   61-69     71-75
//
//    1-5   "DX de", then a space
//    7-    the spotter's name and a colon
//   16-24  the frequency in kHz with one decimal, right-aligned to column 24,
//          with at least one space after the colon
//   27-38  the call, left-aligned (at least two spaces before it)
//   40-69  the comment, as skimmer spots fill it: "CW" in 40-41, the SNR in
//          dB right-aligned in 42-47 and " dB", the speed in WPM
//          right-aligned in 51-54 and " WPM", the kind (CQ, DX, BEACON) from
//          column 61
//   71-75  the time, HHMMZ
//
// The line is 75 characters. Nothing is ever cut: a field too long for its
// columns (a spotter's name of more than 9 characters, a call of more than
// 12) pushes the next field only as far as it must, keeping one space (two
// before the call), so the time stays in columns 71-75 while the line has
// room; past that the line grows.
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
