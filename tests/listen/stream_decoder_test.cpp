// The stream decoder on exact synthetic envelopes: a keyed pattern passed
// through the dot average, with a fixed pseudo-random noise added, read in
// one go or as it comes.

#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <string>
#include <vector>

#include "listen/code_table.h"
#include "listen/stream_decoder.h"

namespace {

constexpr int STEP = 10;         // envelope samples per character of a pattern: a third of a dot
constexpr int DOT = 3 * STEP;    // samples of a dot
constexpr double RATE_HZ = 500;  // the envelope's rate: a dot of 60 ms
constexpr double DOT_S = DOT / RATE_HZ;
constexpr double FLOOR = 0.01;
constexpr int HISTORY = 4096;

// An envelope from a pattern, STEP samples a character: '=' key-down at 1,
// '-' a weak key-down at `weak`, anything else key-up; the dot average is
// 0.85 dot long, as the listener's.
struct synthetic {
    std::vector<float> history = std::vector<float>(HISTORY, 0.0F);
    envelope_view view;

    // With `fade` the key-down level falls from 1 to `fade` along the pattern
    // (in log, evenly), '=' and '-' alike.
    synthetic(const std::string& pattern, double weak, double noise, double fade = 1)
    {
        std::vector<double> keyed;
        double step_ln = std::log(fade) / static_cast<double>(pattern.size() * STEP);
        for (char c : pattern)
            for (int k = 0; k < STEP; ++k) {
                double level = std::exp(step_ln * static_cast<double>(keyed.size()));
                keyed.push_back(level * (c == '=' ? 1.0 : c == '-' ? weak : 0.0));
            }
        const int average = DOT * 85 / 100;
        std::uint32_t state = 12345;
        for (std::size_t i = 0; i < keyed.size(); ++i) {
            double sum = 0;
            for (int k = 0; k < average && static_cast<int>(i) - k >= 0; ++k) sum += keyed[i - static_cast<std::size_t>(k)];
            state = state * 1664525U + 1013904223U;
            double n = noise * (2.0 * (state >> 8) / (1U << 24) - 1.0);
            history[i] = static_cast<float>(FLOOR + sum / average + n);
        }
        view.history = history.data();
        view.history_size = HISTORY;
        view.count = static_cast<std::int64_t>(keyed.size());
        view.average_samples = average;
        view.rate_hz = RATE_HZ;
        view.clock.work_rate_hz = RATE_HZ;
        view.floor = FLOOR;
    }
};

stream_timing timing()
{
    stream_timing t;
    t.dot_s = DOT_S;
    return t;
}

// Reads the view's envelope in calls of `piece` samples (0: one call) and
// decides what is held at the end (at_end: all of it).
std::vector<stream_char> read_all(const synthetic& s, bool at_end, int piece = 0)
{
    static stream_decoder d;  // large: not on the stack
    stream_start(&d, s.view, 0);
    envelope_view v = s.view;
    std::vector<stream_char> out;
    stream_char chars[STREAM_QUEUE];
    for (std::int64_t n = piece > 0 ? piece : s.view.count;; n += piece) {
        v.count = std::min(n, s.view.count);
        bool last = v.count == s.view.count;
        stream_advance(&d, v, 1.0, timing());
        stream_decide(&d, v, timing(), last && at_end);
        int count = stream_take(&d, chars);
        out.insert(out.end(), chars, chars + count);
        if (last) break;
    }
    return out;
}

// The characters decided, a blank where the gap before one is a word gap
// (five dots or more).
std::string read(const synthetic& s, bool at_end, int piece = 0)
{
    std::vector<stream_char> chars = read_all(s, at_end, piece);
    std::string text;
    for (std::size_t i = 0; i < chars.size(); ++i) {
        if (i > 0 && chars[i].start_s - chars[i - 1].end_s >= 5 * DOT_S) text += ' ';
        const char* t = listen_code_text(chars[i].code);
        text += t != nullptr ? t : "*";
    }
    return text;
}

// The pieces of a pattern.
const std::string dot = "===";
const std::string dash = "=========";
const std::string gap = "...";
const std::string letter = ".........";
const std::string word = std::string(21, '.');
const std::string tail = std::string(36, '.');

TEST(StreamDecoder, ReadsTheCodesOfTheWholeStream)
{
    struct row {
        const char* name;
        std::string pattern;
        double weak;
        double noise;
        const char* expected;
    };
    const row rows[] = {
        {"clean K", tail + dash + gap + dot + gap + dash + tail, 1, 0, "K"},
        {"letters and a word gap", tail + dot + letter + dash + word + dash + gap + dash + tail, 1, 0, "ET M"},
        // One ambiguous dot: an S whose middle dot is at half the level (a
        // threshold between the levels would split or lose it).
        {"a weak dot in S", tail + dot + gap + "---" + gap + dot + tail, 0.45, 0.1, "S"},
        // An R whose last dot is weak: the hard runs end the character at
        // the dash and lose the dot.
        {"a weak last dot in R", tail + dot + gap + dash + gap + "---" + tail, 0.4, 0.1, "R"},
        {"a weak first dot in A", tail + "---" + gap + dash + tail, 0.4, 0.1, "A"},
        // Noise alone: nothing.
        {"noise only", std::string(400, '.'), 1, 0.1, ""},
    };
    for (const row& r : rows) {
        SCOPED_TRACE(r.name);
        synthetic s(r.pattern, r.weak, r.noise);
        EXPECT_EQ(read(s, true), r.expected);
    }
}

TEST(StreamDecoder, ReadsTwoCommonCharactersAcrossAFilledLetterGap)
{
    // A letter gap with a weak bump of noise in its middle, a dot long: with
    // it, the two characters' elements are spaced as one longer, rarer
    // code's (DE as 6, IT as V, RT as a code of five elements). The prior
    // of two common characters outweighs the two gaps' better fit.
    const std::string filled = gap + "---" + gap;
    struct row {
        const char* name;
        std::string pattern;
        double weak;
        double noise;
        const char* expected;
    };
    const row rows[] = {
        {"DE", tail + dash + gap + dot + gap + dot + filled + dot + tail, 0.2, 0.3, "DE"},
        {"IT", tail + dot + gap + dot + filled + dash + tail, 0.2, 0.3, "IT"},
        {"RT", tail + dot + gap + dash + gap + dot + filled + dash + tail, 0.2, 0.2, "RT"},
        // A bump at the marks' own level is a dot.
        {"6", tail + dash + gap + dot + gap + dot + filled + dot + tail, 1, 0.3, "6"},
    };
    for (const row& r : rows) {
        SCOPED_TRACE(r.name);
        synthetic s(r.pattern, r.weak, r.noise);
        EXPECT_EQ(read(s, true), r.expected);
    }
}

TEST(StreamDecoder, ReadsAlongAFade)
{
    // The key-down level falls along the pattern while the level read with
    // stays at the first marks' (the levels stage lags a fade).
    struct row {
        const char* name;
        std::string pattern;
        double fade;
        double noise;
        const char* expected;
    };
    const std::string paris = dot + gap + dash + gap + dash + gap + dot + letter + dot + gap + dash + letter + dot + gap +
                              dash + gap + dot + letter + dot + gap + dot + letter + dot + gap + dot + gap + dot;
    const row rows[] = {
        // Read at the first marks' level alone, the fallen dash and the
        // ones before it fit a misplaced edge better: a 4, a Z.
        {"K to half", tail + dash + gap + dot + gap + dash + tail, 0.5, 0.02, "K"},
        {"O to 0.3", tail + dash + gap + dash + gap + dash + tail, 0.3, 0.02, "O"},
        {"H to 0.4", tail + dot + gap + dot + gap + dot + gap + dot + tail, 0.4, 0.02, "H"},
        {"PARIS to 0.3", tail + paris + tail, 0.3, 0.02, "PARIS"},
    };
    for (const row& r : rows) {
        SCOPED_TRACE(r.name);
        synthetic s(r.pattern, 1, r.noise, r.fade);
        EXPECT_EQ(read(s, true), r.expected);
    }
}

TEST(StreamDecoder, DecidesACharacterOnlyOnceALongSilenceHasCome)
{
    // An R followed by silence: the reading may still go on (an L, or a
    // word gap and the next word), so nothing is decided before a word
    // gap's length has passed; then, or at the end, it is.
    std::string r = tail + dot + gap + dash + gap + dot;
    for (const std::string& after : {std::string(6, '.'), letter + "...", word}) {
        SCOPED_TRACE(after.size());
        synthetic early(r + after, 1, 0);
        EXPECT_EQ(read(early, false), "");
        EXPECT_EQ(read(early, true), "R");
    }
    synthetic late(r + word + letter + letter, 1, 0);
    EXPECT_EQ(read(late, false), "R");
}

TEST(StreamDecoder, ALastDotFaintReadsFromWhatFollows)
{
    // A character whose last dot is faint, read as the envelope comes: what
    // settles it is the gap to the next character (a letter gap with the
    // dot, two dots longer without); decided once the gap after the mark
    // before it came, it would lose the dot.
    struct row {
        const char* name;
        std::string pattern;
        double weak;
        double noise;
        const char* expected;
    };
    const row rows[] = {
        {"R before T", tail + dot + gap + dash + gap + "---" + letter + dash + tail, 0.15, 0.15, "RT"},
        {"D before E", tail + dash + gap + dot + gap + "---" + letter + dot + tail, 0.15, 0.15, "DE"},
        {"S before T", tail + dot + gap + dot + gap + "---" + letter + dash + tail, 0.2, 0.2, "ST"},
    };
    for (const row& r : rows) {
        SCOPED_TRACE(r.name);
        synthetic s(r.pattern, r.weak, r.noise);
        EXPECT_EQ(read(s, true, STEP), r.expected);
    }
}

TEST(StreamDecoder, ReadsTheSameInAnyPieces)
{
    synthetic s(tail + dash + gap + dot + gap + dash + gap + dash + letter + dot + gap + dash + gap + dot + word + dot +
                    tail,
                1, 0.1);
    std::vector<stream_char> whole = read_all(s, true);
    EXPECT_EQ(read(s, true), "YR E");
    for (int piece : {1, 7, 64}) {
        SCOPED_TRACE(piece);
        std::vector<stream_char> pieces = read_all(s, true, piece);
        ASSERT_EQ(pieces.size(), whole.size());
        for (std::size_t i = 0; i < whole.size(); ++i) {
            EXPECT_EQ(pieces[i].code, whole[i].code);
            EXPECT_EQ(pieces[i].start_s, whole[i].start_s);
            EXPECT_EQ(pieces[i].end_s, whole[i].end_s);
            EXPECT_EQ(pieces[i].presence, whole[i].presence);
        }
    }
}

TEST(StreamDecoder, TimesTheCharacters)
{
    // A T from 12 dots on, three dots long.
    synthetic s(tail + dash + tail, 1, 0);
    static stream_decoder d;
    stream_start(&d, s.view, 0);
    stream_advance(&d, s.view, 1.0, timing());
    stream_decide(&d, s.view, timing(), true);
    stream_char c[STREAM_QUEUE];
    ASSERT_EQ(stream_take(&d, c), 1);
    EXPECT_STREQ(listen_code_text(c[0].code), "T");
    EXPECT_NEAR(c[0].start_s, 12 * DOT_S, DOT_S / 3);
    EXPECT_NEAR(c[0].end_s, 15 * DOT_S, DOT_S / 3);
    EXPECT_GT(c[0].presence, 30);
}

}  // namespace
