// vellotap: decodes Morse code from a PCM WAVE recording, raw PCM data, or a
// text file in dot-dash notation, and prints the text.

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <strings.h>
#include <sys/stat.h>

#include "app/audio_pipeline.h"
#include "app/fatal.h"
#include "app/options.h"
#include "common/types.h"
#include "common/version.h"
#include "io/dotlinespace.h"
#include "morse/decoder.h"

namespace {

// The version comes from common/version.h, which the package version is read
// from too.
const char BANNER_FORMAT[] =
    "\n"
    "VELLOTAP %s\n"
    "Morse code decoder for PCM WAVE recordings and dot-dash text\n"
    "Copyright (c) 2026 the Vellotap developers\n"
    "Free software under the MIT license\n"
    "\n";

const char USAGE[] =
    "\n"
    "Usage: %s [options] <file.WAV/TXT>\n"
    "\n"
    "Options:\n"
    "-r F C B  consider the file as raw headerless PCM data, you must specify the\n"
    "          Frequency, Channels and Bits like -r 44100 2 16\n"
    "-o        disable the automatic optimizations: DC bias adjust and normalize.\n"
    "          use this option only if your file is already clean and normalized\n"
    "-w FILE   debug option for dumping the handled samples from the memory to FILE\n"
    "-m        morse notation output (like ...___... instead of SOS)\n"
    "-d        debug info\n"
    "\n"
    "Note: the input file can be a PCM WAV audio file or also a text file which uses\n"
    "      the dotlinespace notation, like ._ or .-\n"
    "\n";

// Opens the input for reading untranslated bytes; "-" is standard input.
std::FILE* open_input(const char* name)
{
    if (std::strcmp(name, "-") == 0) {
        std::fputs("- open stdin\n", stdout);
        return stdin;
    }
    std::printf("- open %s\n", name);
    std::FILE* input = std::fopen(name, "rb");
    if (input == nullptr) {
        fatal_system_error();
    }
    // A directory opens, but reads fail: report it like any file that cannot
    // be read rather than decoding it as empty input.
    struct stat status;
    if (fstat(fileno(input), &status) == 0 && S_ISDIR(status.st_mode)) {
        errno = EISDIR;
        fatal_system_error();
    }
    return input;
}

bool is_text_name(const char* name)
{
    std::size_t length = std::strlen(name);
    return length > 4 && strcasecmp(name + length - 4, ".txt") == 0;
}

}  // namespace

int main(int argc, char** argv)
{
    std::setvbuf(stdin, nullptr, _IONBF, 0);
    std::setvbuf(stdout, nullptr, _IONBF, 0);

    std::fprintf(stderr, BANNER_FORMAT, VELLOTAP_VERSION);
    if (argc < 2) {
        std::printf(USAGE, argv[0] != nullptr ? argv[0] : "vellotap");
        return 1;
    }

    run_settings settings;
    wave_format format{};
    if (parse_options(argc, argv, &settings, &format) != 0) {
        return 1;
    }

    const char* input_name = argv[argc - 1];
    std::FILE* input = open_input(input_name);

    morse_symbol* symbols = nullptr;
    std::int32_t count = 0;
    const bool text_path = is_text_name(input_name);
    if (text_path) {
        exit_on_failure(read_dotlinespace(input, &symbols, &count));
    } else {
        symbols = run_audio_pipeline(input, input == stdin, settings, &format, &count);
    }

    char* text = static_cast<char*>(checked_malloc(decoded_room_size(count, settings.notation_output)));
    std::size_t length = decode_morse(symbols, count, text, settings.notation_output);

    errno = 0;
    std::fputs("\n- decoded morse data:\n", stdout);
    std::fwrite(text, 1, length, stdout);
    std::fputs("\n", stdout);
    const int write_error = std::fflush(stdout) != 0 || std::ferror(stdout) != 0
                                ? (errno != 0 ? errno : EIO)
                                : 0;

    std::free(text);
    std::free(symbols);
    if (text_path) {
        std::fclose(input);  // the audio path closes its own input
    }
    // Text that did not reach its reader (a full disk) is a failure like any
    // other.
    if (write_error != 0) {
        errno = write_error;
        fatal_system_error();
    }
    return 0;
}
