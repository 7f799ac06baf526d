/*
 * Times the loading of a one-minute stereo WAVE file, from reading the samples alone up to a
 * conditioned mono array. The benchmarks share one temporary file, which the first call of
 * recording() writes. The two lower-level ones start at the sample data through open_at_data,
 * while the other two open the file at its beginning and have the header read as part of the timed
 * work. Opening the file and freeing the samples are timed in all four.
 */
#include <benchmark/benchmark.h>

#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <string>
#include <vector>

#include <unistd.h>

#include "app/audio_pipeline.h"
#include "bench_support.h"
#include "dsp/conditioning.h"
#include "io/pcm_loader.h"
#include "io/wave_file.h"
#include "reference/audio_steps.h"

namespace {

constexpr std::uint32_t RATE = 44100;
constexpr std::int32_t SECONDS = 60;

// A WAVE file of a minute of 44100 Hz stereo 16-bit, made once for all the
// benchmarks and removed at exit.
struct recording_file {
    // Writes the header and then the samples, and notes where the data begins, so that later
    // readers can skip the header without parsing it.
    recording_file()
    {
        std::string name = (std::filesystem::temp_directory_path() / "vellotap-loader-bench-XXXXXX").string();
        // mkstemp replaces the six X characters in name itself, so path can be set only after this
        // call.
        const int descriptor = mkstemp(name.data());
        path = name;
        std::FILE* out = fdopen(descriptor, "wb");
        const std::vector<std::int16_t> samples = keyed_tone(RATE, 2, SECONDS, 12000);
        // Two bytes a sample: 5,292,000 samples give 10,584,000 bytes, well within 32 bits.
        data_bytes = static_cast<std::int32_t>(samples.size() * 2);
        // PCM, two channels. A frame takes 4 bytes (2 channels of 2 bytes), hence RATE * 4 =
        // 176400 bytes a second.
        const wave_format format = {1, 2, RATE, RATE * 4, 4, 16};
        write_wave_header(out, &format, data_bytes, nullptr, 0);
        std::vector<unsigned char> bytes(samples.size() * 2);
        for (std::size_t i = 0; i < samples.size(); ++i) {
            // WAVE data is little-endian, so the bytes are split by hand whatever the host's
            // order. The unsigned cast keeps the shift free of sign bits: -2 becomes 0xFFFE and is
            // stored as FE FF.
            const auto value = static_cast<std::uint16_t>(samples[i]);
            bytes[2 * i] = static_cast<unsigned char>(value & 0xFF);
            bytes[2 * i + 1] = static_cast<unsigned char>(value >> 8);
        }
        std::fwrite(bytes.data(), 1, bytes.size(), out);
        // The position after the last write less the data size is the header's length, so nothing
        // here depends on how long write_wave_header makes it.
        header_bytes = std::ftell(out) - static_cast<long>(bytes.size());
        std::fclose(out);
    }
    ~recording_file() { unlink(path.c_str()); }
    // The destructor removes the file, so a copy going out of scope would delete it while the
    // original still names it.
    recording_file(const recording_file&) = delete;
    recording_file& operator=(const recording_file&) = delete;

    std::string path;
    std::int32_t data_bytes = 0;
    long header_bytes = 0;
};

const recording_file& recording()
{
    // Built on the first call and destroyed at normal program exit, which is when the file is
    // removed.
    static const recording_file file;
    return file;
}

// The caller owns the returned stream and must close it.
std::FILE* open_at_data(const recording_file& file)
{
    std::FILE* in = std::fopen(file.path.c_str(), "rb");
    std::fseek(in, file.header_bytes, SEEK_SET);
    return in;
}

void set_counters(benchmark::State& state, const recording_file& file)
{
    state.counters["audio_s"] = benchmark::Counter(static_cast<double>(state.iterations()) * SECONDS,
                                                   benchmark::Counter::kIsRate);
    state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations()) * file.data_bytes);
}

// The plain loader: every sample of both channels, interleaved.
void BM_LoadPcmSamples(benchmark::State& state)
{
    const recording_file& file = recording();
    for (auto _ : state) {
        std::FILE* in = open_at_data(file);
        std::int32_t count = 0;
        std::int16_t* samples = nullptr;
        load_pcm_samples(in, file.data_bytes, 16, &samples, &count);
        benchmark::DoNotOptimize(samples);
        std::free(samples);
        std::fclose(in);
    }
    set_counters(state, file);
}
BENCHMARK(BM_LoadPcmSamples)->Unit(benchmark::kMillisecond);

// What mix_block needs from one block to the next, handed through the loader as an untyped
// pointer.
struct mixing {
    std::uint16_t channels;
    sample_extremes extremes;
};

std::int32_t mix_block(const std::int16_t* block, std::int32_t count, std::int16_t* destination, void* context)
{
    auto* sink = static_cast<mixing*>(context);
    const std::int32_t frames = mix_frames_to_mono(block, count, sink->channels, destination);
    // Taken from the mixed samples, not from the stereo block, since the mono signal is the one
    // that is kept.
    extend_extremes(destination, frames, &sink->extremes);
    return frames;
}

// The loader with a sink that mixes each block to mono and notes its extremes.
void BM_LoadPcmFramesMixed(benchmark::State& state)
{
    const recording_file& file = recording();
    for (auto _ : state) {
        std::FILE* in = open_at_data(file);
        // A new sink for each iteration, so that the extremes of one load don't carry over into
        // the next.
        mixing sink = {2, NO_SAMPLE_EXTREMES};
        std::int32_t count = 0;
        std::int32_t stored = 0;
        std::int16_t* samples = nullptr;
        load_pcm_frames(in, file.data_bytes, 16, 2, mix_block, &sink, &samples, &count, &stored);
        benchmark::DoNotOptimize(samples);
        std::free(samples);
        std::fclose(in);
    }
    set_counters(state, file);
}
BENCHMARK(BM_LoadPcmFramesMixed)->Unit(benchmark::kMillisecond);

// The pipeline's first steps as separate passes: header, loading, mixdown,
// bias adjust and normalisation.
void BM_LoadThenCondition(benchmark::State& state)
{
    const recording_file& file = recording();
    for (auto _ : state) {
        std::FILE* in = std::fopen(file.path.c_str(), "rb");
        wave_format format = {};
        std::int32_t count = 0;
        std::int16_t* samples = nullptr;
        load_audio(in, false, &format, nullptr, &samples, &count);
        std::fclose(in);
        // count goes in as interleaved samples and comes back as frames, 5,292,000 to 2,646,000
        // here. The two level steps below rely on the smaller number.
        mix_to_mono(samples, count, format.channels, &count);
        adjust_dc_bias(samples, count, nullptr);
        normalize_volume(samples, count, nullptr);
        benchmark::DoNotOptimize(samples);
        std::free(samples);
    }
    set_counters(state, file);
}
BENCHMARK(BM_LoadThenCondition)->Unit(benchmark::kMillisecond);

// The same steps fused as the pipeline runs them.
void BM_LoadConditionedAudio(benchmark::State& state)
{
    const recording_file& file = recording();
    // Declared outside the loop, so the redirection is set up once and is not timed. Standard
    // error returns when the function ends.
    quiet_stderr quiet;
    for (auto _ : state) {
        std::FILE* in = std::fopen(file.path.c_str(), "rb");
        run_settings settings;
        wave_format format = {};
        std::int32_t count = 0;
        std::int16_t* samples = load_conditioned_audio(in, false, settings, &format, &count);
        benchmark::DoNotOptimize(samples);
        std::free(samples);
    }
    set_counters(state, file);
}
BENCHMARK(BM_LoadConditionedAudio)->Unit(benchmark::kMillisecond);

}  // namespace
