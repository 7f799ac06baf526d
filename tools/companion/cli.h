#pragma once

#include <cstddef>
#include <string>

#include "app/options.h"
#include "common/types.h"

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

// The three values of -r F C B, as next_cli_argument gives them: frames per
// second, channels and bits per sample, each a whole number that fits its
// field of the format record, as vellotap takes them. Sets *format to raw
// input of that format and settings->raw_input; returns false, leaving both,
// after printing the first bad value with the hint. Whether the stages can
// read the format is theirs to say.
bool cli_parse_raw_format(const char* program, const char* const values[3], run_settings* settings,
                          wave_format* format);
