// vellotap-keyer: keys text into Morse code audio, written as a PCM WAVE file
// or as raw PCM, for trying the decoder and for making test recordings.

#include <cerrno>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <iterator>
#include <unistd.h>

#include "common/cli.h"
#include "app/fatal.h"
#include "common/files.h"
#include "common/types.h"
#include "common/version.h"
#include "keyer/keyer.h"

namespace {

const char PROGRAM[] = "vellotap-keyer";

// Frames synthesized and written at a time; memory does not grow with the
// length of the recording.
constexpr std::int32_t BLOCK_FRAMES = 8192;

// Upper bound of every duration option, so that no frame count can overflow.
constexpr double MAX_DURATION_MS = 86400000;

constexpr int EXIT_USAGE = 2;

const char HELP[] =
    "Usage: vellotap-keyer [options] [TEXT...]\n"
    "Keys TEXT into Morse code audio: a PCM WAVE file, or raw PCM with --raw.\n"
    "The text is the arguments joined by single blanks; without any, standard input\n"
    "or the file given with -i. A run of blanks, tabs and line ends is one word gap.\n"
    "Letters are keyed in upper case; a byte without a Morse code is skipped with a\n"
    "warning. Text is read as single bytes (Windows-1252).\n"
    "\n"
    "Input and output:\n"
    "  -o, --output FILE     write the recording to FILE, - for standard output (-)\n"
    "  -i, --input FILE      read the text from FILE, - for standard input\n"
    "      --raw             write headerless little-endian PCM instead of WAVE\n"
    "\n"
    "Timing:\n"
    "      --wpm WPM         character speed, 1 to 100 words per minute (20);\n"
    "                        a dot lasts 1200 / WPM ms, a dash 3 dots, and the gaps\n"
    "                        between elements, letters and words 1, 3 and 7 dots\n"
    "      --farnsworth WPM  effective speed, below --wpm: the elements keep the\n"
    "                        speed of --wpm, the letter and word gaps are stretched\n"
    "                        (off)\n"
    "      --lead-ms MS      silence before the first tone (100); the decoder counts\n"
    "                        it as a gap: keep it between half a dot and five dots\n"
    "      --tail-ms MS      silence after the last tone (100)\n"
    "\n"
    "Sound:\n"
    "      --tone HZ         tone frequency, below half the rate (700)\n"
    "      --rate HZ         frames per second, 1000 to 384000 (8000)\n"
    "      --bits N          bits per sample: 8 (unsigned), 16, 24 or 32 (16)\n"
    "      --channels N      channels, 1 to 16, the same tone on each (1)\n"
    "      --amplitude A     peak of the tone as a fraction of full scale, 0 to 1\n"
    "                        (0.8)\n"
    "      --rise-ms MS      raised-cosine edges of each element, at most a dot;\n"
    "                        the tone lasts one edge longer than the element and\n"
    "                        is above half level for just its duration, as with\n"
    "                        hard keying; 0 keys hard (4)\n"
    "      --snr-db DB       add white Gaussian noise, independent on each channel,\n"
    "                        at DB decibels: the power of the key-down tone (A^2/2)\n"
    "                        against the noise power in a 2500 Hz band, whatever\n"
    "                        the rate (no noise)\n"
    "      --seed N          seed of the noise, 0 to 18446744073709551615; the same\n"
    "                        seed makes the same recording (1)\n"
    "      --hum-hz HZ       add a steady hum of HZ under the whole recording, below\n"
    "                        half the rate, on every channel (no hum)\n"
    "      --hum-level L     peak of the hum as a fraction of the tone's amplitude,\n"
    "                        0 to 10 (0.3)\n"
    "\n"
    "  -h, --help            print this help and exit\n"
    "  -V, --version         print the version and exit\n"
    "  --                    end of the options: every further argument is text\n"
    "\n"
    "Durations (MS) run from 0 to 86400000. A WAVE file holds at most 2147483647\n"
    "bytes of samples, the most the decoder reads; --raw has no limit.\n"
    "\n"
    "Exit status: 0 on success, 1 when a file cannot be read or written, 2 on a\n"
    "bad command line.\n";

enum option_id {
    OPT_OUTPUT,
    OPT_INPUT,
    OPT_RAW,
    OPT_WPM,
    OPT_FARNSWORTH,
    OPT_LEAD,
    OPT_TAIL,
    OPT_TONE,
    OPT_RATE,
    OPT_BITS,
    OPT_CHANNELS,
    OPT_AMPLITUDE,
    OPT_RISE,
    OPT_SNR,
    OPT_SEED,
    OPT_HUM,
    OPT_HUM_LEVEL,
    OPT_HELP,
    OPT_VERSION,
};

constexpr cli_option OPTIONS[] = {
    {"output", 'o', 1, OPT_OUTPUT},     {"input", 'i', 1, OPT_INPUT},
    {"raw", 0, 0, OPT_RAW},            {"wpm", 0, 1, OPT_WPM},
    {"farnsworth", 0, 1, OPT_FARNSWORTH}, {"lead-ms", 0, 1, OPT_LEAD},
    {"tail-ms", 0, 1, OPT_TAIL},        {"tone", 0, 1, OPT_TONE},
    {"rate", 0, 1, OPT_RATE},           {"bits", 0, 1, OPT_BITS},
    {"channels", 0, 1, OPT_CHANNELS},   {"amplitude", 0, 1, OPT_AMPLITUDE},
    {"rise-ms", 0, 1, OPT_RISE},        {"snr-db", 0, 1, OPT_SNR},
    {"seed", 0, 1, OPT_SEED},           {"help", 'h', 0, OPT_HELP},
    {"version", 'V', 0, OPT_VERSION},
    {"hum-hz", 0, 1, OPT_HUM},          {"hum-level", 0, 1, OPT_HUM_LEVEL},
};

struct command_line {
    keyer_settings settings;
    const char* input_path = nullptr;
    const char* output_path = nullptr;
    bool raw_output = false;
    bool show_help = false;
    bool show_version = false;
    // The text arguments joined by single blanks, and whether there were any.
    unsigned char* text = nullptr;
    std::size_t text_length = 0;
    bool have_text_arguments = false;
};

void append_bytes(command_line* line, const char* bytes, std::size_t count)
{
    line->text = static_cast<unsigned char*>(
        checked_realloc(line->text, line->text_length + count + 1));
    std::memcpy(line->text + line->text_length, bytes, count);
    line->text_length += count;
}

bool parse_seed(const char* text, std::uint64_t* value)
{
    if (*text < '0' || *text > '9') {
        return false;  // strtoull would take a sign or blanks
    }
    errno = 0;
    char* end = nullptr;
    unsigned long long parsed = std::strtoull(text, &end, 10);
    if (*end != '\0' || errno == ERANGE) {
        return false;
    }
    *value = parsed;
    return true;
}

// Stores the value of one option. Returns false after reporting a bad value.
bool set_option(option_id id, const char* name, const char* value, command_line* line)
{
    keyer_settings& s = line->settings;
    long long integer = 0;
    const char* expected = nullptr;
    switch (id) {
    case OPT_OUTPUT:
        line->output_path = value;
        return true;
    case OPT_INPUT:
        line->input_path = value;
        return true;
    case OPT_WPM:
        if (!cli_parse_range(value, 1, 100, &s.wpm)) {
            expected = "a number from 1 to 100";
        }
        break;
    case OPT_FARNSWORTH:
        if (!cli_parse_range(value, 1, 100, &s.farnsworth_wpm)) {
            expected = "a number from 1 to 100, below --wpm";
        }
        break;
    case OPT_LEAD:
    case OPT_TAIL:
    case OPT_RISE: {
        double* target = id == OPT_LEAD ? &s.lead_ms : id == OPT_TAIL ? &s.tail_ms : &s.rise_ms;
        if (!cli_parse_range(value, 0, MAX_DURATION_MS, target)) {
            expected = "a number of milliseconds from 0 to 86400000";
        }
        break;
    }
    case OPT_TONE: {
        double tone = 0;
        if (!cli_parse_double(value, &tone) || tone <= 0) {
            expected = "a frequency above 0 Hz";
        } else {
            s.tone_hz = tone;
        }
        break;
    }
    case OPT_RATE:
        if (cli_parse_integer(value, 1000, 384000, &integer)) {
            s.rate_hz = static_cast<std::int32_t>(integer);
        } else {
            expected = "a whole number from 1000 to 384000";
        }
        break;
    case OPT_BITS:
        if (cli_parse_integer(value, 8, 32, &integer) && integer % 8 == 0) {
            s.bits = static_cast<int>(integer);
        } else {
            expected = "8, 16, 24 or 32";
        }
        break;
    case OPT_CHANNELS:
        if (cli_parse_integer(value, 1, 16, &integer)) {
            s.channels = static_cast<int>(integer);
        } else {
            expected = "a whole number from 1 to 16";
        }
        break;
    case OPT_AMPLITUDE:
        if (!cli_parse_range(value, 0, 1, &s.amplitude)) {
            expected = "a number from 0 to 1";
        }
        break;
    case OPT_SNR:
        if (cli_parse_double(value, &s.snr_db)) {
            s.noise = true;
        } else {
            expected = "a number of decibels";
        }
        break;
    case OPT_SEED:
        if (!parse_seed(value, &s.seed)) {
            expected = "a whole number from 0 to 18446744073709551615";
        }
        break;
    case OPT_HUM: {
        double hum = 0;
        if (!cli_parse_double(value, &hum) || hum <= 0) {
            expected = "a frequency above 0 Hz";
        } else {
            s.hum_hz = hum;
        }
        break;
    }
    case OPT_HUM_LEVEL:
        if (!cli_parse_range(value, 0, 10, &s.hum_level)) {
            expected = "a number from 0 to 10";
        }
        break;
    case OPT_RAW:
    case OPT_HELP:
    case OPT_VERSION:
        break;
    }
    if (expected != nullptr) {
        cli_invalid_value(PROGRAM, name, value, expected);
        return false;
    }
    return true;
}

// Reads argv into `line`. Options and text may come in any order; "--" ends
// the options. Returns false after reporting the first error on standard
// error; stops early, returning true, at --help or --version.
bool parse_command_line(int argc, char** argv, command_line* line)
{
    cli_parser parser;
    start_cli(PROGRAM, argc, argv, &parser);
    const char* values[CLI_MAX_VALUES];
    for (;;) {
        int id = next_cli_argument(&parser, OPTIONS, std::size(OPTIONS), values);
        switch (id) {
        case CLI_END:
            return true;
        case CLI_ERROR:
            return false;
        case CLI_OPERAND:
            if (line->have_text_arguments) {
                append_bytes(line, " ", 1);
            }
            append_bytes(line, values[0], std::strlen(values[0]));
            line->have_text_arguments = true;
            break;
        case OPT_HELP:
            line->show_help = true;
            return true;
        case OPT_VERSION:
            line->show_version = true;
            return true;
        case OPT_RAW:
            line->raw_output = true;
            break;
        default:
            if (!set_option(static_cast<option_id>(id), parser.name, values[0], line)) {
                return false;
            }
            break;
        }
    }
}

// The checks that involve two options, once all are read.
bool check_combinations(const command_line& line)
{
    const keyer_settings& s = line.settings;
    char first[64];
    char second[64];
    if (s.farnsworth_wpm > 0 && s.farnsworth_wpm >= s.wpm) {
        std::snprintf(first, sizeof first, "%g", s.farnsworth_wpm);
        std::snprintf(second, sizeof second, "%g", s.wpm);
        cli_usage_error(PROGRAM, "--farnsworth %s must be lower than --wpm (%s)", first, second);
        return false;
    }
    if (s.tone_hz >= s.rate_hz / 2.0) {
        std::snprintf(first, sizeof first, "%g", s.tone_hz);
        std::snprintf(second, sizeof second, "%g", s.rate_hz / 2.0);
        cli_usage_error(PROGRAM, "--tone %s must be below half the rate (%s Hz)", first, second);
        return false;
    }
    if (s.hum_hz >= s.rate_hz / 2.0) {
        std::snprintf(first, sizeof first, "%g", s.hum_hz);
        std::snprintf(second, sizeof second, "%g", s.rate_hz / 2.0);
        cli_usage_error(PROGRAM, "--hum-hz %s must be below half the rate (%s Hz)", first, second);
        return false;
    }
    if (line.input_path != nullptr && line.have_text_arguments) {
        cli_usage_error(PROGRAM, "give the text either as arguments or with -i, not both");
        return false;
    }
    return true;
}

// Reads the whole of `stream` into `line`'s text. Returns false on a read
// error.
bool read_text(std::FILE* stream, command_line* line)
{
    std::size_t room = line->text_length + 4096;
    line->text = static_cast<unsigned char*>(checked_realloc(line->text, room));
    for (;;) {
        std::size_t got = std::fread(line->text + line->text_length, 1, room - line->text_length,
                                     stream);
        line->text_length += got;
        if (line->text_length < room) {
            break;
        }
        room *= 2;
        line->text = static_cast<unsigned char*>(checked_realloc(line->text, room));
    }
    return std::ferror(stream) == 0;
}

void print_warnings(const command_line& line)
{
    unsigned char bytes[256];
    int count = find_unkeyable_bytes(line.text, line.text_length, bytes);
    for (int i = 0; i < count; ++i) {
        unsigned char byte = bytes[i];
        if (byte > ' ' && byte < 127) {
            std::fprintf(stderr, "%s: warning: no Morse code for '%c' (byte %u), skipped\n", PROGRAM,
                         byte, byte);
        } else {
            std::fprintf(stderr, "%s: warning: no Morse code for byte %u, skipped\n", PROGRAM, byte);
        }
    }
    keying_cursor cursor;
    keying_element element;
    start_keying(line.text, line.text_length, make_keying_timing(line.settings), &cursor);
    if (!next_element(&cursor, &element)) {
        std::fprintf(stderr, "%s: warning: the text has nothing to key\n", PROGRAM);
    }
}

bool write_all(std::FILE* stream, const void* data, std::size_t size_bytes)
{
    return std::fwrite(data, 1, size_bytes, stream) == size_bytes;
}

// Synthesizes `frame_count` frames and writes them to `stream`. Returns false
// at the first failed write.
bool write_samples(const command_line& line, std::int64_t frame_count, std::FILE* stream)
{
    const keyer_settings& s = line.settings;
    const std::size_t block_samples = static_cast<std::size_t>(BLOCK_FRAMES) * s.channels;
    const std::size_t sample_bytes = static_cast<std::size_t>(s.bits / 8);
    double* samples = static_cast<double*>(checked_realloc(nullptr, block_samples * sizeof(double)));
    auto* bytes = static_cast<std::uint8_t*>(checked_realloc(nullptr, block_samples * sample_bytes));
    keyer_synth synth;
    start_synthesis(line.text, line.text_length, s, &synth);
    bool ok = true;
    for (std::int64_t done = 0; ok && done < frame_count; done += BLOCK_FRAMES) {
        auto frames = static_cast<std::int32_t>(
            frame_count - done < BLOCK_FRAMES ? frame_count - done : BLOCK_FRAMES);
        std::size_t count = static_cast<std::size_t>(frames) * s.channels;
        synthesize_block(&synth, frames, samples);
        encode_samples(samples, count, s.bits, bytes);
        ok = write_all(stream, bytes, count * sample_bytes);
    }
    std::free(bytes);
    std::free(samples);
    return ok;
}

int run(command_line* line)
{
    const keyer_settings& s = line->settings;
    if (is_standard_stream(line->output_path) && isatty(STDOUT_FILENO)) {
        cli_usage_error(PROGRAM,
                        "refusing to write audio to a terminal; give -o FILE or redirect the output");
        return EXIT_USAGE;
    }

    if (!line->have_text_arguments) {
        const bool from_stdin = is_standard_stream(line->input_path);
        std::FILE* input = open_input(PROGRAM, line->input_path, "cannot read");
        if (input == nullptr) {
            return 1;
        }
        bool read_ok = read_text(input, line);
        int saved = errno;
        if (!from_stdin) {
            std::fclose(input);
        }
        if (!read_ok) {
            errno = saved;
            report_system_error(PROGRAM, "cannot read", from_stdin ? "-" : line->input_path);
            return 1;
        }
    }

    keying_timing timing = make_keying_timing(s);
    std::int64_t frame_count = recording_frame_count(line->text, line->text_length, timing);
    const std::int64_t block_align = static_cast<std::int64_t>(s.channels) * (s.bits / 8);
    // RIFF pads a chunk of odd length; one more frame of silence keeps the
    // data chunk even instead.
    if (!line->raw_output && frame_count * block_align % 2 != 0) {
        ++frame_count;
    }
    const std::int64_t data_bytes = frame_count * block_align;
    if (!line->raw_output && data_bytes > WAVE_DATA_LIMIT_BYTES) {
        char size[32];
        std::snprintf(size, sizeof size, "%lld", static_cast<long long>(data_bytes));
        cli_usage_error(PROGRAM, "the recording needs %s bytes of samples, more than a WAVE file can hold "
                    "(2147483647); shorten the text or use --raw",
                    size);
        return EXIT_USAGE;
    }

    print_warnings(*line);

    std::FILE* output = create_output(PROGRAM, line->output_path);
    if (output == nullptr) {
        return 1;
    }
    bool ok = true;
    if (!line->raw_output) {
        ok = write_pcm_wave_header(output, static_cast<std::uint32_t>(s.rate_hz),
                                   static_cast<std::uint16_t>(s.channels),
                                   static_cast<std::uint16_t>(s.bits), data_bytes);
    }
    ok = ok && write_samples(*line, frame_count, output);
    return finish_output(PROGRAM, output, line->output_path, ok) ? 0 : 1;
}

}  // namespace

int main(int argc, char** argv)
{
    command_line line;
    int status = 0;
    if (!parse_command_line(argc, argv, &line)) {
        status = EXIT_USAGE;
    } else if (line.show_help) {
        std::fputs(HELP, stdout);
    } else if (line.show_version) {
        std::printf("%s %s\n", PROGRAM, VELLOTAP_VERSION);
    } else if (!check_combinations(line)) {
        status = EXIT_USAGE;
    } else {
        status = run(&line);
    }
    std::free(line.text);
    return status;
}
