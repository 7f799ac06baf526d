// The sequence decoder on exact synthetic envelopes: a keyed pattern passed
// through the dot average, with a fixed pseudo-random noise added, so that
// each case holds one ambiguous element whose reading the likelihood and
// the prior decide.

#include <gtest/gtest.h>

#include <cmath>
#include <cstdint>
#include <string>
#include <vector>

#include "listen/code_table.h"
#include "listen/key_levels.h"
#include "listen/sequence_decoder.h"

namespace {

constexpr int STEP = 10;         // envelope samples per character of a pattern
constexpr int DOT = 3 * STEP;    // samples of a dot
constexpr double RATE_HZ = 500;  // the envelope's rate: a dot of 60 ms
constexpr double DOT_S = DOT / RATE_HZ;
constexpr double FLOOR = 0.01;
constexpr double NOISE = 0.05;   // noise amplitude (uniform), against a key-down level of 1

// An envelope from a pattern, STEP samples a character: '=' key-down at 1,
// '-' a weak key-down at `weak`, '~' at `dip`, anything else key-up.
struct synthetic {
    std::vector<float> history = std::vector<float>(KEY_LEVELS_HISTORY, 0.0F);
    envelope_view view;

    // fade_ln: the key-down level changes by this (natural log) a sample,
    // from 1 at sample fade_mid.
    synthetic(const std::string& pattern, double weak, double dip = 0, double fade_ln = 0, int fade_mid = 0)
    {
        std::vector<double> keyed;
        for (char c : pattern)
            for (int k = 0; k < STEP; ++k) {
                double level = std::exp(fade_ln * (static_cast<int>(keyed.size()) - fade_mid));
                keyed.push_back(level * (c == '=' ? 1.0 : c == '-' ? weak : c == '~' ? dip : 0.0));
            }
        std::uint32_t state = 12345;
        for (std::size_t i = 0; i < keyed.size(); ++i) {
            double sum = 0;
            for (int k = 0; k < DOT && static_cast<int>(i) - k >= 0; ++k) sum += keyed[i - static_cast<std::size_t>(k)];
            state = state * 1664525U + 1013904223U;
            double noise = NOISE * (2.0 * (state >> 8) / (1U << 24) - 1.0);
            history[i] = static_cast<float>(FLOOR + sum / DOT + noise);
        }
        view.history = history.data();
        view.history_size = KEY_LEVELS_HISTORY;
        view.count = static_cast<std::int64_t>(keyed.size());
        view.average_samples = DOT;
        view.rate_hz = RATE_HZ;
        view.clock.work_rate_hz = RATE_HZ;
        view.floor = FLOOR;
    }
};

// The time of the start of pattern character `index`.
double at(int index) { return (index * STEP - 0.5) / RATE_HZ; }

sequence_char reading(const char* elements, int from, int to)
{
    sequence_char c;
    for (const char* p = elements; *p != '\0'; ++p) c.elements[c.count++] = *p == '-' ? 1 : 0;
    c.start_s = at(from);
    c.end_s = at(to);
    return c;
}

std::string elements_of(const sequence_char& c)
{
    std::string s;
    for (int i = 0; i < c.count; ++i) s += c.elements[i] != 0 ? '-' : '.';
    return s;
}

TEST(SequenceDecoder, DecidesACharacterByLikelihoodAndPrior)
{
    struct row {
        const char* name;
        const char* keyed;     // after 6 characters of silence, then 6 more
        double weak;           // level of the marks keyed '-'
        double dip;            // level keyed '~'
        const char* read;      // the hard reading
        bool heard_from_start; // the envelope kept reaches back before the character
        const char* expected;
        int read_from = 0;     // where the hard reading starts in `keyed`
        bool may_start_early = false;
    };
    const row rows[] = {
        {"one ambiguous dot, lost in a fade: M read, K keyed", "=========...---...=========", 0.35, 0, "--", true,
         "-.-"},
        {"a dip inside a dash: S read, A keyed", "===...====~====", 0, 0.1, "...", true, ".-"},
        {"a right reading stays", "===...=========...===", 0, 0, ".-.", true, ".-."},
        {"a single dot in noise stays an E", "---", 0.5, 0, ".", true, "."},
        {"a reading that is no code gives way: ......- read, 6 keyed", "=========...===...===...===...===", 0, 0,
         "......-", true, "-...."},
        {"a first dot lost: T read, A keyed", "---...=========", 0.7, 0, "-", true, ".-", 6, true},
        {"no room before for a first dot: T stays", "---...=========", 0.7, 0, "-", true, "-", 6, false},
        {"not all heard since the last rewind: left alone", "=========...---...=========", 0.35, 0, "--", false,
         "--"},
    };
    for (const row& r : rows) {
        SCOPED_TRACE(r.name);
        std::string keyed = r.keyed;
        synthetic s("......" + keyed + "......", r.weak, r.dip);
        s.view.from = r.heard_from_start ? 0 : 6 * STEP;
        int end = 6 + static_cast<int>(keyed.find_last_not_of('.')) + 1;
        sequence_char c = reading(r.read, 6 + r.read_from, end);
        c.may_start_early = r.may_start_early;
        sequence_decide(s.view, DOT_S, &c);
        EXPECT_EQ(elements_of(c), r.expected);
        if (r.may_start_early) {
            EXPECT_DOUBLE_EQ(c.start_s, at(6));
        }
    }
}

TEST(SequenceDecoder, FollowsAFadeAlongTheCharacter)
{
    struct row {
        const char* name;
        const char* keyed;   // after 6 characters of silence, then 6 more
        double fade_db;      // the level's change over the character, in dB (down when negative)
        bool told;           // the decoder is told the fade (as the reader measured it)
        const char* read;    // the hard reading
        const char* expected;
    };
    const row rows[] = {
        // Judged at one level, the last dash of the fading Q, far under it,
        // fits a dot, a gap and a dot as well, and 7 wins.
        {"Q fading 14 dB", "=========...=========...===...=========", -14, true, "--.-", "--.-"},
        {"Q rising 14 dB", "=========...=========...===...=========", 14, true, "--.-", "--.-"},
        {"a 7 fading 14 dB stays a 7", "=========...=========...===...===...===", -14, true, "--...", "--..."},
        {"a steady Q, no fade told", "=========...=========...===...=========", 0, false, "--.-", "--.-"},
    };
    for (const row& r : rows) {
        SCOPED_TRACE(r.name);
        std::string keyed = r.keyed;
        int length = static_cast<int>(keyed.size()) * STEP;
        int mid = 6 * STEP + length / 2;
        double ln_per_sample = r.fade_db / 20 * std::log(10.0) / length;
        synthetic s("......" + keyed + "......", 0, 0, ln_per_sample, mid);
        sequence_char c = reading(r.read, 6, 6 + static_cast<int>(keyed.size()));
        if (r.told) {
            c.fade.ln_per_s = ln_per_sample * RATE_HZ;
            c.fade.mid_s = at(0) + mid / RATE_HZ;
        }
        sequence_decide(s.view, DOT_S, &c);
        EXPECT_EQ(elements_of(c), r.expected);
    }
}

TEST(SequenceDecoder, FindsWhatTheNoiseHidInAGap)
{
    // A lost dot right after a character: the slot a dot after its end.
    struct dot_row {
        const char* name;
        const char* keyed;  // after 6 characters of silence; the character read is T, the first 9
        double weak;
        int heard;          // pattern characters heard so far
        gap_dot expected;
    };
    const dot_row dot_rows[] = {
        {"a weak dot in the gap: the K goes on", "=========...---...", 0.7, 6 + 18, gap_dot::dot},
        {"key-up all along: a letter gap", "=========.........", 0, 6 + 18, gap_dot::none},
        {"the slot not heard yet", "=========...---...", 0.7, 6 + 13, gap_dot::not_heard},
    };
    for (const dot_row& r : dot_rows) {
        SCOPED_TRACE(r.name);
        synthetic s(std::string("......") + r.keyed, r.weak);
        s.view.count = r.heard * STEP;
        EXPECT_EQ(sequence_dot_in_gap(s.view, DOT_S, reading("-", 6, 15)), r.expected);
    }

    // No code begins ....-. : a 4 goes no further, whatever the gap holds.
    synthetic four("......===...===...===...===...=========...---......", 0.6);
    EXPECT_EQ(sequence_dot_in_gap(four.view, DOT_S, reading("....-", 6, 39)), gap_dot::none);

    // A character lost between two: three dots after the last mark.
    struct lost_row {
        const char* name;
        const char* keyed;  // after 6 characters of silence: a dash ending at 15, then the gap
        double weak;
        const char* expected;  // nullptr: none
    };
    const lost_row lost_rows[] = {
        {"a weak E", "=========.........---.........=========", 0.75, "E"},
        {"a weak I", "=========.........---...---.........=========", 0.7, "I"},
        {"a word gap, key-up all along", "=========.....................=========", 0, nullptr},
    };
    const double noise_variance = NOISE * NOISE / 3;
    for (const lost_row& r : lost_rows) {
        SCOPED_TRACE(r.name);
        synthetic s(std::string("......") + r.keyed, r.weak);
        bool heard = false;
        std::uint32_t code = sequence_lost_in_gap(s.view, DOT_S, 1.0, noise_variance, at(15 + 9), at(15 + 21), &heard);
        EXPECT_TRUE(heard);
        EXPECT_STREQ(code == 0 ? nullptr : listen_code_text(code), r.expected);
    }
    synthetic early("......=========.........---", 0.5);
    early.view.count = 20 * STEP;
    bool heard = true;
    EXPECT_EQ(sequence_lost_in_gap(early.view, DOT_S, 1.0, noise_variance, at(24), at(40), &heard), 0U);
    EXPECT_FALSE(heard);
}

TEST(SequenceDecoder, PriorFollowsAmateurTraffic)
{
    EXPECT_GT(sequence_log_prior("E"), sequence_log_prior("Q"));
    EXPECT_GT(sequence_log_prior("5"), sequence_log_prior("?"));
    EXPECT_GT(sequence_log_prior("?"), sequence_log_prior("\xC3\x96"));   // Ö
    EXPECT_GT(sequence_log_prior("<SK>"), sequence_log_prior("<SOS>"));
    EXPECT_GT(sequence_log_prior("<SOS>"), sequence_log_prior(nullptr));  // no code at all
}

}  // namespace
