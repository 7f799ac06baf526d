// vellotap-listen --all: the output of several signals (plain lines per
// signal, TSV in time order), and the program over a recording of two.

#include <gtest/gtest.h>

#include <cstdio>
#include <cstring>
#include <regex>
#include <string>
#include <vector>

#include "tools/listen/all_output.h"
#include "support/process.h"
#include "support/temp_dir.h"
#include "support/wave_bytes.h"

namespace {

multi_listened character(std::uint32_t channel, double hz, double start_s, const char* text)
{
    multi_listened item{};
    item.channel = channel;
    item.channel_hz = hz;
    item.item.kind = listened_kind::character;
    item.item.start_s = start_s;
    item.item.end_s = start_s + 0.1;
    item.item.pitch_hz = hz;
    item.item.wpm = 20;
    item.item.snr_db = 10;
    std::snprintf(item.item.text, sizeof item.item.text, "%s", text);
    return item;
}

multi_listened gap(std::uint32_t channel, double hz, double start_s, listened_kind kind = listened_kind::word_gap)
{
    multi_listened item = character(channel, hz, start_s, "");
    item.item.kind = kind;
    return item;
}

// Runs the items through a printer and returns what it wrote, with the
// printer's due lines let out at `due_s` after each item when >= 0.
std::string print_all(bool tsv, const std::vector<multi_listened>& items, double due_s = -1)
{
    char* buffer = nullptr;
    std::size_t size = 0;
    std::FILE* out = open_memstream(&buffer, &size);
    all_printer printer;
    printer.tsv = tsv;
    for (const multi_listened& item : items) {
        EXPECT_TRUE(print_all_item(&printer, item, out));
        if (due_s >= 0) {
            EXPECT_TRUE(print_all_due(&printer, due_s, out));
        }
    }
    EXPECT_TRUE(finish_all(&printer, out));
    std::fclose(out);
    std::string text(buffer, size);
    std::free(buffer);
    return text;
}

TEST(ListenAllOutput, PlainLinesPerSignal)
{
    // A word of 70 characters, in items of 10 (the most an item holds).
    const std::string long_word(70, 'E');
    std::vector<multi_listened> long_line;
    for (int i = 0; i < 7; ++i) long_line.push_back(character(1, 712, 0.1 * i, "EEEEEEEEEE"));
    for (const multi_listened& item : {gap(1, 712, 1), character(1, 712, 2, "TOOLONG"), gap(1, 712, 3)})
        long_line.push_back(item);
    struct row {
        const char* name;
        std::vector<multi_listened> items;
        std::string out;
    } rows[] = {
        {"nothing", {}, ""},
        {"words of one signal go on one line",
         {character(1, 712, 0, "C"), character(1, 712, 0.2, "Q"), gap(1, 712, 0.4), character(1, 712, 0.6, "D"),
          character(1, 712, 0.8, "E"), gap(1, 712, 1.0)},
         "  712 Hz 20 WPM  CQ DE\n"},
        {"a word of another signal begins a line; a word still open waits",
         {character(1, 712, 0, "C"), character(2, 1100, 0.1, "T"), character(2, 1100, 0.2, "U"),
          gap(2, 1100, 0.3), character(1, 712, 0.2, "Q"), gap(1, 712, 0.4), character(2, 1100, 0.5, "K"),
          gap(2, 1100, 0.6)},
         " 1100 Hz 20 WPM  TU\n  712 Hz 20 WPM  CQ\n 1100 Hz 20 WPM  K\n"},
        {"a line break ends the line; the next word begins a new one",
         {character(1, 712, 0, "K"), gap(1, 712, 0.2, listened_kind::line_break), character(1, 712, 5, "R"),
          gap(1, 712, 5.2)},
         "  712 Hz 20 WPM  K\n  712 Hz 20 WPM  R\n"},
        {"a word that would pass 80 bytes begins a new line",
         long_line,
         "  712 Hz 20 WPM  " + long_word + "\n  712 Hz 20 WPM  TOOLONG\n"},
        {"the end writes the words begun", {character(3, 1500, 0, "7"), character(3, 1500, 0.1, "3")},
         " 1500 Hz 20 WPM  73\n"},
        {"gaps alone write nothing", {gap(1, 712, 0), gap(1, 712, 1, listened_kind::line_break)}, ""},
    };
    for (const row& r : rows) {
        SCOPED_TRACE(r.name);
        EXPECT_EQ(print_all(false, r.items), r.out);
    }
}

TEST(ListenAllOutput, TsvInOrderOfStart)
{
    // Channel 2's items come after channel 1's, yet start between them.
    std::vector<multi_listened> items = {character(1, 712, 1.0, "C"), character(1, 712, 3.0, "Q"),
                                         character(2, 1100, 0.5, "T"), gap(2, 1100, 2.0),
                                         character(2, 1100, 3.0, "K")};
    const std::string sorted = "0.500\t1100.0\t20.0\t10.0\tT\n"
                               "1.000\t712.0\t20.0\t10.0\tC\n"
                               "2.000\t1100.0\t20.0\t10.0\tspace\n"
                               "3.000\t712.0\t20.0\t10.0\tQ\n"
                               "3.000\t1100.0\t20.0\t10.0\tK\n";
    EXPECT_EQ(print_all(true, items), sorted);
    // Lines are let out once ALL_TSV_HOLD_S has passed after their start;
    // a line that comes later than that is written when it comes.
    EXPECT_EQ(print_all(true, items, 1.0 + ALL_TSV_HOLD_S),
              "1.000\t712.0\t20.0\t10.0\tC\n"
              "0.500\t1100.0\t20.0\t10.0\tT\n"
              "2.000\t1100.0\t20.0\t10.0\tspace\n"
              "3.000\t712.0\t20.0\t10.0\tQ\n"
              "3.000\t1100.0\t20.0\t10.0\tK\n");
}

// Two signals keyed by vellotap-keyer, summed into one recording.
std::string two_signals(const temp_dir& dir)
{
    auto key = [&](const std::string& name, const std::vector<std::string>& args) {
        std::vector<std::string> all = {"-o", dir.file(name), "--rate", "8000", "--amplitude", "0.3"};
        all.insert(all.end(), args.begin(), args.end());
        process_result r = run_process(VELLOTAP_KEYER_PATH, all);
        EXPECT_EQ(r.exit_code, 0) << r.err;
        std::string bytes = read_file(dir.file(name));
        return bytes.size() > 44 ? bytes.substr(44) : std::string();
    };
    std::string a = key("a.wav", {"--wpm", "22", "--tone", "712", "CQ CQ DE K1ABC K"});
    std::string b = key("b.wav", {"--wpm", "30", "--tone", "1300", "--lead-ms", "1500", "TU 599 73"});
    std::vector<std::int16_t> sum(std::max(a.size(), b.size()) / 2, 0);
    for (std::size_t i = 0; i < sum.size(); ++i) {
        int s = 0;
        for (const std::string* part : {&a, &b}) {
            if (2 * i + 1 < part->size())
                s += static_cast<std::int16_t>(static_cast<unsigned char>((*part)[2 * i]) |
                                               static_cast<unsigned char>((*part)[2 * i + 1]) << 8);
        }
        sum[i] = static_cast<std::int16_t>(std::clamp(s, -32768, 32767));
    }
    return dir.write("two.wav", wave_bytes(1, 1, 8000, 16, pcm16_bytes(sum)));
}

TEST(ListenAllCli, CopiesBothSignals)
{
    temp_dir dir;
    const std::string input = two_signals(dir);
    // Lines of the two pitches take turns (a signal's line goes on while its
    // words come in a row); the speeds are the listener's measures, within
    // 2 WPM of the keyed ones.
    process_result plain = run_process(VELLOTAP_LISTEN_PATH, {"--all", input});
    EXPECT_EQ(plain.err, "");
    EXPECT_EQ(plain.exit_code, 0);
    const std::regex speed("^( *[0-9]+ Hz) ([0-9]+) WPM  ");
    std::string words712, words1300, previous;
    std::size_t at = 0;
    while (at < plain.out.size()) {
        std::size_t end = plain.out.find('\n', at);
        std::string line = plain.out.substr(at, end - at + 1);
        at = end + 1;
        std::smatch m;
        ASSERT_TRUE(std::regex_search(line, m, speed)) << line;
        EXPECT_NEAR(std::stoi(m[2]), m[1].str() == "  712 Hz" ? 22 : 30, 2) << line;
        EXPECT_NE(m[1].str(), previous) << line;
        previous = m[1].str();
        std::string text = m.suffix().str();
        (previous == "  712 Hz" ? words712 : words1300) += text.substr(0, text.size() - 1) + " ";
    }
    EXPECT_EQ(words712, "CQ CQ DE K1ABC K ");
    EXPECT_EQ(words1300, "TU 599 73 ");
    // TSV: both pitches, in order of start.
    process_result tsv = run_process(VELLOTAP_LISTEN_PATH, {"--all", "--tsv", input});
    EXPECT_EQ(tsv.exit_code, 0);
    double last = -1;
    std::string text712, text1300;
    at = 0;
    while (at < tsv.out.size()) {
        std::size_t end = tsv.out.find('\n', at);
        std::string line = tsv.out.substr(at, end - at);
        at = end + 1;
        double start = 0, pitch = 0;
        char text[16] = "";
        ASSERT_EQ(std::sscanf(line.c_str(), "%lf\t%lf\t%*f\t%*f\t%15s", &start, &pitch, text), 3) << line;
        EXPECT_GE(start, last) << line;
        last = start;
        std::string& copy = pitch < 1000 ? text712 : text1300;
        copy += std::strcmp(text, "space") == 0 || std::strcmp(text, "newline") == 0 ? " " : text;
    }
    EXPECT_EQ(text712, "CQ CQ DE K1ABC K");
    EXPECT_EQ(text1300, "TU 599 73 ");
}

TEST(ListenAllCli, WaterfallAndErrors)
{
    temp_dir dir;
    const std::string input = two_signals(dir);
    const std::string picture = dir.file("band.svg");
    process_result drawn = run_process(VELLOTAP_LISTEN_PATH, {"--all", "--waterfall", picture, input});
    EXPECT_EQ(drawn.exit_code, 0) << drawn.err;
    const std::string svg = read_file(picture);
    EXPECT_EQ(svg.rfind("<svg ", 0), 0u);
    EXPECT_NE(svg.find("data:image/png;base64,iVBORw0KGgo"), std::string::npos);  // a PNG inside
    EXPECT_NE(svg.find(">K1ABC</text>"), std::string::npos);
    EXPECT_NE(svg.find(">599</text>"), std::string::npos);
    EXPECT_EQ(svg.substr(svg.size() - 7), "</svg>\n");

    const std::string hint = "Try 'vellotap-listen --help' for more information.\n";
    struct row {
        std::vector<std::string> args;
        int exit_code;
        std::string err;
    } rows[] = {
        {{"--all", "--tone", "700", input}, 2,
         "vellotap-listen: --tone picks one signal; --all copies them all\n" + hint},
        {{"--waterfall", picture, input}, 2,
         "vellotap-listen: --waterfall draws the signals of --all, for one input\n" + hint},
        {{"--all", "--waterfall", picture, input, input}, 2,
         "vellotap-listen: --waterfall draws the signals of --all, for one input\n" + hint},
        {{"--all", "--waterfall", dir.file("no/such/dir.svg"), input}, 1,
         "vellotap-listen: cannot create '" + dir.file("no/such/dir.svg") + "': No such file or directory\n"},
        {{"--all", dir.write("quiet.wav", wave_bytes(1, 1, 8000, 16, pcm16_bytes(std::vector<std::int16_t>(8000))))},
         3, "vellotap-listen: no keyed signal found in '" + dir.file("quiet.wav") + "'\n"},
    };
    for (const row& r : rows) {
        SCOPED_TRACE(r.args.front() + " " + r.args[1]);
        process_result got = run_process(VELLOTAP_LISTEN_PATH, r.args);
        EXPECT_EQ(got.exit_code, r.exit_code);
        EXPECT_EQ(got.err, r.err);
        EXPECT_EQ(got.out, "");
    }
}

}  // namespace
