/*
 * Opens and finishes the input and output streams of command-line tools, with a null path or "-"
 * standing for stdin or stdout. Failures are printed to stderr with the errno text and returned as
 * null or false. The output_is_input check has to come before create_output, because opening with
 * "wb" empties an existing file.
 */
#include "common/files.h"

#include <cerrno>
#include <cstring>
#include <sys/stat.h>

#include "app/audio_pipeline.h"
#include "common/types.h"
#include "io/wave_file.h"

bool is_standard_stream(const char* path)
{
    return path == nullptr || std::strcmp(path, "-") == 0;
}

void report_system_error(const char* program, const char* what, const char* path)
{
    // Reads errno, so call it before another library call can change it.
    std::fprintf(stderr, "%s: %s '%s': %s\n", program, what, path, std::strerror(errno));
}

std::FILE* open_input(const char* program, const char* path, const char* directory_what)
{
    if (is_standard_stream(path)) {
        return stdin;
    }
    std::FILE* input = std::fopen(path, "rb");
    if (input == nullptr) {
        report_system_error(program, "cannot open", path);
        return nullptr;
    }
    // fopen opens a directory for reading; only the reads would fail.
    struct stat status;
    if (fstat(fileno(input), &status) == 0 && S_ISDIR(status.st_mode)) {
        std::fclose(input);
        // fstat succeeded, so errno has to be set by hand for the message to give the reason.
        errno = EISDIR;
        report_system_error(program, directory_what, path);
        return nullptr;
    }
    return input;
}

bool output_is_input(std::FILE* input, const char* output_path)
{
    return !is_standard_stream(output_path) && names_open_file(output_path, input);
}

std::FILE* create_output(const char* program, const char* path)
{
    if (is_standard_stream(path)) {
        return stdout;
    }
    std::FILE* output = std::fopen(path, "wb");
    if (output == nullptr) {
        report_system_error(program, "cannot create", path);
    }
    return output;
}

bool finish_output(const char* program, std::FILE* output, const char* path, bool written)
{
    bool ok = std::fflush(output) == 0 && written;
    if (output != stdout) {
        // fclose stands first so that the stream is closed even after an earlier failure; stdout
        // is only flushed.
        ok = std::fclose(output) == 0 && ok;
    }
    if (!ok) {
        report_system_error(program, "cannot write", is_standard_stream(path) ? "-" : path);
    }
    return ok;
}

bool write_pcm_wave_header(std::FILE* output, std::uint32_t rate_hz, std::uint16_t channels,
                           std::uint16_t bits, std::int64_t data_bytes)
{
    wave_format format{};
    format.format_tag = 1;
    format.channels = channels;
    format.sample_rate = rate_hz;
    // Bytes per frame over all channels: 2 channels of 16 bits give 2 * (16 / 8) = 4, so 44100 Hz
    // needs 176400 bytes per second.
    format.block_align = static_cast<std::uint16_t>(channels * (bits / 8));
    format.avg_bytes_per_sec = format.sample_rate * format.block_align;
    format.bits_per_sample = bits;
    return write_wave_header(output, &format, static_cast<std::int32_t>(data_bytes), nullptr, 0) == 0;
}
