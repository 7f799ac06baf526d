/*
 * Checks how 16-bit samples become Morse symbols, first step by step and then as a whole. Samples
 * are rectified and averaged in blocks, each block is on or off, equal neighbours form runs, and
 * the closed runs set the thresholds that classify every run. detect_keying does this over one
 * array, while a keying_stream is started, fed in pieces and finished. The stream tests take the
 * array version as their reference for symbols, debug text and what an observer is told. Detection
 * rectifies the caller's array in place, so tests that need the samples twice copy them first.
 */
#include "morse/keying_detector.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cstdlib>
#include <initializer_list>
#include <string>
#include <vector>

#include "support/diagnostic_text.h"

namespace {

// BLOCK_SAMPLES samples per character of `pattern`: on_sample for '1', 0 for
// '0'. The default on level is as loud as the negative half-wave goes.
std::vector<std::int16_t> keyed(const std::string& pattern, std::int16_t on_sample = -32768)
{
    std::vector<std::int16_t> samples;
    for (char c : pattern) {
        // One character becomes one whole block, so run lengths in a pattern are lengths in
        // blocks.
        samples.insert(samples.end(), BLOCK_SAMPLES, c == '1' ? on_sample : 0);
    }
    return samples;
}

// A block pattern of runs with the given lengths, in alternate states,
// beginning with `first` ('0' or '1').
std::string runs(char first, std::initializer_list<int> lengths)
{
    std::string pattern;
    char state = first;
    for (int length : lengths) {
        pattern.append(static_cast<std::size_t>(length), state);
        // The state flips after each length: runs('1', {2, 3}) gives "11000".
        state = state == '1' ? '0' : '1';
    }
    return pattern;
}

// The table alone; the callers add the blank line and the symbol dump that follow it.
std::string timing_table(int min_on, int med_on, int max_on, int min_off, int med_off,
                         int max_off)
{
    return "  min_on         " + std::to_string(min_on) + "\n"
         + "  med_on         " + std::to_string(med_on) + "\n"
         + "  max_on         " + std::to_string(max_on) + "\n"
         + "  min_off        " + std::to_string(min_off) + "\n"
         + "  med_off        " + std::to_string(med_off) + "\n"
         + "  max_off        " + std::to_string(max_off) + "\n";
}

// `null_result` is kept apart from `symbols`, because an empty vector alone can't tell a null
// pointer from an array of no symbols.
struct detection {
    std::vector<morse_symbol> symbols;
    bool null_result;
    std::string stderr_bytes;
};

// Runs detect_keying over `samples` (left rectified) and frees its result.
detection detect(std::vector<std::int16_t>& samples, bool debug)
{
    // Starts at a count that no result can have, so one left unset does not pass for an empty
    // result.
    std::int32_t count = -1;
    diagnostic_text told;
    const diagnostics sink = told.sink(debug);
    morse_symbol* symbols = nullptr;
    EXPECT_TRUE(detect_keying(samples.data(), static_cast<std::int32_t>(samples.size()), &symbols,
                              &count, &sink)
                    .ok());
    const std::string err = told.text;
    // The symbols are copied before the array is freed. A null pointer with a count of 0 gives an
    // empty vector, and std::free accepts it.
    detection result{std::vector<morse_symbol>(symbols, symbols + count), symbols == nullptr,
                     err};
    std::free(symbols);
    return result;
}

class DetectKeying : public ::testing::Test {};

struct block_case {
    std::vector<std::int16_t> block;
    std::int32_t level;
    std::uint8_t state;
};

// The first `first_count` samples get `first` and the rest `second`; the count must not exceed
// BLOCK_SAMPLES.
std::vector<std::int16_t> block_of(std::int16_t first, std::int16_t second, int first_count)
{
    std::vector<std::int16_t> block(BLOCK_SAMPLES, second);
    std::fill(block.begin(), block.begin() + first_count, first);
    return block;
}

TEST(RectifyBlock, HearsOnlyTheNegativeHalfWave)
{
    // The level is the average rounded down, and a block is on only above 3000. Nineteen samples
    // of 3001 and one of 3000 add up to 60019, which over 20 gives 3000 and stays off; a sum of
    // 60020 gives 3001 and is on.
    const block_case cases[] = {
        {block_of(0, 0, 20), 0, BLOCK_OFF},
        {block_of(-1, -1, 20), 0, BLOCK_OFF},
        {block_of(-3001, -3001, 20), 3000, BLOCK_OFF},  // an average of exactly 3000
        {block_of(-3002, -3002, 20), 3001, BLOCK_ON},
        {block_of(-3002, -3001, 19), 3000, BLOCK_OFF},  // sum 20 * 3001 - 1
        {block_of(-3021, -3001, 1), 3001, BLOCK_ON},    // sum 20 * 3001
        {block_of(32767, 32767, 20), 0, BLOCK_OFF},
        {block_of(-32768, -32768, 20), 32767, BLOCK_ON},
        {block_of(-6002, 32767, 10), 3000, BLOCK_OFF},  // positive samples count as 0
        {block_of(-6004, 32767, 10), 3001, BLOCK_ON},
    };
    for (const block_case& c : cases) {
        SCOPED_TRACE(::testing::PrintToString(c.block));
        std::vector<std::int16_t> expected;
        for (std::int16_t s : c.block) {
            // A negative sample s becomes -s - 1, so -1 gives 0 and -32768 gives 32767, which
            // still fits in 16 bits.
            expected.push_back(s < 0 ? static_cast<std::int16_t>(-s - 1) : 0);
        }
        std::vector<std::int16_t> block = c.block;
        EXPECT_EQ(rectify_block(block.data()), c.level);
        EXPECT_EQ(block, expected);
        EXPECT_EQ(block_state_of_level(c.level), c.state);

        std::uint8_t state = 0xff;
        // rectify_block has overwritten the block, and its values are no longer negative;
        // rectified again they would all become 0, so the second path starts from a fresh copy.
        block = c.block;
        compute_block_states(block.data(), 1, &state);
        EXPECT_EQ(state, c.state);
    }
}

struct tail_case {
    std::string pattern;
    int tail_samples;
    std::vector<morse_symbol> symbols;
};

TEST_F(DetectKeying, LeavesTheSamplesAfterTheLastWholeBlockUntouched)
{
    const tail_case cases[] = {
        {"", 0, {}},
        {"", 19, {}},
        {"10", 0, {SYM_DOT, SYM_ELEMENT_GAP}},
        {"10", 1, {SYM_DOT, SYM_ELEMENT_GAP}},
        {"10", 19, {SYM_DOT, SYM_ELEMENT_GAP}},
    };
    for (const tail_case& c : cases) {
        SCOPED_TRACE(c.pattern + " and " + std::to_string(c.tail_samples));
        std::vector<std::int16_t> samples = keyed(c.pattern);
        // What the whole blocks look like afterwards: each -32768 has become 32767 and zeros stay
        // zeros. The tail is then added to both arrays unchanged.
        std::vector<std::int16_t> expected = keyed(c.pattern, 32767);
        for (int i = 0; i < c.tail_samples; ++i) {
            // A loud tail would turn the last block on if it were read.
            samples.push_back(i % 2 == 0 ? -32768 : -5);
            expected.push_back(samples.back());
        }
        detection d = detect(samples, false);
        EXPECT_EQ(d.symbols, c.symbols);
        // Without a single whole block there are no symbols, and the result is a null pointer even
        // when 19 loose samples were given.
        EXPECT_EQ(d.null_result, c.pattern.empty());
        EXPECT_EQ(samples, expected);
    }
}

// Run lengths are in blocks; a pair of zeros means that there was no closed run of that kind.
struct threshold_case {
    std::int32_t shortest_on, longest_on, shortest_off, longest_off;
    keying_thresholds expected;
};

// Compares field by field, so a failure names the threshold that differs.
void expect_thresholds(const keying_thresholds& t, const keying_thresholds& e)
{
    EXPECT_EQ(t.min_on, e.min_on);
    EXPECT_EQ(t.med_on, e.med_on);
    EXPECT_EQ(t.max_on, e.max_on);
    EXPECT_EQ(t.min_off, e.min_off);
    EXPECT_EQ(t.med_off, e.med_off);
    EXPECT_EQ(t.max_off, e.max_off);
    EXPECT_EQ(t.no_closed_on, e.no_closed_on);
    EXPECT_EQ(t.no_closed_off, e.no_closed_off);
}

TEST(ThresholdsFromClosedRuns, BothBranchesOfTheOffRunRule)
{
    // The middle thresholds are 2 * ((shortest + longest) / 3) in integers: 24 and 72 give 64.
    // Off-runs of 24 and 167 are still below a ratio of 7, so med_off is 126 and max_off one more
    // than the longest, 168. At 24 and 168 the other branch applies: med_off is twice the
    // shortest, 48, and max_off is 2 * ((48 + 168) / 3) = 144.
    const threshold_case cases[] = {
        {0, 0, 0, 0, {0, 0, 0, 0, 0, 0, true, true}},
        {1, 1, 1, 1, {1, 1, 1, 1, 1, 2, false, false}},  // 2 * (2 / 3) is 0
        {1, 2, 1, 6, {1, 2, 2, 1, 4, 7, false, false}},
        {1, 2, 1, 7, {1, 2, 2, 1, 2, 6, false, false}},
        {5, 5, 5, 5, {5, 6, 5, 5, 6, 6, false, false}},
        {24, 72, 24, 72, {24, 64, 72, 24, 64, 73, false, false}},
        {24, 72, 24, 167, {24, 64, 72, 24, 126, 168, false, false}},
        {24, 72, 24, 168, {24, 64, 72, 24, 48, 144, false, false}},
        {3, 3, 0, 0, {3, 4, 3, 0, 0, 0, false, true}},
        {0, 0, 3, 3, {0, 0, 0, 3, 4, 4, true, false}},
        // The longest runs a 32-bit sample count can give stay inside 32 bits.
        {1, 107374181, 1, 107374181, {1, 71582788, 107374181, 1, 2, 71582788, false, false}},
    };
    for (const threshold_case& c : cases) {
        SCOPED_TRACE(::testing::PrintToString(
            std::vector<int>{c.shortest_on, c.longest_on, c.shortest_off, c.longest_off}));
        expect_thresholds(thresholds_from_closed_runs(c.shortest_on, c.longest_on,
                                                      c.shortest_off, c.longest_off),
                          c.expected);
    }
}

struct pattern_threshold_case {
    std::string pattern;
    keying_thresholds expected;
};

TEST(ComputeKeyingThresholds, CountsEveryRunButTheLast)
{
    // A run is closed when another follows it, so the last one sets no threshold. In "0111" only
    // the off-run of 1 counts, and no_closed_on stays true although the key was down for three
    // blocks.
    const pattern_threshold_case cases[] = {
        {"", {0, 0, 0, 0, 0, 0, true, true}},
        {"1", {0, 0, 0, 0, 0, 0, true, true}},
        {"0000", {0, 0, 0, 0, 0, 0, true, true}},
        {"0111", {0, 0, 0, 1, 1, 2, true, false}},
        {"1000", {1, 1, 1, 0, 0, 0, false, true}},
        {"1010101", {1, 1, 1, 1, 1, 2, false, false}},
        // Silence before the first tone is a closed off-run ...
        {runs('0', {200, 2, 3, 2}), {2, 2, 2, 3, 6, 136, false, false}},
        // ... silence after the last one is not.
        {runs('1', {2, 3, 2, 200}), {2, 2, 2, 3, 4, 4, false, false}},
        {runs('1', {24, 24, 72, 72, 24, 168, 24}), {24, 64, 72, 24, 48, 144, false, false}},
        {runs('1', {24, 24, 72, 72, 24, 168}), {24, 64, 72, 24, 64, 73, false, false}},
    };
    for (const pattern_threshold_case& c : cases) {
        SCOPED_TRACE(c.pattern);
        // The states are built directly, without samples, so only the run counting and the
        // threshold rule are under test.
        std::vector<std::uint8_t> states;
        for (char ch : c.pattern) {
            states.push_back(ch == '1' ? BLOCK_ON : BLOCK_OFF);
        }
        expect_thresholds(
            compute_keying_thresholds(states.data(), static_cast<std::int32_t>(states.size())),
            c.expected);
    }
}

struct run_case {
    std::uint8_t state;
    std::int32_t length;
    keying_thresholds thresholds;
    morse_symbol symbol;
};

// Without closed runs the thresholds are all 0, so plain comparison would call any length long.
// The no_closed flags have to win over it, which the runs of 100000 blocks check.
TEST(ClassifyRun, RunsOfAKindWithoutClosedRunsAreDotsAndElementGaps)
{
    const keying_thresholds none = thresholds_from_closed_runs(0, 0, 0, 0);
    // Equal off-runs of 5 give 6 for both med_off and max_off. A run of 6 meets both limits and
    // must be an element gap, so med_off has the first say; 7 is already a word gap, which leaves
    // no length for a letter gap.
    const keying_thresholds equal_gaps = thresholds_from_closed_runs(5, 5, 5, 5);
    const run_case cases[] = {
        {BLOCK_ON, 1, none, SYM_DOT},
        {BLOCK_ON, 100000, none, SYM_DOT},
        {BLOCK_OFF, 1, none, SYM_ELEMENT_GAP},
        {BLOCK_OFF, 100000, none, SYM_ELEMENT_GAP},
        // All closed off-runs alike: no off-run is a letter gap.
        {BLOCK_OFF, 6, equal_gaps, SYM_ELEMENT_GAP},
        {BLOCK_OFF, 7, equal_gaps, SYM_WORD_GAP},
    };
    for (const run_case& c : cases) {
        SCOPED_TRACE(std::to_string(c.state) + " for " + std::to_string(c.length));
        EXPECT_EQ(classify_run(c.state, c.length, c.thresholds), c.symbol);
    }
}

struct symbols_case {
    std::string pattern;
    std::vector<morse_symbol> symbols;
};

TEST_F(DetectKeying, ClassifiesEveryRunFirstAndLastIncluded)
{
    // Closed runs that set med_on 64, med_off 48 and max_off 144; the last run
    // probes the thresholds without moving them.
    const std::string on_probe = runs('1', {24, 24, 72, 72, 24, 168});
    // The added on-run of 24 becomes closed when the gap under test follows, but it equals the
    // shortest on-run and so moves no threshold.
    const std::string off_probe = on_probe + std::string(24, '1');
    // The symbols of the six runs in on_probe: on-runs of 24, 72 and 24 against med_on 64 give
    // dot, dash and dot; off-runs of 24, 72 and 168 against 48 and 144 give the three kinds of
    // gap.
    const std::vector<morse_symbol> head = {1, 3, 2, 4, 1, 5};
    // Takes the prefix by value, so `head` stays as it is for the next case.
    auto with = [&](std::vector<morse_symbol> prefix, std::vector<morse_symbol> tail) {
        prefix.insert(prefix.end(), tail.begin(), tail.end());
        return prefix;
    };
    // The probes show which side each limit belongs to: 64 is still a dot and 48 still an element
    // gap, while 144 is already a word gap. With off-runs of 3 and 21 max_off is 18, so 21 is a
    // word gap; with 3 and 20 the limits are 14 and 21, so 20 is a letter gap.
    const symbols_case cases[] = {
        {"", {}},
        {"1", {SYM_DOT}},
        {"0", {SYM_ELEMENT_GAP}},
        {"1111", {SYM_DOT}},
        {"0000", {SYM_ELEMENT_GAP}},
        {"0111", {SYM_ELEMENT_GAP, SYM_DOT}},
        {"1010101", {1, 3, 1, 3, 1, 3, 1}},
        {"0101010", {3, 1, 3, 1, 3, 1, 3}},
        {on_probe + std::string(64, '1'), with(head, {SYM_DOT})},
        {on_probe + std::string(65, '1'), with(head, {SYM_DASH})},
        {off_probe + std::string(48, '0'), with(head, {1, SYM_ELEMENT_GAP})},
        {off_probe + std::string(49, '0'), with(head, {1, SYM_LETTER_GAP})},
        {off_probe + std::string(143, '0'), with(head, {1, SYM_LETTER_GAP})},
        {off_probe + std::string(144, '0'), with(head, {1, SYM_WORD_GAP})},
        // The longest closed off-run at 7 times the shortest, and one block less.
        {runs('1', {2, 3, 2, 21, 2}), {1, 3, 1, SYM_WORD_GAP, 1}},
        {runs('1', {2, 3, 2, 20, 2}), {1, 3, 1, SYM_LETTER_GAP, 1}},
        {runs('0', {200, 2, 3, 2, 3, 2, 200}), {5, 1, 3, 1, 3, 1, 5}},
    };
    for (const symbols_case& c : cases) {
        SCOPED_TRACE(c.pattern);
        std::vector<std::int16_t> samples = keyed(c.pattern);
        EXPECT_EQ(detect(samples, false).symbols, c.symbols);
    }
}

struct debug_case {
    std::string pattern;
    std::string stderr_bytes;
};

TEST_F(DetectKeying, PrintsTheTimingTableAndSymbolDumpOnlyWithDebugOutput)
{
    std::string dots_and_gaps;  // one dump line: 16 dots, 16 element gaps
    for (int i = 0; i < 16; ++i) {
        dots_and_gaps += " 1 3";
    }
    // Thirty-two blocks in runs of one, which give 32 symbols and fill exactly one dump line.
    std::string alternating;
    for (int i = 0; i < 16; ++i) {
        alternating += "10";
    }
    // A dump line holds 32 symbols. A full last line must not be followed by an empty one, and the
    // 33rd symbol starts a new line. With no symbols only the table and the blank line are
    // printed.
    const debug_case cases[] = {
        {"",
         "  min_on         0\n  med_on         0\n  max_on         0\n"
         "  min_off        0\n  med_off        0\n  max_off        0\n\n"},
        {"0111", timing_table(0, 0, 0, 1, 1, 2) + "\n 3 1\n"},
        {"1000", timing_table(1, 1, 1, 0, 0, 0) + "\n 1 3\n"},
        {runs('1', {24, 24, 72, 72, 24, 168, 24}),
         timing_table(24, 64, 72, 24, 48, 144) + "\n 1 3 2 4 1 5 1\n"},
        {alternating, timing_table(1, 1, 1, 1, 1, 2) + "\n" + dots_and_gaps + "\n"},
        {alternating + "1", timing_table(1, 1, 1, 1, 1, 2) + "\n" + dots_and_gaps + "\n 1\n"},
        {alternating + alternating,
         timing_table(1, 1, 1, 1, 1, 2) + "\n" + dots_and_gaps + "\n" + dots_and_gaps + "\n"},
    };
    for (const debug_case& c : cases) {
        SCOPED_TRACE(c.pattern);
        std::vector<std::int16_t> samples = keyed(c.pattern);
        // Copied before the first call, which rectifies `samples`; a second run over those would
        // hear nothing but silence.
        std::vector<std::int16_t> quiet_samples = samples;
        EXPECT_EQ(detect(samples, true).stderr_bytes, c.stderr_bytes);
        EXPECT_EQ(detect(quiet_samples, false).stderr_bytes, "");
    }
}

}  // namespace

namespace {

// Runs the stream over `samples` in pieces of the given sizes, cycled, and
// frees its result.
detection detect_in_pieces(std::vector<std::int16_t> samples, bool debug,
                           const std::vector<std::int32_t>& pieces)
{
    diagnostic_text told;
    const diagnostics sink = told.sink(debug);
    keying_stream stream = start_keying_stream();
    // The sizes are used in turn, with the last piece cut to what is left. Zero is a valid size,
    // but a set needs at least one positive size or the loop would not end. Empty samples skip the
    // loop, so that stream is finished without having been fed.
    std::size_t done = 0;
    for (std::size_t p = 0; done < samples.size(); ++p) {
        const std::size_t n = std::min<std::size_t>(static_cast<std::size_t>(pieces[p % pieces.size()]),
                                                     samples.size() - done);
        EXPECT_TRUE(feed_keying_stream(&stream, samples.data() + done, static_cast<std::int32_t>(n)).ok());
        done += n;
    }
    std::int32_t count = -1;
    morse_symbol* symbols = nullptr;
    EXPECT_TRUE(finish_keying_stream(&stream, &symbols, &count, &sink).ok());
    const std::string err = told.text;
    detection result{std::vector<morse_symbol>(symbols, symbols + count), symbols == nullptr, err};
    std::free(symbols);
    return result;
}

TEST_F(DetectKeying, InPiecesGivesWhatOneArrayGives)
{
    // Patterns of every kind of run and edge, with pieces that cut blocks
    // anywhere, end on block boundaries, or are empty.
    std::vector<std::string> patterns = {
        "", "1", "0", "0111", "1010101", runs('0', {3, 24, 24, 72, 24, 168, 72, 5}),
        runs('1', {24, 24, 72, 72, 24, 168, 24, 40}),
    };
    // A fixed seed and unsigned arithmetic, which wraps by definition, give the same 20 patterns
    // on every run. A block is on for three of the seven remainders, so the runs are mostly short.
    unsigned seed = 7;
    for (int p = 0; p < 20; ++p) {
        std::string pattern;
        for (int b = 0; b < 300; ++b) {
            seed = seed * 1103515245 + 12345;
            pattern += (seed >> 16) % 7 < 3 ? '1' : '0';
        }
        patterns.push_back(pattern);
    }
    // The pieces of 7, 0 and 13 samples make up one block with an empty feed in the middle; 19 and
    // 21 end one sample short of a block and then exactly on a boundary.
    const std::vector<std::vector<std::int32_t>> piece_sets = {
        {1}, {7, 0, 13}, {20}, {19, 21}, {4096}, {3001, 1, 40},
    };
    for (const std::string& pattern : patterns) {
        std::vector<std::int16_t> samples = keyed(pattern);
        samples.insert(samples.end(), 7, -32768);  // a trailing partial block
        std::vector<std::int16_t> whole = samples;
        // Debug output is on, so the timing table and the symbol dump of the stream are compared
        // as well as its symbols.
        const detection expected = detect(whole, true);
        for (const auto& pieces : piece_sets) {
            SCOPED_TRACE(pattern + " in pieces of " + ::testing::PrintToString(pieces));
            const detection got = detect_in_pieces(samples, true, pieces);
            EXPECT_EQ(got.symbols, expected.symbols);
            EXPECT_EQ(got.null_result, expected.null_result);
            EXPECT_EQ(got.stderr_bytes, expected.stderr_bytes);
        }
    }
}

}  // namespace

namespace {

// A run as the observer is told of it. `closed` is false only for a run that reaches the last
// block, and the defaulted comparison lets whole vectors of runs be compared.
struct observed_run {
    std::int32_t start_block;
    std::int32_t length_blocks;
    std::uint8_t state;
    bool closed;
    bool operator==(const observed_run&) const = default;
};

// What an observer is told, with the number of blocks seen when each run was.
struct observation {
    std::vector<std::int32_t> block_indexes;
    std::vector<std::int32_t> levels;
    std::vector<std::uint8_t> states;
    std::vector<observed_run> runs;
    // Parallel to `runs`: entry k is the number of blocks reported when run k was.
    std::vector<std::int32_t> blocks_seen_at_run;
    std::vector<keying_thresholds> thresholds;
};

// The callbacks capture nothing and reach the record through `context`, so `seen` must live as
// long as the observer is in use.
keying_observer observer_of(observation* seen)
{
    keying_observer observer{};
    observer.context = seen;
    observer.block = [](void* context, std::int32_t index, std::int32_t level,
                        std::uint8_t state) {
        auto* o = static_cast<observation*>(context);
        o->block_indexes.push_back(index);
        o->levels.push_back(level);
        o->states.push_back(state);
    };
    observer.run = [](void* context, std::int32_t start, std::int32_t length, std::uint8_t state,
                      bool closed) {
        auto* o = static_cast<observation*>(context);
        o->runs.push_back({start, length, state, closed});
        // The number of levels serves as the block count, so it includes the closing block only if
        // that block is reported before the run it closes.
        o->blocks_seen_at_run.push_back(static_cast<std::int32_t>(o->levels.size()));
    };
    observer.thresholds = [](void* context, const keying_thresholds& thresholds) {
        static_cast<observation*>(context)->thresholds.push_back(thresholds);
    };
    return observer;
}

bool same_thresholds(const keying_thresholds& a, const keying_thresholds& b)
{
    return a.min_on == b.min_on && a.med_on == b.med_on && a.max_on == b.max_on
           && a.min_off == b.min_off && a.med_off == b.med_off && a.max_off == b.max_off
           && a.no_closed_on == b.no_closed_on && a.no_closed_off == b.no_closed_off;
}

TEST_F(DetectKeying, TheObserverSeesTheBlocksRunsAndThresholdsOfTheBatchDetector)
{
    // Samples of every level around the key-down level, in runs of blocks of
    // random lengths, and the fixed patterns of the other tests.
    std::vector<std::vector<std::int16_t>> recordings = {
        {}, keyed("1"), keyed("0"), keyed("0111"), keyed(runs('1', {24, 24, 72, 72, 24, 168, 24}))};
    unsigned seed = 11;
    // Gives 0 to range - 1, so `range` must not be 0. The upper bits are used because the low bits
    // of such a generator repeat after short periods.
    const auto next = [&seed](unsigned range) {
        seed = seed * 1103515245 + 12345;
        return (seed >> 16) % range;
    };
    for (int r = 0; r < 12; ++r) {
        std::vector<std::int16_t> samples;
        for (int run = 0; run < 40; ++run) {
            const unsigned blocks = 1 + next(30);
            const int loudness = run % 2 == 0 ? 2000 : 4500;  // around 3000 once rectified
            for (unsigned i = 0; i < blocks * BLOCK_SAMPLES; ++i) {
                samples.push_back(static_cast<std::int16_t>(
                    static_cast<int>(next(2 * loudness)) - loudness));
            }
        }
        // Between 0 and 19 loud samples, too few for a block; no level, state or run may come from
        // them.
        samples.insert(samples.end(), next(BLOCK_SAMPLES), -32768);  // a partial block, or none
        recordings.push_back(samples);
    }
    const std::vector<std::vector<std::int32_t>> piece_sets = {{1}, {7, 0, 13}, {20}, {4096}};
    for (std::size_t r = 0; r < recordings.size(); ++r) {
        // The batch detector's steps, one at a time.
        std::vector<std::int16_t> rectified = recordings[r];
        const std::int32_t block_count =
            keying_block_count(static_cast<std::int32_t>(rectified.size()));
        std::vector<std::int32_t> levels;
        for (std::int32_t b = 0; b < block_count; ++b) {
            // Rectifies its own copy, block by block, to get the levels. compute_block_states
            // rectifies too, so it needs the untouched copy made below.
            levels.push_back(rectify_block(rectified.data() + b * BLOCK_SAMPLES));
        }
        std::vector<std::uint8_t> states(static_cast<std::size_t>(block_count));
        std::vector<std::int16_t> again = recordings[r];
        compute_block_states(again.data(), block_count, states.data());
        // Splits the states into runs that follow each other without a hole; a run is closed if at
        // least one block comes after it. With no blocks the list stays empty.
        std::vector<observed_run> expected_runs;
        for (std::int32_t start = 0; start < block_count;) {
            const std::int32_t length = run_length_at(states.data(), block_count, start);
            expected_runs.push_back({start, length, states[static_cast<std::size_t>(start)],
                                     start + length < block_count});
            start += length;
        }
        const keying_thresholds thresholds =
            compute_keying_thresholds(states.data(), block_count);
        std::vector<std::int16_t> whole = recordings[r];
        const detection expected = detect(whole, false);

        for (const auto& pieces : piece_sets) {
            SCOPED_TRACE("recording " + std::to_string(r) + " in pieces of "
                         + ::testing::PrintToString(pieces));
            // A new record for each set of pieces, declared before the stream that reports into
            // it.
            observation seen;
            const keying_observer observer = observer_of(&seen);
            std::vector<std::int16_t> samples = recordings[r];
            keying_stream stream = start_keying_stream(&observer);
            std::size_t done = 0;
            for (std::size_t p = 0; done < samples.size(); ++p) {
                const std::size_t n = std::min<std::size_t>(
                    static_cast<std::size_t>(pieces[p % pieces.size()]), samples.size() - done);
                EXPECT_TRUE(feed_keying_stream(&stream, samples.data() + done,
                                               static_cast<std::int32_t>(n))
                                .ok());
                done += n;
            }
            // Taken before the finish, to show below that everything but the open run had been
            // told by then.
            const std::size_t runs_before_finish = seen.runs.size();
            std::int32_t count = -1;
            morse_symbol* symbols = nullptr;
            // A null sink is passed here, so finishing has to work without a place for
            // diagnostics.
            EXPECT_TRUE(finish_keying_stream(&stream, &symbols, &count, nullptr).ok());
            EXPECT_EQ(std::vector<morse_symbol>(symbols, symbols + count), expected.symbols);
            std::free(symbols);

            // The indexes must count up from 0 without a gap or a repeat, however the pieces cut
            // the blocks.
            std::vector<std::int32_t> indexes(levels.size());
            for (std::size_t b = 0; b < indexes.size(); ++b) {
                indexes[b] = static_cast<std::int32_t>(b);
            }
            EXPECT_EQ(seen.block_indexes, indexes);
            EXPECT_EQ(seen.levels, levels);
            EXPECT_EQ(seen.states, states);
            EXPECT_EQ(seen.runs, expected_runs);
            // A closed run is told as soon as the block that closes it is;
            // only the open one waits for the finish.
            for (std::size_t k = 0; k < seen.runs.size(); ++k) {
                const observed_run& run = seen.runs[k];
                // A closed run from block 0 with a length of 3 is ended by block 3, so four blocks
                // have been seen when it is told: start + length + 1. The open run comes after all
                // of them.
                EXPECT_EQ(seen.blocks_seen_at_run[k],
                          run.closed ? run.start_block + run.length_blocks + 1 : block_count);
            }
            // The empty case is kept apart because size() is unsigned, and 0 - 1 would wrap to a
            // huge number.
            EXPECT_EQ(runs_before_finish, expected_runs.empty() ? 0 : expected_runs.size() - 1);
            // The thresholds are told exactly once per stream, even for an empty recording; the
            // assertion also guards the index below.
            ASSERT_EQ(seen.thresholds.size(), 1u);
            EXPECT_TRUE(same_thresholds(seen.thresholds[0], thresholds));
        }
    }
}

TEST_F(DetectKeying, AnObserverWithoutCallbacksChangesNothing)
{
    std::vector<std::int16_t> samples = keyed(runs('0', {3, 24, 24, 72, 24, 168, 72, 5}));
    std::vector<std::int16_t> whole = samples;
    const detection expected = detect(whole, true);
    // Every callback is empty, so the stream has to check each one before calling it; symbols and
    // debug text must then equal those of the array version.
    const keying_observer silent{};
    diagnostic_text told;
    const diagnostics sink = told.sink(true);
    keying_stream stream = start_keying_stream(&silent);
    EXPECT_TRUE(feed_keying_stream(&stream, samples.data(), static_cast<std::int32_t>(samples.size())).ok());
    std::int32_t count = -1;
    morse_symbol* symbols = nullptr;
    EXPECT_TRUE(finish_keying_stream(&stream, &symbols, &count, &sink).ok());
    EXPECT_EQ(told.text, expected.stderr_bytes);
    EXPECT_EQ(std::vector<morse_symbol>(symbols, symbols + count), expected.symbols);
    std::free(symbols);
}

}  // namespace
