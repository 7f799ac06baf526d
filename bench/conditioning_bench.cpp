/*
 * Times the conditioning steps on a synthetic minute of 44100 Hz audio: mixdown to mono, the
 * search for extremes, and the level steps as two calls or as one. Each benchmark builds its input
 * once before the loop, and those whose step rewrites its samples refill a working buffer while
 * the timer is paused. All of them finish in set_counters, so their rows compare as seconds of
 * audio handled per second of measured time.
 */
#include <benchmark/benchmark.h>

#include <cstdint>
#include <vector>

#include "bench_support.h"
#include "dsp/conditioning.h"

namespace {

constexpr std::uint32_t RATE = 44100;
constexpr std::int32_t SECONDS = 60;

void set_counters(benchmark::State& state, std::size_t frames)
{
    // kIsRate divides the total by the measured time: 10 iterations are 600 s of audio, and if
    // they took 0.5 s the counter shows 1200.
    state.counters["audio_s"] = benchmark::Counter(static_cast<double>(state.iterations()) * SECONDS,
                                                   benchmark::Counter::kIsRate);
    state.SetItemsProcessed(static_cast<std::int64_t>(state.iterations() * frames));
}

// The in-place mixdown of a stereo recording, as the separate step runs it.
void BM_MixToMonoStereo(benchmark::State& state)
{
    const std::vector<std::int16_t> input = keyed_tone(RATE, 2, SECONDS, 12000);
    std::vector<std::int16_t> buffer(input.size());
    for (auto _ : state) {
        // The mixdown overwrites its input, so without this refill the second iteration would mix
        // samples that are already mixed. The pause keeps the copy out of the result.
        state.PauseTiming();
        buffer = input;
        state.ResumeTiming();
        std::int32_t frames = 0;
        benchmark::DoNotOptimize(mix_to_mono(buffer.data(), static_cast<std::int32_t>(buffer.size()), 2, &frames));
    }
    // Items are frames, not samples: 5,292,000 interleaved stereo samples make 2,646,000 frames.
    set_counters(state, input.size() / 2);
}
BENCHMARK(BM_MixToMonoStereo)->Unit(benchmark::kMillisecond);

// The mixdown between two arrays, as the loader's sink runs it on each block.
void BM_MixFramesToMono(benchmark::State& state)
{
    const auto channels = static_cast<std::uint16_t>(state.range(0));
    const std::vector<std::int16_t> input = keyed_tone(RATE, channels, SECONDS, 12000);
    std::vector<std::int16_t> mono(input.size() / channels + 1);
    for (auto _ : state) {
        benchmark::DoNotOptimize(mix_frames_to_mono(input.data(), static_cast<std::int32_t>(input.size()),
                                                    channels, mono.data()));
        // Makes the compiler treat the contents of mono as observed, so the stores into it can't
        // be dropped as unused.
        benchmark::ClobberMemory();
    }
    set_counters(state, mono.size());
}
BENCHMARK(BM_MixFramesToMono)->Arg(2)->Arg(3)->Unit(benchmark::kMillisecond);

void BM_ExtendExtremes(benchmark::State& state)
{
    const std::vector<std::int16_t> input = keyed_tone(RATE, 1, SECONDS, 12000);
    for (auto _ : state) {
        // Reset in each iteration, because extend_extremes updates the value it is given.
        sample_extremes extremes = NO_SAMPLE_EXTREMES;
        extend_extremes(input.data(), static_cast<std::int32_t>(input.size()), &extremes);
        benchmark::DoNotOptimize(extremes);
    }
    set_counters(state, input.size());
}
BENCHMARK(BM_ExtendExtremes)->Unit(benchmark::kMillisecond);

// The two level steps one after the other, each with its own passes.
void BM_AdjustThenNormalize(benchmark::State& state)
{
    const std::vector<std::int16_t> input = keyed_tone(RATE, 1, SECONDS, 12000);
    std::vector<std::int16_t> buffer(input.size());
    for (auto _ : state) {
        state.PauseTiming();
        buffer = input;
        state.ResumeTiming();
        // Both calls work in place, so the second one gets the samples as the first one left them.
        adjust_dc_bias(buffer.data(), static_cast<std::int32_t>(buffer.size()), nullptr);
        normalize_volume(buffer.data(), static_cast<std::int32_t>(buffer.size()), nullptr);
        benchmark::ClobberMemory();
    }
    set_counters(state, input.size());
}
BENCHMARK(BM_AdjustThenNormalize)->Unit(benchmark::kMillisecond);

// The same in one pass, with the extremes known from loading.
void BM_AdjustAndNormalize(benchmark::State& state)
{
    const std::vector<std::int16_t> input = keyed_tone(RATE, 1, SECONDS, 12000);
    // Found once, outside the timed loop. They hold for every iteration because buffer is refilled
    // from this same input before each call.
    sample_extremes extremes = NO_SAMPLE_EXTREMES;
    extend_extremes(input.data(), static_cast<std::int32_t>(input.size()), &extremes);
    std::vector<std::int16_t> buffer(input.size());
    for (auto _ : state) {
        state.PauseTiming();
        buffer = input;
        state.ResumeTiming();
        adjust_and_normalize(buffer.data(), static_cast<std::int32_t>(buffer.size()), extremes, nullptr);
        benchmark::ClobberMemory();
    }
    set_counters(state, input.size());
}
BENCHMARK(BM_AdjustAndNormalize)->Unit(benchmark::kMillisecond);

}  // namespace
