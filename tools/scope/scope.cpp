/*
 * Records what the keying detector reports while it runs, then writes it as an SVG picture or a
 * tab-separated listing. start_scope_analysis and scope_observer come first; the observer's
 * callbacks add block levels and runs to one scope_analysis, and finish_scope_analysis gives the
 * runs their symbols and groups them into glyphs, which the writers need. The scale fixes at the
 * start how levels are held, either one per block or as a range and sums per pixel column, and the
 * picture is drawn to match. Positions are kept as block numbers from the start of the recording
 * and become times only when written. The analysis owns its arrays until free_scope_analysis.
 */
#include "tools/scope/scope.h"

#include <algorithm>
#include <cmath>
#include <cstdlib>

#include "app/fatal.h"
#include "morse/decoder.h"

namespace {

// A glyph's runs include the gaps between its elements; this test picks the dots and dashes out of
// them.
bool is_element(morse_symbol symbol)
{
    return symbol == SYM_DOT || symbol == SYM_DASH;
}

// Writes a time or length in units of 0.1 ms as seconds with four decimals.
void write_seconds(std::FILE* out, std::int64_t decimilliseconds)
{
    // Expects a value of zero or more, since a negative remainder would print a second minus sign.
    // 12345 is written as 1.2345, and the padding to four digits keeps 10005 from becoming 1.5.
    std::fprintf(out, "%lld.%04lld", static_cast<long long>(decimilliseconds / 10000),
                 static_cast<long long>(decimilliseconds % 10000));
}

// Writes a length in units of 0.1 ms as milliseconds with one decimal.
void write_milliseconds(std::FILE* out, std::int64_t decimilliseconds)
{
    // For example, 25 is written as 2.5.
    std::fprintf(out, "%lld.%lld", static_cast<long long>(decimilliseconds / 10),
                 static_cast<long long>(decimilliseconds % 10));
}

// Writes the code of `glyph`: "." and "-", "/" for a word gap. With a
// `most_elements` above 0, a longer code is cut there and ends in an
// ellipsis, written as an XML character reference (dots would read as code).
void write_glyph_code(std::FILE* out, const scope_analysis& analysis, const scope_glyph& glyph,
                      std::int32_t most_elements = 0)
{
    // Has to come first: the run of a word gap is no element, so the loop below would write
    // nothing for it.
    if (glyph.word_gap) {
        std::fputc('/', out);
        return;
    }
    std::int32_t written = 0;
    for (std::int32_t r = glyph.first_run; r <= glyph.last_run; ++r) {
        if (is_element(analysis.runs[r].symbol)) {
            // Tested only when a further element turns up, so a code of exactly most_elements is
            // written whole and without an ellipsis.
            if (most_elements > 0 && written == most_elements) {
                std::fputs("&#x2026;", out);
                return;
            }
            std::fputc(analysis.runs[r].symbol == SYM_DOT ? '.' : '-', out);
            ++written;
        }
    }
}

// Unicode code points of the Windows-1252 bytes 0x80..0x9F; 0xFFFD where the
// code page leaves a byte undefined.
constexpr std::uint16_t CP1252_HIGH[32] = {
    0x20AC, 0xFFFD, 0x201A, 0x0192, 0x201E, 0x2026, 0x2020, 0x2021,
    0x02C6, 0x2030, 0x0160, 0x2039, 0x0152, 0xFFFD, 0x017D, 0xFFFD,
    0xFFFD, 0x2018, 0x2019, 0x201C, 0x201D, 0x2022, 0x2013, 0x2014,
    0x02DC, 0x2122, 0x0161, 0x203A, 0x0153, 0xFFFD, 0x017E, 0x0178,
};
// 0x9A is entry 26, so an entry lost or added before it, which would shift the rest of the table,
// stops the build here.
static_assert(CP1252_HIGH[0x9A - 0x80] == 0x0161, "s with caron, which has a Morse code");

// Writes one Windows-1252 byte as XML character data.
void write_xml_cp1252(std::FILE* out, unsigned char byte)
{
    // Quotes are left as they are, so the result suits the content of an element but not an
    // attribute value.
    switch (byte) {
    case '&':
        std::fputs("&amp;", out);
        return;
    case '<':
        std::fputs("&lt;", out);
        return;
    case '>':
        std::fputs("&gt;", out);
        return;
    default:
        break;
    }
    if (byte < 0x20) {
        std::fputs("&#xFFFD;", out);  // no control character is allowed in XML
    } else if (byte < 0x80) {
        std::fputc(byte, out);
    } else if (byte < 0xA0) {
        // The file is declared as UTF-8, so the byte cannot be copied; 0x80 becomes a reference to
        // code point 20AC.
        std::fprintf(out, "&#x%X;", static_cast<unsigned>(CP1252_HIGH[byte - 0x80]));
    } else {
        std::fprintf(out, "&#x%X;", static_cast<unsigned>(byte));  // Latin-1 agrees from 0xA0
    }
}

// The length of the valid UTF-8 sequence at `text` that XML allows as
// character data, or 0 when the byte there starts none.
int xml_utf8_length(const unsigned char* text)
{
    // The lead byte gives the length and the top bits of the code point, and the bytes after it
    // add six bits each. The caller must end the text with a zero byte, which fails the
    // continuation test and so stops the reading inside the string.
    const unsigned char lead = text[0];
    int length = 0;
    std::uint32_t point = 0;
    if (lead < 0x80) {
        // Tabs and line breaks count as not allowed too, so a name is written on one line.
        return lead >= 0x20 && lead != 0x7F ? 1 : 0;
    } else if (lead >= 0xC2 && lead <= 0xDF) {
        // 0xC0 and 0xC1 are left out because they could only start an overlong form of an ASCII
        // character.
        length = 2;
        point = lead & 0x1F;
    } else if (lead >= 0xE0 && lead <= 0xEF) {
        length = 3;
        point = lead & 0x0F;
    } else if (lead >= 0xF0 && lead <= 0xF4) {
        length = 4;
        point = lead & 0x07;
    } else {
        return 0;
    }
    // For the bytes E2 82 AC, point starts as 2, becomes 0x82 and then 0x20AC.
    for (int i = 1; i < length; ++i) {
        if ((text[i] & 0xC0) != 0x80) {
            return 0;  // also stops at the closing zero byte
        }
        point = point << 6 | (text[i] & 0x3F);
    }
    // Indexed by length, with the first two entries as padding. A point below the entry was
    // written with more bytes than it needs: E0 80 80 gives 0, which is under 0x800. Surrogates,
    // FFFE and FFFF are no XML characters.
    const std::uint32_t lowest[5] = {0, 0, 0x80, 0x800, 0x10000};
    if (point < lowest[length] || point > 0x10FFFF || (point >= 0xD800 && point <= 0xDFFF)
        || point == 0xFFFE || point == 0xFFFF) {
        return 0;
    }
    return length;
}

// Writes a name (bytes, e.g. a file name) as XML character data: valid UTF-8
// as it is, every other byte as U+FFFD.
void write_xml_name(std::FILE* out, const char* name)
{
    // Read as unsigned bytes, because the range tests need values from 0x80 up to be positive
    // whatever the sign of char.
    const auto* text = reinterpret_cast<const unsigned char*>(name);
    while (*text != '\0') {
        int length = xml_utf8_length(text);
        if (length == 0) {
            // Moves on by one byte only, so that a valid character right after a broken sequence
            // is kept. E2 82 followed by the letter a gives two replacement characters and then
            // the a.
            std::fputs("&#xFFFD;", out);
            ++text;
        } else if (length == 1 && (*text == '&' || *text == '<' || *text == '>')) {
            write_xml_cp1252(out, *text);
            ++text;
        } else {
            std::fwrite(text, 1, static_cast<std::size_t>(length), out);
            text += length;
        }
    }
}

// The names must match the selectors in STYLE, where they colour the legend's swatches, the runs
// and the overview's bands. The default covers SYM_WORD_GAP along with any other value.
const char* run_class(morse_symbol symbol)
{
    switch (symbol) {
    case SYM_DOT:
        return "dot";
    case SYM_DASH:
        return "dash";
    case SYM_ELEMENT_GAP:
        return "element-gap";
    case SYM_LETTER_GAP:
        return "letter-gap";
    default:
        return "word-gap";
    }
}

// The same choice as run_class in words for the reader, used in the legend and the tooltips.
const char* run_name(morse_symbol symbol)
{
    switch (symbol) {
    case SYM_DOT:
        return "dot";
    case SYM_DASH:
        return "dash";
    case SYM_ELEMENT_GAP:
        return "element gap";
    case SYM_LETTER_GAP:
        return "letter gap";
    default:
        return "word gap";
    }
}

// Picture layout, in pixels.
constexpr double LEFT = 64;           // room for the level labels
constexpr double RIGHT = 24;
// Also the room a repeated legend must find before the right edge in write_legend.
constexpr double MIN_WIDTH = 1000;    // room for the legend
// The positions below build on this one: the plot ends at 332, the band runs from 340 to 362, the
// characters stand at 384, the time labels at 408, and the picture is 422 high. The legend's last
// row, at 106, has to stay above it.
constexpr double PLOT_TOP = 112;
constexpr double PLOT_HEIGHT = 220;
constexpr double PLOT_BOTTOM = PLOT_TOP + PLOT_HEIGHT;
constexpr double BAND_TOP = PLOT_BOTTOM + 8;
// The overview draws its bands as strokes along the middle of this height, so the stroke-width of
// .band in STYLE must be the same 22 pixels.
constexpr double BAND_HEIGHT = 22;
constexpr double BAND_BOTTOM = BAND_TOP + BAND_HEIGHT;
constexpr double CHAR_BASELINE = BAND_BOTTOM + 22;
constexpr double TICK_BASELINE = CHAR_BASELINE + 24;
constexpr double HEIGHT = TICK_BASELINE + 14;

// The most elements of a code without a character written under it, and in
// its tooltip; noise can make one group of thousands.
constexpr std::int32_t LABEL_ELEMENTS = 10;
// Larger than LABEL_ELEMENTS because a tooltip has more room than the space under a run, but still
// bounded to keep the file small.
constexpr std::int32_t TITLE_ELEMENTS = 100;

// Time-axis label spacing, in ms: the first that leaves this many pixels
// between labels.
constexpr double MIN_TICK_PIXELS = 64;
// Must stay in rising order, since write_axes takes the first step that is wide enough. At 200
// pixels a second, 200 ms gives 40 pixels and 500 ms gives 100, so 500 ms is taken. The last entry
// serves when none is wide enough.
constexpr std::int64_t TICK_STEPS_MS[] = {
    10, 20, 50, 100, 200, 500, 1000, 2000, 5000, 10000, 20000, 30000, 60000, 120000, 300000,
    600000, 1200000, 1800000, 3600000,
};

// Along a wide picture the legend and the level labels come again, every so
// many pixels, so that they are on screen wherever it is scrolled to.
constexpr double LEGEND_REPEAT = 3000;
constexpr double LABEL_REPEAT = 1500;

// An overview's words: the most characters written of one, and the room
// allowed for each (of a 13-pixel monospace font).
constexpr std::int32_t WORD_CHARACTERS = 24;
constexpr double WORD_CHARACTER_PIXELS = 8;

// The order of the rules matters. .band and .dot set fill with equal weight, so .band has to come
// later for its fill:none to win, or the overview's paths would be filled. .unknown likewise
// follows .char to make the text smaller. Each run colour appears twice, as a fill for the detail
// and as a stroke for the overview, and the two have to be changed together.
const char STYLE[] =
    "<style>\n"
    "text{font-family:sans-serif;font-size:12px;fill:#222}\n"
    ".title{font-size:15px;font-weight:bold}\n"
    ".char{font-family:monospace;font-size:16px;font-weight:bold;text-anchor:middle}\n"
    ".word{font-family:monospace;font-size:13px;font-weight:bold}\n"
    ".unknown{font-size:11px;fill:#b2182b}\n"
    ".tick{text-anchor:middle}\n"
    ".ylabel{text-anchor:end;paint-order:stroke;stroke:#fff;stroke-width:3px}\n"
    ".grid{stroke:#e6e6e6;stroke-width:1}\n"
    ".axis{stroke:#888;stroke-width:1;fill:none}\n"
    ".level{fill:none;stroke:#333;stroke-width:0.8}\n"
    ".level-range{fill:#c4c4c4;stroke:none}\n"
    ".on-mean{fill:none;stroke:#111;stroke-width:1.2}\n"
    ".off-mean{fill:none;stroke:#8c510a;stroke-width:1.2}\n"
    ".keydown{stroke:#7b3294;stroke-width:1.5;stroke-dasharray:6 4}\n"
    ".dot{fill:#2b83ba}\n"
    ".dash{fill:#d7191c}\n"
    ".element-gap{fill:#d9d9d9}\n"
    ".letter-gap{fill:#fdae61}\n"
    ".word-gap{fill:#66bd63}\n"
    ".band{fill:none;stroke-width:22px}\n"
    ".band.dot{stroke:#2b83ba}\n"
    ".band.dash{stroke:#d7191c}\n"
    ".band.element-gap{stroke:#d9d9d9}\n"
    ".band.letter-gap{stroke:#fdae61}\n"
    ".band.word-gap{stroke:#66bd63}\n"
    "</style>\n";

// Filled once by write_scope_svg and then only read. It borrows the analysis. level_top is at
// least twice KEY_DOWN_LEVEL, so the divisions by it are sound.
struct svg_layout {
    const scope_analysis* analysis;
    scope_window window;  // cut at the end of the recording
    double pixels_per_block;
    double plot_right;
    double width;
    double level_top;  // the level drawn at PLOT_TOP
};

// Does not clip: a block before the window gives an x left of LEFT, so callers limit the block or
// the result themselves. At half a pixel a block, the block 100 after the window's start is drawn
// at 64 + 50 = 114.
double block_x(const svg_layout& layout, std::int64_t block)
{
    return LEFT + static_cast<double>(block - layout.window.first_block) * layout.pixels_per_block;
}

// SVG counts y downwards, so level 0 lies at PLOT_BOTTOM and level_top at PLOT_TOP. With a top of
// 8000, level 2000 is 55 pixels up, at 277.
double level_y(const svg_layout& layout, std::int32_t level)
{
    return PLOT_BOTTOM - level * PLOT_HEIGHT / layout.level_top;
}

// The thresholds of one kind of run in the legend, at baseline `y`.
void write_threshold_line(std::FILE* out, const scope_analysis& analysis, double y,
                          const char* kind, bool none, const char* names[3],
                          const std::int32_t values[3], const char* notes[3],
                          const char* none_note)
{
    // The three arrays run in parallel: a name, its value in blocks and a remark written after the
    // milliseconds.
    std::fprintf(out, "<text x=\"%.1f\" y=\"%.1f\">%s: ", LEFT, y, kind);
    // Without a closed run the three values are not written; none_note says how the runs were
    // taken instead.
    if (none) {
        std::fprintf(out, "no closed run, %s</text>\n", none_note);
        return;
    }
    for (int i = 0; i < 3; ++i) {
        std::fprintf(out, "%s%s %d block%s (", i > 0 ? ", " : "", names[i],
                     static_cast<int>(values[i]), values[i] == 1 ? "" : "s");
        write_milliseconds(out, blocks_to_decimilliseconds(values[i], analysis.sample_rate));
        std::fprintf(out, " ms)%s", notes[i]);
    }
    std::fputs("</text>\n", out);
}

// The legend, once as a group and then again along a wide picture.
void write_legend(std::FILE* out, const svg_layout& layout, const char* title)
{
    const scope_analysis& a = *layout.analysis;
    const bool overview = a.levels.by_column;
    std::fputs("<g id=\"legend\">\n", out);
    std::fprintf(out, "<text class=\"title\" x=\"%.1f\" y=\"22\">", LEFT);
    write_xml_name(out, title);
    std::fputs(": ", out);
    write_seconds(out, blocks_to_decimilliseconds(a.block_count, a.sample_rate));
    std::fputs(" s, shown from ", out);
    write_seconds(out, blocks_to_decimilliseconds(layout.window.first_block, a.sample_rate));
    std::fputs(" to ", out);
    write_seconds(out, blocks_to_decimilliseconds(layout.window.end_block, a.sample_rate));
    std::fputs(" s", out);
    if (overview) {
        std::fputs(", ", out);
        // The inverse of the scale, as the time one pixel covers. With 2.5 ms blocks and 0.125
        // pixels a block that is 20 ms, written as 0.0200.
        const double column_seconds =
            BLOCK_SAMPLES / (layout.pixels_per_block * a.sample_rate);
        write_seconds(out, std::llround(column_seconds * 10000));
        std::fputs(" s a pixel", out);
    }
    std::fputs("</text>\n", out);

    // The key: a swatch per kind of run, then the lines of the trace.
    const morse_symbol kinds[] = {SYM_DOT, SYM_DASH, SYM_ELEMENT_GAP, SYM_LETTER_GAP, SYM_WORD_GAP};
    double x = LEFT;
    for (morse_symbol kind : kinds) {
        std::fprintf(out, "<rect class=\"%s\" x=\"%.1f\" y=\"38\" width=\"14\" height=\"12\"/>"
                          "<text x=\"%.1f\" y=\"48\">%s</text>\n",
                     run_class(kind), x, x + 18, run_name(kind));
        // Five swatches of 110 pixels bring x from 64 to 614, where the next entry of the row
        // begins.
        x += 110;
    }
    // An overview's lines have a row of their own, where the detail's note is.
    const double lines_y = overview ? 102 : 44;
    // The room of each entry is an estimate of its text's width, as the text cannot be measured
    // here; a longer name needs a larger number. The three rooms bring x to 654, where the
    // key-down entry follows.
    if (overview) {
        std::fprintf(out, "<text x=\"%.1f\" y=\"48\">(of most blocks in the column)</text>\n", x);
        x = LEFT;
        const struct {
            const char* line_class;
            const char* name;
            double room;
        } lines[] = {
            {"level-range", "lowest to highest block level", 230},
            {"on-mean", "mean level of the on blocks", 215},
            {"off-mean", "of the off blocks", 145},
        };
        for (const auto& line : lines) {
            // Compares pointers, not text, which singles out the first entry of the array.
            if (line.line_class == lines[0].line_class) {  // a band, not a line
                std::fprintf(out, "<rect class=\"%s\" x=\"%.1f\" y=\"%.0f\" width=\"20\" "
                                  "height=\"10\"/>",
                             line.line_class, x, lines_y - 5);
            } else {
                std::fprintf(out, "<line class=\"%s\" x1=\"%.1f\" y1=\"%.0f\" x2=\"%.1f\" "
                                  "y2=\"%.0f\"/>",
                             line.line_class, x, lines_y, x + 20, lines_y);
            }
            std::fprintf(out, "<text x=\"%.1f\" y=\"%.0f\">%s</text>\n", x + 26, lines_y + 4,
                         line.name);
            x += line.room;
        }
    } else {
        std::fprintf(out, "<line class=\"level\" x1=\"%.1f\" y1=\"44\" x2=\"%.1f\" y2=\"44\"/>"
                          "<text x=\"%.1f\" y=\"48\">block level (2.5 ms)</text>\n",
                     x, x + 20, x + 26);
        x += 170;
    }
    // Shared by both kinds of picture: x and lines_y were left at the end of whichever row of
    // lines was drawn above.
    std::fprintf(out, "<line class=\"keydown\" x1=\"%.1f\" y1=\"%.0f\" x2=\"%.1f\" y2=\"%.0f\"/>"
                      "<text x=\"%.1f\" y=\"%.0f\">key-down level %d</text>\n",
                 x, lines_y, x + 20, lines_y, x + 26, lines_y + 4,
                 static_cast<int>(KEY_DOWN_LEVEL));

    const keying_thresholds& t = a.thresholds;
    const char* on_names[3] = {"min_on", "med_on", "max_on"};
    const std::int32_t on_values[3] = {t.min_on, t.med_on, t.max_on};
    const char* on_notes[3] = {"", ": longer is a dash", ""};
    write_threshold_line(out, a, 72, "on-runs", t.no_closed_on, on_names, on_values, on_notes,
                         "every on-run is a dot");
    const char* off_names[3] = {"min_off", "med_off", "max_off"};
    const std::int32_t off_values[3] = {t.min_off, t.med_off, t.max_off};
    const char* off_notes[3] = {"", ": up to this an element gap", ": from this a word gap"};
    write_threshold_line(out, a, 90, "off-runs", t.no_closed_off, off_names, off_values, off_notes,
                         "every off-run is an element gap");
    if (!overview) {
        std::fprintf(out, "<text x=\"%.1f\" y=\"106\">thresholds of the whole recording, whatever "
                          "the window; hover over a run or a character for its numbers</text>\n",
                     LEFT);
    }
    std::fputs("</g>\n", out);
    // A copy is placed only where its full MIN_WIDTH fits. A picture 6088 pixels wide gets one at
    // 3000, while one at 6000 would run over the edge.
    for (double at = LEGEND_REPEAT; at + MIN_WIDTH <= layout.width; at += LEGEND_REPEAT) {
        std::fprintf(out, "<use href=\"#legend\" x=\"%.0f\"/>\n", at);
    }
}

// Expects level_top to be a multiple of level_step, as write_scope_svg makes it, so that the
// topmost grid line falls on the upper edge of the plot.
void write_axes(std::FILE* out, const svg_layout& layout, std::int32_t level_step)
{
    const scope_analysis& a = *layout.analysis;
    // Grid lines at each level, and their labels, again along a wide plot.
    for (std::int32_t level = 0; level <= layout.level_top; level += level_step) {
        double y = level_y(layout, level);
        std::fprintf(out,
                     "<line class=\"grid\" x1=\"%.1f\" y1=\"%.1f\" x2=\"%.1f\" y2=\"%.1f\"/>\n",
                     LEFT, y, layout.plot_right, y);
    }

    // Time labels and grid lines, in 0.1 ms.
    const double pixels_per_second =
        layout.pixels_per_block * a.sample_rate / static_cast<double>(BLOCK_SAMPLES);
    // Stays at one hour if no step is wide enough. At 1 pixel a second, 60 s falls just short of
    // the 64 pixels needed and 120 s is chosen.
    std::int64_t step_ms = TICK_STEPS_MS[std::size(TICK_STEPS_MS) - 1];
    for (std::int64_t candidate : TICK_STEPS_MS) {
        if (static_cast<double>(candidate) / 1000 * pixels_per_second >= MIN_TICK_PIXELS) {
            step_ms = candidate;
            break;
        }
    }
    const std::int64_t step = step_ms * 10;
    const std::int64_t first = blocks_to_decimilliseconds(layout.window.first_block, a.sample_rate);
    const std::int64_t end = blocks_to_decimilliseconds(layout.window.end_block, a.sample_rate);
    // Starts at the first multiple of the step inside the window, so labels are round times of the
    // recording and not offsets into the window. From 1.2345 s with a step of 0.5 s, (12345 +
    // 4999) / 5000 is 3, which puts the first label at 1.5 s.
    for (std::int64_t t = (first + step - 1) / step * step; t <= end; t += step) {
        double x = LEFT + static_cast<double>(t - first) / 10000 * pixels_per_second;
        std::fprintf(out, "<line class=\"grid\" x1=\"%.2f\" y1=\"%.1f\" x2=\"%.2f\" y2=\"%.1f\"/>"
                          "<text class=\"tick\" x=\"%.2f\" y=\"%.1f\">",
                     x, PLOT_TOP, x, BAND_BOTTOM + 4, x, TICK_BASELINE);
        const long long ms = t / 10;
        // Writes only the decimals the step can change: none for whole seconds, one for 100 to 500
        // ms, two below that. Two are enough, as the shortest step is 10 ms; 1020 ms is written as
        // 1.02.
        if (step_ms % 1000 == 0) {
            std::fprintf(out, "%lld", ms / 1000);
        } else if (step_ms % 100 == 0) {
            std::fprintf(out, "%lld.%01lld", ms / 1000, ms % 1000 / 100);
        } else {
            std::fprintf(out, "%lld.%02lld", ms / 1000, ms % 1000 / 10);
        }
        std::fputs("</text>\n", out);
    }
    std::fprintf(out, "<text class=\"ylabel\" x=\"%.1f\" y=\"%.1f\">time (s)</text>\n", LEFT - 12,
                 TICK_BASELINE);
    std::fprintf(out,
                 "<rect class=\"axis\" x=\"%.1f\" y=\"%.1f\" width=\"%.2f\" height=\"%.1f\"/>\n",
                 LEFT, PLOT_TOP, layout.plot_right - LEFT, PLOT_HEIGHT);
}

// The level labels last, over the trace where they come again inside the plot.
void write_level_labels(std::FILE* out, const svg_layout& layout, std::int32_t level_step)
{
    // The id is what the copies below refer to, so the group must be written exactly once.
    std::fputs("<g id=\"level-labels\">\n", out);
    for (std::int32_t level = 0; level <= layout.level_top; level += level_step) {
        std::fprintf(out, "<text class=\"ylabel\" x=\"%.1f\" y=\"%.1f\">%d</text>\n", LEFT - 6,
                     level_y(layout, level) + 4, static_cast<int>(level));
    }
    std::fputs("</g>\n", out);
    // Leaves 40 pixels free to the right of a copy. On a plot that ends at 6064 the copies go to
    // 1500, 3000 and 4500, and the one at 6000 is left out.
    for (double at = LABEL_REPEAT; LEFT + at + 40 <= layout.plot_right; at += LABEL_REPEAT) {
        std::fprintf(out, "<use href=\"#level-labels\" x=\"%.0f\"/>\n", at);
    }
}

void write_key_down_line(std::FILE* out, const svg_layout& layout)
{
    // Lies inside the plot, in its lower half, because level_top is at least twice this level.
    const double y = level_y(layout, KEY_DOWN_LEVEL);
    std::fprintf(out, "<line class=\"keydown\" x1=\"%.1f\" y1=\"%.1f\" x2=\"%.2f\" y2=\"%.1f\"/>\n",
                 LEFT, y, layout.plot_right, y);
}

// The block levels as one step path; blocks of equal level share a segment.
void write_level_trace(std::FILE* out, const svg_layout& layout)
{
    const scope_window& w = layout.window;
    const scope_levels& held = layout.analysis->levels;
    // Fewer levels than the window has blocks can be held, because the recording ended early or
    // note_scope_level stopped at the widest plot. The trace ends where the levels do.
    const std::int32_t end = std::min(w.end_block, held.window.first_block + held.count);
    // Also covers a window without blocks, for which no level may be read.
    if (w.first_block >= end) {
        return;
    }
    const std::int16_t* levels = held.low - held.window.first_block;  // indexed by block
    std::fprintf(out, "<path class=\"level\" d=\"M%.2f %.1f", block_x(layout, w.first_block),
                 level_y(layout, levels[w.first_block]));
    for (std::int32_t b = w.first_block + 1; b < end; ++b) {
        // At a change the pen goes across to the block's left edge and then up or down. Equal
        // neighbours write nothing, which keeps a long steady stretch down to one segment.
        if (levels[b] != levels[b - 1]) {
            std::fprintf(out, "H%.2fV%.1f", block_x(layout, b), level_y(layout, levels[b]));
        }
    }
    // Carries the last level to the right edge of its block, which the loop leaves undrawn.
    std::fprintf(out, "H%.2f\"/>\n", block_x(layout, end));
}

// Writes a number of tenths as a decimal: "-12.3", "7", "0.5".
void write_tenths(std::FILE* out, std::int64_t tenths)
{
    // The sign is taken off first because integer division would lose it: -5 tenths is -0.5, but
    // -5 / 10 is 0.
    const char* sign = tenths < 0 ? "-" : "";
    const std::int64_t magnitude = tenths < 0 ? -tenths : tenths;
    if (magnitude % 10 == 0) {
        std::fprintf(out, "%s%lld", sign, static_cast<long long>(magnitude / 10));
    } else {
        std::fprintf(out, "%s%lld.%lld", sign, static_cast<long long>(magnitude / 10),
                     static_cast<long long>(magnitude % 10));
    }
}

// The height of a level in the plot, in tenths of a pixel.
std::int64_t level_y_tenths(const svg_layout& layout, double level)
{
    // The same mapping as level_y, rounded to whole tenths so that differences between heights are
    // exact.
    return std::llround((PLOT_BOTTOM - level * PLOT_HEIGHT / layout.level_top) * 10);
}

// A step line drawn from left to right or back, a column at a time, as
// relative moves: runs of equal height share one "h".
struct step_line {
    std::FILE* out;
    std::int64_t at;       // the height the pen stands at, in tenths of a pixel
    std::int32_t pending;  // columns to go across before the next rise or fall
    int direction;         // 1 rightwards, -1 back
};

// Must run before any other path command is written and at the end of a line, or the columns still
// pending would be missing.
void flush_step_line(step_line* line)
{
    if (line->pending != 0) {
        std::fprintf(line->out, "h%d", static_cast<int>(line->pending * line->direction));
        line->pending = 0;
    }
}

// Adds one column at the given height. From a pen at 100, the heights 100, 100, 120 write h2 and
// v2 and leave one column pending, so the caller has to flush after the last one.
void step_to(step_line* line, std::int64_t height)
{
    if (height != line->at) {
        flush_step_line(line);
        std::fputc('v', line->out);
        write_tenths(line->out, height - line->at);
        line->at = height;
    }
    ++line->pending;
}

// An overview's levels: the band from the lowest to the highest level of
// each pixel column, at least a pixel high; over it a step line through the
// mean level of each column's on blocks, and one through its off blocks',
// broken at a column without such blocks. The heights are rounded before
// they are differenced, so no error adds up along the relative moves.
void write_level_ranges(std::FILE* out, const svg_layout& layout)
{
    const scope_levels& held = layout.analysis->levels;
    // Without columns the arrays may not be allocated, and top_of(0) below would read from them.
    if (held.count == 0) {
        return;
    }
    // A band thinner than a pixel is widened around its middle, or it would all but vanish. With a
    // top of 2000 and a bottom of 2004 tenths, top_of gives 1997 and bottom_of 2007.
    const auto top_of = [&](std::int32_t c) {
        const std::int64_t top = level_y_tenths(layout, held.high[c]);
        const std::int64_t bottom = level_y_tenths(layout, held.low[c]);
        return bottom - top < 10 ? (top + bottom) / 2 - 5 : top;
    };
    const auto bottom_of = [&](std::int32_t c) {
        return std::max(level_y_tenths(layout, held.low[c]), top_of(c) + 10);
    };
    // Along the tops, down, and back along the bottoms.
    std::fprintf(out, "<path class=\"level-range\" d=\"M%d ", static_cast<int>(LEFT));
    // The pen starts at the height written for the M command, so the first step adds no vertical
    // move.
    step_line line{out, top_of(0), 0, 1};
    write_tenths(out, line.at);
    for (std::int32_t c = 0; c < held.count; ++c) {
        step_to(&line, top_of(c));
    }
    flush_step_line(&line);
    // The first step back is the fall from the last top to the last bottom, which draws the right
    // edge. The final z closes the left one.
    line.direction = -1;
    for (std::int32_t c = held.count - 1; c >= 0; --c) {
        step_to(&line, bottom_of(c));
    }
    flush_step_line(&line);
    std::fputs("z\"/>\n", out);

    const scope_analysis& a = *layout.analysis;
    for (const bool on : {true, false}) {
        std::fprintf(out, "<path class=\"%s\" d=\"", on ? "on-mean" : "off-mean");
        bool drawing = false;
        for (std::int32_t c = 0; c < held.count; ++c) {
            // A column ends where the next begins, and the last one at the end of the window or
            // the recording, whichever is first.
            const std::int32_t end = c + 1 < held.count
                                         ? held.column_first_block[c + 1]
                                         : std::min(held.window.end_block, a.block_count);
            // Off blocks are not counted while recording, since they follow from the rest: a
            // column from block 100 to 108 with 3 on blocks has 5 off blocks.
            const std::int64_t blocks = on ? held.on_blocks[c]
                                           : end - held.column_first_block[c] - held.on_blocks[c];
            // Keeps the division below from dividing by zero and breaks the line. Flushing is
            // harmless when nothing was being drawn, as pending is then 0.
            if (blocks <= 0) {
                flush_step_line(&line);
                drawing = false;
                continue;
            }
            const std::int64_t y = level_y_tenths(
                layout, static_cast<double>(on ? held.on_sum[c] : held.off_sum[c]) / blocks);
            if (!drawing) {
                // An absolute move starts each unbroken stretch. The pen is then set to that same
                // height, so step_to begins with a horizontal move.
                std::fprintf(out, "M%d ", static_cast<int>(LEFT) + c);
                write_tenths(out, y);
                line = step_line{out, y, 0, 1};
                drawing = true;
            }
            step_to(&line, y);
        }
        flush_step_line(&line);
        std::fputs("\"/>\n", out);
    }
}

void write_runs(std::FILE* out, const svg_layout& layout)
{
    const scope_analysis& a = *layout.analysis;
    const scope_window& w = layout.window;
    for (std::int32_t r = 0; r < a.run_count; ++r) {
        const scope_run& run = a.runs[r];
        const std::int32_t end = run.start_block + run.length_blocks;
        // Both ranges exclude their end, so a run that ends exactly where the window begins is not
        // drawn.
        if (end <= w.first_block || run.start_block >= w.end_block) {
            continue;
        }
        // Only the rectangle is cut to the window; the tooltip gives the whole run. A run of 20
        // blocks from block 90, in a window from 100, is drawn 10 blocks wide but still says 20.
        const double x0 = block_x(layout, run.start_block > w.first_block ? run.start_block
                                                                           : w.first_block);
        const double x1 = block_x(layout, end < w.end_block ? end : w.end_block);
        std::fprintf(out,
                     "<rect class=\"run %s\" x=\"%.2f\" y=\"%.1f\" width=\"%.2f\" "
                     "height=\"%.1f\"><title>%s, %d block%s, ",
                     run_class(run.symbol), x0, BAND_TOP, x1 - x0, BAND_HEIGHT,
                     run_name(run.symbol), static_cast<int>(run.length_blocks),
                     run.length_blocks == 1 ? "" : "s");
        write_milliseconds(out, blocks_to_decimilliseconds(run.length_blocks, a.sample_rate));
        std::fputs(" ms, at ", out);
        write_seconds(out, blocks_to_decimilliseconds(run.start_block, a.sample_rate));
        std::fputs(" s</title></rect>\n", out);
    }
}

// An overview's runs: one path per kind, a stroke across each stretch of
// columns where most blocks are of that kind.
void write_column_bands(std::FILE* out, const svg_layout& layout)
{
    const scope_analysis& a = *layout.analysis;
    const std::int32_t columns = a.levels.count;
    if (columns == 0) {
        return;
    }
    auto* majority = static_cast<morse_symbol*>(checked_malloc(static_cast<std::size_t>(columns)));
    scope_column_majority(a, majority);
    const morse_symbol kinds[] = {SYM_DOT, SYM_DASH, SYM_ELEMENT_GAP, SYM_LETTER_GAP, SYM_WORD_GAP};
    for (morse_symbol kind : kinds) {
        // The path is opened at the first match, so a kind that leads in no column writes no
        // element.
        bool started = false;
        for (std::int32_t c = 0; c < columns;) {
            if (majority[c] != kind) {
                ++c;
                continue;
            }
            std::int32_t end = c + 1;
            while (end < columns && majority[end] == kind) {
                ++end;
            }
            if (!started) {
                std::fprintf(out, "<path class=\"band %s\" d=\"", run_class(kind));
                started = true;
            }
            // The plot may end within a pixel, so the last stretch is cut there. Columns 3 to 6
            // otherwise give M67 351h4: from x 67 along the middle of the band for four pixels.
            const double x1 = std::min(LEFT + end, layout.plot_right);
            std::fprintf(out, "M%d %.0fh%.6g", static_cast<int>(LEFT) + c,
                         BAND_TOP + BAND_HEIGHT / 2, x1 - (LEFT + c));
            c = end;
        }
        if (started) {
            std::fprintf(out, "\"><title>%s: most blocks of the pixel column</title></path>\n",
                         run_name(kind));
        }
    }
    std::free(majority);
}

// Draws one text per letter. A glyph runs from its first element to its last, so the gap after a
// letter does not pull the text off centre.
void write_characters(std::FILE* out, const svg_layout& layout)
{
    const scope_analysis& a = *layout.analysis;
    const scope_window& w = layout.window;
    for (std::int32_t g = 0; g < a.glyph_count; ++g) {
        const scope_glyph& glyph = a.glyphs[g];
        const std::int32_t start = a.runs[glyph.first_run].start_block;
        const scope_run& last = a.runs[glyph.last_run];
        const std::int32_t end = last.start_block + last.length_blocks;
        if (glyph.word_gap || end <= w.first_block || start >= w.end_block) {
            continue;
        }
        // Under the part of its elements that the window shows.
        double x = (block_x(layout, start > w.first_block ? start : w.first_block)
                    + block_x(layout, end < w.end_block ? end : w.end_block))
                   / 2;
        // A word gap carries a space as its character as well, but those were skipped above, so a
        // space here means a code without a character.
        const bool unknown = glyph.character == ' ';
        std::fprintf(out, "<text class=\"char%s\" x=\"%.2f\" y=\"%.1f\">",
                     unknown ? " unknown" : "", x, CHAR_BASELINE);
        if (unknown) {
            write_glyph_code(out, a, glyph, LABEL_ELEMENTS);
        } else {
            write_xml_cp1252(out, glyph.character);
        }
        std::fputs("<title>", out);
        if (unknown) {
            std::fputs("no character has the code ", out);
        } else {
            write_xml_cp1252(out, glyph.character);
            std::fputc(' ', out);
        }
        write_glyph_code(out, a, glyph, TITLE_ELEMENTS);
        std::fputs(" at ", out);
        write_seconds(out, blocks_to_decimilliseconds(start, a.sample_rate));
        std::fputs(" s</title></text>\n", out);
    }
}

// Writes the characters of glyphs first .. end - 1 (no word gap among them);
// a code without a character as U+FFFD. At most WORD_CHARACTERS, then an
// ellipsis.
void write_word_text(std::FILE* out, const scope_analysis& a, std::int32_t first,
                     std::int32_t end)
{
    for (std::int32_t g = first; g < end; ++g) {
        // Reached only if another character follows, so a word of exactly 24 is written in full.
        if (g - first == WORD_CHARACTERS) {
            std::fputs("&#x2026;", out);
            return;
        }
        if (a.glyphs[g].character == ' ') {
            std::fputs("&#xFFFD;", out);
        } else {
            write_xml_cp1252(out, a.glyphs[g].character);
        }
    }
}

// An overview's text: each word that reaches into the window, at its start,
// where the room up to the next word holds it and no word written before
// reaches it.
void write_words(std::FILE* out, const svg_layout& layout)
{
    const scope_analysis& a = *layout.analysis;
    const scope_window& w = layout.window;
    double free_from = LEFT;
    // A word is a stretch of glyphs up to the next word gap. Words outside the window are still
    // stepped over, because their starts limit the room of the ones before them.
    for (std::int32_t g = 0; g < a.glyph_count;) {
        if (a.glyphs[g].word_gap) {
            ++g;
            continue;
        }
        std::int32_t end = g + 1;
        while (end < a.glyph_count && !a.glyphs[end].word_gap) {
            ++end;
        }
        const std::int32_t start_block = a.runs[a.glyphs[g].first_run].start_block;
        const scope_run& last = a.runs[a.glyphs[end - 1].last_run];
        const std::int32_t end_block = last.start_block + last.length_blocks;
        // Used when no word follows, which lets the last word take the room to the end of the
        // window.
        std::int32_t next_start = w.end_block;
        for (std::int32_t n = end; n < a.glyph_count; ++n) {
            if (!a.glyphs[n].word_gap) {
                next_start = a.runs[a.glyphs[n].first_run].start_block;
                break;
            }
        }
        if (end_block > w.first_block && start_block < w.end_block) {
            // A word that began before the window is written from the left edge of the plot.
            const double x = std::max(block_x(layout, start_block), LEFT);
            const double room = std::min(block_x(layout, next_start), layout.plot_right) - x;
            // One more than WORD_CHARACTERS allows for the ellipsis: a word of 30 needs 25 places,
            // or 200 pixels.
            const std::int32_t characters = std::min(end - g, WORD_CHARACTERS + 1);
            const double needed = characters * WORD_CHARACTER_PIXELS;
            if (x >= free_from && needed <= room) {
                std::fprintf(out, "<text class=\"word\" x=\"%.1f\" y=\"%.1f\">", x,
                             CHAR_BASELINE);
                write_word_text(out, a, g, end);
                std::fputs("<title>", out);
                write_word_text(out, a, g, end);
                std::fputs(" at ", out);
                write_seconds(out, blocks_to_decimilliseconds(start_block, a.sample_rate));
                std::fputs(" s</title></text>\n", out);
                // Leaves one character's width before the next word. A word of 5 at x 100 needs 40
                // pixels and blocks the row up to 148, so a word starting at 144 is left out. A
                // word that is left out does not move this mark.
                free_from = x + needed + WORD_CHARACTER_PIXELS;
            }
        }
        g = end;
    }
}

}  // namespace

// Allocates nothing; the arrays start as null and grow in note_scope_level. by_column must not
// change after the first level, as it decides which arrays exist.
scope_levels start_scope_levels(scope_window window, double pixels_per_block)
{
    scope_levels levels{};
    levels.window = window;
    levels.pixels_per_block = pixels_per_block;
    // The limit itself still counts as detail: at 4 blocks a pixel, 0.25 * 4 is 1 and not below
    // it, while 0.2 pixels a block gives 0.8 and selects columns.
    levels.by_column = pixels_per_block * SCOPE_DETAIL_BLOCKS_PER_PIXEL < 1;
    return levels;
}

// Meant for blocks from the window's start on. At 0.2 pixels a block, the block 7 after the start
// is at 1.4 and falls into column 1.
std::int32_t scope_column_of(const scope_levels& levels, std::int32_t block)
{
    const double blocks_in = static_cast<double>(block - levels.window.first_block);
    return static_cast<std::int32_t>(std::floor(blocks_in * levels.pixels_per_block));
}

namespace {

// Counts only the on blocks, as write_level_ranges works out the off blocks from the column's
// length. The sums are 64 bits wide, so a column with many blocks cannot overflow them.
void add_to_means(scope_levels* levels, std::int32_t column, std::int32_t level)
{
    if (block_state_of_level(level) == BLOCK_ON) {
        levels->on_sum[column] += level;
        ++levels->on_blocks[column];
    } else {
        levels->off_sum[column] += level;
    }
}

}  // namespace

// Blocks must come one after another in rising order, since a block is compared with the last
// column only and, in detail, its place in the array stands for its number.
void note_scope_level(scope_levels* levels, std::int32_t block, std::int32_t level)
{
    if (block < levels->window.first_block || block >= levels->window.end_block) {
        return;
    }
    const auto value = static_cast<std::int16_t>(level);
    if (levels->by_column) {
        const std::int32_t column = scope_column_of(*levels, block);
        // The block belongs to the column filled last, so it only widens the range and adds to the
        // sums. No new entry is made.
        if (levels->count > 0 && column == levels->count - 1) {
            std::int16_t& low = levels->low[column];
            std::int16_t& high = levels->high[column];
            low = value < low ? value : low;
            high = value > high ? value : high;
            add_to_means(levels, column, level);
            return;
        }
        if (column > SCOPE_MAX_PLOT_PIXELS) {
            return;  // past the widest plot, which the program refuses to draw
        }
    } else if (static_cast<double>(levels->count) * levels->pixels_per_block
               > SCOPE_MAX_PLOT_PIXELS) {
        return;
    }
    if (levels->count == levels->capacity) {
        // Capacity goes from 1024 to 2048 and so on, which keeps the copying low over a long
        // recording. The arrays share one count and one capacity, so all those in use must grow
        // together. Detail uses only low, and the others stay null.
        const std::int32_t capacity = levels->capacity > 0 ? 2 * levels->capacity : 1024;
        const auto room = static_cast<std::size_t>(capacity);
        levels->low = static_cast<std::int16_t*>(
            checked_realloc(levels->low, room * sizeof(std::int16_t)));
        if (levels->by_column) {
            levels->high = static_cast<std::int16_t*>(
                checked_realloc(levels->high, room * sizeof(std::int16_t)));
            levels->column_first_block = static_cast<std::int32_t*>(
                checked_realloc(levels->column_first_block, room * sizeof(std::int32_t)));
            levels->on_sum = static_cast<std::int64_t*>(
                checked_realloc(levels->on_sum, room * sizeof(std::int64_t)));
            levels->off_sum = static_cast<std::int64_t*>(
                checked_realloc(levels->off_sum, room * sizeof(std::int64_t)));
            levels->on_blocks = static_cast<std::int32_t*>(
                checked_realloc(levels->on_blocks, room * sizeof(std::int32_t)));
        }
        levels->capacity = capacity;
    }
    // Each block of a column is narrower than the column, so a new column is
    // the next one: no column is left without blocks.
    levels->low[levels->count] = value;
    if (levels->by_column) {
        levels->high[levels->count] = value;
        levels->column_first_block[levels->count] = block;
        // The room comes from realloc and is not cleared, so the sums and the count have to start
        // at zero before the block is added.
        levels->on_sum[levels->count] = 0;
        levels->off_sum[levels->count] = 0;
        levels->on_blocks[levels->count] = 0;
        add_to_means(levels, levels->count, level);
    }
    ++levels->count;
}

// Overwrites the analysis without freeing it, so it has to be new or already freed. The levels are
// taken over by value along with any arrays they point to.
void start_scope_analysis(scope_analysis* analysis, std::int32_t sample_rate,
                          scope_levels levels)
{
    *analysis = scope_analysis{};
    analysis->sample_rate = sample_rate;
    analysis->levels = levels;
}

// The callbacks get the analysis back through the context pointer, so it must outlive the observer
// and stay at its address. They may be used only after start_scope_analysis.
keying_observer scope_observer(scope_analysis* analysis)
{
    keying_observer observer{};
    observer.context = analysis;
    observer.block = [](void* context, std::int32_t block, std::int32_t level, std::uint8_t) {
        note_scope_level(&static_cast<scope_analysis*>(context)->levels, block, level);
    };
    observer.run = [](void* context, std::int32_t start, std::int32_t length, std::uint8_t,
                      bool) {
        auto* a = static_cast<scope_analysis*>(context);
        if (a->run_count == a->run_capacity) {
            const std::int32_t capacity = a->run_capacity > 0 ? 2 * a->run_capacity : 256;
            a->runs = static_cast<scope_run*>(checked_realloc(
                a->runs, static_cast<std::size_t>(capacity) * sizeof(scope_run)));
            a->run_capacity = capacity;
        }
        // The kind of a run is not known yet; SYM_ELEMENT_GAP holds the place until
        // finish_scope_analysis stores the real symbol.
        a->runs[a->run_count++] = scope_run{start, length, SYM_ELEMENT_GAP};
        // The end of the latest run serves as the length of the recording in blocks, which relies
        // on the runs coming in order.
        a->block_count = start + length;
    };
    observer.thresholds = [](void* context, const keying_thresholds& thresholds) {
        static_cast<scope_analysis*>(context)->thresholds = thresholds;
    };
    return observer;
}

// Takes over the symbols, which must come from malloc because free_scope_analysis hands them to
// free. Call it once, after the last callback.
void finish_scope_analysis(scope_analysis* analysis, morse_symbol* symbols,
                           std::int32_t symbol_count)
{
    // The stream makes one symbol of each run it told of.
    const std::int32_t run_count = symbol_count < analysis->run_count ? symbol_count
                                                                      : analysis->run_count;
    // Runs without a symbol are dropped, so the writers can index runs and symbols alike up to
    // this count.
    analysis->run_count = run_count;
    analysis->symbols = symbols;
    for (std::int32_t r = 0; r < run_count; ++r) {
        analysis->runs[r].symbol = symbols[r];
    }

    // Every glyph takes at least one run of its own: a dot or dash, or the
    // word gap.
    analysis->glyphs = static_cast<scope_glyph*>(
        checked_malloc(static_cast<std::size_t>(run_count > 0 ? run_count : 1)
                       * sizeof(scope_glyph)));
    std::int32_t glyph_count = 0;
    for (std::int32_t i = 0; i < run_count;) {
        morse_group group;
        // The returned index is where the next group starts; the loop ends only because it moves
        // forward.
        const std::int32_t next = read_morse_group(symbols, run_count, i, &group);
        if (group.character != 0) {
            // Trims gaps at both ends so that the glyph starts and ends on an element: for dot,
            // gap, dash, letter gap the glyph covers runs 0 to 2. Both searches stop only at a dot
            // or dash, so they rely on a group with a character having one.
            std::int32_t first = group.first_symbol;
            while (!is_element(symbols[first])) {
                ++first;
            }
            std::int32_t last = group.end_symbol - 1;
            while (!is_element(symbols[last])) {
                --last;
            }
            analysis->glyphs[glyph_count++] = scope_glyph{group.character, false, first, last};
        }
        // One group can give two glyphs, the letter and then the gap. The end symbol is the run of
        // the gap itself, so it is both first and last.
        if (group.word_gap) {
            analysis->glyphs[glyph_count++] =
                scope_glyph{' ', true, group.end_symbol, group.end_symbol};
        }
        i = next;
    }
    analysis->glyph_count = glyph_count;
}

// Runs the whole sequence for samples already in memory: start, feed, finish, group. A failure of
// the stream ends the process through exit_on_failure, so on return the analysis is complete and
// the caller has to free it.
void analyse_keying(std::int16_t* samples, std::int32_t count, std::int32_t sample_rate,
                    scope_window window, double pixels_per_block, scope_analysis* analysis)
{
    start_scope_analysis(analysis, sample_rate, start_scope_levels(window, pixels_per_block));
    const keying_observer observer = scope_observer(analysis);
    keying_stream stream = start_keying_stream(&observer);
    exit_on_failure(feed_keying_stream(&stream, samples, count));
    std::int32_t symbol_count = 0;
    morse_symbol* symbols = nullptr;
    exit_on_failure(finish_keying_stream(&stream, &symbols, &symbol_count, nullptr));
    finish_scope_analysis(analysis, symbols, symbol_count);
}

// The pointers are cleared so that a second call does no harm. The counts of runs, glyphs and
// blocks keep their values, so a freed analysis must go through start_scope_analysis before it is
// used again.
void free_scope_analysis(scope_analysis* analysis)
{
    std::free(analysis->levels.low);
    std::free(analysis->levels.high);
    std::free(analysis->levels.column_first_block);
    std::free(analysis->levels.on_sum);
    std::free(analysis->levels.off_sum);
    std::free(analysis->levels.on_blocks);
    analysis->levels.on_sum = nullptr;
    analysis->levels.off_sum = nullptr;
    analysis->levels.on_blocks = nullptr;
    std::free(analysis->runs);
    std::free(analysis->symbols);
    std::free(analysis->glyphs);
    analysis->levels.low = nullptr;
    analysis->levels.high = nullptr;
    analysis->levels.column_first_block = nullptr;
    analysis->levels.count = 0;
    analysis->levels.capacity = 0;
    analysis->runs = nullptr;
    analysis->symbols = nullptr;
    analysis->glyphs = nullptr;
}

// Needs levels held by column, and room for levels.count entries in majority.
void scope_column_majority(const scope_analysis& analysis, morse_symbol* majority)
{
    const scope_levels& levels = analysis.levels;
    const std::int32_t columns = levels.count;
    // The runs and the columns both go in order: walk them together, adding
    // the blocks each run gives each column it reaches.
    std::int32_t r = 0;
    for (std::int32_t c = 0; c < columns; ++c) {
        const std::int32_t first = levels.column_first_block[c];
        const std::int32_t end = c + 1 < columns ? levels.column_first_block[c + 1]
                                                 : std::min(levels.window.end_block,
                                                            analysis.block_count);
        // Indexed by symbol, which is why other values are kept out by the range test below.
        std::int64_t blocks[SYM_WORD_GAP + 1] = {};
        // Passes only runs that end before this column. A run reaching into the next column stays
        // at r, which is why the inner loop uses an index of its own.
        while (r < analysis.run_count
               && analysis.runs[r].start_block + analysis.runs[r].length_blocks <= first) {
            ++r;
        }
        for (std::int32_t k = r; k < analysis.run_count && analysis.runs[k].start_block < end;
             ++k) {
            const scope_run& run = analysis.runs[k];
            // Counts only the shared part: a run of 20 blocks from block 95 gives a column of
            // blocks 100 to 107 its 8 blocks.
            const std::int32_t from = std::max(run.start_block, first);
            const std::int32_t to = std::min(run.start_block + run.length_blocks, end);
            if (run.symbol >= SYM_DOT && run.symbol <= SYM_WORD_GAP) {
                blocks[run.symbol] += to - from;
            }
        }
        morse_symbol best = SYM_DOT;
        for (morse_symbol s = SYM_DASH; s <= SYM_WORD_GAP; ++s) {
            // Only a larger count replaces the best, so a tie goes to the symbol that comes first:
            // 4 dot blocks against 4 of an element gap give a dot. A column that no run reaches
            // also comes out as SYM_DOT.
            best = blocks[s] > blocks[best] ? s : best;
        }
        majority[c] = best;
    }
}

// Rounds outwards, so a block the window only touches is included. At 400 blocks a second, 0.001 s
// to 0.006 s is 0.4 to 2.4, which gives blocks 0 to 2.
scope_window window_of_seconds(std::int32_t sample_rate, double from_seconds, double to_seconds)
{
    const double blocks_per_second = sample_rate / static_cast<double>(BLOCK_SAMPLES);
    // Limited while still a double, because converting a value beyond the range of the integer
    // type is undefined.
    const double largest = INT32_MAX;
    const double first = std::floor(from_seconds * blocks_per_second);
    const double end = std::ceil(to_seconds * blocks_per_second);
    return scope_window{static_cast<std::int32_t>(first < largest ? first : largest),
                        static_cast<std::int32_t>(end < largest ? end : largest)};
}

scope_window window_of_seconds(const scope_analysis& analysis, double from_seconds,
                               double to_seconds)
{
    scope_window window = window_of_seconds(analysis.sample_rate, from_seconds, to_seconds);
    // After the three steps, first_block <= end_block <= block_count holds. For 1000 blocks, a
    // window from 1200 to 1400 becomes the empty one at 1000, which run recognises by its start.
    window.first_block = std::min(window.first_block, analysis.block_count);
    window.end_block = std::min(window.end_block, analysis.block_count);
    window.end_block = std::max(window.end_block, window.first_block);
    return window;
}

// Rounds to the nearest 0.1 ms by adding half the divisor. A 20-sample block at 8000 Hz gives
// 200000 / 8000 = 25, which is 2.5 ms. The product needs 64 bits: it would pass the 32-bit range
// after about 27 s of such blocks.
std::int64_t blocks_to_decimilliseconds(std::int64_t blocks, std::int32_t sample_rate)
{
    return (blocks * BLOCK_SAMPLES * 10000 + sample_rate / 2) / sample_rate;
}

void write_scope_listing(std::FILE* out, const scope_analysis& analysis, scope_window window)
{
    for (std::int32_t g = 0; g < analysis.glyph_count; ++g) {
        const scope_glyph& glyph = analysis.glyphs[g];
        const std::int32_t start = analysis.runs[glyph.first_run].start_block;
        // A glyph is listed by its start alone, so a letter begun before the window is left out
        // even if it reaches in; the picture would show its rest.
        if (start < window.first_block || start >= window.end_block) {
            continue;
        }
        write_seconds(out, blocks_to_decimilliseconds(start, analysis.sample_rate));
        if (glyph.word_gap) {
            std::fputs("\tspace\t", out);
        } else if (glyph.character == ' ') {
            std::fputs("\tunknown\t", out);
        } else {
            std::fputc('\t', out);
            // The byte goes out as the decoder gave it, in Windows-1252, whereas the picture
            // converts it for XML.
            std::fputc(glyph.character, out);
            std::fputc('\t', out);
        }
        write_glyph_code(out, analysis, glyph);
        std::fputc('\t', out);
        const char* separator = "";
        for (std::int32_t r = glyph.first_run; r <= glyph.last_run; ++r) {
            const scope_run& run = analysis.runs[r];
            // Gaps inside a letter are passed over, but the one run of a word gap is written, as
            // its length is the point of the line. Elements of 50 and 150 ms give 50.0 150.0.
            if (glyph.word_gap || is_element(run.symbol)) {
                std::fputs(separator, out);
                write_milliseconds(
                    out, blocks_to_decimilliseconds(run.length_blocks, analysis.sample_rate));
                separator = " ";
            }
        }
        std::fputc('\n', out);
    }
}

// Draws from the levels' own window, so it needs no window of its own. Write errors are not looked
// at here; they stay in the stream's error flag for the caller.
void write_scope_svg(std::FILE* out, const scope_analysis& analysis, const char* title)
{
    const scope_levels& held = analysis.levels;
    svg_layout layout;
    layout.analysis = &analysis;
    layout.window = scope_window{std::min(held.window.first_block, analysis.block_count),
                                 std::min(held.window.end_block, analysis.block_count)};
    layout.window.end_block = std::max(layout.window.end_block, layout.window.first_block);
    layout.pixels_per_block = held.pixels_per_block;
    // block_x reads the window and the scale from the layout, so both must be set by now.
    layout.plot_right = block_x(layout, layout.window.end_block);
    layout.width = std::max(layout.plot_right + RIGHT, MIN_WIDTH);

    // The level scale: steps of 1000, 2000 or 5000, no more than eight of
    // them, up to the highest level shown and at least twice the key-down level.
    std::int32_t highest = 2 * KEY_DOWN_LEVEL;
    // In detail low holds the level of each block itself; in an overview it is the bottom of the
    // range, so the peak has to come from high.
    const std::int16_t* levels = held.by_column ? held.high : held.low;
    for (std::int32_t i = 0; i < held.count; ++i) {
        highest = std::max<std::int32_t>(highest, levels[i]);
    }
    std::int32_t level_step = 5000;
    for (std::int32_t step : {1000, 2000}) {
        // For a highest level of 9500, steps of 1000 would be ten, so 2000 is taken with five. If
        // neither fits, 5000 stays.
        if ((highest + step - 1) / step <= 8) {
            level_step = step;
            break;
        }
    }
    // Rounded up to a whole step, so 9500 with steps of 2000 gives a top of 10000 and the trace
    // stays inside the plot.
    const std::int32_t level_top = (highest + level_step - 1) / level_step * level_step;
    layout.level_top = level_top;

    std::fprintf(out,
                 "<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n"
                 "<svg xmlns=\"http://www.w3.org/2000/svg\" width=\"%.0f\" height=\"%.0f\" "
                 "viewBox=\"0 0 %.0f %.0f\">\n",
                 std::ceil(layout.width), HEIGHT, std::ceil(layout.width), HEIGHT);
    std::fputs(STYLE, out);
    std::fputs("<rect width=\"100%\" height=\"100%\" fill=\"#ffffff\"/>\n", out);
    write_legend(out, layout, title);
    write_axes(out, layout, level_step);
    // Follows the form the levels were recorded in, because the arrays of the other form are not
    // filled. SVG paints in the order written, so the key-down line comes after the trace to lie
    // over it.
    if (held.by_column) {
        write_level_ranges(out, layout);
        write_key_down_line(out, layout);
        write_column_bands(out, layout);
        write_words(out, layout);
    } else {
        write_level_trace(out, layout);
        if (layout.window.first_block < layout.window.end_block) {
            write_key_down_line(out, layout);
        }
        write_runs(out, layout);
        write_characters(out, layout);
    }
    write_level_labels(out, layout, level_step);
    std::fputs("</svg>\n", out);
}
