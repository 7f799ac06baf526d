// The reader on exact runs: a weak signal whose first measure of the speed
// is wrong (its first marks broken by noise, or noise before it) is
// measured again once the speed stops fitting its marks, and the runs since
// the last item are read again, by the reader itself or from the caller's
// replay.

#include <gtest/gtest.h>

#include <cstdint>
#include <string>
#include <vector>

#include "listen/code_table.h"
#include "listen/listen_reader.h"

namespace {

constexpr double DOT_S = 0.06;  // 20 WPM
constexpr double WPM = 20;
constexpr char TEXT[] = "CQ CQ DE K1ABC K";

// The elements of character `c` ('.' and '-').
std::string elements_of(char c)
{
    for (int i = 0; i < listen_code_count(); ++i) {
        const char* text = nullptr;
        std::uint32_t code = listen_code_at(i, &text);
        if (text[0] != c || text[1] != '\0') continue;
        std::uint8_t elements[LISTEN_MAX_ELEMENTS];
        int count = listen_unpack_code(code, elements);
        std::string out;
        for (int k = 0; k < count; ++k) out += elements[k] != 0 ? '-' : '.';
        return out;
    }
    return "";
}

struct runs_of {
    std::vector<listen_run> runs;
    double t = 0.1;
    void add(bool mark, double length_s)
    {
        runs.push_back({mark, t, t + length_s, mark ? 12.0 : 0.0});
        t += length_s;
    }
};

// TEXT keyed exactly at 20 WPM, after `blips` marks of noise (12 to 30 ms,
// 50 to 120 ms apart), with the elements of its first `broken` characters
// cut by noise into pieces of a fifth of a dot or so (a dash into three),
// and 3 s of silence after it.
std::vector<listen_run> keyed(int blips, int broken)
{
    static const double blip_s[] = {0.012, 0.02, 0.015, 0.03, 0.011, 0.018, 0.025, 0.014};
    static const double apart_s[] = {0.06, 0.09, 0.05, 0.12, 0.07, 0.1, 0.08, 0.3};
    runs_of r;
    for (int i = 0; i < blips; ++i) {
        r.add(true, blip_s[i]);
        r.add(false, apart_s[i]);
    }
    int index = 0;
    for (const char* p = TEXT; *p != '\0'; ++p, ++index) {
        if (*p == ' ') {
            r.runs.back().end_s += 4 * DOT_S;
            r.t += 4 * DOT_S;
            continue;
        }
        std::string code = elements_of(*p);
        for (std::size_t k = 0; k < code.size(); ++k) {
            double after_s = k + 1 < code.size() ? DOT_S : 3 * DOT_S;
            if (index < broken) {
                int pieces = code[k] == '-' ? 3 : 1;
                for (int q = 0; q < pieces; ++q) {
                    r.add(true, (q == 1 ? 0.26 : 0.2) * DOT_S);
                    r.add(false, q + 1 < pieces ? 0.25 * DOT_S : after_s);
                }
            } else {
                r.add(true, code[k] == '-' ? 3 * DOT_S : DOT_S);
                r.add(false, after_s);
            }
        }
    }
    r.runs.back().end_s += 3;
    return r.runs;
}

struct read_out {
    std::string text;          // characters, ' ' for word gaps
    std::vector<double> wpm;   // of each character
    int replays = 0;
};

// Reads `runs` at `snr_db`; with `replay`, feeds the runs again from where
// the reader asks, as the listener does from its delay line.
read_out read(const std::vector<listen_run>& runs, double snr_db, bool replay)
{
    std::vector<listened_char> items;
    listen_reader reader{};
    reader_reset(&reader, &items, replay);
    reader_input in;
    in.pitch_hz = 700;
    in.snr_db = snr_db;
    read_out out;
    for (std::size_t i = 0; i < runs.size(); ++i) {
        reader_step step = reader_run(&reader, runs[i], in);
        if (!step.replay) continue;
        reader_start_replay(&reader);
        ++out.replays;
        // Again from the first run at or after the time asked.
        std::size_t from = 0;
        while (from < runs.size() && runs[from].start_s < step.replay_from_s - 1e-9) ++from;
        EXPECT_LE(from, i);
        i = from - 1;  // the loop's step brings it to `from`
    }
    reader_flush(&reader, in);
    for (const listened_char& c : items) {
        if (c.kind == listened_kind::character) {
            out.text += c.text;
            out.wpm.push_back(c.wpm);
        } else {
            out.text += ' ';
        }
    }
    return out;
}

bool ends_with(const std::string& text, const std::string& end)
{
    return text.size() >= end.size() && text.compare(text.size() - end.size(), end.size(), end) == 0;
}

TEST(ListenReader, AWeakSignalsWrongFirstSpeedIsMeasuredAgain)
{
    struct test_case {
        const char* what;
        int blips;
        int broken;
        const char* ends;  // what the text ends with
    };
    const test_case cases[] = {
        {"exact keying", 0, 0, TEXT},
        // The first measure takes the pieces for dots of the fastest speed;
        // nothing is read at it, and the whole marks after them show the
        // speed again.
        {"first two characters broken", 0, 2, "K1ABC K"},
        {"first three characters broken", 0, 4, "K1ABC K"},
        // Noise before the keying: the first measure is of the noise.
        {"noise before the keying", 8, 0, "CQ DE K1ABC K"},
    };
    for (const test_case& c : cases) {
        for (bool replay : {false, true}) {
            SCOPED_TRACE(std::string(c.what) + (replay ? ", replayed" : ", read by the reader"));
            read_out out = read(keyed(c.blips, c.broken), -8, replay);
            EXPECT_TRUE(ends_with(out.text, c.ends)) << out.text;
            // None read at the speed of the pieces (twice the keyed one and
            // more), and the last five at the keyed speed.
            ASSERT_GE(out.wpm.size(), 6U) << out.text;
            for (std::size_t i = 0; i < out.wpm.size(); ++i) {
                EXPECT_LT(out.wpm[i], 1.3 * WPM) << "character " << i << " of " << out.text;
                if (i + 5 >= out.wpm.size()) {
                    EXPECT_NEAR(out.wpm[i], WPM, 0.1 * WPM) << "character " << i << " of " << out.text;
                }
            }
            if (replay) {
                EXPECT_GE(out.replays, 1);
            }
        }
    }
}

}  // namespace
