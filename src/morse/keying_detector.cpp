/*
 * Turns 16-bit samples into Morse symbols: blocks of samples become levels, levels become on or
 * off states, and runs of equal states become dots, dashes and gaps by thresholds taken from the
 * run lengths themselves. detect_keying does this for a whole recording in one buffer. A
 * keying_stream takes the samples piecemeal and stores just the run lengths; it is started, fed,
 * and then finished or discarded. Classification has to wait for the end on both routes, because
 * the thresholds depend on all closed runs.
 */
#include "morse/keying_detector.h"

#include <cstdio>
#include <cstdlib>


namespace {

// A block sum is at most BLOCK_SAMPLES * 32767 and is kept in 32 bits.
static_assert(static_cast<std::int64_t>(BLOCK_SAMPLES) * 32767 <= INT32_MAX);

// The off-run rule switches to its second branch when the longest closed
// off-run is at least this many times the shortest (a long pause, or silence
// before the first tone).
constexpr std::int32_t LONG_PAUSE_RATIO = 7;

constexpr std::int32_t DUMP_SYMBOLS_PER_LINE = 32;

// Twice a third of the two run lengths' sum, the third rounded down before
// doubling; where that is 0 (only when both runs are 1 block long) the
// shortest run instead.
std::int32_t two_thirds_or_shortest(std::int32_t shortest, std::int32_t longest)
{
    // Runs of 4 and 12 blocks give 2 * (16 / 3) = 10, so 4 falls below and 12 above. Runs of 1 and
    // 1 give 0, and the shortest, 1, is used.
    std::int32_t value = 2 * ((shortest + longest) / 3);
    return value != 0 ? value : shortest;
}

// The shortest and longest closed run of each kind, by state (off, on); a
// shortest of 0 says there was none.
struct closed_runs {
    std::int32_t shortest[2];
    std::int32_t longest[2];
};

// `runs` must start zeroed: 0 marks a kind not yet seen, which no real run can be mistaken for, as
// a run has at least one block.
void note_closed_run(closed_runs* runs, std::uint8_t state, std::int32_t length)
{
    const int kind = state != BLOCK_OFF ? 1 : 0;
    if (runs->shortest[kind] == 0 || length < runs->shortest[kind]) {
        runs->shortest[kind] = length;
    }
    if (length > runs->longest[kind]) {
        runs->longest[kind] = length;
    }
}

keying_thresholds thresholds_of(const closed_runs& runs)
{
    return thresholds_from_closed_runs(runs.shortest[1], runs.longest[1], runs.shortest[0],
                                       runs.longest[0]);
}

// The state of run r of the stream: runs alternate from the first one's.
std::uint8_t run_state(const keying_stream& stream, std::int32_t r)
{
    // Storing the first state is enough, since a new run begins just when the state changes. The
    // XOR needs the two states to differ in their lowest bit alone.
    return static_cast<std::uint8_t>(stream.first_state ^ (r % 2));
}

// The first block of the open run, the last of the stream.
std::int32_t open_run_start(const keying_stream& stream)
{
    // This holds while block_count equals the sum of the run lengths. With runs of 5 and 3 and a
    // count of 8, the open run starts at block 5.
    return stream.block_count - stream.run_lengths[stream.run_count - 1];
}

void tell_run(const keying_stream& stream, bool closed)
{
    const keying_observer* observer = stream.observer;
    if (observer != nullptr && observer->run != nullptr) {
        const std::int32_t last = stream.run_count - 1;
        observer->run(observer->context, open_run_start(stream), stream.run_lengths[last],
                      run_state(stream, last), closed);
    }
}

// Returns false when the run lengths cannot grow.
bool note_block(keying_stream* stream, std::int32_t level)
{
    // The observer hears of the new block first, under its zero-based index, and then of the run
    // that this block closes.
    const std::uint8_t state = block_state_of_level(level);
    const keying_observer* observer = stream->observer;
    if (observer != nullptr && observer->block != nullptr) {
        observer->block(observer->context, stream->block_count, level, state);
    }
    if (stream->run_count == 0) {
        stream->first_state = state;
    } else if (state == run_state(*stream, stream->run_count - 1)) {
        ++stream->run_lengths[stream->run_count - 1];  // the open run goes on
        ++stream->block_count;
        return true;
    } else if (observer != nullptr) {
        // The report must come before block_count is raised and the new run is added, because
        // tell_run works out the start and length from both.
        tell_run(*stream, true);  // this block closes the open run
    }
    ++stream->block_count;
    if (stream->run_count == stream->run_capacity) {
        const std::int32_t capacity = stream->run_capacity > 0 ? 2 * stream->run_capacity : 256;
        // The result goes into its own pointer because a failed realloc leaves the old array
        // allocated, and the stream still has to free it.
        auto* grown = static_cast<std::int32_t*>(std::realloc(
            stream->run_lengths, static_cast<std::size_t>(capacity) * sizeof(std::int32_t)));
        if (grown == nullptr) {
            return false;
        }
        stream->run_lengths = grown;
        stream->run_capacity = capacity;
    }
    stream->run_lengths[stream->run_count++] = 1;
    return true;
}

}  // namespace

std::int32_t keying_block_count(std::int32_t sample_count)
{
    // Samples after the last full block are dropped, and a negative count gives no blocks.
    return sample_count > 0 ? sample_count / BLOCK_SAMPLES : 0;
}

// Keeps the negative half of the wave, turned positive, and zeroes the rest: -100 becomes 99 and
// 100 becomes 0. The caller's samples are overwritten, so a block can be rectified just once. The
// returned level is the mean over the whole block, zeroed samples included, rounded down.
std::int32_t rectify_block(std::int16_t* block)
{
    std::int32_t sum = 0;
    for (std::int32_t i = 0; i < BLOCK_SAMPLES; ++i) {
        // The one's complement keeps -32768 inside 16 bits (it gives 32767).
        std::int16_t rectified = block[i] < 0 ? static_cast<std::int16_t>(~block[i]) : 0;
        block[i] = rectified;
        sum += rectified;
    }
    return sum / BLOCK_SAMPLES;
}

void compute_block_states(std::int16_t* samples, std::int32_t block_count,
                          std::uint8_t* states)
{
    for (std::int32_t b = 0; b < block_count; ++b) {
        states[b] = block_state_of_level(rectify_block(samples + b * BLOCK_SAMPLES));
    }
}

// `start` must lie below block_count. The result is at least 1, which keeps the loops that step by
// it moving.
std::int32_t run_length_at(const std::uint8_t* states, std::int32_t block_count,
                           std::int32_t start)
{
    std::int32_t end = start + 1;
    while (end < block_count && states[end] == states[start]) {
        ++end;
    }
    return end - start;
}

// A shortest length of 0 means that no run of that kind was closed; its flag is set and its values
// stay 0, so classify_run has to test the flag first.
keying_thresholds thresholds_from_closed_runs(std::int32_t shortest_on, std::int32_t longest_on,
                                              std::int32_t shortest_off,
                                              std::int32_t longest_off)
{
    keying_thresholds t{};
    t.no_closed_on = shortest_on == 0;
    t.no_closed_off = shortest_off == 0;
    if (!t.no_closed_on) {
        t.min_on = shortest_on;
        t.max_on = longest_on;
        t.med_on = two_thirds_or_shortest(shortest_on, longest_on);
    }
    if (!t.no_closed_off) {
        t.min_off = shortest_off;
        // Compared as a quotient, so no product can leave 32 bits.
        if (longest_off / shortest_off < LONG_PAUSE_RATIO) {
            // Off-runs of 2 to 6 blocks give med_off 4 and max_off 7: up to 4 is an element gap, 5
            // and 6 are letter gaps. As max_off exceeds the longest closed run, just a longer open
            // run at the end can become a word gap here.
            t.med_off = two_thirds_or_shortest(shortest_off, longest_off);
            t.max_off = longest_off + 1;
        } else {
            // Off-runs of 2 to 14 blocks give med_off 4 and max_off 2 * (18 / 3) = 12, so a run of
            // 6 is a letter gap and the one of 14 a word gap. With a ratio of 7 or more, max_off
            // stays below the longest run.
            t.med_off = 2 * shortest_off;
            t.max_off = 2 * ((longest_off + 2 * shortest_off) / 3);
        }
    }
    return t;
}

keying_thresholds compute_keying_thresholds(const std::uint8_t* states,
                                            std::int32_t block_count)
{
    closed_runs runs{};
    std::int32_t start = 0;
    while (start < block_count) {
        std::int32_t length = run_length_at(states, block_count, start);
        if (start + length == block_count) {
            // The input may stop in the middle of a tone or pause, so this length could be too
            // short and would distort the minimum.
            break;  // the last run is still open and never counts
        }
        note_closed_run(&runs, states[start], length);
        start += length;
    }
    return thresholds_of(runs);
}

// Ties matter: a length equal to med_on is a dot, one equal to med_off an element gap, and one
// equal to max_off a word gap. Without a closed on-run there is nothing to compare with, and the
// tone counts as a dot.
morse_symbol classify_run(std::uint8_t state, std::int32_t length_blocks,
                          const keying_thresholds& thresholds)
{
    if (state != BLOCK_OFF) {
        if (thresholds.no_closed_on) {
            return SYM_DOT;
        }
        return length_blocks > thresholds.med_on ? SYM_DASH : SYM_DOT;
    }
    if (thresholds.no_closed_off || length_blocks <= thresholds.med_off) {
        return SYM_ELEMENT_GAP;
    }
    return length_blocks < thresholds.max_off ? SYM_LETTER_GAP : SYM_WORD_GAP;
}

// Replaces the states by symbols in the same array, so the thresholds must have been computed
// before. The last, open run gets a symbol too, although it did not shape the thresholds.
std::int32_t classify_runs(std::uint8_t* states, std::int32_t block_count,
                           const keying_thresholds& thresholds)
{
    std::int32_t symbol_count = 0;
    std::int32_t start = 0;
    while (start < block_count) {
        std::uint8_t state = states[start];
        std::int32_t length = run_length_at(states, block_count, start);
        // symbol_count <= start: this may overwrite the run's own first state,
        // which has just been read, but nothing after it.
        states[symbol_count++] = classify_run(state, length, thresholds);
        start += length;
    }
    return symbol_count;
}

void tell_timing_table(const keying_thresholds& thresholds, const diagnostics* sink)
{
    tell_line(sink, "  min_on         %d", static_cast<int>(thresholds.min_on));
    tell_line(sink, "  med_on         %d", static_cast<int>(thresholds.med_on));
    tell_line(sink, "  max_on         %d", static_cast<int>(thresholds.max_on));
    tell_line(sink, "  min_off        %d", static_cast<int>(thresholds.min_off));
    tell_line(sink, "  med_off        %d", static_cast<int>(thresholds.med_off));
    tell_line(sink, "  max_off        %d", static_cast<int>(thresholds.max_off));
}

// Sends an empty line and then rows of symbol codes: 70 symbols make rows of 32, 32 and 6.
void tell_symbol_dump(const morse_symbol* symbols, std::int32_t count, const diagnostics* sink)
{
    if (sink == nullptr || sink->line == nullptr) {
        return;
    }
    char line[DUMP_SYMBOLS_PER_LINE * 4 + 1];  // " 255" at most per symbol, "\0"
    sink->line(sink->user, "", 0);
    std::int32_t i = 0;
    while (i < count) {
        std::int32_t line_end =
            count - i < DUMP_SYMBOLS_PER_LINE ? count : i + DUMP_SYMBOLS_PER_LINE;
        int used = 0;
        for (; i < line_end; ++i) {
            // snprintf returns the length without the closing zero, so the next symbol overwrites
            // that zero and `used` ends as the row's length.
            used += std::snprintf(line + used, sizeof line - static_cast<std::size_t>(used),
                                  " %d", static_cast<int>(symbols[i]));
        }
        sink->line(sink->user, line, static_cast<std::size_t>(used));
    }
}

status detect_keying(std::int16_t* samples, std::int32_t count, morse_symbol** symbols,
                     std::int32_t* symbol_count, const diagnostics* sink)
{
    *symbols = nullptr;
    *symbol_count = 0;
    std::int32_t block_count = keying_block_count(count);
    morse_symbol* states = nullptr;
    if (block_count > 0) {
        // One array serves for states and then symbols: each run spans at least one block, so
        // there are never more symbols than blocks. On success it passes to the caller, who has to
        // free it; with no blocks it stays null.
        states = static_cast<morse_symbol*>(std::malloc(static_cast<std::size_t>(block_count)));
        if (states == nullptr) {
            return out_of_memory();
        }
    }

    compute_block_states(samples, block_count, states);
    keying_thresholds thresholds = compute_keying_thresholds(states, block_count);
    if (wants_detector_tables(sink)) {
        tell_timing_table(thresholds, sink);
    }
    std::int32_t classified = classify_runs(states, block_count, thresholds);
    if (wants_detector_tables(sink)) {
        tell_symbol_dump(states, classified, sink);
    }

    *symbols = states;
    *symbol_count = classified;
    return {};
}

keying_stream start_keying_stream(const keying_observer* observer)
{
    keying_stream stream{};
    // Just the pointer is kept, so the observer must outlive the stream's use.
    stream.observer = observer;
    return stream;
}

// The way the input is cut into calls does not change the blocks: a leftover is completed first,
// full blocks are then read straight from `samples`, and the rest waits in `partial`. The blocks
// read directly are rectified in the caller's buffer. After a failure the stream still owns its
// run lengths and needs discard_keying_stream.
status feed_keying_stream(keying_stream* stream, std::int16_t* samples, std::int32_t count)
{
    std::int32_t i = 0;
    if (stream->partial_count > 0) {
        for (; i < count && stream->partial_count < BLOCK_SAMPLES; ++i) {
            stream->partial[stream->partial_count++] = samples[i];
        }
        if (stream->partial_count < BLOCK_SAMPLES) {
            return {};
        }
        stream->partial_count = 0;
        if (!note_block(stream, rectify_block(stream->partial))) {
            return out_of_memory();
        }
    }
    for (; count - i >= BLOCK_SAMPLES; i += BLOCK_SAMPLES) {
        if (!note_block(stream, rectify_block(samples + i))) {
            return out_of_memory();
        }
    }
    // `partial` is empty at this point and fewer than BLOCK_SAMPLES samples remain, so they fit.
    for (; i < count; ++i) {
        stream->partial[stream->partial_count++] = samples[i];
    }
    return {};
}

void discard_keying_stream(keying_stream* stream)
{
    // free accepts null, so a stream that never stored a run, or was already discarded, can be
    // passed as well.
    std::free(stream->run_lengths);
    *stream = keying_stream{};
}

// Ends the stream whether it succeeds or runs out of memory. Samples still waiting in `partial`
// are ignored, as the tail is in detect_keying. The symbols, one per run, pass to the caller to
// free.
status finish_keying_stream(keying_stream* stream, morse_symbol** symbols,
                            std::int32_t* symbol_count, const diagnostics* sink)
{
    *symbols = nullptr;
    *symbol_count = 0;
    const std::int32_t run_count = stream->run_count;
    closed_runs runs{};
    // Stops before the last run, which is still open, to match compute_keying_thresholds.
    for (std::int32_t r = 0; r + 1 < run_count; ++r) {
        note_closed_run(&runs, run_state(*stream, r), stream->run_lengths[r]);
    }
    const keying_thresholds thresholds = thresholds_of(runs);
    const keying_observer* observer = stream->observer;
    if (observer != nullptr) {
        if (run_count > 0) {
            // The open run is reported with closed = false before the thresholds, and both before
            // the stream is cleared.
            tell_run(*stream, false);
        }
        if (observer->thresholds != nullptr) {
            observer->thresholds(observer->context, thresholds);
        }
    }
    if (wants_detector_tables(sink)) {
        tell_timing_table(thresholds, sink);
    }

    morse_symbol* classified = nullptr;
    if (run_count > 0) {
        classified = static_cast<morse_symbol*>(std::malloc(static_cast<std::size_t>(run_count)));
        if (classified == nullptr) {
            discard_keying_stream(stream);
            return out_of_memory();
        }
    }
    for (std::int32_t r = 0; r < run_count; ++r) {
        classified[r] = classify_run(run_state(*stream, r), stream->run_lengths[r], thresholds);
    }
    if (wants_detector_tables(sink)) {
        tell_symbol_dump(classified, run_count, sink);
    }

    discard_keying_stream(stream);
    *symbols = classified;
    *symbol_count = run_count;
    return {};
}
