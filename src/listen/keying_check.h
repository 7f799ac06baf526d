#pragma once

#include <cstdint>
#include <vector>

// Judges whether the tone followed is Morse keying, in two parts that the
// listener and the multi-listener combine (listen/listener.h says how).
//
// keying_check, the marks. A keyed Morse tone has a steady pitch, and its
// marks and gaps lie on a grid of one dot: marks of one or three dots, gaps
// of one dot inside characters and of three or more between them. Fed with
// the marks the listener hands its reader, in time order, each with its own
// pitch (the mixer's, corrected by the phase turn over the mark). A mark that
// starts no later than one already held means the runs are being read again
// (a replay): the held ones from there on are forgotten first. The verdict
// covers the last KEYING_WINDOW marks: not Morse when the unit that fits the
// most marks is shorter than a 75 WPM dot (noise), when fewer than 60 % of
// the marks are its dots and dashes or more than 30 % of the runs lie
// between (two dots, or four to seven), or when the marks' own pitch lies
// further than max_wander_hz from a straight line through it in time (the
// median over the marks: speech and music glide, a keyed tone drifts slowly).
// The grid alone does not tell one tone of an FSK pair from Morse (its runs
// of whole bits fit dots and dashes half of the time): the spectrum must.
//
// Plain data; no allocation; nothing printed.

inline constexpr int KEYING_WINDOW = 24;
// Marks needed for a verdict before the end of the input.
inline constexpr int KEYING_MIN_MARKS = 8;
// The marks' own pitch wanders no more than this about a drift, by default.
inline constexpr double KEYING_MAX_WANDER_HZ = 4;

enum class keying_verdict : std::uint8_t {
    unknown,    // too few marks yet
    morse,
    not_morse,
};

// What the verdict is made of, over the marks in the window.
struct keying_measures {
    int marks = 0;
    double dot_s = 0;         // the grid's unit that fits the most marks
    double mark_fit = 0;      // 0 .. 1: share of marks of one or three of it
    double between = 0;       // 0 .. 1: share of marks and gaps of about two dots,
                              // or of four to six
    double inner_gaps = 0;    // 0 .. 1: share of gaps of about one dot
    // The median distance of the marks' own pitch from a straight line
    // through it in time (a drift).
    double pitch_step_hz = 0;
};

struct keying_check {
    double start_s[KEYING_WINDOW];
    double end_s[KEYING_WINDOW];
    double pitch_hz[KEYING_WINDOW];
    int count = 0;   // marks held (at most KEYING_WINDOW)
    int next = 0;    // where the next one goes
    bool dirty = true;
    keying_verdict verdict = keying_verdict::unknown;
    keying_measures measures;
    // The most pitch_step_hz of Morse; kept by keying_check_reset.
    double max_wander_hz = KEYING_MAX_WANDER_HZ;
};

// Forgets every mark.
void keying_check_reset(keying_check* k);

// A mark from start_s to end_s (seconds), heard at pitch_hz.
void keying_check_mark(keying_check* k, double start_s, double end_s, double pitch_hz);

// The verdict on the marks held. With at_end (the input has ended, or the
// signal is being left), a verdict is given from any number of marks (one
// clean mark is Morse); else unknown under KEYING_MIN_MARKS.
keying_verdict keying_check_verdict(keying_check* k, bool at_end);

// Whether the marks held are clean keying: at least 16 of them, nearly all
// dots and dashes of one unit, nearly no run of two dots, gaps inside
// characters among the gaps. Such keying is Morse even beside a tone that
// keys with it (the same text keyed twice).
bool keying_check_clean(keying_check* k);

// The measures behind the last verdict.
keying_measures keying_check_measures(keying_check* k);

// keying_spectrum, the spectrum around the tone followed. A keyed tone
// stands alone: what else is heard in the band comes and goes on its own.
// One tone of an FSK pair has a partner that rises as it falls (RTTY's other
// tone), and a harmonic of speech or music has partners that rise and fall
// with it (the other harmonics). Fed with each spectrum frame (power per
// bin, linear) and the bin followed; it follows, for every bin, how the
// changes of its amplitude from one frame to the next go with those of the
// bin followed (their correlation, averaged over about KEYING_SPECTRUM_S),
// among bins that lie at least min_offset bins from it, whose changes are
// at least KEYING_PARTNER_SHARE of the followed one's in power, and whose
// mean power stands 4 times over the median bin's and at least a tenth of
// the followed one's (noise and a tone's own splatter are no partners).
//
// A partner counts once its correlation passes 0.5 (opposite: -0.5) and a
// bar of 4 standard errors of the frames so far (5 for one rising with it:
// keyed stations beside it coincide by chance more often than noise does);
// for one rising with it, with a second partner peak over 0.3 when
// min_series is 2, or a correlation over 0.85. With broad_together > 0, a
// correlation with the broad amplitude of the band (the mean amplitude of
// the bins beyond 4 min_offset of the tone, so that its own key clicks do
// not count) over it and over a bar of 3 standard errors counts too: a voice
// lifts every harmonic at once. Until the bar is down to 0.7 the answer is unknown; a partner over
// 0.5 that the frames do not yet prove is suspect.

inline constexpr double KEYING_SPECTRUM_S = 3.0;
inline constexpr double KEYING_PARTNER_SHARE = 0.06;  // -12 dB
// The frames needed before a partner is named, in seconds of them.
inline constexpr double KEYING_SPECTRUM_MIN_S = 1.0;

enum class keying_partner : std::uint8_t {
    unknown,   // too few frames to tell
    suspect,   // a partner, perhaps: more frames will tell
    none,      // alone
    opposite,  // a bin that falls as it rises: an FSK pair
    together,  // a bin that rises and falls with it: harmonics
};

struct keying_spectrum {
    int bins = 0;
    double alpha = 0;         // per frame
    int min_frames = 0;
    int frames = 0;
    int followed = -1;
    double last_x = 0;
    double xx = 0;
    std::vector<float> last_y, yy, xy;
    std::vector<float> mean;     // mean power per bin
    std::vector<float> scratch;
    // The strongest correlation each way at the last frame.
    double lowest = 0;
    double highest = 0;
    int some_together = 0;  // partner peaks rising with it by a little
    // The band's broad amplitude (the mean over the bins away from the
    // tone): its last value, the mean square of its changes, and their
    // mean product with the followed bin's; the correlation.
    double last_broad = 0, bb = 0, xb = 0;
    double broad = 0;
    // Over this correlation with the broad amplitude, the tone is one
    // harmonic of a voice (0: not judged so); kept by keying_spectrum_reset.
    double broad_together = 0;
    // Partner peaks over SOME_TOGETHER needed to name harmonics; kept by
    // keying_spectrum_reset.
    int min_series = 1;
};

// Prepares `s` for frames of `bins` bins, `frames_per_s` of them a second.
// May throw std::bad_alloc.
void keying_spectrum_init(keying_spectrum* s, int bins, double frames_per_s);

// Forgets every frame (a new tone is followed).
void keying_spectrum_reset(keying_spectrum* s);

// One frame: power[0 .. bins), the tone followed at bin `followed` (its
// amplitude the highest of it and its two neighbours); bins nearer it than
// min_offset are not partners. A change of `followed` by more than one bin
// starts afresh.
void keying_spectrum_frame(keying_spectrum* s, const float* power, int followed, int min_offset);

// What the frames so far show.
keying_partner keying_spectrum_partner(const keying_spectrum* s);
