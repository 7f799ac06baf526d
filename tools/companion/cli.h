#pragma once

#include <cstddef>
#include <cstdint>
#include <functional>
#include <string>

// The GNU-style command lines of the project's tools: long options (--name,
// --name=value), short ones (-x, -xvalue, no bundling of flags), "--" to end
// the options, and "-" alone as an operand. Messages go to standard error,
// prefixed with the program's name.

// The most values one option takes.
inline constexpr int CLI_MAX_VALUES = 3;

// One option of a program. `id` is the program's own number for it (0 or
// more); `value_count` is 0 to CLI_MAX_VALUES. An option of more than one value
// takes them as that many separate arguments after it.
struct cli_option {
    const char* long_name;
    char short_name;  // 0 for none
    int value_count;
    int id;
};

// What next_cli_argument returns besides an option's id.
inline constexpr int CLI_OPERAND = -1;  // an argument that is no option
inline constexpr int CLI_END = -2;      // no argument left
inline constexpr int CLI_ERROR = -3;    // reported on standard error

// Where a program's parse of argv stands.
struct cli_parser {
    const char* program;
    int argc;
    char** argv;
    int next;            // index of the next argument to read
    bool options_ended;  // "--" has been read
    const char* name;    // the option as written, e.g. "--wpm" or "-o", for messages
};

// Starts reading argv[1] .. argv[argc - 1] of `program`.
void start_cli(const char* program, int argc, char** argv, cli_parser* parser);

// Reads the next argument of `parser` against the `option_count` options:
// returns the option's id, its values in values[0 ..], and its long name in
// parser->name; CLI_OPERAND with the argument in values[0]; CLI_END; or
// CLI_ERROR after printing an unknown option, a value given to a flag, or a
// missing value, with the --help hint.
int next_cli_argument(cli_parser* parser, const cli_option* options, std::size_t option_count,
                      const char** values);

// `text` as a message may repeat it: each control byte (below 0x20, and 0x7F)
// written as its C escape (\n, \t, \r, ...) or as \xHH (\x1b), so that user
// input can neither split a message nor send a terminal an escape sequence;
// every other byte as it is. Empty for null.
std::string quoted_text(const char* text);

// Writes `text` (the --help or --version text) to standard output and flushes
// it. Returns the exit status: 0, or 1 after printing "PROGRAM: cannot write
// '-': REASON" on standard error when a write failed (a full disk, /dev/full).
int cli_print_text(const char* program, const char* text);

// Prints "PROGRAM: " and `format` with `a` and `b` (two %s at most, written
// through quoted_text), a line end, and the hint "Try 'PROGRAM --help' for
// more information." on standard error.
void cli_usage_error(const char* program, const char* format, const char* a = "",
                     const char* b = "");

// Prints "PROGRAM: invalid value 'VALUE' for --NAME: expected EXPECTED" and
// the hint on standard error, VALUE written through quoted_text.
void cli_invalid_value(const char* program, const char* long_name, const char* value,
                       const char* expected);

// A decimal or floating-point number that fills the whole of `text` and is
// finite. Returns false, leaving *value, otherwise.
bool cli_parse_double(const char* text, double* value);

// As cli_parse_double, within low .. high.
bool cli_parse_range(const char* text, double low, double high, double* value);

// A decimal integer that fills the whole of `text`, within low .. high.
// Returns false, leaving *value, otherwise.
bool cli_parse_integer(const char* text, long long low, long long high, long long* value);

// What a program accepts as the three values of --raw RATE CHANNELS BITS:
// whole numbers of frames per second and of channels within the bounds
// given, and bits per sample either as any whole number from 0 to 65535
// (`bit_words` null) or as one of the null-terminated `bit_words` ("16",
// "32f": a trailing f names IEEE float).
struct cli_raw_rules {
    long long lowest_rate_hz;
    long long highest_rate_hz;
    long long lowest_channels;
    long long highest_channels;
    const char* const* bit_words;
};

// The raw format given with --raw.
struct cli_raw_format {
    std::uint32_t rate_hz = 0;
    std::uint32_t channels = 0;
    std::uint32_t bits = 0;
    bool is_float = false;
};

// Reads the three values of --raw (as next_cli_argument gives them) under
// `rules` into *format. Returns false, leaving *format, after printing the
// first bad value with the hint: "invalid value 'V' for --raw: expected a
// whole number of frames per second from LOW to HIGH", "... of channels from
// LOW to HIGH", "... of bits per sample from 0 to 65535" or "bits per sample:
// 8, 16 or 32f". Whether the program can read the format is its own to say.
bool cli_parse_raw_format(const char* program, const char* const values[3],
                          const cli_raw_rules& rules, cli_raw_format* format);

// ---- The skeleton of a companion's main.

// Exit statuses every companion shares: 0 success, 1 a failure of input or
// output (and 3 and up, the program's own), 2 a bad command line.
inline constexpr int CLI_EXIT_FAILURE = 1;
inline constexpr int CLI_EXIT_USAGE = 2;

// read_command_line's answer when the program is to go on and run.
inline constexpr int CLI_RUN = -1;

// A companion's command line: its name, its --help text, its options, and
// the ids among them of --help and --version.
struct cli_program {
    const char* name;
    const char* help;
    const cli_option* options;
    std::size_t option_count;
    int help_id;
    int version_id;
};

// What the program does with its arguments. `option` stores option `id`
// (written as `name`, e.g. "--wpm" as the long name "wpm") with its values;
// `operand` takes an argument that is no option; `finish`, when set, checks
// what involves more than one argument once all are read. Each returns false
// after reporting the problem (cli_usage_error, cli_invalid_value).
struct cli_handlers {
    std::function<bool(int id, const char* name, const char* const* values)> option;
    std::function<bool(const char* operand)> operand;
    std::function<bool()> finish;
};

// Reads argv: options and operands in any order, "--" ending the options.
// --help or --version stops the reading there: its text is written to
// standard output ("NAME VERSION" for --version). Returns CLI_RUN when the
// program is to run; otherwise the status to exit with: 0 after --help or
// --version, 1 when that text could not be written (reported as
// cli_print_text does), CLI_EXIT_USAGE after a bad argument was reported.
int read_command_line(const cli_program& program, int argc, char** argv,
                      const cli_handlers& handlers);
