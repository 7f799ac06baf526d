#include <benchmark/benchmark.h>

#include <cstdint>
#include <cstdlib>
#include <vector>

#include "bench_support.h"
#include "morse/keying_detector.h"

namespace {

constexpr std::int32_t SECONDS = 600;

// Keying detection over ten minutes at 8000 Hz, as the resampler leaves them.
// The detector rectifies its input, so each run gets a fresh copy.
void BM_DetectKeying(benchmark::State& state)
{
    const std::vector<std::int16_t> input = keyed_tone(8000, 1, SECONDS, 28000);
    std::vector<std::int16_t> buffer(input.size());
    for (auto _ : state) {
        state.PauseTiming();
        buffer = input;
        state.ResumeTiming();
        std::int32_t count = 0;
        morse_symbol* symbols = nullptr;
        detect_keying(buffer.data(), static_cast<std::int32_t>(buffer.size()), &symbols, &count, nullptr);
        benchmark::DoNotOptimize(symbols);
        std::free(symbols);
    }
    state.counters["audio_s"] = benchmark::Counter(static_cast<double>(state.iterations()) * SECONDS,
                                                   benchmark::Counter::kIsRate);
}
BENCHMARK(BM_DetectKeying)->Unit(benchmark::kMillisecond);

}  // namespace
