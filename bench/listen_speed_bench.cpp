#include <benchmark/benchmark.h>

#include <cstdint>
#include <string>
#include <vector>

#include "tools/keyer/keyer.h"
#include "listen/listener.h"

namespace {

// `seconds` (about) of keyed text at `rate_hz` with noise at 6 dB, mono.
std::vector<float> recording(std::int32_t rate_hz, double seconds)
{
    keyer_settings s;
    s.wpm = 25;
    s.tone_hz = 700;
    s.rate_hz = rate_hz;
    s.noise = true;
    s.snr_db = 6;
    std::string text;
    // PARIS is 50 dots: 2.4 s at 25 WPM.
    while (text.size() / 6 * 2.4 < seconds) text += "PARIS ";
    return key_mono_samples(text, s);
}

// The listener over a recording fed 4096 samples at a time, the decoded
// items taken after each piece. audio_s is audio seconds per second.
void BM_Listen(benchmark::State& state)
{
    const auto rate = static_cast<std::int32_t>(state.range(0));
    const double seconds = static_cast<double>(state.range(1));
    const std::vector<float> samples = recording(rate, seconds);
    std::size_t characters = 0;
    for (auto _ : state) {
        listener* l = nullptr;
        listener_create(rate, listener_settings{}, &l);
        listened_char items[64];
        characters = 0;
        for (std::size_t at = 0; at < samples.size(); at += 4096) {
            listener_feed(l, samples.data() + at, std::min<std::size_t>(4096, samples.size() - at));
            while (std::size_t n = listener_take(l, items, 64)) characters += n;
        }
        listener_flush(l);
        while (std::size_t n = listener_take(l, items, 64)) characters += n;
        listener_destroy(l);
    }
    if (characters < seconds / 2.4 * 5) state.SkipWithError("the listener decoded too little");
    state.counters["audio_s"] = benchmark::Counter(
        static_cast<double>(state.iterations()) * static_cast<double>(samples.size()) / rate,
        benchmark::Counter::kIsRate);
}
BENCHMARK(BM_Listen)
    ->Args({8000, 600})
    ->Args({12000, 600})
    ->Args({44100, 300})
    ->Args({384000, 30})
    ->Unit(benchmark::kMillisecond);

}  // namespace
