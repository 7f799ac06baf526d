// The listener (listen/listener.h) over settings and samples from the input
// (fuzz/listen_input.h): it refuses exactly the settings its header says it
// refuses, and the whole input fed at once gives the same items, to the bit,
// as the same input fed in random pieces with the items taken after each.
// Items are well formed: a known kind, finite times, a terminated text.
//
// Input: rate, band low and high, tone, floor band, first sample (see
// listen_input.h), 8 bytes seeding the piece sizes, then the samples.

#include <cstring>
#include <vector>

#include "fuzz_support.h"
#include "listen/listener.h"
#include "listen_input.h"

namespace {

// The refusals listener_create's header states, in its order.
listener_status documented_status(std::int32_t rate_hz, const listener_settings& s)
{
    // The first broken rule decides the code, so the order of the tests matters: a rate of 0 with
    // a negative band edge must give bad_rate, not bad_band.
    if (rate_hz < LISTENER_MIN_RATE || rate_hz > LISTENER_MAX_RATE) return listener_status::bad_rate;
    const double half = rate_hz / 2.0;
    // Written as a negated range so that a NaN edge, which makes both comparisons false, counts as
    // refused.
    if (!(s.band_low_hz >= 0 && s.band_low_hz < half)) return listener_status::bad_band;
    if (!(s.band_high_hz > s.band_low_hz)) return listener_status::empty_band;
    // A NaN tone compares false here and falls through to the next test, which gives bad_tone. At
    // 8000 Hz a tone of 5000 is refused here even when the band reaches up to 6000.
    if (s.tone_hz >= half) return listener_status::tone_above_half_rate;
    if (!(s.tone_hz == 0 || (s.tone_hz >= s.band_low_hz && s.tone_hz <= s.band_high_hz)))
        return listener_status::bad_tone;
    if (s.first_sample < 0 || s.first_sample > LISTENER_MAX_FIRST_SAMPLE) return listener_status::bad_first_sample;
    return listener_status::ok;
}

void check_item(const listened_char& item, double first_s)
{
    fuzz_check(item.kind == listened_kind::character || item.kind == listened_kind::word_gap ||
                   item.kind == listened_kind::line_break,
               "a known kind");
    // memchr looks no further than the array, so a text without an end is reported instead of
    // being read past. The main loop runs this before same_item, whose strcmp needs a terminator
    // to stop at.
    fuzz_check(std::memchr(item.text, '\0', sizeof item.text) != nullptr, "a terminated text");
    fuzz_check((item.kind == listened_kind::character) == (item.text[0] != '\0'), "text only for characters");
    fuzz_check(std::isfinite(item.start_s) && std::isfinite(item.end_s) && item.start_s <= item.end_s,
               "finite times, the start first");
    // An item may start up to 10 s before the first sample fed: with that sample at 60 s, a start
    // of 50 passes and 49.9 does not.
    fuzz_check(item.start_s >= first_s - 10, "no item long before the first sample");
    // An infinite snr_db passes, since it is tested for NaN alone, while pitch and speed must be
    // finite.
    fuzz_check(std::isfinite(item.pitch_hz) && std::isfinite(item.wpm) && !std::isnan(item.snr_db),
               "measures are numbers");
}

bool same_item(const listened_char& a, const listened_char& b)
{
    return a.kind == b.kind && same_bits(a.start_s, b.start_s) && same_bits(a.end_s, b.end_s) &&
           same_bits(a.pitch_hz, b.pitch_hz) && same_bits(a.wpm, b.wpm) && same_bits(a.snr_db, b.snr_db) &&
           std::strcmp(a.text, b.text) == 0;
}

// Empties the listener into items. A take that fills less than its capacity ends the loop, so 40
// waiting items taken with a capacity of 40 need a second take that returns 0. The capacity must
// be at least 1: with 0 the loop could not end.
void take_all(listener* l, std::vector<listened_char>* items, fuzz_random* capacities)
{
    listened_char out[40];
    for (;;) {
        const std::size_t capacity = capacities != nullptr ? capacities->piece(40) : 40;
        const std::size_t n = listener_take(l, out, capacity);
        fuzz_check(n <= capacity, "take moves at most its capacity");
        items->insert(items->end(), out, out + n);
        if (n < capacity) return;
    }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size)
{
    fuzz_bytes in{data, size};
    const std::int32_t rate_hz = fuzz_rate(in);
    listener_settings settings;
    settings.band_low_hz = fuzz_hz(in);
    settings.band_high_hz = fuzz_hz(in);
    // A selector byte below 128 sets the tone to 0 and leaves the bytes after it to the next
    // field; from 128 up a frequency is read as well.
    settings.tone_hz = in.byte() < 128 ? 0.0 : fuzz_hz(in);
    settings.floor_band_hz = in.byte() * 4.0;
    settings.first_sample = fuzz_first_sample(in);
    fuzz_random pieces{in.u64()};

    listener* whole = nullptr;
    const listener_status made = listener_create(rate_hz, settings, &whole);
    fuzz_check(made == documented_status(rate_hz, settings), "refuses what its header says, as it says");
    fuzz_check(std::strlen(listener_status_text(made)) > 0, "every status has a sentence");
    if (made != listener_status::ok) {
        fuzz_check(whole == nullptr, "no listener after a refusal");
        return 0;
    }
    const std::vector<float> samples = fuzz_samples(in, rate_hz, 20.0);

    listener_feed(whole, samples.data(), samples.size());
    listener_flush(whole);
    std::vector<listened_char> expected;
    take_all(whole, &expected, nullptr);
    // Observed after the flush and the last take, the same point at which cut is observed below,
    // so that the two states can be compared.
    const listener_state whole_state = listener_observe(whole);

    listener* cut = nullptr;
    fuzz_check(listener_create(rate_hz, settings, &cut) == listener_status::ok, "made twice");
    std::vector<listened_char> got;
    // With no samples the loop is skipped and cut is just flushed. A piece must hold from 1 to the
    // number of samples left, or done would stall or pass the end.
    for (std::size_t done = 0; done < samples.size();) {
        const std::size_t n = pieces.piece(samples.size() - done);
        listener_feed(cut, samples.data() + done, n);
        done += n;
        take_all(cut, &got, &pieces);
        const listener_state state = listener_observe(cut);
        fuzz_check(std::isfinite(state.time_s) && std::isfinite(state.pitch_hz), "the state is finite");
    }
    listener_flush(cut);
    take_all(cut, &got, &pieces);
    const listener_state cut_state = listener_observe(cut);

    // Comes before the loop, which indexes expected by the size of got.
    fuzz_check(got.size() == expected.size(), "pieces give as many items as the whole");
    const double first_s = static_cast<double>(settings.first_sample) / rate_hz;
    for (std::size_t i = 0; i < got.size(); ++i) {
        check_item(expected[i], first_s);
        fuzz_check(same_item(got[i], expected[i]), "pieces give the same items as the whole");
    }
    fuzz_check(cut_state.locked == whole_state.locked && same_bits(cut_state.pitch_hz, whole_state.pitch_hz) &&
                   same_bits(cut_state.wpm, whole_state.wpm) && same_bits(cut_state.time_s, whole_state.time_s),
               "pieces end in the same state");
    fuzz_check(listener_heard_signal(cut) == listener_heard_signal(whole), "pieces hear as the whole does");
    listener_destroy(whole);
    listener_destroy(cut);
    return 0;
}
