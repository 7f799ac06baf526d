/*
 * Times the conversion to 8000 Hz at three levels: the whole step on an array, the filter run
 * alone with a resampler made beforehand, and the making of the resampler. The first two also add
 * up the samples produced and report them as a rate, which shows the cost per output apart from
 * the input's length.
 */
#include <benchmark/benchmark.h>

#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <vector>

#include "bench_support.h"
#include "dsp/resampler.h"

namespace {

constexpr std::uint32_t IN_RATE = 44100;
constexpr std::int32_t SECONDS = 60;

// Keyed 700 Hz tone with some noise, as a conditioned recording looks.
std::vector<std::int16_t> recording()
{
    return keyed_tone(IN_RATE, 1, SECONDS, 28000);
}

// The whole step as the pipeline calls it: table, run and the swap of arrays.
void BM_ResampleTo8000(benchmark::State& state)
{
    const std::vector<std::int16_t> input = recording();
    const std::size_t bytes = input.size() * sizeof(std::int16_t);
    std::int64_t outputs = 0;
    for (auto _ : state) {
        state.PauseTiming();
        // resample_to_8000 takes the address of the pointer and can put another array in its
        // place, so each iteration needs its own malloc'd block. The free below acts on whatever
        // samples points to after the call.
        std::int16_t* samples = static_cast<std::int16_t*>(std::malloc(bytes));
        std::memcpy(samples, input.data(), bytes);
        // Passed by address as well, so it is set again for each iteration.
        std::uint32_t rate = IN_RATE;
        state.ResumeTiming();
        std::int32_t resampled = 0;
        resample_to_8000(&samples, static_cast<std::int32_t>(input.size()), &rate, &resampled, nullptr);
        // Summed over all iterations, as the rate counter divides by their total time. A minute at
        // 8000 Hz is about 480,000 outputs.
        outputs += resampled;
        benchmark::DoNotOptimize(samples);
        std::free(samples);
    }
    state.counters["outputs"] = benchmark::Counter(static_cast<double>(outputs), benchmark::Counter::kIsRate);
    state.counters["audio_s"] = benchmark::Counter(static_cast<double>(state.iterations()) * SECONDS,
                                                   benchmark::Counter::kIsRate);
}
BENCHMARK(BM_ResampleTo8000)->Unit(benchmark::kMillisecond);

// The run alone over a minute at the given rate: the per-output cost.
void BM_ResamplerRun(benchmark::State& state)
{
    const auto rate = static_cast<std::uint32_t>(state.range(0));
    const std::vector<std::int16_t> input = keyed_tone(rate, 1, SECONDS, 28000);
    // Room for as many outputs as inputs. That suits the rates registered below, none of which is
    // under 8000 Hz, so the output is never meant to be longer than the input.
    std::vector<std::int16_t> destination(input.size());
    resampler* resampler_state = resampler_create(8000, static_cast<std::int32_t>(rate), 16, 10, 0, 0.8);
    // The position right after creation, kept so that the loop can go back to it.
    const std::int64_t start = resampler_state->position;
    std::int64_t outputs = 0;
    for (auto _ : state) {
        // One resampler serves all iterations. Putting back both position and fraction makes each
        // run begin at the same point of the input and do the same work.
        resampler_state->position = start;
        resampler_state->fraction = 0;
        std::int32_t consumed = 0;
        outputs += resampler_run(resampler_state, destination.data(), input.data(), &consumed,
                                 static_cast<std::int32_t>(input.size()),
                                 static_cast<std::int32_t>(destination.size()), 0);
        benchmark::DoNotOptimize(destination.data());
    }
    resampler_destroy(resampler_state);
    state.counters["outputs"] = benchmark::Counter(static_cast<double>(outputs), benchmark::Counter::kIsRate);
}
BENCHMARK(BM_ResamplerRun)->Arg(44100)->Arg(48000)->Arg(8000)->Unit(benchmark::kMillisecond);

// Creation alone: the 1024 rows of 111 taps at 44100 Hz.
void BM_ResamplerCreate(benchmark::State& state)
{
    for (auto _ : state) {
        resampler* resampler_state = resampler_create(8000, IN_RATE, 16, 10, 0, 0.8);
        // Marks the table as used, so that the work of filling it can't be optimised away.
        benchmark::DoNotOptimize(resampler_state->taps);
        // Freed in each iteration so that tables don't pile up; this call is inside the timed loop
        // too.
        resampler_destroy(resampler_state);
    }
}
BENCHMARK(BM_ResamplerCreate)->Unit(benchmark::kMillisecond);

}  // namespace
