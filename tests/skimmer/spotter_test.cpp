#include "skimmer/spotter.h"

#include <gtest/gtest.h>

#include <cstring>
#include <string>
#include <vector>

namespace {

// The items a channel's listener gives for `text`, keyed from `start_s` at
// `wpm`: each character 8 dots long with 3 dots between, 7 between words;
// a '\n' is a line break after 3 s of silence. `weak` characters (by index
// in the text) get `weak_snr_db`, the others `snr_db`.
struct keyed {
    double start_s = 0;
    double wpm = 25;
    double snr_db = 20;
    std::vector<std::size_t> weak;
    double weak_snr_db = 2;
};

std::vector<listened_char> items_of(const std::string& text, const keyed& k, double* end_s = nullptr)
{
    std::vector<listened_char> items;
    double dot = 1.2 / k.wpm;
    double t = k.start_s;
    bool after_char = false;
    bool pending_gap = false;
    for (std::size_t i = 0; i < text.size(); ++i) {
        char c = text[i];
        listened_char item{};
        item.pitch_hz = 700;
        item.wpm = k.wpm;
        item.snr_db = k.snr_db;
        if (c == ' ') {
            if (after_char) pending_gap = true;
            continue;
        }
        if (c == '\n') {
            if (!after_char) continue;
            item.kind = listened_kind::line_break;
            item.start_s = t;
            item.end_s = t + 3;
            items.push_back(item);
            t += 4;
            after_char = false;
            pending_gap = false;
            continue;
        }
        if (pending_gap) {
            item.kind = listened_kind::word_gap;
            item.start_s = t;
            item.end_s = t + 4 * dot;
            items.push_back(item);
            t += 4 * dot;
            pending_gap = false;
        }
        item.kind = listened_kind::character;
        item.start_s = t;
        item.end_s = t + 8 * dot;
        if (std::find(k.weak.begin(), k.weak.end(), i) != k.weak.end()) item.snr_db = k.weak_snr_db;
        item.text[0] = c;
        items.push_back(item);
        t += 11 * dot;
        after_char = true;
    }
    if (end_s != nullptr) *end_s = t;
    return items;
}

struct made_spot {
    std::string call;
    spot_kind kind;
    double khz;
    double time_s;
};

std::vector<made_spot> take_all(spotter* s)
{
    std::vector<made_spot> out;
    spot buffer[8];
    std::size_t n;
    while ((n = spotter_take(s, buffer, 8)) > 0) {
        for (std::size_t i = 0; i < n; ++i) {
            out.push_back({buffer[i].call, buffer[i].kind, buffer[i].frequency_khz, buffer[i].time_s});
        }
    }
    return out;
}

std::vector<made_spot> spots_of(const std::string& text, const keyed& k = {}, double khz = 14025.31)
{
    spotter* s = spotter_create({});
    for (const listened_char& item : items_of(text, k)) EXPECT_TRUE(spotter_feed(s, 1, khz, item));
    spotter_flush(s);
    std::vector<made_spot> out = take_all(s);
    spotter_destroy(s);
    return out;
}

std::string calls_text(const std::vector<made_spot>& spots)
{
    std::string out;
    for (const made_spot& s : spots) {
        if (!out.empty()) out += ' ';
        out += s.call + ":" + spot_kind_text(s.kind);
    }
    return out;
}

// One channel's text and the spots it gives, kind included; "" where it must
// give none.
TEST(Spotter, SpotsConfirmedCallsWithTheirKind)
{
    struct text_case {
        const char* text;
        const char* spots;
    } cases[] = {
        // CQ calls, plain and contest
        {"CQ CQ DE K1ABC K1ABC K", "K1ABC:CQ"},
        {"CQ CQ CQ DE DL/K1ABC DL/K1ABC K", "DL/K1ABC:CQ"},
        {"CQ TEST K1ABC K1ABC TEST", "K1ABC:CQ"},
        {"CQ K1ABC/P", "K1ABC/P:CQ"},                  // once, after CQ, strong
        {"TU K1ABC TEST", "K1ABC:CQ"},                 // a runner's call before TEST
        {"QRZ? DE 9A1A K", "9A1A:CQ"},
        // in a QSO: the sender after DE, not the station called
        {"K1ABC DE DL2XYZ UR RST 599 599 NAME HANS K", "DL2XYZ:DX"},
        {"K1ABC DE DL2XYZ R TNX\nDL2XYZ DE K1ABC FB 73 SK", "DL2XYZ:DX K1ABC:DX"},
        {"DL2XYZ DL2XYZ", "DL2XYZ:DX"},                // repeated
        {"DL2XYZ K", "DL2XYZ:DX"},                     // before K
        // beacons
        {"VVV VVV DE OH2B OH2B", "OH2B:BEACON"},
        {"DE K1ABC K1ABC K1ABC", "K1ABC:BEACON"},
        {"BEACON DE W6WX/B", "W6WX/B:BEACON"},
        // no call confirmed
        {"K1ABC", ""},                                 // once, no context
        {"K1ABC DE DL2XYZ", "DL2XYZ:DX"},              // K1ABC only as the one called
        {"K1ABC 5NN 05", ""},                          // a contest exchange to K1ABC
        {"CQ TEST 5NN 599 TU 73 QRZ QSL QTH", ""},     // words, reports and Q-codes
        {"RST 599 5NN 73 GM TNX FER CALL ES 88 20M 40M 1ST", ""},
        {"CQ CQ DE K1ABC K1ABD K", ""},                // two readings that disagree
        {"CQ DE K1ABC K1ABC K1ABD K", "K1ABC:CQ"},     // the majority wins, the bust is dropped
        {"CQ K1ABC *", ""},                            // an unknown code touches it
        // a run of 200 characters with no gap is no call, and the calls after
        // it are read as ever
        {"EEEEEEEEEEEEEEEEEEEEEEEEEEEEEEEEEEEEEEEEEEEEEEEEEEEEEEEEEEEEEEEEEEEEEEEEEEEEEEEEEEEEEEEEEEEEEEEEEEEEEEEEEEEEEEEEEEEEEEEEEEEEEEEEEEEEEEEEEEEEEEEEEEEEEEEEEEEEEEEEEEEEEEEEEEEEEEEEEEEEEEEEEEEEEEEEEEEEEEEEEE DL2XYZ DL2XYZ", "DL2XYZ:DX"},
    };
    for (const text_case& c : cases) {
        SCOPED_TRACE(c.text);
        EXPECT_EQ(calls_text(spots_of(c.text)), c.spots);
    }
}

// A call read once next to CQ is spotted only when each of its characters
// was strong; read twice, even weak.
TEST(Spotter, NeedsASecondReadingOfAWeakCall)
{
    keyed weak;
    weak.weak = {4, 5};  // "K1" of "CQ K1ABC"
    EXPECT_EQ(calls_text(spots_of("CQ K1ABC", weak)), "");
    weak.weak = {4, 5, 11, 12};  // both readings' "K1"
    EXPECT_EQ(calls_text(spots_of("CQ K1ABC K1ABC", weak)), "K1ABC:CQ");
    weak.weak = {};
    EXPECT_EQ(calls_text(spots_of("CQ K1ABC", weak)), "K1ABC:CQ");
}

TEST(Spotter, GivesFrequencyToATenthAndTheTimeOfTheConfirmingReading)
{
    double end_s = 0;
    keyed k;
    k.start_s = 100;
    std::vector<listened_char> items = items_of("CQ DE K1ABC K1ABC K", k, &end_s);
    spotter* s = spotter_create({});
    for (const listened_char& item : items) spotter_feed(s, 3, 7012.46, item);
    spotter_flush(s);
    spot out[2];
    ASSERT_EQ(spotter_take(s, out, 2), 1u);
    EXPECT_STREQ(out[0].call, "K1ABC");
    EXPECT_DOUBLE_EQ(out[0].frequency_khz, 7012.5);
    EXPECT_EQ(out[0].channel, 3u);
    EXPECT_DOUBLE_EQ(out[0].snr_db, 20);
    EXPECT_DOUBLE_EQ(out[0].wpm, 25);
    // the end of the second reading's last character: 14 characters and
    // 3 word gaps in, 11 dots a character less the 3 after the last.
    double dot = 1.2 / 25;
    EXPECT_NEAR(out[0].time_s, 100 + 14 * 11 * dot - 3 * dot + 3 * 4 * dot, 1e-9);
    spotter_destroy(s);
}

// The same call again: only after the hold time on the same frequency, at
// once where it moved; and one spot for one station copied by two channels.
TEST(Spotter, HoldsRepeatsOnTheSameFrequency)
{
    struct hold_case {
        const char* what;
        double second_start_s;
        double second_khz;
        std::uint32_t second_channel;
        int spots;
    } cases[] = {
        {"a minute later, same frequency", 60, 14025.0, 1, 1},
        {"in the same channel, 0.3 kHz off", 60, 14025.3, 1, 1},
        {"9 minutes later", 540, 14025.0, 1, 1},
        {"after the hold time", 700, 14025.0, 1, 2},
        {"moved 0.5 kHz", 60, 14025.5, 2, 2},
        {"another channel, same signal", 0.5, 14025.0, 2, 1},
    };
    for (const hold_case& c : cases) {
        SCOPED_TRACE(c.what);
        spotter* s = spotter_create({});
        keyed first;
        for (const listened_char& item : items_of("CQ DE K1ABC K1ABC K", first)) spotter_feed(s, 1, 14025.0, item);
        keyed second;
        second.start_s = c.second_start_s;
        for (const listened_char& item : items_of("CQ DE K1ABC K1ABC K", second)) {
            spotter_feed(s, c.second_channel, c.second_khz, item);
            spotter_advance(s, item.end_s);
        }
        spotter_flush(s);
        EXPECT_EQ(take_all(s).size(), static_cast<std::size_t>(c.spots));
        spotter_destroy(s);
    }
}

// Decisions hang on the items alone: advancing often, rarely or never gives
// the same spots; a channel that falls silent is decided by the advance.
TEST(Spotter, DecidesTheSameHoweverItIsAdvanced)
{
    keyed a;
    keyed b;
    b.start_s = 2;
    std::vector<listened_char> one = items_of("CQ DE K1ABC K1ABC K\nK1ABD", a);
    std::vector<listened_char> two = items_of("DL2XYZ DE OH2BH OH2BH K K1ABC K1ABC K K1ABC", b);
    std::vector<std::string> results;
    for (double step : {0.0, 0.1, 5.0, 1000.0}) {
        spotter* s = spotter_create({});
        std::size_t i = 0, j = 0;
        double next_advance = step;
        while (i < one.size() || j < two.size()) {
            bool take_one = j >= two.size() || (i < one.size() && one[i].start_s <= two[j].start_s);
            const listened_char& item = take_one ? one[i++] : two[j++];
            spotter_feed(s, take_one ? 1 : 2, take_one ? 7010.0 : 7020.0, item);
            if (step > 0 && item.end_s >= next_advance) {
                spotter_advance(s, item.end_s);
                next_advance += step;
            }
        }
        spotter_flush(s);
        results.push_back(calls_text(take_all(s)));
        spotter_destroy(s);
    }
    EXPECT_EQ(results[0], "K1ABC:CQ OH2BH:DX K1ABC:DX");
    for (const std::string& r : results) EXPECT_EQ(r, results[0]);

    // Silent after its call: the advance decides it, without a flush.
    spotter* s = spotter_create({});
    for (const listened_char& item : items_of("CQ DE K1ABC K1ABC", a)) spotter_feed(s, 1, 7010.0, item);
    spotter_advance(s, 10);
    EXPECT_TRUE(take_all(s).empty());
    spotter_advance(s, 60);
    EXPECT_EQ(calls_text(take_all(s)), "K1ABC:CQ");
    spotter_destroy(s);
}

TEST(Spotter, RefusesNegativeSettings)
{
    spotter_settings bad;
    bad.hold_s = -1;
    EXPECT_EQ(spotter_create(bad), nullptr);
    bad = {};
    bad.same_khz = -0.1;
    EXPECT_EQ(spotter_create(bad), nullptr);
    spotter_destroy(nullptr);
}

}  // namespace
