// vellotap-scope run as a process over recordings made by vellotap-keyer:
// the picture as an XML document, the listing against the keyer's timing, the
// same audio path and errors as vellotap, and the command line.

#include <gtest/gtest.h>

#include <cmath>
#include <cstdlib>
#include <filesystem>
#include <sstream>
#include <string>
#include <vector>

#include "common/version.h"
#include "morse/decoder.h"
#include "support/process.h"
#include "support/temp_dir.h"
#include "support/xml_document.h"

namespace {

const std::string HINT = "Try 'vellotap-scope --help' for more information.\n";

// Tests pass the temporary directory as `cwd` and name files relative to it, so the expected
// messages can hold plain names such as 'keyed.wav'.
process_result run_scope(const std::vector<std::string>& args, const process_input& input = {},
                         const std::string& cwd = {})
{
    return run_process(VELLOTAP_SCOPE_PATH, args, input, cwd);
}

// What vellotap prints on standard error after its banner.
std::string vellotap_stages_err(const std::vector<std::string>& args, const std::string& cwd)
{
    // A run without arguments yields the banner, so its wording is not repeated here. It must be a
    // prefix of the real run's standard error, because it is cut off by length alone.
    const std::string banner = run_vellotap({}).err;
    process_result decoded = run_vellotap(args, {}, cwd);
    EXPECT_EQ(decoded.err.rfind(banner, 0), 0u);
    return decoded.err.substr(banner.size());
}

// One input for the keyer. `text` is compared as it stands with decoded output and its bytes index
// morse_table, so it must be spelled just as the decoder prints it.
struct recording {
    std::string text;  // upper case, single blanks
    double wpm;
    double rise_ms;
    int rate_hz;
    int channels;
    int bits;
    bool raw;
};

// Keys `r` into a file of `dir`; returns the input arguments that read it
// (with -r for raw data), the same for vellotap and the scope.
std::vector<std::string> key(const recording& r, const temp_dir& dir)
{
    // The names are fixed, so a second call for the same directory and kind of file writes to the
    // same name. Several tests ignore the returned arguments and rely on "keyed.wav".
    const std::string name = r.raw ? "keyed.raw" : "keyed.wav";
    std::vector<std::string> args = {"-o", name, "--wpm", number_arg(r.wpm),
                                     "--rise-ms", number_arg(r.rise_ms),
                                     "--rate", std::to_string(r.rate_hz),
                                     "--channels", std::to_string(r.channels),
                                     "--bits", std::to_string(r.bits)};
    if (r.raw) {
        args.push_back("--raw");
    }
    args.push_back(r.text);
    process_result keyed = run_process(VELLOTAP_KEYER_PATH, args, {}, dir.path);
    EXPECT_EQ(keyed.exit_code, 0) << keyed.err;
    // Raw data has no header, so the reader must be told the same rate, channels and bits that the
    // keyer was given, in the order -r takes them.
    if (r.raw) {
        return {"-r", std::to_string(r.rate_hz), std::to_string(r.channels), std::to_string(r.bits),
                name};
    }
    return {name};
}

// The symbols of vellotap's -d dump and its decoded text.
struct decoding {
    std::vector<int> symbols;
    std::string text;
};

// Runs vellotap with -d and splits the result: the text comes from standard output after the
// heading, the symbols from the dump on standard error. This decoding is the reference for the
// scope's picture.
decoding decode_with_vellotap(std::vector<std::string> input_args, const temp_dir& dir)
{
    input_args.insert(input_args.begin(), "-d");
    process_result result = run_vellotap(input_args, {}, dir.path);
    EXPECT_EQ(result.exit_code, 0);
    decoding d;
    const std::string heading = "\n- decoded morse data:\n";
    const std::size_t at = result.out.find(heading);
    EXPECT_NE(at, std::string::npos);
    d.text = result.out.substr(at + heading.size());
    d.text.pop_back();  // the final line end
    // The dump starts on the line after the one that holds "max_off". The search for the line end
    // begins at that label, so earlier lines don't matter.
    const std::size_t table_end = result.err.find('\n', result.err.find("  max_off"));
    std::istringstream dump(result.err.substr(table_end + 1));
    // Extraction stops at the end of the dump or at the first token that is not a whole number.
    for (int symbol = 0; dump >> symbol;) {
        d.symbols.push_back(symbol);
    }
    return d;
}

// The rows vary speed, edge length, rate, channels, sample size and container together. Rise 0
// gives hard keying, and the fourth row is the one read as raw data. The list is built on the
// first call and lives until the program ends, so the reference stays valid.
const std::vector<recording>& recordings()
{
    static const std::vector<recording> all = {
        {"CQ CQ DE VELLOTAP K", 20, 0, 8000, 1, 16, false},
        {"CQ CQ DE VELLOTAP K", 20, 4, 8000, 1, 16, false},
        {"PARIS 73 & ?", 23, 4, 44100, 2, 16, false},
        {"SOS = 5NN", 31, 0, 11025, 1, 8, true},
        {"QRZ? DE 0Y", 13, 6, 48000, 1, 24, false},
    };
    return all;
}

std::string trace_of(const recording& r)
{
    return r.text + " at " + number_arg(r.wpm) + " WPM, " + std::to_string(r.rate_hz) +
           " Hz, rise " + number_arg(r.rise_ms) + " ms";
}

TEST(ScopeCli, PictureOfAKeyerRecordingShowsEverySymbolAndCharacter)
{
    // A symbol of the dump is the index here, so the order must match the decoder's numbering.
    // Symbol 0 maps to an empty string, which can't equal a collected band, since those all begin
    // with "run ".
    const char* classes[] = {"", "run dot", "run dash", "run element-gap", "run letter-gap",
                             "run word-gap"};
    for (const recording& r : recordings()) {
        SCOPED_TRACE(trace_of(r));
        temp_dir dir;
        const std::vector<std::string> input = key(r, dir);
        const decoding expected = decode_with_vellotap(input, dir);
        // If the reference decoding is already wrong, comparing the picture with it would prove
        // nothing, so the test stops here.
        ASSERT_EQ(expected.text, r.text);

        process_result result = run_scope(input, {}, dir.path);
        ASSERT_EQ(result.exit_code, 0) << result.err;
        xml_element root;
        // An empty string from parse_xml means success; the test stops otherwise, because the tree
        // is needed below.
        ASSERT_EQ(parse_xml(result.out, &root), "");
        EXPECT_EQ(root.name, "svg");

        std::vector<std::string> bands;
        for (const xml_element* rect : find_elements(root, "rect")) {
            // rfind with position 0 can match only at the start, so this is a prefix test. The
            // bands are gathered in document order, which must be the order of the symbols.
            if (rect->attribute("class").rfind("run ", 0) == 0) {
                bands.push_back(rect->attribute("class"));
            }
        }
        std::vector<std::string> expected_bands;
        for (int symbol : expected.symbols) {
            expected_bands.push_back(classes[symbol]);
        }
        EXPECT_EQ(bands, expected_bands);

        std::string characters;
        for (const xml_element* text : find_elements(root, "text")) {
            if (text->attribute("class") == "char") {
                characters += text->text;
            }
        }
        // The picture's "char" elements are joined without blanks, so the blanks are taken out of
        // the keyed text before the comparison: "SOS = 5NN" becomes "SOS=5NN".
        std::string letters = r.text;
        std::erase(letters, ' ');
        EXPECT_EQ(characters, letters);
    }
}

// The times at which the keyer's tone for each character of `r` rises through
// half level, in seconds: after the lead of 100 ms, a dot is 1200 / wpm ms, a
// dash three dots, and the gaps between elements, letters and words one, three
// and seven dots; with soft keying the tone reaches half level half an edge
// after the element's start.
std::vector<double> keyed_starts(const recording& r)
{
    // At 20 WPM a dot is 60 ms.
    const double dot_ms = 1200 / r.wpm;
    std::vector<double> starts;
    double t = 100;
    for (std::size_t i = 0; i < r.text.size(); ++i) {
        // A blank takes no time of its own: the seven dots added after the letter before it
        // already cover the gap.
        if (r.text[i] == ' ') {
            continue;
        }
        // With a rise of 4 ms the first character starts at (100 + 2) / 1000 = 0.102 s; with hard
        // keying it starts at 0.1 s.
        starts.push_back((t + r.rise_ms / 2) / 1000);
        // A code holds one element per base-4 digit, where 1 is a dot and any other digit is taken
        // as a dash. The loop ends at zero, so a character without a code would add no elements.
        std::uint32_t code = morse_table[static_cast<unsigned char>(r.text[i])];
        // Each element after the first also brings the one-dot gap before it. A C has elements of
        // 3, 1, 3 and 1 dots and three gaps, 11 dots in all, or 660 ms at 20 WPM.
        for (int elements = 0; code != 0; code /= 4, ++elements) {
            t += (code % 4 == 1 ? 1 : 3) * dot_ms + (elements > 0 ? dot_ms : 0);
        }
        // The length check comes first so that the character after the last is not read. The last
        // letter adds three dots as well, which has no effect because no start follows.
        t += (i + 1 < r.text.size() && r.text[i + 1] == ' ' ? 7 : 3) * dot_ms;
    }
    return starts;
}

// One line of the --text listing, its four tab-separated fields in order. A word gap has the
// character "space", the code "/" and a single length.
struct listing_line {
    double start_s;
    std::string character;
    std::string code;
    std::vector<double> lengths_ms;
};

std::vector<listing_line> parse_listing(const std::string& text)
{
    std::vector<listing_line> lines;
    std::istringstream in(text);
    for (std::string line; std::getline(in, line);) {
        std::vector<std::string> fields;
        std::istringstream split(line);
        for (std::string field; std::getline(split, field, '\t');) {
            fields.push_back(field);
        }
        EXPECT_EQ(fields.size(), 4u) << line;
        // The expectation above records the failure but goes on, so a malformed line must be
        // skipped before fields[3] is read. An empty last field counts as missing, since getline
        // yields nothing after a final tab.
        if (fields.size() != 4) {
            continue;
        }
        // stod throws if the first field doesn't begin with a number, which also fails the test.
        listing_line parsed{std::stod(fields[0]), fields[1], fields[2], {}};
        std::istringstream lengths(fields[3]);
        // The lengths are separated by white space; reading stops at the first token that is not a
        // number.
        for (double ms = 0; lengths >> ms;) {
            parsed.lengths_ms.push_back(ms);
        }
        lines.push_back(parsed);
    }
    return lines;
}

TEST(ScopeCli, ListingPlacesEveryCharacterWhereTheKeyerKeyedIt)
{
    for (const recording& r : recordings()) {
        SCOPED_TRACE(trace_of(r));
        temp_dir dir;
        std::vector<std::string> args = key(r, dir);
        args.insert(args.begin(), "--text");
        process_result result = run_scope(args, {}, dir.path);
        ASSERT_EQ(result.exit_code, 0) << result.err;

        const std::vector<listing_line> lines = parse_listing(result.out);
        const std::vector<double> starts = keyed_starts(r);
        std::string text;
        // Counts letters only. keyed_starts has no entry for a blank, so the index must not move
        // on a "space" line.
        std::size_t c = 0;
        const double dot_ms = 1200 / r.wpm;
        for (const listing_line& line : lines) {
            if (line.character == "space") {
                text += ' ';
                EXPECT_EQ(line.code, "/");
                ASSERT_EQ(line.lengths_ms.size(), 1u);
                // At 20 WPM a word gap is 420 ms, and 415 to 425 ms is accepted.
                EXPECT_NEAR(line.lengths_ms[0], 7 * dot_ms, 5.0);
                continue;
            }
            // The recordings hold only one-byte characters, and the table lookup below uses just
            // the first byte, so a longer name such as a prosign's must stop the test.
            ASSERT_EQ(line.character.size(), 1u) << line.character;
            text += line.character;
            // Keeps starts[c] in range when the listing has more characters than were keyed.
            ASSERT_LT(c, starts.size());
            // The start may be off by one block of 2.5 ms, half of what is allowed for a length,
            // because only one edge is involved.
            EXPECT_NEAR(line.start_s, starts[c], 0.0025) << line.character;
            ++c;
            // The code and the elements' lengths, within two blocks (an
            // edge of either end may fall in a block of its own).
            std::uint32_t code = morse_table[static_cast<unsigned char>(line.character[0])];
            std::string keyed_code;
            // The lowest base-4 digit is the last element, so each one is put in front of those
            // already found. For example, 6 gives '-' from 6 % 4 = 2, then '.' from 6 / 4 = 1,
            // which makes ".-".
            for (; code != 0; code /= 4) {
                keyed_code.insert(keyed_code.begin(), code % 4 == 1 ? '.' : '-');
            }
            EXPECT_EQ(line.code, keyed_code);
            // Stops the test on a different number of elements, because the loop below indexes
            // both sequences together.
            ASSERT_EQ(line.lengths_ms.size(), keyed_code.size());
            for (std::size_t e = 0; e < keyed_code.size(); ++e) {
                EXPECT_NEAR(line.lengths_ms[e], (keyed_code[e] == '.' ? 1 : 3) * dot_ms, 5.0);
            }
        }
        EXPECT_EQ(text, r.text);
        // Every keyed start must have been used, so a character lost at the end is noticed here
        // too.
        EXPECT_EQ(c, starts.size());
    }
}

TEST(ScopeCli, RunsTheAudioStagesOfVellotap)
{
    temp_dir dir;
    const recording r = {"TEST DE VELLOTAP", 25, 4, 22050, 2, 16, false};
    const std::vector<std::string> input = key(r, dir);
    // The listing with default options is the reference for each later run that leaves the
    // optimization on.
    const std::string listing = run_scope({"--text", "keyed.wav"}, {}, dir.path).out;
    ASSERT_FALSE(listing.empty());
    // Each row pairs a vellotap command line with its scope counterpart. `optimized` tells whether
    // the listing must equal the reference byte for byte or only decode to the same text.
    const struct {
        const char* what;
        std::vector<std::string> vellotap_args;
        std::vector<std::string> scope_args;
        bool optimized;
    } cases[] = {
        {"a WAVE file", {"keyed.wav"}, {"--text", "keyed.wav"}, true},
        {"-o", {"-o", "keyed.wav"}, {"--text", "-o", "keyed.wav"}, false},
        {"--no-optimize and -d",
         {"-o", "-d", "keyed.wav"},
         {"--no-optimize", "--text", "--debug", "keyed.wav"},
         false},
        {"-d", {"-d", "keyed.wav"}, {"-d", "--text", "keyed.wav"}, true},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        process_result result = run_scope(c.scope_args, {}, dir.path);
        // After vellotap's banner, both programs must print the same on standard error, including
        // the -d dump where it is asked for.
        EXPECT_EQ(result.err, vellotap_stages_err(c.vellotap_args, dir.path));
        EXPECT_EQ(result.exit_code, 0);
        if (c.optimized) {
            // Comparing inside EXPECT_TRUE keeps a failure short; EXPECT_EQ would print both texts
            // in full.
            EXPECT_TRUE(result.out == listing);
        } else {
            // Without normalisation the levels differ, and so may the edges.
            std::string text;
            for (const listing_line& line : parse_listing(result.out)) {
                text += line.character == "space" ? " " : line.character;
            }
            EXPECT_EQ(text, r.text);
        }
    }

    // Standard input, and the picture to a file.
    process_result from_stdin =
        run_scope({"--text", "-"}, {process_input::kind::file, dir.file("keyed.wav")});
    // Neither the name nor the way the bytes arrive may show in the listing.
    EXPECT_TRUE(from_stdin.out == listing);
    EXPECT_EQ(from_stdin.exit_code, 0);
    process_result to_file = run_scope({"--output", "keyed.svg", "keyed.wav"}, {}, dir.path);
    EXPECT_EQ(to_file.out, "");
    EXPECT_EQ(to_file.exit_code, 0);
    // The file must hold exactly what standard output would have received, and standard output
    // must stay empty when a file is named.
    EXPECT_TRUE(read_file(dir.file("keyed.svg")) == run_scope({"keyed.wav"}, {}, dir.path).out);
    process_result listing_to_file =
        run_scope({"--text", "--output=keyed.txt", "keyed.wav"}, {}, dir.path);
    EXPECT_EQ(listing_to_file.out, "");
    EXPECT_TRUE(read_file(dir.file("keyed.txt")) == listing);
}

TEST(ScopeCli, TheWindowCutsThePictureAndTheListingButNotTheThresholds)
{
    temp_dir dir;
    // 35 s at 20 WPM: the picture stops at 30 s unless --to says otherwise.
    // A word lasts 3 s with its gap, which runs from 2.68 s to 3.1 s past a
    // multiple of 3 s: every window below begins and ends in a word gap, so a
    // character drawn (one whose elements reach into the window) is one that
    // starts inside it.
    std::string text = "PARIS";
    // With the first word this makes twelve. The last begins at about 33.1 s, beyond the default
    // window's end.
    for (int i = 0; i < 11; ++i) {
        text += " PARIS";
    }
    key({text, 20, 4, 8000, 1, 16, false}, dir);
    // Exit code and standard error are dropped here; a failed run shows up as output that doesn't
    // parse or gives the wrong counts.
    const auto scope_out = [&dir](const std::vector<std::string>& args) {
        return run_scope(args, {}, dir.path).out;
    };
    const std::vector<listing_line> all = parse_listing(scope_out({"--text", "keyed.wav"}));
    // Twelve words of five letters and the eleven gaps between them make 71 lines.
    ASSERT_EQ(all.size(), 12u * 5 + 11);
    ASSERT_GT(all.back().start_s, 30);

    // Returns the number of characters drawn and appends the threshold lines to `legend`. It
    // doesn't clear the string, so a legend must be compared before its string is used for another
    // picture.
    const auto characters_in = [](const std::string& svg, std::string* legend) {
        xml_element root;
        EXPECT_EQ(parse_xml(svg, &root), "");
        std::size_t count = 0;
        for (const xml_element* t : find_elements(root, "text")) {
            if (t->attribute("class") == "char") {
                ++count;
            } else if (t->text.rfind("on-runs: ", 0) == 0 || t->text.rfind("off-runs: ", 0) == 0) {
                *legend += t->text + "\n";
            }
        }
        return count;
    };
    // Counts the lines of the full listing in the half-open window: a line that starts at `from`
    // belongs to it, one that starts at `to` doesn't. This gives the expected numbers for every
    // window below.
    const auto lines_from = [&all](double from, double to, bool letters_only) {
        std::size_t count = 0;
        for (const listing_line& line : all) {
            bool counted = !letters_only || line.character != "space";
            count += counted && line.start_s >= from && line.start_s < to ? 1 : 0;
        }
        return count;
    };
    const auto letters_from = [&lines_from](double from, double to) {
        return lines_from(from, to, true);
    };
    std::string legend_all;
    std::string legend_default;
    std::string legend_window;
    EXPECT_EQ(characters_in(scope_out({"--to", "40", "keyed.wav"}), &legend_all),
              letters_from(0, 40));
    // Ten words lie before 30 s, so 50 letters are expected. The window from 3 to 5.9 s holds the
    // second word alone, which runs from 3.1 s to 5.68 s, and so gives 5.
    EXPECT_EQ(characters_in(scope_out({"keyed.wav"}), &legend_default), letters_from(0, 30));
    EXPECT_EQ(characters_in(scope_out({"--from", "3", "--to", "5.9", "keyed.wav"}), &legend_window),
              letters_from(3, 5.9));
    // Without this check two empty legends would pass as equal. The comparisons after it show that
    // the thresholds come from the whole recording, whatever part is drawn.
    EXPECT_NE(legend_all.find("med_on"), std::string::npos);
    EXPECT_EQ(legend_default, legend_all);
    EXPECT_EQ(legend_window, legend_all);

    // With --from alone the picture shows 30 s from there; the listing runs to the end.
    EXPECT_EQ(characters_in(scope_out({"--from", "9", "keyed.wav"}), &legend_window),
              letters_from(9, 39));
    // The upper limit of 40 s lies past the end, so it stands for no limit at all.
    EXPECT_EQ(parse_listing(scope_out({"--text", "--from", "9", "keyed.wav"})).size(),
              lines_from(9, 40, false));
    const std::vector<listing_line> window =
        parse_listing(scope_out({"--text", "--from", "3", "--to", "5.9", "keyed.wav"}));
    ASSERT_FALSE(window.empty());
    // The count includes the word gap that begins at about 5.68 s, still inside the window
    // although it ends outside.
    EXPECT_EQ(window.size(), lines_from(3, 5.9, false));
    EXPECT_GE(window.front().start_s, 3);
    EXPECT_LT(window.back().start_s, 5.9);
}

// The length of the recording as the picture's title gives it: "NAME: S s, ...".
std::string length_in_title(const std::string& svg)
{
    xml_element root;
    EXPECT_EQ(parse_xml(svg, &root), "");
    for (const xml_element* t : find_elements(root, "text")) {
        if (t->attribute("class") == "title") {
            // In "NAME: 5.7 s, ..." the colon is at 4 and " s," at 9, so 9 - 4 - 2 = 3 characters
            // are taken from position 6: "5.7". The first ": " counts, so the file's name must not
            // contain one.
            const std::size_t colon = t->text.find(": ");
            return t->text.substr(colon + 2, t->text.find(" s,") - colon - 2);
        }
    }
    // Without a title the result is empty, which the caller's check for a leading "5." turns into
    // a failure.
    return "";
}

TEST(ScopeCli, RefusesAPictureTooWideAndAWindowPastTheEnd)
{
    temp_dir dir;
    key({"PARIS PARIS", 20, 4, 8000, 1, 16, false}, dir);
    const process_result whole = run_scope({"keyed.wav"}, {}, dir.path);
    ASSERT_EQ(whole.exit_code, 0);
    const std::string length = length_in_title(whole.out);
    // The rows below depend on a length between 5 and 6 s: 5.5 must lie inside the recording and
    // 10 outside.
    ASSERT_EQ(length.rfind("5.", 0), 0u) << length;
    const std::string stages = whole.err;
    const std::string wide =
        " pixels wide, more than 20000; give a smaller --scale, or a shorter window with "
        "--from/--to\n" + HINT;
    const std::string past =
        " lies past the end of the recording, which is " + length + " s long\n";
    // The limit itself is allowed: 2 s at 10000 is exactly 20000 pixels and passes, while 2.5 s
    // gives 25000 and fails. With --scale=5000 the default window shrinks to the recording, and 5
    // s and more still need over 25000.
    const struct {
        std::vector<std::string> args;
        int exit_code;
        std::string err;  // after the stage lines; empty for a success
    } rows[] = {
        {{"--scale", "10000", "--from", "1", "--to", "3.5"},
         2,
         "vellotap-scope: the picture of 2.5 s at 10000 pixels a second would be 25000" + wide},
        // The default window, cut at the end of the recording.
        {{"--scale=5000"}, 2, "vellotap-scope: the picture of 5."},
        {{"--scale", "10000", "--to", "2"}, 0, ""},
        {{"--scale", "9999", "--from", "3", "--to", "5"}, 0, ""},
        {{"--from", "10"}, 1, "vellotap-scope: the window from 10 s" + past},
        {{"--text", "--from", "10"}, 1, "vellotap-scope: the window from 10 s" + past},
        {{"--from", "900000", "--to", "1000000"},
         1,
         "vellotap-scope: the window from 900000 s" + past},
        {{"--from", "5.5"}, 0, ""},
        {{"--text", "--from", "5.3"}, 0, ""},
    };
    for (const auto& r : rows) {
        SCOPED_TRACE(testing::PrintToString(r.args));
        std::vector<std::string> args = r.args;
        args.push_back("keyed.wav");
        process_result result = run_scope(args, {}, dir.path);
        EXPECT_EQ(result.exit_code, r.exit_code);
        // The width is refused before the resampling, the window once the
        // detector has found the recording's length.
        const std::string resampling = "  resampling to  8000hz\n";
        // For a refused width only the stage lines up to the resampling may appear; in the other
        // rows all the lines of a full run come first. What follows this prefix is the message
        // under test.
        const std::string before =
            r.exit_code == 2 ? stages.substr(0, stages.find(resampling)) : stages;
        ASSERT_EQ(result.err.rfind(before, 0), 0u) << result.err;
        const std::string message = result.err.substr(before.size());
        if (r.exit_code == 0) {
            EXPECT_EQ(message, "");
            EXPECT_NE(result.out, "");
        } else {
            // Only the beginning is compared, because the --scale=5000 row gives no more than the
            // "5." of a length that is not spelled out. The ending is checked separately below.
            EXPECT_EQ(message.rfind(r.err, 0), 0u) << message;
            if (r.exit_code == 2) {
                EXPECT_EQ(message.substr(message.size() - wide.size()), wide);
            }
            EXPECT_TRUE(result.out.empty());
        }
    }
    // Nothing is written to a named output either.
    process_result refused = run_scope({"--output", "p.svg", "--scale", "10000", "keyed.wav"}, {},
                                       dir.path);
    // The width must be refused before the output file is created, or an empty p.svg would be left
    // behind.
    EXPECT_EQ(refused.exit_code, 2);
    EXPECT_FALSE(std::filesystem::exists(dir.file("p.svg")));
}

TEST(ScopeCli, ALongWindowIsAnOverviewOfDefaultWidth)
{
    // Five minutes at 20 WPM: the words are 3 s apart.
    std::string text = "PARIS";
    // Adds 33 times CQ and 66 times PARIS, 100 words in all. Mixing the two lets the comparison of
    // the word labels notice a wrong order.
    for (int i = 0; i < 99; ++i) {
        text += i % 3 == 0 ? " CQ" : " PARIS";
    }
    temp_dir dir;
    key({text, 20, 4, 8000, 1, 16, false}, dir);
    // What is counted in a picture to tell its two styles apart: a detailed one has a rect for
    // each run, an overview has single paths for the levels and the bands.
    struct picture_parts {
        double width = 0;
        std::size_t run_rects = 0;
        std::size_t level_ranges = 0;
        std::size_t band_paths = 0;
        std::size_t legends = 0;
        std::string words;
    };
    const auto parts_of = [](const std::string& svg) {
        xml_element root;
        EXPECT_EQ(parse_xml(svg, &root), "");
        picture_parts parts;
        // stod reads the leading number and throws if the root has no usable width.
        parts.width = std::stod(root.attribute("width"));
        for (const xml_element* rect : find_elements(root, "rect")) {
            parts.run_rects += rect->attribute("class").rfind("run ", 0) == 0 ? 1 : 0;
        }
        for (const xml_element* path : find_elements(root, "path")) {
            parts.level_ranges += path->attribute("class") == "level-range" ? 1 : 0;
            parts.band_paths += path->attribute("class").rfind("band ", 0) == 0 ? 1 : 0;
        }
        for (const xml_element* use : find_elements(root, "use")) {
            parts.legends += use->attribute("href") == "#legend" ? 1 : 0;
        }
        for (const xml_element* t : find_elements(root, "text")) {
            if (t->attribute("class") == "word") {
                // The labels are joined by single blanks so that the result can be compared with
                // the keyed text directly.
                parts.words += (parts.words.empty() ? "" : " ") + t->text;
            }
        }
        return parts;
    };

    // Without --scale the whole recording fits the width of 30 s at 200
    // pixels a second: 20 blocks a pixel column.
    const process_result all = run_scope({"--to", "1000", "keyed.wav"}, {}, dir.path);
    ASSERT_EQ(all.exit_code, 0) << all.err;
    // Bounds the size of the document in bytes, so a picture that grew with every block of the
    // recording would fail.
    EXPECT_LT(all.out.size(), 200000u);
    const picture_parts overview = parts_of(all.out);
    // The width of 6000 is 30 s at 200 pixels a second. The time axis may come out up to ten
    // pixels short of it, so 6078 to 6088 passes.
    EXPECT_LE(overview.width, 64 + 6000 + 24);
    EXPECT_GE(overview.width, 64 + 5990 + 24);
    EXPECT_EQ(overview.run_rects, 0u);
    EXPECT_EQ(overview.level_ranges, 1u);
    EXPECT_EQ(overview.band_paths, 5u);
    EXPECT_EQ(overview.legends, 1u);
    EXPECT_EQ(overview.words, text);

    // The default window stays drawn block by block, run by run.
    const picture_parts detail = parts_of(run_scope({"keyed.wav"}, {}, dir.path).out);
    EXPECT_EQ(detail.level_ranges, 0u);
    // The short default window has no level-range path but must have a rect for each run, the
    // reverse of the overview.
    EXPECT_GT(detail.run_rects, 100u);
    EXPECT_EQ(detail.legends, 1u);

    // One pixel a second: an overview still, no longer a black band.
    const picture_parts slow = parts_of(run_scope({"--scale", "1", "--to", "1000", "keyed.wav"},
                                                  {}, dir.path).out);
    EXPECT_EQ(slow.level_ranges, 1u);
    EXPECT_EQ(slow.run_rects, 0u);
    EXPECT_EQ(slow.width, 1000);
    // At this scale a PARIS takes about three pixels, and no word is labelled.
    EXPECT_EQ(slow.words, "");
}

TEST(ScopeCli, BadInputFailsAsInVellotap)
{
    temp_dir dir;
    dir.write("hello.wav", "hello, world");
    // A WAVE header of IEEE float samples, format tag 3.
    const std::string header =
        std::string("RIFF\x28\0\0\0WAVEfmt \x10\0\0\0", 20)
        + std::string("\x03\0\x01\0\x40\x1f\0\0\0\x7d\0\0\x04\0\x20\0", 16)
        + std::string("data\x04\0\0\0\0\0\0\0", 12);
    dir.write("float.wav", header);
    dir.write("tone.raw", std::string(4000, '\x10'));
    // The raw rows all read the same bytes, so their failures come from the format numbers alone.
    // These values are valid on the command line and must be refused by the audio stage, with exit
    // code 1 instead of 2.
    const struct {
        std::vector<std::string> input;
        std::string error;
    } inputs[] = {
        {{"hello.wav"}, "corrupted WAVE file"},
        {{"float.wav"}, "only the classical PCM WAVE files are supported"},
        {{"-r", "0", "1", "16", "tone.raw"}, "the sample rate of the WAVE file is not supported"},
        {{"-r", "8000", "0", "16", "tone.raw"}, "the WAVE file doesn't have channels"},
        {{"-r", "8000", "1", "12", "tone.raw"},
         "number of bits used in the WAVE file not supported"},
        {{"-r", "3000000", "1", "16", "tone.raw"},
         "the sample rate of the WAVE file is not supported"},
    };
    for (const auto& c : inputs) {
        SCOPED_TRACE(testing::PrintToString(c.input));
        process_result result = run_scope(c.input, {}, dir.path);
        EXPECT_EQ(result.err, vellotap_stages_err(c.input, dir.path));
        // The leading line end makes sure the error stands on a line of its own, after whatever
        // stage lines came before.
        const std::string last_line = "\nError: " + c.error + "\n";
        // Guards the subtraction below, which would wrap around if the output were shorter than
        // the expected line.
        ASSERT_GE(result.err.size(), last_line.size());
        EXPECT_EQ(result.err.substr(result.err.size() - last_line.size()), last_line);
        EXPECT_EQ(result.out, "");
        EXPECT_EQ(result.exit_code, 1);
    }

    // These failures are reported under the scope's own name, before any stage line. A directory
    // can be opened for reading on Linux and fails only at the read, hence the different verb for
    // ".".
    const struct {
        std::vector<std::string> args;
        std::string err;
    } files[] = {
        {{"missing.wav"}, "vellotap-scope: cannot open 'missing.wav': No such file or directory\n"},
        {{"."}, "vellotap-scope: cannot read '.': Is a directory\n"},
    };
    for (const auto& f : files) {
        SCOPED_TRACE(testing::PrintToString(f.args));
        process_result result = run_scope(f.args, {}, dir.path);
        EXPECT_EQ(result.err, f.err);
        EXPECT_EQ(result.out, "");
        EXPECT_EQ(result.exit_code, 1);
    }
}

TEST(ScopeCli, OutputErrors)
{
    temp_dir dir;
    key({"E", 20, 4, 8000, 1, 16, false}, dir);
    const std::string recording = read_file(dir.file("keyed.wav"));
    process_result no_dir = run_scope({"--output", "no/such/dir.svg", "keyed.wav"}, {}, dir.path);
    // Stage lines come before the message, so the comparison starts at the program's name. The
    // output is therefore created only after the audio has been worked on.
    EXPECT_EQ(no_dir.err.substr(no_dir.err.find("vellotap-scope:")),
              "vellotap-scope: cannot create 'no/such/dir.svg': No such file or directory\n");
    EXPECT_EQ(no_dir.exit_code, 1);

    // Written over its input, the picture would destroy the recording.
    process_result over = run_scope({"--output", "./keyed.wav", "keyed.wav"}, {}, dir.path);
    // The two names are spelled differently but mean one file, so comparing the strings would not
    // be enough. The whole of standard error is compared, which shows that the refusal comes
    // before the first stage line.
    EXPECT_EQ(over.err, "vellotap-scope: the output file './keyed.wav' is the input file\n" + HINT);
    EXPECT_EQ(over.exit_code, 2);
    EXPECT_TRUE(read_file(dir.file("keyed.wav")) == recording);

    // Opening /dev/full succeeds and writing to it fails for lack of space, which tests the write
    // error apart from the create error. Where it is missing only this last part is skipped;
    // failures found above still count.
    if (!std::filesystem::exists("/dev/full")) {
        GTEST_SKIP() << "no /dev/full to fail a write";
    }
    process_result full = run_scope({"--output", "/dev/full", "keyed.wav"}, {}, dir.path);
    EXPECT_EQ(full.err.substr(full.err.find("vellotap-scope:")),
              "vellotap-scope: cannot write '/dev/full': No space left on device\n");
    EXPECT_EQ(full.exit_code, 1);
}

TEST(ScopeCli, HelpAndVersion)
{
    // Help wins over a bad value that follows it: the exit code is 0 and nothing is said about
    // "bad".
    process_result help = run_scope({"--help", "--scale", "bad"});
    EXPECT_EQ(help.exit_code, 0);
    EXPECT_EQ(help.err, "");
    EXPECT_EQ(help.out.rfind("Usage: vellotap-scope [options] FILE\n", 0), 0u);
    const char* options[] = {
        "-r, --raw F C B", "-o, --no-optimize", "--output FILE", "(-)",      "--text",
        "--from S",        "(0)",               "--to S",        "+ 30",     "--scale PX",
        "(200, or",        "-d, --debug",       "-h, --help",    "-V, --version",
    };
    for (const char* text : options) {
        EXPECT_NE(help.out.find(text), std::string::npos) << text;
    }
    EXPECT_EQ(run_scope({"-h"}).out, help.out);
    for (const char* flag : {"--version", "-V"}) {
        process_result version = run_scope({flag});
        EXPECT_EQ(version.out, std::string("vellotap-scope ") + VELLOTAP_VERSION + "\n");
        EXPECT_EQ(version.err, "");
        EXPECT_EQ(version.exit_code, 0);
    }
}

TEST(ScopeCli, BadCommandLinesExitWithTwo)
{
    // Builds the message for a refused value. The option appears under its long name even when the
    // short one was typed, so the -r rows pass "raw".
    const auto bad = [](const std::string& value, const std::string& option,
                        const std::string& expected) {
        return "vellotap-scope: invalid value '" + value + "' for --" + option + ": expected " +
               expected + "\n" + HINT;
    };
    const std::string seconds = "a number of seconds from 0 to 1000000";
    const std::string no_input =
        "vellotap-scope: no input file; give a WAVE file, raw PCM with -r, or -\n" + HINT;
    // The rows include several limits: --to equal to --from is refused, 1e7 is a number but above
    // 1000000, and 65536 is one too many. The three values after -r are taken even if one starts
    // with a dash, so -8000 is a bad value and not an unknown option. Short options can't be
    // joined, so -od is unknown as a whole.
    const struct {
        std::vector<std::string> args;
        std::string err;
    } rows[] = {
        {{}, no_input},
        {{"--text"}, no_input},
        {{"a.wav", "b.wav"},
         "vellotap-scope: only one input file, not 'a.wav' and 'b.wav'\n" + HINT},
        {{"--from", "-1", "a.wav"}, bad("-1", "from", seconds)},
        {{"--to", "x", "a.wav"}, bad("x", "to", seconds)},
        {{"--to=1e7", "a.wav"}, bad("1e7", "to", seconds)},
        {{"--from", "5", "--to", "5", "a.wav"},
         "vellotap-scope: --to 5 must be later than --from (5)\n" + HINT},
        {{"--to", "2", "--from", "2.5", "a.wav"},
         "vellotap-scope: --to 2 must be later than --from (2.5)\n" + HINT},
        {{"--scale", "0", "a.wav"}, bad("0", "scale", "a number from 1 to 10000")},
        {{"--scale", "inf", "a.wav"}, bad("inf", "scale", "a number from 1 to 10000")},
        {{"a.raw", "-r", "8000", "1"}, "vellotap-scope: option '-r' needs 3 values\n" + HINT},
        {{"--raw", "8000", "1", "16"}, no_input},
        {{"--raw=8000", "1", "16", "a.raw"},
         "vellotap-scope: option '--raw' takes its 3 values as separate arguments\n" + HINT},
        {{"-r", "8000", "one", "16", "a.raw"},
         bad("one", "raw", "a whole number of channels from 0 to 65535")},
        {{"-r", "-8000", "1", "16", "a.raw"},
         bad("-8000", "raw", "a whole number of frames per second from 0 to 4294967295")},
        {{"-r", "8000", "1", "65536", "a.raw"},
         bad("65536", "raw", "a whole number of bits per sample from 0 to 65535")},
        {{"--text=yes", "a.wav"}, "vellotap-scope: option '--text' takes no value\n" + HINT},
        {{"-w", "dump.wav", "a.wav"}, "vellotap-scope: unknown option '-w'\n" + HINT},
        {{"-od", "a.wav"}, "vellotap-scope: unknown option '-od'\n" + HINT},
        {{"a.wav", "--output"}, "vellotap-scope: option '--output' needs a value\n" + HINT},
    };
    for (const auto& r : rows) {
        SCOPED_TRACE(testing::PrintToString(r.args));
        // None of the named files is created: a bad command line must be refused before any input
        // is opened, or the error would be about the file.
        process_result result = run_scope(r.args);
        EXPECT_EQ(result.err, r.err);
        EXPECT_EQ(result.out, "");
        EXPECT_EQ(result.exit_code, 2);
    }
    // "--" ends the options: a file may be named like one.
    temp_dir dir;
    // The temporary directory is empty, so the failed open, with exit code 1, shows that "--text"
    // was taken as a file name.
    process_result dashed = run_scope({"--", "--text"}, {}, dir.path);
    EXPECT_EQ(dashed.err, "vellotap-scope: cannot open '--text': No such file or directory\n");
    EXPECT_EQ(dashed.exit_code, 1);
}

}  // namespace
