#include "tools/companion/files.h"

#include <cerrno>
#include <csignal>
#include <cstdlib>
#include <cstring>
#include <fcntl.h>
#include <string>
#include <sys/stat.h>
#include <unistd.h>

#include "tools/companion/cli.h"
#include "common/types.h"
#include "io/wave_file.h"

namespace {

// The output being written under a temporary name, beside the file it is
// to replace; the tools write one output at a time. The names are fixed
// arrays so that a signal handler can remove the file without allocating.
struct pending_output {
    std::FILE* stream = nullptr;
    char temporary[4096] = {};
    char final_path[4096] = {};
};

pending_output pending;

// Removes the temporary file of an output that was never finished: at exit
// (a fatal error of the stages), or on a signal that ends the process.
void remove_pending_output()
{
    if (pending.stream != nullptr) {
        unlink(pending.temporary);
        pending.stream = nullptr;
    }
}

extern "C" void remove_pending_output_on_signal(int signal_number)
{
    if (pending.stream != nullptr) {
        unlink(pending.temporary);
    }
    std::signal(signal_number, SIG_DFL);
    std::raise(signal_number);
}

void watch_pending_output()
{
    static bool watching = false;
    if (watching) {
        return;
    }
    watching = true;
    std::atexit(remove_pending_output);
    for (int signal_number : {SIGINT, SIGTERM, SIGHUP}) {
        struct sigaction current {};
        // A signal the caller ignores (nohup) stays ignored.
        if (sigaction(signal_number, nullptr, &current) == 0 && current.sa_handler != SIG_IGN) {
            std::signal(signal_number, remove_pending_output_on_signal);
        }
    }
}

// The permission bits the output gets: those of the file it replaces, or what
// creating it anew would give.
mode_t output_mode(const struct stat* existing)
{
    if (existing != nullptr) {
        return existing->st_mode & 07777;
    }
    const mode_t mask = umask(0);
    umask(mask);
    return 0666 & ~mask;
}

// Opens a temporary file beside `final_path`, named after it, and notes it as
// the pending output. Returns null, with errno set, when it cannot.
std::FILE* open_temporary(const char* final_path, const struct stat* existing)
{
    const char* slash = std::strrchr(final_path, '/');
    const std::string folder = slash == nullptr ? std::string()
                                                : std::string(final_path, slash + 1);
    const std::string temporary = folder + "." + (slash == nullptr ? final_path : slash + 1)
                                  + ".XXXXXX";
    if (temporary.size() >= sizeof pending.temporary
        || std::strlen(final_path) >= sizeof pending.final_path) {
        errno = ENAMETOOLONG;
        return nullptr;
    }
    watch_pending_output();
    std::memcpy(pending.temporary, temporary.c_str(), temporary.size() + 1);
    const int descriptor = mkstemp(pending.temporary);
    if (descriptor < 0) {
        return nullptr;
    }
    std::FILE* stream = nullptr;
    if (fchmod(descriptor, output_mode(existing)) != 0
        || (stream = fdopen(descriptor, "wb")) == nullptr) {
        const int saved = errno;
        close(descriptor);
        unlink(pending.temporary);
        errno = saved;
        return nullptr;
    }
    std::strcpy(pending.final_path, final_path);
    pending.stream = stream;
    return stream;
}

}  // namespace

bool is_standard_stream(const char* path)
{
    return path == nullptr || std::strcmp(path, "-") == 0;
}

void report_system_error(const char* program, const char* what, const char* path)
{
    const char* reason = std::strerror(errno);
    std::fprintf(stderr, "%s: %s '%s': %s\n", program, what, quoted_text(path).c_str(), reason);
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
        errno = EISDIR;
        report_system_error(program, directory_what, path);
        return nullptr;
    }
    return input;
}

bool output_is_input(std::FILE* input, const char* output_path)
{
    return output_is_input(fileno(input), output_path);
}

bool output_is_input(int input_descriptor, const char* output_path)
{
    struct stat output_status;
    struct stat input_status;
    const int found = is_standard_stream(output_path) ? fstat(STDOUT_FILENO, &output_status)
                                                      : stat(output_path, &output_status);
    return found == 0 && fstat(input_descriptor, &input_status) == 0
           && (S_ISREG(input_status.st_mode) || S_ISBLK(input_status.st_mode))
           && output_status.st_dev == input_status.st_dev
           && output_status.st_ino == input_status.st_ino;
}

std::FILE* create_output(const char* program, const char* path)
{
    // Past a file size limit (ulimit -f) a write fails with EFBIG and is
    // reported, instead of the signal ending the process with a partial file
    // left behind.
    std::signal(SIGXFSZ, SIG_IGN);
    if (is_standard_stream(path)) {
        return stdout;
    }
    // A regular file, or one that does not exist yet, is written under a
    // temporary name and renamed into place by finish_output; anything else
    // (/dev/null, a FIFO, a terminal) is written as it is. A symbolic link
    // keeps pointing where it did: the file it names is replaced.
    struct stat status;
    const bool exists = stat(path, &status) == 0;
    std::FILE* output = nullptr;
    // A file the caller may not write is left to fopen to refuse, as before;
    // /dev/stdout and the like name a descriptor already open, perhaps for
    // appending, which a rename would not write.
    const bool descriptor_name = std::strncmp(path, "/dev/", 5) == 0
                                 || std::strncmp(path, "/proc/", 6) == 0;
    if (!descriptor_name
        && (!exists || (S_ISREG(status.st_mode) && access(path, W_OK) == 0))) {
        struct stat link_status;
        const bool is_link = lstat(path, &link_status) == 0 && S_ISLNK(link_status.st_mode);
        char* resolved = is_link ? realpath(path, nullptr) : nullptr;
        if (!is_link || resolved != nullptr) {
            output = open_temporary(resolved != nullptr ? resolved : path,
                                    exists ? &status : nullptr);
        }
        std::free(resolved);
    }
    // Where no temporary file can be made (a folder that is not writable, a
    // dangling link), the file is written in place, as before.
    if (output == nullptr) {
        output = std::fopen(path, "wb");
    }
    if (output == nullptr) {
        report_system_error(program, "cannot create", path);
    }
    return output;
}

bool finish_output(const char* program, std::FILE* output, const char* path, bool written)
{
    int error = written ? 0 : (errno != 0 ? errno : EIO);
    if (std::fflush(output) != 0 && error == 0) {
        error = errno;
    }
    if (output != stdout && std::fclose(output) != 0 && error == 0) {
        error = errno;
    }
    if (output == pending.stream) {
        if (error == 0 && std::rename(pending.temporary, pending.final_path) != 0) {
            error = errno;
        }
        if (error != 0) {
            unlink(pending.temporary);
        }
        pending.stream = nullptr;
    }
    if (error != 0) {
        errno = error;
        report_system_error(program, "cannot write", is_standard_stream(path) ? "-" : path);
    }
    return error == 0;
}

void discard_output(std::FILE* output)
{
    if (output != stdout) {
        std::fclose(output);
    }
    if (output == pending.stream) {
        unlink(pending.temporary);
        pending.stream = nullptr;
    }
}

bool write_pcm_wave_header(std::FILE* output, std::uint32_t rate_hz, std::uint16_t channels,
                           std::uint16_t bits, std::int64_t data_bytes)
{
    wave_format format{};
    format.format_tag = 1;
    format.channels = channels;
    format.sample_rate = rate_hz;
    format.block_align = static_cast<std::uint16_t>(channels * (bits / 8));
    format.avg_bytes_per_sec = format.sample_rate * format.block_align;
    format.bits_per_sample = bits;
    return write_wave_header(output, &format, static_cast<std::int32_t>(data_bytes), nullptr, 0) == 0;
}
