#include "app/audio_pipeline.h"

#include <cstdint>
#include <cstdlib>
#include <sys/stat.h>
#include <unistd.h>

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
    if (dump_path != nullptr && overwrites_open_file(dump_path, input)) {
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

// Starts the -w dump: prints its line, creates the file and writes the header
// for `count` 16-bit samples. Ends the process, before the line and before
// anything is written, when the samples would not fit a WAVE file's data
// chunk, and when the file cannot be created; write errors are not reported, since the dump is a debugging aid
// and decoding goes on regardless.
std::FILE* start_dump(const char* path, const wave_format& format, std::int32_t count)
{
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
    std::fprintf(stderr, "- dump %s\n", path);
    std::FILE* dump = std::fopen(path, "wb");
    if (dump == nullptr) {
        fatal_system_error();
    }
    write_wave_header(dump, &format, static_cast<std::int32_t>(2 * static_cast<std::int64_t>(count)),
                      nullptr, 0);
    return dump;
}

// Resampled samples are handed on this many at a time.
constexpr std::int32_t DETECTION_PIECE = 4096;

// Appends `count` samples (at most DETECTION_PIECE) to the dump as 16-bit
// little-endian values.
void write_dump_samples(std::FILE* dump, const std::int16_t* samples, std::int32_t count)
{
    unsigned char bytes[2 * DETECTION_PIECE];
    for (std::int32_t i = 0; i < count; ++i) {
        auto value = static_cast<std::uint16_t>(samples[i]);
        bytes[2 * i] = static_cast<unsigned char>(value & 0xFF);
        bytes[2 * i + 1] = static_cast<unsigned char>(value >> 8);
    }
    std::fwrite(bytes, 2, static_cast<std::size_t>(count), dump);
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

bool names_open_file(const char* path, std::FILE* stream)
{
    struct stat path_status;
    struct stat stream_status;
    return stat(path, &path_status) == 0 && fstat(fileno(stream), &stream_status) == 0
           && path_status.st_dev == stream_status.st_dev
           && path_status.st_ino == stream_status.st_ino;
}

bool overwrites_open_file(const char* path, std::FILE* stream)
{
    struct stat output_status;
    struct stat stream_status;
    const int found = path == nullptr ? fstat(STDOUT_FILENO, &output_status)
                                      : stat(path, &output_status);
    return found == 0 && fstat(fileno(stream), &stream_status) == 0
           && (S_ISREG(stream_status.st_mode) || S_ISBLK(stream_status.st_mode))
           && output_status.st_dev == stream_status.st_dev
           && output_status.st_ino == stream_status.st_ino;
}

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
        // Nothing to mix: the mixdown refuses it, after the samples line, and
        // ends the run without looking at the samples.
        std::int32_t sample_count = 0;
        std::free(load_pcm_samples(input, data_size, &sample_count, format->bits_per_sample));
        finish_loading(input, input_is_stdin, sample_count);
        *mono_count = mix_to_mono(nullptr, sample_count, format->channels);
        return nullptr;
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
    count = resample_to_8000(samples, count, &format->sample_rate);
    describe_resampled(format->sample_rate, format);
    return count;
}

morse_symbol* detect_resampled_keying(const std::int16_t* samples, std::int32_t count,
                                      const run_settings& settings, wave_format* format,
                                      std::int32_t* symbol_count,
                                      const keying_observer* observer)
{
    // The 8000 Hz samples go to the dump and the detector a piece at a time,
    // so that they never need an array of their own: below 8000 Hz there are
    // more of them than samples in the recording.
    chunked_resampling resampling = begin_resampling_to_8000(count, &format->sample_rate);
    describe_resampled(format->sample_rate, format);
    std::FILE* dump = settings.dump_path != nullptr
                          ? start_dump(settings.dump_path, *format, resampling.total)
                          : nullptr;
    keying_stream keying = start_keying_stream(observer);
    std::int16_t piece[DETECTION_PIECE];
    for (std::int32_t n; (n = resample_next(&resampling, samples, count, piece,
                                            DETECTION_PIECE)) > 0;) {
        if (dump != nullptr) {
            write_dump_samples(dump, piece, n);  // before the detector rectifies them
        }
        feed_keying_stream(&keying, piece, n);
    }
    end_resampling(&resampling);
    if (dump != nullptr) {
        std::fclose(dump);
    }
    return finish_keying_stream(&keying, symbol_count);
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
