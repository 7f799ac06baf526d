#include "app/audio_pipeline.h"

#include <cstdlib>
#include <sys/stat.h>

#include "common/fatal.h"
#include "dsp/conditioning.h"
#include "dsp/resampler.h"
#include "io/pcm_loader.h"
#include "io/wave_file.h"
#include "morse/keying_detector.h"

namespace {

// The byte size of the open input as the file system reports it; -1 when it
// cannot be told or does not fit the signed 32-bit data size.
std::int32_t reported_size(std::FILE* input)
{
    struct stat status;
    if (fstat(fileno(input), &status) != 0 || status.st_size < 0
        || status.st_size > INT32_MAX) {
        return -1;
    }
    return static_cast<std::int32_t>(status.st_size);
}

// A dump must never replace the recording it was made from: the input is
// read whole before the dump is written, but the dump is written over it.
void refuse_dump_over_input(std::FILE* input, const char* dump_path)
{
    struct stat input_status;
    struct stat dump_status;
    if (dump_path != nullptr && stat(dump_path, &dump_status) == 0
        && fstat(fileno(input), &input_status) == 0 && dump_status.st_dev == input_status.st_dev
        && dump_status.st_ino == input_status.st_ino) {
        fatal_error("the dump file would overwrite the input file");
    }
}

void print_header_lines(std::int32_t data_size, const wave_format& format)
{
    std::fprintf(stderr,
                 "  wave size      %u\n  format tag     %hu\n  channels:      %hu\n"
                 "  samples/sec:   %u\n  avg/bytes/sec: %u\n  block align:   %hu\n"
                 "  bits:          %hu\n",
                 static_cast<unsigned>(data_size), format.format_tag, format.channels,
                 format.sample_rate, format.avg_bytes_per_sec, format.block_align,
                 format.bits_per_sample);
}

// Writes the samples as a 16-bit mono WAVE file. Write errors are not
// reported: the dump is a debugging aid and decoding goes on regardless.
void write_dump(const char* path, const wave_format& format, const std::int16_t* samples,
                std::int32_t count)
{
    std::fprintf(stderr, "- dump %s\n", path);
    std::FILE* dump = std::fopen(path, "wb");
    if (dump == nullptr) {
        fatal_system_error();
    }
    write_wave_header(dump, &format, static_cast<std::int32_t>(2 * static_cast<std::int64_t>(count)),
                      nullptr, 0);
    unsigned char block[8192];
    std::int32_t done = 0;
    while (done < count) {
        std::int32_t n = count - done < 4096 ? count - done : 4096;
        for (std::int32_t i = 0; i < n; ++i) {
            auto value = static_cast<std::uint16_t>(samples[done + i]);
            block[2 * i] = static_cast<unsigned char>(value & 0xFF);
            block[2 * i + 1] = static_cast<unsigned char>(value >> 8);
        }
        std::fwrite(block, 2, static_cast<std::size_t>(n), dump);
        done += n;
    }
    std::fclose(dump);
}

// The first steps of loading: refuses a dump over the input, reads the data
// size and the format, prints the header lines and refuses what cannot be
// decoded. Returns the data size in bytes, greater than 0.
std::int32_t read_audio_format(std::FILE* input, const run_settings& settings, wave_format* format)
{
    refuse_dump_over_input(input, settings.dump_path);

    std::int32_t data_size = settings.raw_input ? reported_size(input)
                                                : read_wave_header(input, format);
    print_header_lines(data_size, *format);
    if (data_size <= 0) {
        fatal_error("corrupted WAVE file");
    }
    if (format->format_tag != 1) {
        fatal_error("only the classical PCM WAVE files are supported");
    }
    if (format->sample_rate == 0 || format->sample_rate > RESAMPLER_MAX_IN_RATE) {
        fatal_error("the sample rate of the WAVE file is not supported");
    }
    return data_size;
}

void finish_loading(std::FILE* input, bool input_is_stdin, std::int32_t sample_count)
{
    std::fprintf(stderr, "  samples:       %d\n", sample_count);
    if (!input_is_stdin) {
        std::fclose(input);
    }
}

struct mono_loading {
    std::uint16_t channels;
    sample_extremes extremes;
};

// The loader's sink: mixes a block of frames to mono at the end of the array,
// noting the extremes while the block is still in the cache.
std::int32_t store_mono(const std::int16_t* block, std::int32_t count, std::int16_t* destination,
                        void* context)
{
    auto* loading = static_cast<mono_loading*>(context);
    const std::int32_t frames = mix_frames_to_mono(block, count, loading->channels, destination);
    extend_extremes(destination, frames, &loading->extremes);
    return frames;
}

}  // namespace

std::int16_t* load_audio(std::FILE* input, bool input_is_stdin, const run_settings& settings,
                         wave_format* format, std::int32_t* sample_count)
{
    const std::int32_t data_size = read_audio_format(input, settings, format);
    std::int16_t* samples = load_pcm_samples(input, data_size, sample_count,
                                             format->bits_per_sample);
    finish_loading(input, input_is_stdin, *sample_count);
    return samples;
}

std::int32_t condition_audio(std::int16_t* samples, std::int32_t count,
                             const run_settings& settings, const wave_format& format)
{
    count = mix_to_mono(samples, count, format.channels);
    if (settings.optimize) {
        sample_extremes extremes = NO_SAMPLE_EXTREMES;
        extend_extremes(samples, count, &extremes);
        adjust_and_normalize(samples, count, extremes);
    }
    return count;
}

std::int16_t* load_conditioned_audio(std::FILE* input, bool input_is_stdin,
                                     const run_settings& settings, wave_format* format,
                                     std::int32_t* mono_count)
{
    const std::int32_t data_size = read_audio_format(input, settings, format);
    if (format->channels == 0) {
        // Nothing to mix: the mixdown refuses it after the samples line.
        std::int32_t sample_count = 0;
        std::int16_t* samples = load_pcm_samples(input, data_size, &sample_count,
                                                 format->bits_per_sample);
        finish_loading(input, input_is_stdin, sample_count);
        *mono_count = mix_to_mono(samples, sample_count, format->channels);
        return samples;
    }

    mono_loading loading = {format->channels, NO_SAMPLE_EXTREMES};
    std::int32_t sample_count = 0;
    std::int16_t* samples = load_pcm_frames(input, data_size, format->bits_per_sample,
                                            format->channels, store_mono, &loading,
                                            &sample_count, mono_count);
    finish_loading(input, input_is_stdin, sample_count);
    if (settings.optimize) {
        adjust_and_normalize(samples, *mono_count, loading.extremes);
    }
    return samples;
}

std::int32_t resample_for_detection(std::int16_t** samples, std::int32_t count,
                                    wave_format* format)
{
    count = resample_in_place_to_8000(samples, count, &format->sample_rate);
    format->format_tag = 1;
    format->channels = 1;
    format->avg_bytes_per_sec = 2 * format->sample_rate;
    format->block_align = 2;
    format->bits_per_sample = 16;
    return count;
}

morse_symbol* run_audio_pipeline(std::FILE* input, bool input_is_stdin,
                                 const run_settings& settings, wave_format* format,
                                 std::int32_t* count)
{
    std::int32_t sample_count = 0;
    std::int16_t* samples = load_conditioned_audio(input, input_is_stdin, settings, format,
                                                   &sample_count);
    sample_count = resample_for_detection(&samples, sample_count, format);
    if (settings.dump_path != nullptr) {
        write_dump(settings.dump_path, *format, samples, sample_count);
    }
    morse_symbol* symbols = detect_keying(samples, sample_count, count);
    std::free(samples);
    return symbols;
}
