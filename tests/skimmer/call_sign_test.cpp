#include "skimmer/call_sign.h"

#include <gtest/gtest.h>

#include <string>

namespace {

struct shape_case {
    const char* word;
    const char* base;  // nullptr: no call
};

// Calls of every common shape, and the words of a QSO that must never be
// taken for one, some of them a keying error away from a call's shape.
TEST(CallSignShape, TellsCallsFromWords)
{
    const shape_case cases[] = {
        // one-letter prefixes of the series allocated whole
        {"K1ABC", "K1ABC"}, {"W1AW", "W1AW"}, {"N2A", "N2A"}, {"G4XYZ", "G4XYZ"},
        {"F5ABC", "F5ABC"}, {"I2ABC", "I2ABC"}, {"R3AA", "R3AA"}, {"M0ABC", "M0ABC"},
        {"B4AAA", "B4AAA"},
        // two-character prefixes, letters and figures
        {"DL2XYZ", "DL2XYZ"}, {"JA1ABC", "JA1ABC"}, {"VK2ABC", "VK2ABC"}, {"KH6XX", "KH6XX"},
        {"9A1A", "9A1A"}, {"4X4AA", "4X4AA"}, {"A61AB", "A61AB"}, {"E73A", "E73A"},
        {"2E0ABC", "2E0ABC"}, {"S57A", "S57A"}, {"OH2BH", "OH2BH"}, {"ZS6ABC", "ZS6ABC"},
        {"UA9ABCD", "UA9ABCD"},
        // three-character prefixes
        {"3DA0RU", "3DA0RU"},
        // portable and prefix forms
        {"DL/K1ABC", "K1ABC"}, {"K1ABC/P", "K1ABC"}, {"K1ABC/QRP", "K1ABC"}, {"K1ABC/MM", "K1ABC"},
        {"K1ABC/3", "K1ABC"}, {"KH6/K1ABC", "K1ABC"}, {"VP2E/K1ABC/P", "K1ABC"},
        {"K1ABC/KH6", "K1ABC"},
        // never calls: no digit, no suffix, no allocated series, reports
        {"TEST", nullptr}, {"CQ", nullptr}, {"DE", nullptr}, {"5NN", nullptr}, {"599", nullptr},
        {"73", nullptr}, {"QRZ", nullptr}, {"QRL", nullptr}, {"QSL", nullptr}, {"NAME", nullptr},
        {"TU", nullptr}, {"TU5NN", nullptr}, {"K1ABC5NN", nullptr}, {"20M", nullptr},
        {"1ST", nullptr}, {"K1", nullptr}, {"QA1ABC", nullptr}, {"0A1A", nullptr}, {"1A0KM", nullptr},
        {"A1ABC", nullptr},   // A1 begins no series
        {"D1ABC", nullptr},   // a prefix of one letter not allocated whole
        {"4N1AA", nullptr},   // no 4N series
        {"K1ABCDE", nullptr}, // suffix of five letters
        {"K12ABC", nullptr},  // two digits, no letter in the prefix's second place
        {"KK1ABC1", nullptr}, // ends in a digit
        {"k1abc", nullptr}, {"K1A*C", nullptr}, {"K1ABC/", nullptr}, {"/K1ABC", nullptr},
        {"K1ABC/P/P/P", nullptr}, {"K1ABC/XYZQ", nullptr}, {"", nullptr},
    };
    for (const shape_case& c : cases) {
        SCOPED_TRACE(c.word);
        std::string_view base = "unset";
        bool found = call_sign_shape(c.word, &base);
        EXPECT_EQ(found, c.base != nullptr);
        EXPECT_EQ(base, c.base != nullptr ? c.base : "unset");
    }
}

TEST(CallSignDistance, CountsChangedAddedAndDroppedCharacters)
{
    struct distance_case {
        const char* a;
        const char* b;
        int limit;
        int distance;
    } cases[] = {
        {"K1ABC", "K1ABC", 3, 0}, {"K1ABC", "K1ABD", 3, 1}, {"K1ABC", "K1AB", 3, 1},
        {"K1ABC", "EK1ABC", 3, 1}, {"K1ABC", "DL2XYZ", 3, 3}, {"K1ABC", "DL2XYZ", 10, 6},
        {"", "ABC", 5, 3},
    };
    for (const distance_case& c : cases) {
        SCOPED_TRACE(std::string(c.a) + " " + c.b);
        EXPECT_EQ(call_sign_distance(c.a, c.b, c.limit), c.distance);
        EXPECT_EQ(call_sign_distance(c.b, c.a, c.limit), c.distance);
    }
}

}  // namespace
