/*
 * Walks argv for the tools' mains and turns each argument into an option id with its values, an
 * operand, the end or an error. read_command_line drives the loop: it asks next_cli_argument for
 * one argument at a time, answers the help and version ids itself, and passes the rest to the
 * caller's handlers. The position in argv lives in the cli_parser, which start_cli must fill
 * before the first read. The value parsers are separate helpers that leave their result alone on
 * failure, and cli_parse_raw_format builds on the integer one.
 */
#include "tools/companion/cli.h"

#include <cerrno>
#include <cmath>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "common/version.h"

namespace {

const cli_option* find_long(const cli_option* options, std::size_t option_count, const char* name,
                            std::size_t length)
{
    for (std::size_t i = 0; i < option_count; ++i) {
        // The length is compared first because `name` may run on into "=value": for "--wpm=20" the
        // length is 3, and strncmp alone would also accept an option that merely begins with
        // "wpm".
        if (std::strlen(options[i].long_name) == length
            && std::strncmp(options[i].long_name, name, length) == 0) {
            return &options[i];
        }
    }
    return nullptr;
}

const cli_option* find_short(const cli_option* options, std::size_t option_count, char name)
{
    for (std::size_t i = 0; i < option_count; ++i) {
        // An option without a short form stores 0 here, which must not match a character of the
        // argument.
        if (options[i].short_name != 0 && options[i].short_name == name) {
            return &options[i];
        }
    }
    return nullptr;
}

// strtod and strtoll skip leading white space; a value must not begin with it.
bool starts_with_space(const char* text)
{
    // The range '\t' to '\r' covers tab, line feed, vertical tab, form feed and carriage return.
    return *text == ' ' || (*text >= '\t' && *text <= '\r');
}

// The option that `arg` (a "-x" or "--name" argument) names, with in
// *attached a value given in the same argument ("-x5", "--name=5") or null.
// Null after reporting an unknown option or a value given to a flag.
const cli_option* match_option(const cli_parser* parser, const cli_option* options,
                               std::size_t option_count, const char* arg, const char** attached)
{
    const cli_option* spec = nullptr;
    if (arg[1] == '-') {
        const char* name = arg + 2;
        const char* equals = std::strchr(name, '=');
        std::size_t length = equals != nullptr ? static_cast<std::size_t>(equals - name)
                                               : std::strlen(name);
        spec = find_long(options, option_count, name, length);
        if (spec != nullptr && equals != nullptr) {
            // Returns here rather than falling through, so that the mistake is reported once and
            // not also as an unknown option.
            if (spec->value_count == 0) {
                cli_usage_error(parser->program, "option '--%s' takes no value", spec->long_name);
                return nullptr;
            }
            *attached = equals + 1;
        }
    } else {
        spec = find_short(options, option_count, arg[1]);
        if (spec != nullptr && arg[2] != '\0') {
            if (spec->value_count == 0) {
                spec = nullptr;  // no bundling of flags
            } else {
                *attached = arg + 2;
            }
        }
    }
    if (spec == nullptr) {
        cli_usage_error(parser->program, "unknown option '%s'", arg);
    }
    return spec;
}

// Stores the values of `spec`, named by `arg`, in `values`: the attached one,
// or the arguments that follow. False after reporting values that are
// missing, or several attached to one argument.
bool take_values(cli_parser* parser, const cli_option* spec, const char* arg, const char* attached,
                 const char** values)
{
    // The count is turned into text because cli_usage_error passes only strings to its format.
    char count[16];
    std::snprintf(count, sizeof count, "%d", spec->value_count);
    if (attached != nullptr) {
        if (spec->value_count > 1) {
            cli_usage_error(parser->program, "option '--%s' takes its %s values as separate arguments",
                            spec->long_name, count);
            return false;
        }
        values[0] = attached;
        return true;
    }
    // `next` already stands past the option itself. With argc 4 and the option at index 1, next is
    // 2 and two arguments remain, too few for an option of three values.
    if (parser->argc - parser->next < spec->value_count) {
        if (spec->value_count == 1) {
            cli_usage_error(parser->program, "option '%s' needs a value", arg);
        } else {
            cli_usage_error(parser->program, "option '%s' needs %s values", arg, count);
        }
        return false;
    }
    // The arguments are taken whatever they look like, so a negative number, or even "--help",
    // becomes a value here.
    for (int v = 0; v < spec->value_count; ++v) {
        values[v] = parser->argv[parser->next++];
    }
    return true;
}

}  // namespace

void start_cli(const char* program, int argc, char** argv, cli_parser* parser)
{
    parser->program = program;
    parser->argc = argc;
    parser->argv = argv;
    // argv[0] is the program's own path and is skipped.
    parser->next = 1;
    parser->options_ended = false;
    parser->name = nullptr;
}

int next_cli_argument(cli_parser* parser, const cli_option* options, std::size_t option_count,
                      const char** values)
{
    for (;;) {
        if (parser->next >= parser->argc) {
            return CLI_END;
        }
        const char* arg = parser->argv[parser->next++];
        // An empty argument is an operand too: its first character is not '-', so arg[1] is never
        // read.
        if (parser->options_ended || arg[0] != '-' || arg[1] == '\0') {
            values[0] = arg;
            return CLI_OPERAND;
        }
        if (std::strcmp(arg, "--") == 0) {
            // Only the first "--" is swallowed; a later one is returned as an operand by the test
            // above.
            parser->options_ended = true;
            continue;
        }
        const char* attached = nullptr;
        const cli_option* spec = match_option(parser, options, option_count, arg, &attached);
        if (spec == nullptr) {
            return CLI_ERROR;
        }
        // This is the table's long name without dashes, even when the short form was typed.
        parser->name = spec->long_name;
        // The ids share the return value with the negative CLI_ codes, so an option's id must not
        // be negative.
        return take_values(parser, spec, arg, attached, values) ? spec->id : CLI_ERROR;
    }
}

std::string quoted_text(const char* text)
{
    std::string quoted;
    if (text == nullptr) {
        return quoted;
    }
    static const char CONTROLS[] = "\a\b\t\n\v\f\r";
    static const char LETTERS[] = "abtnvfr";
    for (const char* c = text; *c != '\0'; ++c) {
        // Through unsigned char, bytes from 0x80 up compare as large values and pass unchanged,
        // which keeps UTF-8 text readable.
        const auto byte = static_cast<unsigned char>(*c);
        // CONTROLS and LETTERS run in parallel: a line feed is found at index 3, and LETTERS[3] is
        // 'n'.
        const char* named = std::strchr(CONTROLS, *c);
        if (byte >= 0x20 && byte != 0x7F) {
            quoted += *c;
        } else if (named != nullptr) {
            quoted += '\\';
            quoted += LETTERS[named - CONTROLS];
        } else {
            char escape[8];
            std::snprintf(escape, sizeof escape, "\\x%02x", byte);
            quoted += escape;
        }
    }
    return quoted;
}

int cli_print_text(const char* program, const char* text)
{
    errno = 0;
    // Standard output may be buffered, so a full disk can show up only at the flush.
    if (std::fputs(text, stdout) != EOF && std::fflush(stdout) == 0) {
        return 0;
    }
    // Falls back to EIO when the failure left errno at 0, since the text for 0 would name no
    // error.
    const int error = errno != 0 ? errno : EIO;
    std::fprintf(stderr, "%s: cannot write '-': %s\n", program, std::strerror(error));
    return 1;
}

void cli_usage_error(const char* program, const char* format, const char* a, const char* b)
{
    std::fprintf(stderr, "%s: ", program);
    // `format` is interpreted by fprintf, so user input belongs in `a` and `b`; an argument the
    // format does not use is ignored.
    std::fprintf(stderr, format, quoted_text(a).c_str(), quoted_text(b).c_str());
    std::fprintf(stderr, "\nTry '%s --help' for more information.\n", program);
}

void cli_invalid_value(const char* program, const char* long_name, const char* value,
                       const char* expected)
{
    std::fprintf(stderr, "%s: invalid value '%s' for --%s: expected %s\n", program,
                 quoted_text(value).c_str(), long_name, expected);
    std::fprintf(stderr, "Try '%s --help' for more information.\n", program);
}

bool cli_parse_double(const char* text, double* value)
{
    if (*text == '\0' || starts_with_space(text)) {
        return false;
    }
    char* end = nullptr;
    double parsed = std::strtod(text, &end);
    // Text with no number leaves `end` at its start, and trailing characters leave it short of the
    // null. The finite test refuses "inf", "nan" and overflow such as "1e999".
    if (*end != '\0' || !std::isfinite(parsed)) {
        return false;
    }
    *value = parsed;
    return true;
}

bool cli_parse_range(const char* text, double low, double high, double* value)
{
    double parsed = 0;
    // Both bounds are included. NaN, which would pass both comparisons, has already been refused.
    if (!cli_parse_double(text, &parsed) || parsed < low || parsed > high) {
        return false;
    }
    *value = parsed;
    return true;
}

bool cli_parse_integer(const char* text, long long low, long long high, long long* value)
{
    if (*text == '\0' || starts_with_space(text)) {
        return false;
    }
    errno = 0;
    char* end = nullptr;
    long long parsed = std::strtoll(text, &end, 10);
    // strtoll clamps an overflowing number to the limits of long long, which could lie within low
    // .. high, so ERANGE is tested as well. errno is cleared beforehand because success does not
    // reset it.
    if (*end != '\0' || errno == ERANGE || parsed < low || parsed > high) {
        return false;
    }
    *value = parsed;
    return true;
}

bool cli_parse_raw_format(const char* program, const char* const values[3],
                          const cli_raw_rules& rules, cli_raw_format* format)
{
    char expected[160];
    long long rate = 0;
    long long channels = 0;
    if (!cli_parse_integer(values[0], rules.lowest_rate_hz, rules.highest_rate_hz, &rate)) {
        std::snprintf(expected, sizeof expected,
                      "a whole number of frames per second from %lld to %lld", rules.lowest_rate_hz,
                      rules.highest_rate_hz);
        cli_invalid_value(program, "raw", values[0], expected);
        return false;
    }
    if (!cli_parse_integer(values[1], rules.lowest_channels, rules.highest_channels, &channels)) {
        std::snprintf(expected, sizeof expected, "a whole number of channels from %lld to %lld",
                      rules.lowest_channels, rules.highest_channels);
        cli_invalid_value(program, "raw", values[1], expected);
        return false;
    }
    long long bits = 0;
    bool is_float = false;
    if (rules.bit_words == nullptr) {
        if (!cli_parse_integer(values[2], 0, 65535, &bits)) {
            cli_invalid_value(program, "raw", values[2],
                              "a whole number of bits per sample from 0 to 65535");
            return false;
        }
    } else {
        std::string words = "bits per sample: ";
        bool found = false;
        // The loop goes on after a match because it also builds the list for the message: "8",
        // "16" and "32f" become "8, 16 or 32f".
        for (const char* const* word = rules.bit_words; *word != nullptr; ++word) {
            if (std::strcmp(values[2], *word) == 0) {
                found = true;
                // strtoll stops at the suffix, so "32f" gives 32 bits and the last character sets
                // is_float. A word must therefore not be empty.
                bits = std::strtoll(*word, nullptr, 10);
                is_float = (*word)[std::strlen(*word) - 1] == 'f';
            }
            words += word == rules.bit_words ? "" : word[1] == nullptr ? " or " : ", ";
            words += *word;
        }
        if (!found) {
            cli_invalid_value(program, "raw", values[2], words.c_str());
            return false;
        }
    }
    // Written only once all three values are accepted. The bounds in `rules` must fit 32 unsigned
    // bits for the casts to keep the rate and channels.
    format->rate_hz = static_cast<std::uint32_t>(rate);
    format->channels = static_cast<std::uint32_t>(channels);
    format->bits = static_cast<std::uint32_t>(bits);
    format->is_float = is_float;
    return true;
}

int read_command_line(const cli_program& program, int argc, char** argv,
                      const cli_handlers& handlers)
{
    cli_parser parser;
    start_cli(program.name, argc, argv, &parser);
    // The array is reused for each argument, so a handler must copy the pointers it wants to keep;
    // the strings themselves lie in argv.
    const char* values[CLI_MAX_VALUES];
    for (;;) {
        const int id = next_cli_argument(&parser, program.options, program.option_count, values);
        if (id == CLI_END) {
            break;
        }
        if (id == CLI_ERROR) {
            return CLI_EXIT_USAGE;
        }
        // Arguments count in order: a bad one before --help ends with a usage error, while one
        // after it is never read.
        if (id == program.help_id) {
            return cli_print_text(program.name, program.help);
        }
        if (id == program.version_id) {
            const std::string version = std::string(program.name) + " " + VELLOTAP_VERSION + "\n";
            return cli_print_text(program.name, version.c_str());
        }
        // `operand` and `option` are called without a check, so both must be set; only `finish`
        // may be left empty.
        const bool taken = id == CLI_OPERAND ? handlers.operand(values[0])
                                             : handlers.option(id, parser.name, values);
        if (!taken) {
            return CLI_EXIT_USAGE;
        }
    }
    return !handlers.finish || handlers.finish() ? CLI_RUN : CLI_EXIT_USAGE;
}
