// The library's face (include/vellotap/vellotap.h) as an outside program
// calls it, with every argument from the input. The decoders give a result
// or a code with a sentence, never both; the listeners' constructors refuse
// exactly what the header's table of ranges says, with its code; a listener
// made gives the same items fed whole as in random pieces taken with random
// capacities.
//
// Input: a byte choosing the call (modulo 5: a WAVE file, PCM with 4 bytes of
// rate, 2 of channels and 2 of bits, dot-dash text, the listener, the
// multi-listener), a byte of decoder settings (1 optimise, 2 notation, 4
// diagnostics, 8 the detector's tables) or the listener's arguments (see
// fuzz/listen_input.h), then the bytes or samples.

#include <cstring>
#include <vector>

#include "fuzz_support.h"
#include "listen_input.h"
#include "vellotap/vellotap.h"

namespace {

void drop_line(void*, const char* line, size_t length)
{
    fuzz_check(line[length] == '\0', "a line ends where it says");
}

bool known_code(int error)
{
    return std::strcmp(vellotap_strerror(error), "unknown error") != 0;
}

void decode(fuzz_bytes& in, int call)
{
    const std::uint8_t settings = in.byte();
    std::uint32_t rate = 0;
    std::uint16_t channels = 0, bits = 0;
    if (call == 1) {
        rate = in.u32();
        channels = static_cast<std::uint16_t>(in.byte() | in.byte() << 8);
        bits = static_cast<std::uint16_t>(in.byte() | in.byte() << 8);
        // Rates that make long outputs from few bytes are the resampler's
        // business (pcm_loader_fuzz, audio_path_fuzz): keep them sensible.
        if (rate < 1000) rate += 1000;
    }
    int error = -1;
    vellotap_decoder* decoder = vellotap_new(&error);
    fuzz_check(decoder != nullptr && error == VELLOTAP_OK, "a decoder is made");
    vellotap_set_optimize(decoder, settings & 1);
    vellotap_set_notation(decoder, settings & 2);
    if ((settings & 4) != 0) vellotap_set_diagnostics(decoder, drop_line, nullptr, settings & 8);
    const std::uint8_t* bytes = in.rest();
    const std::size_t size = in.rest_size();
    switch (call) {
    case 0: error = vellotap_decode_wave(decoder, bytes, size); break;
    case 1: error = vellotap_decode_pcm(decoder, bytes, size, rate, channels, bits); break;
    default: error = vellotap_decode_dotdash(decoder, reinterpret_cast<const char*>(bytes), size); break;
    }
    fuzz_check(known_code(error), "every code has a sentence");
    std::size_t length = 99;
    const char* result = vellotap_result(decoder, &length);
    fuzz_check(result != nullptr && result[length] == '\0', "a terminated result");
    fuzz_check(error == VELLOTAP_OK || length == 0, "no result after a failure");
    vellotap_delete(decoder);
}

// The header's table for vellotap_listener_new and vellotap_multi_listener_new.
int documented_error(bool multi, std::int32_t rate_hz, double low_hz, double high_hz, double tone_hz,
                     std::int64_t first_sample, std::int32_t max_channels)
{
    if (rate_hz < 4000 || rate_hz > 384000) return VELLOTAP_ERR_BAD_RATE;
    const double half = rate_hz / 2.0;
    if (!(low_hz >= 0 && low_hz < half)) return VELLOTAP_ERR_BAD_BAND;
    if (!(high_hz > low_hz)) return VELLOTAP_ERR_EMPTY_BAND;
    if (!multi && tone_hz >= half) return VELLOTAP_ERR_TONE_ABOVE_HALF_RATE;
    if (!multi && !(tone_hz == 0 || (tone_hz >= low_hz && tone_hz <= high_hz))) return VELLOTAP_ERR_BAD_TONE;
    if (first_sample < 0 || first_sample > VELLOTAP_MAX_FIRST_SAMPLE) return VELLOTAP_ERR_BAD_FIRST_SAMPLE;
    if (multi && (max_channels < 1 || max_channels > vellotap_multi_listener_max_channels()))
        return VELLOTAP_ERR_BAD_MAX_CHANNELS;
    return VELLOTAP_OK;
}

struct item_bits {
    std::uint32_t channel;
    vellotap_listened item;
};

bool same(const item_bits& a, const item_bits& b)
{
    return a.channel == b.channel && a.item.kind == b.item.kind && same_bits(a.item.start_s, b.item.start_s) &&
           same_bits(a.item.end_s, b.item.end_s) && same_bits(a.item.pitch_hz, b.item.pitch_hz) &&
           same_bits(a.item.wpm, b.item.wpm) && same_bits(a.item.snr_db, b.item.snr_db) &&
           std::strcmp(a.item.text, b.item.text) == 0;
}

// One listener or multi-listener fed `samples` (whole when `pieces` is null),
// its items taken after each feed.
struct any_listener {
    vellotap_listener* one = nullptr;
    vellotap_multi_listener* all = nullptr;

    void feed(const float* samples, std::size_t count)
    {
        const int error = one != nullptr ? vellotap_listener_feed(one, samples, count)
                                         : vellotap_multi_listener_feed(all, samples, count);
        fuzz_check(error == VELLOTAP_OK, "a feed succeeds");
    }
    void take(std::vector<item_bits>* items, fuzz_random* pieces)
    {
        for (;;) {
            // Capacities from 0 past the library's own batch of 64.
            const std::size_t capacity = pieces != nullptr ? pieces->piece(200) - 1 : 500;
            std::size_t n = 0;
            if (one != nullptr) {
                std::vector<vellotap_listened> out(capacity + 1);
                n = vellotap_listener_take(one, out.data(), capacity);
                for (std::size_t i = 0; i < n; ++i) items->push_back({0, out[i]});
            } else {
                std::vector<vellotap_multi_listened> out(capacity + 1);
                n = vellotap_multi_listener_take(all, out.data(), capacity);
                for (std::size_t i = 0; i < n; ++i) items->push_back({out[i].channel, out[i].item});
            }
            fuzz_check(n <= capacity, "take moves at most its capacity");
            if (n < capacity || capacity == 0) {
                if (capacity == 0 && pieces != nullptr) continue;  // a zero capacity takes nothing
                return;
            }
        }
    }
};

void listen(fuzz_bytes& in, bool multi)
{
    const std::int32_t rate_hz = fuzz_rate(in);
    const double low_hz = fuzz_hz(in);
    const double high_hz = fuzz_hz(in);
    const double tone_hz = multi || in.byte() < 128 ? 0.0 : fuzz_hz(in);
    const std::int64_t first_sample = fuzz_first_sample(in);
    const std::uint8_t channels = multi ? in.byte() : 0;
    const std::int32_t max_channels = channels == 255 ? static_cast<std::int32_t>(in.u32()) : 1 + channels % 16;
    fuzz_random pieces{in.u64()};

    const int expected = documented_error(multi, rate_hz, low_hz, high_hz, tone_hz, first_sample, max_channels);
    any_listener made[2];
    for (any_listener& l : made) {
        int error = -1;
        if (multi) {
            l.all = vellotap_multi_listener_new(rate_hz, low_hz, high_hz, max_channels, first_sample, &error);
        } else {
            l.one = vellotap_listener_new(rate_hz, low_hz, high_hz, tone_hz, first_sample, &error);
        }
        fuzz_check(error == expected, "refuses what the header says, with its code");
        fuzz_check((l.one != nullptr || l.all != nullptr) == (error == VELLOTAP_OK), "a listener, or a code");
        fuzz_check(known_code(error), "every code has a sentence");
    }
    if (expected == VELLOTAP_OK) {
        const std::vector<float> samples = fuzz_samples(in, rate_hz, 12.0);
        std::vector<item_bits> whole, cut;
        made[0].feed(samples.data(), samples.size());
        fuzz_check(made[0].one == nullptr || vellotap_listener_flush(made[0].one) == VELLOTAP_OK, "flushed");
        fuzz_check(made[0].all == nullptr || vellotap_multi_listener_flush(made[0].all) == VELLOTAP_OK, "flushed");
        made[0].take(&whole, nullptr);
        for (std::size_t done = 0; done < samples.size();) {
            const std::size_t n = pieces.piece(samples.size() - done);
            made[1].feed(samples.data() + done, n);
            done += n;
            made[1].take(&cut, &pieces);
        }
        fuzz_check(made[1].one == nullptr || vellotap_listener_flush(made[1].one) == VELLOTAP_OK, "flushed");
        fuzz_check(made[1].all == nullptr || vellotap_multi_listener_flush(made[1].all) == VELLOTAP_OK, "flushed");
        made[1].take(&cut, &pieces);
        fuzz_check(cut.size() == whole.size(), "pieces give as many items as the whole");
        for (std::size_t i = 0; i < cut.size(); ++i) fuzz_check(same(cut[i], whole[i]), "pieces give the same items");
        if (!multi) {
            const vellotap_listener_state a = vellotap_listener_observe(made[0].one);
            const vellotap_listener_state b = vellotap_listener_observe(made[1].one);
            fuzz_check(a.locked == b.locked && same_bits(a.time_s, b.time_s) && same_bits(a.pitch_hz, b.pitch_hz),
                       "pieces end in the same state");
        }
    }
    for (any_listener& l : made) {
        fuzz_check(vellotap_listener_delete(l.one) == nullptr, "delete gives null");
        fuzz_check(vellotap_multi_listener_delete(l.all) == nullptr, "delete gives null");
    }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size)
{
    fuzz_bytes in{data, size};
    const int call = in.byte() % 5;
    if (call <= 2) {
        decode(in, call);
    } else {
        listen(in, call == 4);
    }
    return 0;
}
