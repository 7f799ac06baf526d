/*
 * Checks parse_atoi against a table of texts: leading white space and a sign are accepted, reading
 * stops at the first character that is no digit, and text without digits gives 0.
 */
#include "app/options.h"

#include <gtest/gtest.h>

namespace {

TEST(ParseAtoi, ReadsLikeTheCLibraryAndKeepsTheLow32Bits)
{
    // The expected values are the low half of a 64-bit number: 4294967297 is 2^32 + 1 and gives 1.
    const struct {
        const char* text;
        std::uint32_t value;
    } cases[] = {
        {"44100", 44100},
        {"  +12abc", 12},
        {"\t\n\v\f\r7", 7},
        {"-1", 0xFFFFFFFFu},
        {"", 0},
        {"abc", 0},
        {"+", 0},
        {"- 5", 0},
        {"2147483648", 2147483648u},
        {"4294967296", 0},
        {"4294967297", 1},
        {"9223372036854775807", 0xFFFFFFFFu},
        {"9223372036854775808", 0xFFFFFFFFu},  // saturates at the 64-bit maximum
        {"99999999999999999999999", 0xFFFFFFFFu},
        {"-9223372036854775808", 0},
        {"-99999999999999999999999", 0},  // saturates at the 64-bit minimum
        {"0x10", 0},
        {"007", 7},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.text);
        EXPECT_EQ(parse_atoi(c.text), c.value);
    }
}

}  // namespace
