// The listener's stages on exact synthetic input: the baseband's envelope
// and frequency-locked loop on a pure tone; the levels' runs from an
// envelope with known marks and a known fade; the soft decision of one
// character with an ambiguous element.

#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <numbers>
#include <string>
#include <vector>

#include "listen/baseband.h"
#include "listen/code_table.h"
#include "listen/key_levels.h"
#include "listen/soft_decision.h"

namespace {

TEST(Baseband, EnvelopeIsHalfTheAmplitudeAndTheLoopFindsThePitch)
{
    struct row {
        double offset_hz;  // of the tone from where the spectrum found it
        double expect_hz;  // where the loop ends
    };
    const double found_hz = 700;
    for (row r : {row{0, 700}, row{12, 712}, row{30, 730}, row{-60, 640}}) {
        SCOPED_TRACE(r.offset_hz);
        baseband b;
        baseband_init(&b, 9000, 18);
        baseband_find(&b, found_hz);
        b.average_samples = 12;
        const double amplitude = 0.5;
        baseband_sample s{};
        float last = 0;
        for (int n = 0; n < 9000 * 6; ++n) {
            double t = n / 9000.0;
            auto x = static_cast<float>(amplitude * std::cos(2 * std::numbers::pi * (found_hz + r.offset_hz) * t));
            if (baseband_push(&b, x, &s)) {
                baseband_follow(&b, s, n > 900);
                last = s.envelope;
            }
        }
        EXPECT_NEAR(b.tone_hz, r.expect_hz, 0.5);
        // Mixed down, the tone is half its amplitude; the averages pass it
        // whole once the loop sits on it.
        EXPECT_NEAR(last, amplitude / 2, 0.005);
        EXPECT_EQ(s.index, 6 * 500 - 1);
    }
}

// The envelope the dot average makes of a keyed pattern: '=' key down and
// '.' key up, one character per `unit` samples; level(n) scales the key-down
// level at sample n; floor under it all.
struct envelope_of {
    std::vector<float> samples;
    std::vector<std::pair<int, int>> marks;  // [start, end) in samples
};

envelope_of make_envelope(const std::string& pattern, int unit, int average, double floor,
                          double (*level)(int, int))
{
    envelope_of e;
    std::vector<double> keyed;
    for (std::size_t i = 0; i < pattern.size(); ++i) {
        bool down = pattern[i] == '=';
        if (down && (i == 0 || pattern[i - 1] != '=')) e.marks.push_back({static_cast<int>(i) * unit, 0});
        if (down && (i + 1 == pattern.size() || pattern[i + 1] != '='))
            e.marks.back().second = static_cast<int>(i + 1) * unit;
        for (int k = 0; k < unit; ++k) keyed.push_back(down ? 1.0 : 0.0);
    }
    int n = static_cast<int>(keyed.size());
    for (int i = 0; i < n; ++i) {
        double sum = 0;
        for (int k = 0; k < average && i - k >= 0; ++k) sum += keyed[static_cast<std::size_t>(i - k)] * level(i - k, n);
        e.samples.push_back(static_cast<float>(floor + sum / average));
    }
    return e;
}

TEST(KeyLevels, MarksComeOutWhereTheyWereKeyedThroughAFade)
{
    struct row {
        const char* name;
        double (*level)(int n, int count);
        double edge_s;  // how near the keyed edges, at most
    };
    // The edges of a fading mark are placed against its own level, which
    // the key-down level follows only in part.
    const row rows[] = {
        {"steady", [](int, int) { return 1.0; }, 0.0005},
        {"a step 6 dB down half way", [](int n, int count) { return n < count / 2 ? 1.0 : 0.5; }, 0.006},
        {"a fade of 20 dB in dB over the whole", [](int n, int count) { return std::pow(10.0, -1.0 * n / count); },
         0.02},
        {"a fade 20 dB down and back", [](int n, int count) {
             return std::pow(10.0, -0.5 + 0.5 * std::cos(2 * std::numbers::pi * n / count));
         }, 0.02},
    };
    // K R M E at 20 WPM: dots of 30 samples at 500 Hz (60 ms).
    std::string pattern = "...........===.=.===...=.===.=...===.===...=......";
    std::string text;
    for (int i = 0; i < 4; ++i) text += pattern;
    const int unit = 30;
    const int average = 25;
    for (const row& r : rows) {
        SCOPED_TRACE(r.name);
        envelope_of e = make_envelope(text, unit, average, 0.01, r.level);
        envelope_clock clock;
        clock.work_rate_hz = 500;
        key_levels k;
        levels_init(&k, clock, 500);
        levels_restart(&k);
        levels_rewind(&k, 0);
        levels_warm_begin(&k);
        for (int i = 0; i < 500; ++i) levels_warm(&k, e.samples[static_cast<std::size_t>(i)]);
        levels_start(&k, true);
        levels_rewind(&k, 0);
        levels_input in;
        in.dot_s = 0.06;
        in.min_run_s = 0.18 * 0.06;
        in.average_samples = average;
        std::vector<listen_run> marks;
        auto collect = [&](const level_events& events) {
            for (int i = 0; i < events.count; ++i)
                if (!events.calls[i].space_so_far && events.calls[i].run.mark) marks.push_back(events.calls[i].run);
        };
        level_events events;
        for (std::size_t i = 0; i < e.samples.size(); ++i) {
            bool fresh = false;
            levels_begin(&k, e.samples[i], static_cast<std::int64_t>(i), average, &fresh);
            levels_step(&k, e.samples[i], static_cast<std::int64_t>(i), in, &events);
            collect(events);
        }
        levels_end_pending(&k, in, &events);
        collect(events);
        levels_end_mark(&k, in, &events);
        collect(events);
        events = {};
        levels_pass_queued(&k, &events);
        collect(events);
        EXPECT_EQ(marks.size(), e.marks.size());
        if (marks.size() != e.marks.size()) continue;
        for (std::size_t i = 0; i < marks.size(); ++i) {
            SCOPED_TRACE(i);
            // Sample n is heard at (n - 0.5) / 500 s, the centre of the
            // triangle that closes there, a sample after the edge it holds
            // (this envelope has no triangle: the edge is one sample on).
            EXPECT_NEAR(marks[i].start_s, (e.marks[i].first - 1.5) / 500, r.edge_s);
            EXPECT_NEAR(marks[i].end_s, (e.marks[i].second - 1.5) / 500, r.edge_s);
            EXPECT_GT(marks[i].level_ratio_db, 12);
        }
    }
}

// Runs the levels stage over an envelope from its start; the marks it hands on.
// With copying, the reader is taken to have put out characters up to a
// second before each sample (a signal being copied).
std::vector<listen_run> marks_found(const std::vector<float>& samples, int average, bool copying = false)
{
    envelope_clock clock;
    clock.work_rate_hz = 500;
    key_levels k;
    levels_init(&k, clock, 500);
    levels_restart(&k);
    levels_rewind(&k, 0);
    levels_warm_begin(&k);
    for (int i = 0; i < 500; ++i) levels_warm(&k, samples[static_cast<std::size_t>(i)]);
    levels_start(&k, true);
    levels_rewind(&k, 0);
    levels_input in;
    in.dot_s = 0.06;
    in.min_run_s = 0.18 * 0.06;
    in.average_samples = average;
    std::vector<listen_run> marks;
    auto collect = [&](const level_events& events) {
        for (int i = 0; i < events.count; ++i)
            if (!events.calls[i].space_so_far && events.calls[i].run.mark) marks.push_back(events.calls[i].run);
    };
    level_events events;
    for (std::size_t i = 0; i < samples.size(); ++i) {
        bool fresh = false;
        if (copying) in.copied_since_s = std::max(0.0, static_cast<double>(i) / 500 - 1);
        levels_begin(&k, samples[i], static_cast<std::int64_t>(i), average, &fresh);
        levels_step(&k, samples[i], static_cast<std::int64_t>(i), in, &events);
        collect(events);
    }
    levels_end_pending(&k, in, &events);
    collect(events);
    levels_end_mark(&k, in, &events);
    collect(events);
    events = {};
    levels_pass_queued(&k, &events);
    collect(events);
    return marks;
}

// The key-up envelope wandering as noise does: uniform steps from a fixed
// generator through the dot average, a spread of about half the key-up
// level of 0.01, added to the samples.
void add_wander(std::vector<float>* samples, int average)
{
    std::uint32_t state = 12345;
    std::vector<double> steps;
    for (std::size_t i = 0; i < samples->size(); ++i) {
        state = state * 1664525u + 1013904223u;
        steps.push_back(static_cast<double>(state >> 8) / (1u << 24));
        double sum = 0;
        for (int k = 0; k < average && k <= static_cast<int>(i); ++k) sum += steps[i - static_cast<std::size_t>(k)];
        (*samples)[i] += static_cast<float>(0.01 * std::max(-0.8, 8 * (sum / average - 0.5)));
    }
}

// A slow fade 20 dB deep whose bottom leaves the marks only 10-12 dB over
// the key-up level, on a key-up envelope that wanders as noise does (a
// fixed sequence, smoothed by the dot average, with a spread of about half
// the key-up level): every mark at the bottom is taken, and none of the wander is.
TEST(KeyLevels, EveryMarkIsTakenAtTheBottomOfADeepFade)
{
    struct row {
        const char* name;
        double (*level)(int n, int count);  // over the key-up level of 0.01
    };
    // At the bottom 10^(-1) of 0.3 is 3 key-up levels: marks 12 dB over it;
    // 10^(-1) of 0.25: 11 dB; 10^(-1.05) of 0.25: 10 dB.
    const row rows[] = {
        {"one fade down and back, to 12 dB", [](int n, int count) {
             return 0.3 * std::pow(10.0, -0.5 + 0.5 * std::cos(2 * std::numbers::pi * n / count));
         }},
        {"two fades, 6 s each, to 11 dB", [](int n, int count) {
             return 0.25 * std::pow(10.0, -0.5 + 0.5 * std::cos(4 * std::numbers::pi * n / count));
         }},
        {"one fade to 10 dB", [](int n, int count) {
             return 0.25 * std::pow(10.0, -0.525 + 0.525 * std::cos(2 * std::numbers::pi * n / count));
         }},
    };
    // K R M E at 20 WPM, as above, four times: 12 s.
    std::string pattern = "...........===.=.===...=.===.=...===.===...=......";
    std::string text;
    for (int i = 0; i < 4; ++i) text += pattern;
    const int unit = 30;
    const int average = 25;
    for (const row& r : rows) {
        SCOPED_TRACE(r.name);
        envelope_of e = make_envelope(text, unit, average, 0.01, r.level);
        add_wander(&e.samples, average);
        std::vector<listen_run> marks = marks_found(e.samples, average);
        EXPECT_EQ(marks.size(), e.marks.size());
        if (marks.size() != e.marks.size()) continue;
        for (std::size_t i = 0; i < marks.size(); ++i) {
            SCOPED_TRACE(i);
            // Each mark is found over its keyed span (a weak mark's edges,
            // placed against its own level, come within half a dot).
            EXPECT_NEAR(marks[i].start_s, (e.marks[i].first - 1.5) / 500, 0.03);
            EXPECT_NEAR(marks[i].end_s, (e.marks[i].second - 1.5) / 500, 0.03);
        }
    }
}

// Fades of 4.5 s whose bottom leaves the marks 11 dB over the key-up level
// (under the threshold of four key-up levels a fade gives), on the
// wandering key-up envelope above. While a signal is being copied every mark
// is taken, the weak ones at the bottom too; with nothing copied, some at
// the bottom are lost, as before: speech and noise, whose levels wander as
// deep, would print characters otherwise.
TEST(KeyLevels, TheBottomOfADeepFadeWhileASignalIsCopied)
{
    struct row {
        const char* name;
        double top;     // the key-down level at the top, over the key-up level of 0.01
        bool copying;
    };
    const row rows[] = {
        {"20 dB deep, copied", 0.3, true},
        {"29 dB deep, copied", 1.0, true},
        {"20 dB deep, nothing copied", 0.3, false},
        {"29 dB deep, nothing copied", 1.0, false},
    };
    // K R M E at 20 WPM with word gaps, eight times: 19 s.
    std::string pattern = "===.=.===...=.===.=...===.===...=.......";
    std::string text = "...........";
    for (int i = 0; i < 8; ++i) text += pattern;
    const int unit = 30;
    const int average = 25;
    for (const row& r : rows) {
        SCOPED_TRACE(r.name);
        static double top = 0;
        top = r.top;
        envelope_of e = make_envelope(text, unit, average, 0.01, [](int n, int count) {
            const double bottom = 0.025;
            double depth = std::log10(top / bottom);
            return top * std::pow(10.0, -depth / 2 + depth / 2 * std::cos(8 * std::numbers::pi * n / count));
        });
        add_wander(&e.samples, average);
        std::vector<listen_run> marks = marks_found(e.samples, average, r.copying);
        if (!r.copying) {
            EXPECT_LT(marks.size(), e.marks.size());
            continue;
        }
        EXPECT_EQ(marks.size(), e.marks.size());
        if (marks.size() != e.marks.size()) continue;
        for (std::size_t i = 0; i < marks.size(); ++i) {
            SCOPED_TRACE(i);
            EXPECT_NEAR(marks[i].start_s, (e.marks[i].first - 1.5) / 500, 0.03);
            EXPECT_NEAR(marks[i].end_s, (e.marks[i].second - 1.5) / 500, 0.03);
        }
    }
}

// Flutter: a strong signal (the key-down level 40 dB over the key-up level)
// fading 12 dB several times a second, irregularly, so that a dash spans a
// dip and a dot may sit at the bottom of one. Every keyed mark comes out as
// one mark over its keyed span: no dash split by a dip, no dot lost in one.
TEST(KeyLevels, FlutterSplitsNoMarkAndLosesNone)
{
    struct row {
        const char* name;
        double cycle_s;   // of the flutter, varied by a third along the text
        double depth_db;
    };
    const row rows[] = {
        {"12 dB, 5 a second", 0.2, 12},
        {"12 dB, 7 a second", 0.14, 12},
        {"10 dB, 5 a second", 0.2, 10},
        {"10 dB, 4 a second", 0.25, 10},
        {"8 dB, 3 a second", 0.33, 8},
    };
    // K R M E at 20 WPM with word gaps, six times: 14 s.
    std::string pattern = "===.=.===...=.===.=...===.===...=.......";
    std::string text = "...........";
    for (int i = 0; i < 6; ++i) text += pattern;
    const int unit = 30;
    const int average = 25;
    for (const row& r : rows) {
        SCOPED_TRACE(r.name);
        static row now{};
        now = r;
        envelope_of e = make_envelope(text, unit, average, 0.01, [](int n, int) {
            // The phase runs faster and slower by a third, over 3.1 s.
            double t = n / 500.0;
            double phase = t / now.cycle_s + 0.33 / (2 * std::numbers::pi) * 3.1 / now.cycle_s *
                                                 std::sin(2 * std::numbers::pi * t / 3.1);
            double dip = 0.5 - 0.5 * std::cos(2 * std::numbers::pi * phase);
            return std::pow(10.0, -now.depth_db / 20 * dip);
        });
        std::vector<listen_run> marks = marks_found(e.samples, average);
        EXPECT_EQ(marks.size(), e.marks.size());
        if (marks.size() != e.marks.size()) continue;
        for (std::size_t i = 0; i < marks.size(); ++i) {
            SCOPED_TRACE(i);
            // A mark that begins or ends in a dip rises or falls slowly:
            // its edges come within two thirds of a dot.
            EXPECT_NEAR(marks[i].start_s, (e.marks[i].first - 1.5) / 500, 0.04);
            EXPECT_NEAR(marks[i].end_s, (e.marks[i].second - 1.5) / 500, 0.04);
        }
    }
}

TEST(SoftDecision, TheCodeTheEnvelopeFitsBest)
{
    struct row {
        const char* name;
        const char* keyed;     // what the envelope holds, one character per dot
        double weak_level;     // of the marks keyed '-' (a weak element)
        const char* read;      // the hard reading, dots and dashes
        bool heard_from_start; // the envelope kept reaches back before the character
        const char* expected;
    };
    const row rows[] = {
        {"a dot lost in a fade: M read, K keyed", "===.-.===", 0.35, "--", true, "-.-"},
        {"a right reading stays", "=.===.=", 1, ".-.", true, ".-."},
        {"a dash read as a dot: R read, K keyed", "===.=.===", 1, ".-.", true, "-.-"},
        {"not all heard since the last rewind: left alone", "===.-.===", 0.35, "--", false, "--"},
    };
    const int unit = 30;
    const int average = 25;
    for (const row& r : rows) {
        SCOPED_TRACE(r.name);
        // Silence, the character, silence.
        std::string pattern = std::string("......") + r.keyed + "......";
        std::vector<float> history(KEY_LEVELS_HISTORY, 0.01F);
        std::vector<double> keyed;
        for (char c : pattern)
            for (int k = 0; k < unit; ++k) keyed.push_back(c == '=' ? 1.0 : c == '-' ? r.weak_level : 0.0);
        for (std::size_t i = 0; i < keyed.size(); ++i) {
            double sum = 0;
            for (int k = 0; k < average && static_cast<int>(i) - k >= 0; ++k) sum += keyed[i - static_cast<std::size_t>(k)];
            history[i] = static_cast<float>(0.01 + sum / average);
        }
        envelope_view v;
        v.history = history.data();
        v.history_size = KEY_LEVELS_HISTORY;
        v.count = static_cast<std::int64_t>(keyed.size());
        v.from = r.heard_from_start ? 0 : 6 * unit;
        v.average_samples = average;
        v.rate_hz = 500;
        v.clock.work_rate_hz = 500;
        v.floor = 0.01;
        double start_s = (6 * unit - 0.5) / 500;
        double end_s = ((6 + std::string(r.keyed).size()) * unit - 0.5) / 500;
        std::uint8_t elements[LISTEN_MAX_ELEMENTS];
        int count = 0;
        for (const char* p = r.read; *p != '\0'; ++p) elements[count++] = *p == '-' ? 1 : 0;
        soft_decide(v, 0.06, start_s, end_s, elements, &count);
        std::string got;
        for (int i = 0; i < count; ++i) got += elements[i] != 0 ? '-' : '.';
        EXPECT_EQ(got, r.expected);
    }
}

}  // namespace
