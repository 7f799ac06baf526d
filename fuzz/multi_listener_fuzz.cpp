// The multi-listener (listen/multi_listener.h) over settings and samples from
// the input (fuzz/listen_input.h): it refuses exactly the settings its
// header says it refuses; the whole input fed at once gives the same items in
// the same order, to the bit, as the same input fed in random pieces with the
// items taken after each; no more channels are open than allowed, channels
// are numbered in order and each channel's items come in time order.
//
// Input: rate, band low and high, first sample, channel count (a byte: 1 +
// its value modulo 16, or with 255 any 32-bit value), 8 bytes seeding the
// piece sizes, then the samples.

#include <cstring>
#include <map>
#include <vector>

#include "fuzz_support.h"
#include "listen/multi_listener.h"
#include "listen_input.h"

namespace {

// The same order of tests as for the single listener, without a tone and with the channel count
// last: a negative first_sample together with a max_channels of 0 must give bad_first_sample.
listener_status documented_status(std::int32_t rate_hz, const multi_listener_settings& s)
{
    if (rate_hz < LISTENER_MIN_RATE || rate_hz > LISTENER_MAX_RATE) return listener_status::bad_rate;
    const double half = rate_hz / 2.0;
    if (!(s.band_low_hz >= 0 && s.band_low_hz < half)) return listener_status::bad_band;
    // Negated so that a NaN upper edge is refused as an empty band; an infinite one passes.
    if (!(s.band_high_hz > s.band_low_hz)) return listener_status::empty_band;
    if (s.first_sample < 0 || s.first_sample > LISTENER_MAX_FIRST_SAMPLE) return listener_status::bad_first_sample;
    if (s.max_channels < 1 || s.max_channels > MULTI_LISTENER_MAX_CHANNELS) return listener_status::bad_max_channels;
    return listener_status::ok;
}

// The channel number and its opening pitch are compared too, so cutting the input must not change
// which channel a signal gets or where that channel opened.
bool same_item(const multi_listened& a, const multi_listened& b)
{
    return a.channel == b.channel && same_bits(a.channel_hz, b.channel_hz) && a.item.kind == b.item.kind &&
           same_bits(a.item.start_s, b.item.start_s) && same_bits(a.item.end_s, b.item.end_s) &&
           same_bits(a.item.pitch_hz, b.item.pitch_hz) && same_bits(a.item.wpm, b.item.wpm) &&
           same_bits(a.item.snr_db, b.item.snr_db) && std::strcmp(a.item.text, b.item.text) == 0;
}

void take_all(multi_listener* m, std::vector<multi_listened>* items, fuzz_random* capacities)
{
    multi_listened out[40];
    for (;;) {
        const std::size_t capacity = capacities != nullptr ? capacities->piece(40) : 40;
        const std::size_t n = multi_listener_take(m, out, capacity);
        // Checked before the insert, which would read past out if n were above 40.
        fuzz_check(n <= capacity, "take moves at most its capacity");
        items->insert(items->end(), out, out + n);
        if (n < capacity) return;
    }
}

// Called between pieces, while channels are open. max_channels has passed multi_listener_create by
// then, so it is at least 1 and the cast to an unsigned type keeps its value.
void check_channels(const multi_listener* m, std::int32_t max_channels)
{
    multi_channel_state open[64];
    const std::size_t count = multi_listener_channels(m, open, 64);
    fuzz_check(count <= static_cast<std::size_t>(max_channels), "no more channels than allowed");
    // Neighbours are compared from index 1, so with no channel or one there is nothing to test.
    // The count is capped at 64 to stay inside open, and a repeated channel number fails as well
    // as a falling one.
    for (std::size_t i = 1; i < std::min<std::size_t>(count, 64); ++i)
        fuzz_check(open[i].channel > open[i - 1].channel, "channels in the order they opened");
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size)
{
    fuzz_bytes in{data, size};
    const std::int32_t rate_hz = fuzz_rate(in);
    multi_listener_settings settings;
    settings.band_low_hz = fuzz_hz(in);
    settings.band_high_hz = fuzz_hz(in);
    settings.first_sample = fuzz_first_sample(in);
    const std::uint8_t channels = in.byte();
    // Bytes 0 to 254 give a small valid count: 0 gives 1, 15 gives 16, 16 gives 1 again and 254
    // gives 15. Byte 255 takes four more bytes as they are, which also reaches negative and huge
    // counts for the bad_max_channels refusal.
    settings.max_channels = channels == 255 ? static_cast<std::int32_t>(in.u32()) : 1 + channels % 16;
    fuzz_random pieces{in.u64()};

    multi_listener* whole = nullptr;
    const listener_status made = multi_listener_create(rate_hz, settings, &whole);
    fuzz_check(made == documented_status(rate_hz, settings), "refuses what its header says, as it says");
    fuzz_check(std::strlen(listener_status_text(made)) > 0, "every status has a sentence");
    if (made != listener_status::ok) {
        fuzz_check(whole == nullptr, "no multi-listener after a refusal");
        return 0;
    }
    const std::vector<float> samples = fuzz_samples(in, rate_hz, 20.0);

    // Feeding can fail here, unlike with the single listener, because channels are made while
    // samples arrive.
    fuzz_check(multi_listener_feed(whole, samples.data(), samples.size()) == listener_status::ok,
               "channels are made");
    multi_listener_flush(whole);
    std::vector<multi_listened> expected;
    take_all(whole, &expected, nullptr);

    multi_listener* cut = nullptr;
    fuzz_check(multi_listener_create(rate_hz, settings, &cut) == listener_status::ok, "made twice");
    std::vector<multi_listened> got;
    for (std::size_t done = 0; done < samples.size();) {
        const std::size_t n = pieces.piece(samples.size() - done);
        fuzz_check(multi_listener_feed(cut, samples.data() + done, n) == listener_status::ok, "channels are made");
        done += n;
        take_all(cut, &got, &pieces);
        // Looked at after each piece and before the flush, so that the limit is tested along the
        // way and not just at the end.
        check_channels(cut, settings.max_channels);
        fuzz_check(std::isfinite(multi_listener_time_s(cut)), "a finite time");
    }
    multi_listener_flush(cut);
    take_all(cut, &got, &pieces);

    fuzz_check(got.size() == expected.size(), "pieces give as many items as the whole");
    std::map<std::uint32_t, double> last_start;  // by channel
    for (std::size_t i = 0; i < got.size(); ++i) {
        fuzz_check(same_item(got[i], expected[i]), "pieces give the same items as the whole");
        // The item has just matched its counterpart in got, so the checks below on the expected
        // one speak for both runs.
        const multi_listened& item = expected[i];
        fuzz_check(item.channel >= 1, "channels count from 1");
        fuzz_check(std::isfinite(item.item.start_s) && item.item.start_s <= item.item.end_s,
                   "finite times, the start first");
        fuzz_check(std::memchr(item.item.text, '\0', sizeof item.item.text) != nullptr, "a terminated text");
        const auto last = last_start.find(item.channel);
        // Starts are compared within one channel, and equal ones pass. Channel 1 at 5 s, channel 2
        // at 3 s, then channel 1 at 6 s is accepted; a further channel 1 item at 4 s is not.
        fuzz_check(last == last_start.end() || item.item.start_s >= last->second, "each channel's items in time order");
        last_start[item.channel] = item.item.start_s;
    }
    fuzz_check(multi_listener_heard_signal(cut) == multi_listener_heard_signal(whole), "pieces hear as the whole does");
    // The fuzzer calls this function many times in one process, so both objects are released at
    // the end of a run.
    multi_listener_destroy(whole);
    multi_listener_destroy(cut);
    return 0;
}
