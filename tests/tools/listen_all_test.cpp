// vellotap-listen --all: the output of several signals (plain lines per
// signal, TSV in time order), and the program over a recording of two.

#include <gtest/gtest.h>

#include <cstdio>
#include <cstring>
#include <algorithm>
#include <regex>
#include <sstream>
#include <string>
#include <unistd.h>
#include <vector>

#include "tools/listen/all_output.h"
#include "support/process.h"
#include "support/temp_dir.h"
#include "support/wave_bytes.h"

namespace {

// Speed and SNR are fixed here, so the "20 WPM" of the plain rows and the "20.0" and "10.0"
// columns of the TSV rows come from this helper, not from the rows. The same hz serves as the
// channel's pitch and the item's.
multi_listened character(std::uint32_t channel, double hz, double start_s, const char* text)
{
    multi_listened item{};
    item.channel = channel;
    item.channel_hz = hz;
    item.item.kind = listened_kind::character;
    item.item.start_s = start_s;
    // The over rows count on this length. A K at 0 ends at 0.1, so an R at 0.1 + ALL_OVER_PAUSE_S
    // follows after exactly the limit and must open a new line, although a line break item at 0.2
    // lies between them.
    item.item.end_s = start_s + 0.1;
    item.item.pitch_hz = hz;
    item.item.wpm = 20;
    item.item.snr_db = 10;
    // The size bound cuts a text too long for the array instead of overrunning it. The ten letters
    // used for the long over must fit, or its 70 expected letters would come out short.
    std::snprintf(item.item.text, sizeof item.item.text, "%s", text);
    return item;
}

// Built from a character with empty text, so a gap too has a pitch, a speed and a length of 0.1 s;
// just the kind tells the two apart.
multi_listened gap(std::uint32_t channel, double hz, double start_s, listened_kind kind = listened_kind::word_gap)
{
    multi_listened item = character(channel, hz, start_s, "");
    item.item.kind = kind;
    return item;
}

// Runs the items through a printer and returns what it wrote, with the
// printer's due lines let out at `due_s` after each item when >= 0.
// A due time below 0 stands for the item's own start.
std::string print_all(bool tsv, const std::vector<multi_listened>& items, double due_s = -2)
{
    // open_memstream allocates this buffer and moves it as it grows. The pointer and the size can
    // be relied on after a flush or a close, and the caller has to free the buffer.
    char* buffer = nullptr;
    std::size_t size = 0;
    std::FILE* out = open_memstream(&buffer, &size);
    all_printer printer;
    printer.style = tsv ? item_style::tsv : item_style::plain;
    printer.fields.channel = true;
    for (const multi_listened& item : items) {
        EXPECT_TRUE(print_all_item(&printer, item, out));
        // Exactly -1 picks the item's own start as the due time, and 0 or more is used as given.
        // The default of -2 skips the call, so whatever the printer holds back waits for a later
        // item or for finish_all.
        if (due_s >= 0 || due_s == -1) {
            EXPECT_TRUE(print_all_due(&printer, due_s >= 0 ? due_s : item.item.start_s, out));
        }
    }
    // Has to come before the close, as it writes the words and lines still held by the printer to
    // the stream.
    EXPECT_TRUE(finish_all(&printer, out));
    // Closing settles buffer and size. The text is then copied by its length before the buffer is
    // freed.
    std::fclose(out);
    std::string text(buffer, size);
    std::free(buffer);
    return text;
}

TEST(ListenAllOutput, PlainLinesPerSignalPerOver)
{
    // A long over: no line is cut for its length.
    const std::string long_word(70, 'E');
    std::vector<multi_listened> long_over;
    // Seven items of ten letters, starting 0.1 s apart so that each begins where the last one
    // ended, make the 70 letters of long_word with no gap between them. The word gap at 1 s then
    // closes the word before the K.
    for (int i = 0; i < 7; ++i) long_over.push_back(character(1, 712, 0.1 * i, "EEEEEEEEEE"));
    for (const multi_listened& item : {gap(1, 712, 1), character(1, 712, 2, "K"), gap(1, 712, 3)})
        long_over.push_back(item);
    struct row {
        const char* name;
        std::vector<multi_listened> items;
        std::string out;
    } rows[] = {
        {"nothing", {}, ""},
        {"words of one signal go on one line",
         {character(1, 712, 0, "C"), character(1, 712, 0.2, "Q"), gap(1, 712, 0.4), character(1, 712, 0.6, "D"),
          character(1, 712, 0.8, "E"), gap(1, 712, 1.0)},
         "#1   712 Hz 20 WPM  CQ DE\n"},
        {"two signals at once: the first line stays open, the other's waits for its end",
         {character(1, 712, 0, "C"), character(2, 1100, 0.1, "T"), character(2, 1100, 0.2, "U"),
          gap(2, 1100, 0.3), character(1, 712, 0.2, "Q"), gap(1, 712, 0.4), character(2, 1100, 0.5, "K"),
          gap(2, 1100, 0.6), character(1, 712, 0.7, "K"), gap(1, 712, 0.8)},
         "#1   712 Hz 20 WPM  CQ K\n#2  1100 Hz 20 WPM  TU K\n"},
        {"a short pause, and a line break, go on on the line",
         {character(1, 712, 0, "K"), gap(1, 712, 0.2, listened_kind::line_break), character(1, 712, 5, "R"),
          gap(1, 712, 5.2)},
         "#1   712 Hz 20 WPM  K R\n"},
        {"a pause as long as ALL_OVER_PAUSE_S begins a new over",
         {character(1, 712, 0, "K"), gap(1, 712, 0.2, listened_kind::line_break),
          character(1, 712, 0.1 + ALL_OVER_PAUSE_S, "R"), gap(1, 712, 5.2)},
         "#1   712 Hz 20 WPM  K\n#1   712 Hz 20 WPM  R\n"},
        {"turns: each over of each station its own line, in order",
         {character(1, 712, 0, "A"), gap(1, 712, 0.2), character(2, 1100, 12, "B"), gap(2, 1100, 12.2),
          character(1, 712, 24, "C"), gap(1, 712, 24.2), character(2, 1100, 36, "D"), gap(2, 1100, 36.2)},
         "#1   712 Hz 20 WPM  A\n#2  1100 Hz 20 WPM  B\n#1   712 Hz 20 WPM  C\n#2  1100 Hz 20 WPM  D\n"},
        {"no line is cut for its length", long_over, "#1   712 Hz 20 WPM  " + long_word + " K\n"},
        {"the end writes the words begun", {character(3, 1500, 0, "7"), character(3, 1500, 0.1, "3")},
         "#3  1500 Hz 20 WPM  73\n"},
        {"gaps alone write nothing", {gap(1, 712, 0), gap(1, 712, 1, listened_kind::line_break)}, ""},
    };
    // Each row is printed twice and must give the same text: first with no due calls, then with
    // one at each item's start. Finding the end of an over early may change when a line is
    // written, but not what it says or its order.
    for (const row& r : rows) {
        SCOPED_TRACE(r.name);
        EXPECT_EQ(print_all(false, r.items), r.out);
        // The same, with the overs' ends found as time goes by.
        EXPECT_EQ(print_all(false, r.items, -1), r.out);
    }
}

// Without due calls the order is fully sorted. With the fixed due time of 1.0 + ALL_TSV_HOLD_S,
// the C at 1.0 goes out at once; the T at 0.5 arrives later and so lands behind it; the items at
// 2.0 and 3.0 are not yet due and still come out sorted at the end.
TEST(ListenAllOutput, TsvInOrderOfStart)
{
    // Channel 2's items come after channel 1's, yet start between them.
    std::vector<multi_listened> items = {character(1, 712, 1.0, "C"), character(1, 712, 3.0, "Q"),
                                         character(2, 1100, 0.5, "T"), gap(2, 1100, 2.0),
                                         character(2, 1100, 3.0, "K")};
    // The columns are start, pitch, speed, SNR, text and channel, and a word gap has the text
    // "space". At the tie on 3.000 channel 1 stands first; its item also came first.
    const std::string sorted = "0.500\t1100.0\t20.0\t10.0\tT\t2\n"
                               "1.000\t712.0\t20.0\t10.0\tC\t1\n"
                               "2.000\t1100.0\t20.0\t10.0\tspace\t2\n"
                               "3.000\t712.0\t20.0\t10.0\tQ\t1\n"
                               "3.000\t1100.0\t20.0\t10.0\tK\t2\n";
    EXPECT_EQ(print_all(true, items), sorted);
    // Lines are let out once ALL_TSV_HOLD_S has passed after their start;
    // a line that comes later than that is written when it comes.
    EXPECT_EQ(print_all(true, items, 1.0 + ALL_TSV_HOLD_S),
              "1.000\t712.0\t20.0\t10.0\tC\t1\n"
              "0.500\t1100.0\t20.0\t10.0\tT\t2\n"
              "2.000\t1100.0\t20.0\t10.0\tspace\t2\n"
              "3.000\t712.0\t20.0\t10.0\tQ\t1\n"
              "3.000\t1100.0\t20.0\t10.0\tK\t2\n");
}

// Two signals keyed by vellotap-keyer, summed into one recording.
std::string two_signals(const temp_dir& dir)
{
    // Keys one text into a WAV file in dir and returns its bare samples. A failed run is reported
    // but does not stop the test; a file with no samples gives an empty string, which adds nothing
    // to the sum.
    auto key = [&](const std::string& name, const std::vector<std::string>& args) {
        std::vector<std::string> all = {"-o", dir.file(name), "--rate", "8000", "--amplitude", "0.3"};
        all.insert(all.end(), args.begin(), args.end());
        process_result r = run_process(VELLOTAP_KEYER_PATH, all);
        EXPECT_EQ(r.exit_code, 0) << r.err;
        std::string bytes = read_file(dir.file(name));
        // The first 44 bytes are the header of a plain PCM WAV file. Left in, they would be added
        // to the sum as if they were sound.
        return bytes.size() > 44 ? bytes.substr(44) : std::string();
    };
    std::string a = key("a.wav", {"--wpm", "22", "--tone", "712", "CQ CQ DE K1ABC K"});
    // Starts 1.5 s after the other signal, at another speed and on the other side of 1000 Hz,
    // which the TSV test uses to tell the two apart.
    std::string b = key("b.wav", {"--wpm", "30", "--tone", "1300", "--lead-ms", "1500", "TU 599 73"});
    // Two bytes make a sample, so the sum has as many samples as the longer recording.
    std::vector<std::int16_t> sum(std::max(a.size(), b.size()) / 2, 0);
    for (std::size_t i = 0; i < sum.size(); ++i) {
        int s = 0;
        for (const std::string* part : {&a, &b}) {
            // Past its end the shorter recording counts as silence. The bytes are low first; they
            // pass through unsigned char so that a low byte of 0x80 or more does not spread its
            // sign over the high one, and the cast to 16 bits brings the sign back: FF FF gives
            // 65535, then -1.
            if (2 * i + 1 < part->size())
                s += static_cast<std::int16_t>(static_cast<unsigned char>((*part)[2 * i]) |
                                               static_cast<unsigned char>((*part)[2 * i + 1]) << 8);
        }
        // A sum beyond 16 bits is held at the limit instead of wrapping: 40000 becomes 32767, not
        // -25536.
        sum[i] = static_cast<std::int16_t>(std::clamp(s, -32768, 32767));
    }
    // The rate must match the --rate given to the keyer, or pitches and speeds would shift.
    // Callers use the returned path, or the name two.wav within dir.
    return dir.write("two.wav", wave_bytes(1, 1, 8000, 16, pcm16_bytes(sum)));
}

TEST(ListenAllCli, CopiesBothSignals)
{
    temp_dir dir;
    const std::string input = two_signals(dir);
    // One line per signal per over, each headed by its channel; the speeds
    // are the listener's measures, within 2 WPM of the keyed ones.
    process_result plain = run_process(VELLOTAP_LISTEN_PATH, {"--all", input});
    EXPECT_EQ(plain.err, "");
    EXPECT_EQ(plain.exit_code, 0);
    // The dot does not match a newline, so one match covers one line. The two blanks before the
    // text are part of the form.
    const std::regex line_form("#([0-9]+) +([0-9]+) Hz +([0-9]+) WPM  (.*)\n");
    // Packed as channel, pitch, speed and then the text, which is the rest of the string with its
    // blanks.
    const std::vector<std::string> lines = {"1 712 22 CQ CQ DE K1ABC K", "2 1300 30 TU 599 73"};
    std::size_t at = 0;
    for (const std::string& expected : lines) {
        std::smatch m;
        // The match keeps iterators into this string, so it needs a name and must outlive the uses
        // of m below.
        const std::string rest = plain.out.substr(at);
        // match_continuous ties the match to the start of rest; otherwise the search could skip
        // over unexpected output. The test stops on a failure, as the groups would then be empty.
        ASSERT_TRUE(std::regex_search(rest, m, line_form, std::regex_constants::match_continuous)) << plain.out;
        std::istringstream fields(expected);
        std::string channel, pitch, text;
        int wpm = 0;
        fields >> channel >> pitch >> wpm;
        // std::ws drops the blank left after the speed, so that the text compares from its first
        // letter.
        std::getline(fields >> std::ws, text);
        EXPECT_EQ(m[1].str(), channel);
        EXPECT_EQ(m[2].str(), pitch);
        EXPECT_NEAR(std::stoi(m[3].str()), wpm, 2);
        EXPECT_EQ(m[4].str(), text);
        at += static_cast<std::size_t>(m.length(0));
    }
    // The matched lengths must add up to the whole output, which shows that nothing follows the
    // two expected lines.
    EXPECT_EQ(at, plain.out.size()) << plain.out;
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
        unsigned channel = 0;
        // The starred fields, speed and SNR, are read but not stored or counted, hence 4 and not
        // 6. The width of 15 leaves room for the terminator in text.
        ASSERT_EQ(std::sscanf(line.c_str(), "%lf\t%lf\t%*f\t%*f\t%15s\t%u", &start, &pitch, text, &channel), 4)
            << line;
        EXPECT_EQ(channel, pitch < 1000 ? 1u : 2u) << line;
        // Equal starts are allowed, as the two signals may have items at the same time.
        EXPECT_GE(start, last) << line;
        last = start;
        std::string& copy = pitch < 1000 ? text712 : text1300;
        // Gap items turn into blanks here, so each copy can be compared as running text. The blank
        // at the end of the second expected copy is the gap item after its last word; the first
        // has none after its K.
        copy += std::strcmp(text, "space") == 0 || std::strcmp(text, "newline") == 0 ? " " : text;
    }
    EXPECT_EQ(text712, "CQ CQ DE K1ABC K");
    EXPECT_EQ(text1300, "TU 599 73 ");
}

// Every rate: a channel's listener hears its signal however the bins of its
// spectrum fall (at 9000 to 10000 Hz they once fell beside it, and nothing
// was copied).
TEST(ListenAllCli, CopiesAtEveryRate)
{
    temp_dir dir;
    for (const char* rate : {"8000", "9000", "9600", "10000", "11025", "22050", "48000"}) {
        SCOPED_TRACE(rate);
        process_result keyed = run_process(VELLOTAP_KEYER_PATH, {"-o", dir.file("r.wav"), "--rate", rate, "--tone",
                                                                 "1000", "--snr-db", "20", "CQ DE K1ABC K"});
        // The test must stop here: r.wav is reused for each rate, so after a failed keying the
        // listener could read the recording of the rate before and pass.
        ASSERT_EQ(keyed.exit_code, 0) << keyed.err;
        process_result got = run_process(VELLOTAP_LISTEN_PATH, {"--all", dir.file("r.wav")});
        EXPECT_EQ(got.exit_code, 0) << got.err;
        // No speed was given to the keyer, and here the measured one must be exactly 20, without
        // the 2 WPM of slack in the test above.
        EXPECT_EQ(got.out, "#1  1000 Hz 20 WPM  CQ DE K1ABC K\n");
    }
}

TEST(ListenAllCli, WaterfallAndErrors)
{
    temp_dir dir;
    const std::string input = two_signals(dir);
    const std::string picture = dir.file("band.svg");
    process_result drawn = run_process(VELLOTAP_LISTEN_PATH, {"--all", "--waterfall", picture, input});
    EXPECT_EQ(drawn.exit_code, 0) << drawn.err;
    const std::string svg = read_file(picture);
    // Searching backwards from position 0 can match at the start alone, so this checks how the
    // file begins.
    EXPECT_EQ(svg.rfind("<svg ", 0), 0u);
    EXPECT_NE(svg.find("data:image/png;base64,iVBORw0KGgo"), std::string::npos);  // a PNG inside
    // Words are looked for as whole text elements, one from each signal, so a label split into
    // letters would fail.
    EXPECT_NE(svg.find(">K1ABC</text>"), std::string::npos);
    EXPECT_NE(svg.find(">599</text>"), std::string::npos);
    EXPECT_EQ(svg.substr(svg.size() - 7), "</svg>\n");

    // Ends the messages about wrong options, which exit with 2. A picture that cannot be created
    // exits with 1 and a recording without a signal with 3, both without this hint.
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
        // Rows have no name, so their first two arguments label a failure; a new row needs at
        // least two.
        SCOPED_TRACE(r.args.front() + " " + r.args[1]);
        process_result got = run_process(VELLOTAP_LISTEN_PATH, r.args);
        EXPECT_EQ(got.exit_code, r.exit_code);
        EXPECT_EQ(got.err, r.err);
        EXPECT_EQ(got.out, "");
    }
}

// Stations taking turns: each over its line, in order; a pause of a few
// seconds inside an over (which the listener marks as a line break) goes on
// on the same line; a station back after the other's over is a new line.
TEST(ListenAllCli, OneLinePerOver)
{
    temp_dir dir;
    // The text at the end is the first station's, on --tone; each --signal adds another with its
    // own tone and start. PSE K at 13 s joins the first line, while R TU at 28 s, on the same 712
    // Hz but after the other station's over, is expected under a new channel number, 3.
    process_result keyed = run_process(
        VELLOTAP_KEYER_PATH,
        {"-o", dir.file("qso.wav"), "--tone", "712", "--signal", "PSE K", "--signal-tone", "712",
         "--signal-start", "13", "--signal", "K1ABC DE W1AW K", "--signal-tone", "1000",
         "--signal-start", "17", "--signal-db", "-6", "--signal", "R TU", "--signal-tone", "712",
         "--signal-start", "28", "CQ CQ DE K1ABC"});
    ASSERT_EQ(keyed.exit_code, 0) << keyed.err;
    process_result r = run_process(VELLOTAP_LISTEN_PATH, {"--all", "qso.wav"}, {}, dir.path);
    EXPECT_EQ(r.out,
              "#1   712 Hz 20 WPM  CQ CQ DE K1ABC PSE K\n"
              "#2  1000 Hz 20 WPM  K1ABC DE W1AW K\n"
              "#3   712 Hz 20 WPM  R TU\n");
    EXPECT_EQ(r.exit_code, 0);
}

// Runs `script` with Debian's Python (numpy and the like are not needed:
// only its json module), the records on its standard input.
process_result python(const temp_dir& dir, const std::string& records, const std::string& script)
{
    // Both files have fixed names, so a second call in the same dir replaces those of the first.
    dir.write("records", records);
    dir.write("check.py", script);
    // The shell is there for the redirection that feeds the records to the script. The names are
    // relative, so it has to run in dir.
    return run_process("/bin/sh", {"-c", "/usr/bin/python3 check.py < records"}, {}, dir.path);
}

// Several inputs as records: a file column (TSV) or field (JSON), no
// headings and no blank lines; JSON Lines that a JSON parser reads, with the
// fields of the TSV.
TEST(ListenAllCli, RecordsOfSeveralInputs)
{
    if (access("/usr/bin/python3", X_OK) != 0) {
        GTEST_SKIP() << "no /usr/bin/python3 to parse the JSON with";
    }
    temp_dir dir;
    two_signals(dir);
    // The same recording under a name with a tab in it. Written as it is, the tab would add a
    // column to the TSV, so the name is expected there with a backslash and a t.
    dir.write("odd\tname.wav", read_file(dir.file("two.wav")));
    const std::vector<std::string> inputs = {"two.wav", "odd\tname.wav"};
    for (const char* mode : {"", "--all"}) {
        SCOPED_TRACE(mode);
        std::vector<std::string> args = {"--tsv", "two.wav", "odd\tname.wav"};
        // The empty mode stands for a run without --all and must not be passed on, as it would be
        // an empty argument.
        if (*mode != '\0') args.insert(args.begin(), mode);
        process_result tsv = run_process(VELLOTAP_LISTEN_PATH, args, {}, dir.path);
        EXPECT_EQ(tsv.exit_code, 0) << tsv.err;
        EXPECT_EQ(tsv.out.find("==>"), std::string::npos);
        EXPECT_EQ(tsv.out.find("\n\n"), std::string::npos);
        std::size_t lines = 0, at = 0, second = 0;
        // Start, pitch, speed, SNR, text and file make six; --all adds the channel.
        const std::size_t columns = *mode != '\0' ? 7 : 6;
        while (at < tsv.out.size()) {
            const std::size_t end = tsv.out.find('\n', at);
            const std::string line = tsv.out.substr(at, end - at);
            at = end + 1;
            ++lines;
            EXPECT_EQ(static_cast<std::size_t>(std::count(line.begin(), line.end(), '\t')), columns - 1) << line;
            const std::string file = line.substr(line.rfind('\t') + 1);
            EXPECT_TRUE(file == "two.wav" || file == "odd\\tname.wav") << line;
            second += file != "two.wav";
        }
        EXPECT_GT(second, 0u);
        // Both inputs hold the same sound, so each must give half of the lines.
        EXPECT_EQ(second * 2, lines);

        // The form option stands third from the end in both modes, before the two file names:
        // index 0 of three arguments, or 1 of four.
        args[args.size() - 3] = "--json";
        process_result json = run_process(VELLOTAP_LISTEN_PATH, args, {}, dir.path);
        EXPECT_EQ(json.exit_code, 0) << json.err;
        const std::string keys = *mode != '\0' ? "channel file pitch_hz snr_db start_s text wpm"
                                               : "file pitch_hz snr_db start_s text wpm";
        // Prints the sorted field names of each record, then one line per file and channel with
        // the joined text, stripped at its ends. A record without a channel counts under 0.
        process_result parsed = python(dir, json.out, R"(
import json, sys
texts = {}
for line in sys.stdin:
    record = json.loads(line)
    print(' '.join(sorted(record)))
    text = {'space': ' ', 'newline': ' '}.get(record['text'], record['text'])
    key = (record['file'], record.get('channel', 0))
    texts[key] = texts.get(key, '') + text
for key in sorted(texts):
    print(repr(key), texts[key].strip())
)");
        ASSERT_EQ(parsed.exit_code, 0) << parsed.err;
        std::istringstream out(parsed.out);
        std::string line;
        std::size_t records = 0;
        std::vector<std::string> texts;
        while (std::getline(out, line)) {
            // The joined texts start with the bracket of a Python tuple, which the lines of field
            // names do not.
            if (line.rfind("(", 0) == 0) {
                texts.push_back(line);
            } else {
                EXPECT_EQ(line, keys);
                ++records;
            }
        }
        EXPECT_EQ(records, lines);
        if (*mode != '\0') {
            // The JSON parser gives back a real tab, which repr prints as a backslash and a t. The
            // order is the sorted one, by file and then by channel.
            EXPECT_EQ(texts, (std::vector<std::string>{"('odd\\tname.wav', 1) CQ CQ DE K1ABC K",
                                                       "('odd\\tname.wav', 2) TU 599 73",
                                                       "('two.wav', 1) CQ CQ DE K1ABC K",
                                                       "('two.wav', 2) TU 599 73"}));
        } else {
            // Stops before the index below if there are no texts. Without --all there is one text
            // per file, and just the key of the first is checked, not what was copied.
            ASSERT_EQ(texts.size(), 2u);
            EXPECT_EQ(texts[0].substr(0, 20), "('odd\\tname.wav', 0)");
        }
    }
    process_result both = run_process(VELLOTAP_LISTEN_PATH, {"--tsv", "--json", "two.wav"}, {}, dir.path);
    EXPECT_EQ(both.err, "vellotap-listen: --tsv and --json are two forms of one output; give one\n"
                        "Try 'vellotap-listen --help' for more information.\n");
    EXPECT_EQ(both.exit_code, 2);
}

}  // namespace
