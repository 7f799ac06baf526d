#include "skimmer/spot_format.h"

#include <gtest/gtest.h>

#include <cstring>
#include <string>

namespace {

spot make_spot(const char* call, double khz, spot_kind kind, double snr_db, double wpm, double time_s)
{
    spot s{};
    std::strncpy(s.call, call, CALL_SIGN_MAX_CHARS);
    s.kind = kind;
    s.frequency_khz = khz;
    s.snr_db = snr_db;
    s.wpm = wpm;
    s.time_s = time_s;
    return s;
}

// 2027-01-02T12:00:00Z
constexpr double START_UTC_S = 1798891200;

// The line byte for byte: every field at its column; a long field pushes
// the next one only as far as it must, and nothing is ever cut, so the time
// stays in columns 71-75 while the line has room.
TEST(SpotClusterLine, PutsEachFieldInItsColumn)
{
    struct line_case {
        spot s;
        const char* spotter;
        const char* line;
    } cases[] = {
        {make_spot("K1ABC", 14025.3, spot_kind::cq, 24.4, 21.6, 34 * 60 + 59.9), "N0CALL-#",
         "DX de N0CALL-#:  14025.3  K1ABC        CW    24 dB  22 WPM  CQ        1234Z"},
        {make_spot("DL2XYZ", 3512.0, spot_kind::dx, -2.6, 8, 0), "DL1AB-#",
         "DX de DL1AB-#:    3512.0  DL2XYZ       CW    -3 dB   8 WPM  DX        1200Z"},
        {make_spot("OH2B", 28201.5, spot_kind::beacon, 9, 12, 11 * 3600 + 59 * 60), "W1AW",
         "DX de W1AW:      28201.5  OH2B         CW     9 dB  12 WPM  BEACON    2359Z"},
        {make_spot("VP2E/K1ABC/QRP", 144050.1, spot_kind::cq, 105, 45, 0), "SPOTTER-#",
         "DX de SPOTTER-#: 144050.1  VP2E/K1ABC/QRP CW   105 dB  45 WPM  CQ     1200Z"},
        {make_spot("K1A", 1830.0, spot_kind::dx, 0, 30, 86400), "LONGSPOTTER-#",
         "DX de LONGSPOTTER-#: 1830.0  K1A       CW     0 dB  30 WPM  DX        1200Z"},
    };
    for (const line_case& c : cases) {
        SCOPED_TRACE(c.line);
        std::string line = spot_cluster_line(c.s, c.spotter, START_UTC_S);
        EXPECT_EQ(line, c.line);
        EXPECT_EQ(line.size(), 75u);
        EXPECT_EQ(line[70 - 1], ' ');
    }
    // The fixed columns of the ordinary line (counted from 1).
    std::string line = spot_cluster_line(cases[0].s, "N0CALL-#", START_UTC_S);
    EXPECT_EQ(line.size(), 75u);
    EXPECT_EQ(line.substr(0, 6), "DX de ");
    EXPECT_EQ(line.substr(17, 7), "14025.3");  // ends in column 24
    EXPECT_EQ(line.substr(26, 12), "K1ABC       ");
    EXPECT_EQ(line.substr(39, 2), "CW");
    EXPECT_EQ(line.substr(60, 2), "CQ");
    EXPECT_EQ(line.substr(70, 5), "1234Z");
}

TEST(SpotLines, TsvAndJsonHoldTheSameFields)
{
    spot s = make_spot("DL/K1ABC", 7012.5, spot_kind::cq, 17.5, 24.4, 3661.2);
    EXPECT_EQ(spot_tsv_line(s, "N0CALL-#", START_UTC_S),
              "2027-01-02T13:01:01Z\tN0CALL-#\t7012.5\tDL/K1ABC\tCW\t18\t24\tCQ");
    EXPECT_EQ(spot_json_line(s, "N0CALL-#", START_UTC_S),
              "{\"time\":\"2027-01-02T13:01:01Z\",\"spotter\":\"N0CALL-#\",\"frequency_khz\":7012.5,"
              "\"call\":\"DL/K1ABC\",\"mode\":\"CW\",\"snr_db\":18,\"wpm\":24,\"kind\":\"CQ\"}");
    // A spotter's name is the user's: quotes and control bytes are escaped.
    EXPECT_NE(spot_json_line(s, "A\"B\\\n", START_UTC_S).find("\"spotter\":\"A\\\"B\\\\\\u000a\""),
              std::string::npos);
}

}  // namespace
