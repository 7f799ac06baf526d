// What vellotap-listen makes of the listener's items: the plain text and its
// blanks and line ends, the TSV lines, and the words of its messages.

#include "tools/listen/listen.h"

#include <gtest/gtest.h>

#include <cstdio>
#include <cstring>
#include <limits>
#include <string>
#include <vector>

namespace {

// The fractions are picked to show rounding to one decimal: 700.04 prints as 700.0, 19.96 carries
// over to 20.0, and -3.25, an exact tie in binary, is expected as -3.2.
listened_char item(listened_kind kind, const char* text = "", double start_s = 0)
{
    // The zeroed text matters: strncpy below stops one byte short of the array, so a text that
    // fills it still ends in a null.
    listened_char c{};
    c.kind = kind;
    c.start_s = start_s;
    c.end_s = start_s + 0.1;
    c.pitch_hz = 700.04;
    c.wpm = 19.96;
    c.snr_db = -3.25;
    std::strncpy(c.text, text, sizeof c.text - 1);
    return c;
}

// Both carry an empty text and start 0, so the words "space" and "newline" expected in records can
// come only from the kind.
const listened_char GAP = item(listened_kind::word_gap);
const listened_char BREAK = item(listened_kind::line_break);

listened_char ch(const char* text, double start_s = 0)
{
    return item(listened_kind::character, text, start_s);
}

// Everything `items` print, ended as the end of an input ends them.
std::string printed(const std::vector<listened_char>& items, bool tsv)
{
    // open_memstream allocates the buffer and brings pointer and size up to date on a flush or
    // close, so the stream is closed before the copy; the caller then frees the buffer.
    char* buffer = nullptr;
    std::size_t size = 0;
    std::FILE* out = open_memstream(&buffer, &size);
    // One printer serves the whole list, as a gap's effect depends on what came before it and what
    // follows.
    text_printer printer;
    printer.style = tsv ? item_style::tsv : item_style::plain;
    for (const listened_char& c : items) {
        EXPECT_TRUE(print_item(&printer, c, out));
    }
    EXPECT_TRUE(finish_text(&printer, out));
    std::fclose(out);
    std::string text(buffer, size);
    std::free(buffer);
    return text;
}

TEST(ListenOutput, PlainTextSpacing)
{
    const struct {
        const char* name;
        std::vector<listened_char> items;
        const char* expected;
    } cases[] = {
        {"nothing", {}, ""},
        {"words", {ch("C"), ch("Q"), GAP, ch("D"), ch("E")}, "CQ DE\n"},
        {"no blank before the first or after the last word", {GAP, ch("K"), GAP}, "K\n"},
        {"one blank for two gaps", {ch("A"), GAP, GAP, ch("B")}, "A B\n"},
        {"a line break replaces the gap", {ch("A"), GAP, BREAK, ch("B")}, "A\nB\n"},
        {"no empty lines", {BREAK, ch("A"), BREAK, BREAK, GAP, ch("B"), BREAK}, "A\nB\n"},
        {"prosigns and UTF-8", {ch("<SK>"), GAP, ch("\xC3\x89"), ch("*")}, "<SK> \xC3\x89*\n"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(printed(c.items, false), c.expected);
    }
}

TEST(ListenOutput, TsvLines)
{
    // Unlike plain text, a trailing gap or break gets its own line here, and finish_text adds
    // nothing after the last record.
    EXPECT_EQ(printed({ch("C", 0.1025), GAP, ch("<AR>", 12.5), BREAK}, true),
              "0.102\t700.0\t20.0\t-3.2\tC\n"
              "0.000\t700.0\t20.0\t-3.2\tspace\n"
              "12.500\t700.0\t20.0\t-3.2\t<AR>\n"
              "0.000\t700.0\t20.0\t-3.2\tnewline\n");
}

// The records' extra fields, and JSON's strings: every byte that is no
// part of UTF-8, and every control byte, escaped so that a parser takes them.
TEST(ListenOutput, RecordFields)
{
    record_fields fields;
    fields.channel = true;
    fields.file = true;
    fields.file_name = "a\tb\"\\.wav";
    const auto record = [&](item_style style, const listened_char& item) {
        char* buffer = nullptr;
        std::size_t size = 0;
        std::FILE* out = open_memstream(&buffer, &size);
        EXPECT_TRUE(write_record(style, fields, item, 3, out));
        std::fclose(out);
        std::string text(buffer, size);
        std::free(buffer);
        return text;
    };
    // A raw tab in the file name would start a new column, so it becomes a backslash and a t;
    // quote and backslash stay as they are.
    EXPECT_EQ(record(item_style::tsv, ch("C", 0.1025)), "0.102\t700.0\t20.0\t-3.2\tC\t3\ta\\tb\"\\.wav\n");
    EXPECT_EQ(record(item_style::json, GAP),
              "{\"start_s\":0.000,\"pitch_hz\":700.0,\"wpm\":20.0,\"snr_db\":-3.2,\"text\":\"space\","
              "\"channel\":3,\"file\":\"a\\u0009b\\\"\\\\.wav\"}\n");
    listened_char odd = ch("<SK>");
    // JSON has no number for infinity, so null is expected.
    odd.snr_db = -std::numeric_limits<double>::infinity();
    EXPECT_NE(record(item_style::json, odd).find("\"snr_db\":null,\"text\":\"<SK>\""), std::string::npos);

    EXPECT_EQ(json_string("\xC3\x89t\xC3\xA9"), "\"\xC3\x89t\xC3\xA9\"");
    // Bad bytes are replaced one by one: FF gives one mark, C3 before "(" one with the bracket
    // kept, and the cut-off E2 82 two. The valid four-byte character at the end passes unchanged.
    EXPECT_EQ(json_string("\xFF\xC3(\xE2\x82\x1b\x7f\xF0\x9F\x98\x80"),
              "\"\\ufffd\\ufffd(\\ufffd\\ufffd\\u001b\\u007f\xF0\x9F\x98\x80\"");
    // An encoded surrogate (ED A0 80) and an overlong slash (C0 AF) are well-shaped but not valid
    // UTF-8, hence five marks for five bytes.
    EXPECT_EQ(json_string("\xED\xA0\x80\xC0\xAF"), "\"\\ufffd\\ufffd\\ufffd\\ufffd\\ufffd\"");
}

TEST(ListenOutput, ShellQuotingAndProgress)
{
    EXPECT_EQ(shell_quote("in.mp3"), "in.mp3");
    EXPECT_EQ(shell_quote("dir/a-b_c,1+2@x=y%:.wav"), "dir/a-b_c,1+2@x=y%:.wav");
    EXPECT_EQ(shell_quote("my song.mp3"), "'my song.mp3'");
    // Nothing can be escaped inside single quotes, so the quote is closed, an escaped one added
    // and a new one opened; $HOME stays literal.
    EXPECT_EQ(shell_quote("it's $HOME"), "'it'\\''s $HOME'");
    EXPECT_EQ(shell_quote(""), "''");

    // 1530 s is 0:25:30: the position shows hours because the total reaches one. Shorter totals,
    // below, give minutes and seconds only.
    EXPECT_EQ(progress_text("a.wav", 0.425, 25.5 * 60, 3600), "a.wav 42% (0:25:30 of 1:00:00)");
    EXPECT_EQ(progress_text("a.wav", 1.0, 95, 95), "a.wav 100% (1:35 of 1:35)");
    EXPECT_EQ(progress_text("a.wav", 0, 0, 61), "a.wav 0% (0:00 of 1:01)");
}

}  // namespace
