// The scope's analysis against the detector and decoder it shows, its window,
// its listing, and its picture as an XML document.

#include "tools/scope/scope.h"

#include <gtest/gtest.h>

#include <cstdio>
#include <cstdlib>
#include <string>
#include <vector>

#include "morse/decoder.h"
#include "support/xml_document.h"

namespace {

// Blocks of samples for a run-length pattern, alternately on and off from
// `first_on`: the level of an on block is `on_level` (every sample
// -on_level - 1, which rectifies to on_level), of an off block 0.
std::vector<std::int16_t> keyed_blocks(bool first_on, const std::vector<int>& lengths,
                                       int on_level = 10000)
{
    std::vector<std::int16_t> samples;
    bool on = first_on;
    for (int length : lengths) {
        samples.insert(samples.end(), static_cast<std::size_t>(length) * BLOCK_SAMPLES,
                       on ? static_cast<std::int16_t>(-on_level - 1) : 0);
        on = !on;
    }
    return samples;
}

// The run lengths of `code` at 12 blocks a unit, after a lead of three units:
// '.' and '-' are elements with a unit between them, ' ' a letter gap, '/' a
// word gap, and a tail of one unit ends the recording.
std::vector<int> code_runs(const std::string& code)
{
    const int unit = 12;
    std::vector<int> lengths = {3 * unit};
    for (std::size_t i = 0; i < code.size(); ++i) {
        char c = code[i];
        if (c == ' ' || c == '/') {
            lengths.back() = c == ' ' ? 3 * unit : 7 * unit;
            continue;
        }
        lengths.push_back(c == '.' ? unit : 3 * unit);
        lengths.push_back(unit);
    }
    return lengths;
}

// 200 pixels a second, the default scale.
constexpr double DETAIL_PIXELS_PER_BLOCK = 0.5;

scope_analysis analyse(std::vector<std::int16_t> samples, scope_window window = {0, INT32_MAX},
                       double pixels_per_block = DETAIL_PIXELS_PER_BLOCK)
{
    scope_analysis analysis;
    analyse_keying(samples.data(), static_cast<std::int32_t>(samples.size()), 8000, window,
                   pixels_per_block, &analysis);
    return analysis;
}

std::string decoded_text(const std::vector<morse_symbol>& symbols)
{
    const auto count = static_cast<std::int32_t>(symbols.size());
    std::string room(decoded_room_size(count, false), '\0');
    room.resize(decode_morse(symbols.data(), count, room.data(), false));
    return room;
}

std::string listing(const scope_analysis& analysis, scope_window window)
{
    char* bytes = nullptr;
    std::size_t size = 0;
    std::FILE* out = open_memstream(&bytes, &size);
    write_scope_listing(out, analysis, window);
    std::fclose(out);
    std::string text(bytes, size);
    std::free(bytes);
    return text;
}

std::string picture(const scope_analysis& analysis, const char* title)
{
    char* bytes = nullptr;
    std::size_t size = 0;
    std::FILE* out = open_memstream(&bytes, &size);
    write_scope_svg(out, analysis, title);
    std::fclose(out);
    std::string text(bytes, size);
    std::free(bytes);
    return text;
}

const char* class_of(morse_symbol symbol)
{
    const char* names[] = {"", "run dot", "run dash", "run element-gap", "run letter-gap",
                           "run word-gap"};
    return names[symbol];
}

TEST(AnalyseKeying, KeepsTheDetectorsRunsAndTheDecodersText)
{
    const struct {
        const char* what;
        std::vector<std::int16_t> samples;
    } cases[] = {
        {"letters and words", keyed_blocks(false, code_runs("-.-. --.-/-.. ."))},
        {"a first run on, a last run on", keyed_blocks(true, {12, 12, 36, 36, 12, 84, 36})},
        {"a code longer than any", keyed_blocks(false, code_runs("........ ."))},
        {"a first element gap", keyed_blocks(false, {2, 12, 12, 36, 36, 12, 12})},
        {"a level of exactly 3000 is off", keyed_blocks(false, {12, 12, 12}, 3000)},
        {"silence", keyed_blocks(false, {50})},
        {"no whole block", std::vector<std::int16_t>(19, -20000)},
        {"nothing", {}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        std::vector<std::int16_t> detected = c.samples;
        std::int32_t count = 0;
        morse_symbol* symbols = nullptr;
        ASSERT_TRUE(detect_keying(detected.data(), static_cast<std::int32_t>(detected.size()),
                                  &symbols, &count, nullptr)
                        .ok());
        const std::vector<morse_symbol> expected(symbols, symbols + count);
        std::free(symbols);

        std::vector<std::int16_t> samples = c.samples;
        scope_analysis a;
        analyse_keying(samples.data(), static_cast<std::int32_t>(samples.size()), 8000,
                       {0, INT32_MAX}, DETAIL_PIXELS_PER_BLOCK, &a);
        EXPECT_EQ(samples, detected) << "the samples are rectified as the detector leaves them";
        ASSERT_EQ(a.block_count, keying_block_count(static_cast<std::int32_t>(samples.size())));
        ASSERT_EQ(std::vector<morse_symbol>(a.symbols, a.symbols + a.run_count), expected);

        std::int32_t next_block = 0;
        for (std::int32_t r = 0; r < a.run_count; ++r) {
            EXPECT_EQ(a.runs[r].start_block, next_block);
            EXPECT_EQ(a.runs[r].symbol, a.symbols[r]);
            next_block += a.runs[r].length_blocks;
        }
        EXPECT_EQ(next_block, a.block_count);
        // Every sample of a fixture block is alike, and rectified it is the
        // block's level.
        ASSERT_EQ(a.levels.count, a.block_count);
        for (std::int32_t b = 0; b < a.block_count; ++b) {
            EXPECT_EQ(a.levels.low[b], samples[static_cast<std::size_t>(b) * BLOCK_SAMPLES]) << b;
        }

        std::string text;
        for (std::int32_t g = 0; g < a.glyph_count; ++g) {
            const scope_glyph& glyph = a.glyphs[g];
            text += static_cast<char>(glyph.character);
            if (glyph.word_gap) {
                EXPECT_EQ(glyph.character, ' ');
                EXPECT_EQ(glyph.first_run, glyph.last_run);
                EXPECT_EQ(a.symbols[glyph.first_run], SYM_WORD_GAP);
            } else {
                EXPECT_LE(glyph.first_run, glyph.last_run);
                for (std::int32_t r : {glyph.first_run, glyph.last_run}) {
                    EXPECT_TRUE(a.symbols[r] == SYM_DOT || a.symbols[r] == SYM_DASH) << r;
                }
            }
        }
        EXPECT_EQ(text, decoded_text(expected));
        free_scope_analysis(&a);
    }
}

// Samples of blocks of the given levels: every sample -level - 1, which
// rectifies to the level.
std::vector<std::int16_t> blocks_of_levels(const std::vector<int>& levels)
{
    std::vector<std::int16_t> samples;
    for (int level : levels) {
        samples.insert(samples.end(), BLOCK_SAMPLES, static_cast<std::int16_t>(-level - 1));
    }
    return samples;
}

TEST(ScopeOverview, EachColumnHoldsItsLowestAndHighestLevelAndItsMostBlocksSymbol)
{
    // 20 blocks: runs off 1, on 3, off 6, on 2, off 1, on 2, off 1 (3000 is
    // off), on 1, off 3. The closed on-runs of 1 to 3 blocks make med_on 2
    // (3 a dash), the closed off-runs of 1 to 6 med_off 4 and max_off 7 (6 a
    // letter gap): symbols by block
    //   b0 element gap, b1-3 dash, b4-9 letter gap, b10-11 dot, b12 element
    //   gap, b13-14 dot, b15 element gap, b16 dot, b17-19 element gap.
    const std::vector<int> levels = {0,    4000, 5000, 4000, 0,   0,   0,   0,   0,   0,
                                     6000, 6000, 0,    6000, 6000, 3000, 3001, 100, 200, 300};
    const struct {
        const char* what;
        scope_window window;
        double pixels_per_block;
        std::vector<std::int32_t> first_blocks;
        std::vector<int> low;
        std::vector<int> high;
        std::vector<morse_symbol> majority;
    } cases[] = {
        {"five blocks a column",
         {0, 20},
         0.2,
         {0, 5, 10, 15},
         {0, 0, 0, 100},
         {5000, 0, 6000, 3001},
         {SYM_DASH, SYM_LETTER_GAP, SYM_DOT, SYM_ELEMENT_GAP}},
        {"six a column from block 1; ties go to the lower symbol",
         {1, 20},
         1.0 / 6,
         {1, 7, 13, 19},
         {0, 0, 100, 300},
         {5000, 6000, 6000, 300},
         {SYM_DASH, SYM_LETTER_GAP, SYM_DOT, SYM_ELEMENT_GAP}},
        {"a window that ends inside a column",
         {1, 15},
         1.0 / 6,
         {1, 7, 13},
         {0, 0, 6000},
         {5000, 6000, 6000},
         {SYM_DASH, SYM_LETTER_GAP, SYM_DOT}},
        {"a window past the end of the recording",
         {12, 400},
         0.2,
         {12, 17},
         {0, 100},
         {6000, 300},
         {SYM_DOT, SYM_ELEMENT_GAP}},
        {"one column for the whole",
         {0, 20},
         0.01,
         {0},
         {0},
         {6000},
         {SYM_ELEMENT_GAP}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        scope_analysis a = analyse(blocks_of_levels(levels), c.window, c.pixels_per_block);
        ASSERT_TRUE(a.levels.by_column);
        ASSERT_EQ(a.levels.count, static_cast<std::int32_t>(c.first_blocks.size()));
        std::vector<morse_symbol> majority(c.first_blocks.size());
        scope_column_majority(a, majority.data());
        EXPECT_EQ(std::vector<std::int32_t>(a.levels.column_first_block,
                                            a.levels.column_first_block + a.levels.count),
                  c.first_blocks);
        EXPECT_EQ(std::vector<int>(a.levels.low, a.levels.low + a.levels.count), c.low);
        EXPECT_EQ(std::vector<int>(a.levels.high, a.levels.high + a.levels.count), c.high);
        EXPECT_EQ(majority, c.majority);
        free_scope_analysis(&a);
    }

    // Four blocks a pixel is still drawn block by block, with every level.
    scope_analysis detail = analyse(blocks_of_levels(levels), {3, 9}, 0.25);
    EXPECT_FALSE(detail.levels.by_column);
    EXPECT_EQ(std::vector<int>(detail.levels.low, detail.levels.low + detail.levels.count),
              std::vector<int>(levels.begin() + 3, levels.begin() + 9));
    free_scope_analysis(&detail);
}

TEST(ScopeOverview, HoldsNoMoreThanTheWidestPlot)
{
    // A recording of 200000 blocks drawn whole at 50 blocks a pixel would be
    // 4000 pixels; at 5 blocks a pixel, 40000: only the first
    // SCOPE_MAX_PLOT_PIXELS + 1 columns are held. Block by block likewise.
    const std::vector<std::int16_t> samples(200000 * BLOCK_SAMPLES, -5001);
    const struct {
        double pixels_per_block;
        std::int32_t count;
    } cases[] = {
        {0.02, 4000},
        {0.2, SCOPE_MAX_PLOT_PIXELS + 1},
        {1, SCOPE_MAX_PLOT_PIXELS + 1},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.pixels_per_block);
        scope_analysis a = analyse(samples, {0, INT32_MAX}, c.pixels_per_block);
        EXPECT_EQ(a.block_count, 200000);
        EXPECT_EQ(a.levels.count, c.count);
        EXPECT_LE(a.levels.capacity, 2 * (SCOPE_MAX_PLOT_PIXELS + 1));
        free_scope_analysis(&a);
    }
}

TEST(WindowOfSeconds, WidensToWholeBlocksAndStopsAtTheEnd)
{
    scope_analysis a = analyse(keyed_blocks(false, {1000}));  // 2.5 s
    const struct {
        double from;
        double to;
        scope_window window;
    } cases[] = {
        {0, 30, {0, 1000}},     {0.1, 0.2, {40, 80}},     {0.1001, 0.2001, {40, 81}},
        {2.4, 30, {960, 1000}}, {2.5, 3, {1000, 1000}},   {3, 4, {1000, 1000}},
        {0, 1e6, {0, 1000}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(std::to_string(c.from) + " to " + std::to_string(c.to));
        scope_window w = window_of_seconds(a, c.from, c.to);
        EXPECT_EQ(w.first_block, c.window.first_block);
        EXPECT_EQ(w.end_block, c.window.end_block);
    }
    free_scope_analysis(&a);
}

TEST(WriteScopeListing, OneLinePerByteOfTheTextInsideTheWindow)
{
    // A lead of 40 blocks, A, a letter gap, E, a word gap, eight dots that
    // make no character, and a tail that is an element gap.
    std::vector<int> runs = {40, 12, 12, 36, 36, 12, 84};
    for (int i = 0; i < 8; ++i) {
        runs.push_back(12);
        runs.push_back(i < 7 ? 12 : 20);
    }
    scope_analysis a = analyse(keyed_blocks(false, runs));
    ASSERT_EQ(decoded_text(std::vector<morse_symbol>(a.symbols, a.symbols + a.run_count)), "AE  ");
    const std::string lines[] = {
        "0.1000\tA\t.-\t30.0 90.0\n",
        "0.3400\tE\t.\t30.0\n",
        "0.3700\tspace\t/\t210.0\n",
        "0.5800\tunknown\t........\t30.0 30.0 30.0 30.0 30.0 30.0 30.0 30.0\n",
    };
    EXPECT_EQ(listing(a, {0, a.block_count}), lines[0] + lines[1] + lines[2] + lines[3]);
    // A line belongs to the window where its first element or its gap begins.
    EXPECT_EQ(listing(a, {41, 233}), lines[1] + lines[2] + lines[3]);
    EXPECT_EQ(listing(a, {40, 148}), lines[0] + lines[1]);
    EXPECT_EQ(listing(a, {233, a.block_count}), "");
    free_scope_analysis(&a);
}

TEST(BlocksToDecimilliseconds, CountsTwoAndAHalfMillisecondsABlock)
{
    EXPECT_EQ(blocks_to_decimilliseconds(0, 8000), 0);
    EXPECT_EQ(blocks_to_decimilliseconds(1, 8000), 25);
    EXPECT_EQ(blocks_to_decimilliseconds(13421772, 8000), 335544300);  // 2^31 samples
}

TEST(XmlDocument, TellsWellFormedDocumentsFromBrokenOnes)
{
    const struct {
        std::string document;
        bool well_formed;
    } cases[] = {
        {"<?xml version=\"1.0\"?>\n<a b='1' c=\"&amp;&#x41;&#66;\"><b/>x &lt; y<!-- c --></a>\n",
         true},
        {"<a><![CDATA[<&>]]><?pi data?></a>", true},
        {"<a>", false},
        {"<a></b>", false},
        {"<a><b></a></b>", false},
        {"<a/><b/>", false},
        {"text<a/>", false},
        {"<a>&nbsp;</a>", false},
        {"<a>&amp</a>", false},
        {"<a>&#0;</a>", false},
        {"<a>&#xFFFE;</a>", false},
        {"<a>x & y</a>", false},
        {"<a b=1/>", false},
        {"<a b='<'/>", false},
        {"<a b='1' b='2'/>", false},
        {"<a b='1'c='2'/>", false},
        {"<a>\x01</a>", false},
        {"<a>\xe9</a>", false},
        {"<a>\xc3\xa9</a>", true},
        {"<a>\xc0\xa9</a>", false},
        {"<a>]]></a>", false},
        {"<a><!-- a -- b --></a>", false},
        {"<!DOCTYPE a><a/>", false},
        {"<a/><?xml version='1.0'?>", false},
        {"", false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.document);
        xml_element root;
        const std::string fault = parse_xml(c.document, &root);
        EXPECT_EQ(fault.empty(), c.well_formed) << fault;
    }
    xml_element root;
    ASSERT_EQ(parse_xml("<a b='&lt;&#xE9;'><c>1</c>x&amp;<c>2</c></a>", &root), "");
    EXPECT_EQ(root.attribute("b"), "<\xc3\xa9");
    EXPECT_EQ(root.text, "x&");
    ASSERT_EQ(find_elements(root, "c").size(), 2u);
    EXPECT_EQ(find_elements(root, "c")[1]->text, "2");
}

TEST(WriteScopeSvg, IsAWellFormedDocumentOfEveryRunAndCharacter)
{
    // &, s with caron (a byte of Windows-1252 that Latin-1 lacks), e with
    // acute, a word gap, a code without a character, and T.
    scope_analysis a = analyse(keyed_blocks(false, code_runs(".-... ---- ..-../-------- -")));
    ASSERT_EQ(decoded_text(std::vector<morse_symbol>(a.symbols, a.symbols + a.run_count)),
              "&\x9a\xe9  T");
    // The name is bytes: markup characters, a byte that is no UTF-8, and UTF-8.
    const char title[] = "<a&b>\xff\xc3\xa9.wav";
    const struct {
        scope_window window;
        std::vector<std::string> characters;
    } cases[] = {
        {{0, a.block_count}, {"&", "\xc5\xa1", "\xc3\xa9", "?", "T"}},
        {{0, 37}, {"&"}},
        {{167, a.block_count}, {"&", "\xc5\xa1", "\xc3\xa9", "?", "T"}},
        {{168, a.block_count}, {"\xc5\xa1", "\xc3\xa9", "?", "T"}},
        {{a.block_count, a.block_count}, {}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(std::to_string(c.window.first_block) + " .. "
                     + std::to_string(c.window.end_block));
        scope_analysis shown =
            analyse(keyed_blocks(false, code_runs(".-... ---- ..-../-------- -")), c.window);
        const std::string svg = picture(shown, title);
        free_scope_analysis(&shown);
        xml_element root;
        ASSERT_EQ(parse_xml(svg, &root), "");
        EXPECT_EQ(root.name, "svg");
        EXPECT_EQ(root.attribute("xmlns"), "http://www.w3.org/2000/svg");

        // One band for every run that reaches into the window, in order.
        std::vector<std::string> bands;
        for (const xml_element* rect : find_elements(root, "rect")) {
            if (rect->attribute("class").rfind("run ", 0) == 0) {
                bands.push_back(rect->attribute("class"));
                EXPECT_GT(std::stod(rect->attribute("width")), 0);
            }
        }
        std::vector<std::string> expected_bands;
        for (std::int32_t r = 0; r < a.run_count; ++r) {
            const scope_run& run = a.runs[r];
            if (run.start_block < c.window.end_block
                && run.start_block + run.length_blocks > c.window.first_block) {
                expected_bands.push_back(class_of(run.symbol));
            }
        }
        EXPECT_EQ(bands, expected_bands);

        std::vector<std::string> characters;
        for (const xml_element* text : find_elements(root, "text")) {
            const std::string kind = text->attribute("class");
            if (kind == "char") {
                characters.push_back(text->text);
            } else if (kind == "char unknown") {
                EXPECT_EQ(text->text, "--------");
                characters.push_back("?");
            } else if (kind == "title") {
                EXPECT_EQ(text->text.rfind("<a&b>\xef\xbf\xbd\xc3\xa9.wav: ", 0), 0u) << text->text;
            }
        }
        EXPECT_EQ(characters, c.characters);
    }
    free_scope_analysis(&a);
}

}  // namespace
