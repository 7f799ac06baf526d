// vellotap-listen following a conversation: whoever sends is copied, each
// change of station on a line of its own, and --tone copies the signal asked
// for whenever it starts and however strong the others are.

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "support/process.h"
#include "support/temp_dir.h"

namespace {

// One over of a keyed conversation: who sends it, and from when.
struct over {
    std::string text;
    double start_s;
    double tone_hz;
    double level_db;  // against the first over's station
    double wpm;
};

// Keys the overs into `name` in `dir` (the first as the main signal, the
// others as further signals) at 12 dB SNR.
void key_overs(const temp_dir& dir, const std::string& name, const std::vector<over>& overs, int rate = 8000)
{
    std::vector<std::string> args = {"-o", name, "--rate", std::to_string(rate), "--amplitude", "0.3",
                                      "--snr-db", "12", "--tail-ms", "1500",
                                      "--tone", number_arg(overs[0].tone_hz), "--wpm", number_arg(overs[0].wpm),
                                      "--lead-ms", number_arg(1000 * overs[0].start_s)};
    for (std::size_t i = 1; i < overs.size(); ++i) {
        const over& o = overs[i];
        args.insert(args.end(), {"--signal", o.text, "--signal-start", number_arg(o.start_s), "--signal-tone",
                                 number_arg(o.tone_hz), "--signal-db", number_arg(o.level_db), "--signal-wpm",
                                 number_arg(o.wpm)});
    }
    args.push_back("--");
    args.push_back(overs[0].text);
    process_result keyed = run_process(VELLOTAP_KEYER_PATH, args, {}, dir.path);
    ASSERT_EQ(keyed.exit_code, 0) << keyed.err;
}

process_result listen(const temp_dir& dir, std::vector<std::string> args)
{
    return run_process(VELLOTAP_LISTEN_PATH, args, {}, dir.path);
}

// Two stations taking turns, the second weaker and at another pitch, two
// seconds between overs: every over is copied from its first character, in
// order, each on its line.
TEST(ListenFollow, AConversationIsCopiedOverByOver)
{
    temp_dir dir;
    // Each over lasts under 12 s at these speeds; they start 14 s apart.
    const std::vector<over> overs = {
        {"CQ CQ DE W1AW W1AW K", 0.3, 700, 0, 22},
        {"W1AW DE K1ABC K1ABC K", 13.5, 820, -9, 25},
        {"K1ABC DE W1AW TNX 599 K", 26.5, 700, 0, 22},
        {"R TNX 73 SK", 40.0, 820, -9, 25},
    };
    key_overs(dir, "qso.wav", overs);
    process_result got = listen(dir, {"qso.wav"});
    EXPECT_EQ(got.exit_code, 0) << got.err;
    EXPECT_EQ(got.out, "CQ CQ DE W1AW W1AW K\nW1AW DE K1ABC K1ABC K\nK1ABC DE W1AW TNX 599 K\nR TNX 73 SK\n");
}

// A new station after a pause of noise, at another pitch and weaker.
TEST(ListenFollow, ANewStationAfterAPauseIsCopiedFromItsFirstCharacter)
{
    temp_dir dir;
    key_overs(dir, "pause.wav", {{"TEST DE G4ABC", 0.3, 600, 0, 20}, {"CQ DE PA3XYZ K", 14.0, 950, -6, 24}});
    process_result got = listen(dir, {"pause.wav"});
    EXPECT_EQ(got.exit_code, 0) << got.err;
    EXPECT_EQ(got.out, "TEST DE G4ABC\nCQ DE PA3XYZ K\n");
}

// --tone: the station asked for, also when it starts later and is weaker
// or stronger than one already sending; and without --tone, a weaker station
// that sends at the same time does not interrupt the one followed.
TEST(ListenFollow, ToneCopiesTheSignalAskedFor)
{
    temp_dir dir;
    const std::vector<over> band = {
        {"CQ CQ DE AA1AAA AA1AAA K", 0.3, 600, 0, 22},
        {"CQ TEST BB2BBB BB2BBB", 3.0, 850, -12, 22},
        {"QRL DE CC3CCC", 1.0, 1150, 6, 25},
        {"VVV DE DD4DDD", 2.0, 2100, -6, 18},
    };
    key_overs(dir, "band.wav", band, 12000);
    const struct {
        const char* tone;
        const char* text;
    } cases[] = {{"600", "CQ CQ DE AA1AAA AA1AAA K\n"},
                 {"850", "CQ TEST BB2BBB BB2BBB\n"},
                 {"1180", "QRL DE CC3CCC\n"},
                 {"2100", "VVV DE DD4DDD\n"}};
    for (const auto& c : cases) {
        process_result got = listen(dir, {"--tone", c.tone, "band.wav"});
        EXPECT_EQ(got.exit_code, 0) << c.tone << ": " << got.err;
        EXPECT_EQ(got.out, c.text) << "--tone " << c.tone;
    }
    // Nothing sends near 400 Hz: nothing is copied.
    process_result none = listen(dir, {"--tone", "400", "band.wav"});
    EXPECT_EQ(none.out, "");
    EXPECT_EQ(none.exit_code, 3) << none.err;
}

}  // namespace

namespace {

process_result key_and_listen(const std::vector<std::string>& keyer, const std::vector<std::string>& listener)
{
    temp_dir dir;
    std::vector<std::string> args = {"-o", "in.wav"};
    args.insert(args.end(), keyer.begin(), keyer.end());
    process_result keyed = run_process(VELLOTAP_KEYER_PATH, args, {}, dir.path);
    EXPECT_EQ(keyed.exit_code, 0) << keyed.err;
    std::vector<std::string> listen_args = listener;
    listen_args.push_back("in.wav");
    return run_process(VELLOTAP_LISTEN_PATH, listen_args, {}, dir.path);
}

// What the spectrum cannot show in the usual time or band: a recording of a
// quarter of a second with one character, and a tone near 7 kHz in a
// 150 kHz recording, found when the band asked for reaches it.
TEST(ListenReach, ShortRecordingsAndHighBands)
{
    const struct {
        std::vector<std::string> keyer;
        std::vector<std::string> listener;
        std::string text;
    } cases[] = {
        {{"--wpm", "20", "E"}, {}, "E\n"},
        {{"--wpm", "20", "--snr-db", "10", "A"}, {}, "A\n"},
        {{"--rate", "150000", "--tone", "7000", "--snr-db", "10", "CQ DE K1ABC K"}, {"--band", "6900", "7200"},
         "CQ DE K1ABC K\n"},
    };
    for (const auto& c : cases) {
        process_result got = key_and_listen(c.keyer, c.listener);
        EXPECT_EQ(got.out, c.text) << c.keyer.back();
        EXPECT_EQ(got.exit_code, 0) << got.err;
    }
}

}  // namespace
