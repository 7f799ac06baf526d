#include "app/audio_pipeline.h"

#include <cstdint>
#include <cstdlib>

#include "app/fatal.h"
#include "dsp/resampler.h"
#include "io/wave_file.h"
#include "pipeline/audio_path.h"

namespace {

// A dump must never replace the recording it was made from: the input is
// read whole before the dump is written, but the dump is written over it.
void refuse_dump_over_input(std::FILE* input, const char* dump_path)
{
    if (dump_path != nullptr && overwrites_open_file(dump_path, input)) {
        fatal_error("the dump file would overwrite the input file");
    }
}

struct dump_file {
    const char* path;
    std::FILE* stream;  // null until begun
};

// Starts the -w dump: prints its line, creates the file and writes the header
// for `count` 16-bit samples at 8000 Hz. Ends the process, before the line and
// before anything is written, when the samples would not fit a WAVE file's
// data chunk, and when the file cannot be created; write errors are not
// reported, since the dump is a debugging aid and decoding goes on
// regardless.
status begin_dump(void* context, std::int32_t count)
{
    auto* dump = static_cast<dump_file*>(context);
    // The header holds the data size as a signed 32-bit number, as the
    // reader takes it: a larger dump could not be read back.
    const std::int64_t data_bytes = 2 * static_cast<std::int64_t>(count);
    if (data_bytes > INT32_MAX) {
        char message[160];
        std::snprintf(message, sizeof message,
                      "the dump file would need %lld bytes of samples, more than a WAVE file "
                      "holds (%d)",
                      static_cast<long long>(data_bytes), INT32_MAX);
        fatal_error(message);
    }
    std::fprintf(stderr, "- dump %s\n", dump->path);
    dump->stream = std::fopen(dump->path, "wb");
    if (dump->stream == nullptr) {
        fatal_system_error();
    }
    wave_format format{};
    format.format_tag = 1;
    format.channels = 1;
    format.sample_rate = 8000;
    format.avg_bytes_per_sec = 2 * 8000;
    format.block_align = 2;
    format.bits_per_sample = 16;
    write_wave_header(dump->stream, &format, static_cast<std::int32_t>(data_bytes), nullptr, 0);
    return {};
}

status write_dump_piece(void* context, const std::int16_t* samples, std::int32_t count)
{
    write_le16_samples(static_cast<dump_file*>(context)->stream, samples, count);
    return {};
}

// The wave_format of the samples after resampling: 16-bit mono PCM at `rate`.
void describe_resampled(std::uint32_t rate, wave_format* format)
{
    format->format_tag = 1;
    format->channels = 1;
    format->sample_rate = rate;
    format->avg_bytes_per_sec = 2 * rate;
    format->block_align = 2;
    format->bits_per_sample = 16;
}

}  // namespace

std::int16_t* load_conditioned_audio(std::FILE* input, bool input_is_stdin,
                                     const run_settings& settings, wave_format* format,
                                     std::int32_t* mono_count)
{
    refuse_dump_over_input(input, settings.dump_path);
    const diagnostics sink = stderr_diagnostics(settings.debug);
    std::int32_t data_size = 0;
    exit_on_failure(read_audio_format(input, settings.raw_input, format, &data_size, &sink));
    std::int16_t* samples = nullptr;
    const status loaded =
        load_mono_audio(input, data_size, *format, settings.optimize, &sink, &samples, mono_count);
    if (!input_is_stdin) {
        std::fclose(input);
    }
    exit_on_failure(loaded);
    return samples;
}

std::int32_t resample_for_detection(std::int16_t** samples, std::int32_t count,
                                    wave_format* format)
{
    const diagnostics sink = stderr_diagnostics(false);
    std::int32_t resampled = 0;
    exit_on_failure(resample_to_8000(samples, count, &format->sample_rate, &resampled, &sink));
    describe_resampled(format->sample_rate, format);
    return resampled;
}

morse_symbol* detect_resampled_keying(const std::int16_t* samples, std::int32_t count,
                                      const run_settings& settings, wave_format* format,
                                      std::int32_t* symbol_count,
                                      const keying_observer* observer)
{
    const diagnostics sink = stderr_diagnostics(settings.debug);
    dump_file dump = {settings.dump_path, nullptr};
    const resampled_output to_dump = {&dump, begin_dump, write_dump_piece};
    morse_symbol* symbols = nullptr;
    const status detected =
        detect_keying_at_8000(samples, count, format->sample_rate, &sink,
                              settings.dump_path != nullptr ? &to_dump : nullptr, observer,
                              &symbols, symbol_count);
    if (dump.stream != nullptr) {
        std::fclose(dump.stream);
    }
    exit_on_failure(detected);
    describe_resampled(8000, format);
    return symbols;
}

morse_symbol* run_audio_pipeline(std::FILE* input, bool input_is_stdin,
                                 const run_settings& settings, wave_format* format,
                                 std::int32_t* count)
{
    std::int32_t sample_count = 0;
    std::int16_t* samples = load_conditioned_audio(input, input_is_stdin, settings, format,
                                                   &sample_count);
    morse_symbol* symbols = detect_resampled_keying(samples, sample_count, settings, format, count);
    std::free(samples);
    return symbols;
}
